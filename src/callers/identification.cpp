// The lookup of a connection's caller: the socket's owner on the serving thread
// (the kernel answers at once), then, where the policy or the bounds need more
// of a uid, the account database and logind on the lookup threads, with a
// deadline that the serving thread keeps.

#include "callers/identification.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "callers/subordinate_ids.hpp"
#include "platform/account_facts.hpp"

namespace quorvex::callers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What a lookup thread learns of a uid.
struct UidFacts {
    bool has_account_entry = false;
    platform::AccountFacts facts;
};

// One connection waiting for its caller: answered once, by the lookup or by
// its deadline, whichever comes first, on the connection's executor.
struct Pending {
    Pending(const asio::any_io_executor& executor, Identification::Identified done)
        : executor(executor), timer(executor), done(std::move(done)) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    Identification::Identified done;
    std::atomic<bool> answered{false};
    // What the answer is made of, once the uid's facts are known.
    std::uint32_t uid = 0;
    std::optional<std::string> range_owner;
    std::shared_ptr<const platform::CallerCredentials> credentials;
    bool counted = false;  // among the waiting connections; guarded by the state's mutex
};

// Takes the caller's reference with it, so that a lookup thread keeps none of
// what belongs to the connection's runtime once the answer is on its way.
void answer(std::shared_ptr<Pending> pending, Caller caller) {
    const asio::any_io_executor& executor = pending->executor;
    asio::post(executor, [pending = std::move(pending), caller = std::move(caller)]() mutable {
        if (pending->answered.exchange(true)) return;
        try {
            pending->timer.cancel();
        } catch (...) {  // the deadline then finds the answer given
        }
        pending->done(std::move(caller));
    });
}

UidFacts look_up(std::uint32_t uid, const CallerPolicy& policy) {
    UidFacts found;
    found.facts.uid = uid;
    if (policy.needs_groups()) {
        platform::AccountGroups groups;
        found.has_account_entry = platform::account_groups(uid, groups);
        // Without its groups an account is still itself: only group entries of
        // a list cannot admit it (and no gid 0 stands in for the unknown).
        found.facts.gid = found.has_account_entry ? groups.gid : static_cast<std::uint32_t>(-1);
        found.facts.groups = std::move(groups.supplementary);
    } else {
        found.has_account_entry = platform::has_account_entry(uid);
    }
    if (policy.needs_sessions() && uid != 0) found.facts.has_local_session = platform::has_local_session(uid);
    return found;
}

}  // namespace

struct Identification::State {
    State(CallerPolicy policy, LookupLimits limits) : policy(std::move(policy)), limits(std::move(limits)) {}

    const CallerPolicy policy;
    const LookupLimits limits;

    std::mutex mutex;  // guards everything below
    std::condition_variable_any work;
    std::deque<std::uint32_t> queue;  // uids to look up, each once
    // The connections that wait for each uid's lookup; those past their
    // deadline stay until it ends, but no longer count as waiting.
    std::unordered_map<std::uint32_t, std::vector<std::shared_ptr<Pending>>> waiting;
    std::size_t waiting_connections = 0;
    struct Remembered {
        UidFacts facts;
        Clock::time_point until;
    };
    std::unordered_map<std::uint32_t, Remembered> remembered;
    std::shared_ptr<const SubordinateIds> subordinate_ids = std::make_shared<const SubordinateIds>();

    std::vector<std::jthread> threads;  // last: joined before the rest goes

    std::shared_ptr<const SubordinateIds> ranges() {
        std::lock_guard lock(mutex);
        return subordinate_ids;
    }

    Caller decide(std::uint32_t uid, const std::optional<std::string>& range_owner, const UidFacts& found,
                  std::shared_ptr<const platform::CallerCredentials> credentials) const {
        Caller caller;
        caller.account = range_owner ? *range_owner : account_of_uid(uid, found.has_account_entry);
        caller.description = "uid " + std::to_string(uid);
        // By the uid itself: a subordinate uid is not its owner for admission.
        caller.allowed = policy.admits(found.facts);
        // A refused caller's rights are not kept: nothing is ever done as them.
        if (caller.allowed) caller.credentials = std::move(credentials);
        return caller;
    }

