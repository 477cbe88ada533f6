"""The descriptor store across a restart of the service, under the stand-in
manager: what the manager passes at start-up arrives from descriptor 3 on,
close-on-exec, and goes back to the store on Stop; what was passed to another
process is left alone. And, once the core control hands its core over, a core
that outlives a stop and a restart."""

import glob
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import DEMO_CORE, HELPER, Service, is_running, request, start_core, wait_until

O_CLOEXEC = 0o2000000
NAMES = ["core-process", "core-stderr"]


def fdinfo(pid, descriptor):
    """The fields of /proc/PID/fdinfo/N as a dict of texts."""
    with open(f"/proc/{pid}/fdinfo/{descriptor}") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def same_file(pid, descriptor, own_descriptor):
    mine = os.fstat(own_descriptor)
    theirs = os.stat(f"/proc/{pid}/fd/{descriptor}")
    return (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino)


def count(service, field):
    return sum(field in n for n in service.notifications)


class QuietCore:
    """A demo core started by the test itself, as an earlier instance of the
    service would have left it: a pidfd of it and the read end of its stderr."""

    def __enter__(self):
        self.process = subprocess.Popen([DEMO_CORE, "sleep:forever"], stderr=subprocess.PIPE)
        self.pidfd = os.pidfd_open(self.process.pid)
        self.stderr = self.process.stderr.fileno()
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        os.close(self.pidfd)
        self.process.stderr.close()

    def manager_args(self):
        return ["--fd-store-max", "2",
                "--stored-fd", f"core-process={self.pidfd}", "--stored-fd", f"core-stderr={self.stderr}"]


