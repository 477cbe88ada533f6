"""The watchdog as a service manager sees it: WATCHDOG=1 reports arrive again and
again while the service serves, none without WATCHDOG_USEC or when WATCHDOG_PID
names another process, and none from a wedged (stopped) service until it runs
again."""

import os
import signal
import time
import unittest

from harness import Service, request, wait_until

# Reports every 50 ms: a test sees several in a fraction of a second.
WATCHDOG_USEC = 100_000
REPORT = "WATCHDOG=1"


def reports(service):
    return sum(1 for n in service.notifications if REPORT in n)


def caught_up(service):
    """Asks the manager to print every report already sent, and waits until it has."""
    marks = sum(1 for line in service.output if line == "service-manager: caught up")
    service.manager.send_signal(signal.SIGWINCH)
    if not wait_until(lambda: sum(1 for line in service.output if line == "service-manager: caught up") > marks):
        raise RuntimeError("the manager never caught up")


def all_threads_stopped(pid):
    """Whether every thread of `pid` is in the stopped state: none can still send."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        except (FileNotFoundError, ProcessLookupError):
            continue
    return True


class WatchdogTest(unittest.TestCase):
    def test_reports_arrive_repeatedly_while_serving(self):
        with Service(manager_args=["--watchdog-usec", str(WATCHDOG_USEC)]) as service:
            for _ in range(3):
                seen = reports(service)
                self.assertEqual(request("GET", "/ping")[0], 200)
                self.assertTrue(wait_until(lambda: reports(service) > seen), "no new WATCHDOG=1")
            self.assertTrue(all(n == [REPORT] for n in service.notifications[1:]), service.notifications)

    def test_no_reports_unless_asked_for_this_process(self):
        # (manager options, what the rows mean); the service serves in each.
        for manager_args, case in (([], "no WATCHDOG_USEC"),
                                   (["--watchdog-usec", str(WATCHDOG_USEC), "--watchdog-pid", "1"],
                                    "WATCHDOG_PID names another process"),
                                   (["--watchdog-usec", "0"], "WATCHDOG_USEC=0")):
            with self.subTest(case=case), Service(manager_args=manager_args) as service:
                for _ in range(5):
                    self.assertEqual(request("GET", "/ping")[0], 200)
                # Ten report intervals: time for the reports that must not come.
                time.sleep(10 * WATCHDOG_USEC / 2 / 1e6)
                caught_up(service)
                self.assertEqual(reports(service), 0, service.notifications)

    def test_a_wedged_service_sends_none_until_it_runs_again(self):
        with Service(manager_args=["--watchdog-usec", str(WATCHDOG_USEC)]) as service:
            self.assertTrue(wait_until(lambda: reports(service) >= 2))
            os.kill(service.pid, signal.SIGSTOP)
            try:
                self.assertTrue(wait_until(lambda: all_threads_stopped(service.pid)))
                caught_up(service)
                before = reports(service)
                time.sleep(10 * WATCHDOG_USEC / 2 / 1e6)  # ten intervals without a report
                caught_up(service)
                self.assertEqual(reports(service), before, "a stopped service reported")
            finally:
                os.kill(service.pid, signal.SIGCONT)
            self.assertTrue(wait_until(lambda: reports(service) > before), "no report after SIGCONT")
            self.assertEqual(request("GET", "/ping")[0], 200)


if __name__ == "__main__":
    unittest.main()
