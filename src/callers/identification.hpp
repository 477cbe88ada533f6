#pragma once

// The lookup of a connection's caller, run once per connection before any of
// its bytes is read. The socket's owner comes from the kernel at once, on the
// thread that serves the connection; what may wait (the account database,
// logind's files) is asked by lookup threads of its own, within a deadline, and
// remembered a short while so that a flood of connections costs one lookup.
// The subordinate id ranges are read at start-up and whenever the file changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "callers/caller.hpp"
#include "callers/caller_policy.hpp"
#include "platform/socket_owner.hpp"

namespace quorvex::callers {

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

class Identification {
public:
    // Reads the subordinate ids now, and starts the lookup threads.
    Identification(CallerPolicy policy, LookupLimits limits);
    Identification(const Identification&) = delete;
    Identification& operator=(const Identification&) = delete;
    // Stops the threads; a lookup that hangs in the system is waited for.
    ~Identification();

    using Identified = std::function<void(Caller)>;
    // The caller of the connection that `peer` opened to `local`, handed to
    // `done` once, on `executor`: the caller, or an unidentified one when the
    // lookup failed or missed its deadline. `done` must not throw.
    void identify(const boost::asio::any_io_executor& executor, const platform::LoopbackEndpoint& local,
                  const platform::LoopbackEndpoint& peer, Identified done);

    [[nodiscard]] const CallerPolicy& policy() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvex::callers
