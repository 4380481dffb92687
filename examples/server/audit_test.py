"""The audit log (--audit-log), against the real executable over loopback:
a line for each login, refusal and step of a session, checked field by
field; no password or token in any line; the file's mode, and a reopen on
SIGHUP after logrotate's rename; standard error for "-".

    python3 audit_test.py SERVER_BINARY
"""
import json
import os
import re
import shutil
import signal
import stat
import sys
import unittest

import process_test_support as support
from process_test_support import (
    Client, Fixture, FrameClient, LOGIN, alive, basic, descriptors, offered, refused_start, resize,
    settled_descriptors, status, wait_for)

PASSWORD = "pw-sha512"
SESSION_ID = re.compile(r"[0-9a-f]{16}")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


class Log:
    """The lines of an audit log file, parsed as they come."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        assert text == b"" or text.endswith(b"\n"), text[-200:]
        return [json.loads(line) for line in text.splitlines()]

    def find(self, **fields):
        """The first line that holds all of `fields`, waited for."""
        def match():
            return next((line for line in self.lines() if fields.items() <= line.items()), None)
        found = wait_for(match)
        if not found:
            raise AssertionError(f"no line with {fields} in {self.lines()}")
        return found


class AuditTest(Fixture):
    def audited(self, name, *args):
        log = Log(self.path(name))
        return self.server("--audit-log", log.path, *args), log

    def attach(self, s, headers=(), token=None, source="127.0.0.1"):
        c = FrameClient(s.port, source=source)
        self.addCleanup(c.close)
        if token:
            head = c.request("/ws?flow=1", headers=[*headers, offered(token)], upgrade=True)
        else:
            head = c.request("/ws?flow=1&session=new", headers=headers, upgrade=True)
        self.assertEqual(status(head), 101)
        c.send_text(resize(80, 24))
        return c, c.session_message()

    def assert_fields(self, line, expected):
        """Every field of `expected` in `line`, which holds no other; a
        callable checks a value."""
        self.assertRegex(line.pop("time"), TIME)
        self.assertEqual(sorted(line), sorted(expected), line)
        for name, want in expected.items():
            if callable(want):
                self.assertTrue(want(line[name]), f"{name}={line[name]!r} in {line}")
            else:
                self.assertEqual(line[name], want, f"{name} in {line}")

    def test_each_event_has_its_line(self):
        s, log = self.audited("kept.log", "--credentials", self.path("users"), "--detach-timeout", "30s",
                              "--max-sessions", "1", "--allowed-host", "term.example")
        tokens = []
        # Failures first, each from an address of its own, as failures slow
        # their address down.
        c = Client(s.port, source="127.0.6.1")
        self.assertEqual(status(c.request("/", [basic("sha512", "wrong-secret")])), 401)
        c.close()
        c = Client(s.port, source="127.0.6.2", host="evil.example")
        self.assertEqual(status(c.request("/", [LOGIN])), 403)
        c.close()
        # No credentials is a question for them, not a failed login.
        c = Client(s.port, source="127.0.6.3")
        self.assertEqual(status(c.request("/", [])), 401)
        c.close()

        first, hello = self.attach(s, [LOGIN])
        tokens.append(hello["token"])
        pid = first.shell_pid()
        # The cap holds one shell: another upgrade is refused.
        other = Client(s.port, source="127.0.6.4")
        self.assertEqual(status(other.request("/ws", [LOGIN], upgrade=True)), 503)
        other.close()
        first.close()
        log.find(event="session_detach")
        second, back = self.attach(s, [LOGIN], token=hello["token"], source="127.0.6.5")
        tokens.append(back["token"])
        self.assertTrue(back["resumed"])
        # A third tab takes the session from the second.
        third, again = self.attach(s, [LOGIN], token=back["token"], source="127.0.6.6")
        tokens.append(again["token"])
        self.assertTrue(again["resumed"])
        third.send_text("exit 7\n")
        # A shell that ends leaves its connection open until it goes, and
        # its kept session until the timeout; a stop ends it at once.
        self.assertTrue(wait_for(lambda: not alive(pid)))
        third.close()
        s.stop()
        ended = log.find(event="session_end")

        start = log.find(event="session_start")
        session = start["session"]
        self.assertRegex(session, SESSION_ID)
        ok = {"user": "sha512", "method": "basic"}
        rows = [
            ({"event": "login", "result": "failure", "address": "127.0.6.1"},
             {"event": "login", "result": "failure", "user": "sha512", "address": "127.0.6.1", "method": "basic",
              "reason": "bad credentials"}),
            ({"event": "refused", "status": 403},
             {"event": "refused", "status": 403, "reason": "host_not_allowed", "address": "127.0.6.2"}),
            ({"event": "login", "result": "success", "address": "127.0.0.1"},
             {"event": "login", "result": "success", "address": "127.0.0.1", **ok}),
            ({"event": "session_start"},
             {"event": "session_start", "session": session, "user": "sha512", "address": "127.0.0.1", "pid": pid,
              "program": lambda p: os.path.basename(p) in ("bash", "zsh", "ash", "sh")}),
            ({"event": "refused", "status": 503},
             {"event": "refused", "status": 503, "reason": "session_cap", "address": "127.0.6.4"}),
            ({"event": "session_detach", "address": "127.0.0.1"},
             {"event": "session_detach", "session": session, "user": "sha512", "address": "127.0.0.1"}),
            ({"event": "session_reattach", "address": "127.0.6.5"},
             {"event": "session_reattach", "session": session, "user": "sha512", "address": "127.0.6.5"}),
            ({"event": "session_takeover"},
             {"event": "session_takeover", "session": session, "user": "sha512", "address": "127.0.6.5"}),
            ({"event": "session_reattach", "address": "127.0.6.6"},
             {"event": "session_reattach", "session": session, "user": "sha512", "address": "127.0.6.6"}),
            ({"event": "session_end"},
             {"event": "session_end", "session": session, "user": "sha512", "address": "127.0.6.6", "pid": pid,
              "program": start["program"], "exit_status": 7,
              "duration": lambda d: isinstance(d, float) and 0 < d < 600,
              # "echo PID=$$\n" and "exit 7\n", and at least their echoes back
              "bytes_in": len("echo PID=$$\n") + len("exit 7\n"),
              "bytes_out": lambda n: n > len("PID=") + 2 * len("exit 7")}),
        ]
        # Before the fields, so that a leak shows as one.
        self.assert_no_secrets(log, [PASSWORD, "wrong-secret"], tokens)
        for where, expected in rows:
            with self.subTest(**where):
                self.assert_fields(dict(log.find(**where)), expected)
        self.assertEqual(ended["session"], session)
        # One line for each upgrade (the one the cap refused too): a page's
        # other requests would repeat it.
        self.assertEqual(len([l for l in log.lines() if l["event"] == "login" and l["result"] == "success"]), 4)
        self.assertEqual([l for l in log.lines() if l["address"] == "127.0.6.3"], [])

    def test_a_program_that_ends_by_a_signal_or_a_status(self):
        s, log = self.audited("program.log", "--url-args", "sh", "-c")
        for script, field, value in (("exit 3", "exit_status", 3), ("kill -KILL $$", "signal", 9)):
            with self.subTest(script=script):
                c = self.client(s.port)
                self.assertEqual(status(c.request("/ws?arg=" + script.replace(" ", "%20"), upgrade=True)), 101)
                ended = wait_for(lambda: [l for l in log.lines() if l["event"] == "session_end" and field in l])
                self.assertTrue(ended, log.lines())
                self.assertEqual(ended[0][field], value)
                self.assertNotIn("exit_status" if field == "signal" else "signal", ended[0])
                self.assertNotIn("user", ended[0])
                self.assertEqual(ended[0]["program"], os.path.normpath(shutil.which("sh")))

    def test_logins_by_a_proxys_header_and_the_throttle(self):
        s, log = self.audited("header.log", "--auth-header", "X-User", "--trusted-proxy", "127.0.0.1")
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", ['X-User: "carol"\\'], upgrade=True)), 101)
        c = self.client(s.port, source="127.0.6.7")
        self.assertEqual(status(c.request("/", ["X-User: mallory"])), 403)
        self.assert_fields(dict(log.find(event="login", result="success")),
                           {"event": "login", "result": "success", "user": '"carol"\\', "address": "127.0.0.1",
                            "method": "header"})
        self.assert_fields(dict(log.find(event="login", result="failure")),
                           {"event": "login", "result": "failure", "user": "", "address": "127.0.6.7",
                            "method": "header", "reason": "untrusted peer"})
        self.assertEqual(log.find(event="session_start")["user"], '"carol"\\')

        s, log = self.audited("throttle.log", "--credentials", self.path("users"), "--address", "127.0.0.1")
        heads = support.burst(s.port, "127.0.6.8", [[basic("sha512", f"guess{i}")] for i in range(12)])
        self.assertIn(429, [status(h) for h in heads], heads)
        self.assert_fields(dict(log.find(event="refused", status=429)),
                           {"event": "refused", "status": 429, "reason": "failed_logins",
                            "address": "127.0.6.8"})
        self.assert_no_secrets(log, [f"guess{i}" for i in range(12)], [])

    def test_one_connection_too_many_from_an_address(self):
        s, log = self.audited("bound.log", "--credentials", self.path("users"), "--address", "127.0.0.1",
                              "--head-timeout", "10m")
        before = settled_descriptors(s.proc.pid)
        held = [self.client(s.port, source="127.0.6.9") for _ in range(64)]
        self.assertTrue(wait_for(lambda: descriptors(s.proc.pid) >= before + 64))
        c = Client(s.port, source="127.0.6.9")
        try:
            c.request("/", [LOGIN])
        except ConnectionError:
            pass
        c.close()
        self.assert_fields(dict(log.find(event="refused", status=503)),
                           {"event": "refused", "status": 503, "reason": "connections_from_address",
                            "address": "127.0.6.9"})
        del held

    def test_the_file_is_private_keeps_its_mode_and_is_reopened_on_sighup(self):
        s, log = self.audited("new.log", "--credentials", self.path("users"))
        self.assertEqual(stat.S_IMODE(os.stat(log.path).st_mode), 0o600)
        self.client(s.port, source="127.0.7.1").request("/", [basic("before", "x")])
        log.find(user="before")
        os.rename(log.path, log.path + ".1")
        s.proc.send_signal(signal.SIGHUP)
        # Lines go to the old file until the reopen, then to the new one.
        self.assertTrue(wait_for(lambda: os.path.exists(log.path)))
        self.client(s.port, source="127.0.7.2").request("/", [basic("after", "x")])
        log.find(user="after")
        self.assertEqual(stat.S_IMODE(os.stat(log.path).st_mode), 0o600)
        rotated = Log(log.path + ".1").lines()
        self.assertEqual([l["user"] for l in rotated], ["before"])
        self.assertEqual([l["user"] for l in log.lines()], ["after"])

        kept = self.path("kept-mode.log")
        with open(kept, "w"):
            pass
        os.chmod(kept, 0o640)
        self.server("--audit-log", kept, "--credentials", self.path("users"))
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o640)

    def test_standard_error_and_a_file_that_cannot_be_opened(self):
        s = self.server("--audit-log", "-")
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        self.assert_shell(c)
        c.close()
        self.assertTrue(wait_for(lambda: s.children() == []))
        lines = [json.loads(l) for l in s.stop().splitlines()]
        self.assertEqual([l["event"] for l in lines], ["session_start", "session_end"])
        self.assertEqual(lines[0]["session"], lines[1]["session"])
        self.assertEqual(lines[1]["bytes_in"], len("echo $((6*7))\n"))

        # A reader of standard error that has gone costs the lines, not the
        # server.
        s = self.server("--audit-log", "-")
        s.proc.stderr.close()
        s.proc.stderr = None
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        self.assert_shell(c)
        c.close()
        self.assertTrue(wait_for(lambda: s.children() == []))
        self.assertIsNone(s.proc.poll())

        line = refused_start(self, ["--audit-log", self.path("no-such-dir/audit.log")])
        self.assertIn("no-such-dir/audit.log", line)

    def assert_no_secrets(self, log, passwords, tokens, user="sha512"):
        """Neither a password, nor its Basic encoding with `user`, nor any 8
        digits in a row of a token the client saw, anywhere in the file."""
        with open(log.path, "rb") as f:
            text = f.read().decode()
        for password in passwords:
            self.assertNotIn(password, text)
            self.assertNotIn(basic(user, password).split()[-1], text)
        for token in tokens:
            for at in range(len(token) - 7):
                self.assertNotIn(token[at:at + 8], text, token)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
