#pragma once

// What one caller may make the service hold, so that no caller can take the
// service from the others: every bound counted per caller, and its total. A
// caller is an account (callers::Caller::account): every connection of one
// account counts against the same bounds. Each is shared work-conservingly
// (callers::FairShare): an account alone may use the whole total, and shares
// shrink only while other accounts hold or wait. The service host takes the
// defaults, tests inject short ones.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::callers {

// How the service finds out who calls (callers::Identification).
struct LookupLimits {
    using Duration = std::chrono::steady_clock::duration;
    // A caller that is not known by then counts as unidentified: refused,
    // whatever the policy.
    Duration deadline = std::chrono::seconds(2);
    // What a lookup learnt of a uid serves its next connections this long.
    Duration facts_kept = std::chrono::seconds(2);
    // Uids remembered at once; past this, the oldest go first.
    std::size_t max_remembered_uids = 4096;
    // Connections waiting for a lookup at once; past this, a connection that
    // needs one is unidentified at once.
    std::size_t max_waiting_connections = 1024;
    // Threads that ask the account database and logind; each lookup that
    // hangs holds one, so a few, and one slow uid does not hold up the others.
    std::size_t lookup_threads = 4;
    // /etc/subuid: where, how often its stamp is looked at, and how much of it
    // is read at most.
    std::string subordinate_ids_path = "/etc/subuid";
    Duration subordinate_ids_check = std::chrono::seconds(1);
    std::size_t max_subordinate_ids_bytes = std::size_t{4} << 20;
    std::size_t max_subordinate_ranges = 65536;
};

// How many refusals reach the audit trail (callers::RefusalCoalescer): a
// caller the service turns away can ask again as fast as it likes.
struct AuditLimits {
    // Enough to show what an account tried and why it was refused; a handful
    // more says nothing new.
    std::size_t refusals_per_interval = 5;
    // Short enough that a reader sees a flood's count within seconds.
    std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
    // Accounts counted one by one; refusals from any further account share one
    // more count. Refusals then write at most (64 + 1) * (5 + 1) lines per
    // interval: 1,170 in journald's default 30 s against its 10,000.
    std::size_t tracked_accounts = 64;
};

struct Limits {
    using Duration = std::chrono::milliseconds;

    // -- Connections

    // Connections of one caller at once. A client application uses a handful;
    // 128 still lets one caller run a hundred requests side by side (as many as
    // an HTTP/2 connection has streams; the tests start a hundred cores at
    // once), and keeps one caller far below the total. Past it the caller's
    // connection that has been idle longest closes to make room; with none idle
    // the new connection closes at once.
    std::size_t max_connections_per_caller = 128;
    // Connections of every caller together. The service host derives it from
    // the descriptor limit (connection_cap_for); this default is the ceiling.
    // Past it a refused caller's connection closes first; then the connection
    // idle longest of the caller holding the most.
    std::size_t max_connections = 8192;
    // The connections of every caller that the policy refuses, together: they
    // may only ping, which a client that finds itself refused does once or
    // twice to tell "not running" from "not allowed". Sixteen lets a few such
    // probes run side by side, while a crowd of refused processes (any local
    // account, a sandbox) costs the service at most sixteen descriptors and
    // never closes an admitted caller's connection: at the total, a refused
    // caller's new connection is refused instead.
    std::size_t refused_connections = 16;
    // The total cap for a descriptor limit: a quarter of the descriptors, and at
    // least 64, stay for everything else the service opens (the cores' pipes,
    // pipes that a core's descendants keep open, the store, files being hashed,
    // the runtime's own); and never more than 8192 connections, which already
    // cost some 50 MiB at the most a connection can make the service hold idle.
    static constexpr std::size_t connection_cap_for(std::uint64_t descriptor_limit) {
        const std::uint64_t reserve = descriptor_limit / 4 > 64 ? descriptor_limit / 4 : 64;
        const std::uint64_t left = descriptor_limit > reserve + 1 ? descriptor_limit - reserve : 1;
        return left < 8192 ? static_cast<std::size_t>(left) : 8192;
    }
    // After a peak of at least this many connections, the service hands its
    // free memory back to the system when the count falls to the low-water
    // mark, and once more when it reaches zero: not after every request (a
    // client application keeps a handful of connections).
    std::size_t memory_return_connections_peak = 32;
    std::size_t memory_return_connections_low = 8;
    // ...and once more this long after each of those: what the crowd's last
    // requests still held then (a reply being written, a core its last stop
    // ended) has gone by now.
    Duration memory_return_delay = std::chrono::seconds(1);

    // -- Unsent `logs` replies

    // Bytes of `logs` replies not yet sent, per caller and in total. A snapshot
    // that several replies share counts once per caller holding it and once in
    // the total. A full ring renders to 6.4 MiB: one caller may hold two
    // changing snapshots at once (16 MiB), all callers six (48 MiB); past three
    // callers holding, each holds at most its fair share of the total. A reply
    // that does not fit gets 503 at once (see docs/api.md): a client reads one
    // reply at a time and never meets it.
    std::size_t log_reply_bytes_per_caller = std::size_t{16} * 1024 * 1024;
    std::size_t log_reply_bytes = std::size_t{48} * 1024 * 1024;
    // Once unsent log replies held at least this much, the service hands its
    // free memory back to the system when they all have gone.
    std::size_t memory_return_log_bytes = std::size_t{8} * 1024 * 1024;

    // -- The start-body budget
    //
    // Start bodies being received, and the path and argument of the starts they
    // become, across every connection: a crowd of clients can make the service
    // hold at most eight whole bodies (of 1 MiB, the largest a start body may
    // be); the others wait their turn. A caller alone may use all of it but
    // the reserve below; while others wait, it reaches no further than its
    // max-min fair share, and always gets one body. Waiting requests are served
    // one caller after the other. A body gives its bytes back once it has been
    // received; the start it becomes keeps its path and argument counted until
    // its reply.
    std::size_t start_body_budget = std::size_t{8} * 1024 * 1024;
    // Room in the budget that only a caller holding none of it may take: one
    // whole body. A body's room cannot be taken back while it is being sent,
    // however slowly, so without it one caller's stalled bodies could fill the
    // budget and every other caller's start would wait in vain.
    std::size_t start_body_newcomer_reserve = std::size_t{1024} * 1024;
    // A start that waits this long for room in the budget gets 503. A local
    // client sends a whole body in milliseconds, so a wait this long means that
    // others hold the room with bodies they send slowly; ten seconds fits in the
    // timeouts a client sets for a start, which can then tell its user why.
    Duration start_budget_wait_timeout = std::chrono::seconds(10);

    // -- Finding out who calls, and the refusals the audit trail tells one by one
    LookupLimits lookup = {};
    AuditLimits audit = {};
};

}  // namespace quorvex::callers
