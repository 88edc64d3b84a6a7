#pragma once

#include "oru/webrtc_binding/ice_credentials.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace oru::webrtc_binding {

// Tokens that come back one per `refill`, up to `burst`.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(std::size_t burst, Clock::duration refill) : burst_(burst), refill_(refill), tokens_(burst) {}

    void fill(Clock::time_point now) {
        tokens_ = burst_;
        refilled_at_ = now;
    }

    // Takes one token when there is one.
    [[nodiscard]] bool take(Clock::time_point now) {
        refill_to(now);
        if (tokens_ == 0) return false;
        --tokens_;
        return true;
    }

private:
    void refill_to(Clock::time_point now) {
        if (!refilled_at_) {
            refilled_at_ = now;
            return;
        }
        if (now <= *refilled_at_ || refill_ <= Clock::duration::zero()) return;
        const auto due = static_cast<std::size_t>((now - *refilled_at_) / refill_);
        if (tokens_ + due >= burst_) {
            tokens_ = burst_;
            *refilled_at_ = now;
            return;
        }
        tokens_ += due;
        // The part of an interval already run counts towards the next token.
        *refilled_at_ += refill_ * static_cast<Clock::rep>(due);
    }

    std::size_t burst_;
    Clock::duration refill_;
    std::size_t tokens_;
    std::optional<Clock::time_point> refilled_at_;
};

// What one connection may take in its life, every ICE generation together, in the
// room's connections and the direct ones alike: the library's cost of the next
// candidate grows with all it holds, so a connection past it is replaced, not
// restarted.
inline constexpr std::size_t remote_candidates_per_connection = 128;

