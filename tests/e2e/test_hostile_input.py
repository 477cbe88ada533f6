"""Requests and peers that try to end, stall, bloat or fool the service: each
must cost at most its own connection, and the service goes on serving."""

import http.client
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import (ALLOWED_DIGEST, DEMO_CORE, HOST, PORT, Service, curl, raw_exchange, request, start_core, url,
                     wait_until)

SCRATCH = tempfile.mkdtemp(prefix="quorvex-hostile-")
KIB = 1024
service = None

START_HEAD = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n")


def setUpModule():
    global service
    service = Service().start()


def tearDownModule():
    try:
        request("POST", "/stop")
        service.__exit__(None, None, None)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def service_pid():
    return int(next(f.split("=")[1] for f in service.notifications[0] if f.startswith("MAINPID=")))


def bytes_read_by_service():
    with open(f"/proc/{service_pid()}/io") as f:
        return int(next(line.split()[1] for line in f if line.startswith("rchar:")))


# A sanitizer's own memory would be counted too: its builds check behaviour only.
UNDER_SANITIZER = bool(os.environ.get("QUORVEX_SANITIZER"))


def assert_peak_resident_below(test, mib):
    if not UNDER_SANITIZER:
        test.assertLess(peak_resident_kib(), mib * KIB)


def peak_resident_kib():
    with open(f"/proc/{service_pid()}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmHWM:")))


def http1_body(first_bytes, sent):
    """The body of the HTTP/1.1 reply that begins with `first_bytes`, read on a
    new connection that sends `sent` again when the first read held less than
    the whole reply."""
    head, _, body = first_bytes.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")))
    if len(body) < length:
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(sent[:-2] + b"Connection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        body = reply.partition(b"\r\n\r\n")[2]
    return body[:length]


# The :status values that nghttp2 sends as one byte, an index into HPACK's
# static table.
H2_INDEXED_STATUS = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}


def h2c_exchange(fields, timeout=10):
    """One request on a new cleartext HTTP/2 connection whose header block is
    exactly `fields`, each a literal that is never indexed, in order and with
    repeats (which HTTP/2 clients refuse to send); returns the reply's status
    (None unless one of H2_INDEXED_STATUS), its body, and the error code of an
    RST_STREAM that ended the stream (None if none did)."""
    def string(text):
        data = text.encode()
        assert len(data) < 127
        return bytes([len(data)]) + data

    def frame(kind, flags, stream, payload):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload

    block = b"".join(b"\x10" + string(name) + string(value) for name, value in fields)
    end_stream_and_headers = 0x1 | 0x4
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"") +
                  frame(0x1, end_stream_and_headers, 1, block))
        received = b""
        status, body = None, b""
        while True:
            while len(received) < 9 or len(received) < 9 + int.from_bytes(received[:3], "big"):
                chunk = s.recv(65536)
                if not chunk:
                    return status, body, None
                received += chunk
            length = int.from_bytes(received[:3], "big")
            kind, flags, stream = received[3], received[4], int.from_bytes(received[5:9], "big") & 0x7FFFFFFF
            payload, received = received[9:9 + length], received[9 + length:]
            if stream != 1:
                continue
            if kind == 0x1:  # HEADERS: with neither padding nor priority, the block starts at once
                status = H2_INDEXED_STATUS.get(payload[0])
            elif kind == 0x0:  # DATA
                body += payload
            if kind == 0x3:  # RST_STREAM
                return status, body, int.from_bytes(payload[:4], "big")
            if flags & 0x1:  # END_STREAM
                return status, body, None


def stream_until_answered(head, piece, limit):
    """Sends `head`, then `piece` again and again until the service answers or
    `limit` bytes have gone; returns (bytes sent before the answer, answer)."""
    sent = 0
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(head)
        reply = b""
        try:
            while sent < limit and not reply:
                s.sendall(piece)
                sent += len(piece)
                if select.select([s], [], [], 0)[0]:
                    reply = s.recv(65536)
        except (BrokenPipeError, ConnectionResetError):
            pass
        s.settimeout(5)
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    return sent, reply


class Http1BoundsTest(unittest.TestCase):
    def assert_still_serving(self):
        self.assertEqual(request("GET", "/ping")[0], 200)

    def test_a_huge_trailer_field_ends_only_its_connection(self):
        body = json.dumps({"path": "/no/such/file", "arg": ""}).encode()
        message = (START_HEAD + b"%x\r\n" % len(body) + body + b"\r\n0\r\nX-Trailer: " + b"t" * (70 * KIB) +
                   b"\r\n\r\n")
        reply = raw_exchange(message)
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:80])
        self.assert_still_serving()

    def test_head_material_that_never_ends_is_refused_early(self):
        # Chunk extensions and trailers are bounded like the head: the service
        # refuses them once they pass that bound, instead of keeping every byte
        # (the client may have sent a few megabytes more by then, into the
        # kernel's socket buffers).
        body = json.dumps({"path": "/no/such/file", "arg": ""}).encode()
        cases = [
            ("one endless chunk extension", START_HEAD + b"1;ext=", b"e" * KIB),
            ("extensions over many chunks", START_HEAD, b"1;" + b"e" * 500 + b"\r\nx\r\n"),
            ("an endless trailer section", START_HEAD + b"%x\r\n" % len(body) + body + b"\r\n0\r\n",
             b"X-Trailer: t\r\n"),
        ]
        for name, head, piece in cases:
            with self.subTest(name):
                sent, reply = stream_until_answered(head, piece, limit=128 * KIB * KIB)
                self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), (sent, reply[:80]))
                assert_peak_resident_below(self, 64)
        self.assert_still_serving()


