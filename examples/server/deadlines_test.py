"""Deadlines and the bounds on connections waiting for a request head, which
a server with a login or TLS keeps, against the real executable over
loopback: slow and stalled clients are closed on time while a real client
is served, a refused request's body is never awaited, one address (an IPv6
one by its /64) cannot hold more than 64 connections waiting for a head nor
all together more than 512, and a server with neither login nor TLS keeps no
deadline.

    python3 deadlines_test.py SERVER_BINARY
"""
import ctypes
import os
import select
import socket
import subprocess
import ssl
import sys
import time
import unittest

import process_test_support as support
from process_test_support import (
    Client, Fixture, LOGIN, PATIENCE, answered, basic, descriptors, more_files, settled_descriptors, status,
    wait_for)

# Closes are measured by a client that polls; a deadline never ends sooner
# than it is set, but a clock tick may separate the two ends.
TICK = 0.05
# The most connections that may wait for a head from all addresses together.
kWaitingInAll = 512


def closed(sock):
    """True once the peer has closed (a FIN or a reset); False while it is
    open with nothing to read."""
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


CLONE_NEWNET = 0x40000000
IP_FREEBIND = 15


def own_network(test, block):
    """Puts this process, and the servers it starts from now on, in a network
    namespace of its own until the test ends: loopback up, and every address
    of the IPv6 `block` one to connect from. Skips where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    machine = os.open("/proc/self/ns/net", os.O_RDONLY)
    test.addCleanup(os.close, machine)
    if libc.unshare(CLONE_NEWNET) != 0:
        test.skipTest("no network namespace of its own: " + os.strerror(ctypes.get_errno()))
    test.addCleanup(libc.setns, machine, CLONE_NEWNET)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-6", "route", "add", "local", block, "dev", "lo"], check=True)


def connect_from(port, source):
    """A connection to [::1]:`port` from `source`, an address of own_network's block."""
    sock = socket.socket(socket.AF_INET6)
    sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    sock.bind((source, 0))
    sock.settimeout(PATIENCE)
    sock.connect(("::1", port))
    return sock


class DeadlineTest(Fixture):
    def test_slow_and_stalled_clients_are_closed_on_time_while_a_real_client_is_served(self):
        head, idle = 1, 2
        s = self.server("--credentials", self.path("users"), *self.tls_args(), "--head-timeout", f"{head}s",
                        "--idle-timeout", f"{idle}s")
        tls = self.tls_client()
        shell = self.client(s.port, tls=tls)
        self.assertEqual(status(shell.request("/ws", [LOGIN], upgrade=True)), 101)
        page = self.client(s.port, tls=tls)
        self.assertEqual(status(page.request("/", [LOGIN])), 200)

        def nothing():
            return socket.create_connection(("127.0.0.1", s.port), timeout=PATIENCE)

        def half_hello():
            raw = nothing()
            raw.sendall(bytes.fromhex("160301020001"))
            return raw

        def half_head():
            c = Client(s.port, tls=tls)
            c.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            return c.sock

        def body_never_sent():
            c = Client(s.port, tls=tls)
            c.sock.sendall(f"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n{LOGIN}\r\nContent-Length: 100\r\n\r\n".encode())
            return c.sock

        def idle_after_an_answer():
            c = Client(s.port, tls=tls)
            self.assertEqual(status(c.request("/", [LOGIN])), 200)
            return c.sock

        # Each, and the least time it must be left open.
        cases = {
            "nothing sent": (nothing, head),
            "a TLS handshake cut short": (half_hello, head),
            "a request head cut short": (half_head, head),
            "a body announced and never sent": (body_never_sent, head),
            "idle after an answer": (idle_after_an_answer, idle),
        }
        started, ended, socks = {}, {}, {}
        for name, (make, _) in cases.items():
            socks[name] = make()
            self.addCleanup(socks[name].close)
            started[name] = time.monotonic()
        # The real client goes on with requests and typing meanwhile.
        answers = 0
        end = time.monotonic() + PATIENCE
        while len(ended) < len(cases) and time.monotonic() < end:
            open_socks = [sock for name, sock in socks.items() if name not in ended]
            select.select(open_socks, [], [], 0.25)
            for name, sock in socks.items():
                if name not in ended and closed(sock):
                    ended[name] = time.monotonic()
            self.assertEqual(status(page.request("/", [LOGIN])), 200)
            answers += 1
        for name, (_, least) in cases.items():
            with self.subTest(name):
                self.assertIn(name, ended, f"still open after {PATIENCE} s")
                self.assertGreaterEqual(ended[name] - started[name], least - TICK)
        # A WebSocket has no deadline: the shell outlived them all.
        self.assert_shell(shell)
        self.assertGreater(answers, 1)

    def test_an_idle_connection_that_begins_a_request_gets_the_head_time(self):
        # An idle deadline longer than the head's: the head's counts from the
        # next request's first byte.
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1", "--head-timeout", "1s",
                        "--idle-timeout", "1h")
        c = self.client(s.port)
        self.assertEqual(status(c.request("/", [LOGIN])), 200)
        time.sleep(1.5)
        start = time.monotonic()
        c.sock.sendall(b"GET / HTTP/1.1\r\n")
        self.assertTrue(wait_for(lambda: closed(c.sock)))
        self.assertGreaterEqual(time.monotonic() - start, 1 - TICK)

    def test_a_refused_request_never_has_its_body_awaited(self):
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1")
        cases = [
            ("no login, on the page", "/", None),
            ("a wrong password, on the page", "/", basic("sha512", "wrong")),
            ("no login, on the upgrade", "/ws", None),
        ]
        for n, (name, path, header) in enumerate(cases):
            with self.subTest(name):
                c = self.client(s.port, source=f"127.0.4.{n + 1}")
                headers = [header] if header else []
                head = c.request(path, [*headers, "Content-Length: 1000"], upgrade=path == "/ws")
                self.assertEqual(status(head), 401, head)
                self.assertIn("Connection: close", head)
                self.assertEqual(c.sock.recv(4096), b"")
        # A request whose login passes has its body read, and the connection
        # goes on after it.
        c = self.client(s.port)
        c.sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n{LOGIN}\r\nContent-Length: 5\r\n\r\nhello".encode())
        self.assertEqual(status(c.head()), 200)
        self.assertEqual(status(c.request("/", [LOGIN])), 200)

    def test_one_address_has_at_most_64_connections_waiting_for_a_head(self):
        s = self.server("--credentials", self.path("users"), "--address", "127.0.0.1", "--head-timeout", "10m")
        before = settled_descriptors(s.proc.pid)
        # Half have sent nothing yet; half were answered and wait for more.
        held = [self.client(s.port, source="127.0.5.1") for _ in range(64)]
        for c in held[32:]:
            self.assertEqual(status(c.request("/", [LOGIN])), 200)
        self.assertTrue(wait_for(lambda: descriptors(s.proc.pid) >= before + 64))

        def turned_away(source):
            c = Client(s.port, source=source)
            try:
                head = c.request("/", [LOGIN])
                return head == "" or status(head) == 503, head
            except ConnectionError:
                return True, ""
            finally:
                c.close()

        refused, head = turned_away("127.0.5.1")
        self.assertTrue(refused, head)
        if head:
            self.assertIn("Connection: close", head)
        self.assertFalse(turned_away("127.0.5.2")[0])
        # A place given back by a close is free again, whether its connection
        # had sent nothing or was idle; those that wait are still served.
        for c in (held[0], held[32]):
            c.close()
            self.assertTrue(wait_for(lambda: not turned_away("127.0.5.1")[0]))
        self.assertEqual(status(held[1].request("/", [LOGIN])), 200)


