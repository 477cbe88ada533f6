"""What one caller can take from the others, with two real accounts: root (this
test) and uid 65534 (a helper run with setpriv), both admitted by the listed
build. Connections are counted per account and in total: past a caller's cap
its own connection idle longest closes, past the total the largest caller's, and
a caller whose connections are all busy loses its new one at once, while the
other caller is served throughout. With the default build, which refuses uid
65534, its connections count together with every refused caller's in one small
bucket that never makes an admitted caller's connection close. Also the
trailer section of HTTP/1 under the head bound, end to end. The bounds with
deadlines (logs replies, HTTP/2 windows and header decoding) are tested with
short injected limits in tests/unit/http/caller_bounds_test.cpp."""

import json
import os
import select
import socket
import subprocess
import time
import unittest

from harness import HELPER, HOST, PORT, Service, raw_exchange, wait_until

# Admits root and, through its group nogroup, uid 65534.
LISTED = os.environ["QUORVEX_HELPER_LISTED"]
NOBODY = 65534
PER_CALLER = 128  # callers::Limits::max_connections_per_caller
REFUSED_CALLERS = 16  # callers::Limits::refused_connections
PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

# Runs as uid 65534: opens connections one by one, says "open", then answers
# each line on standard input with how many of them the service has closed
# ("count") or with the status of one more request on a new connection ("ping").
NOBODY_CLIENT = r"""
import select, socket, sys, time
socks = []
for _ in range(int(sys.argv[1])):
    socks.append(socket.create_connection(("127.0.0.1", 47890), timeout=5))
    time.sleep(0.002)
print("open", flush=True)
for line in sys.stdin:
    if line.strip() == "count":
        closed = 0
        for s in socks:
            readable, _, _ = select.select([s], [], [], 0)
            if readable and s.recv(1) == b"":
                closed += 1
        print(closed, flush=True)
    elif line.strip() == "ping":
        try:
            with socket.create_connection(("127.0.0.1", 47890), timeout=5) as s:
                s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                print(s.recv(64).split(b" ")[1].decode(), flush=True)
        except (OSError, IndexError) as error:
            print("failed", error.__class__.__name__, flush=True)
"""


