#pragma once

// Turning a core's standard-error stream, as it arrives in reads of any size,
// into log entries: one per line, terminator cut, invalid UTF-8 repaired, and a
// line longer than LogRing::kMaxEntrySize cut into several. Pure: the capture
// feeds it what each read returned.

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::core_control {

class LineSplitter {
public:
    // Appends to `entries` the entries that `bytes`, the next piece of the stream,
    // completes. A line that began in an earlier piece is kept until its LF
    // arrives; one that goes on and on becomes entries as it arrives, so at most
    // a little over one entry's worth of bytes is ever kept.
    void feed(std::string_view bytes, std::vector<std::string>& entries);

    // End of stream: a last line without LF is still a line.
    void finish(std::vector<std::string>& entries);

private:
    std::string line_;  // a line that began in an earlier piece, never much over kMaxEntrySize
};

}  // namespace quorvex::core_control