class DescriptorStoreTest(unittest.TestCase):
    def assert_holds_the_core(self, service, core):
        """The service holds the core's pidfd as descriptor 3 and its pipe as 4,
        both close-on-exec."""
        pid = service.pid
        self.assertEqual(fdinfo(pid, 3).get("Pid"), str(core.process.pid))
        self.assertTrue(same_file(pid, 4, core.stderr))
        for descriptor in (3, 4):
            self.assertTrue(int(fdinfo(pid, descriptor)["flags"], 8) & O_CLOEXEC, descriptor)

    def test_stored_descriptors_survive_a_restart(self):
        with QuietCore() as core:
            with Service(manager_args=core.manager_args(), pass_fds=(core.pidfd, core.stderr)) as service:
                self.assertIn("service-manager: passing 2 stored descriptors: core-process core-stderr",
                              service.output)
                self.assert_holds_the_core(service, core)
                first = service.pid

                # Restart: on Stop the service hands the same core back, in
                # place of what the store held; the next instance gets it.
                # Each instance also puts the core it adopted back into the
                # store alone, so that a crash would not lose it: every
                # instance's start and the stop replace the store's core.
                service.manager.send_signal(signal.SIGUSR1)
                self.assertTrue(wait_until(lambda: count(service, "READY=1") == 2, timeout=15), service.output)
                self.assertNotEqual(service.pid, first)
                replaced = [["FDSTOREREMOVE=1", "FDNAME=core-process"],
                            ["FDSTOREREMOVE=1", "FDNAME=core-stderr"],
                            ["FDSTORE=1", "FDNAME=core-process"],
                            ["FDSTORE=1", "FDNAME=core-stderr"]]
                handed = lambda: [n for n in service.notifications if n[0] in ("FDSTOREREMOVE=1", "FDSTORE=1")]
                self.assertTrue(wait_until(lambda: len(handed()) == 12, timeout=10), handed())
                self.assertEqual(handed(), replaced * 3)
                # Handed back before STOPPING=1 and the exit.
                stopping = next(i for i, n in enumerate(service.notifications) if n[0] == "STOPPING=1")
                stores = [i for i, n in enumerate(service.notifications) if n[0] == "FDSTORE=1"]
                self.assertLess(stores[3], stopping, "the stop's hand-over")
                self.assertGreater(stores[4], stopping, "the next instance's adoption")
                self.assertEqual(service.output.count(
                    "service-manager: passing 2 stored descriptors: core-process core-stderr"), 2)
                self.assert_holds_the_core(service, core)
                self.assertEqual(request("GET", "/ping")[0], 200)
                self.assertTrue(is_running(core.process.pid))

    def test_a_stop_without_a_stored_core_stores_nothing(self):
        with Service(manager_args=["--fd-store-max", "2"]) as service:
            self.assertEqual(service.terminate(), 0)
            self.assertEqual([n[0] for n in service.notifications], ["READY=1", "STOPPING=1"])
            self.assertFalse(any(line.startswith("service-manager: stored") for line in service.output))

    def test_half_a_core_is_not_adopted_but_handed_back_removed(self):
        # Only the pipe: nothing to adopt; the stop clears the name from the store.
        with QuietCore() as core:
            args = ["--fd-store-max", "2", "--stored-fd", f"core-stderr={core.stderr}"]
            with Service(manager_args=args, pass_fds=(core.stderr,)) as service:
                self.assertEqual(service.terminate(), 0)
                handed = [n for n in service.notifications if n[0] in ("FDSTOREREMOVE=1", "FDSTORE=1")]
                self.assertEqual(handed, [["FDSTOREREMOVE=1", "FDNAME=core-process"],
                                          ["FDSTOREREMOVE=1", "FDNAME=core-stderr"]])
                self.assertIn("service-manager: removed core-stderr", service.output)

    def test_descriptors_passed_to_another_process_are_left_alone(self):
        # LISTEN_PID names another process: the descriptors are not the
        # service's to take, mark or hand back.
        with QuietCore() as core, tempfile.TemporaryDirectory() as directory:
            notify_path = os.path.join(directory, "notify")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                notify.bind(notify_path)
                notify.settimeout(15)
                env = dict(os.environ, NOTIFY_SOCKET=notify_path, LISTEN_PID="1", LISTEN_FDS="2",
                           LISTEN_FDNAMES=":".join(NAMES))
                pid = os.posix_spawn(HELPER, [HELPER], env, setsid=True, file_actions=[
                    (os.POSIX_SPAWN_DUP2, core.pidfd, 3), (os.POSIX_SPAWN_DUP2, core.stderr, 4)])
                try:
                    self.assertEqual(notify.recv(4096).split(b"\n")[0], b"READY=1")
                    for descriptor in (3, 4):
                        self.assertFalse(int(fdinfo(pid, descriptor)["flags"], 8) & O_CLOEXEC, descriptor)
                    self.assertEqual(fdinfo(pid, 3).get("Pid"), str(core.process.pid))
                    os.kill(pid, signal.SIGTERM)
                    self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)
                    pid = None
                    notify.settimeout(0)
                    rest = []
                    while True:
                        try:
                            rest.append(notify.recv(4096))
                        except BlockingIOError:
                            break
                    self.assertEqual(rest, [b"STOPPING=1"])
                finally:
                    if pid is not None:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)


class ManagerThatStopsReadingTest(unittest.TestCase):
    """A manager that has stopped reading its notification socket: the socket's
    queue fills, and every later report (store, removal, watchdog, stop) finds no
    room. Starts and stops answer all the same, and the service says once, not
    once per report, that the store could not be updated."""

    def test_starts_and_stops_answer_when_the_manager_stops_reading(self):
        # READY=1 is the one notification the manager reads. The watchdog's
        # reports, every half second, fail too and must add no line of their own.
        manager_args = ["--fd-store-max", "2", "--stop-reading-after", "1", "--watchdog-usec", "1000000"]
        with Service(manager_args=manager_args) as service:
            self.assertIn("service-manager: stopped reading notifications", service.output)
            # Each start stores the core's two descriptors and each stop removes
            # them: far more datagrams than the queue holds.
            for _ in range(8):
                self.assertEqual(start_core(DEMO_CORE, "sleep:forever", timeout=30), (200, ""))
                self.assertEqual(request("POST", "/stop", timeout=30)[:3:2], (200, b""))
            self.assertEqual(request("GET", "/ping")[0], 200)
            self.assertEqual(service.terminate(), 0)
            lines = service.stderr.decode("utf-8", "replace").splitlines()
            said = [line for line in lines if "store could not be updated" in line]
            self.assertEqual(len(said), 1, lines)
            self.assertTrue(said[0].startswith("Descriptor store: "), said)


