"""Starting, stopping and watching the core through the real service: the digest
gate, the core slot, the capture of standard error and the logs reply. The demo
core records what it received in QUORVEX_DEMO_RECORD."""

import glob
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import ALLOWED_DIGEST, DEMO_CORE, PORT, Service, is_running, request, start_core, wait_until

RECORDS = tempfile.mkdtemp(prefix="quorvex-records-")
SCRATCH = tempfile.mkdtemp(prefix="quorvex-scratch-")
# What a service manager hands the service, and a variable of the service's own.
MANAGER_VARIABLES = {"LISTEN_FDS": "0", "LISTEN_PID": "1", "LISTEN_FDNAMES": "none", "WATCHDOG_USEC": "60000000",
                     "WATCHDOG_PID": "1"}
OWN_VARIABLE = ("QUORVEX_PASSED_ON", "to the core")
NOBODY = 65534
CHANGEABLE_BY_OTHERS = ("The program requesting execution can be changed by users other than the administrator; "
                        "the helper program only starts programs that only the administrator can change.")
service = None


def setUpModule():
    global service
    # The build that admits every caller: the local user's attack below runs as
    # nobody, whom the default policy turns away before the gate.
    service = Service(program=os.environ["QUORVEX_HELPER_ANY"], env={"QUORVEX_DEMO_RECORD": RECORDS, **MANAGER_VARIABLES,
                           OWN_VARIABLE[0]: OWN_VARIABLE[1]}).start()


def tearDownModule():
    try:
        service.__exit__(None, None, None)
    finally:
        for pid in running_core_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # ended on its own meanwhile
        shutil.rmtree(RECORDS, ignore_errors=True)
        shutil.rmtree(SCRATCH, ignore_errors=True)