class StartBodyBudgetTest(unittest.TestCase):
    """Served by the build whose starts wait an hour for room: every body gets
    its turn however slow the machine (a sanitizer's build), and what is
    checked is the turns and the memory, never the speed."""

    @classmethod
    def setUpClass(cls):
        global service
        request("POST", "/stop")
        service.__exit__(None, None, None)
        service = Service(program=os.environ["QUORVEX_HELPER_PATIENT"]).start()

    @classmethod
    def tearDownClass(cls):
        global service
        request("POST", "/stop")
        service.__exit__(None, None, None)
        service = Service().start()

    def test_many_large_start_bodies_all_get_their_turn_in_bounded_memory(self):
        size = 1000 * KIB
        completed = subprocess.run(["node", "http2_hostile.js", "bodies", "4", "50", str(size)],
                                   capture_output=True, timeout=240, check=True)
        self.assertEqual(json.loads(completed.stdout), {"statuses": {"200": 200}})

        results = []

        def http1_start():
            body = json.dumps({"path": "/no/such/file", "arg": "x" * (size - 40)})
            results.append(request("POST", "/start", body, {"Content-Type": "application/json"}, timeout=120)[0])

        clients = [threading.Thread(target=http1_start) for _ in range(30)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        self.assertEqual(results, [200] * 30)
        assert_peak_resident_below(self, 64)


class LogBoundsTest(unittest.TestCase):
    def test_a_long_line_becomes_entries_of_64_kib(self):
        request("POST", "/stop")
        self.assertEqual(start_core(DEMO_CORE, "lines:1:200000;err:" + urllib.parse.quote("after\n") + ";exit:0"),
                         (200, ""))
        self.assertTrue(wait_until(lambda: request("GET", "/logs")[2].endswith(b"after\n"), timeout=10))
        entries = request("GET", "/logs")[2].decode()[:-1].split("\n\n")
        pieces = entries[-5:-1]
        self.assertEqual([len(p) for p in pieces], [64 * KIB, 64 * KIB, 64 * KIB, 200000 - 1 - 3 * 64 * KIB])
        self.assertTrue(pieces[0].startswith("line 000001 "))


class HashingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.large = os.path.join(SCRATCH, "large")
        with open(cls.large, "wb") as f:
            f.truncate(32 << 30)  # sparse: hashing it would take half a minute
        os.chmod(cls.large, 0o755)

    def assert_hashing_stopped(self):
        # The service reads nothing more once the client has gone.
        time.sleep(0.5)
        before = bytes_read_by_service()
        time.sleep(1)
        self.assertLess(bytes_read_by_service() - before, 1024 * KIB)

    def test_a_client_that_leaves_stops_the_hashing(self):
        def leave_after(seconds):
            connection = http.client.HTTPConnection(HOST, PORT, timeout=seconds)
            connection.request("POST", "/start", json.dumps({"path": self.large, "arg": ""}),
                               {"Content-Type": "application/json"})
            with self.assertRaises(socket.timeout):
                connection.getresponse()
            connection.close()

        starters = [threading.Thread(target=leave_after, args=(0.5,)) for _ in range(2)]
        for starter in starters:
            starter.start()
        time.sleep(0.2)
        # Hashing runs beside the connections, never on all of them.
        self.assertEqual(request("GET", "/ping", timeout=5)[0], 200)
        for starter in starters:
            starter.join()
        self.assert_hashing_stopped()

    def test_a_reset_stream_stops_the_hashing(self):
        completed = subprocess.run(["node", "http2_hostile.js", "leave-start", self.large, "500"],
                                   capture_output=True, timeout=30, check=True)
        self.assertEqual(json.loads(completed.stdout), {"reset": True})
        self.assert_hashing_stopped()


class Http2StrictnessTest(unittest.TestCase):
    def test_a_stream_opened_out_of_order_is_a_protocol_error(self):
        def frame(kind, flags, stream_id, payload=b""):
            return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload

        authority = b"127.0.0.1"
        # GET, http, "/", and :authority as a literal: the smallest request.
        block = b"\x82\x86\x84\x01" + bytes([len(authority)]) + authority
        end_stream_and_headers = 0x1 | 0x4
        data = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, end_stream_and_headers, 5, block) +
                frame(1, end_stream_and_headers, 3, block))
        reply = raw_exchange(data)
        goaway = None
        offset = 0
        while offset + 9 <= len(reply):
            length = int.from_bytes(reply[offset:offset + 3], "big")
            if reply[offset + 3] == 7:
                goaway = reply[offset + 9:offset + 9 + length]
            offset += 9 + length
        self.assertIsNotNone(goaway, reply)
        self.assertEqual(struct.unpack(">I", goaway[4:8])[0], 1, "PROTOCOL_ERROR")

    def test_a_head_over_16_kib_gets_431_on_both_protocols(self):
        big = "a" * (20 * KIB)
        for http2 in (False, True):
            with self.subTest(http2=http2):
                status, _, body = curl("-H", f"X-Big: {big}", url("/ping"), http2=http2)
                self.assertEqual((status, body), (431, b"The request's head is too large"))
        self.assertEqual(curl(url("/ping"), http2=True)[0], 200)

    def test_a_stalled_request_is_reset_after_a_minute(self):
        completed = subprocess.run(["node", "http2_hostile.js", "stall"], capture_output=True, timeout=120,
                                   check=True)
        outcome = json.loads(completed.stdout)
        self.assertEqual(outcome["rstCode"], 8, "CANCEL")
        self.assertGreaterEqual(outcome["seconds"], 59)