    void remember(std::uint32_t uid, const UidFacts& found) {
        const auto now = Clock::now();
        if (remembered.size() >= limits.max_remembered_uids) {
            std::erase_if(remembered, [now](const auto& entry) { return entry.second.until <= now; });
            // Still full: a flood of distinct uids; they are looked up anew.
            if (remembered.size() >= limits.max_remembered_uids) remembered.clear();
        }
        remembered[uid] = Remembered{.facts = found, .until = now + limits.facts_kept};
    }

    void serve_lookups(const std::stop_token& stop) {
        for (;;) {
            std::uint32_t uid = 0;
            {
                std::unique_lock lock(mutex);
                if (!work.wait(lock, stop, [this] { return !queue.empty(); })) return;
                uid = queue.front();
                queue.pop_front();
            }
            UidFacts found;
            try {
                found = look_up(uid, policy);
            } catch (...) {  // out of memory: the facts of nobody, who is refused
                found = UidFacts{};
                found.facts.uid = uid;
            }
            std::vector<std::shared_ptr<Pending>> waiters;
            {
                std::lock_guard lock(mutex);
                try {
                    remember(uid, found);
                } catch (...) {
                }
                const auto entry = waiting.find(uid);
                if (entry != waiting.end()) {
                    waiters = std::move(entry->second);
                    waiting.erase(entry);
                }
                for (const auto& pending : waiters) {
                    if (std::exchange(pending->counted, false)) --waiting_connections;
                }
            }
            for (auto& pending : waiters) {
                try {
                    Caller caller = decide(pending->uid, pending->range_owner, found, pending->credentials);
                    answer(std::move(pending), std::move(caller));
                } catch (...) {  // out of memory: that connection's deadline answers it
                }
            }
        }
    }

    // Reads the ranges again when the file's stamp has changed.
    void watch_subordinate_ids(const std::stop_token& stop, std::optional<platform::FileStamp> seen) {
        std::mutex sleep_mutex;
        std::condition_variable_any sleep;
        for (;;) {
            {
                std::unique_lock lock(sleep_mutex);
                if (sleep.wait_for(lock, stop, limits.subordinate_ids_check, [] { return false; })) return;
                if (stop.stop_requested()) return;
            }
            const auto stamp = platform::file_stamp(limits.subordinate_ids_path);
            const std::optional<platform::FileStamp> now = stamp ? std::optional(*stamp) : std::nullopt;
            if (now != seen) {
                try {
                    seen = load_subordinate_ids();
                } catch (...) {  // out of memory: the ranges read before stay, and it is tried again
                }
            }
        }
    }

    // The stamp of what was read; nothing when the file is missing. A file
    // past its bound, or unreadable, leaves the ranges read before as they are.
    std::optional<platform::FileStamp> load_subordinate_ids() {
        const auto stamp = platform::file_stamp(limits.subordinate_ids_path);
        if (!stamp) {
            std::lock_guard lock(mutex);
            subordinate_ids = std::make_shared<const SubordinateIds>();
            return std::nullopt;
        }
        const auto text = platform::read_small_file(limits.subordinate_ids_path, limits.max_subordinate_ids_bytes);
        if (!text) {
            std::fprintf(stderr, "Subordinate ids: %s cannot be read (%s); the ranges read before stay\n",
                         limits.subordinate_ids_path.c_str(), platform::describe(text.error()).c_str());
            return stamp ? std::optional(*stamp) : std::nullopt;
        }
        const ParsedRanges parsed = parse_subordinate_ids(*text, limits.max_subordinate_ranges);
        if (parsed.skipped_lines > 0) {
            std::fprintf(stderr, "Subordinate ids: %zu lines of %s are no range and count for nobody\n",
                         parsed.skipped_lines, limits.subordinate_ids_path.c_str());
        }
        auto table = std::make_shared<const SubordinateIds>(
            parsed.ranges, [](std::string_view name) { return platform::user_id(name); });
        std::lock_guard lock(mutex);
        subordinate_ids = std::move(table);
        return *stamp;
    }
};

