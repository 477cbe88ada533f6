// Checks each HEADERS frame against the highest stream identifier and the gaps
// the client left below it.

#include "http/http2_stream_order.hpp"

#include <iterator>

namespace quorvex::http {

bool StreamOrder::accept_headers(std::int64_t id) {
    if (id > highest_) {
        if (id > highest_ + 2) remember_gap(highest_ + 2, id - 2);
        highest_ = id;
        return true;
    }
    const auto gap = gaps_.upper_bound(id);  // the first gap that starts above id
    return gap == gaps_.begin() || id > std::prev(gap)->second;
}

void StreamOrder::remember_gap(std::int64_t first, std::int64_t last) {
    if (remembered_gaps_ == 0) return;
    if (gaps_.size() >= remembered_gaps_) gaps_.erase(gaps_.begin());
    gaps_.emplace(first, last);
}

}  // namespace quorvex::http
