/*
 * Builds the reply for a start that was refused before any program ran. One switch over the
 * failure kind picks the text and decides whether the refusal is also flagged as a failed start.
 */
#include "core_control/start_refusals.hpp"

namespace quorvex::core_control {

std::string refusal_text(std::string_view computed, std::string_view allowed) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += computed;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += allowed;
    text += ".";
    return text;
}

OpenRefusal open_refusal(const platform::OpenFailure& failure, std::string_view allowed) {
    using Kind = platform::OpenFailure::Kind;
    switch (failure.kind) {
        // No digest exists for a file that could not be read, so the text reads "execution is: .
        // The helper program" with nothing between.
        case Kind::unreadable: return {.text = refusal_text({}, allowed)};
        case Kind::not_local: return {.text = platform::describe(failure.error)};
        case Kind::changeable_by_others: return {.text = std::string(kChangeableByOthersText)};
        case Kind::not_executable: return {.text = platform::describe(failure.error), .failed_start = true};
    }
    // A kind that matches no case gets the unreadable reply.
    return {.text = refusal_text({}, allowed)};
}

}  // namespace quorvex::core_control
