#pragma once

// Keeping a message's poll in step with votes.

#include "oru/model/message/message.hpp"

namespace oru::model {

// Takes the vote's tallies into the poll: each result takes the count of the vote's
// result with the same answer id (results without one keep theirs; none are added);
// when the voter is the signed-in user each result's `me` becomes whether its answer
// is among the vote's answers; `total_voters` comes from the vote.
void apply_poll_vote(Poll& poll, const MessagePollVote& vote, bool voter_is_me);

// Sets each result's `me` to whether `other` marks the same answer id with `me`.
void take_over_poll_choices(Poll& poll, const Poll& other);

}  // namespace oru::model
