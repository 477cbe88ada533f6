"""What every attack of bench/hostile-input shares: the network namespace it runs
in, the service with its memory sampler, raw HTTP/1 requests, pings, callers of
another account, and the outcome each attack fills in for the summary.
"""

import ctypes
import dataclasses
import http.client
import json
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

import benchlib

HOST, PORT = benchlib.HOST, benchlib.PORT
KIB, MIB = 1 << 10, 1 << 20
PEAK_GOAL_MIB = 64
AFTER_GOAL_MIB = 16
P99_GOAL_RATIO = 10
NETNS_MARK = "QUORVEX_HOSTILE_NETNS"
# The runner re-runs itself in its own network namespace, and runs itself as
# uid 65534 for a flood (attack 14).
RUNNER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "hostile-input")
# The rows where uid 65534 must reach `start` need a build that admits every
# caller (-DQUORVEX_ALLOWED_CALLERS=any, --helper-any); with the default policy
# uid 65534, which has no login session, gets 403 before any body is read.
NOBODY = 65534


@dataclasses.dataclass(frozen=True)
class Attack:
    """One attack: its title, the function that runs it against a fresh service,
    what it adds to the memory goal and what it adds to the summary."""
    title: str
    run: Callable
    # Given the outcome, whether the attack's own figures meet their goal too;
    # the memory goal holds for every attack.
    goal: Optional[Callable] = None
    # Given the outcome, prints the attack's own lines below the summary table.
    summary: Optional[Callable] = None
    # Acts as uid 65534 where it must reach `start`: runs against --helper-any.
    needs_any_caller: bool = False


class Context:
    """What an attack may use: the options, the demo core, a temporary folder,
    the builds, and the service started for it."""

    def __init__(self, args, workdir, helper_copy, core):
        self.args = args
        self.core = core
        self.workdir = workdir
        self.helper = helper_copy
        self.helper_any = None
        self.service = None


# ---------------------------------------------------------------- set-up


def enter_own_network_namespace():
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True, check=False).returncode != 0:
        raise SystemExit("cannot create a network namespace (run as root): refusing to run "
                         "on the machine's own loopback")
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, RUNNER, *sys.argv[1:]], env)


def adopt_orphans():
    """Cores outlive the service by design; as a subreaper this script inherits
    the ones a dead service leaves, so it can end them by PID and reap them."""
    pr_set_child_subreaper = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise SystemExit("prctl(PR_SET_CHILD_SUBREAPER) failed")


def own_children():
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(name))
    return found