class NobodyConnections:
    """Connections that uid 65534 holds open."""

    def __init__(self, count):
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3", "-c",
             NOBODY_CLIENT, str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "open"

    def ask(self, what):
        self.process.stdin.write(what + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def closed(self):
        return int(self.ask("count"))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def connect():
    s = socket.create_connection((HOST, PORT), timeout=5)
    time.sleep(0.002)  # admitted in the order they were opened
    return s


def closed_by_service(s, wait=0.0):
    readable, _, _ = select.select([s], [], [], wait)
    if not readable:
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def ping_on(s):
    s.sendall(PING)
    return s.recv(4096).split(b" ")[1]


class ConnectionCapsTest(unittest.TestCase):
    def test_past_a_callers_cap_its_own_idle_longest_connection_closes(self):
        with Service(program=LISTED):
            nobody = NobodyConnections(20)
            root = [connect()]
            time.sleep(0.2)  # the oldest, by a margin
            root += [connect() for _ in range(PER_CALLER - 1)]
            self.assertEqual(ping_on(root[1]), b"200", "served, then idle again: now the newest idle")
            time.sleep(0.2)
            newcomer = connect()
            self.assertTrue(closed_by_service(root[0], wait=5), "root's connection idle longest is closed")
            self.assertEqual(ping_on(newcomer), b"200")
            self.assertFalse(any(closed_by_service(s) for s in root[1:]))
            self.assertEqual(nobody.closed(), 0, "the other caller's connections are not touched")
            self.assertEqual(nobody.ask("ping"), "200")
            nobody.close()
            for s in root + [newcomer]:
                s.close()

    def test_a_caller_whose_connections_are_all_busy_loses_the_new_one(self):
        with Service(program=LISTED):
            root = [connect() for _ in range(PER_CALLER)]
            for s in root:
                s.sendall(b"GET /ping HTTP/1.1\r\n")  # a head that has begun
            time.sleep(0.5)
            refused = connect()
            self.assertTrue(closed_by_service(refused, wait=5), "closed at once")
            nobody = NobodyConnections(1)
            self.assertEqual(nobody.ask("ping"), "200", "another caller is served")
            root[0].sendall(b"Host: 127.0.0.1\r\n\r\n")
            self.assertEqual(root[0].recv(4096).split(b" ")[1], b"200", "the busy ones go on")
            nobody.close()
            for s in root + [refused]:
                s.close()

    def test_past_the_total_the_largest_callers_idle_longest_connection_closes(self):
        # The total follows the descriptor limit the service finds: 300 leaves
        # 225 connections (Limits::connection_cap_for).
        total = 225
        with Service(program="prlimit", args=["--nofile=300:300", "--", LISTED]):
            root = [connect()]
            time.sleep(0.2)
            root += [connect() for _ in range(PER_CALLER - 1)]
            nobody = NobodyConnections(total - PER_CALLER)
            self.assertEqual(nobody.closed(), 0)
            self.assertFalse(any(closed_by_service(s) for s in root))
            # uid 65534 is under its own cap, everyone is at the total: root,
            # who holds the most, makes room.
            self.assertEqual(nobody.ask("ping"), "200")
            self.assertTrue(closed_by_service(root[0], wait=5))
            self.assertEqual(nobody.closed(), 0)
            nobody.close()
            for s in root:
                s.close()


class RefusedCallersTest(unittest.TestCase):
    """uid 65534 is refused by the default build: it may only ping."""

    def test_refused_callers_together_hold_a_few_connections(self):
        with Service():
            nobody = NobodyConnections(REFUSED_CALLERS + 4)
            self.assertTrue(wait_until(lambda: nobody.closed() == 4), "past the bucket its own idle longest close")
            self.assertEqual(nobody.ask("ping"), "200", "it may still ping")
            root = connect()
            self.assertEqual(ping_on(root), b"200")
            nobody.close()
            root.close()

    def test_refused_connections_never_close_an_admitted_callers_idle_one(self):
        # 150 descriptors leave 86 connections in all (connection_cap_for).
        total = 86
        refused_held = 10
        with Service(program="prlimit", args=["--nofile=150:150", "--", HELPER]):
            root = [connect()]
            time.sleep(0.2)  # the oldest, by a margin
            root += [connect() for _ in range(total - refused_held - 1)]
            self.assertEqual(ping_on(root[-1]), b"200")
            # Ten fit; the twenty after them find the total reached, and since
            # no admitted caller makes room for a refused one, they go at once.
            nobody = NobodyConnections(refused_held + 20)
            self.assertTrue(wait_until(lambda: nobody.closed() == 20), nobody.closed())
            self.assertFalse(any(closed_by_service(s) for s in root), "root's idle connections stay")
            # Root at the total: a refused caller's connection makes room, not
            # root's own idle longest.
            newcomer = connect()
            self.assertEqual(ping_on(newcomer), b"200")
            self.assertTrue(wait_until(lambda: nobody.closed() == 21), nobody.closed())
            self.assertFalse(any(closed_by_service(s) for s in root))
            nobody.close()
            for s in root + [newcomer]:
                s.close()


class TrailerTest(unittest.TestCase):
    def test_a_trailer_section_over_16_kib_gets_431(self):
        body = json.dumps({"path": "/no/such/file", "arg": ""}).encode()
        head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(body) + body + b"\r\n0\r\n")
        cases = {
            "one field": b"X-Pad: " + b"a" * (20000 - 11) + b"\r\n",
            "20 fields of 1,000 bytes": b"".join(b"X-Pad-%02d: " % i + b"a" * 986 + b"\r\n" for i in range(20)),
        }
        with Service():
            for name, section in cases.items():
                with self.subTest(name):
                    reply = raw_exchange(head + section + b"\r\n")
                    self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:80])
                    self.assertTrue(reply.endswith(b"The request's head is too large"), reply[-80:])


if __name__ == "__main__":
    unittest.main()
