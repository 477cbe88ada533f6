"""Attacks on the start path: the hashing of a huge file, and one account
flooding the start endpoint while another starts the allowed program."""

import os
import select
import subprocess
import tempfile
import threading
import time

import benchlib

from .common import (MIB, NOBODY, P99_GOAL_RATIO, RUNNER, Attack, as_nobody, build_note,
                     cpu_seconds, fmt_ms, h1_connect, join_all, percentile, ping_loop,
                     read_reply, run_threads, start_body, start_request_head)
from .h2client import H2Connection

TITLE = "the start path: hashing a 32 GiB file, start starvation by another caller"
CPU_GOAL_SECONDS = 1.0


def attack_sparse_file(ctx, out):
    folder = tempfile.mkdtemp(prefix="hostile-sparse-", dir=ctx.workdir)
    path = os.path.join(folder, "sparse-32g")
    with open(path, "wb"):
        pass
    os.truncate(path, 32 << 30)
    os.chmod(path, 0o755)
    interval = ctx.args.ping_interval_ms / 1000
    service = ctx.service

    idle, idle_errors, stop = [], [], threading.Event()
    cpu0 = cpu_seconds(service.pid)
    pinger = threading.Thread(target=ping_loop, args=(stop, idle, idle_errors, interval), daemon=True)
    pinger.start()
    time.sleep(5)
    stop.set()
    pinger.join(10)
    idle_cpu = (cpu_seconds(service.pid) or 0) - (cpu0 or 0)
    idle_p99 = percentile(idle, 0.99)
    out.extra["idle_p99"] = idle_p99
    out.note(f"idle: {len(idle)} pings, one every {ctx.args.ping_interval_ms} ms on one keep-alive "
             f"connection, p50 {percentile(idle, 0.5) * 1e3:.2f} ms, p99 {idle_p99 * 1e3:.2f} ms; "
             f"the ping loop alone costs the service {idle_cpu * 2:.2f} s CPU per 10 s")

    during, during_errors, stop = [], [], threading.Event()
    pinger = threading.Thread(target=ping_loop, args=(stop, during, during_errors, interval),
                              daemon=True)
    pinger.start()
    replies = []

    def starter():
        try:
            with h1_connect(timeout=5) as sock:
                sock.sendall(start_request_head(False, b"Content-Length: %d\r\n" %
                                                len(start_body(path))) + start_body(path))
                time.sleep(0.5)
                readable, _, _ = select.select([sock], [], [], 0)
                replies.append("replied within 0.5 s" if readable else "no reply within 0.5 s")
        except OSError as error:
            replies.append(f"error {error.__class__.__name__}")

    join_all(run_threads([starter, starter]), 10)
    left_at = time.monotonic()
    cpu_left = cpu_seconds(service.pid)
    out.extra["left_at"] = left_at
    out.note(f"starts: {replies}; clients gone")
    time.sleep(max(0.0, left_at + ctx.args.settle_seconds - time.monotonic()))
    out.after_kib = service.rss()
    time.sleep(max(0.0, left_at + 10 - time.monotonic()))
    cpu_end = cpu_seconds(service.pid)
    stop.set()
    pinger.join(10)
    cpu = None if cpu_left is None or cpu_end is None else cpu_end - cpu_left
    out.extra["cpu"] = cpu
    p99 = percentile(during + during_errors, 0.99)
    out.extra["p99"] = p99
    out.note(f"during: {len(during)} pings, {len(during_errors)} failed/timed out (5 s); "
             f"p50 {fmt_ms(percentile(during, 0.5))}, p99 {fmt_ms(p99)}, "
             f"max {fmt_ms(max(during + during_errors, default=None))}")
    out.note(f"service CPU (utime+stime) in the 10 s after the clients left: "
             f"{'n/a' if cpu is None else f'{cpu:.2f} s'}")
    os.unlink(path)


FLOODS = {
    "chunked-8": "8 chunked start bodies trickled 1 byte per 0.5 s",
    "chunked-24": "24 chunked start bodies trickled 1 byte per 0.5 s",
    "h2-8": "8 h2 start streams, bodies trickled 1 byte per 0.5 s",
    "large-100": "100 complete starts of a large root-owned binary",
}


