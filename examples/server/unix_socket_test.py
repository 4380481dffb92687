"""The server on a Unix stream socket (--unix-socket), against the real
executable: the page and a shell over it, alone or beside TCP, the Host
and Origin rules against the Host a proxy passes, what it does with a path
that is taken, the mode of its file, and the file's removal at a stop.

    python3 unix_socket_test.py SERVER_BINARY
"""
import os
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import process_test_support as support
from process_test_support import Client, PATIENCE, free_port, status


class UnixClient(Client):
    """A Client over the Unix socket at `path`, sending `host` as its Host
    (a name that passes without --allowed-host)."""

    def __init__(self, path, host="localhost"):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.host = host
        self.buf = b""


def listening_tcp_ports(pid):
    """The TCP ports the process `pid` listens on, found through the socket
    inodes of its descriptors."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def stale_socket(path):
    """Leaves a socket file at `path` that nothing listens on, as a server
    that was killed does."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


class UnixSocketTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.sock_path = os.path.join(self.tmp.name, "xterm.sock")

    def start(self, *args, path=None):
        """The server with `args` and --unix-socket at `path`, once it accepts
        there; stopped by its PID at the end."""
        path = path or self.sock_path
        proc = subprocess.Popen([support.SERVER, "--unix-socket", path, *args], stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(self.stop, proc)
        end = time.monotonic() + PATIENCE
        while True:
            try:
                UnixClient(path).close()
                return proc
            except OSError:
                if proc.poll() is not None:
                    self.fail("server exited: " + proc.stderr.read())
                if time.monotonic() > end:
                    self.fail(f"no socket at {path} within {PATIENCE} s")
                time.sleep(0.02)

    def stop(self, proc, sig=signal.SIGTERM):
        """Ends the server with `sig`; gives its status."""
        if proc.poll() is None:
            proc.send_signal(sig)
        proc.communicate(timeout=PATIENCE)
        return proc.returncode

    def refused(self, *args):
        """Starts the server with `args`, which must make it exit; gives its
        status and what it printed."""
        proc = subprocess.run([support.SERVER, *args], capture_output=True, text=True, timeout=PATIENCE)
        return proc.returncode, proc.stderr

    def client(self, path=None, **kw):
        c = UnixClient(path or self.sock_path, **kw)
        self.addCleanup(c.close)
        return c

    def assert_shell(self, c):
        self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        c.send_text("echo $((6*7))\n")
        self.assertIn("42", c.read_until("42"))

    def test_page_and_shell_over_the_socket_alone_or_beside_tcp(self):
        port = free_port()
        cases = [
            ("alone", [], set()),
            ("beside --port", ["--port", str(port)], {port}),
            ("beside --address", ["--address", "127.0.0.1", "--port", str(port)], {port}),
        ]
        for name, args, tcp_ports in cases:
            with self.subTest(name):
                proc = self.start(*args)
                # Only loopback TCP: the Host rule takes loopback names alone,
                # over the socket too.
                c = self.client(host="localhost")
                head = c.request("/")
                self.assertEqual(status(head), 200)
                self.assertIn("text/html", head)
                self.assert_shell(c)
                self.assertEqual(listening_tcp_ports(proc.pid), tcp_ports)
                if tcp_ports:
                    self.assert_shell(support.Client(port))
                self.assertEqual(self.stop(proc), 0)

    def test_tls_over_the_socket(self):
        cert, key = os.path.join(self.tmp.name, "cert.pem"), os.path.join(self.tmp.name, "key.pem")
        support.run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert)
        self.start("--tls-cert", cert, "--tls-key", key)
        c = self.client(host="localhost")
        c.sock = ssl.create_default_context(cafile=cert).wrap_socket(c.sock, server_hostname="localhost")
        head = c.request("/")
        self.assertEqual(status(head), 200)
        # The headers that guard the page with TLS, as over TCP.
        self.assertIn("Strict-Transport-Security", head)
        self.assert_shell(c)

    def test_host_and_origin_rules_apply_to_the_host_the_proxy_passes(self):
        self.start("--allowed-host", "term.example.org")
        cases = [
            ("allowed Host", "term.example.org", [], False, 200),
            ("another Host", "rebound.example", [], False, 403),
            ("socket from the same origin", "term.example.org", ["Origin: https://term.example.org"], True, 101),
            ("socket from another origin", "term.example.org", ["Origin: https://evil.example"], True, 403),
        ]
        for name, host, headers, upgrade, want in cases:
            with self.subTest(name):
                self.assertEqual(status(self.client(host=host).request("/ws" if upgrade else "/", headers, upgrade)),
                                 want)

    def test_the_proxy_on_the_socket_is_believed_for_a_login_by_header_and_tcp_is_not(self):
        port = free_port()
        self.start("--auth-header", "X-Remote-User", "--port", str(port))
        cases = [
            ("over the socket with the header", lambda: self.client(host="localhost"), ["X-Remote-User: alice"], 200),
            ("over the socket without it", lambda: self.client(host="localhost"), [], 401),
            ("over TCP with the header", lambda: support.Client(port), ["X-Remote-User: alice"], 403),
        ]
        for name, connect, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(status(connect().request("/", headers)), want)
        upgrade = self.client(host="localhost").request("/ws", ["X-Remote-User: alice"], upgrade=True)
        self.assertEqual(status(upgrade), 101)

    def test_the_mode_of_the_socket_file(self):
        for args, mode in [([], 0o660), (["--unix-socket-mode", "0600"], 0o600), (["--unix-socket-mode=666"], 0o666)]:
            with self.subTest(args=args):
                proc = self.start(*args)
                found = os.lstat(self.sock_path)
                self.assertTrue(stat.S_ISSOCK(found.st_mode))
                self.assertEqual(stat.S_IMODE(found.st_mode), mode)
                self.stop(proc)

    def test_a_stale_socket_is_replaced(self):
        stale_socket(self.sock_path)
        os.chmod(self.sock_path, 0o700)
        self.start()
        # A new file, since the inode number of one just removed may be
        # given again: it has the mode the server gives.
        self.assertEqual(stat.S_IMODE(os.lstat(self.sock_path).st_mode), 0o660)
        self.assert_shell(self.client())

    def test_a_taken_path_is_refused_and_left_alone(self):
        live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(live.close)
        cases = [
            ("a regular file", lambda p: open(p, "w").close(), "not a socket"),
            ("a directory", os.mkdir, "not a socket"),
            ("a live socket", lambda p: (live.bind(p), live.listen()), "another server is listening"),
        ]
        for name, make, why in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp.name, name.replace(" ", "-"))
                make(path)
                before = os.lstat(path)
                code, err = self.refused("--unix-socket", path)
                self.assertEqual(code, 1)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(path, err)
                self.assertIn(why, err)
                self.assertEqual(os.lstat(path).st_ino, before.st_ino)

    def test_bad_options_are_refused(self):
        cases = [
            (["--unix-socket-mode", "0640"], 1, "needs --unix-socket"),
            (["--unix-socket", self.sock_path, "--unix-socket-mode", "0988"], 2, "octal"),
            (["--unix-socket", self.sock_path, "--unix-socket-mode", "1777"], 2, "octal"),
            (["--unix-socket", "/" + "x" * 120], 1, "longer than"),
        ]
        for args, want, why in cases:
            with self.subTest(args=args):
                code, err = self.refused(*args)
                self.assertEqual(code, want)
                self.assertIn(why, err)
        self.assertFalse(os.path.exists(self.sock_path))

    def test_the_file_is_removed_at_a_clean_stop(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc = self.start()
                self.assertEqual(self.stop(proc, sig), 0)
                self.assertFalse(os.path.lexists(self.sock_path))
        with self.subTest("--once"):
            proc = self.start("--once")
            c = self.client()
            self.assert_shell(c)
            c.close()  # a shell's session ends with its client
            proc.communicate(timeout=PATIENCE)
            self.assertEqual(proc.returncode, 0)
            self.assertFalse(os.path.lexists(self.sock_path))

    def test_a_file_put_in_its_place_is_not_removed(self):
        proc = self.start()
        # Moved over the server's file, which its socket keeps alive, so that
        # the new one cannot get its inode number.
        other = os.path.join(self.tmp.name, "other.sock")
        stale_socket(other)
        os.replace(other, self.sock_path)
        replaced = os.lstat(self.sock_path).st_ino
        self.assertEqual(self.stop(proc), 0)
        self.assertEqual(os.lstat(self.sock_path).st_ino, replaced)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
