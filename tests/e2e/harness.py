"""Starts the real service under the project's stand-in service manager and talks
to it with real clients. Every test module that drives the binary uses this."""

import hashlib
import http.client
import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time

HOST = "127.0.0.1"
PORT = 47890

HELPER = os.environ["QUORVEX_HELPER"]
DEMO_CORE = os.environ["QUORVEX_DEMO_CORE"]
SERVICE_MANAGER = os.environ["QUORVEX_SERVICE_MANAGER"]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# The build allows the demo core unless told otherwise.
ALLOWED_DIGEST = os.environ.get("QUORVEX_EXPECTED_DIGEST") or sha256_of(DEMO_CORE)


def port_is_free():
    with socket.socket() as s:
        return s.connect_ex((HOST, PORT)) != 0


def is_running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        # ProcessLookupError: reaped between the open and the read.
        return False


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Service:
    """The service under the stand-in manager. Use as a context manager."""

    def __init__(self, program=HELPER, args=(), env=None, manager_args=(), pass_fds=()):
        self.program = program
        self.args = list(args)
        self.env = dict(os.environ, **(env or {}))
        self.manager_args = list(manager_args)  # options of the stand-in manager
        self.pass_fds = tuple(pass_fds)  # descriptors the manager inherits (for --stored-fd)
        self.process = None
        self.lines = queue.Queue()
        self.output = []  # every line the manager printed
        self.notifications = []
        self.stderr = b""
        self.exit_code = None
        self.service_pid = None

    # -- lifecycle ---------------------------------------------------------
    def start(self, wait_ready=True, wait_listening=True, require_free_port=True):
        if require_free_port and not wait_until(port_is_free, timeout=15):
            raise RuntimeError("127.0.0.1:47890 is still taken by another process")
        self.process = subprocess.Popen(
            [SERVICE_MANAGER, "--quiet", *self.manager_args, self.program, *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, pass_fds=self.pass_fds)
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        if wait_ready:
            self.wait_for_notification("READY=1")
        if wait_listening and not wait_until(lambda: not port_is_free(), timeout=10):
            raise RuntimeError("the service never listened")
        return self

    def _read_stdout(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            prefix = "service-manager: notify: "
            if line.startswith("service-manager: service pid "):
                self.service_pid = int(line.rsplit(" ", 1)[1])
            if line.startswith(prefix):
                self.notifications.append(line[len(prefix):].split(" | "))
            self.output.append(line)
            self.lines.put(line)

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_for_notification(self, field, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(field in n for n in self.notifications):
                return
            try:
                self.lines.get(timeout=0.05)
            except queue.Empty:
                pass
            if self.process.poll() is not None and not any(field in n for n in self.notifications):
                time.sleep(0.1)
                if not any(field in n for n in self.notifications):
                    raise RuntimeError(f"the service ended before {field}: {self.stderr!r}")
        raise RuntimeError(f"no {field} notification")

    def wait(self, timeout=15):
        self.exit_code = self.process.wait(timeout=timeout)
        self._stderr_reader.join(timeout=5)
        return self.exit_code

    def terminate(self, timeout=15):
        """SIGTERM through the manager, as a service manager stops a service."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        manager_was_running = self.process and self.process.poll() is None
        if manager_was_running:
            self.process.kill()
            self.process.wait()
        # The manager's death does not take the service with it: end the one this
        # manager started, by its pid. A manager that ended by itself has reaped
        # its service, whose pid may belong to someone else by now.
        if manager_was_running and self.service_pid is not None:
            try:
                os.kill(self.service_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(port_is_free, timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            if self.process.poll() is None:
                self.terminate()
        finally:
            self.kill()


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
