"""The server's protections, against the real executable over loopback:
TLS, mutual TLS, the login, the Host check, the strict reading of request
heads, the session cap and start-up errors. Certificates and password hashes come from the tools operators use
(openssl, htpasswd, mkpasswd).

    python3 access_test.py SERVER_BINARY
"""
import re
import socket
import ssl
import sys
import time
import unittest

import process_test_support as support
from process_test_support import Client, Fixture, PATIENCE, Server, basic, burst, refused_start, run, status


class StartupTest(Fixture):
    def test_refuses_to_start_with_less_protection_than_asked(self):
        with open(self.path("plain"), "w") as f:
            f.write("alice:secret\n")
        cases = [
            (["--tls-cert", self.path("server.pem"), "--tls-key", self.path("nope.key")], "nope.key"),
            (["--tls-cert", self.path("server.pem"), "--tls-key", self.path("other.key")], "does not match"),
            (["--tls-cert", self.path("server.pem"), "--tls-key", self.path("server.pem")], "server.pem"),
            (["--tls-cert", self.path("ca.key"), "--tls-key", self.path("server.key")], "certificate"),
            (["--credentials", self.path("missing")], "missing"),
            (["--credentials", self.path("plain")], "plain-text"),
            (["--tls-client-ca", self.path("ca.pem")], "--tls-client-ca"),
            (["--tls-cert", self.path("server.pem")], "--tls-key"),
            (["--address", "no-such-host.invalid"], "no-such-host.invalid"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                line = refused_start(self, args)
                self.assertIn(needle, line)
                self.assertNotIn("secret", line)

    def test_version_and_help(self):
        self.assertRegex(run(support.SERVER, "--version"), r"^xterm-server \d+\.\d+\.\d+$")
        usage = run(support.SERVER, "--help")
        for option in ("--address", "--tls-cert", "--tls-key", "--tls-client-ca", "--credentials",
                       "--allowed-host", "--max-sessions", "--version"):
            self.assertIn(option, usage)

    def test_clear_text_warning_only_off_loopback_without_tls(self):
        creds = ["--credentials", self.path("users")]
        for args, warns in [([*creds, "--address", "127.0.0.1"], False),
                            ([*creds, *self.tls_args()], False),
                            (creds, True)]:
            with self.subTest(args=args):
                err = Server(*args).stop()
                self.assertEqual("passwords travel in the clear" in err, warns, err)
                self.assertLessEqual(len(err.splitlines()), 1, err)


class TlsTest(Fixture):
    def test_page_over_https_and_shell_over_wss(self):
        s = self.server(*self.tls_args())
        c = self.client(s.port, tls=self.tls_client())
        self.assertEqual(status(c.request("/")), 200)
        c.request("/ws", upgrade=True)
        w = self.client(s.port, tls=self.tls_client())
        self.assertEqual(status(w.request("/ws", upgrade=True)), 101)
        self.assert_shell(w)

    def test_a_flood_over_wss_arrives_whole_and_in_order(self):
        # Over TLS a batch of frames is written while the next is read.
        s = self.server(*self.tls_args())
        w = self.client(s.port, tls=self.tls_client())
        self.assertEqual(status(w.request("/ws", upgrade=True)), 101)
        w.send_text("seq 1 200000; echo EN''D\n")
        output = w.read_until("END\r\n", limit=60)
        self.assertIn("END\r\n", output, f"{len(output)} characters came, ending {output[-200:]!r}")
        numbers = output[output.index("\r1\r\n") + 1:output.index("END")].split("\r\n")[:-1]
        self.assertEqual(numbers, [str(n) for n in range(1, 200001)])

    def test_tls_1_1_is_refused(self):
        s = self.server(*self.tls_args())
        with self.assertRaises(ssl.SSLError):
            Client(s.port, tls=self.tls_client(low=ssl.TLSVersion.TLSv1, high=ssl.TLSVersion.TLSv1_1))

    def test_plain_http_on_the_tls_port_gets_a_short_answer(self):
        s = self.server(*self.tls_args())
        c = self.client(s.port)
        head = c.request("/")
        self.assertEqual(status(head), 400)
        c.sock.settimeout(5)
        self.assertIn(b"HTTPS", c.buf + c.sock.recv(4096))

    def test_mutual_tls(self):
        s = self.server(*self.tls_args(), "--tls-client-ca", self.path("ca.pem"))
        with_cert = self.client(s.port, tls=self.tls_client(cert="client"))
        self.assertEqual(status(with_cert.request("/ws", upgrade=True)), 101)
        self.assert_shell(with_cert)
        # Under TLS 1.3 the server's refusal may only show at the first read.
        try:
            without = self.client(s.port, tls=self.tls_client())
            self.assertEqual(without.request("/ws", upgrade=True), "")
        except (ssl.SSLError, ConnectionError):
            pass
        self.assertEqual(len(s.children()), 1)


class LoginTest(Fixture):
    def test_table_of_authorization_values_on_page_and_upgrade(self):
        s = self.server("--credentials", self.path("users"), *self.tls_args())
        refused = [
            ("none", None),
            ("wrong password", basic("sha512", "pw-sha256")),
            ("unknown user", basic("mallory", "pw-sha512")),
            ("malformed base64", "Authorization: Basic !!!not-base64"),
            ("another scheme", "Authorization: Bearer pw-sha512"),
            ("empty password", basic("sha512", "")),
        ]
        for n, (name, header) in enumerate(refused):
            for path, upgrade in (("/", False), ("/ws", True)):
                with self.subTest(name=name, path=path):
                    c = Client(s.port, tls=self.tls_client(), source=f"127.0.1.{n + 1}")
                    head = c.request(path, [header] if header else [], upgrade=upgrade)
                    c.close()
                    self.assertEqual(status(head), 401, head)
                    self.assertIn('WWW-Authenticate: Basic realm="xterm-server", charset="UTF-8"', head)
        self.assertEqual(s.children(), [])
        for user in self.users:
            password = "pw-" + user.removeprefix("bcrypt-")
            with self.subTest(user=user):
                c = self.client(s.port, tls=self.tls_client())
                self.assertEqual(status(c.request("/", [basic(user, password)])), 200)
                w = self.client(s.port, tls=self.tls_client())
                self.assertEqual(status(w.request("/ws", [basic(user, password)], upgrade=True)), 101)
                self.assert_shell(w)

    def test_failures_from_one_address_are_slowed(self):
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1")
        c = self.client(s.port, source="127.0.2.1")
        times = []
        for _ in range(4):
            start = time.monotonic()
            self.assertEqual(status(c.request("/", [basic("sha512", "wrong")])), 401)
            times.append(time.monotonic() - start)
        self.assertGreater(times[-1], 0.5, times)


class ThrottleTest(Fixture):
    def test_a_verified_user_is_admitted_while_strangers_fail_from_its_address(self):
        # Behind a proxy without --trusted-proxy every client is 127.0.0.1.
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1")
        right = basic("sha512", "pw-sha512")
        self.assertEqual(status(self.client(s.port).request("/", [right])), 200)
        # Wrong guesses at once for the same user and for others, until the
        # address's answers are refused unchecked.
        guesses = [[basic("sha512", f"guess{i}")] for i in range(10)] + [[basic(f"u{i}", "x")] for i in range(4)]
        heads = burst(s.port, "127.0.0.1", guesses)
        self.assertIn(429, [status(h) for h in heads], heads)
        start = time.monotonic()
        self.assertEqual(status(self.client(s.port).request("/", [right])), 200)
        self.assertLess(time.monotonic() - start, 1)

    def test_behind_a_trusted_proxy_failures_count_per_forwarded_address(self):
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1",
                        "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8")
        wrong = basic("sha512", "wrong")
        cases = [
            # (peer, X-Forwarded-For of each of ten guesses at once, some refused)
            ("127.0.0.1", ["198.51.100.1"] * 10, True),
            ("127.0.0.1", [f"203.0.113.1, 198.51.100.{i + 2}, 10.0.0.1" for i in range(10)], False),
            ("127.0.3.1", [f"198.51.100.{i + 20}" for i in range(10)], True),
        ]
        for peer, forwarded, refused in cases:
            with self.subTest(peer=peer, forwarded=forwarded[:2]):
                # Refused guesses are answered at once, the others' answers held back.
                heads = burst(s.port, peer, [[wrong, f"X-Forwarded-For: {f}"] for f in forwarded],
                              wait=2 if refused else PATIENCE)
                statuses = [status(h) for h in heads]
                self.assertEqual(429 in statuses, refused, statuses)
                if not refused:
                    self.assertEqual(statuses, [401] * 10)
        # Another client of the proxy is answered at once meanwhile.
        start = time.monotonic()
        head = self.client(s.port).request("/", [wrong, "X-Forwarded-For: 198.51.100.99"])
        self.assertEqual(status(head), 401)
        self.assertLess(time.monotonic() - start, 1)

    def test_too_many_pending_hashes_get_503_with_retry_after(self):
        # One costly hash, which unknown users are hashed with too.
        with open(self.path("costly"), "w") as f:
            f.write(run("htpasswd", "-nbB", "-C", "12", "alice", "pw") + "\n")
        s = self.server("--credentials", self.path("costly"), "--address", "127.0.0.1")
        # From many addresses: one address may have only a few checks waiting.
        heads = burst(s.port, [f"127.0.5.{i + 1}" for i in range(90)], [[basic(f"user{i}", "x")] for i in range(90)],
                      wait=3)
        busy = [h for h in heads if status(h) == 503]
        self.assertTrue(busy, [status(h) for h in heads])
        self.assertIn("Retry-After: 5", busy[0])


class RequestHeadTest(Fixture):
    def test_heads_a_proxy_could_read_otherwise_are_refused(self):
        s = self.server()
        host = f"Host: 127.0.0.1:{s.port}"
        # A request after the first, answered only where the first's end is sure.
        smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\nConnection: close\r\n\r\n"
        cases = [
            ("sane", f"GET / HTTP/1.1\r\n{host}\r\nConnection: close\r\n\r\n", [200]),
            ("sane, chunked", f"POST / HTTP/1.1\r\n{host}\r\nTransfer-Encoding: Chunked\r\n\r\n"
                              f"3\r\nabc\r\n0\r\n\r\n" + smuggled, [200, 404]),
            ("unknown transfer coding", f"POST / HTTP/1.1\r\n{host}\r\nTransfer-Encoding: xchunked\r\n\r\n"
                                        + smuggled, [501]),
            ("a coding before chunked", f"POST / HTTP/1.1\r\n{host}\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                        f"0\r\n\r\n" + smuggled, [501]),
            ("two Host fields", f"GET / HTTP/1.1\r\n{host}\r\nHost: attacker.example\r\n\r\n" + smuggled, [400]),
            ("obs-fold with a space", f"GET / HTTP/1.1\r\n{host}\r\nX-A: a\r\n b\r\n\r\n" + smuggled, [400]),
            ("obs-fold with a tab", f"GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n{host}\r\n\r\n" + smuggled, [400]),
        ]
        for name, request, statuses in cases:
            with self.subTest(name):
                c = self.client(s.port)
                c.sock.sendall(request.encode())
                answer = b""
                while chunk := c.sock.recv(65536):
                    answer += chunk
                self.assertEqual([int(code) for code in re.findall(rb"HTTP/1.1 (\d{3}) ", answer)], statuses, answer)
        # Answered one at a time, every head split between two sends finds the fold.
        c = self.client(s.port)
        c.sock.sendall(f"GET / HTTP/1.1\r\n{host}\r\nX-A: a\r\n".encode())
        time.sleep(0.2)
        c.sock.sendall(b" b\r\n\r\n")
        self.assertEqual(status(c.head()), 400)
        self.assertEqual(c.sock.recv(4096), b"")
        # What follows a head is not looked at, wherever the head was cut.
        c = self.client(s.port)
        c.sock.sendall(f"POST / HTTP/1.1\r\n{host}\r\nContent-Length: 6\r\n\r".encode())
        time.sleep(0.2)
        c.sock.sendall(b"\na\n bcd")
        self.assertEqual(status(c.head()), 200)


class HostAndCapTest(Fixture):
    def test_rebinding_host_is_refused_by_default_and_on_loopback(self):
        # Each refused Host comes first, while no shell runs.
        servers = [
            # No option at all: every address, no login.
            ([], [("attacker.example", 403), ("localhost", 101), ("x.localhost", 101), ("127.0.0.1", 101),
                  ("[::1]", 101), ("198.51.100.7", 101), (socket.gethostname(), 101)]),
            (["--address", "127.0.0.1", "--allowed-host", "term.example"],
             [("attacker.example", 403), ("localhost", 101), ("127.0.0.1", 101), ("term.example", 101)]),
        ]
        for args, cases in servers:
            s = self.server(*args)
            for name, expected in cases:
                with self.subTest(args=args, host=name):
                    host = f"{name}:{s.port}"
                    c = self.client(s.port, host=host)
                    head = c.request("/ws", [f"Origin: http://{host}"], upgrade=True)
                    self.assertEqual(status(head), expected, head)
                    if expected == 101:
                        self.assert_shell(c)
                        continue
                    self.assertEqual(s.children(), [])
                    page = self.client(s.port, host=host)
                    page.sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                    answer = b""
                    while chunk := page.sock.recv(65536):
                        answer += chunk
                    self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
                    self.assertIn(b"--allowed-host", answer.partition(b"\r\n\r\n")[2])

    def test_cap_holds_n_refuses_one_more_and_frees_a_place(self):
        s = self.server("--max-sessions", "2")
        held = [self.client(s.port) for _ in range(2)]
        for c in held:
            self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        extra = self.client(s.port)
        head = extra.request("/ws", upgrade=True)
        self.assertEqual(status(head), 503, head)
        self.assertIn("Retry-After:", head)
        held[0].close()
        # The place is free once that shell has been reaped, which on a
        # loaded machine can take seconds.
        end = time.monotonic() + PATIENCE
        while time.monotonic() < end:
            c = Client(s.port)
            head = c.request("/ws", upgrade=True)
            if status(head) == 101:
                self.assert_shell(c)
                c.close()
                break
            c.close()
            time.sleep(0.05)
        self.assertEqual(status(head), 101)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
