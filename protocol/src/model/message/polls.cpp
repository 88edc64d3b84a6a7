#include "oru/model/message/polls.hpp"

#include <algorithm>

namespace oru::model {

void apply_poll_vote(Poll& poll, const MessagePollVote& vote, bool voter_is_me) {
    // A poll as its message was first sent carries no results yet: every answer gains its
    // row, or the vote would move the number of voters and none of the answers' counts.
    for (const PollAnswer& answer : poll.answers)
        if (std::ranges::find(poll.results, answer.id, &PollResult::answer_id) == poll.results.end())
            poll.results.push_back(PollResult{answer.id, 0, false});
    for (PollResult& result : poll.results) {
        const auto tally = std::ranges::find(vote.results, result.answer_id, &PollResult::answer_id);
        if (tally != vote.results.end()) result.count = tally->count;
        if (voter_is_me) result.me = std::ranges::find(vote.answer_ids, result.answer_id) != vote.answer_ids.end();
    }
    poll.total_voters = vote.total_voters;
}

void take_over_poll_choices(Poll& poll, const Poll& other) {
    for (PollResult& result : poll.results) {
        result.me = std::ranges::any_of(other.results,
                                        [&](const PollResult& r) { return r.answer_id == result.answer_id && r.me; });
    }
}

}  // namespace oru::model
