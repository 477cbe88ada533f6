"""Starts the real service under the stand-in service manager (tools/service-manager)
and ends it, with the process and port checks that go with it. The end-to-end
tests (through tests/e2e/harness.py) and the benchmarks (through bench/benchlib.py)
both launch the service with this; each puts this folder on its import path.

Standard library only: the benchmarks run it with any Python 3 on the machine."""

import hashlib
import http.client
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 47890

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The test build names the manager of its own source tree; anyone else gets this tree's.
SERVICE_MANAGER = os.environ.get("QUORVEX_SERVICE_MANAGER") or os.path.join(ROOT, "tools", "service-manager")

NOTIFY_PREFIX = "service-manager: notify: "
SERVICE_PID_PREFIX = "service-manager: service pid "


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Whether `predicate` held within `timeout` seconds, asked every `interval`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def is_running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        # ProcessLookupError: reaped between the open and the read.
        return False


def parent_of(pid):
    """The parent's pid, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None


def port_in_use(port=PORT):
    """Whether something accepts connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection((HOST, port), timeout=5):
            return True
    except socket.timeout:
        return True  # a listener whose queue is full still holds the port
    except OSError:
        return False


def port_is_free(port=PORT):
    return not port_in_use(port)


def pids_running(executable):
    """Processes whose program is the file `executable` (an absolute path)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") == executable:
                found.append(int(name))
        except OSError:
            continue
    return found


class Service:
    """The service under the stand-in manager, started and ended by this process.
    Use as a context manager, or call start() and stop().

    program, args     what the manager runs (a wrapper such as prlimit may come
                      first, with the service among its arguments)
    manager_args      options of the stand-in manager, after --quiet
    quiet             pass --quiet, so that the manager prints no banner for people
    env               variables added to this process's environment
    pass_fds          descriptors the manager inherits (for --stored-fd)
    capture_stderr    keep the service's standard error in `stderr` (bytes);
                      otherwise it goes where this process's goes
    run_from_copy     run copies of `program` and of the demo core from a
                      temporary folder, so that a rebuild of the build tree
                      changes nothing; on stop, every process still running
                      that copy of the core is killed and the folder deleted
    demo_core         the demo core (`core_path`); with run_from_copy, the one to
                      copy (default: demo-core next to program)
    stop_core         POST /stop before the service is stopped: a core outlives
                      the service by design

    The manager's standard output, which the service and its cores inherit, is
    read line by line into `output` (all of it), `lines` (a queue to consume),
    `notifications` (each one a list of its fields) and `pid` (the service's pid
    as the manager last reported it)."""

    def __init__(self, program, args=(), *, manager_args=(), quiet=True, env=None, pass_fds=(),
                 capture_stderr=True, run_from_copy=False, demo_core=None, stop_core=False):
        self.program = program
        self.args = list(args)
        self.manager_args = list(manager_args)
        self.quiet = quiet
        self.env = dict(os.environ, **(env or {}))
        self.pass_fds = tuple(pass_fds)
        self.capture_stderr = capture_stderr
        self.stop_core = stop_core
        self.folder = None
        self.executable = program
        self.core_path = demo_core
        if run_from_copy:
            source_core = demo_core or os.path.join(os.path.dirname(os.path.abspath(program)), "demo-core")
            self.folder = tempfile.mkdtemp(prefix="quorvex-service-")
            self.executable = os.path.join(self.folder, os.path.basename(program))
            self.core_path = os.path.join(self.folder, "demo-core")
            try:
                shutil.copy2(program, self.executable)
                shutil.copy2(source_core, self.core_path)
            except OSError:
                shutil.rmtree(self.folder, ignore_errors=True)
                raise
        self.manager = None
        self.pid = None
        self.lines = queue.Queue()
        self.output = []
        self.notifications = []
        self.exit_code = None
        self._stderr = bytearray()
        self._stderr_reader = None

    @property
    def stderr(self):
        return bytes(self._stderr)

    # -- lifecycle ---------------------------------------------------------
    def start(self, wait_ready=True, wait_listening=True, require_free_port=True):
        """Starts the manager; waits for READY=1 and then for the listener. On
        a failure, ends whatever it started before raising."""
        if require_free_port and not wait_until(port_is_free, timeout=15):
            raise RuntimeError(f"{HOST}:{PORT} is still taken by another process")
        command = [SERVICE_MANAGER, *(["--quiet"] if self.quiet else []), *self.manager_args,
                   self.executable, *self.args]
        self.manager = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if self.capture_stderr else None, env=self.env, pass_fds=self.pass_fds)
        # The cores inherit standard output too: it may stay open after the
        # service ends, so its reader is never waited for.
        threading.Thread(target=self._read_stdout, daemon=True).start()
        if self.capture_stderr:
            self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self._stderr_reader.start()
        try:
            if wait_ready:
                self.wait_for_notification("READY=1")
            if wait_listening and not wait_until(port_in_use, timeout=10):
                raise RuntimeError("the service never listened")
        except BaseException:
            self.stop()
            raise
        return self

    def _read_stdout(self):
        for raw in self.manager.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith(SERVICE_PID_PREFIX):
                self.pid = int(line[len(SERVICE_PID_PREFIX):])
            if line.startswith(NOTIFY_PREFIX):
                self.notifications.append(line[len(NOTIFY_PREFIX):].split(" | "))
            self.output.append(line)
            self.lines.put(line)

    def _read_stderr(self):
        for chunk in iter(lambda: self.manager.stderr.read1(65536), b""):
            self._stderr += chunk

    def notified(self, field):
        return any(field in n for n in self.notifications)

    def wait_for_notification(self, field, timeout=15):
        wait_until(lambda: self.notified(field) or self.manager.poll() is not None, timeout=timeout)
        if self.notified(field):
            return
        if self.manager.poll() is not None:
            # The manager prints a datagram's fields before it exits; the reader
            # may not have taken that line yet.
            if wait_until(lambda: self.notified(field), timeout=0.5):
                return
            if self._stderr_reader is not None:
                self._stderr_reader.join(timeout=5)
            raise RuntimeError(f"the service ended before {field}: {self.stderr!r}")
        raise RuntimeError(f"no {field} notification")

    def running(self):
        """Whether the service this manager started still runs: the pid is
        checked to be the manager's child, so that a reused pid never counts."""
        return (self.manager is not None and self.manager.poll() is None and self.pid is not None
                and parent_of(self.pid) == self.manager.pid)

    def wait(self, timeout=15):
        self.exit_code = self.manager.wait(timeout=timeout)
        if self._stderr_reader is not None:
            self._stderr_reader.join(timeout=5)
        return self.exit_code

    def terminate(self, timeout=15):
        """SIGTERM through the manager, as a service manager stops a service."""
        if self.manager.poll() is None:
            self.manager.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        """Kills the manager and the service by their pids, if the manager still runs."""
        if self.manager is not None and self.manager.poll() is None:
            # The manager's death does not take the service with it: end the one
            # this manager started, by its pid, known to be its child while the
            # manager runs. A manager that ended by itself has reaped its
            # service, whose pid may belong to someone else by now.
            service = self.pid if self.running() else None
            self.manager.kill()
            self.manager.wait()
            if service is not None:
                try:
                    os.kill(service, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        wait_until(port_is_free, timeout=10)

    def stop(self, timeout=15):
        """Ends everything this instance started, whatever state it is in: the
        core when asked (stop_core), the service through its manager (SIGTERM),
        then by force whatever still runs, then the copies. Returns whether the
        service ended on SIGTERM within `timeout` seconds (or had ended before)."""
        ended = True
        try:
            if self.manager is not None and self.manager.poll() is None:
                if self.stop_core and self.running():
                    self._ask_to_stop_core()
                try:
                    self.terminate(timeout)
                except subprocess.TimeoutExpired:
                    ended = False
        finally:
            self.kill()
            if self.folder is not None:
                for pid in pids_running(self.core_path):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                shutil.rmtree(self.folder, ignore_errors=True)
        return ended

    @staticmethod
    def _ask_to_stop_core():
        connection = http.client.HTTPConnection(HOST, PORT, timeout=5)
        try:
            connection.request("POST", "/stop")
            connection.getresponse().read()
        except (OSError, http.client.HTTPException):
            pass  # a broken service must still be stopped
        finally:
            connection.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *_exc):
        if not self.stop() and exc_type is None:
            raise RuntimeError("the service did not end within 15 s of SIGTERM; it was killed")
