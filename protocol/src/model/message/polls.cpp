#include "oru/model/message/polls.hpp"

#include <algorithm>

namespace oru::model {

void apply_poll_vote(Poll& poll, const MessagePollVote& vote, bool voter_is_me) {
    for (PollResult& result : poll.results) {
        const auto tally = std::ranges::find(vote.results, result.answer_id, &PollResult::answer_id);
        if (tally != vote.results.end()) result.count = tally->count;
        if (voter_is_me) result.me = std::ranges::find(vote.answer_ids, result.answer_id) != vote.answer_ids.end();
    }
    poll.total_voters = vote.total_voters;
}

void take_over_poll_choices(Poll& poll, const Poll& other) {
    for (PollResult& result : poll.results) {
        result.me = std::ranges::any_of(other.results, [&](const PollResult& r) {
            return r.answer_id == result.answer_id && r.me;
        });
    }
}

}  // namespace oru::model
