"""Attacks through the core's output and the readers of GET /logs: lines far
larger than the ring, and many slow readers over HTTP/1 and HTTP/2 of a ring
that is full, or full and changing all the time."""

import socket
import threading
import time

import benchlib

from .common import (KIB, MIB, Attack, bytes_written, content_length_of, fmt_mib, h1_connect,
                     join_all, mib, read_reply, run_threads, status_of)
from .h2client import H2Connection

TITLE = "core output and log readers: huge lines, slow readers of a full ring"


def wait_for_core_output(service, out, expected, limit):
    core = service.core_pid()
    if core is None:
        out.note("no core process appeared")
        return
    began = time.monotonic()
    last, last_change = -1, began
    while time.monotonic() - began < limit:
        written = bytes_written(core)
        if written is None:
            out.note("the core ended early")
            return
        if written != last:
            last, last_change = written, time.monotonic()
        if written >= expected or time.monotonic() - last_change > 3:
            break
        time.sleep(0.1)
    out.note(f"core wrote {last / MIB:.0f} MiB of {expected / MIB:.0f} MiB to its standard "
             f"error in {time.monotonic() - began:.1f} s"
             + ("" if last >= expected else " (stopped growing or time limit)"))
    time.sleep(1.0)  # the service drains the last pipe buffer


def start_core(ctx, out, arg):
    try:
        status, body = benchlib.Client(timeout=30).start(ctx.core, arg)
    except OSError as error:
        out.note(f"start failed: {error}")
        return False
    if status != 200 or body:
        out.note(f"start refused: {status} {body[:200]!r}")
        return False
    return True


def slow_h1_logs_read(end):
    """One slow HTTP/1 reader of GET /logs until `end`: a 4 KiB receive buffer,
    a read of at most 16 KiB every 100 ms. Returns (the reply's first bytes,
    bytes read, how it ended)."""
    got, head, state = 0, b"", "read until the end of the time"
    try:
        with h1_connect(timeout=5, rcvbuf=4096) as sock:
            sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while time.monotonic() < end:
                try:
                    chunk = sock.recv(16 * KIB)
                except socket.timeout:
                    continue
                if not chunk:
                    state = "closed by the service"
                    break
                if len(head) < 4096:
                    head += chunk[:4096]
                got += len(chunk)
                time.sleep(0.1)
    except OSError as error:
        state = f"error {error.__class__.__name__}"
    return head, got, state


def attack_huge_lines(ctx, out):
    line = 268435456
    if not start_core(ctx, out, f"lines:3:{line};sleep:forever"):
        return
    wait_for_core_output(ctx.service, out, 3 * line, ctx.args.core_write_seconds)
    began = time.monotonic()
    try:
        with h1_connect(timeout=30) as sock:
            sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            status, length, total, ending = read_reply(sock, overall=120)
        out.note(f"GET /logs: status {status}, Content-Length {length}, {total / MIB:.1f} MiB "
                 f"read in {time.monotonic() - began:.1f} s, connection {ending}")
    except OSError as error:
        out.note(f"GET /logs: client error {error.__class__.__name__}: {error}")


