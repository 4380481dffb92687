"""A program in place of the shell (xterm-server [OPTIONS] PROGRAM [ARG...]),
against the real executable over loopback: programs on the pty and how they
end, --cwd and --env, --url-args, --once, and kept sessions whose program
ends.

    python3 program_test.py SERVER_BINARY
"""
import json
import os
import signal
import sys
import tempfile
import time
import unittest
import urllib.request

import process_test_support as support
from process_test_support import FrameClient, PATIENCE, alive, command, descendants, offered, resize, status, wait_until

OPEN_CLOSE, OPEN_BINARY, OPEN_TEXT = 8, 2, 1


def close_code(payload):
    return int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None


class ProgramFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = os.path.realpath(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def server(self, *args):
        s = support.Server(*args)
        self.addCleanup(s.stop)
        return s

    def connect(self, s, query="?info=1", headers=()):
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        head = c.request("/ws" + query, headers=headers, upgrade=True)
        self.assertEqual(status(head), 101, head)
        c.asked = "info=1" in query
        return c

    def to_the_end(self, c):
        """Reads frames until the close; gives (output, notices, close code).
        A client that asked gets the terminal notice first, which is checked
        here and left out of the notices given."""
        output, notices, first = b"", [], None
        while True:
            opcode, payload = c.frame()
            if opcode == OPEN_TEXT:
                output += payload
                first = first or "output"
            elif opcode == OPEN_BINARY:
                notices.append(json.loads(payload))
                first = first or "notice"
            elif opcode in (OPEN_CLOSE, None):
                if c.asked:
                    self.assertEqual(first, "notice")
                    self.assertEqual(notices[:1], [{"type": "terminal", "readonly": False, "options": {}}])
                    notices = notices[1:]
                return output.decode(errors="replace"), notices, close_code(payload)

    def whole_session(self, args, query="?info=1"):
        """A server running `args`, and one session with it to the end."""
        return self.to_the_end(self.connect(self.server(*args), query))

    def programs(self, s, name):
        return [p for p in descendants(s.proc.pid) if command(p) == name]


class ProgramTest(ProgramFixture):
    def test_table_of_programs_and_how_they_end(self):
        # program, what the client sends, what the output must hold, the notice
        cases = [
            (["cat"], ["abc\n"], "abc\r\nabc\r\n", None),
            (["sh", "-c", "printf out; exit 3"], [], "out", {"type": "exit", "status": 3}),
            (["sh", "-c", "kill -TERM $$"], [], "", {"type": "exit", "signal": "SIGTERM"}),
            (["sh", "-c", "read x; echo got-$x"], ["yes\n"], "got-yes", {"type": "exit", "status": 0}),
            # The terminal is the program's controlling tty.
            (["sh", "-c", "echo tty-ok > /dev/tty"], [], "tty-ok", {"type": "exit", "status": 0}),
            # What the program leaves behind holds the terminal open, yet
            # its end ends the session.
            (["sh", "-c", "sleep 1000 & echo left; exit 5"], [], "left", {"type": "exit", "status": 5}),
            (["--cwd", self.dir, "pwd"], [], self.dir, {"type": "exit", "status": 0}),
            (["--env", "GREETING=hi there", "--env=EMPTY=", "printenv", "GREETING"], [], "hi there",
             {"type": "exit", "status": 0}),
        ]
        for args, sent, shown, notice in cases:
            with self.subTest(args=args):
                s = self.server(*args)
                c = self.connect(s)
                for text in sent:
                    c.send_text(text)
                if notice is None:
                    self.assertIn(shown, c.read_until(shown))
                    c.close()
                    continue
                output, notices, code = self.to_the_end(c)
                self.assertIn(shown, output)
                self.assertEqual(notices, [notice])
                self.assertEqual(code, 1000)
                # Whatever the program left running is hung up too.
                self.assertTrue(wait_until(lambda: not descendants(s.proc.pid)), descendants(s.proc.pid))

    def test_what_the_program_leaves_holding_the_terminal_does_not_hold_the_session(self):
        leftover = os.path.join(self.dir, "leftover")
        s = self.server("sh", "-c", f"trap '' HUP; sleep 60 & echo $! > {leftover}; echo left; exit 5")
        c = self.connect(s)
        start = time.monotonic()
        output, notices, code = self.to_the_end(c)
        with open(leftover) as f:
            pid = int(f.read())
        self.addCleanup(os.kill, pid, signal.SIGKILL)
        self.assertLess(time.monotonic() - start, 30, "the session ended long before what was left")
        self.assertTrue(alive(pid))
        self.assertIn("left", output)
        self.assertEqual((notices, code), ([{"type": "exit", "status": 5}], 1000))

    def test_without_asking_the_client_gets_only_the_close(self):
        output, notices, code = self.whole_session(["sh", "-c", "echo bye; exit 3"], "?flow=1")
        self.assertIn("bye", output)
        self.assertEqual((notices, code), ([], 1000))

    def test_interrupt_and_hangup_reach_the_program(self):
        s = self.server("sleep", "1000")
        for interrupt in (json.dumps({"type": "signal", "data": "SIGINT"}), "\x03"):
            with self.subTest(interrupt=interrupt):
                c = self.connect(s)
                self.assertTrue(wait_until(lambda: self.programs(s, "sleep")))
                c.send_text(interrupt)
                self.assertEqual(self.to_the_end(c)[1:], ([{"type": "exit", "signal": "SIGINT"}], 1000))
        c = self.connect(s)
        self.assertTrue(wait_until(lambda: self.programs(s, "sleep")))
        [pid] = self.programs(s, "sleep")
        c.close()
        self.assertTrue(wait_until(lambda: not alive(pid)), "a client's leaving hangs the program up")

    def test_the_shell_gets_the_directory_and_environment_too(self):
        s = self.server("--cwd", self.dir, "--env", "MARK=set-by-env")
        c = self.connect(s)
        c.send_text('echo "[$PWD:$MARK]"\n')
        self.assertIn(f"[{self.dir}:set-by-env]", c.read_until(f"[{self.dir}:set-by-env]"))

    def test_bad_start_ups_stop_with_one_line(self):
        not_a_dir = os.path.join(self.dir, "file")
        open(not_a_dir, "w").close()
        cases = [
            ["--cwd", os.path.join(self.dir, "missing"), "cat"],
            ["--cwd", not_a_dir],
            ["no-such-program-anywhere"],
            ["./no-such-script"],
            [not_a_dir],  # not executable
            ["--env", "1X=2", "cat"],
            ["--env", "NO_EQUALS", "cat"],
            ["--url-args"],
        ]
        for args in cases:
            with self.subTest(args=args):
                support.refused_start(self, args)


class UrlArgumentsTest(ProgramFixture):
    def test_values_follow_the_programs_own_arguments_literally(self):
        output, notices, code = self.whole_session(
            ["--url-args", "printf", "[%s]\\n", "own"],
            "?info=1&arg=a&flow=1&arg=%24(echo%20no)&arg=%3Bls&arg=&arg=caf%C3%A9")
        self.assertIn("[own]\r\n[a]\r\n[$(echo no)]\r\n[;ls]\r\n[]\r\n[café]\r\n", output)
        self.assertEqual((notices, code), ([{"type": "exit", "status": 0}], 1000))

    def test_ignored_without_the_option(self):
        output, _, _ = self.whole_session(["printf", "[%s]\\n", "own"], "?arg=a&arg=b")
        self.assertIn("[own]", output)
        self.assertNotIn("[a]", output)

    def test_refused_with_400_over_the_limits_or_with_a_control_character(self):
        s = self.server("--url-args", "sh", "-c", 'echo "count=$#"', "sh")
        cases = ["?arg=%1b%5b2J", "?arg=a%00", "?arg=%0a", "?arg=%C2%9B", "?arg=%zz",
                 "?" + "&".join(["arg=1"] * 17), "?arg=" + "x" * 257]
        for query in cases:
            with self.subTest(query=query[:40]):
                c = FrameClient(s.port)
                self.addCleanup(c.close)
                self.assertEqual(status(c.request("/ws" + query, upgrade=True)), 400)
        self.assertEqual(descendants(s.proc.pid), [])
        # The most that is allowed starts the program.
        c = self.connect(s, "?" + "&".join(["arg=1"] * 15 + ["arg=" + "x" * 256]))
        self.assertIn("count=16", self.to_the_end(c)[0])

    def test_an_expression_given_refuses_every_value_it_does_not_match_whole(self):
        s = self.server("--url-args", "--url-args-allow", "[a-z0-9_][a-z0-9_-]{0,15}", "printf", "[%s]\\n")
        for query in ["?arg=main&arg=-c", "?arg=print(1)", "?arg=", "?arg=ok&arg=a%20b", "?arg=" + "x" * 17]:
            with self.subTest(query=query):
                c = FrameClient(s.port)
                self.addCleanup(c.close)
                self.assertEqual(status(c.request("/ws" + query, upgrade=True)), 400)
        self.assertEqual(descendants(s.proc.pid), [])
        output, _, _ = self.to_the_end(self.connect(s, "?arg=main&arg=x_1"))
        self.assertIn("[main]\r\n[x_1]\r\n", output)


    def test_a_document_that_another_site_asked_for_names_the_program(self):
        def page(s, headers):
            asked = urllib.request.Request(f"http://127.0.0.1:{s.port}/?arg=-c", headers=headers)
            with urllib.request.urlopen(asked, timeout=PATIENCE) as answer:
                return answer.read()
        asking = self.server("--url-args", "python3")
        plain = self.server("python3")
        original = page(plain, {})
        self.assertNotIn(b"xterm-url-args", original)
        self.assertEqual(page(asking, {"Sec-Fetch-Site": "none", "Sec-Fetch-Dest": "document"}), original)
        for headers in [{"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Dest": "document"},
                        {"Sec-Fetch-Site": "same-site", "Sec-Fetch-Dest": "document"},
                        {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "iframe"}, {}]:
            with self.subTest(headers=headers):
                # Without the option nothing changes.
                self.assertEqual(page(plain, headers), original)
                marked = page(asking, headers)
                self.assertIn(b'<meta name="xterm-url-args" content="[&#34;python3&#34;]">\n</head>', marked)
                self.assertEqual(marked.replace(b'<meta name="xterm-url-args" content="[&#34;python3&#34;]">\n', b""),
                                 original)


class OnceTest(ProgramFixture):
    def test_one_session_then_a_stop(self):
        for args, end in ((["cat"], "leave"), (["sh", "-c", "read x; exit 0"], "program")):
            with self.subTest(end=end):
                s = self.server("--once", *args)
                first = self.connect(s)
                second = FrameClient(s.port)
                self.addCleanup(second.close)
                self.assertEqual(status(second.request("/ws", upgrade=True)), 503)
                self.assertIsNone(s.proc.poll())
                if end == "leave":
                    first.close()
                else:
                    first.send_text("\n")
                self.assertEqual(s.proc.wait(timeout=PATIENCE), 0)

    def test_a_kept_session_detaches_and_only_its_end_stops(self):
        s = self.server("--once", "--detach-timeout", "30s", "cat")
        first = self.connect(s, "?flow=1&session=new")
        first.send_text(resize(80, 24))
        token = first.session_message()["token"]
        first.close()
        time.sleep(0.3)
        self.assertIsNone(s.proc.poll(), "a detach is no end")
        second = FrameClient(s.port)
        self.addCleanup(second.close)
        self.assertEqual(status(second.request("/ws?flow=1&session=new", upgrade=True)), 503)
        back = FrameClient(s.port)
        self.addCleanup(back.close)
        self.assertEqual(status(back.request("/ws?flow=1", headers=[offered(token)], upgrade=True)), 101)
        back.send_text(resize(80, 24))
        self.assertTrue(back.session_message()["resumed"])
        [pid] = self.programs(s, "cat")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=PATIENCE), 0)


