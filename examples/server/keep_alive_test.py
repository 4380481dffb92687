"""Keep-alive pings (--ping-interval), against the real executable over
loopback: clients that answer or talk stay, a silent one is closed with 1001
and its kept session detaches, pings never split a frame (plain and TLS), a
reading held back by the terminal is not silence, and without the option no
ping is sent.

    python3 keep_alive_test.py SERVER_BINARY
"""
import os
import re
import socket
import sys
import threading
import time
import unittest

import process_test_support as support
from process_test_support import Fixture, FrameClient, PATIENCE, alive, offered, resize, status

INTERVAL = 0.3
PING, PONG, CLOSE = 9, 10, 8


def masked(first, payload):
    """A client frame with the given first byte, masked as a client must."""
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return bytes([first]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class PingClient(FrameClient):
    """A FrameClient that answers pings, or not, as it is told."""

    def upgrade(self, query="", headers=()):
        head = self.request("/ws" + query, headers=headers, upgrade=True)
        self.assertion(status(head) == 101, head)
        self.since = time.monotonic()

    def collect(self, seconds, answer, stop=None):
        """Reads frames for `seconds`, or until the text that came matches
        `stop`, answering pings with pongs when `answer`. Gives the frames
        as (seconds since the upgrade, opcode, payload), up to and with a
        close, and (…, None, b"") when the connection ended."""
        frames, text, end = [], "", time.monotonic() + seconds
        try:
            while time.monotonic() < end and not (stop and re.search(stop, text)):
                self.sock.settimeout(max(0.01, end - time.monotonic()))
                try:
                    opcode, payload = self.frame(limit=end - time.monotonic())
                except TimeoutError:
                    break
                frames.append((time.monotonic() - self.since, opcode, payload))
                if opcode in (CLOSE, None):
                    break
                if opcode == 1:
                    text += payload.decode(errors="replace")
                if opcode == PING and answer:
                    self.sock.sendall(masked(0x80 | PONG, payload))
        finally:
            self.sock.settimeout(PATIENCE)
        return frames

    def text_until(self, pattern):
        """The text that came, answering pings, once it matches `pattern`."""
        frames = self.collect(PATIENCE, True, stop=pattern)
        text = "".join(p.decode(errors="replace") for _, opcode, p in frames if opcode == 1)
        self.assertion(re.search(pattern, text), f"no {pattern!r} in {text[-200:]!r}; frames {frames[-3:]}")
        return text


def opcodes(frames):
    return [opcode for _, opcode, _ in frames]


def close_code(frames):
    """The code of the close frame that ended `frames`, or None."""
    if not frames or frames[-1][1] != CLOSE:
        return None
    return int.from_bytes(frames[-1][2][:2], "big")


class KeepAliveTest(Fixture):
    def client(self, s, query="", headers=(), tls=False, window=None):
        """An upgraded client; with `window`, its socket takes in at most
        about that many bytes before the server's writes wait."""
        raw = socket.socket()
        if window:
            # Small segments too, or the server's send buffer grows to hold
            # what the window does not take.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        raw.settimeout(PATIENCE)
        raw.connect(("127.0.0.1", s.port))
        c = PingClient.__new__(PingClient)
        c.sock = self.tls_client().wrap_socket(raw, server_hostname="localhost") if tls else raw
        c.host, c.buf = f"127.0.0.1:{s.port}", b""
        self.addCleanup(c.close)
        c.upgrade(query, headers)
        return c

    def test_clients_that_answer_or_talk_stay_and_a_silent_one_is_closed_with_1001(self):
        s = self.server("--ping-interval", f"{int(INTERVAL * 1000)}ms")
        answering, talking, silent = self.client(s), self.client(s), self.client(s)
        results = {}

        def answer():
            results["answering"] = answering.collect(8 * INTERVAL, True)

        def talk():
            # Messages prove the client alive as pongs do: a resize every
            # third of an interval, and no pong.
            frames, end = [], time.monotonic() + 8 * INTERVAL
            while time.monotonic() < end and CLOSE not in opcodes(frames):
                talking.sock.sendall(masked(0x81, resize(80, 24).encode()))
                frames += talking.collect(INTERVAL / 3, False)
            results["talking"] = frames

        threads = [threading.Thread(target=answer), threading.Thread(target=talk)]
        for t in threads:
            t.start()
        quiet = silent.collect(PATIENCE, False)
        for t in threads:
            t.join()
        closed_after = quiet[-1][0]
        print(f"silent client closed {closed_after:.2f} s after its upgrade; load {os.getloadavg()[0]:.1f}",
              file=sys.stderr)
        self.assertEqual(close_code(quiet), 1001, quiet[-3:])
        self.assertIn(PING, opcodes(quiet))
        self.assertTrue(2 * INTERVAL - 0.05 <= closed_after < 10 * INTERVAL, closed_after)
        self.assertEqual(opcodes(silent.collect(PATIENCE, False)), [None], "the connection ends after the close")
        for name, client in (("answering", answering), ("talking", talking)):
            with self.subTest(client=name):
                self.assertNotIn(CLOSE, opcodes(results[name]))
                client.send_text("echo STAYED-$((6*7))\n")
                client.text_until("STAYED-42")
        self.assertGreaterEqual(opcodes(results["answering"]).count(PING), 4)

    def test_a_silent_clients_kept_session_detaches_and_is_taken_back(self):
        s = self.server("--detach-timeout", "30s", "--ping-interval", f"{int(INTERVAL * 1000)}ms")
        first = self.client(s, "?flow=1&session=new")
        first.send_text(resize(80, 24))
        token = first.session_message()["token"]
        first.send_text("echo PID=$$\n")
        pid = int(re.search(r"PID=(\d+)", first.text_until(r"PID=\d+")).group(1))
        quiet = first.collect(PATIENCE, False)
        self.assertEqual(close_code(quiet), 1001, quiet[-3:])
        self.assertTrue(alive(pid), "the shell of a session closed for silence lives on")
        again = self.client(s, "?flow=1", headers=[offered(token)])
        again.send_text(resize(80, 24))
        self.assertTrue(again.session_message()["resumed"])
        again.send_text("echo PID=$$\n")
        self.assertIn(f"PID={pid}", again.text_until(rf"PID={pid}"))

    def test_pings_never_land_inside_a_frame_of_a_flood(self):
        lines = 100000
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = self.server("--ping-interval", "100ms", *(self.tls_args() if tls else []))
                # A small window read slowly: the flood lasts several
                # intervals, and pings wait behind its writes. The client
                # acknowledges output as the page does, which also answers:
                # a pong can come only once the output before its ping has.
                c = self.client(s, "?flow=1", tls=tls, window=4096)
                c.send_text(f"seq {lines}; echo FLOOD-$((6*7))\n")
                parts, last, pings, started = [], [], 0, False
                while "FLOOD-42" not in "".join(parts[-2:]):
                    opcode, payload = c.frame()
                    self.assertIn(opcode, (1, PING), last)
                    if opcode == PING:
                        self.assertEqual(payload, b"")
                        c.sock.sendall(masked(0x80 | PONG, payload))
                        pings += started
                    else:
                        parts.append(payload.decode())
                        started = started or "1\r\n2\r\n3\r\n" in "".join(parts[-3:])
                        if len(parts) % 64 == 0:
                            c.sock.sendall(masked(0x81, b'{"type":"ack","frames":64}'))
                        time.sleep(0.001)
                    last = [(opcode, payload[:20])]
                numbers = "".join(parts).replace("\r", "")
                self.assertIn("\n".join(map(str, range(1, lines + 1))) + "\n", numbers)
                print(f"tls={tls}: {pings} pings inside a flood of {len(numbers)} bytes", file=sys.stderr)
                self.assertGreater(pings, 0, "no ping came during the flood")

    def test_input_held_back_by_the_terminal_is_not_silence(self):
        s = self.server("--ping-interval", f"{int(INTERVAL * 1000)}ms")
        c = self.client(s)
        c.send_text("echo rea''dy\n")
        c.text_until("ready")
        size = 300000
        c.send_text(f"stty -echo; sleep 2; head -c {size} >/dev/null; stty echo; echo HELD-$((6*7))\n")
        # Far more than the terminal's input queue holds: the server stops
        # reading the connection until the sleep is over, pongs included.
        bulk = ("x" * 99 + "\n").encode()
        c.sock.sendall(b"".join(masked(0x81, bulk * 40) for _ in range(size // (100 * 40))))
        frames = c.collect(PATIENCE, True, stop="HELD-42")
        self.assertNotIn(CLOSE, opcodes(frames))
        self.assertIn("HELD-42", "".join(p.decode(errors="replace") for _, op, p in frames if op == 1))

    def test_without_the_option_no_ping_is_sent(self):
        for args, query in (([], ""), (["--detach-timeout", "30s"], "?flow=1&session=new")):
            with self.subTest(args=args):
                s = self.server(*args)
                c = self.client(s, query)
                c.send_text("echo QUIET-$((6*7))\n")
                frames = c.collect(5 * INTERVAL, False)
                self.assertNotIn(PING, opcodes(frames))
                self.assertNotIn(CLOSE, opcodes(frames))
                c.send_text("echo STILL-$((6*7))\n")
                c.text_until("STILL-42")


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