def attack_slow_readers(ctx, out):
    if not start_core(ctx, out, "lines:100:100000;sleep:forever"):
        return
    wait_for_core_output(ctx.service, out, 100 * 100000, 60)
    out.note(f"ring filled; service RSS before the readers: {fmt_mib(mib(ctx.service.rss()))} MiB")
    duration = ctx.args.slow_seconds
    end = time.monotonic() + duration
    h1_results = []
    h2_result = {}

    def h1_reader():
        head, got, state = slow_h1_logs_read(end)
        h1_results.append((got, content_length_of(head), state))

    def h2_reader():
        try:
            conn = H2Connection(stream_window=16 * KIB, timeout=5)
        except OSError as error:
            h2_result["error"] = str(error)
            return
        streams = [conn.request(b"GET", b"/logs") for _ in range(100)]
        next_credit = time.monotonic() + 0.1
        while time.monotonic() < end and not conn.broken:
            conn.pump(0.02)
            if time.monotonic() >= next_credit:
                next_credit += 0.1
                for stream in streams:
                    if not stream.closed_by_peer:
                        conn.credit(stream, stream.due)
                        stream.due = 0
        h2_result.update(streams=streams, conn=conn)
        conn.close()

    threads = run_threads([h2_reader] + [h1_reader] * 50)
    left = join_all(threads, duration + 15)
    got = [r[0] for r in h1_results]
    lengths = {r[1] for r in h1_results if r[1] is not None}
    states = {}
    for r in h1_results:
        states[r[2]] = states.get(r[2], 0) + 1
    out.note(f"HTTP/1: {len(h1_results)} readers, {sum(got) / MIB:.1f} MiB read in total "
             f"(each {min(got, default=0) / KIB:.0f}-{max(got, default=0) / KIB:.0f} KiB); "
             f"reply Content-Length {sorted(lengths) or 'none seen'}; {states}")
    if "streams" in h2_result:
        streams, conn = h2_result["streams"], h2_result["conn"]
        out.note(f"HTTP/2: 100 streams, {sum(s.received for s in streams) / MIB:.1f} MiB read, "
                 f"{sum(s.headers_at is not None for s in streams)} answered, "
                 f"{sum(s.reset_at is not None for s in streams)} reset by the service; "
                 f"connection {conn.close_kind or 'open until we left'}")
    else:
        out.note(f"HTTP/2: could not connect: {h2_result.get('error')}")
    if left:
        out.note(f"{left} client threads still running after their time limit")


def attack_changing_slow_readers(ctx, out):
    # 60,000-byte lines without end: the ring stays full and changes all the
    # time, so that no two readers share a snapshot.
    if not start_core(ctx, out, "lines:1000000:60000;sleep:forever"):
        return
    time.sleep(3)
    out.note(f"core writing; service RSS before the readers: {fmt_mib(mib(ctx.service.rss()))} MiB")
    duration = ctx.args.slow_seconds
    end = time.monotonic() + duration
    h1_results = []
    h2_results = []
    lock = threading.Lock()

    def h1_reader():
        head, got, state = slow_h1_logs_read(end)
        with lock:
            h1_results.append((status_of(head), got, state))

    def h2_readers():
        conns = []
        for _ in range(75):
            try:
                conn = H2Connection(stream_window=16 * KIB, timeout=5)
                conns.append((conn, conn.request(b"GET", b"/logs")))
            except OSError:
                h2_results.append(("connect failed", 0))
        next_credit = time.monotonic() + 0.1
        while time.monotonic() < end:
            for conn, _stream in conns:
                conn.pump(0)
            if time.monotonic() >= next_credit:
                next_credit += 0.1
                for conn, stream in conns:
                    if not stream.closed_by_peer and stream.due:
                        conn.credit(stream, stream.due)
                        stream.due = 0
            time.sleep(0.01)
        for conn, stream in conns:
            h2_results.append((stream.status, stream.received))
            conn.close()

    threads = run_threads([h2_readers] + [h1_reader] * 75)
    left = join_all(threads, duration + 15)
    out.extra["left_at"] = time.monotonic()
    count = {}
    for status, _got, _state in h1_results:
        count[status] = count.get(status, 0) + 1
    out.note(f"HTTP/1: {len(h1_results)} readers; statuses {count}; "
             f"{sum(r[1] for r in h1_results) / MIB:.1f} MiB read")
    count = {}
    for status, _got in h2_results:
        count[status] = count.get(status, 0) + 1
    out.note(f"HTTP/2: {len(h2_results)} readers on a connection each; statuses {count} "
             f"('other': not 200, the 503 of the bound); "
             f"{sum(r[1] for r in h2_results) / MIB:.1f} MiB read")
    if left:
        out.note(f"{left} client threads still running after their time limit")
    try:
        benchlib.Client(timeout=30).stop()
    except Exception:  # noqa: BLE001
        pass


ATTACKS = {
    2: Attack(title="core writes 3 lines of 256 MiB, then GET /logs", run=attack_huge_lines),
    3: Attack(title="full ring, 100 h2 streams + 50 h1 slow /logs readers",
              run=attack_slow_readers),
    8: Attack(title="150 slow h1+h2 /logs readers while the core keeps writing",
              run=attack_changing_slow_readers),
}
