#pragma once

#include "oru/webrtc_binding/ice_credentials.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oru::webrtc_binding {

// The remote ICE candidates one peer connection lets reach the library. The library's
// work for each candidate grows with those it was given, across ICE restarts too, and
// holds its threads meanwhile. So a peer gets at most `per_generation` for one ICE
// generation (its descriptions with the same credentials), and all generations together
// draw on one budget: `burst` at once, coming back at one candidate per `refill`.
// An honest peer restarts ICE after a network change, seconds to minutes apart, with a
// handful of candidates each time, and never runs the budget dry; one that puts new
// credentials in every description it sends, to get fresh room each time, finds it spent.
struct RemoteCandidateLimits {
    std::size_t per_generation = 64;
    std::size_t burst = 64;
    std::chrono::steady_clock::duration refill = std::chrono::seconds(2);
};

class RemoteCandidateBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = RemoteCandidateLimits;

    enum class Verdict {
        taken,
        // Refused: this generation has had its share.
        generation_full,
        // Refused: the generations together have spent the budget for now.
        budget_spent,
    };

    explicit RemoteCandidateBudget(Limits limits = {}) : limits_(limits), tokens_(limits.burst) {}

    // A remote description the library took: new credentials start a new generation.
    void described(std::string_view sdp) {
        auto credentials = ice_credentials(sdp);
        if (described_ && credentials == credentials_) return;
        described_ = true;
        credentials_ = std::move(credentials);
        in_generation_ = 0;
    }

    // One candidate about to be given to the library, counted when it is taken.
    [[nodiscard]] Verdict admit(Clock::time_point now) {
        if (in_generation_ >= limits_.per_generation) return Verdict::generation_full;
        refill_to(now);
        if (tokens_ == 0) return Verdict::budget_spent;
        --tokens_;
        ++in_generation_;
        return Verdict::taken;
    }

    [[nodiscard]] const Limits& limits() const { return limits_; }

private:
    void refill_to(Clock::time_point now) {
        if (!refilled_at_) {
            refilled_at_ = now;
            return;
        }
        if (now <= *refilled_at_ || limits_.refill <= Clock::duration::zero()) return;
        const auto due = static_cast<std::size_t>((now - *refilled_at_) / limits_.refill);
        if (tokens_ + due >= limits_.burst) {
            tokens_ = limits_.burst;
            *refilled_at_ = now;
            return;
        }
        tokens_ += due;
        // The part of an interval already run counts towards the next candidate.
        *refilled_at_ += limits_.refill * static_cast<Clock::rep>(due);
    }

    Limits limits_;
    std::size_t tokens_;
    std::size_t in_generation_ = 0;
    bool described_ = false;
    std::string credentials_;
    std::optional<Clock::time_point> refilled_at_;
};

}  // namespace oru::webrtc_binding
