"""The service host as a service manager sees it: the readiness report once it
serves, stop and parameter-change signals, a start outside any service manager,
a listener that cannot be set up, and descriptors kept across a restart."""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ALLOWED_DIGEST, HELPER, HOST, PORT, Service, port_is_free, request, wait_until

DISPATCHER_LINE = b"Error: The service process could not connect to the service controller. (os error 1063)\n"


class ServiceManagerTest(unittest.TestCase):
    def test_running_report_then_stop_signals(self):
        for stop_signal in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop_signal.name):
                service = Service().start(wait_listening=False)
                try:
                    # Ready means serving: the port accepts as soon as READY=1 is in.
                    self.assertFalse(port_is_free())
                    self.assertEqual(request("GET", "/ping")[2], ALLOWED_DIGEST.encode())
                    self.assertEqual(len(service.notifications), 1)
                    self.assertEqual(service.notifications[0][0], "READY=1")

                    # The stand-in forwards SIGTERM; send the signal to the service itself.
                    service_pid = int(next(f.split("=")[1] for f in service.notifications[0]
                                           if f.startswith("MAINPID=")))
                    os.kill(service_pid, stop_signal)
                    self.assertEqual(service.wait(), 0)
                    self.assertEqual([n[0] for n in service.notifications], ["READY=1", "STOPPING=1"])
                    self.assertEqual(service.stderr, b"")
                    self.assertTrue(wait_until(port_is_free, timeout=5))
                finally:
                    service.kill()

    def test_stop_cuts_off_a_request_in_progress(self):
        # Hashing a large sparse file keeps a start request busy for a while.
        with tempfile.TemporaryDirectory() as directory:
            large = os.path.join(directory, "large")
            with open(large, "wb") as f:
                f.truncate(8 << 30)
            os.chmod(large, 0o755)
            with Service() as service:
                outcome = {}

                def start():
                    try:
                        outcome["reply"] = request("POST", "/start", json.dumps({"path": large, "arg": ""}))
                    except (http.client.HTTPException, ConnectionError) as error:
                        outcome["error"] = error

                client = threading.Thread(target=start)
                client.start()
                time.sleep(0.5)
                service_pid = int(next(f.split("=")[1] for f in service.notifications[0] if f.startswith("MAINPID=")))
                os.kill(service_pid, signal.SIGTERM)
                self.assertEqual(service.wait(), 0)
                client.join(timeout=30)
                self.assertNotIn("reply", outcome, "the request must not be answered")
                self.assertIn("error", outcome)

    def test_parameter_change_is_ignored(self):
        with Service() as service:
            service_pid = int(next(f.split("=")[1] for f in service.notifications[0] if f.startswith("MAINPID=")))
            for _ in range(3):
                os.kill(service_pid, signal.SIGHUP)
            time.sleep(0.3)
            self.assertIsNone(service.manager.poll())
            self.assertEqual(request("GET", "/ping")[0], 200)
            self.assertEqual(len(service.notifications), 1)

    def test_started_by_hand_reports_1063(self):
        env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        for args in ([], ["--help", "--version"], ["--versions"], ["run", "--port", "1"], [""]):
            for notify_socket in (None, "", "relative/path"):
                with self.subTest(args=args, notify_socket=notify_socket):
                    run_env = dict(env) if notify_socket is None else dict(env, NOTIFY_SOCKET=notify_socket)
                    completed = subprocess.run([HELPER, *args], env=run_env, capture_output=True, timeout=10)
                    self.assertEqual(completed.returncode, 1)
                    self.assertEqual(completed.stderr, DISPATCHER_LINE)
                    self.assertEqual(completed.stdout, b"")
                    self.assertTrue(port_is_free())

    def test_version_and_help_answer_without_a_service_manager(self):
        env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        completed = subprocess.run([HELPER, "--version"], env=env, capture_output=True, timeout=10)
        self.assertEqual((completed.returncode, completed.stderr), (0, b""))
        self.assertRegex(completed.stdout.decode(),
                         r"^quorvex-helper \d+\.\d+\.\d+\nallowed digest: " + ALLOWED_DIGEST + r"\n$")

        completed = subprocess.run([HELPER, "--help"], env=env, capture_output=True, timeout=10)
        self.assertEqual((completed.returncode, completed.stderr), (0, b""))
        self.assertIn(b"service manager", completed.stdout)
        self.assertIn(b"README", completed.stdout)
        self.assertTrue(port_is_free())

    def test_listener_busy_fails_the_start_without_a_ready_report(self):
        service = Service()
        try:
            with socket.socket() as squatter:
                # Connections of earlier tests may linger in TIME_WAIT on the port.
                squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                squatter.bind((HOST, PORT))
                squatter.listen()
                service.start(wait_ready=False, wait_listening=False, require_free_port=False)
                code = service.wait()
            line = b"error binding to 127.0.0.1:47890: error creating server listener: Address already in use (os error 98)"
            self.assertNotEqual(code, 0)
            self.assertEqual(service.stderr, line + b"\n")
            # The manager hears why the start failed, and never that it was ready.
            self.assertEqual(service.notifications, [["STATUS=" + line.decode(), "ERRNO=98"]])
        finally:
            service.kill()

if __name__ == "__main__":
    unittest.main()