def ticks(n, every_ms):
    """A demo-core script that writes "tick K" to standard error every few ms."""
    return ";".join(["pid"] + [f"err:tick {k}%0A;sleep:{every_ms}" for k in range(n)])


class CoreOutlivesARestartTest(unittest.TestCase):
    """A running core outlives a stop of the service although it keeps writing
    to standard error, and the next instance adopts it: logs go on, stop ends it,
    and the next start replaces it."""

    def test_core_survives_stop_and_is_adopted_after_start(self):
        with tempfile.TemporaryDirectory() as records:
            def core_pids():
                return [int(os.path.basename(p)[:-5]) for p in glob.glob(os.path.join(records, "*.json"))]

            try:
                with Service(manager_args=["--fd-store-max", "2"], env={"QUORVEX_DEMO_RECORD": records}) as service:
                    self.assertEqual(start_core(DEMO_CORE, ticks(600, 100)), (200, ""))
                    self.assertTrue(wait_until(lambda: len(core_pids()) == 1, timeout=15))
                    core = core_pids()[0]

                    # Stop, as `systemctl stop` on a unit that keeps its store.
                    service.manager.send_signal(signal.SIGUSR2)
                    self.assertTrue(wait_until(lambda: any("exited with code 0" in line for line in service.output),
                                               timeout=15), service.output)
                    self.assertIn("service-manager: stored core-process", service.output)
                    self.assertIn("service-manager: stored core-stderr", service.output)
                    time.sleep(3)  # the core writes a line every 100 ms meanwhile
                    self.assertTrue(is_running(core))

                    service.manager.send_signal(signal.SIGUSR1)
                    self.assertTrue(wait_until(lambda: sum("READY=1" in n for n in service.notifications) == 2,
                                               timeout=15), service.output)
                    # Lines written after the adoption reach the new instance's ring.
                    seen = request("GET", "/logs")[2].decode()
                    self.assertTrue(wait_until(lambda: request("GET", "/logs")[2].decode() != seen, timeout=10))
                    self.assertTrue(is_running(core))

                    self.assertEqual(request("POST", "/stop")[2], b"")
                    self.assertTrue(wait_until(lambda: not is_running(core), timeout=15))

                    self.assertEqual(start_core(DEMO_CORE, "sleep:forever"), (200, ""))
                    self.assertTrue(wait_until(lambda: len(core_pids()) == 2, timeout=15))
                    running = [pid for pid in core_pids() if is_running(pid)]
                    self.assertEqual(len(running), 1, running)
                    request("POST", "/stop")
            finally:
                # Ours alone, by pid: the cores this test started, whatever failed.
                for pid in core_pids():
                    if is_running(pid):
                        os.kill(pid, signal.SIGKILL)