class WebPagesAndHostsTest(unittest.TestCase):
    def test_requests_from_web_pages_are_refused_on_both_protocols(self):
        json_body = json.dumps({"path": DEMO_CORE, "arg": "sleep:forever"})
        cases = [
            ("Origin", ["-H", "Origin: http://page.example"], 403, b"The request's origin is not allowed"),
            ("opaque Origin", ["-H", "Origin: null"], 403, b"The request's origin is not allowed"),
            ("Sec-Fetch-Site", ["-H", "Sec-Fetch-Site: cross-site"], 403, b"The request's origin is not allowed"),
            ("typed into the address bar", ["-H", "Sec-Fetch-Site: none"], 200, b""),
        ]
        request("POST", "/stop")
        for http2 in (False, True):
            for name, headers, status, body in cases:
                with self.subTest(name, http2=http2):
                    for method, path in (("GET", "/ping"), ("POST", "/stop"), ("GET", "/logs")):
                        got_status, _, got_body = curl("-X", method, *headers, url(path), http2=http2)
                        self.assertEqual(got_status, status, (method, path))
                        if status != 200:
                            self.assertEqual(got_body, body)
                    got = curl("-X", "POST", *headers, "-H", "Content-Type: application/json", "-d", json_body,
                               url("/start"), http2=http2)
                    self.assertEqual(got[0], status)
                    request("POST", "/stop")

    def test_the_host_is_never_ambiguous(self):
        # One rule on both protocols: several Host fields, equal or not, or a
        # Host that differs from HTTP/2's :authority, name more than one host.
        # On HTTP/2, nghttp2 resets a stream with several host fields before
        # the service sees its head (RST_STREAM, PROTOCOL_ERROR).
        several = b"The request names more than one host"
        reset = "PROTOCOL_ERROR"
        h2 = [(":method", "GET"), (":scheme", "http"), (":path", "/ping")]
        cases = [
            ("two Host headers", "HTTP/1.1", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
             400, several),
            ("two equal Host headers", "HTTP/1.1", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
             400, several),
            ("a foreign Host before a loopback one", "HTTP/1.1",
             b"GET /ping HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 400, several),
            ("absolute form names another host", "HTTP/1.1",
             b"GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, None),
            ("absolute form on loopback", "HTTP/1.1",
             b"GET http://localhost:47890/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, None),
            ("two host fields", "h2c", h2 + [("host", "127.0.0.1"), ("host", "evil.example")], reset, b""),
            ("two equal host fields", "h2c", h2 + [("host", "127.0.0.1"), ("host", "127.0.0.1")], reset, b""),
            ("two equal host fields and an equal :authority", "h2c",
             h2 + [(":authority", "127.0.0.1"), ("host", "127.0.0.1"), ("host", "127.0.0.1")], reset, b""),
            ("host differs from :authority", "h2c", h2 + [(":authority", "127.0.0.1"), ("host", "evil.example")],
             400, several),
            ("host equal to :authority", "h2c", h2 + [(":authority", "127.0.0.1"), ("host", "127.0.0.1")], 200,
             ALLOWED_DIGEST.encode()),
            ("one host field", "h2c", h2 + [("host", "localhost")], 200, ALLOWED_DIGEST.encode()),
        ]
        for name, protocol, sent, status, body in cases:
            with self.subTest(name, protocol=protocol):
                if protocol == "h2c":
                    got_status, got_body, reset_code = h2c_exchange(sent)
                    if status == reset:
                        self.assertEqual((got_status, reset_code), (None, 0x1), "reset with PROTOCOL_ERROR")
                    else:
                        self.assertEqual((got_status, reset_code), (status, None))
                    self.assertEqual(got_body, body)
                    continue
                reply = raw_exchange(sent + b"", read_until_close=False)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:80])
                if body is not None:
                    self.assertEqual(http1_body(reply, sent), body)

if __name__ == "__main__":
    unittest.main()
