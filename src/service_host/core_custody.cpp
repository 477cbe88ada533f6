// The core's descriptors through the service manager's store, and the cores
// left over without it.

#include "service_host/core_custody.hpp"

#include <array>
#include <utility>
#include <vector>

#include "platform/core_process.hpp"

namespace quorvex::service_host {

namespace {

constexpr std::array<std::string_view, 2> kCoreNames{kCoreProcessName, kCoreStderrName};

}  // namespace

// Failures change nothing here: the core runs all the same, and a next
// instance that finds no stored core looks for a left-over one.
void CoreStore::hold(const platform::NativeHandle& process, const platform::NativeHandle& standard_error) {
    if (!store_) return;
    // Stored afresh under each name: the store keeps every descriptor sent
    // under a name, and exactly one core belongs there.
    if (may_hold_core_.exchange(false)) (void)store_->remove(kCoreNames);
    if (!process) return;
    std::vector<platform::StoredDescriptorRef> descriptors{{.name = kCoreProcessName, .handle = process.get()}};
    if (standard_error) descriptors.push_back({.name = kCoreStderrName, .handle = standard_error.get()});
    may_hold_core_ = true;
    (void)store_->keep(descriptors);
}

std::vector<platform::StoredDescriptor> CoreStore::take_passed() {
    if (!store_) return {};
    std::vector<platform::StoredDescriptor> passed = store_->take_passed();
    for (const platform::StoredDescriptor& descriptor : passed) {
        if (descriptor.name == kCoreProcessName || descriptor.name == kCoreStderrName) may_hold_core_ = true;
    }
    return passed;
}

core_control::CoreKeeper CoreStore::keeper() {
    if (!store_) return {};
    return {
        .keep = [this](const platform::NativeHandle& process,
                       const platform::NativeHandle& standard_error) { hold(process, standard_error); },
        .forget_output =
            [this] {
                const std::array<std::string_view, 1> names{kCoreStderrName};
                (void)store_->remove(names);
            },
        .forget_core = [this] { hold({}, {}); },
    };
}

std::optional<CoreHandOver> find_stored_core(std::vector<platform::StoredDescriptor> passed) {
    CoreHandOver core;
    for (platform::StoredDescriptor& descriptor : passed) {
        if (descriptor.name == kCoreProcessName && !core.process) {
            core.process = std::move(descriptor.handle);
        } else if (descriptor.name == kCoreStderrName && !core.standard_error) {
            core.standard_error = std::move(descriptor.handle);
        }
    }
    // Without its process a core cannot be stopped, so a pipe alone is not
    // adopted. A process alone is: its standard error had ended before the
    // hand-over, and there is nothing left to capture.
    if (!core.process) return std::nullopt;
    return core;
}

CoreChoice choose_core(
    std::optional<CoreHandOver> stored, std::vector<platform::NativeHandle> left_over,
    const std::function<bool(const platform::NativeHandle&, const platform::NativeHandle&)>& is_same_process) {
    CoreChoice choice;
    if (!stored && !left_over.empty()) {
        stored = CoreHandOver{.process = std::move(left_over.back()), .standard_error = {}};
        left_over.pop_back();
    }
    for (platform::NativeHandle& found : left_over) {
        if (stored && is_same_process(found, stored->process)) continue;
        choice.extras.push_back(std::move(found));
    }
    choice.adopted = std::move(stored);
    return choice;
}

void adopt_left_core(const CoreCustody& custody, CoreStore& store) {
    std::vector<platform::StoredDescriptor> passed = store.take_passed();
    CoreChoice choice =
        choose_core(find_stored_core(std::move(passed)), platform::find_left_over_cores(), platform::is_same_process);
    // Before serving, so that no start can meet two cores.
    for (platform::NativeHandle& extra : choice.extras) {
        platform::CoreProcess::adopt(std::move(extra)).terminate_and_wait();
    }
    if (choice.adopted) {
        // Its keeper puts it back into the store, in place of what was passed.
        custody.adopt(std::move(*choice.adopted));
    } else {
        // A pipe without its process, say: nothing there to keep.
        store.hold({}, {});
    }
}

void hand_over_core(const CoreCustody& custody, CoreStore& store) {
    // Without a store the core keeps running, and the next instance finds it
    // by the platform's own means.
    if (!store.exists()) return;
    std::optional<CoreHandOver> core = custody.hand_over();
    if (!core) return store.hold({}, {});
    store.hold(core->process, core->standard_error);
}

}  // namespace quorvex::service_host
