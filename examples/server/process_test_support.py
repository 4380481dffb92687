"""What the process tests share: the server started on a free loopback port,
the HTTP and WebSocket clients that talk to it, the fixture with its
certificates and users, and bounded waits on the processes it starts. Not a
test itself; each *_test.py sets SERVER from its command line.
"""
import base64
import json
import os
import re
import resource
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

SERVER = None  # set from the command line
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
# How long a test waits for what should come at once, as the C++ tests do: a
# sanitizer build and a shell's start-up can take seconds on a loaded
# machine, and only a failing test ever waits this long.
PATIENCE = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused_start(test, args):
    """Starts the server with `args`, which it must refuse: exit 1 with one
    line on standard error, which is given back."""
    p = subprocess.run([SERVER, "--port", str(free_port()), *args], capture_output=True, text=True,
                       timeout=PATIENCE)
    test.assertEqual(p.returncode, 1, p.stderr)
    lines = p.stderr.splitlines()
    test.assertEqual(len(lines), 1, p.stderr)
    return lines[0]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout.strip()


class Server:
    """The server on a free loopback port, stopped by its PID at the end;
    with `files`, allowed that many open files (soft and hard)."""

    def __init__(self, *args, address="127.0.0.1", files=None):
        self.address = address
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None
        # A port found free can be taken before the server binds it, by a
        # client of a test running beside this one: then another is tried.
        for _ in range(5):
            self.port = free_port()
            self.args = [SERVER, "--port", str(self.port), *args]
            self.proc = subprocess.Popen(self.args, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
            err = self.wait_listening()
            if "Address already in use" not in err:
                break
        if err:
            raise RuntimeError(err)

    def wait_listening(self):
        """Empty once the server accepts; else why it does not."""
        end = time.monotonic() + PATIENCE
        while time.monotonic() < end:
            try:
                socket.create_connection((self.address, self.port), timeout=1).close()
                return ""
            except OSError:
                if self.proc.poll() is not None:
                    return "server exited: " + self.proc.stderr.read()
                time.sleep(0.02)
        return f"server did not start listening within {PATIENCE} s"

    def children(self):
        """The server's child processes (its shells) now."""
        pids = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                pids += f.read().split()
        return pids

    def stop(self):
        """Ends the server; gives what it printed on stderr."""
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.communicate(timeout=PATIENCE)[1]


class Client:
    """One blocking connection, plain or TLS, speaking raw HTTP and frames."""

    def __init__(self, port, tls=None, host=None, source="127.0.0.1"):
        # Failed logins slow down their source address; tests that fail on
        # purpose each come from an address of their own.
        raw = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE, source_address=(source, 0))
        self.sock = tls.wrap_socket(raw, server_hostname="localhost") if tls else raw
        self.host = host or f"127.0.0.1:{port}"
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, path="/", headers=(), upgrade=False):
        lines = [f"GET {path} HTTP/1.1", f"Host: {self.host}", *headers]
        if upgrade:
            lines += ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                      f"Sec-WebSocket-Key: {KEY}"]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.head()

    def head(self):
        """The next answer's head; its body, if any, is read and dropped."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        head = head.decode()
        length = re.search(r"(?im)^content-length: *(\d+)", head)
        if length and not head.startswith("HTTP/1.1 101"):
            while len(self.buf) < int(length.group(1)):
                self.buf += self.sock.recv(65536)
            self.buf = self.buf[int(length.group(1)):]
        return head

    def send_text(self, text):
        data = text.encode()
        assert len(data) < 126
        mask = b"\x01\x02\x03\x04"
        self.sock.sendall(bytes([0x81, 0x80 | len(data)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def read_until(self, needle, limit=PATIENCE):
        """Joins text frames until `needle` shows up; gives all that arrived."""
        seen, end = b"", time.monotonic() + limit
        while needle.encode() not in seen and time.monotonic() < end:
            while len(self.buf) < 2 or len(self.buf) < 2 + (self.buf[1] & 0x7F if self.buf[1] & 0x7F < 126 else 0):
                chunk = self.sock.recv(65536)
                if not chunk:
                    return seen.decode(errors="replace")
                self.buf += chunk
            length, at = self.buf[1] & 0x7F, 2
            if length == 126:
                while len(self.buf) < 4:
                    self.buf += self.sock.recv(65536)
                length, at = int.from_bytes(self.buf[2:4], "big"), 4
            while len(self.buf) < at + length:
                self.buf += self.sock.recv(65536)
            seen += self.buf[at:at + length]
            self.buf = self.buf[at + length:]
        return seen.decode(errors="replace")


def status(head):
    return int(head.split(" ", 2)[1]) if head else None


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A CA, a server certificate it signed for localhost, and a client
        # certificate it signed; a second, unrelated key.
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run("openssl", "req", "-x509", *ec, "-subj", "/CN=test CA", "-days", "1",
            "-keyout", cls.path("ca.key"), "-out", cls.path("ca.pem"))
        for name in ("server", "client"):
            run("openssl", "req", *ec, "-subj", f"/CN={'localhost' if name == 'server' else 'alice'}",
                "-keyout", cls.path(f"{name}.key"), "-out", cls.path(f"{name}.csr"))
            run("openssl", "x509", "-req", "-in", cls.path(f"{name}.csr"), "-CA", cls.path("ca.pem"),
                "-CAkey", cls.path("ca.key"), "-CAcreateserial", "-days", "1", "-out", cls.path(f"{name}.pem"))
        run("openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", cls.path("other.key"))
        # One user per hash kind that the server accepts.
        cls.users = {
            "bcrypt-2y": run("htpasswd", "-nbB", "u", "pw-2y").split(":", 1)[1],
            "bcrypt-2b": run("mkpasswd", "-m", "bcrypt", "pw-2b"),
            "sha512": run("openssl", "passwd", "-6", "pw-sha512"),
            "sha256": run("openssl", "passwd", "-5", "pw-sha256"),
            "yescrypt": run("mkpasswd", "-m", "yescrypt", "pw-yescrypt"),
        }
        with open(cls.path("users"), "w") as f:
            f.write("# users of the test\n\n")
            for user, hash in cls.users.items():
                f.write(f"{user}:{hash}\n")

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp.name, name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def server(self, *args, **kw):
        s = Server(*args, **kw)
        self.addCleanup(s.stop)
        return s

    def client(self, port, **kw):
        c = Client(port, **kw)
        self.addCleanup(c.close)
        return c

    def tls_client(self, cert=None, low=None, high=None):
        ctx = ssl.create_default_context(cafile=self.path("ca.pem"))
        if cert:
            ctx.load_cert_chain(self.path(f"{cert}.pem"), self.path(f"{cert}.key"))
        if low:
            ctx.minimum_version, ctx.maximum_version = low, high
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        return ctx

    def tls_args(self):
        return ["--tls-cert", self.path("server.pem"), "--tls-key", self.path("server.key")]

    def assert_shell(self, client):
        client.send_text("echo $((6*7))\n")
        self.assertIn("42", client.read_until("42"))


# The sha512 user of the fixture's users.
LOGIN = basic("sha512", "pw-sha512")


def burst(port, source, requests, wait=2.0):
    """Sends each request (a list of header lines for GET /) at once, each on
    a connection of its own from `source` (or from the source of the same
    place in a list); gives the answers' heads that came within `wait`
    seconds, in no order. Answers held back longer are not waited for."""
    socks = []
    try:
        for i, headers in enumerate(requests):
            s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE,
                                         source_address=(source if isinstance(source, str) else source[i], 0))
            socks.append(s)
            lines = ["GET / HTTP/1.1", f"Host: 127.0.0.1:{port}", *headers]
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        heads, pending, end = [], {s: b"" for s in socks}, time.monotonic() + wait
        while pending and time.monotonic() < end:
            ready, _, _ = select.select(list(pending), [], [], max(0, end - time.monotonic()))
            for s in ready:
                chunk = s.recv(65536)
                pending[s] += chunk
                if b"\r\n\r\n" in pending[s] or not chunk:
                    heads.append(pending.pop(s).partition(b"\r\n\r\n")[0].decode())
        return heads
    finally:
        # A reset, not a close: a hundred client ports left in TIME_WAIT
        # would keep a later server from listening on one of them.
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()


class FrameClient(Client):
    """A Client that also tells frames apart by their opcode."""

    def buffered_frame(self):
        """The first frame held as (opcode, payload) once all of it has come,
        else None. A payload of 126 bytes or more has its length in the 2 (or
        8) bytes after the first two: a prompt and the echo of the input that
        the server reads at once make such a frame."""
        if len(self.buf) < 2:
            return None
        length, at = self.buf[1] & 0x7F, 2
        if length >= 126:
            at += 2 if length == 126 else 8
            if len(self.buf) < at:
                return None
            length = int.from_bytes(self.buf[2:at], "big")
        if len(self.buf) < at + length:
            return None
        opcode, payload = self.buf[0] & 0x0F, self.buf[at:at + length]
        self.buf = self.buf[at + length:]
        return opcode, payload

    def frame(self, limit=PATIENCE):
        """The next frame as (opcode, payload); (None, b"") when the connection ended."""
        start = time.monotonic()
        while time.monotonic() < start + limit:
            whole = self.buffered_frame()
            if whole:
                return whole
            try:
                chunk = self.sock.recv(65536)
            except TimeoutError:
                break
            if not chunk:
                return None, b""
            self.buf += chunk
        raise TimeoutError(f"no whole frame in {time.monotonic() - start:.1f} s; held {self.buf[:80]!r}")

    def session_message(self):
        opcode, payload = self.frame()
        self.assertion(opcode == 2, f"the first frame is binary, not {opcode}: {payload[:80]!r}")
        message = json.loads(payload)
        self.assertion(message["type"] == "session" and re.fullmatch("[0-9a-f]{32}", message["token"]), message)
        return message

    @staticmethod
    def assertion(condition, what):
        if not condition:
            raise AssertionError(what)

    def shell_pid(self):
        self.send_text("echo PID=$$\n")
        found = re.search(r"PID=(\d+)", self.read_until("\n", limit=0) + self.read_until_match(r"PID=\d+"))
        return int(found.group(1))

    def read_until_match(self, pattern, limit=PATIENCE, seen=""):
        """Reads lines until what came, after `seen`, matches `pattern`;
        gives what came."""
        came, end = "", time.monotonic() + limit
        while not re.search(pattern, seen + came) and time.monotonic() < end:
            came += self.read_until("\n", limit=1)
        return came


def resize(cols, rows):
    return json.dumps({"type": "resize", "cols": cols, "rows": rows}, separators=(",", ":"))


def offered(token):
    """The header with which the page presents `token`."""
    return f"Sec-WebSocket-Protocol: xterm-session, xterm-session.{token}"


def attach_session(test, s, token="new", headers=(), size=(80, 24), client=None):
    """Asks for a new session, or offers `token`, as the page does, and
    like the page tells its size first. A fixture's method: `attach =
    attach_session` in its class."""
    c = client or FrameClient(s.port)
    test.addCleanup(c.close)
    if token == "new":
        head = c.request("/ws?flow=1&session=new", headers=headers, upgrade=True)
    else:
        head = c.request("/ws?flow=1", headers=[*headers, offered(token)], upgrade=True)
    test.assertEqual(status(head), 101)
    c.send_text(resize(*size))
    return c, c.session_message()


def wait_for(condition, limit=PATIENCE):
    """Polls `condition` until it holds or `limit` seconds have passed; gives
    its last value. On a loaded machine a shell can take seconds to start a
    command or to die of a hangup."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.05)


def wait_until(condition, limit=PATIENCE):
    """Whether `condition` came to hold within `limit` seconds."""
    return bool(wait_for(condition, limit))


def alive(pid):
    """Whether `pid` is a process that has not died (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def command(pid):
    """The process's name, or "" once it has gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def descendants(pid):
    """The processes under `pid`; one that ends while they are listed (a
    shell being torn down, say) is left out with its children."""
    found, todo = [], [str(pid)]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{p}/task/{task}/children") as f:
                    kids = f.read().split()
            except FileNotFoundError:
                continue
            found += kids
            todo += kids
    return [int(p) for p in found]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid):
    """The descriptors of a server that has let go of the connections it had
    (the one that found it listening, say): the same count twice, 100 ms
    apart, or the last one within PATIENCE."""
    end = time.monotonic() + PATIENCE
    count = descriptors(pid)
    while time.monotonic() < end:
        time.sleep(0.1)
        count, last = descriptors(pid), count
        if count == last:
            break
    return count


def more_files(test):
    """Lets this process open as many files as its hard limit allows until
    the test ends: a flood's client end needs more than the usual 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def answered(socks):
    """How many of `socks` have something to read (an answer, or their end)."""
    poll = select.poll()
    for sock in socks:
        poll.register(sock, select.POLLIN)
    return len(poll.poll(0))
