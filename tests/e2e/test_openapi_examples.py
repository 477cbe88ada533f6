"""The client's contract, replayed: every reply example of docs/openapi.yaml is
answered by a service of this test's own to the request that the example's name
ties it to (parameter and body examples of the same name), over HTTP/1.1 and over
HTTP/2 with prior knowledge, each on a new service, in the document's order. The
status, the content type, the required headers and the body must be the
documented ones. The Python client session of docs/api.md runs against one too."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from harness import ALLOWED_DIGEST, DEMO_CORE, HOST, PORT, Service, curl, is_running, raw_exchange, url

DOCS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs"))
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
NOBODY = 65534

# Reads YAML with Debian's interpreter and its python3-yaml (tools/install-dependencies
# --tests), whichever interpreter runs the tests.
TO_JSON = "import json, sys, yaml; json.dump(yaml.safe_load(open(sys.argv[1], encoding='utf-8')), sys.stdout)"


def load_document():
    converted = subprocess.run(["/usr/bin/python3", "-I", "-c", TO_JSON, os.path.join(DOCS, "openapi.yaml")],
                               capture_output=True, check=True, timeout=60)
    return json.loads(converted.stdout)


def make_files(folder):
    """The files the examples name, made here: the document's path -> this machine's."""
    def copy_of_the_allowed_program(name, owner, mode):
        path = os.path.join(folder, name)
        shutil.copyfile(DEMO_CORE, path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    other = os.path.join(folder, "other-core")
    with open(other, "wb") as f:
        f.write(b"other core\n")  # its SHA-256 is the computed digest in the example's reply
    os.chmod(other, 0o755)
    return {
        "/opt/core/core": DEMO_CORE,
        "/opt/core/disabled-core": copy_of_the_allowed_program("disabled-core", 0, 0o644),
        "/home/user/core": copy_of_the_allowed_program("user-core", NOBODY, 0o755),
        "/opt/core/other-core": other,
    }


def raw_request(method, path, extra_head=b"", protocol=b"HTTP/1.1"):
    return (method.encode() + b" " + path.encode() + b" " + protocol + b"\r\nHost: 127.0.0.1\r\n" + extra_head +
            b"Connection: close\r\n\r\n")


# Requests that the document shows the reply of but cannot hold: sent over HTTP/1
# as raw bytes, from the method and path of the operation.
RAW_REQUESTS = {
    "several-hosts": lambda method, path: raw_request(method, path, b"Host: localhost\r\nContent-Length: 0\r\n"),
    "not-http": lambda method, path: raw_request(method, path, protocol=b"HTTP/9.9"),
    "head-too-large": lambda method, path: raw_request(method, path, b"X-Padding: " + b"x" * 20000 + b"\r\n"),
    # Announced, never sent: the service refuses it unread.
    "body-too-large": lambda method, path: raw_request(
        method, path, b"Content-Type: application/json\r\nContent-Length: %d\r\n" % (1024 * 1024 + 1)),
}


class Document:
    def __init__(self, document):
        self.document = document

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            target = self.document
            for part in node["$ref"].removeprefix("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def examples(self, node):
        return {name: self.resolve(example) for name, example in (node.get("examples") or {}).items()}


class Exchange:
    def __init__(self, name, method, path, headers, body, status, content_type, reply, required_headers):
        self.name, self.method, self.path, self.headers, self.body = name, method, path, headers, body
        self.status, self.content_type, self.reply, self.required_headers = status, content_type, reply, \
            required_headers

    def __repr__(self):
        return f"{self.method} {self.path} [{self.name}] -> {self.status}"


def exchanges(document, files):
    """Every reply example as an exchange, in the document's order."""
    doc = Document(document)
    allowed_in_examples = doc.examples(document["paths"]["/ping"]["get"]["responses"]["200"]["content"]
                                       ["text/plain; charset=utf-8"])["allowed-digest"]["value"]
    found = []
    request_names = set()
    answered_names = set()
    for template, item in document["paths"].items():
        for method in METHODS:
            operation = item.get(method)
            if operation is None:
                continue
            parameters = [doc.resolve(p) for p in item.get("parameters", []) + operation.get("parameters", [])]
            bodies = {}
            for media_type, content in (doc.resolve(operation.get("requestBody")) or {}).get("content", {}).items():
                for name, example in doc.examples(content).items():
                    bodies[name] = (media_type, example)
            request_names.update(bodies)
            for parameter in parameters:
                request_names.update(doc.examples(parameter))

            for status, reply in operation["responses"].items():
                reply = doc.resolve(reply)
                required = [name for name, header in (reply.get("headers") or {}).items()
                            if doc.resolve(header).get("required")]
                for content_type, content in reply["content"].items():
                    for name, example in doc.examples(content).items():
                        answered_names.add(name)
                        path, headers = template, {}
                        for parameter in parameters:
                            value = doc.examples(parameter).get(name, {}).get("value")
                            if parameter["in"] == "path":
                                assert value is not None, f"{template}: no {parameter['name']} example named {name}"
                                path = path.replace("{%s}" % parameter["name"], urllib.parse.quote(value))
                            elif value is not None:
                                headers[parameter["name"]] = value
                        body = None
                        if name in bodies:
                            media_type, body_example = bodies[name]
                            headers["Content-Type"] = media_type
                            body = request_body(media_type, body_example, files)
                        expected = example["value"].replace(allowed_in_examples, ALLOWED_DIGEST)
                        found.append(Exchange(name, method.upper(), path, headers, body, int(status),
                                              content_type, expected.encode(), required))
    unanswered = request_names - answered_names
    assert not unanswered, f"request examples that no reply example answers: {sorted(unanswered)}"
    unused = set(RAW_REQUESTS) - answered_names
    assert not unused, f"raw requests for examples the document no longer has: {sorted(unused)}"
    return found


