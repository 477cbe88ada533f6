#pragma once

// Every open connection of the listener, counted per caller, so that no caller
// can take all of them from the others: a caller may hold
// Limits::max_connections_per_caller connections and everyone together
// max_connections, shared max-min fairly (FairShare). Past a cap a
// connection that is idle (HTTP/1 between requests, HTTP/2 without an open
// stream, or still before its protocol is known) is closed to make room, the
// one idle longest first; when there is none to close, the new connection is
// refused (closed at once). Callers that the policy refuses count together as
// one caller with a small cap (refused_connections): at the total their
// connections close first, and they never make an admitted caller's close.
//
// Touched from every connection's strand and from the listener: one mutex
// guards it, and nothing is called under it. A connection is closed from
// outside only through the closer it registered, which posts to its strand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "callers/fair_share.hpp"
#include "callers/limits.hpp"

namespace quorvex::callers {

class ConnectionRegistry;

// Closes a connection from any thread: posts the close to its strand, never
// closes in place.
using ConnectionCloser = std::function<void()>;

// A connection's place in the registry, held by whatever serves it (the
// protocol detection, then its session); leaving it gives the place back.
// Empty for a connection that no registry counts (tests that serve a socket
// directly).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    // How the registry closes this connection to make room. Set by each holder
    // in turn; a connection chosen for closing before it had a closer is closed
    // as soon as it gets one.
    void set_closer(ConnectionCloser closer);
    // Whether the connection may be closed to make room. Call on every change;
    // a call that changes nothing costs no lock.
    void set_idle(bool idle);
    [[nodiscard]] bool counted() const { return registry_ != nullptr; }

    void release() noexcept;

private:
    friend class ConnectionRegistry;
    ConnectionSlot(ConnectionRegistry& registry, std::uint64_t id, std::string account)
        : registry_(&registry), id_(id), account_(std::move(account)) {}

    ConnectionRegistry* registry_ = nullptr;
    std::uint64_t id_ = 0;
    std::string account_;
    bool idle_ = true;  // a new connection has not shown its protocol yet
};

class ConnectionRegistry {
public:
    // Reads the caps from `limits` at every admission, so that the service host
    // may set the total after construction.
    explicit ConnectionRegistry(const Limits& limits)
        : limits_(limits), shares_(limits.max_connections, limits.max_connections_per_caller) {}
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // What the callers that the policy refuses count as, all together.
    static constexpr std::string_view kRefusedCallers = "(callers refused by the policy)";

    // A new connection of `account`, whom the policy admits or refuses
    // (callers::Caller::allowed): its slot, or an empty slot when it must be
    // closed at once. Closes (through their closers) the connections that make
    // room for it.
    ConnectionSlot admit(std::string_view account, bool admitted = true);

    // Called (on any thread, without the lock) each time a crowd of
    // connections has gone and free memory went back to the system: its owner
    // gives it back once more a moment later, after what was still being freed
    // then (the last replies, a core ended by the crowd's last request).
    void set_crowd_gone_hook(std::function<void()> hook);

    // Connections open now (those closed to make room no longer count), of one
    // caller or in total.
    [[nodiscard]] std::size_t count(std::string_view account) const;
    [[nodiscard]] std::size_t count() const;

private:
    friend class ConnectionSlot;

    struct Entry {
        std::string account;
        bool idle = true;
        bool evicted = false;          // closed to make room: no longer counted
        std::uint64_t idle_since = 0;  // the order in which connections became idle
        ConnectionCloser closer;
    };
    // The idle connections of one caller: idle_since to id, the first idle longest.
    using IdleConnections = std::map<std::uint64_t, std::uint64_t>;

    void set_closer(std::uint64_t id, ConnectionCloser closer);
    void set_idle(std::uint64_t id, bool idle);
    void release(std::uint64_t id) noexcept;

    ConnectionSlot admit_locked(std::string_view account, bool admitted, std::vector<ConnectionCloser>& to_close);
    // Under the lock: takes the longest-idle connection of `account` out of the
    // count and returns its closer (empty when it has none yet).
    ConnectionCloser evict_idle_locked(const std::string& account);
    // Under the lock: takes `id` out of the count; its closer, as above.
    ConnectionCloser evict_locked(std::uint64_t id);
    [[nodiscard]] bool has_idle_locked(const std::string& account) const;
    // Under the lock: after a connection has gone, whether free memory should
    // go back to the system now.
    bool note_decrease_locked();

    const Limits& limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    // Connections counted per caller (one each); refused callers as one.
    FairShare shares_;
    // Callers with idle connections.
    std::unordered_map<std::string, IdleConnections> idle_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_idle_order_ = 1;
    std::size_t peak_since_return_ = 0;
    bool return_at_zero_ = false;
    std::function<void()> crowd_gone_;
};

}  // namespace quorvex::callers
