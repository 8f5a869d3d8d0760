"""The password prompt through a real pseudo-terminal: echo is off while the
password is typed and on again afterwards, also when a signal from the
keyboard ends the program at the prompt.

Usage: test_secret_prompt.py SECRET_PROMPT_PROGRAM
"""
import fcntl
import os
import resource
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

PROGRAM = None
STEP = 10.0  # seconds that any one step may take on a loaded machine


class Prompt(unittest.TestCase):
    def start(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.ECHO | termios.ISIG
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        # A session of its own with the terminal as its controlling one, so
        # that the keyboard's signals go to it; no core dump for Ctrl-\.
        def child():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        proc = subprocess.Popen([PROGRAM], stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True, preexec_fn=child)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        seen = b""
        deadline = time.monotonic() + STEP
        while b"Password: " not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                seen += os.read(master, 1024)
        self.assertIn(b"Password: ", seen)
        return proc, master, slave

    def echo_on(self, slave):
        return bool(termios.tcgetattr(slave)[3] & termios.ECHO)

    def echo_off_until(self, slave):
        # The prompt comes right after echo goes off.
        self.assertFalse(self.echo_on(slave), "echo is on at the prompt")

    def test_typed_password_then_echo_back(self):
        proc, master, slave = self.start()
        self.echo_off_until(slave)
        os.write(master, b"secret\n")
        self.assertEqual(proc.wait(timeout=STEP), 0)
        self.assertTrue(self.echo_on(slave), "echo stays off after the password")

    def test_keyboard_signals_give_echo_back(self):
        for key, sig in ((b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT)):
            with self.subTest(signal=sig.name):
                proc, master, slave = self.start()
                self.echo_off_until(slave)
                os.write(master, key)
                self.assertEqual(proc.wait(timeout=STEP), -sig)
                self.assertTrue(self.echo_on(slave), "echo stays off after " + sig.name)

    def test_terminate_gives_echo_back(self):
        proc, master, slave = self.start()
        self.echo_off_until(slave)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=STEP), -signal.SIGTERM)
        self.assertTrue(self.echo_on(slave), "echo stays off after SIGTERM")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = sys.argv.pop(1)
    if not sys.platform.startswith("linux"):
        print("skipped: the prompt is tested through a Linux pseudo-terminal")
        sys.exit(77)
    unittest.main()
