#pragma once

// Work of several owners (the callers whose files are hashed), taken in turns:
// each owner with work gets one item taken before any owner gets a second, and
// an owner's items come in the order they were queued. An owner that queues a
// hundred items thus holds up another's first item by one turn, not a hundred.
// Not synchronised: its user holds a lock.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex::core_control {

template <class Item>
class TurnQueue {
public:
    // Queues `item` behind the owner's earlier items; an owner new to the queue
    // has its turn after every owner already waiting.
    void push(std::string_view owner, Item item) {
        if (const auto queue = queues_.find(owner); queue != queues_.end()) {
            queue->second.push_back(std::move(item));
            return;
        }
        turns_.emplace_back(owner);
        try {
            queues_.emplace(std::string(owner), std::deque<Item>{}).first->second.push_back(std::move(item));
        } catch (...) {
            queues_.erase(turns_.back());
            turns_.pop_back();
            throw;
        }
    }

    // The next item of the owner whose turn it is; that owner's next turn, if it
    // has more, comes after every other owner's. Nothing when the queue is empty.
    std::optional<Item> pop() {
        if (turns_.empty()) return std::nullopt;
        const auto queue = queues_.find(turns_.front());
        std::optional<Item> item(std::move(queue->second.front()));
        queue->second.pop_front();
        if (queue->second.empty()) {
            queues_.erase(queue);
            turns_.pop_front();
        } else {
            // A rotation, not a pop and a push: nothing to allocate.
            std::rotate(turns_.begin(), turns_.begin() + 1, turns_.end());
        }
        return item;
    }

    // Takes out the first item of `owner` equal to `item`; false if there is none.
    bool erase(std::string_view owner, const Item& item) {
        const auto queue = queues_.find(owner);
        if (queue == queues_.end()) return false;
        const auto found = std::find(queue->second.begin(), queue->second.end(), item);
        if (found == queue->second.end()) return false;
        queue->second.erase(found);
        if (queue->second.empty()) {
            turns_.erase(std::find(turns_.begin(), turns_.end(), owner));
            queues_.erase(queue);
        }
        return true;
    }

    [[nodiscard]] bool empty() const { return turns_.empty(); }

private:
    std::map<std::string, std::deque<Item>, std::less<>> queues_;
    std::deque<std::string> turns_;  // the owners with items, whose turn comes in this order
};

}  // namespace quorvex::core_control
