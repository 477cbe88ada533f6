"""What the service's descriptors allow, as a client sees it: a start that finds
no descriptors for the new core fails with the system's text and leaves the
running core running, and cores that leave descendants behind cannot use up the
service's descriptors with their pipes."""

import os
import signal
import subprocess
import unittest
import urllib.parse

from harness import DEMO_CORE, Service, is_running, request, start_core, wait_until

TOO_MANY_OPEN_FILES = "Too many open files (os error 24)"
KEPT_ENDED_CAPTURES = 64
service = None
pipes_at_rest = None


def setUpModule():
    global service, pipes_at_rest
    service = Service().start()
    pipes_at_rest = pipes()


def tearDownModule():
    try:
        request("POST", "/stop")
    finally:
        service.__exit__(None, None, None)


def descriptors():
    """The service's descriptors: number -> what it names."""
    folder = f"/proc/{service.pid}/fd"
    found = {}
    for name in os.listdir(folder):
        try:
            found[int(name)] = os.readlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    return found


def pipes():
    return sum(1 for target in descriptors().values() if target.startswith("pipe:"))


def open_connections():
    """The service's descriptors that are TCP connections (not its listener)."""
    inodes = {target[len("socket:["):-1] for target in descriptors().values() if target.startswith("socket:[")}
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if row[9] in inodes and row[3] != "0A")  # 0A: listening


def set_descriptor_limit(soft):
    subprocess.run(["prlimit", f"--pid={service.pid}", f"--nofile={soft}:"], check=True)


def limit_leaving(free):
    """The soft limit under which exactly `free` descriptor numbers are unused."""
    taken = set(descriptors())
    limit = 0
    while limit - len([fd for fd in taken if fd < limit]) < free:
        limit += 1
    return limit


def logged_pids():
    status, _, body = request("GET", "/logs")
    return [int(entry.split()[1]) for entry in body.decode().split("\n\n") if entry.startswith("pid ")]


def encoded(text):
    return urllib.parse.quote(text, safe="")


class CoreDescriptorsTest(unittest.TestCase):
    def start_sleeping_core(self):
        before = logged_pids()
        self.assertEqual(start_core(DEMO_CORE, "pid;sleep:forever"), (200, ""))
        self.assertTrue(wait_until(lambda: len(logged_pids()) > len(before)))
        return logged_pids()[-1]

    def test_a_start_without_descriptors_for_the_new_core_leaves_the_running_core_running(self):
        # With one free descriptor more on each try, a start passes the accept,
        # then the opening of the file, then the pipes: every try that fails for
        # want of descriptors must leave the running core running.
        running = self.start_sleeping_core()
        original = subprocess.run(["prlimit", f"--pid={service.pid}", "--nofile", "--raw", "--noheadings",
                                   "--output=SOFT"], capture_output=True, text=True, check=True).stdout.strip()
        replies = []
        try:
            for free in range(1, 12):
                # The connection of the try before may still be closing: counted
                # as taken here, it would leave one free descriptor more than meant.
                wait_until(lambda: open_connections() == 0)
                set_descriptor_limit(limit_leaving(free))
                status, reply = start_core(DEMO_CORE, "pid;sleep:forever")
                set_descriptor_limit(original)
                replies.append(reply)
                if reply == "":
                    break
                with self.subTest(free=free, reply=reply):
                    self.assertTrue(is_running(running), "a start that failed ended the running core")
        finally:
            set_descriptor_limit(original)
        self.assertIn(TOO_MANY_OPEN_FILES, replies, "no try found the pipes without room")
        self.assertEqual(replies[-1], "", "no try had room enough")
        self.assertTrue(wait_until(lambda: not is_running(running)), "the start that succeeded ended the old core")
        self.assertEqual(request("POST", "/stop")[0], 200)

    def test_pipes_of_ended_cores_held_by_their_descendants_are_bounded(self):
        # Each core leaves a descendant that writes a line every 200 ms to the
        # core's standard error, and names its round in its arguments (decoded,
        # which only the descendant's arguments are). The descendant takes
        # SIGPIPE's default action back (a core starts with it ignored), so that
        # the EPIPE of a closed pipe shows as its end.
        request("POST", "/stop")
        self.assertTrue(wait_until(lambda: pipes() == pipes_at_rest))
        marker = f"fdround{os.getpid()}x"
        rounds = KEPT_ENDED_CAPTURES + 6
        descendants = []
        try:
            for round in range(rounds):
                script = f"sigpipe:default;count:-1:200;{marker}{round}x"
                self.assertEqual(start_core(DEMO_CORE, "grandchild:" + encoded(script) + ";sleep:forever"), (200, ""))
                self.assertTrue(wait_until(lambda: pids_with(f";{marker}{round}x")))
                descendants.append(pids_with(f";{marker}{round}x")[0])
            self.assertEqual(pipes(), pipes_at_rest + KEPT_ENDED_CAPTURES + 1, "the bound, and the running core's")
            closed = rounds - 1 - KEPT_ENDED_CAPTURES
            self.assertTrue(wait_until(lambda: not any(is_running(pid) for pid in descendants[:closed])),
                            "the oldest descendants did not get EPIPE")
            self.assertTrue(all(is_running(pid) for pid in descendants[closed:]))
        finally:
            for pid in descendants:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual(request("POST", "/stop")[0], 200)
        self.assertTrue(wait_until(lambda: pipes() == pipes_at_rest))


def pids_with(marker):
    """Processes whose arguments hold `marker`: descendants of cores, which are
    no children of the service once their core has ended."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


if __name__ == "__main__":
    unittest.main()