class KeptProgramTest(ProgramFixture):
    def attach(self, s, token=None):
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        if token:
            head = c.request("/ws?flow=1&info=1", headers=[offered(token)], upgrade=True)
        else:
            head = c.request("/ws?flow=1&info=1&session=new", upgrade=True)
        self.assertEqual(status(head), 101)
        c.send_text(resize(80, 24))
        # The terminal notice goes before the session message, on every claim.
        opcode, payload = c.frame()
        self.assertEqual((opcode, json.loads(payload)), (OPEN_BINARY, {"type": "terminal", "readonly": False, "options": {}}))
        c.asked = False
        return c, c.session_message()

    def test_an_ended_program_ends_its_kept_session(self):
        s = self.server("--detach-timeout", "30s", "sleep", "1000")
        # Attached: the notice and a normal close; the token is dead.
        c, hello = self.attach(s)
        self.assertTrue(wait_until(lambda: self.programs(s, "sleep")))
        os.kill(self.programs(s, "sleep")[0], signal.SIGTERM)
        self.assertEqual(self.to_the_end(c)[1:], ([{"type": "exit", "signal": "SIGTERM"}], 1000))
        again, news = self.attach(s, hello["token"])
        self.assertFalse(news["resumed"])
        # Detached: the session is dropped at once, and a claim finds none.
        self.assertTrue(wait_until(lambda: len(self.programs(s, "sleep")) == 1))
        [pid] = self.programs(s, "sleep")
        again.close()
        time.sleep(0.3)
        self.assertTrue(alive(pid), "a detached program runs on")
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: pid not in descendants(s.proc.pid)), "the ended program is reaped")
        _, last = self.attach(s, news["token"])
        self.assertFalse(last["resumed"])


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
