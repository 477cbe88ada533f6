/*
 * Keeps the books of open connections: the account each counts under, which are idle, and which
 * were picked to close. Admission takes a place, evicting others at a cap, and hands out a slot
 * that reports idleness and a closer and finally gives the place back. entries_, idle_ and shares_
 * change together under one mutex, which the functions ending in _locked expect to be held. An
 * evicted connection leaves idle_ and shares_ at once, but its entry stays until its slot is
 * released. Closers, the memory return and the hook run after the mutex is dropped.
 */
#include "callers/connection_registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace quorvex::callers {

// Nulling the source's registry_ leaves one slot in charge of the place, so the moved-from
// destructor gives nothing back.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(other.id_),
      account_(std::move(other.account_)),
      idle_(other.idle_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first; overwriting its id would leave it counted for
        // good. This locks the registry's mutex when the slot is counted, so such a slot must not
        // be assigned under that mutex.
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
    // idle_ mirrors the registry's entry, and both start as true. It is read without a lock, so
    // calls on one slot must not overlap.
    if (registry_ == nullptr || idle == idle_) return;
    idle_ = idle;
    registry_->set_idle(id_, idle);
}

void ConnectionSlot::release() noexcept {
    // registry_ is null before the call goes out, so a second release, or the destructor after it,
    // does nothing.
    if (registry_ != nullptr) std::exchange(registry_, nullptr)->release(id_);
}

ConnectionSlot ConnectionRegistry::admit(std::string_view account, bool admitted) {
    std::vector<ConnectionCloser> to_close;
    ConnectionSlot slot;
    {
        std::lock_guard lock(mutex_);
        // The slot assigned over is still empty, so its release takes no lock; a counted one would
        // lock mutex_ again here.
        slot = admit_locked(account, admitted, to_close);
    }
    for (auto& close : to_close) {
        if (close) close();
    }
    return slot;
}

ConnectionSlot ConnectionRegistry::admit_locked(std::string_view account, bool admitted,
                                                std::vector<ConnectionCloser>& to_close) {
    shares_.set_bounds(limits_.max_connections, limits_.max_connections_per_caller);
    const std::string caller(admitted ? account : kRefusedCallers);
    // Refused callers get the smaller of the two caps: with 8 for refused connections and 4 per
    // caller, they share 4.
    const std::size_t own_cap = admitted ? limits_.max_connections_per_caller
                                         : std::min(limits_.refused_connections, limits_.max_connections_per_caller);
    if (shares_.held(caller) >= own_cap) {
        if (!has_idle_locked(caller)) return ConnectionSlot();  // every one of them is busy: the newcomer goes
        to_close.push_back(evict_idle_locked(caller));
    }
    if (shares_.left() == 0) {
        // A refused caller never makes an admitted caller's connection close.
        if (!admitted) return ConnectionSlot();
        if (shares_.held(std::string(kRefusedCallers)) != 0) {
            // Refused callers only ping: their connections go first, busy or not.
            if (has_idle_locked(std::string(kRefusedCallers))) {
                to_close.push_back(evict_idle_locked(std::string(kRefusedCallers)));
            } else {
                // None is idle, so the first one met in the map's unspecified order goes. Evicted
                // entries are passed over because they no longer count, and closing them would
                // free no place.
                for (auto& [id, entry] : entries_) {
                    if (!entry.evicted && entry.account == kRefusedCallers) {
                        to_close.push_back(evict_locked(id));
                        break;
                    }
                }
            }
        } else {
            // Room is made at the expense of the caller that holds the most
            // (max-min fairness), the newcomer's own account included: when it
            // holds as many, its own connection idle longest makes room.
            const std::string* giver =
                shares_.largest_holder([this](const std::string& name) { return has_idle_locked(name); });
            // On a tie the newcomer pays for itself: at 5 and 5 it swaps one of its own and both
            // stay at 5, where taking from the other would make it 6 and 4. At 3 and 5 the other
            // gives one up, and both end at 4.
            if (giver != nullptr && *giver != caller && shares_.held(caller) >= shares_.held(*giver) &&
                has_idle_locked(caller)) {
                giver = &caller;
            }
            // What was closed for the caller's own cap stays closed: the room
            // it made is found by the next connection.
            if (giver == nullptr) return ConnectionSlot();
            to_close.push_back(evict_idle_locked(std::string(*giver)));
        }
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(
        id, Entry{.account = caller, .idle = true, .evicted = false, .idle_since = next_idle_order_, .closer = {}});
    // The entry already carries the idle order number used here, so if the idle record or the
    // count throws, the handler can find and remove both records.
    try {
        idle_[caller].emplace(next_idle_order_++, id);
        shares_.take(caller, 1);
    } catch (...) {
        if (const auto idle = idle_.find(caller); idle != idle_.end()) {
            idle->second.erase(entries_.at(id).idle_since);
            if (idle->second.empty()) idle_.erase(idle);
        }
        entries_.erase(id);
        throw;
    }
    if (shares_.used() > peak_since_return_) peak_since_return_ = shares_.used();
    return ConnectionSlot(*this, id, caller);
}

bool ConnectionRegistry::has_idle_locked(const std::string& account) const {
    const auto idle = idle_.find(account);
    // The map can be present but empty when an insert into it threw, so finding the account is not
    // enough.
    return idle != idle_.end() && !idle->second.empty();
}

ConnectionCloser ConnectionRegistry::evict_idle_locked(const std::string& account) {
    // The lowest order number became idle first. The account must have an idle connection, or at()
    // throws.
    return evict_locked(idle_.at(account).begin()->second);
}

// The id must not be evicted already, or its place would be given back twice. The entry is kept
// because the connection's slot still refers to it.
ConnectionCloser ConnectionRegistry::evict_locked(std::uint64_t id) {
    Entry& entry = entries_.at(id);
    if (entry.idle) {
        const auto idle = idle_.find(entry.account);
        idle->second.erase(entry.idle_since);
        if (idle->second.empty()) idle_.erase(idle);
    }
    entry.evicted = true;
    shares_.give_back(entry.account, 1);
    return std::move(entry.closer);  // empty: closed once it has a closer (set_closer)
}

void ConnectionRegistry::set_closer(std::uint64_t id, ConnectionCloser closer) {
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (!it->second.evicted) {
            it->second.closer = std::move(closer);
            return;
        }
    }
    // The evicted mark stays, so each later holder that sets a closer has it called at once too.
    // It runs outside the lock, like those in admit.
    closer();  // chosen for closing before it could be closed
}