class WaitingFloodTest(Fixture):
    def test_an_ipv6_block_or_many_cannot_take_every_descriptor(self):
        own_network(self, "2001:db8:7::/48")
        # The server is held to the usual 1,024 files.
        more_files(self)
        s = self.server("--credentials", self.path("users"), "--head-timeout", "10m", files=1024)
        shell = self.client(s.port)
        self.assertEqual(status(shell.request("/ws", [LOGIN], upgrade=True)), 101)
        before = settled_descriptors(s.proc.pid)
        phases = [
            ("1,100 from one /64", [f"2001:db8:7::{i + 1:x}" for i in range(1100)], 64),
            ("600 from as many /64s", [f"2001:db8:7:{i + 1:x}::1" for i in range(600)], 512),
        ]
        for name, sources, most in phases:
            with self.subTest(name):
                flood = [connect_from(s.port, source) for source in sources]
                try:
                    # The rest are turned away at once, with a 503 and a close.
                    self.assertTrue(wait_for(lambda: answered(flood) >= len(flood) - most),
                                    f"{answered(flood)} of {len(flood)} turned away")
                    self.assertEqual(settled_descriptors(s.proc.pid) - before, most)
                    self.assertEqual(answered(flood), len(flood) - most)
                    self.assert_shell(shell)
                    # Another client gets an answer at once: served beside one
                    # /64's flood, turned away while all wait.
                    other = Client(s.port)
                    self.addCleanup(other.close)
                    if most == kWaitingInAll:
                        # Turned away at its accept, before it sends anything.
                        answer = b""
                        while chunk := other.sock.recv(4096):
                            answer += chunk
                        self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                        self.assertIn(b"Too many connections are waiting", answer)
                    else:
                        self.assertEqual(status(other.request("/", [LOGIN, "Connection: close"])), 200)
                    other.close()
                finally:
                    for sock in flood:
                        sock.close()
                self.assertTrue(wait_for(lambda: descriptors(s.proc.pid) <= before))
        self.assertEqual(status(self.client(s.port).request("/", [LOGIN])), 200)


class WithoutLoginOrTlsTest(Fixture):
    def test_nothing_times_out_and_nothing_is_turned_away(self):
        s = self.server()
        idle = self.client(s.port)
        self.assertEqual(status(idle.request("/")), 200)
        half = self.client(s.port)
        half.sock.sendall(b"GET / HTTP/1.1\r\n")
        silent = [self.client(s.port) for _ in range(70)]
        # Longer than a server with a login would let any of them wait.
        time.sleep(10.5)
        self.assertEqual(status(idle.request("/")), 200)
        half.sock.sendall(b"Host: 127.0.0.1\r\n\r\n")
        self.assertEqual(status(half.head()), 200)
        for c in silent:
            self.assertEqual(status(c.request("/")), 200)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
