#pragma once

// A core that an earlier instance of the service left behind, as either system
// finds one (Linux: in the service's cgroup; Windows: in its job), with the
// moment it started in the system's own units, and the order in which
// find_left_over_cores hands such cores out: oldest first, so that the newest,
// the one most likely to be the core a client last started, comes last.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/native_handle.hpp"

namespace quorvex::platform {

struct LeftOverCore {
    std::uint64_t started = 0;  // only compared with another core's on the same system
    NativeHandle process;
};

inline std::vector<NativeHandle> oldest_first(std::vector<LeftOverCore> found) {
    std::stable_sort(found.begin(), found.end(),
                     [](const LeftOverCore& a, const LeftOverCore& b) { return a.started < b.started; });
    std::vector<NativeHandle> cores;
    cores.reserve(found.size());
    for (LeftOverCore& core : found) cores.push_back(std::move(core.process));
    return cores;
}

}  // namespace quorvex::platform
