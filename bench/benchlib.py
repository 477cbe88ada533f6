"""Shared pieces of the hand-run benchmarks: one service instance under the
stand-in service manager, a small keep-alive HTTP client, and figures.

Every benchmark copies the service and the demo core into a temporary folder
first, so that a rebuild of the build tree during a run changes nothing, and
ends everything it started (the service, and any core the service left behind,
since a core outlives the service by design).
"""

import argparse
import hashlib
import http.client
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 47890
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANAGER = os.path.join(ROOT, "tools", "service-manager")
DEFAULT_BINARY = os.environ.get("QUORVEX_HELPER", os.path.join(ROOT, "build", "quorvex-helper"))


def argument_parser(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--binary", default=DEFAULT_BINARY,
                        help="the service executable (env QUORVEX_HELPER; "
                             "default: %(default)s)")
    parser.add_argument("--demo-core", default=os.environ.get("QUORVEX_DEMO_CORE"),
                        help="the demo core the service was built with "
                             "(env QUORVEX_DEMO_CORE; default: demo-core next to --binary)")
    return parser


def exit_on_signals():
    """SIGTERM and SIGINT unwind the stack, so every finally block runs."""
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)


def port_in_use(port):
    listing = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                             text=True, check=False).stdout
    return bool(listing.strip())


def median(values):
    return statistics.median(values)


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def proc_status(pid, field):
    """A /proc/<pid>/status memory field in KiB, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def kib_text(kib):
    return "n/a" if kib is None else f"{kib / 1024:.1f} MiB ({kib} KiB)"


class Client:
    """One kept-alive HTTP/1.1 connection to the service."""

    def __init__(self, timeout=60.0):
        self.timeout_ = timeout
        self.connection_ = None

    def request(self, method, path, body=None, headers=None):
        for attempt in (0, 1):
            if self.connection_ is None:
                self.connection_ = http.client.HTTPConnection(HOST, PORT, timeout=self.timeout_)
            try:
                self.connection_.request(method, path, body=body, headers=headers or {})
                reply = self.connection_.getresponse()
                data = reply.read()
                if reply.will_close:
                    self.close()
                return reply.status, data
            except (ConnectionError, http.client.HTTPException):
                self.close()
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")

    def start(self, path, arg):
        import json
        body = json.dumps({"path": path, "arg": arg}).encode()
        return self.request("POST", "/start", body, {"Content-Type": "application/json"})

    def stop(self):
        return self.request("POST", "/stop")

    def logs(self):
        return self.request("GET", "/logs")[1]

    def close(self):
        if self.connection_ is not None:
            self.connection_.close()
            self.connection_ = None


def last_entry(logs_body):
    """The newest entry of a logs reply: entries are joined by a line feed and
    each ends with its own line feed."""
    text = logs_body.decode("utf-8", "replace")
    if not text:
        return ""
    entries = text.split("\n\n")
    return entries[-1].rstrip("\n")


class Service:
    """The service under the stand-in manager, with copies of its binaries."""

    def __init__(self, binary, demo_core):
        self.binary_ = os.path.abspath(binary)
        source_core = demo_core or os.path.join(os.path.dirname(self.binary_), "demo-core")
        self.folder_ = tempfile.mkdtemp(prefix="quorvex-bench-")
        self.service_copy_ = os.path.join(self.folder_, "quorvex-helper")
        self.core_ = os.path.join(self.folder_, "demo-core")
        shutil.copy2(self.binary_, self.service_copy_)
        shutil.copy2(source_core, self.core_)
        self.manager_ = None
        self.pid = None
        self.stdout_lines = queue.Queue()
        self.reader_ = None

    @property
    def core_path(self):
        return self.core_

    def start(self):
        if port_in_use(PORT):
            raise SystemExit(f"something already listens on {HOST}:{PORT}; not starting")
        self.manager_ = subprocess.Popen([MANAGER, "--quiet", self.service_copy_],
                                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        # The service and the cores it starts inherit this pipe as their standard
        # output; one thread reads it for as long as it is open.
        self.reader_ = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader_.start()
        deadline = time.monotonic() + 15
        while self.pid is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.manager_.poll() is not None:
                raise SystemExit("the service did not report READY=1")
            try:
                line = self.stdout_lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if "READY=1" in line:
                for piece in line.split("|"):
                    piece = piece.strip()
                    if piece.startswith("MAINPID="):
                        self.pid = int(piece.split("=", 1)[1])
                if self.pid is None:
                    raise SystemExit("READY=1 came without MAINPID")
        # The running report goes out before the listener is set up: wait for it.
        while True:
            try:
                Client(timeout=5).request("GET", "/ping")
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline or self.manager_.poll() is not None:
                    raise SystemExit("the service reported READY=1 but never listened")
                time.sleep(0.005)
        return self

    def _read_stdout(self):
        for raw in self.manager_.stdout:
            self.stdout_lines.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def check_digest(self):
        status, body = Client(timeout=5).request("GET", "/ping")
        allowed = body.decode()
        actual = sha256_file(self.core_)
        if status != 200 or allowed != actual:
            raise SystemExit(f"the service allows {allowed}, but the demo core is {actual}: "
                             "pass the demo core it was built with (--demo-core)")
        return allowed

    def core_pids(self):
        """Processes running our copy of the demo core (only we start it)."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/exe") == self.core_:
                    found.append(int(name))
            except OSError:
                continue
        return found

    def stop(self):
        if self.manager_ is not None and self.manager_.poll() is None:
            try:
                Client(timeout=5).stop()
            except OSError:
                pass
            self.manager_.send_signal(signal.SIGTERM)
            try:
                self.manager_.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.manager_.kill()
                self.manager_.wait()
        for pid in self.core_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder_, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_exc):
        self.stop()


def header(title, service):
    print(f"== {title}")
    print(f"service binary: {service.binary_} (run from a copy; pid {service.pid})")
    print(f"machine: {os.cpu_count()} logical CPUs; load average at start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    sys.stdout.flush()
