"""The audit trail as a reader finds it on the service's standard error: a path
that a client chose reaches it as one escaped line whatever its bytes, and a
flood of refused starts writes a bounded number of lines and a count of the
rest, after which an accepted start is written as always."""

import http.client
import json
import re
import time
import unittest

from harness import ALLOWED_DIGEST, DEMO_CORE, HOST, PORT, Service, request, start_core, wait_until

ROOT = 'caller "uid 0", account "uid 0"'
# The service's own bound (callers/refusal_coalescer.hpp): lines per account and interval.
REFUSALS_PER_INTERVAL = 5
INTERVAL = 10.0


def audit_lines(service):
    return [line[len("audit: "):] for line in service.stderr.decode("utf-8", "replace").splitlines()
            if line.startswith("audit: ")]


def counted_refusals(lines):
    return sum(int(m.group(1)) for m in (re.fullmatch(r'(\d+) more refused requests from account "uid 0"', line)
                                           for line in lines) if m)


class AuditTrailTest(unittest.TestCase):
    def test_a_hostile_path_makes_exactly_one_escaped_line(self):
        # ESC and BEL, a carriage return and a newline that would start a line
        # of its own, a NUL where the journal would end one, quotes and a
        # backslash that would end the field early, DEL, a C1 control and a
        # line separator.
        path = ('/nonexistent/\x1b[31m\x07\r\naudit: start accepted: x", digest "forged" \\ \x7f\u009b\u2028'
                '\x00audit: stop: end')
        escaped = ('/nonexistent/\\x1b[31m\\x07\\x0d\\x0aaudit: start accepted: x\\", digest \\"forged\\" \\\\ '
                   '\\x7f\\xc2\\x9b\\xe2\\x80\\xa8\\x00audit: stop: end')
        with Service() as service:
            status, text = start_core(path, "")
            self.assertEqual(status, 200)
            self.assertTrue(text.startswith("The SHA256 hash of the program requesting execution is: "), text)
            self.assertTrue(wait_until(lambda: len(audit_lines(service)) == 1, timeout=30), service.stderr)
            service.terminate()
        raw = [line for line in service.stderr.splitlines() if b"audit: " in line]
        self.assertEqual(len(raw), 1, service.stderr)
        self.assertTrue(all(0x20 <= byte < 0x7f for byte in raw[0]), raw[0])
        self.assertRegex(raw[0].decode("ascii"),
                         "^audit: start refused: " + re.escape(f'{ROOT}, path "{escaped}", reason "') + '[^"]*"$')

    def test_a_path_that_is_not_utf8_never_reaches_the_trail_raw(self):
        # JSON is UTF-8: raw bytes that are not, and escapes of lone surrogates,
        # make the body malformed, which is refused before any start and leaves
        # no line (the escaping of such bytes, for texts that come from the
        # system, is the unit tests').
        bodies = [b'{"path": "/nonexistent/\xc0\xaf\xed\xa0\x80\xff\xc3", "arg": ""}',
                  b'{"path": "/nonexistent/\\ud800x\\udfff", "arg": ""}']
        with Service() as service:
            for body in bodies:
                with self.subTest(body=body):
                    status, _, _ = request("POST", "/start", body, {"Content-Type": "application/json"})
                    self.assertEqual(status, 400)
            # A start after them, so that a line of theirs would be in by now.
            self.assertEqual(start_core("/nonexistent/after", "")[0], 200)
            self.assertTrue(wait_until(lambda: len(audit_lines(service)) >= 1, timeout=30), service.stderr)
            service.terminate()
        self.assertEqual(len(audit_lines(service)), 1, service.stderr)
        self.assertIn('path "/nonexistent/after"', audit_lines(service)[0])

    def test_a_flood_of_refused_starts_writes_a_bounded_number_of_lines(self):
        refusals = 5000
        body = json.dumps({"path": "/nonexistent/core", "arg": ""})
        with Service() as service:
            began = time.monotonic()
            connection = http.client.HTTPConnection(HOST, PORT, timeout=60)
            try:
                for _ in range(refusals):
                    connection.request("POST", "/start", body, {"Content-Type": "application/json"})
                    response = connection.getresponse()
                    response.read()
                    self.assertEqual(response.status, 200)
            finally:
                connection.close()

            def refused():
                lines = audit_lines(service)
                return [line for line in lines if line.startswith(f"start refused: {ROOT}, ")], counted_refusals(lines)

            # The last interval's count comes once it ends, without a further refusal.
            self.assertTrue(wait_until(lambda: len(refused()[0]) + refused()[1] == refusals, timeout=120),
                            (len(refused()[0]), refused()[1]))
            elapsed = time.monotonic() - began

            # Root's start and stop after the flood are written as always.
            self.assertEqual(start_core(DEMO_CORE, "sleep:forever"), (200, ""))
            self.assertEqual(request("POST", "/stop")[0], 200)
            self.assertTrue(wait_until(lambda: any(line.startswith(f"stop: {ROOT}, ended core pid ")
                                                   for line in audit_lines(service)), timeout=30))
            service.terminate()
        lines = audit_lines(service)
        written = [line for line in lines if line.startswith("start refused: ")]
        summaries = [line for line in lines if " more refused requests from " in line]
        # Each interval of the account writes at most its bound and one count.
        intervals = int(elapsed // INTERVAL) + 1
        self.assertLessEqual(len(written), REFUSALS_PER_INTERVAL * intervals, len(written))
        self.assertLessEqual(len(summaries), intervals)
        self.assertGreaterEqual(len(summaries), 1)
        self.assertEqual(len([line for line in lines if line.startswith(
            f'start accepted: {ROOT}, path "{DEMO_CORE}", digest "{ALLOWED_DIGEST}", core pid ')]), 1, lines)
        print(f"\n{refusals} refused starts in {elapsed:.1f} s: {len(written)} lines, {len(summaries)} counts",
              flush=True)


if __name__ == "__main__":
    unittest.main()