def refusal(computed):
    return ("The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            ALLOWED_DIGEST + ".")


def script(*commands):
    return ";".join(commands)


def text(raw):
    """Percent-escapes bytes for the demo core's err:/out: commands."""
    return urllib.parse.quote(raw, safe="")


def records():
    found = {}
    for path in glob.glob(os.path.join(RECORDS, "*.json")):
        with open(path) as f:
            found[int(os.path.basename(path)[:-5])] = json.load(f)
    return found


def running_core_pids():
    return sorted(pid for pid in records() if is_running(pid))


def log_entries():
    status, headers, body = request("GET", "/logs")
    assert status == 200 and headers["Content-Type"] == "text/plain", (status, headers)
    body = body.decode("utf-8")
    if not body:
        return []
    assert body.endswith("\n"), body
    return [entry + "\n" for entry in body[:-1].split("\n\n")]


def wait_for_entry(entry, timeout=10):
    found = wait_until(lambda: entry in log_entries(), timeout=timeout)
    assert found, f"{entry!r} never reached the log ring: {log_entries()[-5:]!r}"


def start_demo(arg, path=DEMO_CORE):
    status, body = start_core(path, arg)
    assert status == 200, (status, body)
    return body


def start_and_record(arg):
    """Starts the demo core; returns its pid once it has recorded itself."""
    known = records()
    start_demo(arg)
    return wait_for_record(known)


def wait_for_record(previous_pids, timeout=10):
    """The pid of the core started after `previous_pids` were recorded."""
    new = []
    wait_until(lambda: bool(new.extend(set(records()) - set(previous_pids)) or new), timeout=timeout)
    assert new, "the started core never recorded itself"
    return new[0]


class CoreTestCase(unittest.TestCase):
    def setUp(self):
        self.assertEqual(request("POST", "/stop")[2], b"")
        self.addCleanup(lambda: request("POST", "/stop"))


class DigestGateTest(CoreTestCase):
    def test_refusal_names_both_digests(self):
        empty = os.path.join(SCRATCH, "empty")
        open(empty, "wb").close()
        large = os.path.join(SCRATCH, "large")
        with open(large, "wb") as f:
            f.write(os.urandom(3 * 65536 + 17))
        for program in (empty, large):
            os.chmod(program, 0o755)
        cases = [
            ("/no/such/file", ""),
            (empty, hashlib.sha256(b"").hexdigest()),
            (SCRATCH, ""),  # a directory
            ("/bin/true", hashlib.sha256(open("/bin/true", "rb").read()).hexdigest()),
            (large, hashlib.sha256(open(large, "rb").read()).hexdigest()),
            (DEMO_CORE + "\u0000", ""),  # not a valid file name
        ]
        for path, computed in cases:
            with self.subTest(path=path):
                self.assertEqual(start_core(path, "x"), (200, refusal(computed)))

    def test_refused_start_changes_nothing(self):
        pids = [start_and_record("sleep:forever")]
        self.assertEqual(len(pids), 1)
        before = log_entries()

        for path in ("/bin/true", "/no/such/file", SCRATCH):
            self.assertTrue(start_core(path, "")[1].startswith("The SHA256 hash"))
        for path in changeable_copies_of_the_allowed_program():
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(start_core(path, "sleep:forever"), (200, CHANGEABLE_BY_OTHERS))
        self.assertEqual(running_core_pids(), pids)
        self.assertEqual(log_entries(), before)

    def test_a_local_user_cannot_change_the_bytes_between_hash_and_start(self):
        # The whole attack runs as an unprivileged user against its own copy of
        # the allowed program, which it overwrites in place once hashing is done.
        folder = tempfile.mkdtemp(prefix="quorvex-attacker-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chown(folder, NOBODY, NOBODY)
        os.chmod(folder, 0o755)
        original = os.path.join(folder, "allowed-original")
        shutil.copyfile(DEMO_CORE, original)
        os.chmod(original, 0o755)
        attack = os.path.join(os.path.dirname(os.path.abspath(__file__)), "local_user_attack.py")
        with open(attack, "rb") as source:
            attack_copy = os.path.join(folder, "attack.py")
            with open(attack_copy, "wb") as f:
                f.write(source.read())
        completed = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             sys.executable, attack_copy, folder, original, "200", str(PORT)],
            capture_output=True, timeout=300, check=True)
        replies = json.loads(completed.stdout)
        self.assertEqual(len(replies), 200)
        self.assertEqual(set(replies), {CHANGEABLE_BY_OTHERS})
        self.assertEqual([name for name in os.listdir(folder) if name.startswith("payload-ran")], [])

    def test_a_file_nobody_may_execute_is_never_hashed(self):
        # Its digest would tell a client what a file it may not read holds.
        secret = os.path.join(SCRATCH, "pin")
        with open(secret, "w") as f:
            f.write("4711")
        os.chmod(secret, 0o600)
        pids = [start_and_record("sleep:forever")]
        for path in (secret, "/etc/shadow"):
            with self.subTest(path=path):
                self.assertEqual(start_core(path, "x"), (200, "Permission denied (os error 13)"))
                self.assertEqual(log_entries()[-1], "Permission denied (os error 13)\n")
        self.assertEqual(running_core_pids(), pids)

    def test_restart_of_the_same_program_replaces_the_core(self):
        known = records()
        start_demo("sleep:forever")
        first = wait_for_record(known)
        start_demo("sleep:forever")
        second = wait_for_record(set(known) | {first})
        self.assertFalse(is_running(first))
        self.assertEqual(running_core_pids(), [second])


