"""The server as a service process: SIGTERM and SIGINT stop it in order,
SIGHUP reloads its TLS files and credentials.

    python3 signals_test.py SERVER_BINARY
"""
import ctypes
import os
import select
import signal
import ssl
import sys
import time
import unittest

import process_test_support as support
from process_test_support import Fixture, PATIENCE, alive, basic, command, descendants, status, wait_for

PR_SET_CHILD_SUBREAPER = 36


def reap_orphans():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def running_sleep(pid):
    """The processes under `pid` once one of them is the sleep of a test,
    else an empty list."""
    found = descendants(pid)
    return found if "sleep" in map(command, found) else []


def read_stderr_line(proc, limit=PATIENCE):
    """The next line the process writes on stderr, read straight from the
    pipe within `limit` seconds ("" if none came); communicate() still gets
    whatever follows."""
    fd, line, end = proc.stderr.fileno(), b"", time.monotonic() + limit
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode(errors="replace")


class StopTest(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Commands orphaned by a stop come back to this process, so that they
        # can be seen and reaped instead of vanishing into init.
        ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1)

    def open_sessions(self, s, n):
        sessions = []
        for _ in range(n):
            c = self.client(s.port)
            self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
            self.assert_shell(c)
            sessions.append(c)
        return sessions

    def test_each_stop_signal_hangs_up_every_shell_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                s = support.Server()
                sessions = self.open_sessions(s, 3)
                sessions[0].send_text("sleep 1000\n")
                left = wait_for(lambda: running_sleep(s.proc.pid))
                self.assertEqual(len(left), 4, [(p, command(p)) for p in descendants(s.proc.pid)])
                s.proc.send_signal(sig)
                self.assertEqual(s.proc.wait(PATIENCE), 0)
                self.assertEqual(s.stop(), "")
                # The hung-up sleep comes back to this process as an orphan,
                # which dies and is reaped here in its own time.
                def still_alive():
                    reap_orphans()
                    return [(p, command(p)) for p in left if alive(p)]
                wait_for(lambda: not still_alive())
                self.assertEqual(still_alive(), [])

    def test_a_stop_as_soon_as_the_port_accepts_is_orderly(self):
        # The signal is watched from before the port listens, and it goes to
        # the loop's thread, never to the password worker that would sit on it.
        for _ in range(10):
            s = support.Server("--credentials", self.path("users"), "--address", "127.0.0.1")
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(PATIENCE), 0)
            self.assertEqual(s.stop(), "")

    def test_one_event_loop_per_core_it_may_run_on(self):
        # A server confined to some cores (taskset, a cpuset) runs a loop on
        # each of those, not one per core of the machine: on one core, one
        # thread. Between two and all cores the count grows by the cores
        # added, whatever threads a sanitizer starts beside a second one.
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("one core: nothing to confine")
        threads = {}
        try:
            for cores in sorted({1, 2, len(allowed)}):
                os.sched_setaffinity(0, allowed[:cores])
                s = self.server()
                # An answer comes once every loop's thread has started.
                self.assertEqual(status(self.client(s.port).request("/")), 200)
                with open(f"/proc/{s.proc.pid}/status") as f:
                    threads[cores] = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        finally:
            os.sched_setaffinity(0, allowed)
        self.assertEqual(threads[1], 1, threads)
        self.assertEqual(threads[len(allowed)] - threads[2], len(allowed) - 2, threads)

    def test_a_second_signal_ends_the_process_at_once(self):
        s = self.server()
        # A shell and its job that ignore the hangup hold up the orderly stop.
        c = self.open_sessions(s, 1)[0]
        c.send_text("trap '' HUP; sleep 1000\n")
        # Only once the sleep runs does the shell ignore the hangup.
        shell = wait_for(lambda: running_sleep(s.proc.pid))
        self.assertTrue(shell, [(p, command(p)) for p in descendants(s.proc.pid)])
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(s.proc.poll())
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(PATIENCE), 128 + signal.SIGTERM)
        for pid in shell:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)
        reap_orphans()


class ReloadTest(Fixture):
    def certificate(self, name, cn):
        support.run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", f"/CN={cn}", "-days", "1", "-keyout", self.path(f"{name}.key"),
                        "-out", self.path(f"{name}.pem"))

    def served_certificate(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        c = self.client(port, tls=ctx)
        return c.sock.getpeercert(binary_form=True)

    def pem_der(self, name):
        with open(self.path(f"{name}.pem")) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def test_sighup_reloads_tls_files_and_credentials_and_keeps_sessions(self):
        self.certificate("old", "old")
        self.certificate("new", "new")
        for ext in ("pem", "key"):
            os.link(self.path(f"old.{ext}"), self.path(f"live.{ext}"))
        with open(self.path("live-users"), "w") as f:
            f.write(f"sha512:{self.users['sha512']}\n")
        s = self.server("--tls-cert", self.path("live.pem"), "--tls-key", self.path("live.key"),
                        "--credentials", self.path("live-users"))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        old = self.client(s.port, tls=ctx)
        self.assertEqual(status(old.request("/ws", [basic("sha512", "pw-sha512")], upgrade=True)), 101)
        self.assert_shell(old)
        self.assertEqual(self.served_certificate(s.port), self.pem_der("old"))

        for ext in ("pem", "key"):
            os.replace(self.path(f"new.{ext}"), self.path(f"live.{ext}"))
        with open(self.path("live-users"), "w") as f:
            f.write(f"sha256:{self.users['sha256']}\n")
        s.proc.send_signal(signal.SIGHUP)
        # The reload runs in its own time; new connections get the new
        # certificate once it has, and the credentials are swapped with it.
        wait_for(lambda: self.served_certificate(s.port) == self.pem_der("live"))
        self.assertEqual(self.served_certificate(s.port), self.pem_der("live"))
        c = self.client(s.port, tls=ctx)
        self.assertEqual(status(c.request("/", [basic("sha256", "pw-sha256")])), 200)
        self.assertEqual(status(c.request("/", [basic("sha512", "pw-sha512")])), 401)
        old.send_text("echo still-$((2+3))\n")
        self.assertIn("still-5", old.read_until("still-5"))

        # A broken file keeps what was loaded, with one line on stderr.
        reloaded = self.served_certificate(s.port)
        with open(self.path("live.pem"), "w") as f:
            f.write("not a certificate\n")
        s.proc.send_signal(signal.SIGHUP)
        # The failed reload says so on stderr once it is over.
        failed = read_stderr_line(s.proc)
        self.assertEqual(self.served_certificate(s.port), reloaded)
        self.assertEqual(status(self.client(s.port, tls=ctx).request("/", [basic("sha256", "pw-sha256")])), 200)
        err = (failed + s.stop()).splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertIn("live.pem", err[0])


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
