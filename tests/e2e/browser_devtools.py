"""Runs Debian's headless chromium and drives it over its DevTools protocol with
nothing but Python's standard library, so that a test can load a page and read
the browser's own record of the requests the page made: the headers it sent and
the replies it got, which a page's script may not see itself."""

import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class Chromium:
    """A headless chromium with a fresh profile. Use as a context manager."""

    def __init__(self, start_timeout=30):
        self.start_timeout = start_timeout
        self.folder = None
        self.process = None
        self.log = None

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvex-chromium-")
        profile = os.path.join(self.folder, "profile")
        home = os.path.join(self.folder, "home")
        os.mkdir(home)
        self.log = open(os.path.join(self.folder, "chromium.log"), "wb")
        # A home of its own keeps the browser's caches and crash reports out of
        # the real one; a new session makes its helpers a group we can end by id.
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True,
            env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home))
        try:
            self.debugging_port = self._wait_for_debugging_port(os.path.join(profile, "DevToolsActivePort"))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_for_debugging_port(self, active_port_file):
        # Chromium writes the port it picked, then the browser's path, once it listens.
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"chromium ended with code {self.process.returncode}: {self.output()}")
            try:
                with open(active_port_file) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    return int(lines[0])
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise RuntimeError(f"chromium never opened its debugging port: {self.output()}")

    def output(self):
        """The browser's own messages, for failure reports."""
        try:
            with open(os.path.join(self.folder, "chromium.log"), "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def open_page(self):
        """A DevTools session on the one tab the browser opened."""
        connection = http.client.HTTPConnection("127.0.0.1", self.debugging_port, timeout=10)
        try:
            connection.request("GET", "/json/list")
            targets = json.loads(connection.getresponse().read())
        finally:
            connection.close()
        page = next(t for t in targets if t["type"] == "page")
        return DevToolsSession(page["webSocketDebuggerUrl"])

    def __exit__(self, *exc):
        try:
            if self.process and self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            if self.process:
                # Helpers that outlive the browser are still in the group it led.
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        finally:
            if self.log:
                self.log.close()
            if self.folder:
                shutil.rmtree(self.folder, ignore_errors=True)


class DevToolsError(RuntimeError):
    pass


class DevToolsSession:
    """One websocket to one target: commands with replies, and the events that
    arrive meanwhile, kept in order."""

    def __init__(self, websocket_url, timeout=15):
        parts = urllib.parse.urlsplit(websocket_url)
        self.socket = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        self.reader = self.socket.makefile("rb")
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                            .encode())
        status = self.reader.readline()
        if b" 101 " not in status:
            raise DevToolsError(f"no websocket: {status!r}")
        while self.reader.readline() not in (b"\r\n", b""):
            pass
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self._send_frame(0x8, b"")
        except OSError:
            pass
        self.reader.close()
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def call(self, method, wait=15, **params):
        self.next_id += 1
        own_id = self.next_id
        self._send_frame(0x1, json.dumps({"id": own_id, "method": method, "params": params}).encode())
        deadline = time.monotonic() + wait
        while True:
            message = self._receive(deadline)
            if message.get("id") == own_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message["result"]
            if "method" in message:
                self.events.append(message)

    def wait_for(self, predicate, timeout=15):
        """Reads events until predicate(events) holds, all events so far included."""
        deadline = time.monotonic() + timeout
        while not predicate(self.events):
            message = self._receive(deadline)
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression, timeout=15):
        """The value of a script expression in the page, promises awaited."""
        result = self.call("Runtime.evaluate", wait=timeout, expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def _receive(self, deadline):
        message = b""
        while True:
            self.socket.settimeout(max(0.01, deadline - time.monotonic()))
            head = self._read(2)
            final, opcode = head[0] & 0x80, head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(length)  # a server never masks its frames
            if opcode == 0x8:
                raise DevToolsError("the browser closed the session")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if final:
                    return json.loads(message)

    def _read(self, count):
        try:
            data = self.reader.read(count)
        except TimeoutError:
            raise DevToolsError("the browser did not answer in time") from None
        if len(data) != count:
            raise DevToolsError("the browser closed the session")
        return data

    def _send_frame(self, opcode, payload):
        # A client masks every frame it sends.
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.socket.sendall(head + mask + masked)
