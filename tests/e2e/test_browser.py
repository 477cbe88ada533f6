"""A real browser against the real service. Headless chromium loads a page from
a local origin (browser_page.html) whose script tries to start the allowed core,
to stop the running one and to read the digest, as any site a user visits could.
The browser's own network record (read over its DevTools protocol) says what it
sent to the service and what came back; replaying those exact requests with
http.client shows that the service refuses them, and the same start and stop
without the two headers browsers add show that nothing else stood in the way."""

import http.client
import http.server
import json
import os
import shutil
import signal
import tempfile
import threading
import unittest
import urllib.parse

from browser_devtools import Chromium
from harness import ALLOWED_DIGEST, DEMO_CORE, HOST, PORT, Service, is_running, request, start_core, wait_until

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_page.html")
SERVICE_URL = f"http://{HOST}:{PORT}"
REFUSED = b"The request's origin is not allowed"
CORE_ARG = "sleep:forever"
# What a page's request carries and a native client's does not.
BROWSER_HEADERS = ("origin", "sec-fetch-site")
# A page from another port of the same host is same-site; from another host name, cross-site.
SITE_OF_PAGE_HOST = {"127.0.0.1": "same-site", "localhost": "cross-site"}

RECORDS = tempfile.mkdtemp(prefix="quorvex-records-")
service = None
page_server = None
native_core = None
before = None
after = None
visits = {}


def setUpModule():
    global service, page_server, native_core, before, after
    service = Service(env={"QUORVEX_DEMO_RECORD": RECORDS}).start()
    page_server = http.server.ThreadingHTTPServer((HOST, 0), PageHandler)
    threading.Thread(target=page_server.serve_forever, daemon=True).start()

    request("POST", "/stop")
    known = recorded_pids()
    assert start_core(DEMO_CORE, CORE_ARG) == (200, ""), "a native client starts the core"
    native_core = wait_for_new_pid(known)
    before = state()

    with Chromium() as browser, browser.open_page() as page:
        page.call("Network.enable")
        page.call("Page.enable")
        for host in SITE_OF_PAGE_HOST:
            origin = f"http://{host}:{page_server.server_port}"
            visits[origin] = visit(page, origin)

    # A start the service let through would have a core recording itself within
    # milliseconds; give it that time before taking the picture.
    wait_until(lambda: recorded_pids() != before["recorded"], timeout=0.5)
    after = state()