def ignored_signals(pid):
    """The set of signal numbers that PID ignores, from /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        mask = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
    return {number for number in range(1, 65) if mask & (1 << (number - 1))}


class WritingCoreOutlivesAStopWithoutStoreTest(unittest.TestCase):
    """A manager that keeps nothing of the service (no descriptor store): the
    read end of the core's pipe goes with the service, and the core, which
    writes a line every 100 ms, meets a pipe nobody reads. It starts with
    SIGPIPE ignored, so its writes fail and it goes on."""

    def test_core_writing_to_a_pipe_nobody_reads_goes_on(self):
        with tempfile.TemporaryDirectory() as records:
            def core_pids():
                return [int(os.path.basename(p)[:-5]) for p in glob.glob(os.path.join(records, "*.json"))]

            try:
                with Service(env={"QUORVEX_DEMO_RECORD": records}) as service:
                    self.assertEqual(start_core(DEMO_CORE, "count:-1:100"), (200, ""))
                    self.assertTrue(wait_until(lambda: len(core_pids()) == 1, timeout=15))
                    core = core_pids()[0]
                    self.assertIn(signal.SIGPIPE, ignored_signals(core))

                    service.manager.send_signal(signal.SIGUSR2)
                    self.assertTrue(wait_until(lambda: any("exited with code 0" in line for line in service.output),
                                               timeout=15), service.output)
                    # Nothing reads the pipe now: twenty writes fail meanwhile.
                    time.sleep(2)
                    self.assertTrue(is_running(core))

                    # The next instance leaves a core it cannot tell from a
                    # stranger's alone (no store, no unit of its own), and a
                    # start replaces nothing it does not hold.
                    service.manager.send_signal(signal.SIGUSR1)
                    self.assertTrue(wait_until(lambda: count(service, "READY=1") == 2, timeout=15), service.output)
                    self.assertTrue(is_running(core))
            finally:
                for pid in core_pids():
                    if is_running(pid):
                        os.kill(pid, signal.SIGKILL)


class CoreOutlivesACrashTest(unittest.TestCase):
    """The service killed as a crash or an out-of-memory kill would end it: the
    manager restarts it, the new instance adopts the core from the store with
    its pipe, and what the core wrote in between reaches the new ring."""

    def test_a_killed_service_leaves_its_core_in_the_next_instances_hands(self):
        with tempfile.TemporaryDirectory() as records:
            def core_pids():
                return [int(os.path.basename(p)[:-5]) for p in glob.glob(os.path.join(records, "*.json"))]

            def ticks_in_logs():
                return [int(line[5:]) for line in request("GET", "/logs")[2].decode().split("\n")
                        if line.startswith("tick ")]

            manager_args = ["--fd-store-max", "2", "--restart-on-failure"]
            try:
                with Service(manager_args=manager_args, env={"QUORVEX_DEMO_RECORD": records}) as service:
                    self.assertEqual(start_core(DEMO_CORE, ticks(600, 20)), (200, ""))
                    self.assertTrue(wait_until(lambda: len(core_pids()) == 1, timeout=15))
                    core = core_pids()[0]
                    self.assertTrue(wait_until(lambda: len(ticks_in_logs()) >= 5, timeout=15))

                    # The core pauses while the service drains its pipe, so that
                    # every line after the last one seen is written after the kill.
                    os.kill(core, signal.SIGSTOP)
                    time.sleep(0.5)
                    last_seen = ticks_in_logs()[-1]
                    os.kill(service.pid, signal.SIGKILL)
                    self.assertTrue(wait_until(lambda: count(service, "READY=1") == 2, timeout=15), service.output)
                    os.kill(core, signal.SIGCONT)

                    self.assertTrue(wait_until(lambda: len(ticks_in_logs()) >= 10, timeout=15))
                    after = ticks_in_logs()
                    self.assertEqual(after[0], last_seen + 1, "the first line written after the kill")
                    self.assertEqual(after, list(range(after[0], after[0] + len(after))), "no line lost")

                    # One core, in the new instance's hands: a start replaces it,
                    # and a stop ends the new one.
                    self.assertEqual(start_core(DEMO_CORE, "sleep:forever"), (200, ""))
                    self.assertTrue(wait_until(lambda: len(core_pids()) == 2, timeout=15))
                    self.assertTrue(wait_until(lambda: not is_running(core), timeout=15))
                    new_core = next(pid for pid in core_pids() if pid != core)
                    self.assertEqual([pid for pid in core_pids() if is_running(pid)], [new_core])
                    self.assertEqual(request("POST", "/stop")[2], b"")
                    self.assertTrue(wait_until(lambda: not any(is_running(pid) for pid in core_pids()), timeout=15))
            finally:
                for pid in core_pids():
                    if is_running(pid):
                        os.kill(pid, signal.SIGCONT)
                        os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
