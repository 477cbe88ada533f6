#pragma once

// Who may drive the core, fixed at build time, and the decision for one caller.
// Loopback alone admits every local account, service accounts and sandboxes
// included; the service runs the core with elevated rights, so only the
// accounts of people at the machine (and the administrators) may start, stop
// or read it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/account_facts.hpp"
#include "platform/result.hpp"

namespace quorvex::callers {

class CallerPolicy {
public:
    // "default" (or empty): the system's default:
    //   Linux: root, or a uid with a local session (logind; an ssh session
    //   alone is remote and admits nobody);
    //   Windows: LocalSystem, Administrators, or an INTERACTIVE token at medium
    //   integrity or above that is not an AppContainer.
    // "any": every local caller.
    // Otherwise entries separated by ';' or ',', any one of which admits:
    //   Linux: "user:NAME", "user:UID", "group:NAME", "group:GID";
    //   Windows: SIDs ("S-1-5-32-544"), of the user or of an enabled group.
    // Linux resolves names now (at start-up, before anything is served); a
    // name the account database does not know admits nobody, and is told in
    // `warnings`.
    static platform::Result<CallerPolicy> parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

    // Linux: by the uid itself (a subordinate uid is not its owner here).
    [[nodiscard]] bool admits(const platform::AccountFacts& facts) const;
    // Windows.
    [[nodiscard]] bool admits(const platform::TokenFacts& facts) const;
    [[nodiscard]] bool admits_everyone() const { return kind_ == Kind::any; }
    // Linux: what must be looked up of a uid for `admits`.
    [[nodiscard]] bool needs_sessions() const { return kind_ == Kind::system_default; }
    [[nodiscard]] bool needs_groups() const { return kind_ == Kind::listed && !gids_.empty(); }

private:
    enum class Kind { system_default, any, listed };
    Kind kind_ = Kind::system_default;
    std::vector<std::uint32_t> uids_;  // Linux
    std::vector<std::uint32_t> gids_;  // Linux
    std::vector<std::string> sids_;    // Windows
};

}  // namespace quorvex::callers
