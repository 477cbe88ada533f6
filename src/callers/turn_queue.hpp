#pragma once

// Work of several accounts, taken in turns: each account with work gets one
// item taken before any account gets a second, and an account's items come in
// the order they were queued. An account that queues a hundred items thus
// holds up another's first item by one turn, not a hundred. The one turn order
// of every bound that makes callers wait (start bodies, hashing).
// Not synchronised: its user holds a lock.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::callers {

// What a look at an account's next item decides (TurnQueue::pop_first).
enum class TurnChoice {
    take,  // take it: the account's next turn comes after every other's
    skip,  // not now (the account is at its share): ask the next account, this one keeps its place
    stop,  // nothing is taken now: whoever's turn it is waits, and nobody overtakes it
};

template <class Item>
class TurnQueue {
public:
    // Queues `item` behind the account's earlier items; an account new to the
    // queue has its turn after every account already waiting.
    void push(std::string_view account, Item item) {
        if (const auto queue = queues_.find(account); queue != queues_.end()) {
            queue->second.push_back(std::move(item));
            return;
        }
        turns_.emplace_back(account);
        try {
            queues_.emplace(std::string(account), std::deque<Item>{}).first->second.push_back(std::move(item));
        } catch (...) {
            queues_.erase(turns_.back());
            turns_.pop_back();
            throw;
        }
    }

    // The next item of the account whose turn it is. Nothing when empty.
    std::optional<Item> pop() {
        return pop_first([](std::string_view, const Item&) { return TurnChoice::take; });
    }

    // Looks at each account's next item in turn order, calling
    // `choose(account, item)`, and takes the first that it says to take.
    template <class Choose>
    std::optional<Item> pop_first(Choose&& choose) {
        for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
            const auto queue = queues_.find(*turn);
            const TurnChoice choice = choose(std::string_view(queue->first), std::as_const(queue->second.front()));
            if (choice == TurnChoice::stop) return std::nullopt;
            if (choice == TurnChoice::skip) continue;
            std::optional<Item> item(std::move(queue->second.front()));
            queue->second.pop_front();
            if (queue->second.empty()) {
                queues_.erase(queue);
                turns_.erase(turn);
            } else {
                // A rotation, not an erase and a push: nothing to allocate.
                std::rotate(turn, turn + 1, turns_.end());
            }
            return item;
        }
        return std::nullopt;
    }

    // Takes out the first item of `account` equal to `item`; false if there is none.
    bool erase(std::string_view account, const Item& item) {
        return erase_first(account, [&item](const Item& queued) { return queued == item; }).has_value();
    }

    // Takes out and returns the first item of `account` that `matches` accepts.
    template <class Matches>
    std::optional<Item> erase_first(std::string_view account, Matches&& matches) {
        const auto queue = queues_.find(account);
        if (queue == queues_.end()) return std::nullopt;
        const auto found = std::find_if(queue->second.begin(), queue->second.end(), matches);
        if (found == queue->second.end()) return std::nullopt;
        std::optional<Item> item(std::move(*found));
        queue->second.erase(found);
        if (queue->second.empty()) {
            turns_.erase(std::find(turns_.begin(), turns_.end(), account));
            queues_.erase(queue);
        }
        return item;
    }

    // Items of `account`, in its order.
    [[nodiscard]] std::size_t size(std::string_view account) const {
        const auto queue = queues_.find(account);
        return queue == queues_.end() ? 0 : queue->second.size();
    }
    [[nodiscard]] bool empty() const { return turns_.empty(); }

private:
    std::map<std::string, std::deque<Item>, std::less<>> queues_;
    std::deque<std::string> turns_;  // the accounts with items, whose turn comes in this order
};

}  // namespace quorvex::callers
