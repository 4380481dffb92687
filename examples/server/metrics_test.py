"""The metrics (--metrics), against the real executable over loopback: the
text passes `promtool check metrics`, the counters move as sessions come
and go and logins fail and succeed, and the listener serves nothing else
while the public port serves no metrics.

    python3 metrics_test.py SERVER_BINARY
"""
import socket
import subprocess
import sys
import unittest

import process_test_support as support
from process_test_support import (
    Client, Fixture, FrameClient, LOGIN, PATIENCE, answered, basic, free_port, more_files, offered, refused_start,
    resize, status, wait_for)


def get(port, path="/metrics"):
    """Status and body of a GET to the metrics' listener."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.decode().partition("\r\n\r\n")
    return status(head), head, body


def samples(body):
    """The samples of an exposition text, by name with labels, as numbers."""
    found = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


class MetricsTest(Fixture):
    def metered(self, *args, **kw):
        port = free_port()
        return self.server("--metrics", f"127.0.0.1:{port}", *args, **kw), port

    def scrape(self, port):
        code, head, body = get(port)
        self.assertEqual(code, 200, head)
        self.assertIn("Content-Type: text/plain; version=0.0.4; charset=utf-8", head)
        return samples(body)

    def assert_moves(self, port, expected):
        """Waits until every sample in `expected` has its value."""
        last = {}

        def holds():
            last.update(self.scrape(port))
            return all(last.get(name) == value for name, value in expected.items())
        self.assertTrue(wait_for(holds), {name: last.get(name) for name in expected})

    def test_counters_move_as_sessions_come_and_go_and_logins_fail_and_succeed(self):
        s, port = self.metered("--credentials", self.path("users"), "--detach-timeout", "30s",
                               "--max-sessions", "1", "--address", "127.0.0.1")
        self.assert_moves(port, {"xterm_server_sessions_open": 0, "xterm_server_sessions_started_total": 0,
                                 'xterm_server_logins_total{result="failure"}': 0})
        c = Client(s.port, source="127.0.8.1")
        self.assertEqual(status(c.request("/", [basic("sha512", "wrong")])), 401)
        c.close()
        self.assert_moves(port, {'xterm_server_logins_total{result="failure"}': 1,
                                 'xterm_server_logins_total{result="success"}': 0})

        first = FrameClient(s.port)
        self.addCleanup(first.close)
        self.assertEqual(status(first.request("/ws?flow=1&session=new", [LOGIN], upgrade=True)), 101)
        first.send_text(resize(80, 24))
        token = first.session_message()["token"]
        self.assert_moves(port, {"xterm_server_sessions_open": 1, "xterm_server_sessions_started_total": 1,
                                 "xterm_server_sessions_detached": 0,
                                 'xterm_server_logins_total{result="success"}': 1})
        other = Client(s.port, source="127.0.8.2")
        self.assertEqual(status(other.request("/ws", [LOGIN], upgrade=True)), 503)
        other.close()
        self.assert_moves(port, {'xterm_server_refusals_total{reason="session_cap"}': 1})

        first.close()
        self.assert_moves(port, {"xterm_server_sessions_open": 1, "xterm_server_sessions_detached": 1})
        second = FrameClient(s.port)
        self.addCleanup(second.close)
        self.assertEqual(status(second.request("/ws?flow=1", [LOGIN, offered(token)], upgrade=True)), 101)
        second.send_text(resize(80, 24))
        self.assertTrue(second.session_message()["resumed"])
        self.assert_moves(port, {"xterm_server_sessions_open": 1, "xterm_server_sessions_detached": 0})
        second.close()
        self.assert_moves(port, {"xterm_server_sessions_open": 1, "xterm_server_sessions_detached": 1})

        s, port = self.metered("--address", "127.0.0.1")
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        self.assert_shell(c)
        self.assert_moves(port, {"xterm_server_sessions_open": 1, "xterm_server_sessions_started_total": 1})
        c.close()
        self.assert_moves(port, {"xterm_server_sessions_open": 0, "xterm_server_sessions_started_total": 1,
                                 'xterm_server_session_bytes_total{direction="in"}': len("echo $((6*7))\n")})
        self.assertGreater(self.scrape(port)['xterm_server_session_bytes_total{direction="out"}'], len("42"))

    def test_promtool_passes_the_text(self):
        s, port = self.metered("--credentials", self.path("users"), *self.tls_args(), "--address", "127.0.0.1")
        # A handshake that fails, and a session, so that every family has
        # moved.
        with socket.create_connection(("127.0.0.1", s.port), timeout=PATIENCE) as raw:
            raw.sendall(b"\x16\x03\x01\x00\x05hello")
            raw.recv(4096)
        w = self.client(s.port, tls=self.tls_client())
        self.assertEqual(status(w.request("/ws", [LOGIN], upgrade=True)), 101)
        self.assert_shell(w)
        self.assert_moves(port, {"xterm_server_tls_handshake_failures_total": 1, "xterm_server_sessions_open": 1})
        code, _, body = get(port)
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, text=True,
                               timeout=PATIENCE)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""), body)

    def test_only_the_metrics_listener_serves_metrics_and_only_them(self):
        s, port = self.metered("--address", "127.0.0.1")
        for path in ("/", "/ws", "/metrics/", "/metrics?x=1", "/static/metrics"):
            with self.subTest(path=path):
                self.assertEqual(get(port, path)[0], 404)
        c = self.client(s.port)
        self.assertEqual(status(c.request("/metrics")), 404)
        # Its own port: the public one is refused for it.
        self.assertIn("--metrics", refused_start(self, ["--address", "127.0.0.1", "--metrics",
                                                        f"127.0.0.1:{port}"]))

    def test_idle_connections_to_the_listener_take_nothing_from_the_public_port(self):
        more_files(self)
        # Held to the usual 1,024 files, which the flood alone would fill.
        s, port = self.metered("--address", "127.0.0.1", files=1024)
        flood = [socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) for _ in range(1100)]
        try:
            # All but a handful are closed as soon as they are taken.
            self.assertTrue(wait_for(lambda: answered(flood) >= len(flood) - 8),
                            f"{answered(flood)} of {len(flood)} closed")
            c = self.client(s.port)
            self.assertEqual(status(c.request("/")), 200)
            self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
            self.assert_shell(c)
            # Those it answers are given a few seconds, then closed too.
            self.assertTrue(wait_for(lambda: answered(flood) == len(flood)))
        finally:
            for sock in flood:
                sock.close()
        self.assertEqual(self.scrape(port)["xterm_server_sessions_open"], 1)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
