"""Whom a connection counts as, and when a caller is admitted, with real accounts:
the subordinate uids of a user (useradd gives each new user a range in
/etc/subuid, which it maps in a user namespace with newuidmap) count against
that user's bound; logind's state, faked in a mount namespace of the service's
own, decides the default policy (a remote session admits nobody, a local one
does); and a lookup that hangs is refused past its deadline while every other
caller is served. Most run with the build whose lookups may take ten minutes,
so that no lookup misses its deadline on a slow machine, and whose bound per
caller is 8 connections (QUORVEX_HELPER_PATIENT_LOOKUPS); the deadline itself
with the service's own (QUORVEX_HELPER)."""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import HOST, PORT, Service, wait_until

PATIENT_LOOKUPS = os.environ["QUORVEX_HELPER_PATIENT_LOOKUPS"]
DEFAULT_BUILD = os.environ["QUORVEX_HELPER"]
PER_CALLER = 8  # QUORVEX_TEST_CONNECTIONS_PER_CALLER of that build
NOT_ALLOWED = "The caller is not allowed"
URL = f"http://{HOST}:{PORT}"

# Run as the user with subordinate ids: enters a user namespace whose uids
# 1..N map to the start of the user's range, opens one connection per
# namespace uid (the socket handed to that uid with fchown, so that the kernel
# reports it as the socket's owner), says "open", then answers "count" with
# how many of them the service has closed.
SUBORDINATE_CLIENT = r"""
import ctypes, os, select, socket, subprocess, sys
CLONE_NEWUSER = 0x10000000
uid, gid, start, count = (int(argument) for argument in sys.argv[1:5])
ready_r, ready_w = os.pipe()
mapped_r, mapped_w = os.pipe()
child = os.fork()
if child == 0:
    os.close(ready_r); os.close(mapped_w)
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
        os._exit(1)
    os.write(ready_w, b"x"); os.close(ready_w)
    os.read(mapped_r, 1)
    socks = []
    for k in range(1, count + 1):
        s = socket.socket()
        os.fchown(s.fileno(), k, -1)
        s.connect(("127.0.0.1", 47890))
        socks.append(s)
    print("open", flush=True)
    for line in sys.stdin:
        closed = 0
        for s in socks:
            readable, _, _ = select.select([s], [], [], 0)
            if readable and s.recv(1) == b"":
                closed += 1
        print(closed, flush=True)
    os._exit(0)
os.close(ready_w); os.close(mapped_r)
os.read(ready_r, 1)
subprocess.run(["newuidmap", str(child), "0", str(uid), "1", "1", str(start), str(count)], check=True)
# The socket's group must be mapped too, or the namespace's root may not chown it.
subprocess.run(["newgidmap", str(child), "0", str(gid), "1"], check=True)
os.write(mapped_w, b"x")
os.waitpid(child, 0)
"""


def as_uid(uid, gid=None):
    gid = uid if gid is None else gid
    return [] if uid == 0 else ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def curl(uid, method, path):
    """One request with curl as `uid`; returns (status, body)."""
    command = [*as_uid(uid), "curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-X", method,
               URL + path]
    completed = subprocess.run(command, capture_output=True, check=True, timeout=60)
    text, _, status = completed.stdout.decode().rpartition("\n")
    return int(status), text


def open_idle(uid, count):
    """`count` idle connections as `uid`, held by a helper process."""
    client = ("import socket, select, sys\n"
              "socks = [socket.create_connection(('127.0.0.1', 47890)) for _ in range(int(sys.argv[1]))]\n"
              "print('open', flush=True)\n"
              "for line in sys.stdin:\n"
              "    print(sum(1 for s in socks if select.select([s], [], [], 0)[0] and s.recv(1) == b''), flush=True)\n")
    return Holder([*as_uid(uid), sys.executable, "-c", client, str(count)])


