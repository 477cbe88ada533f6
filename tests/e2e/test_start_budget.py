"""What a client sees of the room that start bodies share: a body gives its room
back once it is in, however long its start then takes; one account's stalled
bodies do not hold another account's start; and a start that cannot get room in
time is told so with 503 instead of waiting without end. The service is the
build that admits every caller, so that a second account can hold room."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import DEMO_CORE, HOST, PORT, Service, curl, request, start_core, wait_until

ANY = os.environ["QUORVEX_HELPER_ANY"]
NOBODY = 65534
MIB = 1024 * 1024
BUSY_TEXT = b"The service is busy receiving other start requests; try the start again later"
service = None
scratch = None


def setUpModule():
    global service, scratch
    scratch = tempfile.mkdtemp(prefix="quorvex-budget-")
    service = Service(program=ANY).start()


def tearDownModule():
    try:
        request("POST", "/stop")
        service.__exit__(None, None, None)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def descriptors_on(path):
    """How many descriptors of the service name `path`: one per file being hashed."""
    count = 0
    folder = f"/proc/{service.pid}/fd"
    for name in os.listdir(folder):
        try:
            count += os.readlink(os.path.join(folder, name)) == path
        except FileNotFoundError:
            pass
    return count


def heads_read(client_ports):
    """How many of the service's connections from `client_ports` it has read all
    that came: a stalled start whose head it has read has asked for its room."""
    listed = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :47890 )"], capture_output=True,
                            text=True, check=True).stdout
    read = 0
    for line in listed.splitlines():
        fields = line.split()  # Recv-Q Send-Q Local:Port Peer:Port
        read += fields[0] == "0" and int(fields[3].rsplit(":", 1)[1]) in client_ports
    return read


def start_body_of(path, size):
    """A start body of exactly `size` bytes that names `path`."""
    body = json.dumps({"path": path, "arg": ""})
    return (body[:-1] + " " * (size - len(body)) + "}").encode()


class StalledStart:
    """A start whose chunked body has begun and then stops: it holds the room a
    body of unknown length may need (1 MiB) until its connection goes."""

    def __init__(self):
        self.socket = socket.create_connection((HOST, PORT), timeout=30)
        self.socket.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n")

    def close(self):
        self.socket.close()


# Run as another account: each holds `count` stalled starts open (HTTP/1: one
# connection each; HTTP/2: streams of one connection), says "ready" and its
# ports, and lets them go when its standard input closes.
STALLING_OVER_HTTP1 = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 47890), timeout=60)
    s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n")
    held.append(s)
print("ready", *(s.getsockname()[1] for s in held), flush=True)
sys.stdin.read()
"""
STALLING_OVER_HTTP2 = r"""
const http2 = require('node:http2');
const count = Number(process.argv[1]);
const session = http2.connect('http://127.0.0.1:47890');
session.on('error', () => {});
let written = 0;
session.on('connect', () => {
  for (let i = 0; i < count; i++) {
    const stream = session.request({':method': 'POST', ':path': '/start', 'content-type': 'application/json'},
                                   {endStream: false});
    stream.on('error', () => {});
    stream.write('[', () => {
      if (++written === count) setImmediate(() => console.log('ready', session.socket.localPort));
    });
  }
});
process.stdin.on('end', () => { session.destroy(); process.exit(0); });
process.stdin.resume();
"""
STALLING = {
    "HTTP/1.1": ["/usr/bin/python3", "-I", "-c", STALLING_OVER_HTTP1],
    "HTTP/2": ["node", "-e", STALLING_OVER_HTTP2],
}