def tearDownModule():
    try:
        if page_server:
            page_server.shutdown()
            page_server.server_close()
        if service:
            service.__exit__(None, None, None)
    finally:
        for pid in recorded_pids():
            if is_running(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # ended on its own meanwhile
        shutil.rmtree(RECORDS, ignore_errors=True)


class PageHandler(http.server.BaseHTTPRequestHandler):
    """Serves the page at / and nothing else."""

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path != "/":
            self.send_error(404)
            return
        with open(PAGE, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def visit(page, origin):
    """Loads the page from `origin` and waits until every attempt has settled;
    returns what the page saw and what the browser exchanged with the service."""
    first = len(page.events)
    query = urllib.parse.urlencode({"path": DEMO_CORE, "arg": CORE_ARG})
    page.call("Page.navigate", url=f"{origin}/?{query}")
    page.wait_for(lambda events: any(e["method"] == "Page.loadEventFired" for e in events[first:]))
    outcome = page.evaluate("window.outcome")

    def by_request(events):
        found = {}
        for event in events[first:]:
            request_id = event["params"].get("requestId")
            if event["method"].startswith("Network.") and request_id:
                found.setdefault(request_id, {})[event["method"]] = event["params"]
        return {request_id: seen for request_id, seen in found.items()
                if seen.get("Network.requestWillBeSent", {}).get("request", {}).get("url", "")
                .startswith(SERVICE_URL)}

    def complete(events):
        # The page has read each reply, but the browser's record of it may still be on its way.
        exchanges = by_request(events)
        return len(exchanges) == len(outcome) and all(
            {"Network.requestWillBeSentExtraInfo", "Network.responseReceivedExtraInfo"} <= set(seen)
            and ("Network.loadingFinished" in seen or "Network.loadingFailed" in seen)
            for seen in exchanges.values())

    page.wait_for(complete)
    exchanges = []
    for request_id, seen in by_request(page.events).items():
        sent = seen["Network.requestWillBeSent"]
        exchange = {
            "path": urllib.parse.urlsplit(sent["request"]["url"]).path,
            "method": sent["request"]["method"],
            "headers": seen["Network.requestWillBeSentExtraInfo"]["headers"],
            "status": seen["Network.responseReceivedExtraInfo"]["statusCode"],
            "reply": None,  # a failed cors request keeps its body from everyone, DevTools included
            "body": b"",
        }
        if "Network.loadingFinished" in seen:
            reply = page.call("Network.getResponseBody", requestId=request_id)
            exchange["reply"] = reply["body"].encode() if not reply["base64Encoded"] else None
        if sent["request"].get("hasPostData"):
            exchange["body"] = page.call("Network.getRequestPostData", requestId=request_id)["postData"].encode()
        exchanges.append(exchange)
    exchanges.sort(key=lambda e: sent_order(outcome, e["path"]))
    return {"outcome": outcome, "exchanges": exchanges}


def sent_order(outcome, path):
    return [attempt["name"] for attempt in outcome].index(path.lstrip("/"))


def recorded_pids():
    return {int(name[:-5]) for name in os.listdir(RECORDS) if name.endswith(".json")}


def wait_for_new_pid(known, timeout=10):
    new = []
    wait_until(lambda: bool(new.extend(recorded_pids() - known) or new), timeout=timeout)
    assert new, "the started core never recorded itself"
    return new[0]


def state():
    status, headers, logs = request("GET", "/logs")
    assert status == 200, status
    return {"recorded": recorded_pids(), "logs": logs,
            "running": sorted(pid for pid in recorded_pids() if is_running(pid))}


def replay(exchange, drop=()):
    """Sends the browser's request again, header for header, with http.client."""
    headers = {name: value for name, value in exchange["headers"].items() if name.lower() not in drop}
    connection = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        connection.request(exchange["method"], exchange["path"], body=exchange["body"] or None, headers=headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class BrowserPageTest(unittest.TestCase):
    def test_every_visit_made_its_three_requests(self):
        self.assertEqual(len(visits), len(SITE_OF_PAGE_HOST))
        for origin, seen in visits.items():
            with self.subTest(origin=origin):
                self.assertEqual([(e["method"], e["path"]) for e in seen["exchanges"]],
                                 [("POST", "/start"), ("POST", "/stop"), ("GET", "/ping")])

    def test_the_page_could_read_no_reply(self):
        for origin, seen in visits.items():
            with self.subTest(origin=origin):
                start, stop, ping = seen["outcome"]
                opaque = {"settled": "reply", "type": "opaque", "status": 0, "body": ""}
                self.assertEqual(start, {"name": "start", **opaque})
                self.assertEqual(stop, {"name": "stop", **opaque})
                self.assertEqual(ping["settled"], "error", ping)

    def test_the_browser_marked_each_request_and_the_service_refused_it(self):
        for origin, seen in visits.items():
            site = SITE_OF_PAGE_HOST[urllib.parse.urlsplit(origin).hostname]
            for exchange in seen["exchanges"]:
                with self.subTest(origin=origin, path=exchange["path"]):
                    headers = {name.lower(): value for name, value in exchange["headers"].items()}
                    self.assertEqual(headers["host"], f"{HOST}:{PORT}")
                    self.assertEqual(headers["origin"], origin)
                    self.assertEqual(headers["sec-fetch-site"], site)
                    self.assertEqual(exchange["status"], 403)
                    if exchange["path"] != "/ping":
                        self.assertEqual(exchange["reply"], REFUSED)

    def test_the_start_carried_a_body_that_names_the_allowed_core(self):
        for origin, seen in visits.items():
            with self.subTest(origin=origin):
                start = seen["exchanges"][0]
                self.assertEqual(json.loads(start["body"]), {"path": DEMO_CORE, "arg": CORE_ARG})
                self.assertNotIn("content-type", {name.lower() for name in start["headers"]})

    def test_no_core_started_and_the_running_one_survived(self):
        self.assertEqual(after["recorded"], before["recorded"], "no core recorded itself")
        self.assertEqual(after["running"], [native_core], "the core a native client started still runs")
        self.assertEqual(after["logs"], before["logs"])

    def test_the_browser_s_requests_replayed_are_refused(self):
        running = sorted(pid for pid in recorded_pids() if is_running(pid))
        known = recorded_pids()
        for origin, seen in visits.items():
            for exchange in seen["exchanges"]:
                with self.subTest(origin=origin, path=exchange["path"]):
                    self.assertEqual(replay(exchange), (403, REFUSED))
        wait_until(lambda: recorded_pids() != known, timeout=0.5)
        self.assertEqual(recorded_pids(), known)
        self.assertEqual(sorted(pid for pid in recorded_pids() if is_running(pid)), running)

    def test_without_the_browser_s_headers_the_same_requests_start_and_stop(self):
        # Nothing but the origin check stood between the page and the core.
        for origin, seen in visits.items():
            start, stop, ping = seen["exchanges"]
            with self.subTest(origin=origin):
                known = recorded_pids()
                self.assertEqual(replay(start, drop=BROWSER_HEADERS), (200, b""))
                pid = wait_for_new_pid(known)
                self.assertTrue(is_running(pid))
                self.assertEqual(replay(stop, drop=BROWSER_HEADERS), (200, b""))
                self.assertTrue(wait_until(lambda: not is_running(pid), timeout=5))
                self.assertEqual(replay(ping, drop=BROWSER_HEADERS), (200, ALLOWED_DIGEST.encode()))


if __name__ == "__main__":
    unittest.main()
