"""Who may drive the core: the caller of each connection as the kernel knows it,
weighed by the build's policy, on HTTP/1.1 and h2c, with curl run as each
caller; the audit line of every privileged action; and the digest gate telling
a caller nothing about files it could not read itself, nor opening for it what
is no regular file."""

import ctypes
import ctypes.util
import errno
import hashlib
import json
import os
import pwd
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

from harness import ALLOWED_DIGEST, DEMO_CORE, HELPER, PORT, Service, wait_until

LISTED = os.environ["QUORVEX_HELPER_LISTED"]  # admits root, uid 4242 and the group nogroup
ANY = os.environ["QUORVEX_HELPER_ANY"]
NOBODY = 65534
NOT_ALLOWED = "The caller is not allowed"
URL = f"http://127.0.0.1:{PORT}"

IN_ACCESS, IN_OPEN = 0x001, 0x020
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class OpenWatch:
    """Counts the opens (and reads) of one node by anyone, through inotify, from
    its creation on. A look with O_PATH is no open for inotify."""

    def __init__(self, path):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN | IN_ACCESS) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def opens(self):
        count = 0
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return count
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                count += bool(mask & (IN_OPEN | IN_ACCESS))
                offset += 16 + length

    def close(self):
        os.close(self.fd)


def as_uid(uid):
    """The command prefix that runs a client as `uid`, with that uid's group only."""
    if uid == 0:
        return []
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def curl(uid, method, path, body=None, http2=False):
    """One request with curl as `uid`; returns (status, body)."""
    command = [*as_uid(uid), "curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
               "--http2-prior-knowledge" if http2 else "--http1.1", "-X", method]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", body]
    completed = subprocess.run([*command, URL + path], capture_output=True, check=True, timeout=60)
    text, _, status = completed.stdout.decode().rpartition("\n")
    return int(status), text


def start_body(path, arg=""):
    return json.dumps({"path": path, "arg": arg})


def audit_lines(service):
    return [line[len("audit: "):] for line in service.stderr.decode("utf-8", "replace").splitlines()
            if line.startswith("audit: ")]


def account_of(uid):
    """The account that a caller identified by the kernel as `uid` counts as: a
    uid that the account database does not know, and that no account's range of
    subordinate uids holds, counts with every such uid."""
    try:
        pwd.getpwuid(uid)
        return f"uid {uid}"
    except KeyError:
        return "unlisted uids"


def who(uid):
    """How an audit line names a caller identified by the kernel as `uid`."""
    return f'caller "uid {uid}", account "{account_of(uid)}"'


def refusals_from(audit, uid):
    """The refusals of `uid`'s requests in `audit`: those written one by one and
    those the service counted past its bound and told in a count."""
    written = [line for line in audit if line.startswith(f"caller refused: {who(uid)}, ")]
    counted = [int(m.group(1)) for m in (re.fullmatch(rf'(\d+) more refused requests from account "{re.escape(account_of(uid))}"', line)
                                          for line in audit) if m]
    return written, sum(counted)


class CallerPolicyTest(unittest.TestCase):
    def drive(self, program, callers):
        """Runs every endpoint on both protocols as each caller of `callers`
        (uid -> admitted); returns the audit lines of the whole run, once every
        refusal is in them, written or counted."""
        with Service(program=program) as service:
            for uid, admitted in callers.items():
                for http2 in (False, True):
                    with self.subTest(uid=uid, http2=http2):
                        self.assertEqual(curl(uid, "GET", "/ping", http2=http2), (200, ALLOWED_DIGEST))
                        expected = (lambda reply: reply) if admitted else (lambda _: (403, NOT_ALLOWED))
                        self.assertEqual(curl(uid, "POST", "/start", start_body(DEMO_CORE, "sleep:forever"),
                                              http2=http2), expected((200, "")))
                        status, _ = curl(uid, "GET", "/logs", http2=http2)
                        self.assertEqual(status, 200 if admitted else 403)
                        self.assertEqual(curl(uid, "POST", "/stop", http2=http2), expected((200, "")))
                        status, text = curl(uid, "POST", "/start", start_body("/nonexistent/core"), http2=http2)
                        self.assertEqual(status, 200 if admitted else 403)
                        self.assertEqual(text.startswith("The SHA256 hash of the program requesting execution is: ."),
                                         admitted, text)
            # Refusals past the bound are told in a count as their interval
            # ends: four endpoints on two protocols from each refused caller.
            refused = [uid for uid, admitted in callers.items() if not admitted]
            wait_until(lambda: all(len(refusals_from(audit_lines(service), uid)[0])
                                   + refusals_from(audit_lines(service), uid)[1] == 8 for uid in refused),
                       timeout=60)
            service.terminate()
        return audit_lines(service)

    def test_the_default_admits_root_and_turns_away_an_account_without_a_session(self):
        audit = self.drive(HELPER, {0: True, NOBODY: False})
        starts = [line for line in audit if line.startswith(f'start accepted: {who(0)}, path "{DEMO_CORE}", ')]
        stops = [line for line in audit if line.startswith(f"stop: {who(0)}, ended core pid ")]
        self.assertEqual(len(starts), 2, audit)
        self.assertIn(f'digest "{ALLOWED_DIGEST}", core pid ', starts[0])
        self.assertEqual(len(stops), 2, audit)
        # A start and a stop on each protocol; ping and logs leave nothing.
        written, counted = refusals_from(audit, NOBODY)
        self.assertEqual(len(written) + counted, 8, audit)  # four endpoints on each protocol
        self.assertLessEqual(len(written), 8)
        for line in written:
            self.assertRegex(line, r'request "(POST /start|POST /stop|GET /logs)", '
                                   r'reason "not admitted by the caller policy"$')
        refused_starts = [line for line in audit
                          if line.startswith(f'start refused: {who(0)}, path "/nonexistent/core", reason "')]
        self.assertEqual(len(refused_starts), 2, audit)
        self.assertFalse([line for line in audit if "/ping" in line or ("/logs" in line and who(0) in line)], audit)

    def test_a_list_admits_who_it_names_by_name_id_or_group(self):
        audit = self.drive(LISTED, {0: True, 4242: True, NOBODY: True, 4243: False})
        self.assertEqual(len([line for line in audit if line.startswith(f"start accepted: {who(4242)},")]), 2, audit)
        self.assertEqual(len([line for line in audit if line.startswith(f"start accepted: {who(NOBODY)},")]), 2,
                         audit)
        written, counted = refusals_from(audit, 4243)
        self.assertEqual(len(written) + counted, 8, audit)