class StartBodyRoomTest(unittest.TestCase):
    def test_a_body_gives_its_room_back_once_it_is_in_not_when_its_start_replies(self):
        # Eight bodies of 1 MiB, all the room there is, whose starts take long:
        # each hashes a root-owned file of 2 GiB (not the allowed one). Once
        # they all hash, a ninth start finds room and is answered before them.
        large = os.path.join(scratch, "large")
        with open(large, "wb") as f:
            f.truncate(2048 * MIB)
        os.chmod(large, 0o755)
        replies = []
        connections = []
        for _ in range(8):
            connection = http.client.HTTPConnection(HOST, PORT, timeout=120)
            connection.request("POST", "/start", start_body_of(large, MIB), {"Content-Type": "application/json"})
            connections.append(connection)

        def await_reply(connection):
            try:
                replies.append(connection.getresponse().status)
            except (OSError, http.client.HTTPException):
                replies.append("closed")

        waiters = [threading.Thread(target=await_reply, args=(c,), daemon=True) for c in connections]
        for waiter in waiters:
            waiter.start()
        try:
            self.assertTrue(wait_until(lambda: descriptors_on(large) == 8, timeout=60), "the eight never all hashed")
            self.assertEqual(start_core(DEMO_CORE, "sleep:forever", timeout=60), (200, ""))
            self.assertEqual(replies, [], "the ninth start waited for one of the eight to end")
        finally:
            for connection in connections:
                connection.close()  # their hashing stops
            for waiter in waiters:
                waiter.join(timeout=30)
        self.assertEqual(request("POST", "/stop")[0], 200)

    def test_another_accounts_stalled_bodies_do_not_hold_a_start(self):
        # Eight stalled bodies of uid 65534, over either protocol, ask for all
        # 8 MiB: alone, they get all but one body's room, kept for an account
        # that holds none, and root's starts still get in at once, on both
        # protocols.
        body = json.dumps({"path": DEMO_CORE, "arg": "sleep:forever"})
        for hog, program in STALLING.items():
            with self.subTest(stalled_over=hog):
                stalling = subprocess.Popen(
                    ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *program, "8"], cwd="/",
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    ready, *ports = stalling.stdout.readline().split()
                    self.assertEqual(ready, "ready")
                    self.assertTrue(wait_until(lambda: heads_read({int(p) for p in ports}) == len(ports), timeout=30))
                    self.assertEqual(start_core(DEMO_CORE, "sleep:forever", timeout=60), (200, ""))
                    status, _, reply = curl("-H", "Content-Type: application/json", "--data-binary", body,
                                            f"http://{HOST}:{PORT}/start", http2=True, timeout=60)
                    self.assertEqual((status, reply), (200, b""))
                finally:
                    stalling.stdin.close()
                    stalling.wait(timeout=30)
                self.assertEqual(request("POST", "/stop")[0], 200)

    def test_a_start_that_finds_no_room_in_time_gets_503_on_both_protocols(self):
        # Alone, an account may hold all of the 8 MiB but one body's room, kept
        # for an account that holds none: seven bodies of unknown length that
        # stall hold all it may, and its next starts wait.
        stalled = [StalledStart() for _ in range(7)]
        # Each connection is served on one thread of the service: the next starts
        # may be read on another before these have asked for their room.
        ports = {start.socket.getsockname()[1] for start in stalled}
        self.assertTrue(wait_until(lambda: heads_read(ports) == len(ports), timeout=30))
        results = {}
        body = json.dumps({"path": DEMO_CORE, "arg": "sleep:forever"})

        def over_http1():
            status, _, reply = request("POST", "/start", body, {"Content-Type": "application/json"}, timeout=60)
            results["HTTP/1.1"] = (status, reply)

        def over_http2():
            status, _, reply = curl("-H", "Content-Type: application/json", "--data-binary", body,
                                    f"http://{HOST}:{PORT}/start", http2=True, timeout=60)
            results["HTTP/2"] = (status, reply)

        clients = [threading.Thread(target=over_http1), threading.Thread(target=over_http2)]
        try:
            for client in clients:
                client.start()
            for client in clients:
                client.join()
        finally:
            for start in stalled:
                start.close()
        for protocol in ("HTTP/1.1", "HTTP/2"):
            with self.subTest(protocol):
                self.assertEqual(results.get(protocol), (503, BUSY_TEXT))
        # The room comes back with the stalled connections.
        self.assertTrue(wait_until(lambda: start_core(DEMO_CORE, "sleep:forever") == (200, ""), timeout=30))
        self.assertEqual(request("POST", "/stop")[0], 200)


if __name__ == "__main__":
    unittest.main()
