// The texts of refused starts, which clients match word for word.

#include "core_control/start_refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::core_control {
namespace {

TEST(StartRefusals, AreTheTextsClientsMatch) {
    const std::string allowed(64, 'a');
    EXPECT_EQ(refusal_text("0123", allowed),
              "The SHA256 hash of the program requesting execution is: 0123. The helper program only allows "
              "execution of applications with the SHA256 hash: " +
                  allowed + ".");
    EXPECT_EQ(refusal_text("", allowed),
              "The SHA256 hash of the program requesting execution is: . The helper program only allows execution "
              "of applications with the SHA256 hash: " +
                  allowed + ".");
    EXPECT_EQ(kChangeableByOthersText,
              "The program requesting execution can be changed by users other than the administrator; the helper "
              "program only starts programs that only the administrator can change.");
    EXPECT_EQ(kNulInArgumentText, "nul byte found in provided data");
}

TEST(OpenRefusal, OnlyAFileThatCannotBeExecutedIsAFailedStart) {
    using Kind = platform::OpenFailure::Kind;
    const std::string allowed(64, 'b');
    const platform::OsError denied{5};
    struct Case {
        Kind kind;
        std::string text;
        bool failed_start;
    };
    const std::vector<Case> cases = {
        {Kind::unreadable, refusal_text("", allowed), false},
        {Kind::not_local, platform::describe(denied), false},
        {Kind::changeable_by_others, std::string(kChangeableByOthersText), false},
        {Kind::not_executable, platform::describe(denied), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        const OpenRefusal refusal = open_refusal(platform::OpenFailure{row.kind, denied}, allowed);
        EXPECT_EQ(refusal.text, row.text);
        EXPECT_EQ(refusal.failed_start, row.failed_start);
    }
}

}  // namespace
}  // namespace quorvex::core_control
