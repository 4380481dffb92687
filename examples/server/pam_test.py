"""Logins with the machine's own accounts (--pam), and the shells of
--credentials logins as one account (--shell-user), against the real
executable over loopback, with throwaway accounts made for the run: each
user gets a login shell of its own as that user, recorded in utmp and wtmp;
wrong passwords, locked accounts, root and users outside --pam-group are
refused; the network process runs unprivileged beside its root helper.
Needs root; skipped otherwise.

    python3 pam_test.py SERVER_BINARY
"""
import json
import os
import pwd
import random
import re
import shutil
import signal
import ssl
import statistics
import string
import subprocess
import sys
import tempfile
import time
import unittest

import process_test_support as support
from process_test_support import FrameClient, PATIENCE, Server, basic, burst, offered, resize, status, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PAM_FILE = "/etc/pam.d/xterm-server"
# What the shell prints about itself; the echoed command line cannot match.
ABOUT = r"user=\[(\w+)\] home=\[([^]$]*)\] pwd=\[([^]$]*)\] pid=\[(\d+)\] argv0=\[(-?\w+)\]"
ASK = 'echo "user=[$(id -un)] home=[$HOME] pwd=[$(pwd)] pid=[$$] argv0=[$0]"\n'


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


class Accounts(unittest.TestCase):
    """Throwaway accounts for the run, removed at its end, failed or not."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make accounts and start the PAM helper")
        if not shutil.which("useradd"):
            raise unittest.SkipTest("no useradd")
        tag = "xtst" + "".join(random.choices(string.ascii_lowercase, k=5))
        cls.group = tag + "g"
        # Two users, a locked one, and an account of uid 0 whose password
        # the test knows.
        cls.users = {name: "pw-" + name for name in (tag + "a", tag + "b", tag + "l", tag + "r")}
        cls.alice, cls.bob, cls.locked, cls.root = cls.users
        cls.made = []
        try:
            sh("groupadd", cls.group)
            for name in cls.users:
                extra = ["-o", "-u", "0"] if name == cls.root else []
                sh("useradd", "-m", "-s", "/bin/bash", *extra, name)
                cls.made.append(name)
            subprocess.run(["chpasswd"], input="".join(f"{u}:{p}\n" for u, p in cls.users.items()),
                           text=True, check=True, capture_output=True)
            sh("usermod", "-L", cls.locked)
            sh("usermod", "-aG", cls.group, cls.alice)
        except BaseException:
            cls.tearDownClass()
            raise
        # The service's own PAM file, as the package installs it, unless the
        # machine has one.
        cls.installed = not os.path.exists(PAM_FILE)
        if cls.installed:
            shutil.copy(os.path.join(HERE, "../../deploy/pam.d/xterm-server"), PAM_FILE)

    @classmethod
    def tearDownClass(cls):
        for name in reversed(getattr(cls, "made", [])):
            subprocess.run(["userdel", "-r", "-f", name], capture_output=True)
        subprocess.run(["groupdel", cls.group], capture_output=True)
        if getattr(cls, "installed", False):
            os.remove(PAM_FILE)

    def server(self, *args):
        s = Server("--pam", "--address", "127.0.0.1", *args)
        self.addCleanup(s.stop)
        return s

    def upgrade(self, s, user, password=None, source="127.0.0.1"):
        c = FrameClient(s.port, source=source)
        self.addCleanup(c.close)
        head = c.request("/ws", headers=[basic(user, self.users[user] if password is None else password)],
                         upgrade=True)
        return c, status(head)

    def shell(self, s, user):
        """A session of `user`: the client, and what its shell says of itself."""
        c, code = self.upgrade(s, user)
        self.assertEqual(code, 101, user)
        c.send_text(ASK)
        found = re.search(ABOUT, c.read_until_match(ABOUT))
        self.assertTrue(found, f"{user}: no answer from the shell")
        return c, found.groups()


class PamTest(Accounts):
    def test_the_right_password_gives_the_users_own_login_shell(self):
        s = self.server()
        for user in (self.alice, self.bob):
            c, (name, home, cwd, pid, argv0) = self.shell(s, user)
            home_of = pwd.getpwnam(user).pw_dir
            self.assertEqual((name, home, cwd, argv0), (user, home_of, home_of, "-bash"), user)
            # who sees the session while it is open (where the machine keeps
            # a utmp file: its boot makes one), last after it ended.
            line = os.readlink(f"/proc/{pid}/fd/0").removeprefix("/dev/")
            if os.path.exists("/run/utmp"):
                self.assertRegex(subprocess.run(["who"], capture_output=True, text=True).stdout,
                                 rf"(?m)^{user}\s+{re.escape(line)}\s")
            c.close()
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{pid}")), f"{user}'s shell lingers")
            def last():
                return subprocess.run(["last", "-w", user], capture_output=True, text=True).stdout
            # The session's end is recorded as the helper closes it.
            self.assertTrue(wait_until(lambda: "still" not in last()), last())
            self.assertRegex(last(), rf"(?m)^{user}\s+{re.escape(line)}\s")
            # With the client's address, as sshd records it.
            self.assertRegex(last(), rf"(?m)^{user}\s+{re.escape(line)}\s+127\.0\.0\.1\s")

    def kept(self, s, user, token=None):
        """A kept session of `user`, new or the one of `token`: the session
        message and what its shell says of itself."""
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        headers = [basic(user, self.users[user]), *([offered(token)] if token else [])]
        head = c.request("/ws?flow=1" + ("" if token else "&session=new"), headers=headers, upgrade=True)
        self.assertEqual(status(head), 101, user)
        c.send_text(resize(80, 24))
        message = c.session_message()
        c.send_text(ASK)
        found = re.search(ABOUT, c.read_until_match(ABOUT))
        self.assertTrue(found, f"{user}: no answer from the kept shell")
        return c, message, found.groups()

    def test_a_kept_session_is_its_users_alone(self):
        s = self.server("--detach-timeout", "30s")
        first, hello, (name, _, _, pid, _) = self.kept(s, self.alice)
        self.assertEqual(name, self.alice)
        first.close()
        # bob with alice's token gets a shell of his own, as bob.
        _, message, (other, _, _, other_pid, _) = self.kept(s, self.bob, hello["token"])
        self.assertFalse(message["resumed"])
        self.assertEqual(other, self.bob)
        self.assertNotEqual(other_pid, pid)
        _, back, (same, _, _, same_pid, _) = self.kept(s, self.alice, hello["token"])
        self.assertTrue(back["resumed"])
        self.assertEqual((same, same_pid), (self.alice, pid))

    def test_refusals(self):
        s = self.server()
        grouped = self.server("--pam-group", self.group)
        own = self.server("--user", self.bob)
        cases = [
            # (what, server, user, password, status)
            ("the network process's own --user", own, self.bob, None, 401),
            ("beside it another user", own, self.alice, None, 101),
            ("a wrong password", s, self.alice, "pw-wrong", 401),
            ("an unknown user", s, "xtstnobody", "pw", 401),
            ("an empty password", s, self.alice, "", 401),
            ("a locked account", s, self.locked, None, 401),
            ("uid 0", s, self.root, None, 401),
            ("outside --pam-group", grouped, self.bob, None, 401),
            ("inside --pam-group", grouped, self.alice, None, 101),
        ]
        for i, (what, server, user, password, expected) in enumerate(cases):
            # Each from an address of its own: failures slow their address.
            _, code = self.upgrade(server, user, password, source=f"127.0.3.{i + 1}")
            self.assertEqual(code, expected, what)

    def test_an_over_long_login_harms_no_one(self):
        s = self.server()
        c, _ = self.shell(s, self.alice)
        helpers = s.children()
        cases = [
            # (what, user, password): each longer than one of the helper's packets
            ("a 4,100-byte password", self.bob, "a" * 4100),
            ("a 4,100-byte user", "u" * 4100, "pw"),
        ]
        for i, (what, user, password) in enumerate(cases):
            stranger = support.Client(s.port, source=f"127.0.6.{i + 1}")
            self.addCleanup(stranger.close)
            self.assertEqual(status(stranger.request("/", headers=[basic(user, password)])), 401, what)
        # The server, its helper and alice's shell live on: she still types,
        # and bob still logs in.
        self.assertIsNone(s.proc.poll())
        self.assertEqual(s.children(), helpers)
        c.send_text(ASK)
        self.assertEqual(re.search(ABOUT, c.read_until_match(ABOUT)).group(1), self.alice)
        self.shell(s, self.bob)

    def test_a_known_user_fails_in_the_time_an_unknown_one_does(self):
        s = self.server()
        def took(user, source):
            c = support.Client(s.port, source=source)
            self.addCleanup(c.close)
            start = time.monotonic()
            self.assertEqual(status(c.request("/", headers=[basic(user, "pw-wrong")])), 401, user)
            return time.monotonic() - start
        # Alternately, each from an address of its own.
        known, unknown = [], []
        for i in range(5):
            known.append(took(self.alice, f"127.0.7.{i + 1}"))
            unknown.append(took(f"xtstnobody{i}", f"127.0.7.{i + 101}"))
        slow, fast = statistics.median(known), statistics.median(unknown)
        self.assertLess(abs(slow - fast), 0.2 * max(slow, fast), (known, unknown))

    def test_a_flood_of_slow_checks_from_one_address_leaves_room_for_others(self):
        # A PAM stack whose every check takes 3 s, for this test only.
        saved = None
        if os.path.exists(PAM_FILE):
            with open(PAM_FILE) as f:
                saved = f.read()
        with open(os.path.join(HERE, "../../deploy/pam.d/xterm-server")) as f:
            stack = f.read()
        def restore():
            if saved is None:
                if os.path.exists(PAM_FILE):
                    os.remove(PAM_FILE)
            else:
                with open(PAM_FILE, "w") as f:
                    f.write(saved)
        with open(PAM_FILE, "w") as f:
            f.write("auth optional pam_exec.so quiet /usr/bin/sleep 3\n" + stack)
        self.addCleanup(restore)
        s = self.server()
        # Four of one address's checks wait at once; the rest are refused
        # at once.
        heads = burst(s.port, "127.0.8.1", [[basic(self.bob, f"guess{i}")] for i in range(64)], wait=2)
        statuses = [status(h) for h in heads]
        self.assertGreaterEqual(statuses.count(429), 56, statuses)
        c = support.Client(s.port, source="127.0.8.2")
        self.addCleanup(c.close)
        c.sock.settimeout(5)
        self.assertEqual(status(c.request("/", headers=[basic(self.alice, self.users[self.alice])])), 200)

    def test_root_logs_in_only_with_pam_allow_root(self):
        s = self.server("--pam-allow-root")
        c, (name, _, cwd, _, _) = self.shell(s, self.root)
        # uid 0's first name in passwd is root's own.
        self.assertEqual(name, "root")
        self.assertEqual(cwd, pwd.getpwnam(self.root).pw_dir)

    def test_an_interrupt_reaches_the_users_foreground_job(self):
        # The network process may not signal the user's processes; the
        # page's interrupt still stops the job in the foreground.
        s = self.server()
        c, _ = self.shell(s, self.alice)
        c.send_text("sleep 60\n")
        time.sleep(0.5)
        c.send_text(json.dumps({"type": "signal", "data": "SIGINT"}))
        # A job ended by SIGINT leaves the status 130.
        c.send_text("echo ended=$?.\n")
        self.assertRegex(c.read_until_match(r"ended=\d+\.", limit=10), r"ended=130\.")

    def test_one_user_cannot_signal_anothers_shell(self):
        s = self.server()
        _, (_, _, _, bob_pid, _) = self.shell(s, self.bob)
        c, (_, _, _, alice_pid, _) = self.shell(s, self.alice)
        c.send_text(f"kill -0 {bob_pid}; echo rc=$?.; kill -0 {alice_pid}; echo own=$?.\n")
        seen = c.read_until_match(r"own=\d+\.")
        self.assertIn("Operation not permitted", seen)
        self.assertRegex(seen, r"rc=1\.")
        self.assertRegex(seen, r"own=0\.")

    def test_the_machines_limits_and_the_users_audit_uid_reach_the_shell(self):
        # A limit of alice's own, beside the one bob gets from the service.
        limits = f"/etc/security/limits.d/{self.alice}.conf"
        with open(limits, "w") as f:
            f.write(f"{self.alice} soft nofile 66\n{self.alice} hard nofile 77\n")
        self.addCleanup(os.remove, limits)
        s = self.server()
        for user, expected in ((self.alice, r"soft=66 hard=77\."), (self.bob, r"soft=\d+ hard=(?!77\.)\d+\.")):
            c, _ = self.shell(s, user)
            c.send_text("echo soft=$(ulimit -Sn) hard=$(ulimit -Hn).; echo loginuid=$(cat /proc/self/loginuid).\n")
            seen = c.read_until_match(r"loginuid=\d+\.")
            self.assertRegex(seen, expected, user)
            self.assertRegex(seen, rf"loginuid={pwd.getpwnam(user).pw_uid}\.", user)

    def test_a_reload_to_the_process_group_leaves_the_sessions_alone(self):
        s = self.server()
        c, (_, _, _, shell, _) = self.shell(s, self.alice)
        # What the server's process group holds besides the test: the
        # network process, its helper and the session's monitor.
        group = [s.proc.pid, *map(int, s.children())]
        group += [int(p) for p in contents(f"/proc/{group[1]}/task/{group[1]}/children").split()]
        self.assertEqual(len(group), 3, group)
        for pid in group[::-1]:
            os.kill(pid, signal.SIGHUP)
        c.send_text(ASK)
        found = re.search(ABOUT, c.read_until_match(ABOUT))
        self.assertTrue(found, "the shell did not answer after the reload")
        self.assertEqual(found.group(4), shell)
        for pid in group:
            self.assertTrue(os.path.exists(f"/proc/{pid}"), f"{pid} ended")

    def test_one_user_has_at_most_max_sessions_per_user(self):
        s = self.server("--max-sessions-per-user", "2")
        held = [self.shell(s, self.alice) for _ in range(2)]
        _, code = self.upgrade(s, self.alice)
        self.assertEqual(code, 503)
        _, (name, _, _, _, _) = self.shell(s, self.bob)
        self.assertEqual(name, self.bob)
        # A session ended gives its place back.
        held[0][0].close()
        pid = held[0][1][3]
        self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{pid}")), "alice's shell lingers")
        self.assertTrue(wait_until(lambda: self.upgrade(s, self.alice)[1] == 101), "no place after a session ended")

    def test_refuses_to_start_without_what_it_needs(self):
        cases = [
            # (what, command line before the server's options, options, the line's start)
            ("not root", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"], ["--pam"],
             "--pam needs the server started as root"),
            ("not root", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"],
             ["--credentials", "/dev/null", "--shell-user", self.bob], "--shell-user needs the server started as root"),
            ("no such --user", [], ["--pam", "--user", "xtstnosuchuser"], "--user xtstnosuchuser: no such user"),
            ("no such --shell-user", [], ["--credentials", "/dev/null", "--shell-user", "xtstnosuchuser"],
             "--shell-user xtstnosuchuser: no such user"),
            ("no such group", [], ["--pam", "--pam-group", "xtstnosuchgroup"], "--pam-group xtstnosuchgroup: no such group"),
            ("--shell-user as --user", [], ["--credentials", "/dev/null", "--shell-user", self.bob, "--user", self.bob],
             f"--shell-user {self.bob}: the account of --user {self.bob}"),
            ("--shell-user of uid 0", [], ["--credentials", "/dev/null", "--shell-user", self.root],
             f"--shell-user {self.root}: an account of uid 0"),
        ]
        for what, before, args, line in cases:
            p = subprocess.run([*before, support.SERVER, "--port", str(support.free_port()), *args],
                               capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(p.returncode, 1, f"{what}: {p.stderr}")
            self.assertEqual(p.stderr.splitlines()[:1], [p.stderr.strip()], what)
            self.assertTrue(p.stderr.startswith(line), f"{what}: {p.stderr}")

    def test_a_shell_the_helper_is_slow_to_start_holds_up_no_other_request(self):
        # One event loop, which every connection shares.
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(allowed)})
        try:
            s = self.server()
        finally:
            os.sched_setaffinity(0, allowed)
        self.shell(s, self.alice)
        # The helper stopped, a new session waits for its shell; the login is
        # one the server verified lately, so the page needs no helper.
        helper = int(s.children()[0])
        os.kill(helper, signal.SIGSTOP)
        self.addCleanup(os.kill, helper, signal.SIGCONT)
        c, code = self.upgrade(s, self.alice)
        self.assertEqual(code, 101)
        page = support.Client(s.port)
        self.addCleanup(page.close)
        page.sock.settimeout(5)
        self.assertEqual(status(page.request("/", headers=[basic(self.alice, self.users[self.alice])])), 200)
        os.kill(helper, signal.SIGCONT)
        c.send_text(ASK)
        self.assertEqual(re.search(ABOUT, c.read_until_match(ABOUT)).group(1), self.alice)

    def test_the_unix_socket_is_the_users_the_server_becomes(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o755)
        socket_file = os.path.join(tmp.name, "xterm.sock")
        self.server("--unix-socket", socket_file)
        made = os.stat(socket_file)
        nobody = pwd.getpwnam("nobody")
        self.assertEqual((made.st_uid, made.st_gid, made.st_mode & 0o7777), (nobody.pw_uid, nobody.pw_gid, 0o660))

    def test_the_network_process_is_unprivileged_and_its_helper_is_not(self):
        s = self.server()
        nobody = pwd.getpwnam("nobody")
        def status_now():
            with open(f"/proc/{s.proc.pid}/status") as f:
                return dict(line.split(":", 1) for line in f)
        # The port answers once the sockets are open; root goes just after.
        wait_until(lambda: status_now()["Uid"].split()[0] != "0")
        ids = status_now()
        self.assertEqual(ids["Uid"].split(), [str(nobody.pw_uid)] * 4)
        self.assertEqual(ids["Gid"].split(), [str(nobody.pw_gid)] * 4)
        self.assertEqual(ids["CapEff"].strip(), "0" * 16)
        helpers = s.children()
        self.assertEqual(len(helpers), 1, helpers)
        with open(f"/proc/{helpers[0]}/status") as f:
            self.assertRegex(f.read(), r"(?m)^Uid:\s+0\s+0\s+0\s+0$")
        # The helper gone, the server stops with an error.
        os.kill(int(helpers[0]), signal.SIGKILL)
        s.proc.wait(timeout=PATIENCE)
        self.assertEqual(s.proc.returncode, 1)
        self.assertIn("privileged helper ended", s.stop())


def contents(path):
    with open(path) as f:
        return f.read()


def reload(s):
    """SIGHUP to the helper, then to the network process, as one to their
    process group (systemctl reload) delivers it."""
    for pid in [*s.children(), s.proc.pid]:
        os.kill(int(pid), signal.SIGHUP)


class ShellUserTest(Accounts):
    """--shell-user: the logins come from the credentials file, and every
    shell is the one account's, out of reach of the server's files."""

    def test_every_shell_is_the_accounts_and_the_servers_files_are_out_of_reach(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        users = os.path.join(tmp.name, "users")
        with open(users, "w") as f:
            f.write("web:" + support.run("openssl", "passwd", "-6", "pw-web") + "\n")
        os.chmod(users, 0o600)
        os.chmod(tmp.name, 0o755)
        s = Server("--credentials", users, "--shell-user", self.bob, "--address", "127.0.0.1")
        self.addCleanup(s.stop)
        c = FrameClient(s.port)
        self.addCleanup(c.close)
        self.assertEqual(status(c.request("/ws", headers=[basic("web", "pw-web")], upgrade=True)), 101)
        c.send_text(ASK)
        name, home, cwd, _, argv0 = re.search(ABOUT, c.read_until_match(ABOUT)).groups()
        home_of = pwd.getpwnam(self.bob).pw_dir
        self.assertEqual((name, home, cwd, argv0), (self.bob, home_of, home_of, "-bash"))
        c.send_text(f"cat {users}; echo read=$?.; kill -0 {s.proc.pid}; echo signal=$?.\n")
        seen = c.read_until_match(r"signal=\d+\.")
        self.assertRegex(seen, r"Permission denied[\s\S]*read=1\.")
        self.assertRegex(seen, r"Operation not permitted[\s\S]*signal=1\.")
        with open(f"/proc/{s.proc.pid}/status") as f:
            self.assertRegex(f.read(), rf"(?m)^Uid:\s+{pwd.getpwnam('nobody').pw_uid}\s")
        # A wrong password still gets no shell.
        other = FrameClient(s.port, source="127.0.4.1")
        self.addCleanup(other.close)
        self.assertEqual(status(other.request("/ws", headers=[basic("web", "pw-wrong")], upgrade=True)), 401)

    def test_an_audit_log_where_the_user_could_have_put_it_is_refused_and_nothing_is_written_through_it(self):
        nobody = pwd.getpwnam("nobody")
        def linked(log, target):
            os.symlink(target, log)
        def writable(log, target):
            os.chown(os.path.dirname(log), nobody.pw_uid, -1)
        cases = [(what, when, plant) for when in ("at start", "at a reload")
                 for what, plant in (("a symbolic link in its place", linked),
                                     ("its directory writable by --user", writable))]
        for n, (what, when, plant) in enumerate(cases):
            with self.subTest(what=what, when=when):
                tmp = tempfile.TemporaryDirectory()
                self.addCleanup(tmp.cleanup)
                os.chmod(tmp.name, 0o755)
                users, target = os.path.join(tmp.name, "users"), os.path.join(tmp.name, "root-only")
                with open(users, "w") as f:
                    f.write("web:" + support.run("openssl", "passwd", "-6", "pw-web") + "\n")
                with open(target, "w") as f:
                    f.write("root's own\n")
                for made in (users, target):
                    os.chmod(made, 0o600)
                logs = os.path.join(tmp.name, "logs")
                os.mkdir(logs, 0o755)
                log = os.path.join(logs, "audit.log")
                args = ["--credentials", users, "--shell-user", self.bob, "--audit-log", log, "--address", "127.0.0.1"]
                if when == "at start":
                    plant(log, target)
                    p = subprocess.run([support.SERVER, "--port", str(support.free_port()), *args],
                                       capture_output=True, text=True, timeout=PATIENCE)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertIn(f"helper: refusing {log}", p.stderr)
                else:
                    s = Server(*args)
                    self.addCleanup(s.stop)
                    os.rename(log, log + ".1")
                    plant(log, target)
                    reload(s)
                    c = FrameClient(s.port, source=f"127.0.6.{n + 1}")
                    self.addCleanup(c.close)
                    self.assertEqual(status(c.request("/ws", headers=[basic("web", "pw-web")], upgrade=True)), 101)
                    # The old file goes on taking the lines.
                    self.assertTrue(wait_until(lambda: '"user":"web"' in contents(log + ".1")), "no line")
                    self.assertIn(f"helper: refusing {log}", s.stop())
                self.assertEqual(contents(target), "root's own\n")
                self.assertFalse(os.path.isfile(log) and not os.path.islink(log), "a log made where --user writes")

    def test_files_only_root_may_read_are_read_by_the_helper_at_start_and_at_a_reload(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o700)
        path = lambda name: os.path.join(tmp.name, name)
        def text(name):
            with open(path(name)) as f:
                return f.read()
        for name in ("first", "second"):
            support.run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", f"/CN={name}", "-days", "1",
                            "-keyout", path(f"{name}.key"), "-out", path(f"{name}.pem"))
        def install(name, password):
            shutil.copy(path(f"{name}.pem"), path("cert.pem"))
            shutil.copy(path(f"{name}.key"), path("key.pem"))
            with open(path("users.new"), "w") as f:
                f.write("web:" + support.run("openssl", "passwd", "-6", password) + "\n")
            os.replace(path("users.new"), path("users"))
            for name in ("cert.pem", "key.pem", "users"):
                os.chmod(path(name), 0o600)
        install("first", "pw-first")
        s = Server("--credentials", path("users"), "--shell-user", self.bob, "--tls-cert", path("cert.pem"),
                   "--tls-key", path("key.pem"), "--audit-log", path("audit.log"), "--address", "127.0.0.1")
        self.addCleanup(s.stop)
        tls = ssl.create_default_context()
        tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
        def served():
            return ssl.get_server_certificate(("127.0.0.1", s.port)).strip()
        def login(password, source):
            c = FrameClient(s.port, tls=tls, source=source)
            self.addCleanup(c.close)
            return status(c.request("/ws", headers=[basic("web", password)], upgrade=True))
        self.assertEqual(served(), text("first.pem").strip())
        self.assertEqual(login("pw-first", "127.0.5.1"), 101)
        # The network process keeps no descriptor of them once it has started.
        def held():
            return {os.readlink(f"/proc/{s.proc.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{s.proc.pid}/fd")}
        self.assertEqual({f for f in held() if f.startswith(tmp.name)}, {path("audit.log")})

        install("second", "pw-second")
        os.rename(path("audit.log"), path("audit.log.1"))
        reload(s)
        self.assertTrue(wait_until(lambda: os.path.exists(path("audit.log"))), "no audit log after the reload")
        self.assertTrue(wait_until(lambda: served() == text("second.pem").strip()),
                        "the old certificate after the reload")
        self.assertEqual(login("pw-second", "127.0.5.2"), 101)
        self.assertEqual(login("pw-first", "127.0.5.3"), 401)
        made = os.stat(path("audit.log"))
        self.assertEqual((made.st_uid, made.st_mode & 0o7777), (0, 0o600))
        self.assertTrue(wait_until(lambda: '"user":"web"' in text("audit.log")),
                        "the reopened audit log takes no lines")
        self.assertEqual({f for f in held() if f.startswith(tmp.name)}, {path("audit.log")})
        self.assertNotIn("reload", s.stop())

        # Client CAs come through the helper too, and are asked for.
        os.chmod(path("first.pem"), 0o600)
        s = Server("--credentials", path("users"), "--shell-user", self.bob, "--tls-cert", path("cert.pem"),
                   "--tls-key", path("key.pem"), "--tls-client-ca", path("first.pem"), "--address", "127.0.0.1")
        self.addCleanup(s.stop)
        tls.load_cert_chain(path("first.pem"), path("first.key"))
        self.assertEqual(login("pw-second", "127.0.5.4"), 101)
        try:
            c = support.Client(s.port, tls=ssl._create_unverified_context())
            self.addCleanup(c.close)
            self.assertEqual(c.request("/"), "")
        except (ssl.SSLError, ConnectionError):
            pass


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
