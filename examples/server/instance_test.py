"""Kept sessions of a server with a name among several (--instance), against
the real executable over loopback: the name in front of every token, a
token of another name not taken back, and names refused at start.

    python3 instance_test.py SERVER_BINARY
"""
import json
import sys
import unittest

import process_test_support as support
from process_test_support import Fixture, FrameClient, attach_session


class NamedClient(FrameClient):
    """A FrameClient whose session message carries a token of any name."""

    def session_message(self):
        opcode, payload = self.frame()
        self.assertion(opcode == 2, f"the first frame is binary, not {opcode}: {payload[:80]!r}")
        return json.loads(payload)


class InstanceTest(Fixture):
    # Not imported by name, which would run that class's tests here too.
    attach = attach_session

    def named_attach(self, s, token="new"):
        c = NamedClient(s.port)
        return self.attach(s, token, client=c)

    def test_tokens_carry_the_name_and_only_the_own_are_taken_back(self):
        s = self.server("--detach-timeout", "30s", "--instance", "web2")
        first, hello = self.named_attach(s)
        self.assertRegex(hello["token"], r"^web2-[0-9a-f]{32}$")
        self.assertFalse(hello["resumed"])
        pid = first.shell_pid()
        first.close()
        digits = hello["token"][len("web2-"):]
        # The same digits under another name, under none, or under a name
        # that merely starts alike, are some other server's: a new shell.
        for token in ("web1-" + digits, digits, "web-" + digits, "web22-" + digits, "web2" + digits):
            with self.subTest(token=token):
                c, message = self.named_attach(s, token)
                self.assertFalse(message["resumed"])
                self.assertRegex(message["token"], r"^web2-[0-9a-f]{32}$")
                self.assertNotEqual(c.shell_pid(), pid)
                c.close()
        # Its own token still takes the shell back, and the next token has
        # the name in front too.
        again, back = self.named_attach(s, hello["token"])
        self.assertTrue(back["resumed"])
        self.assertRegex(back["token"], r"^web2-[0-9a-f]{32}$")
        self.assertEqual(again.shell_pid(), pid)

    def test_a_server_without_a_name_takes_no_named_token(self):
        s = self.server("--detach-timeout", "30s")
        first, hello = self.named_attach(s)
        self.assertRegex(hello["token"], r"^[0-9a-f]{32}$")
        pid = first.shell_pid()
        first.close()
        c, message = self.named_attach(s, "a-" + hello["token"])
        self.assertFalse(message["resumed"])
        self.assertNotEqual(c.shell_pid(), pid)

    def test_bad_names_are_refused_at_start(self):
        cases = [
            (["--detach-timeout", "1m", "--instance", "Web"], "--instance"),
            (["--detach-timeout", "1m", "--instance", "web-1"], "--instance"),
            (["--detach-timeout", "1m", "--instance", "web.1"], "--instance"),
            (["--detach-timeout", "1m", "--instance", "a" * 17], "--instance"),
            (["--detach-timeout", "1m", "--instance", "wéb"], "--instance"),
            (["--instance", "web1"], "--detach-timeout"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, support.refused_start(self, args))


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
