#pragma once

// A capacity that accounts share, fairly and without waste: an account alone
// may take all of it; while other accounts hold or wait, what one account may
// reach is its max-min fair share. Each bound the service keeps per caller
// (connections, unsent log replies, start bodies) counts through one of these.
// Where what is held cannot be taken back (a body being received), a reserve
// keeps room for an account that holds nothing: without it one account alone
// could fill everything with holdings it never gives back, and the next account
// would find no room however small its share. Not synchronised: its user holds
// a lock.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quorvex::callers {

// What an account asks of the capacity: it holds `held` and either wants more
// (it waits, or it is asking now) or is content with what it holds.
struct Demand {
    std::size_t held = 0;
    bool wants_more = false;
};

// The max-min fair level of `capacity` among `demands`, each account capped at
// `per_account`: every account content with less than the level keeps what it
// holds, and the rest divide what is left equally. An account that holds more
// than the level (it took room while nobody else wanted it) keeps it; the level
// only says how far an account that wants more may now go.
[[nodiscard]] std::size_t fair_level(std::size_t capacity, std::size_t per_account, std::span<const Demand> demands);

class FairShare {
public:
    // `capacity` for every account together, at most `per_account` for one;
    // `reserve` of it only for an account that holds nothing.
    FairShare(std::size_t capacity, std::size_t per_account, std::size_t reserve = 0)
        : capacity_(capacity), per_account_(per_account), reserve_(reserve) {}

    // For bounds that the service host sets after construction.
    void set_bounds(std::size_t capacity, std::size_t per_account, std::size_t reserve = 0) {
        capacity_ = capacity;
        per_account_ = per_account;
        reserve_ = reserve;
    }

    // How far `account` may go now, if it asked for more: its max-min fair
    // share, counting every account that waits as wanting more and every other
    // holder as content with what it holds.
    [[nodiscard]] std::size_t share(std::string_view account) const;

    // Whether `account` may take `amount` now: it fits in what is left to the
    // account (left_for), and either keeps the account within its share or is
    // the account's first (an account that holds nothing always gets one,
    // whatever its share).
    [[nodiscard]] bool may_take(std::string_view account, std::size_t amount) const;

    // The two halves of may_take, for a user that treats them apart: an
    // account at its share lets others pass, while one that finds no room
    // keeps its turn.
    [[nodiscard]] bool within_share(std::string_view account, std::size_t amount) const;
    [[nodiscard]] std::size_t left() const { return used_ < capacity_ ? capacity_ - used_ : 0; }
    // What is left that `account` may take: all of it for an account that
    // holds nothing, all but the reserve for one that holds some.
    [[nodiscard]] std::size_t left_for(std::string_view account) const;

    void take(std::string_view account, std::size_t amount);
    // Gives back what `take` counted; an account that then holds nothing and
    // waits for nothing is forgotten.
    void give_back(std::string_view account, std::size_t amount) noexcept;

    // Counts `account` as waiting (wanting more) once more, or once less. A
    // waiting account shrinks the others' shares.
    void add_waiter(std::string_view account);
    void remove_waiter(std::string_view account) noexcept;

    [[nodiscard]] std::size_t held(std::string_view account) const;
    [[nodiscard]] std::size_t used() const { return used_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] std::size_t per_account() const { return per_account_; }
    [[nodiscard]] std::size_t accounts() const { return accounts_.size(); }

    // The account that holds the most of those that `may_give` accepts (ties:
    // the first by name), or nothing: who makes room when the capacity is full
    // and someone under its share asks.
    [[nodiscard]] const std::string* largest_holder(const std::function<bool(const std::string&)>& may_give) const;

private:
    struct Account {
        std::size_t held = 0;
        std::size_t waiters = 0;
    };
    void forget_if_idle(std::map<std::string, Account, std::less<>>::iterator account) noexcept;

    std::size_t capacity_;
    std::size_t per_account_;
    std::size_t reserve_;
    std::size_t used_ = 0;
    std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace quorvex::callers