// The remote ICE candidates one peer connection lets reach the library. The library's
// work for each candidate grows with those it was given, across ICE restarts too, and
// holds its threads meanwhile. So a peer gets at most `per_generation` for one ICE
// generation (its descriptions with the same credentials), and all generations together
// draw on one budget: `burst` at once, coming back at one candidate per `refill`.
// Each ICE restart the remote side starts makes the library gather again and check
// the new candidates against those it holds, so those restarts have a budget of their
// own: `restart_burst` at once, one more per `restart_refill`. An honest peer restarts
// ICE after a network change, seconds to minutes apart, with a handful of candidates
// each time, and never runs either dry; one that puts new credentials in every
// description it sends, to get fresh room each time, finds them spent.
// The library keeps the candidates of earlier generations as long as the connection
// lives, and a restart of this side's own refills the budget: `per_connection` bounds
// what all generations together may ever bring, so a peer that makes this side restart
// again and again (a server that drops the signalling after every resume) cannot pile
// them up. Past it this side makes a fresh connection instead of another restart.
struct RemoteCandidateLimits {
    std::size_t per_generation = 64;
    std::size_t burst = 64;
    std::chrono::steady_clock::duration refill = std::chrono::seconds(2);
    std::size_t restart_burst = 4;
    std::chrono::steady_clock::duration restart_refill = std::chrono::seconds(15);
    std::size_t per_connection = remote_candidates_per_connection;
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
        // Refused: the connection has had all it may take in its life.
        connection_full,
    };

    explicit RemoteCandidateBudget(Limits limits = {})
        : limits_(limits),
          candidates_(limits.burst, limits.refill),
          restarts_(limits.restart_burst, limits.restart_refill) {}

    // Whether a remote description may go to the library: one that restarts ICE (new
    // credentials after the first ones) draws on the restarts' budget, unless this
    // side asked for the restart (its answer comes with new credentials). A restart of
    // this side's own follows a network change: it must always work, so its candidates
    // find the budget full (within what the connection may still take: this side asks
    // for one only while `room_for_restart`).
    [[nodiscard]] bool may_describe(std::string_view sdp, Clock::time_point now, bool restart_asked) {
        if (!described_ || ice_credentials(sdp) == credentials_) return true;
        if (restart_asked) {
            candidates_.fill(now);
            return true;
        }
        return restarts_.take(now);
    }

    // Whether the peer may have a connection of this side's replaced by a fresh one (its
    // offer comes from a connection with another certificate): that costs the library
    // as much as an ICE restart and more, so it draws on the restarts' budget whatever
    // the credentials say.
    [[nodiscard]] bool may_replace(Clock::time_point now) { return restarts_.take(now); }

    // The budget for the fresh connection that replaces this one: what the peer may
    // bring over time (candidates and restarts) goes on where it was, while the
    // generations and the life's count start again with the library's new connection.
    [[nodiscard]] RemoteCandidateBudget for_fresh_connection() const {
        auto fresh = *this;
        fresh.in_generation_ = 0;
        fresh.taken_ = 0;
        fresh.described_ = false;
        fresh.credentials_.clear();
        fresh.seen_.clear();
        return fresh;
    }

    // A remote description the library took: new credentials start a new generation.
    void described(std::string_view sdp) {
        auto credentials = ice_credentials(sdp);
        if (described_ && credentials == credentials_) return;
        described_ = true;
        credentials_ = std::move(credentials);
        in_generation_ = 0;
        seen_.clear();
    }

    // One candidate about to be given to the library, counted when it is taken.
    [[nodiscard]] Verdict admit(Clock::time_point now) {
        if (in_generation_ >= limits_.per_generation) return Verdict::generation_full;
        if (taken_ >= limits_.per_connection) return Verdict::connection_full;
        if (!candidates_.take(now)) return Verdict::budget_spent;
        ++in_generation_;
        ++taken_;
        return Verdict::taken;
    }

    // The same for a trickled candidate `line`, remembered so that a later description
    // of this generation that carries it again does not pay for it twice.
    [[nodiscard]] Verdict admit(Clock::time_point now, std::string_view line) {
        auto verdict = admit(now);
        if (verdict == Verdict::taken) remember(candidate_key(line));
        return verdict;
    }

    // The candidates the connection took in its life, every generation together.
    [[nodiscard]] std::size_t taken() const { return taken_; }

    // Whether another ICE generation still finds room for a whole generation's worth in
    // what a connection that took `taken` may take: a restart this side would make
    // when it does not would leave the new generation short, so a fresh connection is
    // made instead.
    [[nodiscard]] static bool room_for_restart(const Limits& limits, std::size_t taken) {
        return taken <= limits.per_connection && limits.per_connection - taken >= limits.per_generation;
    }

    // What a remote description's own candidates (its a=candidate lines) did.
    struct DescribedCandidates {
        // The description without the lines past the budget; nothing when none was cut.
        std::optional<std::string> cut;
        std::size_t dropped = 0;
        // The bound that refused the first line dropped.
        Verdict verdict = Verdict::taken;
    };

    // Before the library is given remote description `sdp`: its candidates cost the
    // library as much as trickled ones, so they draw on the same budget, in the
    // generation its credentials name. A candidate this generation already took (an
    // offer sent again, a trickled one now listed) is free; the lines the budget
    // refuses are left out and the rest of the description stays as it is.
    [[nodiscard]] DescribedCandidates take_described(std::string_view sdp, Clock::time_point now) {
        described(sdp);
        DescribedCandidates result;
        std::string kept;
        std::size_t at = 0;
        while (at < sdp.size()) {
            auto end = sdp.find('\n', at);
            end = end == std::string_view::npos ? sdp.size() : end + 1;
            const auto line = sdp.substr(at, end - at);
            bool keep = true;
            if (line.starts_with("a=candidate:")) {
                auto key = candidate_key(line);
                if (!seen_.contains(key)) {
                    if (auto verdict = admit(now); verdict == Verdict::taken) {
                        remember(std::move(key));
                    } else {
                        keep = false;
                        if (result.dropped++ == 0) {
                            result.verdict = verdict;
                            // Copied only once a line goes: an honest description stays untouched.
                            kept.reserve(sdp.size());
                            kept.append(sdp.substr(0, at));
                        }
                    }
                }
            }
            if (keep && result.dropped > 0) kept.append(line);
            at = end;
        }
        if (result.dropped > 0) result.cut = std::move(kept);
        return result;
    }

    [[nodiscard]] const Limits& limits() const { return limits_; }

private:
    // Past this length a candidate line is not remembered (and pays each time): a real
    // one is far shorter, and what is kept stays small whatever a peer sends.
    static constexpr std::size_t kRememberedLine = 512;

    // A candidate as its a=candidate line or its trickled text gives it.
    static std::string candidate_key(std::string_view line) {
        if (line.starts_with("a=")) line.remove_prefix(2);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        return std::string(line);
    }

    void remember(std::string key) {
        if (key.size() <= kRememberedLine) seen_.insert(std::move(key));
    }

    Limits limits_;
    TokenBucket candidates_;
    TokenBucket restarts_;
    std::size_t in_generation_ = 0;
    std::size_t taken_ = 0;
    bool described_ = false;
    std::string credentials_;
    // The candidates this generation took, at most `per_generation` of them.
    std::unordered_set<std::string> seen_;
};

// The words of a refusal line: which bound refused a remote candidate.
[[nodiscard]] inline std::string refusal_reason(RemoteCandidateBudget::Verdict verdict,
                                                const RemoteCandidateLimits& limits) {
    if (verdict == RemoteCandidateBudget::Verdict::generation_full)
        return "more than " + std::to_string(limits.per_generation) + " for one ICE generation";
    if (verdict == RemoteCandidateBudget::Verdict::connection_full)
        return "more than " + std::to_string(limits.per_connection) + " in the connection's life";
    const auto refill_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.refill).count();
    return "more than " + std::to_string(limits.burst) + " at once across ICE restarts, one more each " +
           std::to_string(refill_ms) + " ms";
}

}  // namespace oru::webrtc_binding
