"""Sessions kept across connections (--detach-timeout), against the real
executable over loopback: the token, taking a session back, a takeover,
the timeout, the limits, and the protocol of clients that did not ask.

    python3 kept_sessions_test.py SERVER_BINARY
"""
import os
import re
import signal
import socket
import sys
import time
import unittest

import process_test_support as support
from process_test_support import (
    Fixture, FrameClient, PATIENCE, alive, attach_session, basic, command, descendants, offered, status,
    wait_until)


class KeptSessionTest(Fixture):
    def connect(self, s, query="", headers=()):
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        head = c.request("/ws" + query, headers=headers, upgrade=True)
        return c, status(head)

    attach = attach_session

    def shells(self, s):
        return [p for p in descendants(s.proc.pid) if command(p) in ("bash", "zsh", "ash", "sh")]

    def test_a_session_comes_back_with_its_shell_and_screen(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s)
        self.assertFalse(hello["resumed"])
        pid = first.shell_pid()
        first.send_text("echo KEPT-$((40+2))\n")
        first.read_until_match("KEPT-42")
        first.close()
        time.sleep(0.3)
        self.assertTrue(alive(pid), "the shell of a detached session keeps running")
        # Output while detached goes into the screen too.
        second, back = self.attach(s, hello["token"])
        self.assertTrue(back["resumed"])
        self.assertNotEqual(back["token"], hello["token"])
        self.assertIn("KEPT-42", second.read_until_match("KEPT-42"))
        self.assertEqual(second.shell_pid(), pid)
        # The token it was taken back with died with the claim.
        other, message = self.attach(s, hello["token"])
        self.assertFalse(message["resumed"])
        self.assertNotEqual(other.shell_pid(), pid)

    def test_unknown_and_forged_tokens_get_a_new_session(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s)
        pid = first.shell_pid()
        for token in ("0" * 32, hello["token"][:31] + "x", "not-a-token"):
            with self.subTest(token=token):
                c, message = self.attach(s, token)
                self.assertFalse(message["resumed"])
                self.assertNotEqual(message["token"], hello["token"])
                self.assertNotEqual(c.shell_pid(), pid)
                c.close()

    def test_a_second_attach_takes_over_and_the_first_gets_4001(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s)
        pid = first.shell_pid()
        second, back = self.attach(s, hello["token"])
        self.assertTrue(back["resumed"])
        while True:
            opcode, payload = first.frame()
            if opcode != 1:
                break
        self.assertEqual(opcode, 8)
        self.assertEqual(int.from_bytes(payload[:2], "big"), 4001)
        self.assertEqual(payload[2:], b"taken over")
        self.assertEqual(second.shell_pid(), pid)

    def test_a_token_rides_only_in_the_subprotocol_which_the_101_names(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s)
        pid = first.shell_pid()
        first.close()
        # A token in the query, where a proxy's log would keep it, is not read.
        c, code = self.connect(s, "?flow=1&session=" + hello["token"])
        self.assertEqual(code, 101)
        self.assertFalse(c.session_message()["resumed"])
        self.assertNotEqual(c.shell_pid(), pid)
        # The subprotocol is named back whenever it is offered, also by a
        # server that keeps nothing, or a browser would fail the connection.
        for args, headers, named in ((["--detach-timeout", "30s"], [offered("0" * 32)], True),
                                     ([], [offered(hello["token"])], True),
                                     ([], ["Sec-WebSocket-Protocol: chat"], False),
                                     ([], [], False)):
            with self.subTest(args=args, headers=headers):
                plain = self.server(*args)
                c = FrameClient(plain.port)
                self.addCleanup(c.close)
                head = c.request("/ws?flow=1", headers=headers, upgrade=True)
                self.assertEqual(status(head), 101)
                self.assertEqual("\r\nSec-WebSocket-Protocol: xterm-session" in head + "\r\n", named, head)

    def test_a_claim_whose_upgrade_fails_leaves_the_session_claimable(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s)
        pid = first.shell_pid()
        first.close()
        # A client that speaks before the 101 gets none: its claim took the
        # session onto its own loop (the next one, as connections are dealt
        # out in turn), where it is kept detached.
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        request = (f"GET /ws?flow=1 HTTP/1.1\r\nHost: {c.host}\r\n{offered(hello['token'])}\r\n"
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Key: {support.KEY}\r\n\r\n")
        c.sock.sendall(request.encode() + bytes([0x81, 0x80, 0, 0, 0, 0]))
        self.assertEqual(c.sock.recv(1024), b"")
        again, back = self.attach(s, hello["token"])
        self.assertTrue(back["resumed"])
        self.assertEqual(again.shell_pid(), pid)

    def test_a_screen_taken_back_is_drawn_at_the_size_the_client_tells_first(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.attach(s, size=(120, 24))
        first.send_text("printf '%0100d\\n' 0 | tr 0 x\n")
        first.read_until("x" * 100)
        first.close()
        # Narrower now: drawn at 120 columns, the row of 100 x would wrap.
        second, back = self.attach(s, hello["token"], size=(60, 24))
        self.assertTrue(back["resumed"])
        # Input is read once the screen has gone out: all of it comes first.
        second.send_text("echo DRAWN-$((1+1))\n")
        screen = second.read_until("DRAWN-2")
        self.assertEqual(max(map(len, re.findall("x+", screen))), 60, screen)

    def test_a_takeover_shuts_out_a_client_that_reads_nothing(self):
        s = self.server("--detach-timeout", "30s")
        filled = self.path("filled")
        first, hello = self.attach(s, size=(1000, 100))
        # Written while detached, into the screen model alone: about 1 MiB
        # of scrollback, more than a socket's buffers hold.
        first.send_text(f"sleep 0.5; seq -f '%0990g' 1100; touch {filled}\n")
        first.close()
        self.assertTrue(wait_until(lambda: os.path.exists(filled)))
        # A claimant with a tiny window that stops reading after the session
        # message: the screen stalls on its way to it.
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        raw.settimeout(PATIENCE)
        raw.connect(("127.0.0.1", s.port))
        stalled = FrameClient.__new__(FrameClient)
        stalled.sock, stalled.host, stalled.buf = raw, f"127.0.0.1:{s.port}", b""
        _, middle = self.attach(s, hello["token"], size=(1000, 100), client=stalled)
        self.assertTrue(middle["resumed"])
        self.assertEqual(stalled.frame()[0], 1, "the screen is on its way")
        # Taking it over must not wait on that client.
        start = time.monotonic()
        _, back = self.attach(s, middle["token"])
        self.assertTrue(back["resumed"], f"after {time.monotonic() - start:.1f} s")
        self.assertNotEqual(back["token"], middle["token"])

    def test_after_the_timeout_the_shell_and_its_job_are_gone(self):
        # Long enough that a loaded machine still looks before it passes.
        s = self.server("--detach-timeout", "5s")
        c, hello = self.attach(s)
        shell = c.shell_pid()
        c.send_text("sh -c 'echo JOB=$$; exec sleep 300'\n")
        job = int(re.search(r"JOB=(\d+)", c.read_until_match(r"JOB=\d+")).group(1))
        closed = time.monotonic()
        c.close()
        time.sleep(0.5)
        self.assertEqual((alive(shell), alive(job)), (True, True),
                         f"shell {shell} and job {job} alive {time.monotonic() - closed:.2f} s after the close")
        self.assertTrue(wait_until(lambda: not alive(shell) and not alive(job), limit=5 + PATIENCE),
                        f"hung up after the timeout: shell alive {alive(shell)}, job alive {alive(job)}")
        late, message = self.attach(s, hello["token"])
        self.assertFalse(message["resumed"])

    def test_clients_that_do_not_ask_get_todays_protocol_and_teardown(self):
        for args, query in ((["--detach-timeout", "30s"], "?flow=1"), ([], "?flow=1&session=new")):
            with self.subTest(args=args, query=query):
                s = self.server(*args)
                c, code = self.connect(s, query)
                self.assertEqual(code, 101)
                c.send_text("echo PLAIN-$((1+1))\n")
                opcode, payload = c.frame()
                self.assertEqual(opcode, 1, payload)
                # A slow server may read the echo, the prompt and the output
                # at once: the first frame can hold all of it already.
                text = payload.decode(errors="replace")
                if "PLAIN-2" not in text:
                    text += c.read_until_match("PLAIN-2", seen=text)
                self.assertIn("PLAIN-2", text)
                self.assertEqual(len(self.shells(s)), 1)
                c.close()
                self.assertTrue(wait_until(lambda: not self.shells(s)), "the shell ends with its connection")

    def test_detached_sessions_count_toward_the_caps_and_the_oldest_goes_first(self):
        s = self.server("--detach-timeout", "30s", "--max-detached", "2", "--max-sessions", "3")
        tokens, pids = [], []
        for _ in range(3):
            c, hello = self.attach(s)
            tokens.append(hello["token"])
            pids.append(c.shell_pid())
            c.close()
            time.sleep(0.2)
        self.assertTrue(wait_until(lambda: not alive(pids[0])), "the oldest detached session ends")
        self.assertEqual((alive(pids[1]), alive(pids[2])), (True, True), pids)
        # Three shells were the cap; with the oldest gone a new one fits, and
        # then the cap refuses more, while a kept session is still taken back.
        # The oldest's place comes free only once the server has reaped its
        # shell, a moment after it died: until then the cap refuses.
        codes = []

        def attached():
            c, code = self.connect(s, "?flow=1&session=new")
            codes.append(code)
            self.last = c
            if code != 101:
                c.close()
            return code == 101

        wait_until(attached)
        self.assertEqual(codes[-1], 101, codes)
        self.assertFalse(self.last.session_message()["resumed"])
        _, code = self.connect(s, "?session=new")
        self.assertEqual(code, 503)
        c, back = self.attach(s, tokens[2])
        self.assertTrue(back["resumed"])
        self.assertEqual(c.shell_pid(), pids[2])

    def test_with_a_login_a_token_is_good_only_for_its_user(self):
        users = self.path("users")
        s = self.server("--detach-timeout", "30s", "--credentials", users)
        alice = basic("sha256", "pw-sha256")
        bob = basic("sha512", "pw-sha512")
        first, hello = self.attach(s, headers=[alice])
        pid = first.shell_pid()
        first.close()
        other, message = self.attach(s, hello["token"], headers=[bob])
        self.assertFalse(message["resumed"])
        self.assertNotEqual(other.shell_pid(), pid)
        same, back = self.attach(s, hello["token"], headers=[alice])
        self.assertTrue(back["resumed"])
        self.assertEqual(same.shell_pid(), pid)

    def test_past_the_memory_of_kept_sessions_a_new_one_is_not_kept(self):
        # A MiB holds the screen models of a few sessions of 80x24.
        s = self.server("--detach-timeout", "30s", "--kept-memory", "1", "--max-detached", "1")
        kept = []
        while len(kept) < 20:
            c, code = self.connect(s, "?flow=1&session=new")
            self.assertEqual(code, 101)
            c.send_text("echo PLAIN-$((1+1))\n")
            opcode, payload = c.frame()
            if opcode != 2:
                break
            kept.append(c)
        self.assertTrue(2 <= len(kept) < 20, f"{len(kept)} sessions kept")
        # The one past the bound is a session like any other, and works.
        text = payload.decode(errors="replace")
        self.assertIn("PLAIN-2", text + c.read_until_match("PLAIN-2", seen=text))
        # Once a kept session ends (here the older of two detached), its
        # memory comes back.
        kept[0].close()
        time.sleep(0.2)
        kept[1].close()

        def kept_again():
            again, _ = self.connect(s, "?flow=1&session=new")
            again.send_text("\n")
            opcode, _ = again.frame()
            again.close()
            return opcode == 2

        self.assertTrue(wait_until(kept_again), "a session is kept again")

    def test_with_a_login_a_users_detaching_ends_that_users_oldest_first(self):
        s = self.server("--detach-timeout", "30s", "--max-detached", "2",
                        "--credentials", self.path("users"))
        alice = basic("sha256", "pw-sha256")
        bob = basic("sha512", "pw-sha512")
        pids = {}
        for name, login in (("alice", alice), ("bob 1", bob), ("bob 2", bob)):
            c, _ = self.attach(s, headers=[login])
            pids[name] = c.shell_pid()
            c.close()
            time.sleep(0.2)
        self.assertTrue(wait_until(lambda: not alive(pids["bob 1"])), "bob's oldest ends")
        self.assertEqual((alive(pids["alice"]), alive(pids["bob 2"])), (True, True), pids)
        # A user with nothing else detached makes room as before: the oldest
        # of all goes.
        c, _ = self.attach(s, headers=[basic("yescrypt", "pw-yescrypt")])
        pids["carol"] = c.shell_pid()
        c.close()
        self.assertTrue(wait_until(lambda: not alive(pids["alice"])), "the oldest of all ends")
        self.assertEqual((alive(pids["bob 2"]), alive(pids["carol"])), (True, True), pids)

    def test_a_stop_ends_detached_sessions_too(self):
        s = support.Server("--detach-timeout", "30s")
        self.addCleanup(s.stop)
        c, _ = self.attach(s)
        pid = c.shell_pid()
        c.close()
        time.sleep(0.3)
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=PATIENCE), 0)
        self.assertTrue(wait_until(lambda: not alive(pid)))


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
