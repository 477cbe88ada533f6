"""The control API as clients see it: the endpoint table's outcomes over HTTP/1.1,
HTTP/1.0 and HTTP/2 with prior knowledge, keep-alive, interim replies, and the
host and body-size checks."""

import json
import re
import socket
import tempfile
import unittest

from harness import ALLOWED_DIGEST, HOST, PORT, Service, curl, raw_exchange, request, url

TEXT = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"
UNSUPPORTED = b"The request's content-type is not supported"
IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")
MISSING_FILE_REFUSAL = ("The SHA256 hash of the program requesting execution is: . The helper program only "
                        f"allows execution of applications with the SHA256 hash: {ALLOWED_DIGEST}.").encode()

service = None


def setUpModule():
    global service
    service = Service().start()


def tearDownModule():
    service.__exit__(None, None, None)


# method, path, headers, body -> status, content type (None: no header), body.
# A body of None in the expectation means "not checked here".
OUTCOMES = [
    ("GET", "/ping", {}, None, 200, TEXT, ALLOWED_DIGEST.encode()),
    ("GET", "/ping/anything", {}, None, 200, TEXT, ALLOWED_DIGEST.encode()),
    ("GET", "/ping/", {}, None, 200, TEXT, ALLOWED_DIGEST.encode()),
    ("GET", "/ping?x=1", {}, None, 200, TEXT, ALLOWED_DIGEST.encode()),
    ("GET", "/Ping", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "/pingx", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "//ping", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "/", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "/nothing/here", {}, None, 405, TEXT, NOT_ALLOWED),
    ("POST", "/nothing", {}, b"x", 405, TEXT, NOT_ALLOWED),
    ("POST", "/ping", {}, None, 405, TEXT, NOT_ALLOWED),
    ("PUT", "/ping", {}, None, 405, TEXT, NOT_ALLOWED),
    ("DELETE", "/stop", {}, None, 405, TEXT, NOT_ALLOWED),
    ("OPTIONS", "/logs", {}, None, 405, TEXT, NOT_ALLOWED),
    ("get", "/ping", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "/start", {}, None, 405, TEXT, NOT_ALLOWED),
    ("GET", "/stop", {}, None, 405, TEXT, NOT_ALLOWED),
    ("POST", "/logs", {}, None, 405, TEXT, NOT_ALLOWED),
    ("POST", "/stop", {}, None, 200, TEXT, b""),
    ("POST", "/stop/now", {}, b"ignored body", 200, TEXT, b""),
    ("GET", "/logs", {}, None, 200, "text/plain", b""),
    ("GET", "/logs/a/b", {}, None, 200, "text/plain", b""),
    ("POST", "/start", {"Content-Type": "text/plain"}, b"{}", 415, TEXT, UNSUPPORTED),
    ("POST", "/start", {"Content-Type": "application/problem+json"}, b"{}", 415, TEXT, UNSUPPORTED),
    ("POST", "/start", {"Content-Type": "application/json ;charset=utf-8"}, b"{}", 415, TEXT, UNSUPPORTED),
    ("POST", "/start", {"Content-Type": "*/*"}, b"{}", 415, TEXT, UNSUPPORTED),
    ("POST", "/start", {"Content-Type": "APPLICATION/JSON; charset=whatever;"}, b'["/no/such/file", ""]',
     200, TEXT, MISSING_FILE_REFUSAL),
    ("POST", "/start", {"Content-Type": "application/json+x"}, b'{"path": "/no/such/file", "arg": "a"}',
     200, TEXT, MISSING_FILE_REFUSAL),
    ("POST", "/start", {}, b'{"arg": "", "extra": {"a": [1, {"b": null}]}, "path": "/no/such/file"}',
     200, TEXT, MISSING_FILE_REFUSAL),
    ("POST", "/start", {"Content-Type": "application/json"}, b"",
     400, TEXT, None),
    ("POST", "/start", {"Content-Type": "application/json"}, b'{"path": "/x"}',
     400, TEXT, b"Request body deserialize error: missing field `arg` at line 1 column 14"),
    ("POST", "/start/extra", {"Content-Type": "application/json"}, b"[1, 2]", 400, TEXT, None),
]


