#pragma once

// How a running core stays in the service's hands whatever happens to the
// service. From the moment a core is spawned, its process and the read end of
// its standard-error pipe sit in the service manager's descriptor store, so
// that the instance started after a crash, a kill or a restart takes them back;
// they leave the store once the core has ended. Where the manager kept nothing
// (no store, or one emptied by a stop), the next instance finds the core that
// outlived the last one by the platform's own means (Linux: the unit's cgroup;
// Windows: the service's job object).

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core_control/core_control.hpp"
#include "platform/native_handle.hpp"
#include "platform/service_host_seam.hpp"

namespace quorvex::service_host {

// The names under which the manager keeps a core's two descriptors.
inline constexpr std::string_view kCoreProcessName = "core-process";
inline constexpr std::string_view kCoreStderrName = "core-stderr";

// A core passes from one instance of the service to the next as a
// core_control::CoreHandOver: a handle on its process (Linux: a pidfd) and the
// read end of its standard-error pipe, which is empty once the core has closed
// it, or when the core was found without it.
using core_control::CoreHandOver;

// The core control's two sides of a restart, as the host wires them.
struct CoreCustody {
    // On Stop: the running core, if any; the core control lets go of it.
    std::function<std::optional<CoreHandOver>()> hand_over;
    // At start-up: a core that an earlier instance left.
    std::function<void(CoreHandOver)> adopt;
};

// The manager's store as this instance sees it: whether there is one, and
// whether it may hold a core, so that the service asks the manager to drop a
// core's descriptors only when there are some.
class CoreStore {
public:
    // `store` is the manager's (platform::descriptor_store()); nothing where the
    // manager keeps no descriptors, and then every member does nothing.
    explicit CoreStore(std::optional<platform::DescriptorStore> store) : store_(std::move(store)) {}

    // The keeper that puts each core of the core control into the store under
    // the core's names, and takes it out again once it has ended. Empty
    // without a store.
    core_control::CoreKeeper keeper();

    // The store holds exactly this core from now on (`standard_error` may be
    // empty), or nothing when `process` is empty.
    void hold(const platform::NativeHandle& process, const platform::NativeHandle& standard_error);
    // What the manager passed at start-up (the first call takes it); nothing
    // without a store. Whatever it passed under the core's names may still be
    // in the store.
    std::vector<platform::StoredDescriptor> take_passed();

    // Whether the manager keeps descriptors at all: a core is handed over only
    // to a store.
    [[nodiscard]] bool exists() const { return store_.has_value(); }

private:
    const std::optional<platform::DescriptorStore> store_;
    std::atomic<bool> may_hold_core_{false};
};

// Picks a stored core out of what the manager passed: the first descriptor of
// each name. Nothing without the process; a core whose standard error had
// already ended comes without its pipe. Every descriptor not picked is
// closed.
std::optional<CoreHandOver> find_stored_core(std::vector<platform::StoredDescriptor> passed);

// Of a core from the store (if any) and the cores found left over (oldest
// first), the one to adopt: the stored one, which comes with its pipe, else the
// newest found, the one a client started last. Every other found core, unless
// it is the stored one again, goes to `extras`, to be ended: at most one core
// runs.
struct CoreChoice {
    std::optional<CoreHandOver> adopted;
    std::vector<platform::NativeHandle> extras;
};
CoreChoice choose_core(
    std::optional<CoreHandOver> stored, std::vector<platform::NativeHandle> left_over,
    const std::function<bool(const platform::NativeHandle&, const platform::NativeHandle&)>& is_same_process);

// At start-up, before serving: takes what the manager passed and what the
// platform finds left over, ends the cores beyond one, and gives the one that
// stays to `custody.adopt`, whose keeper puts it back into the store alone.
void adopt_left_core(const CoreCustody& custody, CoreStore& store);

// On Stop, before the process ends: hands the running core to the manager's
// store in place of what it kept (the same core, unless keeping it had failed),
// or, without a running core, removes what it kept so that the next instance
// adopts no stale core. Failures change nothing: the service stops either
// way, and the core keeps running.
void hand_over_core(const CoreCustody& custody, CoreStore& store);

}  // namespace quorvex::service_host
