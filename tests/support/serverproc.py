"""Starting and stopping real server processes on 127.0.0.1, shared by the
black-box tests (tests/, msgpeer/tests/) and the load and storm tests
(bench/), and the program under test whose console a test reads while it
runs.

Every wait is bounded and every server process is ended by its own pid.
Nothing here runs at import.
"""

import os
import socket
import struct
import subprocess
import threading
import time

LOOPBACK = "127.0.0.1"
START_TIMEOUT = 20.0  # for a server to listen once started (sanitizer builds are slow)
STOP_TIMEOUT = 30.0


def free_port():
    """A loopback port that nothing held a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def listeners_of(pid):
    """(address, port) of each TCP listener that process pid holds, from
    /proc; empty where /proc cannot tell (no /proc, or the sockets belong to
    another process, as they may under Wine)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        with open("/proc/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return []
    found = []
    for row in rows:
        fields = row.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and inode in inodes:
            addr_hex, port_hex = local.split(":")
            addr = socket.inet_ntoa(struct.pack("<I", int(addr_hex, 16)))
            found.append((addr, int(port_hex, 16)))
    return found


def recv_exact(sock, n):
    """n bytes from sock, or fewer when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def nothing_arrives(sock, quiet=0.5, step=30.0):
    """True when the peer sends nothing for `quiet` seconds and keeps the
    connection open; the socket's timeout is `step` afterwards."""
    sock.settimeout(quiet)
    try:
        sock.recv(4096)
        return False
    except socket.timeout:
        return True
    finally:
        sock.settimeout(step)


def stop(proc, timeout=STOP_TIMEOUT):
    """Kills a server by its pid (it never ends by itself while serving) and
    reaps it."""
    if proc.poll() is None:
        proc.kill()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        pass


def _command(server, port):
    if isinstance(server, str):
        return [server, "-i:" + LOOPBACK, "-p:%d" % port]
    return [w.replace("{PORT}", str(port)) for w in server]


def start_server(server, console=None, attempts=10, timeout=START_TIMEOUT, **popen_args):
    """Starts `server -i:127.0.0.1 -p:PORT` on a free loopback port and waits
    until that very process listens there, so that a client never knocks at
    another process that took the port first. When the server ends before
    it listens (the port was taken between the pick and its bind), tries
    again on another port. Returns (process, port).

    server: the server's path, or the whole command as a list of words in
    which {PORT} stands for the port (another server, with options of its
    own).

    console: a file for the server's standard output, written afresh by each
    attempt and appended to (every line lands whole at its end); standard
    error goes to console + ".stderr". Without it both are discarded.
    Other arguments go to subprocess.Popen."""
    last = None
    for _ in range(attempts):
        port = free_port()
        if console:
            out = open(console, "wb")
            out.close()
            out = open(console, "ab")
            err = open(console + ".stderr", "wb")
        else:
            out = err = subprocess.DEVNULL
        try:
            proc = subprocess.Popen(_command(server, port), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, **popen_args)
        finally:
            if console:
                out.close()
                err.close()
        deadline = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < deadline:
            if port in [p for _, p in listeners_of(proc.pid)]:
                return proc, port
            time.sleep(0.02)
        ended = proc.poll()
        stop(proc)
        if ended != 1:  # 1: a failed start-up such as the bind; anything else is a fault
            raise RuntimeError("%s did not listen on port %d within %ss (status %s)" %
                               (server, port, timeout, ended))
        last = ended
    raise RuntimeError("%s could not take a free port in %d attempts (last status %s)" %
                       (server, attempts, last))


def load_until_exit(program, port, clients):
    """Plays each of clients (a function of a connected socket that plays
    one client) again and again on a thread of its own, each time on a new
    connection to port, until program ends by itself; returns its status.
    A client whose program has gone under it is given up quietly."""
    stop = threading.Event()

    def load(client):
        while not stop.is_set():
            try:
                with socket.create_connection((LOOPBACK, port), timeout=program.STEP) as sock:
                    client(sock)
            except OSError:
                stop.wait(0.01)

    threads = [threading.Thread(target=load, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    try:
        return program.wait_exit()
    finally:
        stop.set()
        for t in threads:
            t.join(program.STEP * 2)


class ConsoleProcess:
    """A program under test whose standard output and error are collected
    while it runs, so that a test can wait for a line with the program still
    running. Subclasses name the program and split its output into lines."""

    NAME = "process"
    STEP = 30.0  # the default bound of every wait

    def __init__(self, command, env=None, stdin=subprocess.DEVNULL, cwd=None):
        self.args = list(command)
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._out_done = False
        self.proc = subprocess.Popen(self.args, env=env, cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._pumps = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out, True),
                             daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err, False),
                             daemon=True),
        ]
        for t in self._pumps:
            t.start()

    def split_lines(self, raw):
        """The complete lines of raw output, each without its line end."""
        return [l.rstrip("\r") for l in raw.decode("latin-1").split("\n")[:-1]]

    def _pump(self, pipe, buf, is_out):
        fd = pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if chunk:
                    buf += chunk
                elif is_out:
                    self._out_done = True
                self._cond.notify_all()
            if not chunk:
                return

    def out(self):
        with self._cond:
            return bytes(self._out)

    def err(self):
        with self._cond:
            return bytes(self._err)

    def lines(self):
        return self.split_lines(self.out())

    def describe(self):
        with self._cond:
            return self._describe_locked()

    def _describe_locked(self):
        return "%s %s (status %s)\nstdout: %r\nstderr: %r" % (
            self.NAME, self.args, self.proc.poll(), self._out.decode("latin-1")[-8000:],
            self._err.decode("latin-1")[-2000:])

    def wait_for(self, pred, what, timeout=None):
        """Waits, with the program still writing, until pred(lines) holds;
        returns the lines."""
        timeout = self.STEP if timeout is None else timeout
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                lines = self.split_lines(bytes(self._out))
                if pred(lines):
                    return lines
                if self._out_done:
                    raise AssertionError("%s ended before %s\n%s" %
                                         (self.NAME, what, self._describe_locked()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s within %ss\n%s" %
                                         (what, timeout, self._describe_locked()))
                self._cond.wait(min(left, 0.5))

    def finish(self):
        """Collects the rest of the output of a process that has ended."""
        for t in self._pumps:
            t.join(self.STEP)

    def wait_exit(self, timeout=None):
        """Waits for the program to end by itself; returns its status."""
        timeout = self.STEP if timeout is None else timeout
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("%s still running after %ss\n%s" %
                                 (self.NAME, timeout, self.describe()))
        self.finish()
        return status

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Kills the program by its pid and collects what it wrote."""
        stop(self.proc, self.STEP)
        self.finish()
        for pipe in (self.proc.stdout, self.proc.stderr, self.proc.stdin):
            if pipe:
                pipe.close()