class EndpointTableTest(unittest.TestCase):
    """Every row above over each protocol version; all must answer alike."""

    def check(self, row, status, headers, body):
        method, path, _, _, want_status, want_type, want_body = row
        self.assertEqual(status, want_status, row)
        self.assertEqual(headers.get("content-type"), [want_type] if want_type else None, row)
        self.assertEqual(len(headers.get("date", [])), 1, row)
        self.assertRegex(headers["date"][0], IMF_FIXDATE)
        self.assertNotIn("server", headers, row)
        self.assertNotIn("allow", headers, row)
        if want_body is not None:
            self.assertEqual(body, want_body, row)
        if status == 400 and want_body is None:
            self.assertTrue(body.startswith(b"Request body deserialize error: "), body)
            self.assertRegex(body.decode(), r" at line \d+ column \d+$")

    def test_http11(self):
        for row in OUTCOMES:
            with self.subTest(row=row[:2]):
                method, path, headers, body = row[:4]
                status, reply_headers, reply_body = request(method, path, body, headers)
                lowered = {}
                for name, value in reply_headers.items():
                    lowered.setdefault(name.lower(), []).append(value)
                self.assertEqual(lowered.get("content-length"), [str(len(reply_body))])
                self.check(row, status, lowered, reply_body)

    def test_http2_prior_knowledge(self):
        for row in OUTCOMES:
            with self.subTest(row=row[:2]):
                method, path, headers, body = row[:4]
                args = ["-X", method, url(path)]
                for name, value in headers.items():
                    args += ["-H", f"{name}: {value}"]
                if body is not None:
                    args += ["--data-binary", body.decode()]
                    if "Content-Type" not in headers:
                        args += ["-H", "Content-Type:"]  # curl would add a form type of its own
                status, reply_headers, reply_body = curl(*args, http2=True)
                self.check(row, status, reply_headers, reply_body)

    def test_http10(self):
        for row in OUTCOMES:
            with self.subTest(row=row[:2]):
                method, path, headers, body = row[:4]
                status, reply_headers, reply_body = request(method, path, body, headers, version=10)
                lowered = {k.lower(): [v] for k, v in reply_headers.items()}
                self.check(row, status, lowered, reply_body)

    def test_head_is_not_get(self):
        # HEAD is refused like any method but GET, and its reply has no body.
        status, headers, body = request("HEAD", "/ping")
        self.assertEqual((status, body), (405, b""))
        self.assertEqual(headers["Content-Length"], str(len(NOT_ALLOWED)))
        reply = raw_exchange(b"HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 405"), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n"), reply)
        status, headers, _ = curl("--head", url("/ping"), http2=True)
        self.assertEqual(status, 405)


def read_responses(sock, count, timeout=5):
    """Reads `count` HTTP/1 responses (status line, headers, Content-Length body)."""
    sock.settimeout(timeout)
    data = b""
    responses = []
    while len(responses) < count:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return responses, data
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(data) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        responses.append((lines[0], headers, data[:length]))
        data = data[length:]
    return responses, data


