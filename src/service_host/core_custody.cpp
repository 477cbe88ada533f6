// The core's descriptors through the service manager's store, across a restart.

#include "service_host/core_custody.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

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
    // Half a core cannot be adopted: without its process it cannot be stopped,
    // without its pipe its output would stall it.
    if (!core.process || !core.standard_error) return std::nullopt;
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
    const std::array<platform::StoredDescriptorRef, 2> descriptors{{
        {.name = kCoreProcessName, .handle = core->process.get()},
        {.name = kCoreStderrName, .handle = core->standard_error.get()},
    }};
    (void)platform::store_descriptors(descriptors);
}

CoreCustody keeping_custody() {
    struct Kept {
        std::mutex mutex;
        std::optional<StoredCore> core;
    };
    auto kept = std::make_shared<Kept>();
    return CoreCustody{
        .hand_over =
            [kept] {
                std::lock_guard lock(kept->mutex);
                return std::exchange(kept->core, std::nullopt);
            },
        .adopt =
            [kept](StoredCore core) {
                std::lock_guard lock(kept->mutex);
                kept->core = std::move(core);
            },
    };
}

}  // namespace quorvex::service_host
