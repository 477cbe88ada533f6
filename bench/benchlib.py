"""Shared pieces of the hand-run benchmarks: the service as they all run it, a
small keep-alive HTTP client, and figures. The service is launched by
tests/support/service_launcher.py, which the end-to-end tests use too.

Every benchmark runs copies of the service and of the demo core from a temporary
folder, so that a rebuild of the build tree during a run changes nothing, and
ends everything it started (the service, and any core the service left behind,
since a core outlives the service by design).
"""

import argparse
import http.client
import os
import signal
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The service launcher is shared with the end-to-end tests.
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import service_launcher  # noqa: E402
from service_launcher import HOST, PORT, port_in_use, sha256_of, wait_until  # noqa: E402,F401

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


def median(values):
    return statistics.median(values)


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


class Service(service_launcher.Service):
    """The service as every benchmark runs it: under the stand-in manager, from
    copies of both binaries, its standard error on the terminal, the core
    stopped before the service. Its pid is `pid`; `lines` holds the standard
    output it and its cores write, `core_path` the copy of the demo core."""

    def __init__(self, binary, demo_core):
        super().__init__(os.path.abspath(binary), demo_core=demo_core, run_from_copy=True,
                         stop_core=True, capture_stderr=False)

    def start(self):
        super().start()
        # The running report comes only once the listener accepts; a first
        # request shows that it also answers.
        try:
            Client(timeout=5).request("GET", "/ping")
        except BaseException:
            self.stop()
            raise
        return self

    def check_digest(self):
        status, body = Client(timeout=5).request("GET", "/ping")
        allowed = body.decode()
        actual = sha256_of(self.core_path)
        if status != 200 or allowed != actual:
            raise SystemExit(f"the service allows {allowed}, but the demo core is {actual}: "
                             "pass the demo core it was built with (--demo-core)")
        return allowed


def header(title, service):
    print(f"== {title}")
    print(f"service binary: {service.program} (run from a copy; pid {service.pid})")
    print(f"machine: {os.cpu_count()} logical CPUs; load average at start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    sys.stdout.flush()