def flood_as_caller(kind, seconds, path):
    """Runs in a child as uid 65534: the flood of attack 14, until killed."""
    end = time.monotonic() + seconds
    if kind.startswith("chunked-"):
        socks = []
        for _ in range(int(kind.split("-")[1])):
            sock = h1_connect(timeout=10)
            sock.sendall(start_request_head(True) + b"1\r\n[\r\n")
            socks.append(sock)
        while time.monotonic() < end:
            for sock in socks:
                try:
                    sock.sendall(b"1\r\n \r\n")
                except OSError:
                    pass
            time.sleep(0.5)
    elif kind == "h2-8":
        conn = H2Connection(timeout=10)
        streams = [conn.request(b"POST", b"/start", ((b"content-type", b"application/json"),),
                                end_stream=False) for _ in range(8)]
        for stream in streams:
            conn.send_data(stream, b"[")
        while time.monotonic() < end:
            for stream in streams:
                conn.send_data(stream, b" ")
            conn.pump(0.5)
    elif kind == "large-100":
        body = start_body(path)
        request = start_request_head(False, b"Content-Length: %d\r\n" % len(body)) + body

        def one():
            while time.monotonic() < end:
                try:
                    with h1_connect(timeout=120) as sock:
                        sock.sendall(request)
                        read_reply(sock, overall=max(1.0, end - time.monotonic()))
                except OSError:
                    time.sleep(0.1)

        join_all(run_threads([one] * 100), seconds + 5)


def attack_start_starvation(ctx, out):
    out.note(build_note(ctx, True))
    large = os.path.join(ctx.workdir, "large-binary")
    with open(large, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(ctx.args.large_mib):
            f.write(block)
    os.chmod(large, 0o755)
    os.chmod(ctx.workdir, 0o755)
    body = start_body(ctx.core, "sleep:forever")
    # Connection: close, so that the reply's end is the connection's.
    request = start_request_head(False, b"Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body
    results = {}
    for kind, label in FLOODS.items():
        flooder = subprocess.Popen(as_nobody("/usr/bin/python3", RUNNER, "--flood-as-caller", kind,
                                             str(ctx.args.flood_seconds), large),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(2)
        times = []
        for _ in range(3):
            try:
                with h1_connect(timeout=30) as sock:
                    sock.sendall(request)
                    sent = time.monotonic()
                    status, _, _, _ = read_reply(sock, overall=10)
                    took = time.monotonic() - sent
            except OSError:
                status, took = None, None
            times.append((status, took))
            time.sleep(0.3)
        flooder.kill()
        flooder.wait()
        worst = max((t for _, t in times if t is not None), default=None)
        met = all(s == 200 and t is not None and t <= 2 for s, t in times)
        results[kind] = met
        out.note(f"{label}, as uid {NOBODY}: root's 3 starts of the allowed program answered in "
                 + ", ".join("n/a" if t is None else f"{t:.2f} s ({s})" for s, t in times)
                 + f"; worst {'n/a' if worst is None else f'{worst:.2f} s'} (goal <= 2 s): "
                 + ("yes" if met else "no"))
        time.sleep(1)
    out.extra["starvation"] = results
    os.unlink(large)
    try:
        benchlib.Client(timeout=30).stop()
    except Exception:  # noqa: BLE001
        pass


def sparse_file_goal(out):
    cpu = out.extra.get("cpu")
    return (out.p99_ratio is not None and out.p99_ratio <= P99_GOAL_RATIO and
            cpu is not None and cpu <= CPU_GOAL_SECONDS)


def sparse_file_summary(o):
    if "p99" not in o.extra:
        return
    idle, during = o.extra.get("idle_p99"), o.extra.get("p99")
    ratio = o.p99_ratio
    met = ratio is not None and ratio <= P99_GOAL_RATIO
    print(f"6. ping p99: idle {fmt_ms(idle)}, during {fmt_ms(during)}, "
          f"ratio {'n/a' if ratio is None else f'{ratio:.1f}x'} "
          f"(goal <= {P99_GOAL_RATIO}x): {'yes' if met else 'no'}")
    cpu = o.extra.get("cpu")
    print(f"6. CPU in the 10 s after the clients left: "
          f"{'n/a' if cpu is None else f'{cpu:.2f} s'} (goal <= {CPU_GOAL_SECONDS:g} s): "
          f"{'yes' if cpu is not None and cpu <= CPU_GOAL_SECONDS else 'no'}")


def start_starvation_goal(out):
    return bool(out.extra.get("starvation")) and all(out.extra["starvation"].values())


def start_starvation_summary(o):
    for kind, met in o.extra.get("starvation", {}).items():
        print(f"14. {FLOODS[kind]}: start within 2 s: {'yes' if met else 'no'}")


ATTACKS = {
    6: Attack(title="two starts of a 32 GiB sparse file, clients gone at 0.5 s",
              run=attack_sparse_file, goal=sparse_file_goal, summary=sparse_file_summary),
    14: Attack(title="start starvation: another caller floods the start path",
               run=attack_start_starvation, goal=start_starvation_goal,
               summary=start_starvation_summary, needs_any_caller=True),
}