def changeable_copies_of_the_allowed_program():
    """Copies of the allowed program that someone besides the administrator may
    write: owned by another user, group-writable, world-writable, and one whose
    ACL grants a user write."""
    copies = []
    for name, owner, mode in (("owned-by-nobody", NOBODY, 0o755), ("group-writable", 0, 0o775),
                              ("world-writable", 0, 0o757), ("acl-grants-write", 0, 0o755)):
        path = os.path.join(SCRATCH, name)
        shutil.copyfile(DEMO_CORE, path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        copies.append(path)
    subprocess.run(["setfacl", "-m", f"u:{NOBODY}:rwx", copies[-1]], check=True)
    return copies


class CoreSlotTest(CoreTestCase):
    def test_argument_arrives_as_one_argument(self):
        for arg in ["", "plain", "two words", "tab\there", 'quote"inside', 'ends with backslash\\',
                    'ends with backslashes and quote\\\\"', "\\\\server\\share\\", '" "', "\u00e9t\u00e9 \u2603",
                    "-x --flag=1"]:
            with self.subTest(arg=arg):
                known = records()
                self.assertEqual(start_demo(arg), "")
                pid = wait_for_record(known)
                self.assertEqual(records()[pid]["argv"], [DEMO_CORE, arg])

    def test_core_inherits_only_its_standard_streams(self):
        # A second core's pipe, the listener and this very connection all exist
        # while the core starts; none may leak into it.
        start_demo("sleep:forever")
        known = records()
        start_demo("sleep:forever")
        pid = wait_for_record(known)
        self.assertEqual(records()[pid]["fds"], [0, 1, 2])

    def test_a_start_that_cannot_succeed_leaves_the_running_core_alone(self):
        not_executable = os.path.join(SCRATCH, "core-without-execute-permission")
        shutil.copyfile(DEMO_CORE, not_executable)
        os.chmod(not_executable, stat.S_IRUSR | stat.S_IWUSR)
        pids = [start_and_record("sleep:forever")]
        cases = [
            (not_executable, "x", "Permission denied (os error 13)"),
            (DEMO_CORE, "a\u0000b", "nul byte found in provided data"),
        ]
        for path, arg, error in cases:
            with self.subTest(error=error):
                self.assertEqual(start_core(path, arg), (200, error))
                self.assertEqual(log_entries()[-1], error + "\n")
                self.assertEqual(running_core_pids(), pids)

    def test_failed_creation_is_replied_and_logged_after_the_old_core_ended(self):
        # Every check passes; the system then refuses an argument longer than
        # one argument may be.
        start_demo("sleep:forever")
        wait_until(lambda: len(running_core_pids()) == 1)
        error = "Argument list too long (os error 7)"
        self.assertEqual(start_core(DEMO_CORE, "x" * (256 * 1024)), (200, error))
        self.assertEqual(log_entries()[-1], error + "\n")
        self.assertEqual(running_core_pids(), [], "the old core is ended first")

    def test_core_inherits_nothing_of_the_service_manager(self):
        start_demo(script("env", "exit:0"))
        wait_until(lambda: any(e.startswith("env ") for e in log_entries()))
        entry = [e for e in log_entries() if e.startswith("env ")][-1]
        names = {urllib.parse.unquote(item).split("=", 1)[0] for item in entry.split()[1:]}
        self.assertIn(OWN_VARIABLE[0], names)
        self.assertIn("PATH", names)
        self.assertEqual(names & (set(MANAGER_VARIABLES) | {"NOTIFY_SOCKET"}), set())

    def test_stop_twice_and_after_the_core_ended_by_itself(self):
        start_demo("sleep:forever")
        wait_until(lambda: len(running_core_pids()) == 1)
        for _ in range(2):
            self.assertEqual(request("POST", "/stop")[:1] + request("POST", "/stop")[2:], (200, b""))
        self.assertEqual(running_core_pids(), [])

        known = records()
        start_demo("exit:3")
        pid = wait_for_record(known)
        wait_until(lambda: not is_running(pid))
        status, headers, body = request("POST", "/stop")
        self.assertEqual((status, body), (200, b""))
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "stop reaps the ended core")

    def test_concurrent_starts_never_run_two_cores(self):
        most = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                most[0] = max(most[0], len(running_core_pids()))

        watcher = threading.Thread(target=watch)
        watcher.start()
        replies = []
        starters = [threading.Thread(target=lambda: replies.append(start_core(DEMO_CORE, "sleep:forever")))
                    for _ in range(100)]
        for t in starters:
            t.start()
        for t in starters:
            t.join()
        time.sleep(0.5)  # let the last core record itself
        done.set()
        watcher.join()
        self.assertEqual(replies, [(200, "")] * 100)
        self.assertEqual(len(running_core_pids()), 1)
        self.assertLessEqual(most[0], 1)

    def test_swapping_the_file_never_runs_another_program(self):
        # The allowed bytes and a runnable program with other bytes (a copy of the
        # demo core with data appended) take turns at the requested path.
        allowed = os.path.join(SCRATCH, "allowed")
        other = os.path.join(SCRATCH, "other")
        shutil.copyfile(DEMO_CORE, allowed)
        shutil.copyfile(DEMO_CORE, other)
        with open(other, "ab") as f:
            f.write(b"not the allowed bytes")
        for program in (allowed, other):
            os.chmod(program, 0o755)
        requested = os.path.join(SCRATCH, "requested")
        shutil.copyfile(allowed, requested)
        os.chmod(requested, 0o755)

        stop = threading.Event()

        def swap():
            turn = 0
            while not stop.is_set():
                staging = requested + ".staging"
                shutil.copyfile((allowed, other)[turn % 2], staging)
                os.chmod(staging, 0o755)
                os.rename(staging, requested)
                turn += 1

        swapper = threading.Thread(target=swap)
        swapper.start()
        known = set(records())
        outcomes = {"started": 0, "refused": 0}
        try:
            seen = set(known)
            for _ in range(60):
                status, body = start_core(requested, "sleep:forever")
                if body == "":
                    # Each core records what it is before the next start ends it.
                    outcomes["started"] += 1
                    seen.add(wait_for_record(seen))
                else:
                    outcomes["refused"] += 1
        finally:
            stop.set()
            swapper.join()
        request("POST", "/stop")
        ran = {pid: r for pid, r in records().items() if pid not in known}
        self.assertGreater(len(ran), 0, outcomes)
        self.assertGreater(outcomes["refused"], 0, "the swap never showed the other program")
        self.assertEqual({r["exe_sha256"] for r in ran.values()}, {ALLOWED_DIGEST})


