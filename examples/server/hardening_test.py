"""What guards a server with a login or TLS, against the real executable over
loopback: the security headers on every answer (and on a server with
neither, none but the two that forbid framing, on HTML answers alone), and
TLS 1.2 only with ECDHE and AEAD suites.

    python3 hardening_test.py SERVER_BINARY
"""
import re
import ssl
import sys
import unittest

import process_test_support as support
from process_test_support import Client, Fixture, basic, run, status

# The fields and their values; the policy by the directives that matter.
EXACT = {
    "x-frame-options": "DENY",
    "cache-control": "no-store",
    "referrer-policy": "no-referrer",
    "x-content-type-options": "nosniff",
}
HSTS = "strict-transport-security"
CSP = "content-security-policy"
DIRECTIVES = ("default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'")
# The answers that have always said nosniff: the plain-text ones that know their request.
NOSNIFF_BEFORE = {"404", "403", "401", "refused upgrade", "503"}
# The HTML answers, which no other site may frame with or without the rest.
HTML = {"page", "listing", "redirect of a path"}
NO_FRAMING = {CSP: "frame-ancestors 'none'", "x-frame-options": "DENY"}


def fields(head):
    """The head's fields as (lower-case name, value) pairs, in order."""
    return [(name.lower(), value.strip()) for name, value in re.findall(r"(?m)^([^:\r\n]+):(.*)$", head)]


class HeadersTest(Fixture):
    def answers(self, s, tls, login):
        """Every kind of answer the server makes, as (what, head)."""
        port = s.port
        connect = lambda **kw: self.client(port, tls=self.tls_client() if tls else None, **kw)
        auth = [basic("sha512", "pw-sha512")] if login else []
        heads = []
        for what, path in [("page", "/"), ("listing", "/assets/"), ("file", "/vite.svg"), ("404", "/nope"),
                           ("redirect of a path", "/a/../"), ("redirect of the index", "/index.html"),
                           ("refused upgrade", "/ws")]:
            heads.append((what, connect().request(path, auth)))
        heads.append(("403", connect(host="attacker.example").request("/", auth)))
        if login:
            heads.append(("401", connect().request("/")))
        held = connect()
        heads.append(("101", held.request("/ws", auth, upgrade=True)))
        heads.append(("503", connect().request("/ws", auth, upgrade=True)))
        malformed = connect()
        malformed.sock.sendall(b"NOT HTTP AT ALL\r\n\r\n")
        heads.append(("malformed", malformed.head()))
        if tls:
            heads.append(("plain HTTP on the TLS port", self.client(port).request("/")))
        return heads

    def test_table_of_answers_with_and_without_a_login_and_tls(self):
        users = ["--credentials", self.path("users")]
        for name, args, tls, login in [("plain", [], False, False),
                                       ("login", users, False, True),
                                       ("tls", self.tls_args(), True, False),
                                       ("login and tls", [*users, *self.tls_args()], True, True)]:
            s = self.server("--address", "127.0.0.1", "--max-sessions", "1", *args)
            heads = self.answers(s, tls, login)
            expected_statuses = {"page": 200, "listing": 200, "file": 200, "404": 404, "redirect of a path": 301,
                                 "redirect of the index": 301, "refused upgrade": 400, "403": 403, "401": 401,
                                 "101": 101, "503": 503, "malformed": 400, "plain HTTP on the TLS port": 400}
            for what, head in heads:
                with self.subTest(server=name, answer=what):
                    self.assertEqual(status(head), expected_statuses[what], head)
                    got = fields(head)
                    values = lambda field: [value for key, value in got if key == field]
                    # The upgrade goes as it always has: it starts no document.
                    guarded = (login or tls) and what != "101"
                    html = values("content-type")[:1] == ["text/html; charset=utf-8"]
                    self.assertEqual(html, what in HTML, head)
                    if not guarded:
                        for field in [CSP, HSTS, *EXACT]:
                            before = field == "x-content-type-options" and what in NOSNIFF_BEFORE
                            expected = [NO_FRAMING[field]] if html and field in NO_FRAMING else \
                                ["nosniff"] if before else []
                            self.assertEqual(values(field), expected, head)
                        continue
                    for field, value in EXACT.items():
                        self.assertEqual(values(field), [value], head)
                    self.assertEqual(values(HSTS), ["max-age=31536000"] if tls else [], head)
                    [policy] = values(CSP)
                    directives = [d.strip() for d in policy.split(";")]
                    for directive in DIRECTIVES:
                        self.assertIn(directive, directives)


class TlsSuitesTest(Fixture):
    def test_tls_1_2_takes_only_ecdhe_with_aead(self):
        # An RSA certificate as well, for the suites that need one.
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
            "-keyout", self.path("rsa.key"), "-out", self.path("rsa.pem"))
        servers = {"ec": self.server(*self.tls_args()),
                   "rsa": self.server("--tls-cert", self.path("rsa.pem"), "--tls-key", self.path("rsa.key"))}
        cases = [
            ("ec", "ECDHE-ECDSA-AES128-GCM-SHA256", True),
            ("ec", "ECDHE-ECDSA-CHACHA20-POLY1305", True),
            ("ec", "ECDHE-ECDSA-AES256-SHA", False),  # CBC
            ("ec", "ECDHE-ECDSA-AES128-SHA256", False),  # CBC
            ("rsa", "ECDHE-RSA-AES256-GCM-SHA384", True),
            ("rsa", "ECDHE-RSA-AES128-SHA", False),  # CBC
            ("rsa", "AES128-GCM-SHA256", False),  # RSA key exchange: no forward secrecy
            ("rsa", "DHE-RSA-AES128-GCM-SHA256", False),  # finite-field Diffie-Hellman
        ]
        for cert, suite, served in cases:
            with self.subTest(cert=cert, suite=suite):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                try:
                    ctx.set_ciphers(suite + ":@SECLEVEL=0")
                except ssl.SSLError:
                    # An OpenSSL built without the suite (some have no
                    # finite-field DHE at all) can neither offer it here nor
                    # serve it there; a suite the server must serve is
                    # never left untried.
                    if served:
                        raise
                    self.skipTest(f"this machine's OpenSSL has no {suite}")
                if not served:
                    with self.assertRaises(ssl.SSLError):
                        Client(servers[cert].port, tls=ctx).close()
                    continue
                c = self.client(servers[cert].port, tls=ctx)
                self.assertEqual(c.sock.cipher()[:2], (suite, "TLSv1.2"))
                self.assertEqual(status(c.request("/")), 200)


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
