/*
 * Splits a capacity among accounts by max-min fairness and keeps count of what each holds and how
 * many waiters it has. Permission to take depends on the room left and on the account's share,
 * which is worked out afresh from the account map at each question. Asking reserves nothing and
 * taking checks nothing, so the user asks first and then records, under one hold of its lock. The
 * running total stays equal to the sum of what the entries hold.
 */
#include "callers/fair_share.hpp"

#include <algorithm>
#include <vector>

namespace quorvex::callers {

std::size_t fair_level(std::size_t capacity, std::size_t per_account, std::span<const Demand> demands) {
    // Water-filling: the content accounts, smallest first, keep what they hold
    // while it is below the level the others would reach; the rest split what
    // remains. At most a few hundred accounts, and only when one asks.
    std::vector<std::size_t> content;
    content.reserve(demands.size());
    std::size_t wanting = 0;
    for (const Demand& demand : demands) {
        if (demand.wants_more) {
            ++wanting;
        } else {
            content.push_back(std::min(demand.held, per_account));
        }
    }
    std::sort(content.begin(), content.end());
    std::size_t left = capacity;
    std::size_t sharing = wanting + content.size();
    // With capacity 12, a cap of 10, holders of 2 and 5 and one account wanting more: 2 * 3 fits
    // in 12, leaving 10 for two; 5 * 2 fits in 10, leaving 5 for one, so the level is 5. Had the
    // second held 7, 7 * 2 would exceed 10 and the level would be 10 / 2 = 5.
    for (const std::size_t held : content) {
        if (held * sharing > left) break;  // this one and those after it reach the level
        left -= held;
        --sharing;
    }
    if (sharing == 0) return per_account;  // everyone is content: nobody is held back
    return std::min(per_account, left / sharing);
}

std::size_t FairShare::share(std::string_view asking) const {
    std::vector<Demand> demands;
    demands.reserve(accounts_.size() + 1);
    bool counted = false;
    for (const auto& [name, account] : accounts_) {
        const bool is_asking = name == asking;
        counted = counted || is_asking;
        demands.push_back(Demand{.held = account.held, .wants_more = is_asking || account.waiters != 0});
    }
    // An account without an entry must still count as a sharer, or its share would come out too
    // large.
    if (!counted) demands.push_back(Demand{.held = 0, .wants_more = true});
    return fair_level(capacity_, per_account_, demands);
}

bool FairShare::may_take(std::string_view account, std::size_t amount) const {
    return amount <= left_for(account) && within_share(account, amount);
}

std::size_t FairShare::left_for(std::string_view account) const {
    const std::size_t all = left();
    if (held(account) == 0) return all;
    // The comparison keeps the unsigned subtraction from wrapping when less than the reserve is
    // left.
    return all > reserve_ ? all - reserve_ : 0;
}

bool FairShare::within_share(std::string_view account, std::size_t amount) const {
    const std::size_t mine = held(account);
    return mine == 0 || mine + amount <= share(account);
}

void FairShare::take(std::string_view account, std::size_t amount) {
    auto found = accounts_.find(account);
    if (found == accounts_.end()) found = accounts_.emplace(std::string(account), Account{}).first;
    found->second.held += amount;
    used_ += amount;
}

void FairShare::give_back(std::string_view account, std::size_t amount) noexcept {
    const auto found = accounts_.find(account);
    if (found == accounts_.end()) return;
    // Returning more than is held must not wrap either count or eat into what others hold.
    amount = std::min(amount, found->second.held);
    found->second.held -= amount;
    used_ -= amount;
    // May erase the entry, so the iterator is not used afterwards.
    forget_if_idle(found);
}

void FairShare::add_waiter(std::string_view account) {
    auto found = accounts_.find(account);
    if (found == accounts_.end()) found = accounts_.emplace(std::string(account), Account{}).first;
    ++found->second.waiters;
}

void FairShare::remove_waiter(std::string_view account) noexcept {
    const auto found = accounts_.find(account);
    if (found == accounts_.end() || found->second.waiters == 0) return;
    --found->second.waiters;
    forget_if_idle(found);
}

std::size_t FairShare::held(std::string_view account) const {
    const auto found = accounts_.find(account);
    return found == accounts_.end() ? 0 : found->second.held;
}

const std::string* FairShare::largest_holder(const std::function<bool(const std::string&)>& may_give) const {
    const std::string* largest = nullptr;
    std::size_t most = 0;
    for (const auto& [name, account] : accounts_) {
        // The strict comparison over a name-ordered map settles ties, and passes over accounts
        // holding nothing. The result points at a map key, valid only until that entry is
        // forgotten.
        if (account.held > most && may_give(name)) {
            largest = &name;
            most = account.held;
        }
    }
    return largest;
}

void FairShare::forget_if_idle(std::map<std::string, Account, std::less<>>::iterator account) noexcept {
    if (account->second.held == 0 && account->second.waiters == 0) accounts_.erase(account);
}

}  // namespace quorvex::callers
