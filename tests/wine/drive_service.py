"""Drives the Windows service under Wine from Linux, with real clients (curl and
http.client), through its whole life: start by the control manager, requests,
stop by the control manager, the next instance taking over the core that a stop
or a killed instance left, and a start by hand. Run by run-wine-e2e, which
makes the prefix and installs the service first.

Every Wine command writes to a file, never to a pipe: the service manager that a
Wine command may start keeps inherited pipes open for as long as it runs.

The clients speak to the service through the caller relay (caller_relay.cpp), a
Wine process: Wine can name the owner of a Wine process's socket only, so a
Linux client that connects directly is a caller that nobody can name, and the
default caller policy turns it away."""

import argparse
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

HOST = "127.0.0.1"
PORT = 47890
# The clients below speak to the service through the caller relay on this port
# (caller_relay.cpp): Wine names the owner of a Wine process's socket only, so a
# Linux client reaching the service directly is a caller nobody can name.
RELAY_PORT = 47891
# How long the relay runs at most, should the test fail to end it.
RELAY_LIFETIME_SECONDS = 1800
SERVICE = "QuorvexHelperService"
# The build whose caller list names neither Wine's user nor its groups, as a
# service of its own.
REFUSING_SERVICE = "QuorvexHelperRefusing"

# An argument that only survives creation as one argument if the command line
# quotes it: blanks, a tab, double quotes, characters beyond ASCII, backslashes
# before a quote and at the very end. The demo core runs its commands (";"-separated) and skips the rest.
QUOTED_ARG = 'argv;pid;sleep:forever;a b\t"c d" \u00e9\u20ac e\\"f\\\\ \\\\'

results = []


def check(name, passed, detail=""):
    results.append(passed)
    print(("PASS " if passed else "FAIL ") + name + ("" if passed or not detail else f": {detail}"),
          flush=True)
    return passed


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Wine:
    def __init__(self, logs):
        self.logs = logs
        self.count = 0

    def run(self, *args, timeout=120):
        """Runs a Wine command with its output in files; returns (code, stdout, stderr)."""
        self.count += 1
        name = re.sub(r"[^A-Za-z0-9-]", "_", os.path.basename(args[0]))
        base = os.path.join(self.logs, f"{self.count:02d}-{name}")
        with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
            code = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=timeout).returncode
        with open(base + ".out", "rb") as out, open(base + ".err", "rb") as err:
            return code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    @staticmethod
    def windows_path(path):
        return subprocess.run(["winepath", "-w", path], check=True, capture_output=True,
                              text=True).stdout.strip()


def processes_running(image_name):
    """Wine processes show their Windows image path as their command line."""
    found = subprocess.run(["pgrep", "-f", re.escape(image_name)], capture_output=True, text=True)
    return [int(pid) for pid in found.stdout.split()]


def own_processes(windows_path):
    """Linux PIDs of the processes running this build's copy of a program: another
    run on this machine may run the same programs from a build of its own."""
    return processes_running(windows_path)


def kill_service(helper_w, when):
    """Kills the one service process of this build, as a crash or TerminateProcess
    would end it: no stop handler runs. Returns the PIDs seen before."""
    helpers = own_processes(helper_w)
    if check(f"one service process of this build runs before the kill{when}", len(helpers) == 1,
             str(helpers)):
        os.kill(helpers[0], signal.SIGKILL)
    check(f"the killed service process is gone{when}",
          wait_until(lambda: own_processes(helper_w) == [], timeout=15), str(own_processes(helper_w)))
    return helpers


def port_answers():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((HOST, PORT)) == 0


