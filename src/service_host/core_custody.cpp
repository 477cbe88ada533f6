// The core's descriptors through the service manager's store, across a restart.

#include "service_host/core_custody.hpp"

#include <array>
#include <utility>
#include <vector>

namespace quorvex::service_host {

std::optional<StoredCore> find_stored_core(std::vector<platform::StoredDescriptor> passed) {
    StoredCore core;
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

bool adopt_stored_core(const CoreCustody& custody) {
    std::vector<platform::StoredDescriptor> passed = platform::take_stored_descriptors();
    bool named = false;
    for (const platform::StoredDescriptor& descriptor : passed) {
        named = named || descriptor.name == kCoreProcessName || descriptor.name == kCoreStderrName;
    }
    if (auto core = find_stored_core(std::move(passed))) custody.adopt(std::move(*core));
    return named;
}

void hand_over_core(const CoreCustody& custody, bool store_holds_core) {
    if constexpr (!platform::kHasDescriptorStore) return;
    std::optional<StoredCore> core = custody.hand_over();
    if (store_holds_core) {
        const std::array<std::string_view, 2> names{kCoreProcessName, kCoreStderrName};
        (void)platform::remove_stored_descriptors(names);
    }
    if (!core) return;
    std::vector<platform::StoredDescriptorRef> descriptors{{.name = kCoreProcessName, .handle = core->process.get()}};
    if (core->standard_error) {
        descriptors.push_back({.name = kCoreStderrName, .handle = core->standard_error.get()});
    }
    (void)platform::store_descriptors(descriptors);
}

}  // namespace quorvex::service_host