class Holder:
    """A process that holds connections open and counts those the service closed."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != "open":
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"the client did not open its connections: {line!r}")

    def closed(self):
        self.process.stdin.write("count\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def in_own_mounts(state, program):
    """Service arguments that start `program` in a mount namespace of its own,
    where logind's folders are those of `state` (a folder with users/ and
    sessions/)."""
    script = ('mount --bind "$1/users" /run/systemd/users && mount --bind "$1/sessions" /run/systemd/sessions '
              '&& exec "$2"')
    return "unshare", ["--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", state, program]


class LogindState:
    """Faked logind files: /run/systemd/users/UID lists a uid's sessions,
    /run/systemd/sessions/ID tells whether each is remote."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvex-logind-")
        for name in ("users", "sessions"):
            os.mkdir(os.path.join(self.folder, name))

    def session(self, session_id, remote):
        with open(os.path.join(self.folder, "sessions", session_id), "w") as f:
            f.write(f"UID=0\nREMOTE={1 if remote else 0}\nACTIVE=1\n")

    def user(self, uid, sessions):
        with open(os.path.join(self.folder, "users", str(uid)), "w") as f:
            # As logind writes it; an online session is one not closing.
            listed = " ".join(sessions)
            f.write(f"STATE=active\nSESSIONS={listed}\nONLINE_SESSIONS={listed}\n")

    def slow_user(self, uid):
        """A uid whose file blocks every reader until a writer writes it and
        closes (a FIFO); returns its path."""
        path = os.path.join(self.folder, "users", str(uid))
        os.mkfifo(path)
        return path

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def writer_once_read(fifo, timeout=60):
    """A writer of `fifo` once a lookup has opened it for reading (the lookup
    then waits for what this writer sends); None if none has within `timeout`."""
    writers = []

    def opened():
        try:
            writers.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
        return bool(writers)

    wait_until(opened, timeout=timeout)
    return writers[0] if writers else None


def release(writer):
    """Lets the lookup that reads `writer`'s FIFO go on, with no session."""
    if writer is not None:
        os.write(writer, b"ONLINE_SESSIONS=\n")
        os.close(writer)


class SessionsTest(unittest.TestCase):
    def setUp(self):
        self.state = LogindState()
        self.addCleanup(self.state.remove)

    def test_only_a_local_session_admits_under_the_default(self):
        self.state.session("c1", remote=True)   # ssh
        self.state.session("c2", remote=False)  # a seat or a local terminal
        self.state.session("c3", remote=False)
        cases = {
            4321: (["c1"], False),        # an ssh session alone
            4322: (["c2"], True),
            4323: (["c1", "c3"], True),   # ssh beside a local session
            4324: (None, False),          # logind knows no session of it
            4325: (["gone"], False),      # a session logind cannot describe
        }
        for uid, (sessions, _) in cases.items():
            if sessions is not None:
                self.state.user(uid, sessions)
        program, args = in_own_mounts(self.state.folder, PATIENT_LOOKUPS)
        with Service(program=program, args=args) as service:
            for uid, (sessions, admitted) in cases.items():
                with self.subTest(uid=uid, sessions=sessions):
                    self.assertEqual(curl(uid, "GET", "/ping")[0], 200)
                    self.assertEqual(curl(uid, "POST", "/stop"), (200, "") if admitted else (403, NOT_ALLOWED))
            self.assertEqual(curl(0, "POST", "/stop"), (200, ""))
            service.terminate()

    def test_a_lookup_that_misses_its_deadline_is_refused(self):
        fifo = self.state.slow_user(4400)
        program, args = in_own_mounts(self.state.folder, DEFAULT_BUILD)
        with Service(program=program, args=args) as service:
            try:
                # Its lookup blocks on the FIFO, which nobody writes: past the
                # deadline, the caller is unidentified and refused, and may
                # still ping.
                self.assertEqual(curl(4400, "POST", "/stop"), (403, NOT_ALLOWED))
                self.assertEqual(curl(4400, "GET", "/ping")[0], 200)
                self.assertIn("uid 4400: its lookup missed its deadline", service.stderr.decode(errors="replace"))
            finally:
                release(writer_once_read(fifo))  # lets the blocked lookup end, so that the service ends as usual
            service.terminate()

    def test_a_lookup_that_hangs_holds_up_nobody_else(self):
        self.state.session("c2", remote=False)
        self.state.user(4322, ["c2"])
        fifo = self.state.slow_user(4400)
        program, args = in_own_mounts(self.state.folder, PATIENT_LOOKUPS)
        with Service(program=program, args=args) as service:
            hanging = subprocess.Popen([*as_uid(4400), "curl", "-sS", "--max-time", "600", "-o", "-", "-w",
                                        "\n%{http_code}", "-X", "POST", URL + "/stop"], stdout=subprocess.PIPE)
            self.addCleanup(hanging.wait)
            self.addCleanup(hanging.kill)
            writer = writer_once_read(fifo)
            try:
                self.assertIsNotNone(writer, "the caller's lookup never read its file")
                # Meanwhile another account's lookup, and root's, are answered:
                # an admission proves it.
                self.assertEqual(curl(4322, "POST", "/stop"), (200, ""))
                self.assertEqual(curl(0, "POST", "/stop"), (200, ""))
                self.assertIsNone(hanging.poll(), "the hung lookup was answered before its file was")
            finally:
                release(writer)
            # With its file written, the hung caller's lookup ends: no session.
            out, _ = hanging.communicate(timeout=120)
            self.assertEqual(out.decode().rpartition("\n")[2], "403")
            service.terminate()


class SubordinateIdsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = f"qvx{os.getpid() % 100000}"
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", cls.name], check=True,
                       capture_output=True)
        cls.uid = int(subprocess.run(["id", "-u", cls.name], capture_output=True, check=True, text=True).stdout)
        cls.gid = int(subprocess.run(["id", "-g", cls.name], capture_output=True, check=True, text=True).stdout)
        cls.start = None
        with open("/etc/subuid") as f:
            for line in f:
                owner, start, count = line.strip().split(":")
                if owner == cls.name:
                    cls.start = int(start)
        if cls.start is None:
            subprocess.run(["userdel", cls.name], check=False)
            raise unittest.SkipTest("useradd gave no subordinate ids (SUB_UID_COUNT is 0)")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["userdel", cls.name], check=False, capture_output=True)

    def subordinate_connections(self, count):
        return Holder([*as_uid(self.uid, self.gid), sys.executable, "-c", SUBORDINATE_CLIENT, str(self.uid),
                       str(self.gid), str(self.start), str(count)])

    def test_subordinate_uids_count_against_their_owner(self):
        with Service(program=PATIENT_LOOKUPS) as service:
            owner = open_idle(self.uid, PER_CALLER)
            try:
                # Each of these is a uid of its own to the kernel; as one
                # account, they make the owner's idle connections close, one
                # for each past its bound.
                subordinate = self.subordinate_connections(PER_CALLER // 2)
                try:
                    # All idle: whichever close, as many as are past the bound.
                    closed = lambda: owner.closed() + subordinate.closed()  # noqa: E731
                    self.assertTrue(wait_until(lambda: closed() >= PER_CALLER // 2, timeout=30), closed())
                    # Root is another account: its connections close nobody's.
                    self.assertEqual(curl(0, "GET", "/ping")[0], 200)
                    self.assertEqual(closed(), PER_CALLER // 2)
                finally:
                    subordinate.close()
            finally:
                owner.close()
            service.terminate()
        # The audit trail names each by the uid the kernel told.
        self.assertNotIn(f"uid {self.uid}: its lookup", service.stderr.decode(errors="replace"))

    def test_a_subordinate_uid_is_not_its_owner_for_admission(self):
        state = LogindState()
        self.addCleanup(state.remove)
        state.session("c9", remote=False)
        state.user(self.uid, ["c9"])
        program, args = in_own_mounts(state.folder, PATIENT_LOOKUPS)
        with Service(program=program, args=args) as service:
            self.assertEqual(curl(self.uid, "POST", "/stop"), (200, ""))
            self.assertEqual(curl(self.start, "POST", "/stop"), (403, NOT_ALLOWED))
            service.terminate()
        self.assertIn(f"uid {self.start}", service.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
