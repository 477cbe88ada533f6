// Picking a stored core out of the descriptors that the service manager passes
// at start-up (which descriptors become the core, and that the rest are closed),
// choosing the one core that stays among those an instance finds, and what a
// stop hands to the manager's store, where there is one.

#ifndef _WIN32

#include "service_host/core_custody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::service_host {
namespace {

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) >= 0; }

TEST(FindStoredCore, PicksTheFirstOfEachNameAndClosesTheRest) {
    const struct {
        const char* name;
        std::vector<std::string> passed;
        int process;  // index in `passed` of the descriptor that becomes the process; -1: no core
        int standard_error;
    } cases[] = {
        {"both, in order", {"core-process", "core-stderr"}, 0, 1},
        {"both, reversed", {"core-stderr", "core-process"}, 1, 0},
        {"among others", {"listener", "core-stderr", "unknown", "core-process"}, 3, 1},
        {"duplicates: the first wins", {"core-process", "core-process", "core-stderr", "core-stderr"}, 0, 2},
        {"process only: its pipe had ended", {"core-process"}, 0, -1},
        {"stderr only", {"core-stderr", "unknown"}, -1, -1},
        {"nothing passed", {}, -1, -1},
        {"names differ in case", {"Core-Process", "core-stderr"}, -1, -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<platform::StoredDescriptor> passed;
        std::vector<int> raw;
        for (const std::string& name : row.passed) {
            const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            raw.push_back(descriptor);
            passed.push_back({name, platform::NativeHandle{descriptor}});
        }
        auto core = find_stored_core(std::move(passed));
        ASSERT_EQ(core.has_value(), row.process >= 0);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const bool picked =
                core && (static_cast<int>(i) == row.process || static_cast<int>(i) == row.standard_error);
            EXPECT_EQ(is_open(raw[i]), picked) << "descriptor " << i;
        }
        if (core) {
            EXPECT_EQ(core->process.get(), raw[static_cast<std::size_t>(row.process)]);
            EXPECT_EQ(core->standard_error.get(),
                      row.standard_error < 0 ? -1 : raw[static_cast<std::size_t>(row.standard_error)]);
        }
    }
}

// Which of the cores an instance finds at start-up stays, and which end: the
// stored one comes with its pipe, else the newest found; never two.
TEST(ChooseCore, KeepsOneCoreAndEndsTheOthers) {
    // Each descriptor stands for a process; the letter says which.
    const struct {
        const char* name;
        const char* stored;     // "" for no stored core
        const char* left_over;  // oldest first
        const char* adopted;    // "" for none
        const char* extras;
    } cases[] = {
        {"nothing anywhere", "", "", "", ""},
        {"stored only", "a", "", "a", ""},
        {"stored, and found again in the cgroup", "a", "a", "a", ""},
        {"stored, and another from before", "a", "ba", "a", "b"},
        {"found only: the one", "", "a", "a", ""},
        {"found only: the newest stays", "", "abc", "c", "ab"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<int, char>> process_of;  // descriptor, process letter
        auto handle_for = [&](char process) {
            const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            process_of.emplace_back(descriptor, process);
            return platform::NativeHandle{descriptor};
        };
        auto letter = [&](const platform::NativeHandle& handle) {
            for (const auto& [descriptor, process] : process_of) {
                if (descriptor == handle.get()) return process;
            }
            return '?';
        };
        std::optional<CoreHandOver> stored;
        if (*row.stored != '\0') stored = CoreHandOver{.process = handle_for(*row.stored), .standard_error = {}};
        std::vector<platform::NativeHandle> left_over;
        for (const char* process = row.left_over; *process != '\0'; ++process)
            left_over.push_back(handle_for(*process));

        CoreChoice choice = choose_core(
            std::move(stored), std::move(left_over),
            [&](const platform::NativeHandle& a, const platform::NativeHandle& b) { return letter(a) == letter(b); });
        EXPECT_EQ(choice.adopted ? std::string(1, letter(choice.adopted->process)) : std::string(), row.adopted);
        std::string extras;
        for (const platform::NativeHandle& extra : choice.extras) extras += letter(extra);
        EXPECT_EQ(extras, row.extras);
    }
}

}  // namespace
}  // namespace quorvex::service_host

#endif  // _WIN32

// ------------------------------------------------------------ every system

#include "service_host/core_custody.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::service_host {
namespace {

// What a stop does with the manager's store: without one, the core control is
// never asked to give up its core (it keeps running, for the next instance to
// find); with one, what the store may hold of an earlier core is dropped when
// no core runs.
TEST(HandOverCore, GivesUpTheCoreOnlyToAStore) {
    const struct {
        const char* name;
        bool store;
        bool passed_a_core;  // the manager passed a core's descriptors at start-up
        int hand_overs;
        std::vector<std::string> removed;
    } cases[] = {
        {"no store", false, false, 0, {}},
        {"a store, nothing passed", true, false, 1, {}},
        {"a store that passed a core", true, true, 1, {std::string(kCoreProcessName), std::string(kCoreStderrName)}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> removed;
        int kept = 0;
        std::optional<platform::DescriptorStore> manager;
        if (row.store) {
            manager = platform::DescriptorStore{
                .keep = [&](std::span<const platform::StoredDescriptorRef>) -> platform::Result<void> {
                    ++kept;
                    return {};
                },
                .remove = [&](std::span<const std::string_view> names) -> platform::Result<void> {
                    removed.insert(removed.end(), names.begin(), names.end());
                    return {};
                },
                .take_passed =
                    [&] {
                        std::vector<platform::StoredDescriptor> passed;
                        if (row.passed_a_core) passed.push_back({std::string(kCoreProcessName), {}});
                        return passed;
                    },
            };
        }
        CoreStore store(std::move(manager));
        EXPECT_EQ(store.exists(), row.store);
        EXPECT_EQ(static_cast<bool>(store.keeper().keep), row.store) << "a keeper only where there is a store";
        EXPECT_EQ(store.take_passed().size(), row.passed_a_core ? 1U : 0U);

        int hand_overs = 0;
        const CoreCustody custody{
            .hand_over = [&]() -> std::optional<CoreHandOver> {
                ++hand_overs;
                return std::nullopt;  // no core runs
            },
            .adopt = [](CoreHandOver) {},
        };
        hand_over_core(custody, store);
        EXPECT_EQ(hand_overs, row.hand_overs);
        EXPECT_EQ(removed, row.removed);
        EXPECT_EQ(kept, 0) << "no core to keep";
    }
}

}  // namespace
}  // namespace quorvex::service_host
