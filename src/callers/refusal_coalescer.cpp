// The per-account count of refusals behind the audit trail's bound; see
// refusal_coalescer.hpp.

#include "callers/refusal_coalescer.hpp"

#include <algorithm>

namespace quorvex::callers {

bool RefusalCoalescer::admit_into(Interval& interval) {
    // With a limit of 3, ten refusals in one interval give three lines of their own and a count of
    // 7.
    if (interval.written < limits_.refusals_per_interval) {
        ++interval.written;
        return true;
    }
    ++interval.counted;
    return false;
}

// Does not compare a known interval's end with `now`, so an interval that is over keeps counting
// until expire() removes it.
bool RefusalCoalescer::admit(std::string_view account, Clock::time_point now) {
    if (auto known = accounts_.find(account); known != accounts_.end()) return admit_into(known->second);
    const Interval fresh{.ends = now + limits_.interval};
    if (accounts_.size() < limits_.tracked_accounts) {
        return admit_into(accounts_.emplace(std::string(account), fresh).first->second);
    }
    // With the table full, untracked accounts share one interval and one allowance of lines; its
    // end is set by the first of them and later ones do not move it.
    if (!others_) others_ = fresh;
    return admit_into(*others_);
}

std::vector<RefusalCoalescer::Summary> RefusalCoalescer::expire(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, Summary>> ended;
    for (auto it = accounts_.begin(); it != accounts_.end();) {
        // An end equal to `now` is over, so calling expire() at the time next_summary() gives does
        // yield that summary.
        if (it->second.ends > now) {
            ++it;
            continue;
        }
        if (it->second.counted != 0) {
            ended.push_back({it->second.ends, Summary{.account = it->first, .refusals = it->second.counted}});
        }
        // Erased even when nothing was counted, which frees the place for another account.
        it = accounts_.erase(it);
    }
    if (others_ && others_->ends <= now) {
        if (others_->counted != 0) {
            ended.push_back({others_->ends, Summary{.other_accounts = true, .refusals = others_->counted}});
        }
        others_.reset();
    }
    // The map yields accounts by name, not by time, hence the sort; equal ends keep name order,
    // with the shared count last.
    std::stable_sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Summary> summaries;
    summaries.reserve(ended.size());
    for (auto& [ends, summary] : ended) summaries.push_back(std::move(summary));
    return summaries;
}

std::optional<RefusalCoalescer::Clock::time_point> RefusalCoalescer::next_summary() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](const Interval& interval) {
        // Intervals without counted refusals have no summary to tell, so they set no time here.
        if (interval.counted != 0 && (!next || interval.ends < *next)) next = interval.ends;
    };
    for (const auto& [account, interval] : accounts_) consider(interval);
    if (others_) consider(*others_);
    return next;
}

}  // namespace quorvex::callers
