"""The page under a path prefix (--base-path), against the real executable
over loopback: the page, its files and its WebSocket under the prefix, the
redirect of the prefix itself, 404 outside it, prefixes refused at start,
and answers byte for byte those of a server without the option wherever
the prefix does not change them.

    python3 base_path_test.py SERVER_BINARY
"""
import os
import re
import socket
import sys
import unittest

import process_test_support as support
from process_test_support import Client, PATIENCE, Server, status

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "static")


def exchange(port, path, *fields):
    """One whole answer to one request that closes its connection, as bytes,
    without its Date field (the only one that changes between servers)."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close", *fields]
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return re.sub(rb"(?im)^date: [^\r\n]*\r\n", b"", answer)


def parts(answer):
    """An answer's status, its fields by lower-case name, and its body."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {name.lower(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split(" ")[1]), fields, body


def stored(name):
    with open(os.path.join(STATIC, name), "rb") as f:
        return f.read()


ASSETS = sorted("assets/" + name for name in os.listdir(os.path.join(STATIC, "assets")))

# Requests whose answers a prefix changes only by the prefix in their path:
# (path below the root, request fields).
UNCHANGED = [(path, fields) for path in [*ASSETS, "vite.svg"] for fields in
             [(), ("Accept-Encoding: gzip",), ("Accept-Encoding: br, gzip",), ("Range: bytes=2-9",)]] + [
    ("assets", ()),
    ("assets/", ()),
    ("nope", ()),
    ("assets/nope.js", ()),
    ("vite.svg/", ()),
    ("index.html?x=1", ()),
    ("%2e%2e/x", ()),
]


class BasePathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain = Server()
        cls.root = Server("--base-path", "/")
        cls.term = Server("--base-path", "/term/")

    @classmethod
    def tearDownClass(cls):
        for s in (cls.plain, cls.root, cls.term):
            s.stop()

    def test_without_a_prefix_every_answer_is_byte_for_byte_as_it_was(self):
        requests = [("/", ()), ("/", ("Accept-Encoding: gzip",)), ("/", ("Accept-Encoding: br",)),
                    ("/?arg=1", ()), ("/a/../", ()), ("//x", ()), ("/ws", ()), ("/term/", ()), ("/term", ())]
        requests += [("/" + path, fields) for path, fields in UNCHANGED]
        for path, fields in requests:
            with self.subTest(path=path, fields=fields):
                before = exchange(self.plain.port, path, *fields)
                self.assertEqual(exchange(self.root.port, path, *fields), before)
        # The page and its files are the committed ones, untouched.
        for path, name in [("/", "index.html"), *(("/" + asset, asset) for asset in ASSETS)]:
            with self.subTest(path=path):
                self.assertEqual(parts(exchange(self.plain.port, path))[2], stored(name))

    def test_under_the_prefix_the_page_names_its_files_below_it(self):
        original = stored("index.html")
        for fields in [(), ("Accept-Encoding: gzip, br",)]:
            with self.subTest(fields=fields):
                code, head, page = parts(exchange(self.term.port, "/term/", *fields))
                self.assertEqual(code, 200)
                # Rewritten, so sent as it is even to a client that takes
                # encodings: the stored ones hold the original.
                self.assertNotIn("content-encoding", head)
                self.assertEqual(page, original.replace(b'="/', b'="/term/'))
                named = re.findall(rb'(?:src|href)="([^"]*)"', page)
                self.assertGreaterEqual(len(named), 3, page)
                for path in named:
                    self.assertTrue(path.startswith(b"/term/"), path)
                    self.assertEqual(parts(exchange(self.term.port, path.decode()))[0], 200, path)

    def test_files_below_the_prefix_are_answered_as_at_the_root(self):
        for path, fields in UNCHANGED:
            with self.subTest(path=path, fields=fields):
                self.assertEqual(exchange(self.term.port, "/term/" + path, *fields),
                                 exchange(self.plain.port, "/" + path, *fields))

    def test_the_prefix_redirects_to_itself_with_a_slash_and_nothing_outside_it_is_served(self):
        for path, code, location in [("/term", 301, "/term/"), ("/term?arg=a&arg=b", 301, "/term/?arg=a&arg=b"),
                                     ("/t%65rm", 301, "/t%65rm/"), ("/term//", 301, "/term/"),
                                     ("/", 404, None), ("/ws", 404, None), ("/index.html", 404, None),
                                     ("/vite.svg", 404, None), ("/" + ASSETS[0], 404, None),
                                     ("/terminal/", 404, None), ("/Term/", 404, None), ("/term/../", 301, "/"),
                                     ("/x/term/", 404, None), ("/term%2Fws", 404, None)]:
            with self.subTest(path=path):
                got, head, body = parts(exchange(self.term.port, path))
                self.assertEqual(got, code)
                self.assertEqual(head.get("location"), location)
                if code == 404:
                    self.assertEqual(body, b"404 page not found\n")
                    self.assertEqual(exchange(self.term.port, path), exchange(self.plain.port, "/nope"))

    def test_the_socket_is_below_the_prefix_only(self):
        inside = Client(self.term.port)
        self.addCleanup(inside.close)
        self.assertEqual(status(inside.request("/term/ws?flow=1", upgrade=True)), 101)
        inside.send_text("echo $((6*7))\n")
        self.assertIn("42", inside.read_until("42"))
        for path in ["/ws", "/term/ws/", "/term/term/ws"]:
            with self.subTest(path=path):
                outside = Client(self.term.port)
                self.addCleanup(outside.close)
                self.assertEqual(status(outside.request(path, upgrade=True)), 404)

    def test_a_prefix_that_is_not_a_clean_absolute_path_stops_the_start_with_one_line(self):
        for prefix in ["", "term", "//", "/a//b", "/a/./b", "/a/..", "/term?x=1", "/term#x", "/a b", "/a\tb",
                       "/a\\b"]:
            with self.subTest(prefix=prefix):
                self.assertIn("--base-path", support.refused_start(self, ["--base-path", prefix]))


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
