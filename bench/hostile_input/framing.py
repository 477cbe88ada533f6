"""Attacks on the framing of an HTTP/1 start body: trailer sections and chunk
extensions too large for their bounds, or that never end."""

import select
import socket
import time

from .common import (KIB, MIB, Attack, h1_connect, join_all, read_reply, run_threads,
                     start_body, start_request_head, status_of)

TITLE = "start-body framing: chunk extensions and trailer sections over their bounds"


def attack_trailer(ctx, out):
    body = start_body("/nonexistent/hostile-input")
    value = b"a" * (ctx.args.trailer_kib * KIB)
    data = (start_request_head(True, b"Trailer: X-Pad\r\n") + b"%x\r\n" % len(body) + body +
            b"\r\n0\r\nX-Pad: " + value + b"\r\n\r\n")
    try:
        with h1_connect() as sock:
            sock.sendall(data)
            status, _, _, ending = read_reply(sock, overall=10)
        out.note(f"trailer value {len(value)} bytes: reply status {status}, connection {ending}")
    except OSError as error:
        out.note(f"trailer value {len(value)} bytes: client error {error.__class__.__name__}: {error}")


def flood(sock, prefix, filler, limit, seconds):
    """Sends prefix, then filler repeated up to limit bytes; returns (bytes sent,
    how it ended, reply status if any)."""
    sent, status = 0, None
    deadline = time.monotonic() + seconds
    try:
        sock.sendall(prefix)
        sent = len(prefix)
        while sent < limit:
            if time.monotonic() > deadline:
                return sent, "time limit", status
            readable, _, _ = select.select([sock], [], [], 0)
            if readable:
                answer = sock.recv(65536)
                if not answer:
                    return sent, "closed by the service", status
                status = status or status_of(answer)
                return sent, "the service replied", status
            sock.sendall(filler)
            sent += len(filler)
    except socket.timeout:
        return sent, "the service stopped reading (send blocked 10 s)", status
    except OSError as error:
        return sent, f"the service closed/reset ({error.__class__.__name__})", status
    return sent, "all sent, not closed", status


def attack_endless_framing(ctx, out):
    limit = ctx.args.flood_mib * MIB
    filler = b"a" * (64 * KIB)
    trailer_filler = b"".join(b"X-Fill-%04d: " % i + b"b" * 1000 + b"\r\n" for i in range(64))
    body = start_body("/nonexistent/hostile-input")
    results = {}

    def extension():
        began = time.monotonic()
        try:
            with h1_connect(timeout=10) as sock:
                results["extension"] = flood(sock, start_request_head(True) + b"1;ext=", filler,
                                             limit, ctx.args.flood_seconds) + \
                    (time.monotonic() - began,)
        except OSError as error:
            results["extension"] = (0, f"connect failed: {error}", None, 0.0)

    def trailer():
        began = time.monotonic()
        try:
            with h1_connect(timeout=10) as sock:
                prefix = start_request_head(True) + b"%x\r\n" % len(body) + body + b"\r\n0\r\n"
                results["trailer"] = flood(sock, prefix, trailer_filler, limit,
                                           ctx.args.flood_seconds) + (time.monotonic() - began,)
        except OSError as error:
            results["trailer"] = (0, f"connect failed: {error}", None, 0.0)

    left = join_all(run_threads([extension, trailer]), ctx.args.flood_seconds + 30)
    for name in ("extension", "trailer"):
        if name in results:
            sent, ending, status, took = results[name]
            out.note(f"endless {name}: {sent / MIB:.1f} MiB sent in {took:.1f} s; {ending}"
                     + (f"; reply status {status}" if status else ""))
    if left:
        out.note(f"{left} client threads still running after their time limit")


def attack_small_trailer(ctx, out):
    body = start_body("/nonexistent/hostile-input")
    one = b"X-Pad: " + b"a" * (20000 - 7 - 4) + b"\r\n"
    twenty = b"".join(b"X-Pad-%02d: " % i + b"a" * (1000 - 14) + b"\r\n" for i in range(20))
    statuses = []
    for label, section in (("one field", one), ("20 fields of 1,000 bytes", twenty)):
        data = (start_request_head(True) + b"%x\r\n" % len(body) + body + b"\r\n0\r\n" + section +
                b"\r\n")
        try:
            with h1_connect() as sock:
                sock.sendall(data)
                status, _, _, ending = read_reply(sock, overall=10)
        except OSError as error:
            status, ending = None, f"client error {error.__class__.__name__}"
        statuses.append(status)
        out.note(f"trailer section of {len(section) + 2} bytes, {label}: status {status} "
                 f"(goal 431), connection {ending}")
    out.extra["trailer_statuses"] = statuses


def small_trailer_goal(out):
    return out.extra.get("trailer_statuses") == [431, 431]


ATTACKS = {
    1: Attack(title="chunked start, trailer value over 64 KiB", run=attack_trailer),
    5: Attack(title="endless chunk extension + endless trailer section",
              run=attack_endless_framing),
    13: Attack(title="20,000-byte trailer section (one field; 20 fields)",
               run=attack_small_trailer, goal=small_trailer_goal),
}
