"""Many streams on one HTTP/2 connection, with Node's http2 client: each stream
gets its own reply, a start body may arrive in several DATA frames, and a body
over the limit, announced or found while receiving, ends only its own stream, and
a foreign :authority is refused before the body's size is looked at."""

import json
import subprocess
import unittest

from harness import ALLOWED_DIGEST, Service

MISSING_FILE_REFUSAL = ("The SHA256 hash of the program requesting execution is: . The helper program only "
                        f"allows execution of applications with the SHA256 hash: {ALLOWED_DIGEST}.")


def exchange(requests):
    completed = subprocess.run(["node", "http2_streams.js"], input=json.dumps(requests).encode(),
                               capture_output=True, timeout=60, check=True)
    return json.loads(completed.stdout)


class Http2StreamsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def test_concurrent_streams_on_one_connection(self):
        json_type = {"content-type": "application/json"}
        body = json.dumps({"path": "/no/such/file", "arg": "x"})
        requests = (
            [{"method": "GET", "path": "/ping"}] * 20 +
            [
                {"method": "POST", "path": "/start", "headers": json_type,
                 "chunks": [body[:5], body[5:12], body[12:]]},
                {"method": "POST", "path": "/start", "headers": json_type, "chunks": ["[" + " " * 600000] * 2},
                {"method": "POST", "path": "/start", "headers": {**json_type, "content-length": "1200002"},
                 "chunks": ["[" + " " * 600000] * 2},
                {"method": "POST", "path": "/start", "headers": json_type, "chunks": ['{"path": ', '"x"}']},
                {"method": "GET", "path": "/logs"},
                {"method": "POST", "path": "/stop", "chunks": ["ignored"]},
                {"method": "GET", "path": "/ping", "headers": {":authority": "evil.example"}},
                # The host decides before the body's size does.
                {"method": "POST", "path": "/start",
                 "headers": {**json_type, ":authority": "evil.example", "content-length": "1200002"},
                 "chunks": ["[" + " " * 600000] * 2},
                {"method": "PUT", "path": "/ping"},
            ]
        )
        replies = exchange(requests)
        expected = (
            [(200, "text/plain; charset=utf-8", ALLOWED_DIGEST)] * 20 +
            [
                (200, "text/plain; charset=utf-8", MISSING_FILE_REFUSAL),
                (413, "text/plain; charset=utf-8", "The request's body is too large"),
                (413, "text/plain; charset=utf-8", "The request's body is too large"),
                (400, "text/plain; charset=utf-8",
                 "Request body deserialize error: missing field `arg` at line 1 column 13"),
                (200, "text/plain", ""),
                (200, "text/plain; charset=utf-8", ""),
                (403, "text/plain; charset=utf-8", "The request's host is not allowed"),
                (403, "text/plain; charset=utf-8", "The request's host is not allowed"),
                (405, "text/plain; charset=utf-8", "HTTP method not allowed"),
            ]
        )
        self.assertEqual([(r["status"], r["headers"].get("content-type"), r["body"]) for r in replies], expected)
        for reply in replies:
            self.assertIn("date", reply["headers"])
            self.assertNotIn("server", reply["headers"])


if __name__ == "__main__":
    unittest.main()