class CaptureTest(CoreTestCase):
    def test_line_endings_and_long_lines(self):
        long_line = "L" * 20000
        raw = ("crlf\r\nlf\n\n\r\nz\r\r\nmid\rdle\n" + long_line + "\n").encode()
        start_demo(script("err:" + text(raw), "err:" + text(b"no final line feed"), "exit:0"))
        wait_for_entry("no final line feed\n")
        self.assertEqual(log_entries()[-8:], ["crlf\n", "lf\n", "\n", "\n", "z\r\n", "mid\rdle\n",
                                              long_line + "\n", "no final line feed\n"])

    def test_bare_cr_at_end_of_stream_stays(self):
        start_demo(script("err:" + text(b"z\r"), "exit:0"))
        wait_for_entry("z\r\n")

    def test_standard_output_never_reaches_the_ring(self):
        start_demo(script("out:" + text(b"on stdout\n"), "err:" + text(b"on stderr\n"), "exit:0"))
        wait_for_entry("on stderr\n")
        self.assertNotIn("on stdout\n", log_entries())

    def test_101_lines_keep_lines_2_to_101(self):
        start_demo(script("lines:101:20", "exit:0"))
        wait_until(lambda: log_entries()[-1:] and log_entries()[-1].startswith("line 000101"))
        entries = log_entries()
        self.assertEqual(len(entries), 100)
        self.assertTrue(entries[0].startswith("line 000002"), entries[0])
        self.assertTrue(entries[-1].startswith("line 000101"), entries[-1])
        self.assertEqual(log_entries(), entries, "reading does not drain the ring")

    def test_invalid_utf8_is_repaired_and_capture_goes_on(self):
        raw = b"before\nbad \xff\xfe and \xe2\x82 end\nafter\n"
        start_demo(script("err:" + text(raw), "sleep:100", "err:" + text(b"later\n"), "exit:0"))
        wait_for_entry("later\n")
        self.assertEqual(log_entries()[-4:],
                         ["before\n", "bad \ufffd\ufffd and \ufffd end\n", "after\n", "later\n"])

    def test_grandchild_keeps_the_capture_going(self):
        grandchild = "grandchild:" + text(script("sleep:300", "err:" + text(b"from the grandchild\n")))
        start_demo(script(grandchild, "err:" + text(b"parent done\n"), "exit:0"))
        wait_for_entry("parent done\n")
        wait_for_entry("from the grandchild\n")

    def test_ring_survives_restarts_and_stops(self):
        start_demo(script("err:" + text(b"first core\n"), "sleep:forever"))
        wait_for_entry("first core\n")
        start_demo(script("err:" + text(b"second core\n"), "sleep:forever"))
        wait_for_entry("second core\n")
        request("POST", "/stop")
        entries = log_entries()
        self.assertLess(entries.index("first core\n"), entries.index("second core\n"))


class ServiceStopTest(unittest.TestCase):
    """Runs last: a stop of the service leaves the core running."""

    def test_stopping_the_service_leaves_the_core_running(self):
        known = records()
        start_demo("sleep:forever")
        pid = wait_for_record(known)
        self.assertEqual(service.terminate(), 0)
        self.assertTrue(is_running(pid))
        os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
