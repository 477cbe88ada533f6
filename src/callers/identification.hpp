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
#include "callers/limits.hpp"
#include "platform/socket_owner.hpp"

namespace quorvex::callers {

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