class CallerRelay:
    """The caller relay under Wine, started by this test and ended by its PID: the
    `wine` process that runs it is the relay itself."""

    def __init__(self, build, logs, name="caller-relay"):
        self.out = os.path.join(logs, name + ".out")
        with open(self.out, "wb") as out, open(os.path.join(logs, name + ".err"), "wb") as err:
            self.process = subprocess.Popen(
                ["wine", os.path.join(build, "caller-relay.exe"), str(RELAY_PORT), str(PORT),
                 str(RELAY_LIFETIME_SECONDS)], stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def wait_listening(self):
        def listening():
            with open(self.out, "rb") as f:
                return b"listening" in f.read()
        return wait_until(listening, timeout=60)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass


def url(path, port=RELAY_PORT):
    return f"http://{HOST}:{port}{path}"


# The relay's connection is named only if the relay holds its descriptor when
# the service looks, and the service looks the moment it accepts: about 1
# connection in 100 loses that race under Wine (see caller_relay.cpp) and is
# refused before the service reads its body. Such a request is sent again on a
# new connection, a few times at most, a moment apart (a busy machine has lost
# the race three times in a row, right after a service's start); a caller the
# service never names still fails.
CALLER_RACE_ATTEMPTS = 8
CALLER_RACE_PAUSE = 0.25


def request(method, path, body=None, headers=None, port=RELAY_PORT, attempts=CALLER_RACE_ATTEMPTS):
    for _ in range(attempts if port == RELAY_PORT else 1):
        connection = http.client.HTTPConnection(HOST, port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            answer = reply.status, reply.getheader("Content-Type"), reply.read().decode("utf-8")
        finally:
            connection.close()
        if answer[0] != 403 or answer[2] != "The caller is not allowed":
            break
        time.sleep(CALLER_RACE_PAUSE)
    return answer


def start(path, arg, port=RELAY_PORT, attempts=CALLER_RACE_ATTEMPTS):
    return request("POST", "/start", json.dumps({"path": path, "arg": arg}),
                   {"Content-Type": "application/json"}, port=port, attempts=attempts)


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True,
                          text=True)


def refusal(computed, allowed):
    return ("The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            allowed + ".")


def wine_debug_text(quoted):
    """The text of a wide string as Wine's traces quote it: backslash escapes for
    \\n, \\r, \\t, quotes and backslashes, four hex digits for any other
    character outside printable ASCII."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    return re.sub(r'\\([nrt"\\]|[0-9a-f]{4})',
                  lambda m: escapes.get(m.group(1)) or chr(int(m.group(1), 16)), quoted)


EVENT_INFORMATION = 0x0004
EVENT_WARNING = 0x0002


def audit_entries(session_log):
    """The entries the service handed to the event log, oldest first, each
    (type, event id, strings): Wine's ReportEventW keeps nothing, and only
    traces each call, its type and id on one line and each insertion string on a
    line of its own after it, from the same thread. The first string is the
    audit line, the others its fields (src/platform/win32/event_messages.mc
    lists them). A trace holds at most about 290 characters of a string; each
    string is (text, whole), `whole` False when it was cut."""
    try:
        with open(session_log, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return []
    entries, current = [], {}
    for line in lines:
        call = re.match(r"([0-9a-f]+):fixme:advapi:ReportEventW \(\w+,0x([0-9a-f]{4}),0x[0-9a-f]{4},"
                        r"0x([0-9a-f]{8}),", line)
        if call:
            entry = (int(call.group(2), 16), int(call.group(3), 16), [])
            entries.append(entry)
            current[call.group(1)] = entry
            continue
        text = re.match(r'([0-9a-f]+):(?:trace|warn):eventlog:ReportEventW L"(.*)"(\.\.\.)?$', line)
        if text and text.group(1) in current:
            current[text.group(1)][2].append((wine_debug_text(text.group(2)), text.group(3) is None))
    return [entry for entry in entries if entry[2]]


def log_lines(body):
    """The entries of a logs body: each ends with a line feed and they are joined
    by one more, so splitting at the double line feed leaves the last one whole."""
    return body.split("\n\n") if body else []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--session-log", required=True,
                        help="where the Wine session, and the service in it, write their traces")
    options = parser.parse_args()

    wine = Wine(os.path.join(options.work, "logs"))
    relay = CallerRelay(options.build, os.path.join(options.work, "logs"))
    try:
        drive(options, wine, relay)
    finally:
        relay.stop()
    failed = results.count(False)
    print(f"wine-e2e: {len(results) - failed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def drive(options, wine, relay):
    helper = os.path.join(options.build, "quorvex-helper.exe")
    demo_core = os.path.join(options.build, "demo-core.exe")
    helper_w = Wine.windows_path(helper)
    demo_core_w = Wine.windows_path(demo_core)
    record_dir = os.path.join(options.work, "record")
    allowed = re.search(r'"([0-9a-f]{64})"',
                        open(os.path.join(options.build, "generated", "allowed_digest.inc")).read())
    allowed = allowed.group(1) if allowed else ""
    check("the build allows the Windows demo core", allowed == sha256_of(demo_core),
          f"allowed {allowed}, demo core {sha256_of(demo_core)}")
    check("the caller relay listens", relay.wait_listening())

    # ---- Start through the control manager ----
    check("nothing listens on 127.0.0.1:47890 before the service starts", not port_answers())
    code, out, err = wine.run("net", "start", SERVICE)
    check("net start succeeds", code == 0, out + err)
    # RUNNING is reported only once the listener accepts, and `net start` waits for it.
    check("the service listens on 127.0.0.1:47890 when net start returns", port_answers())
    code, out, _ = wine.run("sc", "query", SERVICE)
    check("the control manager shows the service running",
          re.search(r"STATE\s*:\s*4\s+RUNNING", out) is not None, out)

    # ---- ping ----
    status, content_type, body = request("GET", "/ping")
    check("ping over HTTP/1.1 (http.client) answers the allowed digest",
          (status, content_type, body) == (200, "text/plain; charset=utf-8", allowed),
          f"{status} {content_type} {body!r}")
    reply = curl("--http1.0", url("/ping"))
    check("ping over HTTP/1.0 (curl) answers the allowed digest", reply.stdout == allowed,
          reply.stdout + reply.stderr)
    reply = curl("--http2-prior-knowledge", "-w", "\n%{http_version}", url("/ping"))
    check("ping over HTTP/2 with prior knowledge (curl) answers the allowed digest",
          reply.stdout == allowed + "\n2", reply.stdout + reply.stderr)

    # ---- Who may call ----
    # The relay is a Wine process, and Wine gives every process the same token:
    # the Unix user's SID with Administrators and INTERACTIVE enabled, at high
    # integrity. The default policy admits it (Administrators alone would).
    # A Linux client connecting directly is in Wine's TCP table with pid 0
    # (Wine looks for a socket's owner among Wine processes only): nobody.
    def audit_mark():
        return len(audit_entries(options.session_log))

    def audit_entry_after(mark, kind, event_id, pattern, fields=None):
        """Waits for an entry after the first `mark` of this type and id whose line
        matches `pattern` (from its start: a long line is cut in the trace) and
        whose insertion strings match `fields` (number as in the message table,
        2 for the caller, to a pattern); returns it, or None."""
        found = []

        def matches(entry):
            strings = entry[2]
            if (entry[0], entry[1]) != (kind, event_id) or not re.match(pattern, strings[0][0]):
                return False
            return all(number <= len(strings) and re.fullmatch(field, strings[number - 1][0])
                       for number, field in (fields or {}).items())

        def match():
            found[:] = [e for e in audit_entries(options.session_log)[mark:] if matches(e)]
            return bool(found)
        wait_until(match, timeout=15)
        return found[0] if found else None

    def audit_detail(mark):
        return repr(audit_entries(options.session_log)[mark:])

    # How an audit line names a caller: its description and the account it counts as.
    relay_caller = r'caller "S-1-5-21-[0-9-]+ pid \d+", account "S-1-5-21-[0-9-]+"'
    unnamed_caller = (r'caller "unidentified caller \(no process owns the connection from 127\.0\.0\.1:\d+\)", '
                      r'account "[^"]*"')
    mark = audit_mark()
    status, _, body = request("GET", "/ping", port=PORT)
    check("a Linux client that Wine cannot name may still ping", (status, body) == (200, allowed),
          f"{status} {body!r}")
    for method, path, send in [("POST", "/start", lambda: start(demo_core_w, "sleep:forever", port=PORT)),
                               ("POST", "/stop", lambda: request("POST", "/stop", port=PORT)),
                               ("GET", "/logs", lambda: request("GET", "/logs", port=PORT))]:
        status, _, body = send()
        check(f"{method} {path} from a Linux client that Wine cannot name is refused (403)",
              (status, body) == (403, "The caller is not allowed"), f"{status} {body!r}")
        check(f"the refused {method} {path} is in the event log: a warning, event 4, naming nobody",
              audit_entry_after(mark, EVENT_WARNING, 4, f'caller refused: {unnamed_caller}, request "{method} {path}", '
                                'reason "not admitted by the caller policy"') is not None, audit_detail(mark))
    check("a refused caller starts nothing", own_processes(demo_core_w) == [], str(own_processes(demo_core_w)))
    check("the service registered its event source under its own name",
          re.search(r'RegisterEventSourceW \((?:\(null\)|L""),L"' + SERVICE + r'"\)',
                    open(options.session_log, encoding="utf-8", errors="replace").read()) is not None)

    # ---- Refused starts ----
    mark = audit_mark()
    status, _, body = start(helper_w, "x")
    check("a program with another digest is refused with both digests",
          (status, body) == (200, refusal(sha256_of(helper), allowed)), body)
    check("the refused start is in the event log: a warning, event 2, naming the relay's account and pid",
          audit_entry_after(mark, EVENT_WARNING, 2, f"start refused: {relay_caller}, path ",
                            {5: re.escape(helper_w.replace("\\", "\\\\")),
                             9: "The SHA256 hash of the program requesting execution is: .*"}) is not None,
          audit_detail(mark))
    status, _, body = start(demo_core_w + ".missing", "x")
    check("a missing program is refused with an empty computed digest",
          (status, body) == (200, refusal("", allowed)), body)
    check("a refused start starts nothing", processes_running("demo-core.exe") == [])

    # ---- Allowed start, with an argument that needs quoting ----
    mark = audit_mark()
    status, _, body = start(demo_core_w, QUOTED_ARG)
    check("the demo core starts (empty reply)", (status, body) == (200, ""), body)
    check("the start is in the event log: information, event 1, with caller, path, digest and core",
          audit_entry_after(mark, EVENT_INFORMATION, 1, f"start accepted: {relay_caller}, path ",
                            {5: re.escape(demo_core_w.replace("\\", "\\\\")), 6: allowed, 7: r"\d+"}) is not None,
          audit_detail(mark))
    check("exactly one demo core runs",
          wait_until(lambda: len(processes_running("demo-core.exe")) == 1, timeout=15),
          str(processes_running("demo-core.exe")))

    def logs_now():
        return request("GET", "/logs")

    wait_until(lambda: "pid " in logs_now()[2], timeout=15)
    status, content_type, body = logs_now()
    check("logs answers 200 text/plain", (status, content_type) == (200, "text/plain"),
          f"{status} {content_type}")
    lines = log_lines(body)
    check("logs holds the core's lines, each entry ending in a line feed",
          len(lines) == 2 and lines[0].startswith("argv ") and re.fullmatch(r"pid \d+\n", lines[1] or "")
          is not None, repr(body))
    words = lines[0].rstrip("\n").split(" ") if lines else []
    received = [urllib.parse.unquote(word) for word in words[2:]]
    check("the argument arrived as exactly one argument, unchanged",
          words[:2] == ["argv", "1"] and received == [QUOTED_ARG], repr(words))

    def records():
        return sorted(name for name in os.listdir(record_dir) if name.endswith(".json"))

    wait_until(lambda: records(), timeout=10)
    names = records()
    if check("the demo core recorded what it received", len(names) == 1, str(names)):
        record = json.load(open(os.path.join(record_dir, names[0]), encoding="utf-8"))
        check("the record shows the one argument", record.get("argv", [])[1:] == [QUOTED_ARG],
              repr(record.get("argv")))
        check("the record shows the allowed program ran", record.get("exe_sha256") == allowed,
              record.get("exe_sha256", ""))

    # ---- A restart ends the running core first ----
    first = processes_running("demo-core.exe")
    status, _, body = start(demo_core_w, "pid;sleep:forever")
    check("a second start of the allowed program succeeds", (status, body) == (200, ""), body)
    check("the restart replaced the core: still exactly one, a new one",
          wait_until(lambda: len(processes_running("demo-core.exe")) == 1
                     and processes_running("demo-core.exe") != first, timeout=15),
          f"before {first}, now {processes_running('demo-core.exe')}")
    status, _, body = request("GET", "/logs")
    check("the ring keeps the first core's lines after a restart", body.startswith(lines[0]) if lines else False,
          repr(body))

    # ---- Paths turned down before hashing leave the running core alone ----
    running = processes_running("demo-core.exe")
    ring = request("GET", "/logs")[2]
    for name, path in [("a UNC path", "\\\\server\\share\\x.exe"), ("a \\\\.\\ device path", "\\\\.\\pipe\\quorvex")]:
        status, _, body = start(path, "x")
        check(f"{name} is answered with the access-denied text (os error 5)",
              status == 200 and re.fullmatch(r"[^\r\n]+ \(os error 5\)", body) is not None, body)
        check(f"{name} is not added to the log ring", request("GET", "/logs")[2] == ring,
              repr(request("GET", "/logs")[2][-200:]))
        check(f"{name} leaves the running core running",
              running != [] and processes_running("demo-core.exe") == running,
              f"before {running}, now {processes_running('demo-core.exe')}")
    text_file = os.path.join(options.work, "not-a-program.exe")
    with open(text_file, "w") as f:
        f.write("plain text, not a PE image\n")
    status, _, body = start(Wine.windows_path(text_file), "x")
    check("a file that is not a PE image is answered with the bad-format text (os error 193)",
          status == 200 and re.fullmatch(r"[^\r\n]+ \(os error 193\)", body) is not None, body)
    check("the log ring gains that text as its last line",
          request("GET", "/logs")[2] == ring + "\n" + body + "\n",
          repr(request("GET", "/logs")[2][-200:]))
    check("a file that is not a PE image leaves the running core running",
          running != [] and processes_running("demo-core.exe") == running,
          f"before {running}, now {processes_running('demo-core.exe')}")

    # ---- stop ----
    mark = audit_mark()
    status, content_type, body = request("POST", "/stop")
    check("stop answers 200 with an empty body",
          (status, content_type, body) == (200, "text/plain; charset=utf-8", ""), body)
    check("the stop is in the event log: information, event 3, with the core it ended",
          audit_entry_after(mark, EVENT_INFORMATION, 3, f"stop: {relay_caller}, ended core pid ",
                            {7: r"\d+"}) is not None,
          audit_detail(mark))
    check("the core is gone after stop",
          wait_until(lambda: processes_running("demo-core.exe") == [], timeout=15),
          str(processes_running("demo-core.exe")))
    status, _, body = request("POST", "/stop")
    check("a second stop answers an empty body", (status, body) == (200, ""), body)

    # ---- A grandchild that inherited standard error still reaches the ring ----
    status, _, body = start(demo_core_w, "grandchild:err:from-grandchild%0A;exit:0")
    check("a core that starts a grandchild starts", (status, body) == (200, ""), body)
    check("the grandchild's line reaches the ring",
          wait_until(lambda: request("GET", "/logs")[2].endswith("\n\nfrom-grandchild\n"), timeout=15),
          repr(request("GET", "/logs")[2][-200:]))
    check("the core and its grandchild end by themselves",
          wait_until(lambda: processes_running("demo-core.exe") == [], timeout=15),
          str(processes_running("demo-core.exe")))

    # ---- Stop through the control manager, with a core running ----
    status, _, body = start(demo_core_w, "sleep:forever")
    # The core as seen when exactly one runs: Wine may show a short-lived
    # process of the same image name beside it (seen once in CI).
    running_core = []

    def one_core():
        running_core[:] = processes_running("demo-core.exe")
        return len(running_core) == 1
    check("a core runs before the service stops", body == "" and wait_until(one_core, timeout=15), body)
    code, out, err = wine.run("net", "stop", SERVICE)
    check("net stop succeeds", code == 0, out + err)
    code, out, _ = wine.run("sc", "query", SERVICE)
    check("the control manager shows the service stopped with exit code 0",
          re.search(r"STATE\s*:\s*1\s+STOPPED", out) is not None
          and re.search(r"WIN32_EXIT_CODE\s*:\s*0\b", out) is not None, out)
    check("the service process is gone",
          wait_until(lambda: processes_running("quorvex-helper.exe") == [], timeout=15),
          str(processes_running("quorvex-helper.exe")))
    check("nothing listens on 127.0.0.1:47890 any more", not port_answers())
    check("stopping the service leaves the core running",
          len(running_core) == 1 and running_core[0] in processes_running("demo-core.exe"),
          f"before {running_core}, now {processes_running('demo-core.exe')}")

    # ---- The next instance takes over the core that a Stop left running ----
    code, out, err = wine.run("net", "start", SERVICE)
    check("net start after the stop succeeds", code == 0, out + err)
    check("the core that the stop left still runs beside the new instance",
          len(running_core) == 1 and running_core[0] in own_processes(demo_core_w),
          f"before {running_core}, now {own_processes(demo_core_w)}")
    status, _, body = request("POST", "/stop")
    check("stop ends the core that the earlier instance left running",
          (status, body) == (200, "")
          and wait_until(lambda: own_processes(demo_core_w) == [], timeout=15),
          f"{status} {body!r}, now {own_processes(demo_core_w)}")

    # ---- A killed service: the next instance finds the core in the job ----
    # What Wine cannot show here: that the job's name outlives the service only
    # through the handle the core holds (Windows drops a name with its object's
    # last handle; Wine keeps it while a process is in the job).
    status, _, body = start(demo_core_w, "sleep:forever")
    left_core = []

    def one_left_core():
        left_core[:] = own_processes(demo_core_w)
        return len(left_core) == 1
    check("a core runs before the service is killed", body == "" and wait_until(one_left_core, timeout=15),
          body)
    helpers = kill_service(helper_w, "")
    # Wine's control manager does not notice: it goes on showing the service
    # running, and starts it anew on the next start. Windows' shows it stopped
    # (and restarts it, with the recovery actions the installer sets).
    print("after the kill the control manager shows: " +
          " ".join(re.findall(r"STATE\s*:\s*(\d+\s+\w+)", wine.run("sc", "query", SERVICE)[1])), flush=True)
    check("the core outlives the killed service",
          len(left_core) == 1 and own_processes(demo_core_w) == left_core,
          f"before {left_core}, now {own_processes(demo_core_w)}")
    code, out, err = wine.run("net", "start", SERVICE)
    check("net start after the kill succeeds", code == 0, out + err)
    check("a new service process runs",
          wait_until(lambda: len(own_processes(helper_w)) == 1 and own_processes(helper_w) != helpers,
                     timeout=15), f"killed {helpers}, now {own_processes(helper_w)}")
    status, _, body = start(demo_core_w, "sleep:forever")
    new_core = []

    def one_new_core():
        new_core[:] = own_processes(demo_core_w)
        return len(new_core) == 1 and new_core != left_core
    check("after the kill, a start replaces the left core: exactly one runs, a new one",
          body == "" and wait_until(one_new_core, timeout=15),
          f"{body!r}; before {left_core}, now {own_processes(demo_core_w)}")
    status, _, body = request("POST", "/stop")
    check("after the kill, stop leaves no core",
          (status, body) == (200, "")
          and wait_until(lambda: own_processes(demo_core_w) == [], timeout=15),
          f"{status} {body!r}, now {own_processes(demo_core_w)}")

    # The same, ended by stop alone: the adopted core is the one a stop ends.
    status, _, body = start(demo_core_w, "sleep:forever")
    check("a core runs before the service is killed again",
          body == "" and wait_until(one_left_core, timeout=15), body)
    kill_service(helper_w, " again")
    code, out, err = wine.run("net", "start", SERVICE)
    check("net start after the second kill succeeds", code == 0, out + err)
    check("the left core still runs beside the new instance",
          len(left_core) == 1 and own_processes(demo_core_w) == left_core,
          f"before {left_core}, now {own_processes(demo_core_w)}")
    status, _, body = request("POST", "/stop")
    check("stop ends the core that the killed instance left",
          (status, body) == (200, "")
          and wait_until(lambda: own_processes(demo_core_w) == [], timeout=15),
          f"{status} {body!r}, now {own_processes(demo_core_w)}")
    code, out, err = wine.run("net", "stop", SERVICE)
    check("net stop after the kills succeeds", code == 0, out + err)
    check("the service process is gone again",
          wait_until(lambda: own_processes(helper_w) == [], timeout=15),
          str(own_processes(helper_w)))

    # ---- Started by hand, while the control manager is up ----
    code, out, err = wine.run(helper)
    check("a start by hand exits with code 1", code == 1, f"exit code {code}")
    check("a start by hand writes the one 1063 line to standard error",
          re.fullmatch(r"Error: [^\r\n]+ \(os error 1063\)\r?\n", err) is not None and out == "",
          repr(err))

    # ---- The port is taken: the start fails with the socket error, never running ----
    with socket.socket() as holder:
        # Only to bind over the connections of the tests above that wait out
        # TIME_WAIT; a listening socket still keeps the service from binding.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen()
        code, out, err = wine.run("net", "start", SERVICE)
        check("with the port taken, net start fails", code != 0, out + err)
        check("with the port taken, the service process ends",
              wait_until(lambda: processes_running("quorvex-helper.exe") == [], timeout=30),
              str(processes_running("quorvex-helper.exe")))
        code, out, _ = wine.run("sc", "query", SERVICE)
        check("with the port taken, the control manager shows the service stopped with WSAEADDRINUSE (10048)",
              re.search(r"STATE\s*:\s*1\s+STOPPED", out) is not None
              and re.search(r"WIN32_EXIT_CODE\s*:\s*10048\b", out) is not None, out)

    # ---- A caller that the service names and its policy turns away ----
    refusing_w = Wine.windows_path(os.path.join(options.build, "quorvex-helper-refusing.exe"))
    code, out, err = wine.run("sc", "create", REFUSING_SERVICE, "binPath=", refusing_w)
    check("the build with a list of LocalService and NetworkService is registered", code == 0, out + err)
    code, out, err = wine.run("net", "start", REFUSING_SERVICE)
    check("net start of the build with a list succeeds", code == 0 and port_answers(), out + err)
    mark = audit_mark()
    status, _, body = request("GET", "/ping")
    check("with a list that leaves the relay out, the relay may still ping", (status, body) == (200, allowed),
          f"{status} {body!r}")
    # Sent as often as any relayed request, so that one of them is named (the
    # race in caller_relay.cpp); each is refused all the same.
    for method, path, send in [("POST", "/start", lambda: start(demo_core_w, "sleep:forever")),
                               ("POST", "/stop", lambda: request("POST", "/stop"))]:
        status, _, body = send()
        check(f"with a list that leaves the relay out, {method} {path} is refused (403)",
              (status, body) == (403, "The caller is not allowed"), f"{status} {body!r}")
        check(f"the refused {method} {path} is in the event log, naming the relay's account and pid",
              audit_entry_after(mark, EVENT_WARNING, 4, f'caller refused: {relay_caller}, request "{method} {path}", '
                                'reason "not admitted by the caller policy"') is not None, audit_detail(mark))
    check("the refused caller started nothing", own_processes(demo_core_w) == [], str(own_processes(demo_core_w)))
    code, out, err = wine.run("net", "stop", REFUSING_SERVICE)
    check("net stop of the build with a list succeeds", code == 0, out + err)


if __name__ == "__main__":
    sys.exit(main())
