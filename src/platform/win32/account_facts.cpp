// What a token says of its account on Windows (its user, enabled groups,
// integrity level, AppContainer), and SIDs spelt as the system spells them. The
// account facts of uids have no counterpart here.

#include "platform/account_facts.hpp"

#include "platform/win32/caller_token.hpp"

#include <sddl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {

namespace {

// A token's groups are bounded by the system (a few thousand SIDs at most).
constexpr DWORD kMaxTokenInformationBytes = 256 * 1024;

// Frees what the SID conversions allocate.
class LocalMemory {
public:
    explicit LocalMemory(void* memory) : memory_(memory) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (memory_ != nullptr) LocalFree(memory_);
    }

private:
    void* memory_;
};

Result<std::string> sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return last_os_error();
    const LocalMemory owned(text);
    return win32::to_utf8(text);
}

// One class of information about a token, in a buffer aligned for the
// structure that it holds.
Result<std::vector<std::uint64_t>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    std::vector<std::uint64_t> buffer(64);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
        DWORD needed = 0;
        if (GetTokenInformation(token, kind, buffer.data(), size, &needed)) return buffer;
        const DWORD error = GetLastError();
        if ((error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_BAD_LENGTH) || needed <= size ||
            needed > kMaxTokenInformationBytes) {
            return OsError{error};
        }
        buffer.resize((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    }
    return OsError{ERROR_INSUFFICIENT_BUFFER};
}

}  // namespace

Result<std::string> canonical_sid(std::string_view text) {
    // SIDs only: the two-letter SDDL aliases ("BA", "SY") are not the same set on
    // every version of the system, and a build-time list means one thing.
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return OsError{ERROR_INVALID_SID};
    const auto wide = win32::to_utf16(text);
    if (!wide) return OsError{ERROR_INVALID_SID};
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(wide->c_str(), &sid)) return OsError{ERROR_INVALID_SID};
    const LocalMemory owned(sid);
    return sid_text(sid);
}

// Windows has no uids: every caller is its own SID, and nothing of these applies.
bool account_groups(std::uint32_t /*uid*/, AccountGroups& /*groups*/) { return false; }
bool has_account_entry(std::uint32_t /*uid*/) { return false; }
std::optional<std::uint32_t> user_id(std::string_view /*name*/) { return std::nullopt; }
std::optional<std::uint32_t> group_id(std::string_view /*name*/) { return std::nullopt; }
bool has_local_session(std::uint32_t /*uid*/) { return false; }
Result<FileStamp> file_stamp(const std::string& /*path*/) { return OsError{ERROR_NOT_SUPPORTED}; }
Result<std::string> read_small_file(const std::string& /*path*/, std::size_t /*max_bytes*/) {
    return OsError{ERROR_NOT_SUPPORTED};
}

namespace win32 {

// A group for deny only grants nothing, so it is left out of the enabled groups.
Result<TokenFacts> facts_of_token(HANDLE token) {
    TokenFacts facts;

    const auto user = token_information(token, TokenUser);
    if (!user) return user.error();
    auto user_sid = sid_text(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
    if (!user_sid) return user_sid.error();
    facts.user_sid = std::move(*user_sid);

    const auto groups = token_information(token, TokenGroups);
    if (!groups) return groups.error();
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    const std::size_t room =
        (groups->size() * sizeof(std::uint64_t) - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
    if (list->GroupCount > room) return OsError{ERROR_INVALID_DATA};
    const std::span<const SID_AND_ATTRIBUTES> entries(list->Groups, list->GroupCount);
    for (const SID_AND_ATTRIBUTES& group : entries) {
        if ((group.Attributes & SE_GROUP_ENABLED) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0)
            continue;
        auto text = sid_text(group.Sid);
        if (!text) return text.error();
        facts.group_sids.push_back(std::move(*text));
    }

    const auto label = token_information(token, TokenIntegrityLevel);
    if (!label) return label.error();
    PSID level = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(level);
    facts.integrity_rid = count == 0 ? 0 : *GetSidSubAuthority(level, count - 1U);

    const auto container = token_information(token, TokenIsAppContainer);
    if (!container) return container.error();
    facts.app_container = *reinterpret_cast<const DWORD*>(container->data()) != 0;
    return facts;
}

}  // namespace win32

}  // namespace quorvex::platform