def closed_by_peer(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class ConnectionTest(unittest.TestCase):
    TOO_LARGE = b"The request's body is too large"

    def connect(self):
        sock = socket.create_connection((HOST, PORT))
        self.addCleanup(sock.close)
        return sock

    def test_keep_alive_rules(self):
        cases = [
            # request line and headers, whether the connection stays open
            ("HTTP/1.1", "", True),
            ("HTTP/1.1", "Connection: close\r\n", False),
            ("HTTP/1.1", "Connection: foo, Close\r\n", False),
            ("HTTP/1.0", "", False),
            ("HTTP/1.0", "Connection: keep-alive\r\n", True),
        ]
        for version, extra, stays_open in cases:
            with self.subTest(version=version, extra=extra):
                sock = self.connect()
                sock.sendall(f"GET /ping {version}\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
                responses, _ = read_responses(sock, 1)
                self.assertEqual(responses[0][2], ALLOWED_DIGEST.encode())
                self.assertEqual(closed_by_peer(sock, timeout=1), not stays_open)
                if stays_open:
                    sock.sendall(f"GET /ping {version}\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
                    self.assertEqual(len(read_responses(sock, 1)[0]), 1)

    def test_malformed_heads_are_answered_then_closed(self):
        cases = [
            (b"NOT HTTP AT ALL\r\n\r\n", b"400", b"The request is not valid HTTP/1.1"),
            (b"GET /ping HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", b"400", b"The request is not valid HTTP/1.1"),
            (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"x" * 20000 + b"\r\n\r\n", b"431",
             b"The request's head is too large"),
        ]
        for request_bytes, status, body in cases:
            with self.subTest(status=status):
                reply = raw_exchange(request_bytes)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply)
                self.assertIn(b"Connection: close\r\n", reply)
                self.assertTrue(reply.endswith(b"\r\n\r\n" + body), reply)

    def test_pipelined_requests_are_answered_in_order(self):
        sock = self.connect()
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"
                     b"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n"
                     b"POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
        responses, _ = read_responses(sock, 3)
        self.assertEqual([r[0] for r in responses], ["HTTP/1.1 200 OK"] * 3)
        self.assertEqual([r[1]["content-type"] for r in responses], [TEXT, "text/plain", TEXT])

    def test_unread_body_is_never_taken_for_a_request(self):
        # A small body that no endpoint reads is dropped and the connection goes
        # on with the next request; the bytes of the body are never one.
        smuggled = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for method, path, status in (("POST", "/stop", "200 OK"), ("GET", "/ping", "200 OK"),
                                     ("PUT", "/start", "405 Method Not Allowed")):
            with self.subTest(method=method, path=path):
                sock = self.connect()
                sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"Content-Length: {len(smuggled)}\r\n\r\n".encode() + smuggled)
                responses, rest = read_responses(sock, 1, timeout=3)
                self.assertEqual([r[0] for r in responses], ["HTTP/1.1 " + status])
                self.assertEqual(rest, b"")
                sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                responses, rest = read_responses(sock, 1, timeout=3)
                self.assertEqual(responses[0][1]["content-type"], "text/plain", "the next reply is the logs one")

    def test_a_large_unread_body_closes_the_connection_after_the_reply(self):
        for headers, body in ((b"Content-Length: 100000\r\n", b"x" * 100000),
                              (b"Transfer-Encoding: chunked\r\n", b"186a0\r\n" + b"x" * 100000 + b"\r\n0\r\n\r\n")):
            with self.subTest(headers=headers):
                sock = self.connect()
                sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + b"\r\n" + body)
                responses, _ = read_responses(sock, 1)
                self.assertEqual(responses[0][0], "HTTP/1.1 200 OK")
                self.assertEqual(responses[0][1].get("connection"), "close")
                self.assertTrue(closed_by_peer(sock))

    def test_interim_100_only_when_the_start_body_is_read(self):
        body = json.dumps({"path": "/no/such/file", "arg": ""}).encode()
        sock = self.connect()
        sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        sock.settimeout(5)
        interim = sock.recv(65536)
        self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
        sock.sendall(body)
        responses, _ = read_responses(sock, 1)
        self.assertEqual(responses[0][2], MISSING_FILE_REFUSAL)

        refused = [
            (b"Content-Type: text/plain\r\nContent-Length: 2\r\n", b"415"),
            (b"Content-Type: application/json\r\nContent-Length: 2000000\r\n", b"413"),
        ]
        for headers, status in refused:
            with self.subTest(status=status):
                reply = raw_exchange(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                     + headers + b"\r\n")
                self.assertNotIn(b" 100 ", reply)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply)

        # A body of unknown length is never invited: it may yet turn out too large.
        # The client sends it after a wait of its own, and gets the final reply only.
        body = json.dumps({"path": "/no/such/file", "arg": ""}).encode()
        chunked_head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        b"Expect: 100-continue\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        chunks = [
            ("fits", b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body), b"200", MISSING_FILE_REFUSAL),
            ("announced too large by a chunk", b"100001\r\n" + b" " * 1000, b"413", self.TOO_LARGE),
            ("found too large while received", (b"10000\r\n" + b" " * 0x10000 + b"\r\n") * 17, b"413", self.TOO_LARGE),
        ]
        for name, chunked_body, status, text in chunks:
            with self.subTest(name):
                reply = raw_exchange(chunked_head + chunked_body)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply[:80])
                self.assertTrue(reply.endswith(b"\r\n\r\n" + text), reply[-80:])

        # A GET never reads its body, so it never gets the interim reply either.
        reply = raw_exchange(b"GET /start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                             b"Content-Length: 5\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 405"), reply)


class BodyLimitTest(unittest.TestCase):
    TOO_LARGE = b"The request's body is too large"

    def test_announced_too_large_body_is_refused_unread(self):
        status, headers, body = request("POST", "/start", b"x" * (1024 * 1024 + 1),
                                        {"Content-Type": "application/json"})
        self.assertEqual((status, body), (413, self.TOO_LARGE))

    def test_chunked_body_found_too_large_while_receiving(self):
        chunk = b"[" + b" " * 65535
        def chunks():
            for _ in range(40):
                yield chunk
        status, _, body = request("POST", "/start", chunks(), {"Content-Type": "application/json"})
        self.assertEqual((status, body), (413, self.TOO_LARGE))

    def test_body_at_the_limit_is_decoded(self):
        padding = b" " * (1024 * 1024 - len(b'["/no/such/file",""]'))
        status, _, body = request("POST", "/start", b'["/no/such/file",""]' + padding)
        self.assertEqual((status, body), (200, MISSING_FILE_REFUSAL))

    def test_413_outranks_405(self):
        # The start endpoint's refusal is the one that reaches the client.
        reply = raw_exchange(b"POST /start/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply)


class HostCheckTest(unittest.TestCase):
    FORBIDDEN = b"The request's host is not allowed"

    def test_hosts(self):
        cases = [
            ("127.0.0.1", 200), ("127.0.0.1:47890", 200), ("localhost", 200), ("LocalHost:47890", 200),
            ("[::1]", 200), ("[::1]:47890", 200), ("evil.example", 403), ("evil.example:47890", 403),
            ("localhost.evil.example", 403), ("127.0.0.2", 403), ("localhost:", 403), ("", 403),
            ("127.0.0.1:80@evil", 403),
        ]
        for host, want in cases:
            with self.subTest(host=host, protocol="HTTP/1.1"):
                reply = raw_exchange(f"GET /ping HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d" % want), reply)
                if want == 403:
                    self.assertTrue(reply.endswith(b"\r\n\r\n" + self.FORBIDDEN), reply)
            if host:
                with self.subTest(host=host, protocol="HTTP/2"):
                    status, _, body = curl("-H", f"Host: {host}", url("/ping"), http2=True)
                    self.assertEqual(status, want)

    def test_http10_without_host_is_served(self):
        reply = raw_exchange(b"GET /ping HTTP/1.0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.0 200"), reply)
        self.assertTrue(reply.endswith(ALLOWED_DIGEST.encode()))

    def test_a_foreign_host_is_refused_before_the_body_is_weighed(self):
        # Neither a 413 nor an invitation to send: the host decides first.
        head = (b"POST /start HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                b"Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n")
        reply = raw_exchange(head)
        self.assertTrue(reply.startswith(b"HTTP/1.1 403 "), reply[:80])
        self.assertTrue(reply.endswith(b"\r\n\r\n" + self.FORBIDDEN), reply[-80:])
        self.assertNotIn(b" 100 ", reply)
        with tempfile.NamedTemporaryFile() as body:
            body.write(b" " * 2000000)
            body.flush()
            status, _, text = curl("-H", "Host: evil.example", "-H", "Content-Type: application/json", "-H",
                                   "Expect: 100-continue", "--data-binary", f"@{body.name}", url("/start"), http2=True)
            self.assertEqual((status, text), (403, self.FORBIDDEN))

    def test_forbidden_host_is_refused_before_the_table(self):
        status, _, body = request("POST", "/stop", headers={"Host": "attacker.example"})
        self.assertEqual((status, body), (403, self.FORBIDDEN))


if __name__ == "__main__":
    unittest.main()