def request_body(media_type, example, files):
    if "externalValue" in example:
        # Sent byte for byte: the replies name lines and columns in it.
        with open(os.path.join(DOCS, example["externalValue"]), "rb") as f:
            return f.read()
    value = example["value"]
    if media_type != "application/json":
        return value.encode()
    if isinstance(value, dict) and value.get("path") in files:
        value = dict(value, path=files[value["path"]])
    elif isinstance(value, list) and value and value[0] in files:
        value = [files[value[0]], *value[1:]]
    return json.dumps(value).encode()


def send_http11(exchange):
    if exchange.name in RAW_REQUESTS:
        reply = raw_exchange(RAW_REQUESTS[exchange.name](exchange.method, exchange.path))
        head, _, body = reply.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return int(lines[0].split()[1]), headers, body
    connection = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        connection.request(exchange.method, exchange.path, body=exchange.body, headers=exchange.headers)
        response = connection.getresponse()
        headers = {}
        for name, value in response.getheaders():
            headers.setdefault(name.lower(), []).append(value)
        return response.status, headers, response.read()
    finally:
        connection.close()


def send_http2(exchange, scratch):
    args = ["-X", exchange.method, url(exchange.path)]
    for name, value in exchange.headers.items():
        args += ["-H", f"{name}: {value}"]
    if exchange.body is not None:
        body_file = os.path.join(scratch, "body")
        with open(body_file, "wb") as f:
            f.write(exchange.body)
        args += ["--data-binary", "@" + body_file]
    return curl(*args, http2=True)


class OpenApiExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorvex-openapi-")
        os.chmod(cls.scratch, 0o755)
        cls.exchanges = exchanges(load_document(), make_files(cls.scratch))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def replay(self, exchanges, send):
        with Service():
            for exchange in exchanges:
                with self.subTest(exchange=exchange):
                    status, headers, body = send(exchange)
                    self.assertEqual(status, exchange.status)
                    self.assertEqual(headers.get("content-type"), [exchange.content_type])
                    self.assertEqual(headers.get("content-length"), [str(len(body))])
                    for name in exchange.required_headers:
                        self.assertEqual(len(headers.get(name.lower(), [])), 1, name)
                    self.assertEqual(body, exchange.reply)
                    self.assertNotIn("server", headers)

    def test_every_operation_has_examples_of_its_replies(self):
        # The document grows with the API; the replay would not notice missing examples.
        operations = {(e.method, e.path.split("/")[1]) for e in self.exchanges}
        self.assertEqual(operations, {("GET", "ping"), ("POST", "start"), ("POST", "stop"), ("GET", "logs"),
                                      ("GET", "nothing"), ("POST", "nothing")})
        self.assertEqual({e.status for e in self.exchanges}, {200, 400, 403, 405, 413, 415, 431})

    def test_http11(self):
        self.replay(self.exchanges, send_http11)

    def test_http2_prior_knowledge(self):
        # The raw requests are HTTP/1 by nature.
        self.replay([e for e in self.exchanges if e.name not in RAW_REQUESTS],
                    lambda exchange: send_http2(exchange, self.scratch))


def documented_client():
    with open(os.path.join(DOCS, "api.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) == 1, "docs/api.md shows one Python client"
    return blocks[0]


class DocumentedClientTest(unittest.TestCase):
    def setUp(self):
        self.records = tempfile.mkdtemp(prefix="quorvex-records-")
        self.addCleanup(shutil.rmtree, self.records, ignore_errors=True)
        self.addCleanup(self.end_cores)
        self.service = Service(env={"QUORVEX_DEMO_RECORD": self.records})
        self.enterContext(self.service)

    def core_pids(self):
        return [int(name[:-5]) for name in os.listdir(self.records) if name.endswith(".json")]

    def end_cores(self):
        for pid in self.core_pids():
            if is_running(pid):
                os.kill(pid, signal.SIGKILL)

    def run_client(self, path, arg):
        return subprocess.run([sys.executable, "-c", documented_client(), path, arg], capture_output=True,
                              timeout=120)

    def test_the_session_starts_the_core_reads_its_log_and_stops_it(self):
        completed = self.run_client(DEMO_CORE, "err:hello%0A;sleep:forever")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout, b"hello\n")
        pids = self.core_pids()
        self.assertEqual(len(pids), 1)
        self.assertFalse(is_running(pids[0]), "the session stops the core it started")

    def test_the_session_starts_nothing_that_the_service_would_refuse(self):
        completed = self.run_client("/bin/true", "")
        self.assertEqual(completed.returncode, 1)
        self.assertIn(f"the helper service starts {ALLOWED_DIGEST}, not /bin/true".encode(), completed.stderr)
        self.assertEqual(self.core_pids(), [])


if __name__ == "__main__":
    unittest.main()
