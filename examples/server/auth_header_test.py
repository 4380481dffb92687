"""A login by a reverse proxy (--auth-header), against the real executable
over loopback: only a trusted peer's header is believed, the user reaches
the shell as XTERM_USER, and a kept session is its user's alone.

    python3 auth_header_test.py SERVER_BINARY
"""
import re
import sys
import unittest

import process_test_support as support
from process_test_support import Fixture, FrameClient, basic, offered, resize, status

# The proxy is 127.0.0.1; 127.0.0.2 is a stranger on the same machine.
PROXY_LOGIN = ("--auth-header", "X-Remote-User", "--trusted-proxy", "127.0.0.1")


def user(name):
    return f"X-Remote-User: {name}"


class AuthHeaderTest(Fixture):
    def open(self, s, path, headers=(), source="127.0.0.1"):
        c = FrameClient(s.port, source=source)
        self.addCleanup(c.close)
        head = c.request(path, headers=headers, upgrade=path.startswith("/ws"))
        return c, head

    def attach(self, s, headers, token=None):
        """A kept session, new or the one of `token`, as the page asks for
        it: the client, the session message and the shell's environment."""
        query = "/ws?flow=1" if token else "/ws?flow=1&session=new"
        c, head = self.open(s, query, [*headers, *([offered(token)] if token else [])])
        self.assertEqual(status(head), 101, head)
        c.send_text(resize(80, 24))
        message = c.session_message()
        c.send_text('echo "pid=$$ user=[${XTERM_USER-unset}]"\n')
        seen = c.read_until_match(r"pid=\d+ user=\[[^]]*\]")
        return c, message, re.search(r"pid=(\d+) user=\[([^]]*)\]", seen).groups()

    def test_only_a_trusted_peer_logs_in_and_never_with_a_challenge(self):
        s = self.server(*PROXY_LOGIN)
        cases = [
            # (what, source, headers, page status, upgrade status)
            ("trusted with the header", "127.0.0.1", [user("alice")], 200, 101),
            ("trusted without it", "127.0.0.1", [], 401, 401),
            ("trusted, empty", "127.0.0.1", ["X-Remote-User:"], 401, 401),
            ("untrusted with it", "127.0.0.2", [user("alice")], 403, 403),
            ("untrusted without it", "127.0.0.2", [], 403, 403),
            # The HTTP parser already refuses every control character but
            # the tab, which the gate refuses.
            ("a control character", "127.0.0.1", [user("al\x1bice")], 400, 400),
            ("a tab", "127.0.0.1", [user("al\tice")], 403, 403),
            ("a Basic login instead", "127.0.0.1", [basic("alice", "pw")], 401, 401),
        ]
        for what, source, headers, page, upgrade in cases:
            for path, expected in (("/", page), ("/ws", upgrade)):
                _, head = self.open(s, path, headers, source)
                self.assertEqual(status(head), expected, f"{what}, {path}: {head}")
                self.assertNotRegex(head, "(?im)^www-authenticate:", what)
                # The page is behind a login: its answers guard it (the
                # 101 starts no document).
                if expected != 101:
                    self.assertRegex(head, "(?im)^x-frame-options: DENY", what)

    def test_the_user_reaches_the_shell_and_keeps_its_sessions(self):
        # An --env of the same name does not hide who logged in.
        s = self.server(*PROXY_LOGIN, "--detach-timeout", "30s", "--env", "XTERM_USER=forged")
        first, hello, (pid, name) = self.attach(s, [user("alice")])
        self.assertEqual(name, "alice")
        first.close()
        # Another user's header with alice's token gets a shell of its own.
        _, message, (other_pid, other_name) = self.attach(s, [user("bob")], hello["token"])
        self.assertFalse(message["resumed"])
        self.assertNotEqual(other_pid, pid)
        self.assertEqual(other_name, "bob")
        _, back, (same_pid, same_name) = self.attach(s, [user("alice")], hello["token"])
        self.assertTrue(back["resumed"])
        self.assertEqual((same_pid, same_name), (pid, "alice"))

    def test_without_the_option_no_shell_gets_the_variable(self):
        for args, headers in (((), [user("alice")]),
                              (("--credentials", self.path("users")), [basic("sha256", "pw-sha256"), user("alice")])):
            s = self.server("--detach-timeout", "30s", *args)
            _, _, (_, name) = self.attach(s, headers)
            self.assertEqual(name, "unset", args)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
