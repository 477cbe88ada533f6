"""Starts the real service under the project's stand-in service manager (with the
launcher in tests/support, shared with the benchmarks) and talks to it with real
clients. Every test module that drives the binary uses this."""

import http.client
import json
import os
import socket
import subprocess
import sys

# The service launcher is shared with the benchmarks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import service_launcher  # noqa: E402
from service_launcher import HOST, PORT, is_running, port_is_free, sha256_of, wait_until  # noqa: E402,F401

HELPER = os.environ["QUORVEX_HELPER"]
DEMO_CORE = os.environ["QUORVEX_DEMO_CORE"]

# The build allows the demo core unless told otherwise.
ALLOWED_DIGEST = os.environ.get("QUORVEX_EXPECTED_DIGEST") or sha256_of(DEMO_CORE)


class Service(service_launcher.Service):
    """The service under the stand-in manager: this build's, unless told otherwise.
    Use as a context manager."""

    def __init__(self, program=HELPER, args=(), **options):
        super().__init__(program, args, **options)


def request(method, path, body=None, headers=None, version=11, timeout=30):
    """One request on a new connection with http.client; returns (status, headers, body)."""
    connection = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    if version == 10:
        connection._http_vsn, connection._http_vsn_str = 10, "HTTP/1.0"
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def start_core(path, arg, **kwargs):
    status, headers, body = request("POST", "/start", json.dumps({"path": path, "arg": arg}),
                                    {"Content-Type": "application/json"}, **kwargs)
    return status, body.decode("utf-8")


def raw_exchange(data, read_until_close=True, timeout=10):
    """Sends raw bytes and returns everything the service sends back until it closes."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)


def curl(*args, http2=False, timeout=30):
    """Runs curl; returns (status, headers dict with lowercase names, body bytes)."""
    command = ["curl", "-sS", "-o", "-", "-D", "/dev/stderr", "--max-time", str(timeout)]
    if http2:
        command.append("--http2-prior-knowledge")
    completed = subprocess.run(command + list(args), capture_output=True, check=True, timeout=timeout + 5)
    status = None
    headers = {}
    for line in completed.stderr.decode("latin-1").split("\r\n"):
        if line.startswith("HTTP/"):
            status = int(line.split()[1])
            headers = {}
        elif ":" in line:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, completed.stdout


def url(path):
    return f"http://{HOST}:{PORT}{path}"