void ConnectionRegistry::set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // An evicted connection must not return to idle_, where it could be picked a second time.
    if (it == entries_.end() || it->second.evicted) return;
    Entry& entry = it->second;
    if (entry.idle == idle) return;
    if (idle) {
        const std::uint64_t since = next_idle_order_++;
        idle_[entry.account].emplace(since, id);  // may throw: then the connection stays busy
        entry.idle_since = since;
    } else if (const auto caller = idle_.find(entry.account); caller != idle_.end()) {
        caller->second.erase(entry.idle_since);
        if (caller->second.empty()) idle_.erase(caller);
    }
    entry.idle = idle;
}

// A release that has already copied the old hook may still call it after this returns.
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
        // Eviction has already removed the idle record and given back the count, so only the entry
        // is left to erase.
        if (!entry.evicted) {
            if (const auto caller = idle_.find(entry.account); entry.idle && caller != idle_.end()) {
                caller->second.erase(entry.idle_since);
                if (caller->second.empty()) idle_.erase(caller);
            }
            shares_.give_back(entry.account, 1);
        }
        entries_.erase(it);
        return_memory = note_decrease_locked();
        if (return_memory) {
            try {
                crowd_gone = crowd_gone_;
            } catch (...) {  // out of memory: the later return is skipped
            }
        }
    }
    // After a crowd has gone: what it made the allocator keep goes back.
    if (return_memory) platform::return_free_memory();
    if (crowd_gone) crowd_gone();
}

// With a peak mark of 100 and a low mark of 10, falling from 100 to 10 returns true and resets the
// peak to 10. At 9 nothing happens, and at 0 it returns true once more and clears the peak, so a
// new crowd must build up before the next return.
bool ConnectionRegistry::note_decrease_locked() {
    const std::size_t total = shares_.used();
    if (total <= limits_.memory_return_connections_low &&
        peak_since_return_ >= limits_.memory_return_connections_peak) {
        peak_since_return_ = total;
        return_at_zero_ = true;
        return true;
    }
    if (total == 0 && return_at_zero_) {
        return_at_zero_ = false;
        peak_since_return_ = 0;
        return true;
    }
    return false;
}

// Connections of refused callers are found only under kRefusedCallers, not under their own
// account.
std::size_t ConnectionRegistry::count(std::string_view account) const {
    std::lock_guard lock(mutex_);
    return shares_.held(account);
}

std::size_t ConnectionRegistry::count() const {
    std::lock_guard lock(mutex_);
    return shares_.used();
}

}  // namespace quorvex::callers
