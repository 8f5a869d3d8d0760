#!/usr/bin/env python3
"""Storm test: thousands of peers, well-behaved and not, against the real server.

usage: storm_test.py SERVER [CONNECTIONS]

Peers of every kind are mixed at random (seeded, the seed is printed):
  good     the exchange as it should go: two short texts, 28 bytes back, EOF
  zero     sends zero bytes, only half-closes: both reads see the close
  nul      texts that begin with a zero byte: both text lines come out empty
  blob     150 bytes at once before reading: 100 for the first read, 50 for
           the second
  close    closes at once after connecting
  reset    SO_LINGER 0 and close, at a random step of the exchange
  silent   takes its first 4 bytes, stays silent, and is closed later

Afterwards the server must be alive and serving, every good, zero, nul and
blob peer must have got exactly its 28 bytes, the console must hold 13 whole
lines per accepted connection, and the server's descriptors and threads must
come back to where they were before the storm (once the threads left parked
have ended).

Connects are paced: the server accepts in arrival order, so a peer that has
its first 4 bytes proves every earlier connection accepted. At most WINDOW
connections are started beyond the newest such proof, and every run of
WINDOW peers holds one peer that reads, so a listen backlog of 8 is never
overrun (an overrun connect can hang for good on Linux).
"""

import asyncio
import os
import random
import re
import socket
import struct
import sys
import tempfile
import time

from serverproc import LOOPBACK as HOST, recv_exact as recv_exact_blocking, start_server, stop

WINDOW = 6  # below the server's backlog of 8, with a margin
ACTIVE = 48  # peers in progress at once, silent ones not counted
SILENT_HELD = 150  # silent peers held open at most at once
PEER_TIMEOUT = 20.0  # seconds any one peer may take (sanitizer builds are slow)
STORM_TIMEOUT = 600.0  # the whole storm
GIVE_UP_AFTER = 20  # peer errors; then no new peer starts
SETTLE_TIMEOUT = 60.0
# A client thread that has finished waits this long for the next client
# before it ends: the server's threads are only settled once it has passed.
PARKED_IDLE = 5.0

EXCHANGE = b"test" * 7
BLOB = bytes(0x21 + (i * 7) % 94 for i in range(150))  # printable, no blanks
KINDS = ["good"] * 40 + ["zero"] * 6 + ["nul"] * 6 + ["blob"] * 8 + ["close"] * 12 + \
    ["reset"] * 16 + ["silent"] * 12
OBSERVERS = {"good", "zero", "nul", "blob", "silent"}  # peers that read the first 4 bytes
CHECKED = {"good", "zero", "nul", "blob"}  # peers that must get all 28 bytes


class Failure(Exception):
    pass


