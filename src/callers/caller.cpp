// The callers that no lookup names: the unidentified, and the tests' own.

#include "callers/caller.hpp"

#include <utility>

namespace quorvex::callers {

Caller unidentified_caller(std::string why, bool admitted) {
    return Caller{
        .account = std::string(kUnknownAccount),
        .description = "unidentified caller (" + std::move(why) + ")",
        .allowed = admitted,
        .credentials = nullptr,
    };
}

Caller trusted_caller(std::string description) {
    std::string account = description;
    return Caller{.account = std::move(account),
                  .description = std::move(description),
                  .allowed = true,
                  .credentials = platform::own_credentials()};
}

}  // namespace quorvex::callers
