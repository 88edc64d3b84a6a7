#pragma once

// The remote voices the voice room asks the server for. The room subscribes by hand,
// so a request that fails on the way would leave that member unheard for the whole
// call: a failure that may pass is asked again after a growing, bounded pause, for as
// long as the member still publishes the voice and the room is there. A request the
// room answers as sent is not yet a voice received: the signalling connection hands it
// over and may still lose it (a full queue, a write that fails later), telling no one.
// So the asking lasts until the voice's track arrives, and a voice whose track does
// not come within a bound is asked for again. A voice that is unpublished, a member
// who leaves and the room's end stop the asking at once, in its pause; nothing is
// asked after that.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/room/room/room.hpp"

namespace oru::media_engine::voice {

struct SubscribeBackoff {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds most{30000};
    // The least wait for a voice's track after its request went out, before asking
    // again; a longer pause of `first`..`most` counts when misses pile up.
    std::chrono::milliseconds arrival{10000};
};

// Whether asking again can succeed where `error` failed: not for a publication the
// room no longer has, a room that is closed, or a refusal the server will repeat.
[[nodiscard]] bool subscription_may_pass(const room::room::RoomError& error);

// The pause before asking again after `failures` failures in a row (1 for the first):
// `first`, doubled each time, never more than `most`.
[[nodiscard]] std::chrono::milliseconds subscribe_backoff(std::uint32_t failures, const SubscribeBackoff& backoff);

class VoiceSubscriptions {
public:
    // Asks the room for the publication `sid` (the room's `set_subscribed` with true).
    using Ask = std::function<boost::asio::awaitable<std::expected<void, room::room::RoomError>>(std::string sid)>;
    // Whether the room receives the track of the publication `sid` now.
    using Held = std::function<bool(const std::string& sid)>;

    VoiceSubscriptions(boost::asio::any_io_executor executor, Ask ask, Held held, SubscribeBackoff backoff = {});
    VoiceSubscriptions(const VoiceSubscriptions&) = delete;
    VoiceSubscriptions& operator=(const VoiceSubscriptions&) = delete;
    // Stops every asking (see `stop`).
    ~VoiceSubscriptions();

    // Starts asking for `sid`, the voice of member `identity`. One still asking for it
    // (a pause after a failure) is replaced: this one asks at once.
    void subscribe(std::string sid, std::string identity);
    // The voice arrived or was unpublished: no more asking for it.
    void forget(const std::string& sid);
    // The member left: no more asking for any of their voices.
    void forget_member(const std::string& identity);
    // What a room event ends: the voice arrived (subscribed) or was unpublished, its
    // member left, or the room disconnected. Other events change nothing.
    void follow(const room::room::RoomEvent& event);
    // The room is gone: no more asking at all, now or later. A request on its way ends
    // by itself; one in its pause ends there.
    void stop();
    // The sids still asked for: in a request, waiting for the track, or in a pause.
    [[nodiscard]] std::vector<std::string> asking() const;

private:
    struct Shared;
    struct Asking;
    static boost::asio::awaitable<void> ask_until_done(std::shared_ptr<Shared> shared, std::shared_ptr<Asking> asking);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace oru::media_engine::voice
