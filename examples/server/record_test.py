"""Session recordings (--record), against the real executable over loopback:
the file, its modes and where it goes, that it plays in asciinema with the
session's output and resizes, input only with --record-input, the size cap,
one file across a kept session's detach and reattach, and bad start-ups.

    python3 record_test.py SERVER_BINARY
"""
import calendar
import datetime
import fcntl
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import process_test_support as support
from process_test_support import (
    Fixture, PATIENCE, attach_session, basic, command, descendants, resize, status, wait_until)

NOTE = "\r\n[recording stopped: size limit of {} bytes reached]\r\n"


def recordings(directory):
    """Every file under `directory`, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(top, name), directory)
                  for top, _, names in os.walk(directory) for name in names)


def held_open(server, path):
    """Whether the server still has `path` open."""
    fds = f"/proc/{server.proc.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except FileNotFoundError:
            pass  # closed meanwhile
    return False


def events(path):
    """The header and the events of an asciicast v2 file."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return json.loads(lines[0]), [json.loads(line) for line in lines[1:]]


def played(test, path):
    """What `asciinema cat` prints of the file, which it must take. It reads
    its keys from /dev/tty: it gets a terminal of its own to open."""
    master, terminal = os.openpty()
    try:
        def take_terminal():
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

        p = subprocess.run(["asciinema", "cat", path], stdin=terminal, capture_output=True, timeout=PATIENCE,
                           preexec_fn=take_terminal)
    finally:
        os.close(terminal)
        os.close(master)
    test.assertEqual(p.returncode, 0, p.stderr)
    return p.stdout.decode(errors="replace")


