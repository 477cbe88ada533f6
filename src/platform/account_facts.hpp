#pragma once

// What the system tells of an account beyond a connection's owner: on Linux the
// account database (entries, groups, names), logind's sessions and the file of
// subordinate id ranges (/etc/subuid); on Windows what a token says. Each call
// exists on both systems, and tells nothing (false, nothing, an error) where it
// has no meaning. The Linux lookups may wait on a remote database or a slow
// file: they run off the threads that serve connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvex::platform {

// Linux: what the policy weighs of a uid.
struct AccountFacts {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;              // the account's primary group
    std::vector<std::uint32_t> groups;  // its supplementary groups, from the account database
    bool has_local_session = false;     // logind knows a session of this uid at the machine
};

// Windows: what the policy weighs of a token.
struct TokenFacts {
    std::string user_sid;                 // "S-1-5-21-…"
    std::vector<std::string> group_sids;  // enabled groups only: a deny-only group admits nothing
    std::uint32_t integrity_rid = 0;      // SECURITY_MANDATORY_*_RID of the token's label
    bool app_container = false;
};

// Linux: an account's groups, from the account database.
struct AccountGroups {
    std::uint32_t gid = 0;  // the primary group
    std::vector<std::uint32_t> supplementary;
};

// The groups of the account database's entry for `uid`; false when it has none
// (or the lookup failed). The groups of the account, not of the process that
// holds a socket: the kernel tells only the socket's uid.
bool account_groups(std::uint32_t uid, AccountGroups& groups);

// Whether the account database has an entry for `uid`.
bool has_account_entry(std::uint32_t uid);

// The id that a user or group name (or a number) stands for; nothing for a name
// the account database does not know.
std::optional<std::uint32_t> user_id(std::string_view name);
std::optional<std::uint32_t> group_id(std::string_view name);

// Whether logind knows a session of `uid` that is not remote (a seat's, or a
// local terminal's; active or not). An ssh session alone is remote.
bool has_local_session(std::uint32_t uid);

// What tells that a file has changed since it was last read.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`.
Result<FileStamp> file_stamp(const std::string& path);

// The whole of the file at `path` when it holds at most `max_bytes`; EFBIG
// (or its kin) when it holds more.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

// Windows: the SID that `text` spells, spelt as the system spells it, so that
// policy entries compare exactly with the SIDs read from tokens.
Result<std::string> canonical_sid(std::string_view text);

}  // namespace quorvex::platform
