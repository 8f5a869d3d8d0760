"""Starting and stopping real server processes on 127.0.0.1, shared by the
black-box tests (tests/) and the load and storm tests (bench/).

Every wait is bounded and every server process is ended by its own pid.
Nothing here runs at import.
"""

import os
import socket
import struct
import subprocess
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