def fds_and_threads(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    return fds, threads


def settled(pid):
    """Descriptors and threads once they have stayed the same for longer
    than a finished thread waits for its next client."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    last, since = fds_and_threads(pid), time.monotonic()
    while time.monotonic() - since < PARKED_IDLE + 1.0 and time.monotonic() < deadline:
        time.sleep(0.05)
        now = fds_and_threads(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def linger0(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


async def recv_exact(loop, sock, n):
    data = b""
    while len(data) < n:
        piece = await loop.sock_recv(sock, n - len(data))
        if not piece:
            break
        data += piece
    return data


async def recv_to_eof(loop, sock):
    data = b""
    while True:
        piece = await loop.sock_recv(sock, 4096)
        if not piece:
            return data
        data += piece


class Storm:
    def __init__(self, port, plan, rng):
        self.port = port
        self.plan = plan
        self.rng = rng
        self.proven = -1  # highest peer index known to be accepted
        self.progress = asyncio.Event()
        self.active = 0
        self.silent_held = []  # (close at, socket)
        self.silent_slots = asyncio.Semaphore(SILENT_HELD)
        self.errors = []
        self.texts = []  # every text a peer sent, for the console check
        self.good_texts = []  # texts that must appear on the console exactly once
        self.ports = {}  # peer index -> local port

    def accepted(self, index):
        if index > self.proven:
            self.proven = index
        self.progress.set()

    async def peer(self, index, kind):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        silent_slot = False
        try:
            if kind == "silent":
                await self.silent_slots.acquire()
                silent_slot = True
            await loop.sock_connect(sock, (HOST, self.port))
            self.ports[index] = sock.getsockname()[1]
            if kind == "close":
                return
            if kind == "reset":
                await self.reset_at_random_step(loop, sock, index)
                return
            if kind == "blob":
                await loop.sock_sendall(sock, BLOB)
            first = await recv_exact(loop, sock, 4)
            self.accepted(index)
            if first != b"test":
                raise Failure("first bytes %r" % first)
            if kind == "silent":
                await asyncio.sleep(self.rng.uniform(0.05, 1.5))
                return
            if kind == "good":
                text1, text2 = b"g%da" % index, b"g%db" % index
                self.good_texts += [text1, text2]
                await loop.sock_sendall(sock, text1)
            elif kind == "nul":
                await loop.sock_sendall(sock, b"\0n%d" % index)
            elif kind == "zero":
                await loop.sock_sendall(sock, b"")
                sock.shutdown(socket.SHUT_WR)
            six = await recv_exact(loop, sock, 24)
            if kind == "good":
                await loop.sock_sendall(sock, text2)
            elif kind == "nul":
                await loop.sock_sendall(sock, b"\0")
            rest = await recv_to_eof(loop, sock)
            if first + six + rest != EXCHANGE:
                raise Failure("got %r" % (first + six + rest))
        except (Failure, OSError) as e:
            if kind in OBSERVERS:  # others may well see resets of their own making
                self.errors.append("peer %d (%s): %s" % (index, kind, e))
        finally:
            sock.close()
            if silent_slot:
                self.silent_slots.release()

    async def reset_at_random_step(self, loop, sock, index):
        step = self.rng.randrange(5)
        try:
            if step >= 1:
                await recv_exact(loop, sock, 4)
            if step >= 2:
                text = b"r%d" % index
                self.texts.append(text)
                await loop.sock_sendall(sock, text)
            if step >= 3:
                await recv_exact(loop, sock, self.rng.randrange(1, 24))
            if step >= 4:
                self.texts.append(b"r")
                await loop.sock_sendall(sock, b"r")
        except OSError:
            pass
        linger0(sock)

    async def guarded(self, index, kind):
        try:
            await asyncio.wait_for(self.peer(index, kind), PEER_TIMEOUT)
        except asyncio.TimeoutError:
            self.errors.append("peer %d (%s): timed out" % (index, kind))
            self.accepted(index)  # let the storm go on; the test fails anyway
        finally:
            if kind != "silent":
                self.active -= 1
                self.progress.set()

    async def run(self):
        tasks = []
        deadline = time.monotonic() + STORM_TIMEOUT
        for index, kind in enumerate(self.plan):
            while index - self.proven > WINDOW or self.active >= ACTIVE:
                self.progress.clear()
                await self.progress.wait()
            if len(self.errors) >= GIVE_UP_AFTER or time.monotonic() > deadline:
                self.errors.append("storm stopped after %d of %d peers" % (index, len(self.plan)))
                break
            if kind != "silent":
                self.active += 1
            tasks.append(asyncio.create_task(self.guarded(index, kind)))
        await asyncio.gather(*tasks)


def make_plan(rng, count):
    plan = [rng.choice(KINDS) for _ in range(count)]
    # Every run of WINDOW peers holds one that reads, so pacing never stalls;
    # the last peer reads too.
    since = 0
    for i, kind in enumerate(plan):
        since = 0 if kind in OBSERVERS else since + 1
        if since >= WINDOW:
            plan[i], since = "good", 0
    plan[-1] = "good"
    return plan


def read_up_to(s, data, n):
    """Reads on until data holds n bytes or the server closes."""
    return data + recv_exact_blocking(s, n - len(data))


def one_exchange(port):
    """A plain blocking exchange; returns the bytes the server sent."""
    with socket.create_connection((HOST, port), timeout=PEER_TIMEOUT) as s:
        data = read_up_to(s, b"", 4)
        s.sendall(b"alive")
        data = read_up_to(s, data, 28)
        s.sendall(b"alive")
        while True:
            piece = s.recv(4096)
            if not piece:
                return data
            data += piece


def check_console(path, storm, accepted):
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n"):
        return ["console does not end with a whole line"]
    lines = raw.split(b"\n")[:-1]
    errors = []
    if lines and re.fullmatch(rb"\d+", lines[0]):
        lines = lines[1:]  # the port number the -p option prints
    counts = {"accepted": 0, "send": 0, "read": 0, "close": 0, "text": 0}
    # The console shows a peer's backslash doubled; the storm's texts hold
    # no other byte that the server escapes.
    blob = [BLOB[:100].replace(b"\\", b"\\\\"), BLOB[100:].replace(b"\\", b"\\\\")]
    allowed = {b""} | set(storm.texts) | set(storm.good_texts) | {b"alive"} | set(blob)
    seen_good = {}
    accepted_ports = set()
    for line in lines:
        m = re.fullmatch(rb"Accepted client: 127\.0\.0\.1:(\d+)", line)
        if m:
            counts["accepted"] += 1
            accepted_ports.add(int(m.group(1)))
        elif line == b"send()":
            counts["send"] += 1
        elif line == b"read()":
            counts["read"] += 1
        elif line == b"closesocket()":
            counts["close"] += 1
        elif line in allowed:
            counts["text"] += 1
            seen_good[line] = seen_good.get(line, 0) + 1
        else:
            errors.append("torn or unknown console line %r" % line[:120])
            if len(errors) > 10:
                break
    a = counts["accepted"]
    print("console: %d connections accepted, %d lines" % (a, len(lines)))
    want = {"accepted": a, "send": 7 * a, "read": 2 * a, "close": a, "text": 2 * a}
    if counts != want:
        errors.append("console counts %s, want %s for %d connections" % (counts, want, a))
    if len(lines) != 13 * a:
        errors.append("%d console lines for %d connections, want %d" % (len(lines), a, 13 * a))
    # Linux hands out a connection even when its peer closed or reset it
    # while it waited in the queue: every connection made must show up.
    if a != accepted:
        errors.append("%d connections accepted, want %d" % (a, accepted))
    for text in storm.good_texts:
        if seen_good.get(text, 0) != 1:
            errors.append("text %r on the console %d times, want once" % (text, seen_good.get(text, 0)))
            if len(errors) > 20:
                break
    for index, kind in enumerate(storm.plan):
        if kind in OBSERVERS and index in storm.ports and storm.ports[index] not in accepted_ports:
            errors.append("no Accepted line for peer %d (%s)" % (index, kind))
            break
    return errors


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    server = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 10000
    count = int(os.environ.get("STORM_CONNECTIONS", count))
    seed = int(os.environ.get("STORM_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    plan = make_plan(rng, count)
    print("storm: %d connections, seed %d (STORM_SEED=%d repeats it)" % (count, seed, seed))
    print("kinds: " + ", ".join("%s %d" % (k, plan.count(k)) for k in sorted(set(KINDS))))

    workdir = tempfile.mkdtemp(prefix="storm-")
    out_path = os.path.join(workdir, "console.txt")
    # O_APPEND: every line lands whole at the end of the console file.
    proc, port = start_server(server, console=out_path)
    errors = []
    storm = Storm(port, plan, rng)
    try:
        # One exchange first: a sanitizer runtime starts a thread of its own
        # with the first client thread, and that one stays.
        if one_exchange(port) != EXCHANGE:
            raise Failure("the first exchange went wrong")
        before = settled(proc.pid)
        t0 = time.monotonic()
        asyncio.run(storm.run())
        secs = time.monotonic() - t0
        print("storm done in %.1f s (%.0f connections/s)" % (secs, count / secs))
        errors += storm.errors[:20]
        if len(storm.errors) > 20:
            errors.append("... %d peer errors in all" % len(storm.errors))

        if proc.poll() is not None:
            raise Failure("server ended with status %s" % proc.returncode)
        # Nothing may leak: wait, with a bound, for every client thread to
        # end, the parked ones once their idle time is over.
        deadline = time.monotonic() + SETTLE_TIMEOUT
        after = fds_and_threads(proc.pid)
        while after != before and time.monotonic() < deadline:
            time.sleep(0.1)
            after = fds_and_threads(proc.pid)
        print("descriptors, threads: before %s, after %s" % (before, after))
        if after != before:
            errors.append("descriptors/threads before %s, after %s" % (before, after))

        got = one_exchange(port)
        if got != EXCHANGE:
            errors.append("after the storm the server sent %r" % got)
        # let the last exchange's lines reach the console
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while fds_and_threads(proc.pid) != before and time.monotonic() < deadline:
            time.sleep(0.05)
    except (Failure, OSError) as e:  # a server gone or hung among them
        errors.append("%s: %s" % (type(e).__name__, e))
    finally:
        stop(proc)

    errors += check_console(out_path, storm, len(plan) + 2)  # and the exchanges around it
    with open(out_path + ".stderr", "rb") as f:
        stderr = f.read()
    if stderr:  # a sanitizer's report, for one
        errors.append("server wrote to stderr:\n" + stderr.decode(errors="replace")[:20000])
    if errors:
        print("console kept in " + out_path)
        for e in errors:
            print("FAIL: " + e)
        return 1
    os.remove(out_path)
    os.remove(out_path + ".stderr")
    os.rmdir(workdir)
    print("storm: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