class GateAsCallerTest(unittest.TestCase):
    """As nobody, under the policy that admits everyone: a file nobody may not
    read, or may not reach, answers exactly as a missing one."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvex-gate-")
        os.chmod(cls.folder, 0o755)
        cls.root_only_script = cls.make_file("root-only", b"#!/bin/sh\necho secret\n", 0o700)
        cls.locked = os.path.join(cls.folder, "locked")
        os.mkdir(cls.locked, 0o700)
        cls.in_locked_folder = cls.make_file("locked/open-script", b"#!/bin/sh\necho hidden\n", 0o755)
        cls.readable = cls.make_file("readable", b"#!/bin/sh\necho open\n", 0o755)
        with open(DEMO_CORE, "rb") as f:
            cls.root_only_core = cls.make_file("root-only-core", f.read(), 0o700)
        cls.service = Service(program=ANY).start()

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.kill()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def make_file(cls, name, content, mode):
        path = os.path.join(cls.folder, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def start_as_nobody(self, path):
        return curl(NOBODY, "POST", "/start", start_body(path, "sleep:forever"))

    def test_no_digest_and_no_existence_of_what_the_caller_cannot_read(self):
        missing = self.start_as_nobody(os.path.join(self.folder, "missing"))
        self.assertEqual(missing[0], 200)
        self.assertIn(ALLOWED_DIGEST, missing[1])
        for path in (self.root_only_script, self.in_locked_folder, os.path.join(self.locked, "missing"),
                     "/root/.bashrc", "/root/no-such-file", "/etc/shadow"):
            with self.subTest(path=path):
                self.assertEqual(self.start_as_nobody(path), missing)

    def test_root_sees_what_it_may_read(self):
        status, text = curl(0, "POST", "/start", start_body(self.in_locked_folder))
        self.assertEqual(status, 200)
        self.assertNotEqual((status, text), self.start_as_nobody(os.path.join(self.folder, "missing")))

    def test_a_readable_file_still_tells_its_digest(self):
        with open(self.readable, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        status, text = self.start_as_nobody(self.readable)
        self.assertEqual(status, 200)
        self.assertIn(digest, text)

    def test_what_is_no_regular_file_is_never_opened_and_reads_as_missing(self):
        # Nodes only root may open: the service has the rights to open each of
        # them, and opening some has effects (a watchdog armed, a FIFO's writer
        # let through). The null device stands for every device.
        nodes = {"FIFO": (stat.S_IFIFO, 0), "device": (stat.S_IFCHR, os.makedev(1, 3))}
        missing = self.start_as_nobody(os.path.join(self.folder, "missing"))
        for name, (kind, device) in nodes.items():
            with self.subTest(node=name):
                path = os.path.join(self.folder, "root-only-" + name)
                os.mknod(path, kind | 0o600, device)
                watch = OpenWatch(path)
                try:
                    self.assertEqual(self.start_as_nobody(path), missing)
                    self.assertEqual(curl(0, "POST", "/start", start_body(path, "sleep:forever")), missing)
                    self.assertEqual(watch.opens(), 0, "opened for reading")
                finally:
                    watch.close()
                if kind == stat.S_IFIFO:
                    # And no reader holds it now: a writer that will not wait
                    # finds nobody at the other end.
                    with self.assertRaises(OSError) as raised:
                        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                    self.assertEqual(raised.exception.errno, errno.ENXIO)

    def test_a_matching_core_that_only_root_may_read_still_starts(self):
        self.assertEqual(self.start_as_nobody(self.root_only_core), (200, ""))
        self.assertEqual(curl(NOBODY, "POST", "/stop"), (200, ""))


if __name__ == "__main__":
    unittest.main()
