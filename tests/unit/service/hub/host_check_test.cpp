#include "service/hub/host_check.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvex::hub {
namespace {

TEST(IsAllowedHost, LoopbackNamesOnly) {
    // No host at all passes while an empty one fails, so the optional keeps std::nullopt and ""
    // apart.
    const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
        {std::nullopt, true},
        {"127.0.0.1", true},
        {"127.0.0.1:47890", true},
        {"localhost", true},
        {"LOCALHOST:1", true},
        {"[::1]", true},
        {"[::1]:47890", true},
        {"", false},
        {"localhost:", false},
        {"localhost:x", false},
        {"localhost.", false},
        {"127.0.0.1.nip.example", false},
        {"evil.example", false},
        {"[::2]", false},
        {"[::1", false},
        {"::1", false},
        {"127.0.0.1:47890:1", false},
        {"user@localhost", false},
    };
    for (const auto& [host, allowed] : cases) {
        // An absent host has nothing to dereference, hence the fallback text.
        EXPECT_EQ(is_allowed_host(host), allowed) << (host ? *host : "(none)");
    }
}

}  // namespace
}  // namespace quorvex::hub
