// What the account database, logind and the file system tell of an account on
// Linux. Each call may wait (a remote account database, a slow file): callers
// run them off the threads that serve connections.

#include "platform/account_facts.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/native_handle.hpp"

namespace quorvex::platform {

namespace {

// The account database's answers for one name or id; glibc asks for growth
// with ERANGE, up to this.
constexpr std::size_t kMaxAccountRecord = std::size_t{1} << 20;
// Supplementary groups of one account, as NGROUPS_MAX allows.
constexpr int kMaxGroups = 65536;

bool parse_id(std::string_view text, std::uint32_t& id) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return error == std::errc{} && end == text.data() + text.size();
}

// Runs one of the account database's reentrant lookups (getpwnam_r and its
// kin), growing `buffer` while the database asks for more room. The entry
// found, or null; its strings point into `buffer`.
template <class Entry, class Lookup>
Entry* find_entry(Entry& entry, std::string& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxAccountRecord) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 ? found : nullptr;
    }
}

passwd* entry_of(std::uint32_t uid, passwd& entry, std::string& buffer) {
    return find_entry(entry, buffer,
                      [uid](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); });
}

// Frees what sd-login hands out.
struct FreeStrings {
    void operator()(char** list) const {
        for (char** item = list; item != nullptr && *item != nullptr; ++item) std::free(*item);
        std::free(list);
    }
};

}  // namespace

bool account_groups(std::uint32_t uid, AccountGroups& groups) {
    std::string buffer;
    passwd entry{};
    if (entry_of(uid, entry, buffer) == nullptr) return false;
    groups.gid = entry.pw_gid;
    int count = 32;
    std::vector<gid_t> found_groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, found_groups.data(), &count) < 0) {
        if (count <= static_cast<int>(found_groups.size()) || count > kMaxGroups) return false;
        found_groups.resize(static_cast<std::size_t>(count));
    }
    found_groups.resize(static_cast<std::size_t>(count));
    groups.supplementary.assign(found_groups.begin(), found_groups.end());
    return true;
}

bool has_account_entry(std::uint32_t uid) {
    std::string buffer;
    passwd entry{};
    return entry_of(uid, entry, buffer) != nullptr;
}

std::optional<std::uint32_t> user_id(std::string_view name) {
    std::uint32_t id = 0;
    if (parse_id(name, id)) return id;
    const std::string key(name);
    std::string buffer;
    passwd entry{};
    if (find_entry(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwnam_r(key.c_str(), e, b, n, f);
        }) == nullptr)
        return std::nullopt;
    return entry.pw_uid;
}

std::optional<std::uint32_t> group_id(std::string_view name) {
    std::uint32_t id = 0;
    if (parse_id(name, id)) return id;
    const std::string key(name);
    std::string buffer;
    group entry{};
    if (find_entry(entry, buffer, [&](group* e, char* b, std::size_t n, group** f) {
            return ::getgrnam_r(key.c_str(), e, b, n, f);
        }) == nullptr)
        return std::nullopt;
    return entry.gr_gid;
}

// Active or not: a user at the machine who has switched to another seat's
// session, or locked the screen, is still at the machine. A session that logind
// cannot describe is not counted.
bool has_local_session(std::uint32_t uid) {
    char** sessions = nullptr;
    const int count = ::sd_uid_get_sessions(uid, 0, &sessions);
    const std::unique_ptr<char*, FreeStrings> owned(sessions);
    if (count <= 0 || sessions == nullptr) return false;
    for (char** session = sessions; *session != nullptr; ++session) {
        if (::sd_session_is_remote(*session) == 0) return true;
    }
    return false;
}

Result<FileStamp> file_stamp(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return last_os_error();
    return FileStamp{
        .device = status.st_dev,
        .inode = status.st_ino,
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified_ns = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
        .changed_ns = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec,
    };
}

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
    const NativeHandle file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!file) return last_os_error();
    std::string content;
    std::array<char, 16384> block{};
    for (;;) {
        const ssize_t length = ::read(file.get(), block.data(), block.size());
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return last_os_error();
        if (length == 0) return content;
        // Past the bound the file is not read further: its size is the
        // administrator's mistake or someone's attack, and neither is served.
        if (content.size() + static_cast<std::size_t>(length) > max_bytes) return OsError{EFBIG};
        content.append(block.data(), static_cast<std::size_t>(length));
    }
}

// SIDs are Windows's: no text spells one here.
Result<std::string> canonical_sid(std::string_view /*text*/) { return OsError{EINVAL}; }

}  // namespace quorvex::platform