Identification::Identification(CallerPolicy policy, LookupLimits limits)
    : state_(std::make_unique<State>(std::move(policy), std::move(limits))) {
#ifndef _WIN32
    // Every caller is its own SID on Windows: no ranges, and nothing to look
    // up past the token.
    // Before anything is served: the first connections count as they should.
    const std::optional<platform::FileStamp> seen = state_->load_subordinate_ids();
    state_->threads.emplace_back(
        [state = state_.get(), seen](const std::stop_token& stop) { state->watch_subordinate_ids(stop, seen); });
    for (std::size_t i = 0; i < state_->limits.lookup_threads; ++i) {
        state_->threads.emplace_back(
            [state = state_.get()](const std::stop_token& stop) { state->serve_lookups(stop); });
    }
#endif
}

Identification::~Identification() = default;

const CallerPolicy& Identification::policy() const { return state_->policy; }

void Identification::identify(const asio::any_io_executor& executor, const platform::LoopbackEndpoint& local,
                              const platform::LoopbackEndpoint& peer, Identified done) {
    State& state = *state_;
    auto pending = std::make_shared<Pending>(executor, std::move(done));
    auto owner = platform::socket_owner(local, peer);
    if (!owner) return answer(pending, unidentified_caller(owner.error().why, state.policy.admits_everyone()));
#ifdef _WIN32
    Caller caller;
    caller.account = owner->token.user_sid;
    caller.description = owner->token.user_sid + " pid " + std::to_string(owner->pid);
    caller.allowed = state.policy.admits(owner->token);
    if (caller.allowed) caller.credentials = std::move(owner->credentials);
    answer(pending, std::move(caller));
#else
    const std::uint32_t uid = owner->uid;
    const std::optional<std::string> range_owner = state.ranges()->owner_account(uid);
    auto credentials = std::move(owner->credentials);
    // Root has an entry and needs no session; a uid of a range counts as its
    // owner, entry or not. What else the policy weighs must be looked up.
    const bool needs_lookup =
        state.policy.needs_groups() || (uid != 0 && state.policy.needs_sessions()) || (uid != 0 && !range_owner);
    if (!needs_lookup) {
        UidFacts known{.has_account_entry = true, .facts = {}};
        known.facts.uid = uid;
        return answer(pending, state.decide(uid, range_owner, known, std::move(credentials)));
    }
    {
        std::lock_guard lock(state.mutex);
        const auto remembered = state.remembered.find(uid);
        if (remembered != state.remembered.end() && remembered->second.until > Clock::now()) {
            return answer(pending, state.decide(uid, range_owner, remembered->second.facts, std::move(credentials)));
        }
        // A uid whose lookup hangs keeps its late connections until it ends:
        // they are bounded too.
        auto& waiters = state.waiting[uid];
        if (state.waiting_connections >= state.limits.max_waiting_connections ||
            waiters.size() >= state.limits.max_waiting_connections) {
            if (waiters.empty()) state.waiting.erase(uid);
            return answer(pending,
                          unidentified_caller(
                              "uid " + std::to_string(uid) + ": too many connections wait for their lookup", false));
        }
        pending->uid = uid;
        pending->range_owner = range_owner;
        pending->credentials = std::move(credentials);
        pending->counted = true;
        if (waiters.empty()) state.queue.push_back(uid);
        waiters.push_back(pending);
        ++state.waiting_connections;
    }
    state.work.notify_one();
    // Past the deadline: unidentified, whatever the policy; the lookup goes on
    // and serves the next connections of this uid. Armed on the connection's
    // strand, where the answer (which cancels it) runs too.
    pending->timer.expires_after(state.limits.deadline);
    pending->timer.async_wait([pending, &state](boost::system::error_code ec) noexcept {
        if (ec || pending->answered.exchange(true)) return;
        {
            std::lock_guard lock(state.mutex);
            if (std::exchange(pending->counted, false)) --state.waiting_connections;
        }
        // Out of memory for the text: the shortest refusal there is.
        Caller refused;
        try {
            refused =
                unidentified_caller("uid " + std::to_string(pending->uid) + ": its lookup missed its deadline", false);
        } catch (...) {
            refused.account = std::string(kUnknownAccount);
        }
        pending->done(std::move(refused));
    });
#endif
}

}  // namespace quorvex::callers
