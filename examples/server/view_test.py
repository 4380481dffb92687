"""How clients see the terminal (--readonly, --client-option, the terminal
notice), against the real executable over loopback. A stand-in shell on
PATH reports what reaches it through its terminal: input, interrupts and
window sizes.

    python3 view_test.py SERVER_BINARY
"""
import json
import os
import sys
import tempfile
import unittest

import process_test_support as support
from process_test_support import FrameClient, PATIENCE, offered, resize, status

# Found on PATH before any real shell. Raw mode, so that input comes
# through unechoed and as it was sent; every report is one line.
STAND_IN = r"""#!/usr/bin/python3
import fcntl, os, select, signal, struct, sys, termios, tty

def report(line):
    os.write(1, (line + "\r\n").encode())

def drain():
    while select.select([0], [], [], 0)[0]:
        data = os.read(0, 4096)
        if not data:
            sys.exit(0)
        report("GOT " + data.hex())

def resized(*_):
    # Input written before the resize is in the terminal by now.
    drain()
    rows, cols = struct.unpack("hhhh", fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8)))[:2]
    report(f"SIZE {cols} {rows}")

tty.setraw(0)
signal.signal(signal.SIGINT, lambda *_: report("INT"))
signal.signal(signal.SIGWINCH, resized)
report("READY")
if os.environ.get("STAND_IN_FLOOD"):
    for _ in range(2048):
        os.write(1, b"x" * 1023 + b"\n")
while True:
    select.select([0], [], [])
    drain()
"""

SIGINT = json.dumps({"type": "signal", "data": "SIGINT"})


def ack(frames):
    return json.dumps({"type": "ack", "frames": frames}, separators=(",", ":"))


class ViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        shell = os.path.join(cls.tmp.name, "bash")
        with open(shell, "w") as f:
            f.write(STAND_IN)
        os.chmod(shell, 0o755)
        cls.path = f"{cls.tmp.name}:{os.environ['PATH']}"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def server(self, *args, flood=False):
        saved = dict(os.environ)
        os.environ["PATH"] = self.path
        if flood:
            os.environ["STAND_IN_FLOOD"] = "1"
        try:
            s = support.Server(*args)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(s.stop)
        return s

    def connect(self, s, query, headers=()):
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        self.assertEqual(status(c.request("/ws" + query, headers=headers, upgrade=True)), 101)
        return c

    def notice(self, c):
        opcode, payload = c.frame()
        self.assertEqual(opcode, 2, payload[:80])
        message = json.loads(payload)
        self.assertEqual(message["type"], "terminal")
        return message

    def ready(self, c):
        """The stand-in's first report comes in the first text frame."""
        opcode, payload = c.frame()
        self.assertEqual((opcode, payload), (1, b"READY\r\n"))

    def test_a_read_only_client_resizes_and_acknowledges_but_its_input_never_reaches_the_program(self):
        typed = "typed\r"
        pasted = "\x1b[200~pasted\x1b[201~"
        for args, reaches in (([], True), (["--readonly"], False)):
            with self.subTest(args=args):
                c = self.connect(self.server(*args), "?flow=1&info=1")
                if args:
                    self.assertTrue(self.notice(c)["readonly"])
                self.ready(c)
                for message in (typed, pasted, SIGINT, ack(1), resize(100, 30)):
                    c.send_text(message)
                seen = c.read_until("SIZE 100 30")
                self.assertIn("SIZE 100 30", seen)
                self.assertEqual("GOT " + typed.encode().hex() in seen, reaches, seen)
                self.assertEqual(pasted.encode().hex() in seen, reaches, seen)
                # The stand-in has the terminal in raw mode, so an interrupt
                # that reaches it is the interrupt key among its input, as
                # from a keyboard, and never a signal.
                got = b"".join(bytes.fromhex(line[4:]) for line in seen.split("\r\n") if line.startswith("GOT "))
                self.assertEqual(b"\x03" in got, reaches, seen)
                self.assertNotIn("INT", seen)
                self.assertNotIn("GOT " + ack(1).encode().hex(), seen)

    def test_a_read_only_clients_acks_open_the_output_window(self):
        c = self.connect(self.server("--readonly", flood=True), "?flow=1")
        for _ in range(256):
            self.assertEqual(c.frame()[0], 1)
        # The window is full: nothing more comes until the client acknowledges.
        c.sock.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            c.frame(limit=0.5)
        c.sock.settimeout(PATIENCE)
        c.send_text(ack(256))
        self.assertEqual(c.frame()[0], 1)

    def test_the_notice_goes_only_to_a_client_that_asked_and_only_with_an_option(self):
        cases = (
            ([], "?flow=1&info=1", None),
            (["--readonly"], "?flow=1", None),
            (["--client-option", "fontSize=30"], "?flow=1&info=10", None),
            (["--readonly"], "?info=1", {"type": "terminal", "readonly": True, "options": {}}),
            (["--client-option", "fontSize=30"], "?flow=1&info=1",
             {"type": "terminal", "readonly": False, "options": {"fontSize": 30}}),
        )
        for args, query, expected in cases:
            with self.subTest(args=args, query=query):
                c = self.connect(self.server(*args), query)
                if expected:
                    self.assertEqual(self.notice(c), expected)
                # Without a notice the stand-in's output is the very first frame.
                self.ready(c)

    def test_the_options_reach_the_client_as_given(self):
        family = "'My \"Mono\"', C:\\fonts, Ünïcode"
        theme = {"background": "#101010", "foreground": "Wheat", "selectionBackground": "#abcd"}
        s = self.server("--client-option", f"fontFamily={family}", "--client-option=cursorStyle=bar",
                        "--client-option", "cursorBlink=false", "--client-option", "scrollback=0",
                        "--client-option", "theme=" + json.dumps(theme), "--client-option", "fontSize=13.5")
        c = self.connect(s, "?info=1")
        options = self.notice(c)["options"]
        self.assertEqual(list(options), ["fontFamily", "cursorStyle", "cursorBlink", "scrollback", "theme", "fontSize"])
        self.assertEqual(options, {"fontFamily": family, "cursorStyle": "bar", "cursorBlink": False, "scrollback": 0,
                                   "theme": theme, "fontSize": 13.5})

    def test_a_kept_session_gets_the_notice_first_on_every_claim(self):
        for args, notified in ((["--readonly"], True), ([], False)):
            with self.subTest(args=args):
                s = self.server("--detach-timeout", "30s", *args)
                first = self.connect(s, "?flow=1&info=1&session=new")
                if notified:
                    self.assertTrue(self.notice(first)["readonly"])
                hello = first.session_message()
                first.close()
                second = self.connect(s, "?flow=1&info=1", [offered(hello["token"])])
                if notified:
                    self.assertTrue(self.notice(second)["readonly"])
                self.assertTrue(second.session_message()["resumed"])

    def test_a_client_option_the_widget_would_not_take_stops_the_start_with_one_line(self):
        for option in ("fontSize=huge", "nosuch=1", 'theme={"background":"nocolour"}'):
            with self.subTest(option=option):
                self.assertIn("--client-option", support.refused_start(self, ["--client-option", option]))


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