class RecordTest(Fixture):
    # Not imported by name, which would run that class's tests here too.
    attach = attach_session

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def session(self, s, *texts, headers=()):
        """A plain session that sends `texts` in turn, each typed line
        awaited by the output its (needle) gives, then leaves."""
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", headers=headers, upgrade=True)), 101)
        for text, needle in texts:
            c.send_text(text)
            if needle:
                self.assertIn(needle, c.read_until(needle))
        c.close()

    def the_recording(self, s):
        """The one file recorded so far, once the server has closed it."""
        self.assertTrue(wait_until(lambda: len(recordings(self.dir)) == 1), recordings(self.dir))
        path = os.path.join(self.dir, recordings(self.dir)[0])
        self.assertTrue(wait_until(lambda: not held_open(s, path)), path)
        return path

    def test_a_session_plays_in_asciinema_with_its_output_and_resizes(self):
        s = self.server("--record", self.dir)
        self.session(s, (resize(100, 30), None), ("echo $((6*7))-MARK\n", "42-MARK"),
                     (resize(90, 20), None), ("echo $((7*8))-DONE\n", "56-DONE"))
        path = self.the_recording(s)
        # No login: the account the shells run as.
        account = pwd.getpwuid(os.geteuid()).pw_name
        self.assertRegex(os.path.relpath(path, self.dir),
                         rf"^{re.escape(account)}/\d{{8}}T\d{{6}}Z-[0-9a-f]{{16}}\.cast$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)

        header, got = events(path)
        self.assertEqual((header["version"], header["width"], header["height"]), (2, 80, 24))
        self.assertEqual(header["env"]["TERM"], "xterm-256color")
        self.assertTrue(os.path.isabs(header["env"]["SHELL"]), header)
        # The name's date is the header's start, in UTC.
        named = datetime.datetime.strptime(os.path.basename(path)[:16], "%Y%m%dT%H%M%SZ")
        self.assertEqual(calendar.timegm(named.timetuple()), header["timestamp"])
        self.assertLessEqual(abs(header["timestamp"] - time.time()), PATIENCE)
        self.assertEqual({code for _, code, _ in got}, {"o", "r"})
        seconds = [t for t, _, _ in got]
        self.assertEqual(seconds, sorted(seconds))
        self.assertGreaterEqual(seconds[0], 0)
        self.assertEqual([text for _, code, text in got if code == "r"], ["100x30", "90x20"])
        output = "".join(text for _, code, text in got if code == "o")
        self.assertLess(output.index("42-MARK"), output.index("56-DONE"))
        # The second size came between the two commands.
        order = [text for _, code, text in got if code == "r" or "-MARK" in text or "-DONE" in text]
        self.assertLess(order.index("90x20"), next(i for i, t in enumerate(order) if "56-DONE" in t))

        shown = played(self, path)
        self.assertIn("42-MARK", shown)
        self.assertIn("56-DONE", shown)

    def test_input_is_recorded_only_with_record_input_and_only_what_reaches_the_shell(self):
        typed = "echo in-$((2+3))\n"
        cases = [([], False), (["--record-input"], True), (["--record-input", "--readonly"], False)]
        for args, recorded in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                s = self.server("--record", self.dir, *args)
                # The resize after the input says the input has been dealt with.
                self.session(s, (typed, None if "--readonly" in args else "in-5"), (resize(81, 21), None))
                _, got = events(self.the_recording(s))
                self.assertIn(["r", "81x21"], [[code, text] for _, code, text in got])
                self.assertEqual("".join(text for _, code, text in got if code == "i"), typed if recorded else "")
                s.stop()

    def test_the_size_cap_ends_the_file_with_a_note_and_the_session_goes_on(self):
        s = self.server("--record", self.dir, "--record-max-size", "4K")
        c = self.client(s.port)
        self.assertEqual(status(c.request("/ws", upgrade=True)), 101)
        c.send_text("seq 1 20000\n")
        c.read_until("19999\r\n20000")
        self.assert_shell(c)
        c.close()
        path = self.the_recording(s)
        note = NOTE.format(4096)
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        self.assertEqual(json.loads(lines[-1])[1:], ["o", note])
        self.assertLessEqual(sum(len(line.encode()) for line in lines[:-1]), 4096)
        # What came before the cap is there, and nothing after the note.
        output = "".join(text for _, code, text in map(json.loads, lines[1:]) if code == "o")
        self.assertIn("seq 1 20000", output)
        self.assertNotIn("$((6*7))", output)
        self.assertTrue(played(self, path).endswith(note))

    def test_a_kept_session_is_one_recording_across_detach_and_reattach(self):
        s = self.server("--record", self.dir, "--detach-timeout", "30s")
        first, hello = self.attach(s)
        first.send_text("echo one-$((1+1))\n")
        first.read_until("one-2")
        # Printed while no connection holds the session: once the sleep has
        # gone, the keeper reads the line at once.
        first.send_text("sleep 0.5; echo while-$((2+2))\n")
        self.assertTrue(wait_until(lambda: "sleep" in map(command, descendants(s.proc.pid))))
        first.close()
        self.assertTrue(wait_until(lambda: "sleep" not in map(command, descendants(s.proc.pid))))
        time.sleep(0.3)
        again, back = self.attach(s, hello["token"])
        self.assertTrue(back["resumed"])
        again.read_until("while-4")
        again.send_text("echo two-$((3+3))\n")
        again.read_until("two-6")
        again.close()
        # A stop ends the detached session, and closes its recording.
        s.stop()
        self.assertEqual(len(recordings(self.dir)), 1, recordings(self.dir))
        path = os.path.join(self.dir, recordings(self.dir)[0])
        _, got = events(path)
        output = "".join(text for _, code, text in got if code == "o")
        # Each once: the screen drawn for the second connection is not output.
        for needle in ("one-2", "while-4", "two-6"):
            self.assertEqual(output.count(needle), 1, needle)
        self.assertLess(output.index("one-2"), output.index("while-4"))
        self.assertLess(output.index("while-4"), output.index("two-6"))
        self.assertEqual([text for _, code, text in got if code == "r"], ["80x24", "80x24"])
        # The tokens that took the session never reach the file or its name.
        with open(path, encoding="utf-8") as f:
            whole = path + f.read()
        for token in (hello["token"], back["token"]):
            self.assertNotIn(token, whole)
            self.assertNotIn(token[:12], whole)
        self.assertIn("two-6", played(self, path))

    def test_a_login_is_the_directory(self):
        s = self.server("--record", self.dir, "--credentials", self.path("users"))
        self.session(s, ("echo $((6*7))\n", "42"), headers=[basic("sha256", "pw-sha256")])
        path = self.the_recording(s)
        self.assertEqual(os.path.dirname(os.path.relpath(path, self.dir)), "sha256")

    def test_a_recording_that_cannot_be_made_leaves_the_session_alone(self):
        s = self.server("--record", self.dir)
        os.rmdir(self.dir)
        self.session(s, ("echo $((6*7))\n", "42"))
        os.mkdir(self.dir)
        self.session(s, ("echo $((7*8))\n", "56"))
        self.assertEqual(len(recordings(self.dir)), 1)
        self.assertRegex(s.stop(), rf"^recording: cannot create {re.escape(self.dir)}: No such file or directory\n$")

    def test_bad_record_options_are_refused_at_start(self):
        a_file = os.path.join(self.dir, "file")
        open(a_file, "w").close()
        cases = [
            (["--record", os.path.join(self.dir, "missing")], "--record"),
            (["--record", a_file], "not a directory"),
            (["--record-input"], "--record"),
            (["--record-max-size", "1M"], "--record"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, support.refused_start(self, args))
        self.assertEqual(recordings(self.dir), ["file"])


if __name__ == "__main__":
    support.SERVER = sys.argv.pop(1)
    unittest.main()