def end_orphans(keep=()):
    for pid in own_children():
        if pid in keep:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def children_of(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found += [int(x) for x in listing.read().split()]
    except OSError:
        pass
    return found


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bytes_written(pid):
    try:
        with open(f"/proc/{pid}/io") as io:
            for line in io:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def memory_of(pid):
    """(VmRSS, VmHWM) in KiB in one read, or (None, None) once the process is gone."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    found[line[:5]] = int(line.split()[1])
    except OSError:
        return None, None
    return found.get("VmRSS"), found.get("VmHWM")


def mib(kib):
    return None if kib is None else kib / 1024


def fmt_mib(value):
    return "n/a" if value is None else f"{value:.1f}"


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


# ---------------------------------------------------------------- the service


class Service(benchlib.service_launcher.Service):
    """One run of the service under the stand-in manager, with a 50 ms sampler of
    the service process's own VmRSS. The service's standard error is kept for
    the report of a death; on stop, the core is stopped first, and any process
    the service left behind (adopted by this script) is killed."""

    def __init__(self, helper, rss_cap_mib):
        super().__init__(helper, stop_core=True)
        self.rss_cap_kib_ = rss_cap_mib * 1024
        self.samples = []  # (monotonic time, VmRSS KiB)
        self.capped = False
        self.last_hwm = None
        self.sampling_ = threading.Event()

    def start(self):
        try:
            super().start()
            benchlib.Client(timeout=5).request("GET", "/ping")
        except (RuntimeError, OSError, http.client.HTTPException) as error:
            self.stop()
            raise SystemExit(f"the service did not start: {error}\n" + self.stderr_tail()) from None
        self.sampling_.set()
        threading.Thread(target=self._sample, daemon=True).start()
        return self

    def _sample(self):
        next_tick = time.monotonic()
        while self.sampling_.is_set():
            rss, hwm = memory_of(self.pid)
            if rss is None:
                return
            self.samples.append((time.monotonic(), rss))
            self.last_hwm = hwm
            if rss > self.rss_cap_kib_ and self.running():
                # A shared machine has no swap: past the cap the figure says
                # enough, and the rest of the machine must keep running.
                self.capped = True
                os.kill(self.pid, signal.SIGKILL)
                return
            next_tick += 0.05
            time.sleep(max(0.0, next_tick - time.monotonic()))

    def rss(self):
        return benchlib.proc_status(self.pid, "VmRSS")

    def hwm(self):
        """VmHWM now, or the last one sampled once the process is gone."""
        return benchlib.proc_status(self.pid, "VmHWM") or self.last_hwm

    def peak_since(self, since):
        # The sample taken just before counts too: an attack that kills the
        # service within 50 ms still has a figure.
        samples = list(self.samples)
        values = [kib for t, kib in samples if t >= since]
        values += [kib for t, kib in samples if t < since][-1:]
        return max(values) if values else None

    def exit_text(self):
        """How the service ended, once the manager has reported it."""
        try:
            code = self.manager.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return "gone, exit code unknown"
        signal_line = [l for l in self.output if "died of signal" in l]
        if self.capped:
            return f"killed by this script past the RSS cap (exit code {code})"
        if signal_line:
            number = int(signal_line[-1].split()[-1])
            return f"died of signal {number} ({signal.Signals(number).name}), exit code {code}"
        return f"exited with code {code}"

    def stderr_tail(self, lines=5):
        text = self.stderr[-4096:].decode("utf-8", "replace")
        return "\n".join(text.splitlines()[-lines:])

    def core_pid(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = children_of(self.pid)
            if found:
                return found[0]
            time.sleep(0.02)
        return None

    def stop(self):
        self.sampling_.clear()
        super().stop()
        end_orphans()


# ---------------------------------------------------------------- raw HTTP/1


def h1_connect(timeout=10.0, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect((HOST, PORT))
    return sock


def status_of(head):
    try:
        return int(head.split(b"\r\n", 1)[0].split()[1])
    except (IndexError, ValueError):
        return None


def content_length_of(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return int(value.strip())
            except ValueError:
                return None
    return None


def read_reply(sock, overall=10.0):
    """Reads until the peer closes or the time is up: (status, content length,
    bytes of reply read, how it ended)."""
    deadline = time.monotonic() + overall
    head, total, ending = b"", 0, "time limit"
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, min(5.0, deadline - time.monotonic())))
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError as error:
            ending = f"error {error.__class__.__name__}"
            break
        if not chunk:
            ending = "closed"
            break
        total += len(chunk)
        if b"\r\n\r\n" not in head:
            head = (head + chunk)[:65536]
    return status_of(head), content_length_of(head), total, ending


def start_body(path, arg=""):
    return json.dumps({"path": path, "arg": arg}).encode()


def start_request_head(chunked, extra=b""):
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
            (b"Transfer-Encoding: chunked\r\n" if chunked else b"") + extra + b"\r\n")


# ---------------------------------------------------------------- figures


class Outcome:
    """What one attack cost: memory, survival, and the figures of its own in
    `extra`; `goal` is its Attack's."""

    def __init__(self, number, goal=None):
        self.number = number
        self.goal = goal
        self.idle_kib = None
        self.peak_kib = None
        self.hwm_kib = None
        self.after_kib = None
        self.survived = True
        self.death = None
        self.notes = []
        self.extra = {}

    def note(self, text):
        self.notes.append(text)
        print(f"    {text}", flush=True)

    @property
    def memory_goal_met(self):
        return (self.survived and self.peak_kib is not None and self.after_kib is not None and
                mib(self.peak_kib) <= PEAK_GOAL_MIB and mib(self.after_kib) <= AFTER_GOAL_MIB)

    @property
    def p99_ratio(self):
        idle, during = self.extra.get("idle_p99"), self.extra.get("p99")
        return during / idle if idle and during else None

    @property
    def goal_met(self):
        met = self.memory_goal_met
        if self.goal is not None:
            met = met and self.goal(self)
        return met


def run_threads(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    return threads


def join_all(threads, timeout):
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return sum(thread.is_alive() for thread in threads)


def ping_loop(stop, latencies, errors, interval):
    client = benchlib.Client(timeout=5)
    next_at = time.monotonic()
    while not stop.is_set():
        began = time.perf_counter()
        try:
            client.request("GET", "/ping")
            latencies.append(time.perf_counter() - began)
        except Exception:  # noqa: BLE001 - a failed ping is a figure, not a crash
            errors.append(time.perf_counter() - began)
            client.close()
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))
    client.close()


def fmt_ms(seconds):
    return "n/a" if seconds is None else f"{seconds * 1e3:.2f} ms"


# ---------------------------------------------------------------- callers


def as_nobody(*command):
    """A command run as uid/gid 65534 without supplementary groups."""
    return ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups", *command]


def curl_as_nobody(method, path, body=None, timeout=10):
    """(status, body, seconds) of one request that uid 65534 makes with curl."""
    command = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(timeout),
               "-X", method, f"http://{HOST}:{PORT}{path}"]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", body]
    began = time.monotonic()
    completed = subprocess.run(as_nobody(*command), capture_output=True, timeout=timeout + 5,
                               check=False)
    took = time.monotonic() - began
    text, _, code = completed.stdout.decode("utf-8", "replace").rpartition("\n")
    try:
        return int(code), text, took
    except ValueError:
        return None, completed.stderr.decode("utf-8", "replace").strip(), took


def build_note(ctx, needs_any):
    if not needs_any:
        return "build: --helper (default caller policy)"
    if ctx.args.helper_any:
        return f"build: --helper-any {ctx.args.helper_any} (QUORVEX_ALLOWED_CALLERS=any)"
    return ("build: --helper (default caller policy; no --helper-any given, so uid 65534 may "
            "get 403 where it should reach start)")
