#pragma once

// How many descriptors the service may hold open: every connection costs one,
// and so do the cores' pipes, the store and the files being hashed. The
// listener's connection cap is derived from it.

#include <cstdint>
#include <optional>

namespace quorvex::platform {

// Raises the process's soft limit on open descriptors to its hard limit (the
// soft default, 1024 on Linux, is a compatibility setting for select(); the
// service uses epoll). Returns the limit in force afterwards, or nothing where
// the system has no such per-process limit (Windows: sockets are handles,
// bounded by memory).
std::optional<std::uint64_t> raise_descriptor_limit() noexcept;

}  // namespace quorvex::platform
