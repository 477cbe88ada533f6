// The build's caller policy: reading its text, and weighing a caller's facts.
// The decisions are pure; only reading the text asks the system (Linux: the
// account database for names; Windows: the SID syntax).

#include "callers/caller_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quorvex::callers {

namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr std::string_view kInteractive = "S-1-5-4";
constexpr std::uint32_t kMediumIntegrity = 0x2000;  // SECURITY_MANDATORY_MEDIUM_RID

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

platform::Result<CallerPolicy> CallerPolicy::parse(std::string_view text, std::vector<std::string>* warnings) {
    CallerPolicy policy;
    text = trimmed(text);
    if (text.empty() || text == "default") return policy;
    if (text == "any") {
        policy.kind_ = Kind::any;
        return policy;
    }
    policy.kind_ = Kind::listed;
    while (!text.empty()) {
        const auto separator = text.find_first_of(";,");
        const std::string_view entry = trimmed(text.substr(0, separator));
        text = separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 1);
        if (entry.empty()) continue;
#ifdef _WIN32
        auto sid = platform::canonical_sid(entry);
        if (!sid) return sid.error();
        policy.sids_.push_back(std::move(*sid));
#else
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) return platform::OsError{EINVAL};
        const std::string_view kind = entry.substr(0, colon);
        const std::string_view name = entry.substr(colon + 1);
        if (name.empty()) return platform::OsError{EINVAL};
        std::optional<std::uint32_t> id;
        if (kind == "user") {
            id = platform::user_id(name);
            if (id) policy.uids_.push_back(*id);
        } else if (kind == "group") {
            id = platform::group_id(name);
            if (id) policy.gids_.push_back(*id);
        } else {
            return platform::OsError{EINVAL};
        }
        if (!id && warnings != nullptr) warnings->push_back("no such " + std::string(kind) + ": " + std::string(name));
#endif
    }
#ifdef _WIN32
    (void)warnings;
    // Separators alone would admit nobody at all; that is never what was meant.
    // The error is the one an entry that is no SID gets.
    if (policy.sids_.empty()) return platform::canonical_sid("").error();
#endif
    return policy;
}

bool CallerPolicy::admits(const platform::AccountFacts& facts) const {
    switch (kind_) {
        case Kind::any: return true;
        case Kind::system_default: return facts.uid == 0 || facts.has_local_session;
        case Kind::listed: break;
    }
    if (std::find(uids_.begin(), uids_.end(), facts.uid) != uids_.end()) return true;
    const auto in_list = [this](std::uint32_t gid) {
        return std::find(gids_.begin(), gids_.end(), gid) != gids_.end();
    };
    return in_list(facts.gid) || std::any_of(facts.groups.begin(), facts.groups.end(), in_list);
}

bool CallerPolicy::admits(const platform::TokenFacts& facts) const {
    const auto has_group = [&](std::string_view sid) {
        return std::find(facts.group_sids.begin(), facts.group_sids.end(), sid) != facts.group_sids.end();
    };
    switch (kind_) {
        case Kind::any: return true;
        case Kind::system_default:
            // INTERACTIVE is in the token of whoever signed in at the machine (or
            // over Remote Desktop); below medium integrity, or in an AppContainer,
            // it is a sandbox of that user, which must not reach the core.
            return facts.user_sid == kLocalSystem || has_group(kAdministrators) ||
                   (has_group(kInteractive) && facts.integrity_rid >= kMediumIntegrity && !facts.app_container);
        case Kind::listed:
            return std::any_of(sids_.begin(), sids_.end(),
                               [&](const std::string& sid) { return sid == facts.user_sid || has_group(sid); });
    }
    return false;
}

}  // namespace quorvex::callers
