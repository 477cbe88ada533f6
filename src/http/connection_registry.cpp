/*
 * Admits connections under a cap per caller and a cap in total, closing idle ones to make room,
 * and gives memory back once a crowd has left. A successful admission returns a slot, through
 * which the session registers its closer and reports idle or busy, and whose release takes the
 * connection off the books. One mutex guards the counts, entries and idle order; closers, the hook
 * and the memory return run after it is unlocked.
 */
#include "http/connection_registry.hpp"

#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace quorvex::http {

// The source loses its registry pointer, so just one slot ever releases the id; calls on the
// emptied slot do nothing.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(other.id_),
      account_(std::move(other.account_)),
      idle_(other.idle_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The connection held so far is given back first, or its id would stay counted for good.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
        account_ = std::move(other.account_);
        idle_ = other.idle_;
    }
    return *this;
}

void ConnectionSlot::set_closer(ConnectionCloser closer) {
    if (registry_ != nullptr) registry_->set_closer(id_, std::move(closer));
}

void ConnectionSlot::set_idle(bool idle) {
    // A repeated state returns here without taking the registry's lock.
    if (registry_ == nullptr || idle == idle_) return;
    idle_ = idle;
    registry_->set_idle(id_, idle);
}

void ConnectionSlot::release() noexcept {
    // The pointer is cleared before the call, so a second release finds null and does nothing.
    if (registry_ != nullptr) std::exchange(registry_, nullptr)->release(id_);
}

ConnectionSlot ConnectionRegistry::admit(std::string_view account) {
    std::vector<ConnectionCloser> to_close;
    ConnectionSlot slot;
    {
        std::lock_guard lock(mutex_);
        // Assigning under the lock cannot deadlock: `slot` is still empty, so its release() never
        // reaches the registry.
        slot = admit_locked(account, to_close);
    }
    // Closers run unlocked because the mutex is not recursive: one that led to a release on this
    // thread would block on it.
    for (auto& close : to_close) {
        if (close) close();
    }
    return slot;
}

ConnectionSlot ConnectionRegistry::admit_locked(std::string_view account, std::vector<ConnectionCloser>& to_close) {
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one.
    const auto found = callers_.try_emplace(std::string(account)).first;
    CallerConnections& caller = found->second;
    // try_emplace may have just created the caller's record; dropping it when it holds nothing
    // keeps refused accounts from piling up in the map. The empty slot returned is the refusal.
    const auto refuse = [&] {
        if (caller.count == 0 && caller.idle.empty()) callers_.erase(found);
        return ConnectionSlot();
    };
    if (caller.count >= limits_.max_connections_per_caller) {
        if (caller.idle.empty()) return refuse();  // every one of them is busy: the newcomer goes
        to_close.push_back(evict_locked(caller));
    }
    if (total_ >= limits_.max_connections) {
        // Room is made at the expense of the caller that holds the most, the
        // newcomer's own account included.
        CallerConnections* largest = nullptr;
        // Callers with nothing idle are passed over, however many they hold. With counts of 5 (all
        // busy), 3 and 3 (both with idle ones), the first 3 met is chosen, since a tie does not
        // replace it.
        for (auto& [name, other] : callers_) {
            if (!other.idle.empty() && (largest == nullptr || other.count > largest->count)) largest = &other;
        }
        // What was closed for the caller's own cap stays closed: the room it
        // made is found by the next connection.
        if (largest == nullptr) return refuse();
        to_close.push_back(evict_locked(*largest));
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{.account = std::string(account),
                               .idle = true,
                               .evicted = false,
                               .idle_since = next_idle_order_,
                               .closer = {}});
    // Uses the same order number as `idle_since` above and advances it only now, so the entry can
    // later be found in the idle index by that key.
    caller.idle.emplace(next_idle_order_++, id);
    ++caller.count;
    ++total_;
    if (total_ > peak_since_return_) peak_since_return_ = total_;
    return ConnectionSlot(*this, id, std::string(account));
}

// The caller must have an idle connection. The counts drop at once, so the newcomer fits before
// the old socket has closed; the entry itself stays, marked evicted, until its slot is released.
ConnectionCloser ConnectionRegistry::evict_locked(CallerConnections& caller) {
    const auto oldest = caller.idle.begin();
    Entry& entry = entries_.at(oldest->second);
    caller.idle.erase(oldest);
    entry.evicted = true;
    --caller.count;
    --total_;
    return std::move(entry.closer);  // empty: closed once it has a closer (set_closer)
}

void ConnectionRegistry::set_closer(std::uint64_t id, ConnectionCloser closer) {
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        // The closer is dropped uncalled when the id has already been released.
        if (it == entries_.end()) return;
        if (!it->second.evicted) {
            it->second.closer = std::move(closer);
            return;
        }
    }
    closer();  // chosen for closing before it could be closed
}

void ConnectionRegistry::set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // An evicted entry has left the idle index and the counts, and its caller's record may be
    // gone, so it must not be put back.
    if (it == entries_.end() || it->second.evicted) return;
    Entry& entry = it->second;
    if (entry.idle == idle) return;
    auto& caller = callers_.at(entry.account);
    entry.idle = idle;
    if (idle) {
        entry.idle_since = next_idle_order_++;
        caller.idle.emplace(entry.idle_since, id);
    } else {
        caller.idle.erase(entry.idle_since);
    }
}

void ConnectionRegistry::set_crowd_gone_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    crowd_gone_ = std::move(hook);
}

void ConnectionRegistry::release(std::uint64_t id) noexcept {
    bool return_memory = false;
    std::function<void()> crowd_gone;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        Entry& entry = it->second;
        const auto caller = callers_.find(entry.account);
        // An evicted entry was already subtracted by evict_locked; subtracting again would make
        // the counts wrap below zero.
        if (!entry.evicted && caller != callers_.end()) {
            if (entry.idle) caller->second.idle.erase(entry.idle_since);
            --caller->second.count;
            --total_;
        }
        // Also reached for evicted entries, which is how a record emptied by eviction gets
        // removed.
        if (caller != callers_.end() && caller->second.count == 0 && caller->second.idle.empty()) {
            callers_.erase(caller);
        }
        entries_.erase(it);
        return_memory = note_decrease_locked();
        if (return_memory) {
            try {
                // Copied under the lock, so the hook can be replaced by another thread while this
                // copy runs.
                crowd_gone = crowd_gone_;
            } catch (...) {  // out of memory: the later return is skipped
            }
        }
    }
    // After a crowd has gone: what it made the allocator keep goes back.
    if (return_memory) platform::return_free_memory();
    if (crowd_gone) crowd_gone();
}

// Says when memory is worth returning: once on falling from a peak to the low mark, and once more
// at zero. With a low mark of 10 and a peak mark of 100, going from 120 down to 10 returns true
// and restarts the peak at 10; the following 9 to 1 return false, and 0 returns true again.
// Another return then needs a new climb to 100.
bool ConnectionRegistry::note_decrease_locked() {
    if (total_ <= limits_.memory_return_connections_low &&
        peak_since_return_ >= limits_.memory_return_connections_peak) {
        peak_since_return_ = total_;
        return_at_zero_ = true;
        return true;
    }
    if (total_ == 0 && return_at_zero_) {
        return_at_zero_ = false;
        peak_since_return_ = 0;
        return true;
    }
    return false;
}

std::size_t ConnectionRegistry::count(std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = callers_.find(std::string(account));
    return it == callers_.end() ? 0 : it->second.count;
}

std::size_t ConnectionRegistry::count() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace quorvex::http
