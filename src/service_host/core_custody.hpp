#pragma once

// How a running core outlives a restart of the service: on Stop the service
// hands the core's process and the read end of its standard-error pipe to the
// service manager's descriptor store, and the next instance takes them back at
// start-up. Where the manager keeps nothing (Windows, or a unit without a
// store), a stop leaves the core running unowned.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core_control/core_control.hpp"
#include "platform/native_handle.hpp"
#include "platform/service_host_seam.hpp"

namespace quorvex::service_host {

// The names under which the manager keeps a core's two descriptors.
inline constexpr std::string_view kCoreProcessName = "core-process";
inline constexpr std::string_view kCoreStderrName = "core-stderr";

// A core as one instance of the service hands it to the next: a handle on its
// process (Linux: a pidfd) and the read end of its standard-error pipe, which
// is empty once the core has closed it.
using StoredCore = core_control::CoreHandOver;

// The core control's two sides of a restart, as the host wires them.
struct CoreCustody {
    // On Stop: the running core, if any; the core control lets go of it.
    std::function<std::optional<StoredCore>()> hand_over;
    // At start-up: a core that an earlier instance handed over.
    std::function<void(StoredCore)> adopt;
};

// Picks a stored core out of what the manager passed: the first descriptor of
// each name. Nothing without the process; a core whose standard error had
// already ended comes without its pipe. Every descriptor not picked is
// closed.
std::optional<StoredCore> find_stored_core(std::vector<platform::StoredDescriptor> passed);

// At start-up: takes what the manager passed and gives a stored core to
// `custody.adopt`. Returns whether the manager still keeps a core under the
// core's names, which the stop must then replace or remove.
bool adopt_stored_core(const CoreCustody& custody);

// On Stop, before the process ends: hands the running core to the manager's
// store in place of what it kept, or, without a running core, removes what it
// kept so that the next instance adopts no stale core. Failures change
// nothing: the service stops either way, and the core keeps running.
void hand_over_core(const CoreCustody& custody, bool store_holds_core);

}  // namespace quorvex::service_host
