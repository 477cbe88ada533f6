/*
 * Checks the order in which a queue shared by several owners gives up its items: one item per
 * owner in turn, and each owner's own items in the order they were queued. Each table row fills a
 * fresh queue, acts on it and then drains it with plain pops, so a row checks both what was taken
 * and the order left behind. Skipping, stopping or erasing must not disturb the turns of the items
 * that stay.
 */
#include "callers/turn_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::callers {
namespace {

// Items are named by their owner's letter and a number: "A2" is A's second.
struct Step {
    enum class Kind { push, pop, erase } kind;
    std::string item;
};
Step push(std::string item) { return {Step::Kind::push, std::move(item)}; }
Step pop() { return {Step::Kind::pop, {}}; }
Step erase(std::string item) { return {Step::Kind::erase, std::move(item)}; }

TEST(TurnQueue, TakesOneItemOfEachOwnerInTurnAndEachOwnersInOrder) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> taken;  // by the pops, then by draining what is left
    };
    // In the row where items are queued again, the first pop takes A1 and the new A1 goes behind
    // B. The second pop therefore takes B1, whose return goes behind A, and draining gives A1,
    // then B1.
    const std::vector<Case> cases = {
        {"one owner: the order of queueing", {push("A1"), push("A2"), push("A3")}, {"A1", "A2", "A3"}},
        {"an owner's many items hold another's first up by one turn",
         {push("A1"), push("A2"), push("A3"), push("A4"), push("B1")},
         {"A1", "B1", "A2", "A3", "A4"}},
        {"owners new to the queue take turns in the order they came",
         {push("A1"), push("A2"), push("C1"), push("B1"), push("B2")},
         {"A1", "C1", "B1", "A2", "B2"}},
        {"an item queued again after its turn (the next block of a file) waits for the others",
         {push("A1"), push("B1"), pop(), push("A1"), pop(), push("B1")},
         {"A1", "B1", "A1", "B1"}},
        {"a newcomer waits for one turn of each owner already there, not for all their items",
         {push("A1"), push("A2"), push("A3"), pop(), push("B1")},
         {"A1", "A2", "B1", "A3"}},
        {"an item taken out leaves the rest in turn",
         {push("A1"), push("B1"), push("B2"), push("C1"), erase("B1"), erase("C1"), erase("C1")},
         {"A1", "B2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnQueue<std::string> queue;
        std::vector<std::string> taken;
        for (const Step& step : c.steps) {
            // A pop step has an empty item. substr(0, 1) of an empty string is empty and does not
            // throw, so the owner can be computed for every kind of step.
            const std::string owner = step.item.substr(0, 1);
            if (step.kind == Step::Kind::push) queue.push(owner, step.item);
            // Erasing an item that is no longer queued must change nothing: the last row erases C1
            // twice.
            if (step.kind == Step::Kind::erase) queue.erase(owner, step.item);
            if (step.kind == Step::Kind::pop) taken.push_back(queue.pop().value_or("<none>"));
        }
        while (!queue.empty()) taken.push_back(*queue.pop());
        EXPECT_EQ(taken, c.taken);
        EXPECT_FALSE(queue.pop().has_value());
    }
}

// pop_first: an owner it skips (at its share) keeps its place; a stop (no room
// for the owner whose turn it is) lets nobody overtake.
TEST(TurnQueue, AChoiceSkipsAnOwnerWithoutItsTurnOrStopsEveryone) {
    struct Case {
        const char* name;
        std::vector<std::string> skipped;  // owners passed over
        // The owners here are single letters, so "" matches none of them and the look never stops.
        std::string stop_at;               // the owner at which the look stops ("" for none)
        std::string taken;                 // "" for nothing
        std::vector<std::string> then;     // what plain pops take afterwards
    };
    const std::vector<Case> cases = {
        {"the first owner's item", {}, "", "A1", {"B1", "C1", "A2"}},
        {"a skipped owner keeps its place", {"A"}, "", "B1", {"A1", "C1", "A2"}},
        {"a stop takes nothing and changes nothing", {}, "A", "", {"A1", "B1", "C1", "A2"}},
        {"a stop after a skip takes nothing either", {"A"}, "B", "", {"A1", "B1", "C1", "A2"}},
        {"every owner skipped: nothing", {"A", "B", "C"}, "", "", {"A1", "B1", "C1", "A2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnQueue<std::string> queue;
        // item is a const char*, so std::string(item, 1) is its first character, the owner. Given
        // a std::string, the same call would drop that character instead.
        for (const char* item : {"A1", "A2", "B1", "C1"}) queue.push(std::string(item, 1), item);
        // The look goes through the owners in turn order. With A skipped and a stop at B, it ends
        // before C is considered, and A1 is still the first item popped afterwards.
        const auto taken = queue.pop_first([&c](std::string_view owner, const std::string&) {
            if (owner == c.stop_at) return TurnChoice::stop;
            if (std::find(c.skipped.begin(), c.skipped.end(), owner) != c.skipped.end()) return TurnChoice::skip;
            return TurnChoice::take;
        });
        EXPECT_EQ(taken.value_or(""), c.taken);
        std::vector<std::string> then;
        while (!queue.empty()) then.push_back(*queue.pop());
        EXPECT_EQ(then, c.then);
    }
}

TEST(TurnQueue, EraseFirstTakesOutTheFirstMatchingItemOfAnOwner) {
    TurnQueue<std::string> queue;
    for (const char* item : {"A1", "B1", "A2", "A3"}) queue.push(std::string(item, 1), item);
    // The predicate rejects A1 and matches both A2 and A3. Only A2, the earlier one, is taken out,
    // which leaves A with two items and B's turn between them.
    EXPECT_EQ(queue.erase_first("A", [](const std::string& item) { return item != "A1"; }).value_or(""), "A2");
    EXPECT_FALSE(queue.erase_first("C", [](const std::string&) { return true; }).has_value());
    EXPECT_EQ(queue.size("A"), 2U);
    std::vector<std::string> left;
    while (!queue.empty()) left.push_back(*queue.pop());
    EXPECT_EQ(left, (std::vector<std::string>{"A1", "B1", "A3"}));
}

}  // namespace
}  // namespace quorvex::callers
