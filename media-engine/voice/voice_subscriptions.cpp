// Asking the room for remote voices, again after a failure that may pass or when the
// voice's track does not follow a request.

#include "oru/media_engine/voice/voice_subscriptions.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/task.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;

namespace {

auto subscriptions_log() { return base::logger("media_engine::voice"); }

// The engine's own answer once it is closed; every other engine failure (a signalling
// or connection hitch, a recovery under way) may be gone by the next request.
constexpr std::string_view engine_closed_text = "engine is closed";

// Waits `pause`, or less when `wake` is notified (a notify before the wait counts).
asio::awaitable<void> pause_until_woken(std::chrono::milliseconds pause, base::Notify& wake) {
    using namespace asio::experimental::awaitable_operators;
    // The `||` ends with whichever finishes first and cancels the other, so no timer or waiter is
    // left behind. `as_tuple` hands a timer error back as a value instead of throwing it. `wake`
    // is taken by reference and must outlive the wait; the asking coroutine ensures that by
    // holding its `Asking`.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wake.notified());
}

}  // namespace

// Decides whether asking again makes sense: true sends `ask_until_done` into a pause and another
// round, false ends the asking for good.
bool subscription_may_pass(const rr::RoomError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rr::room_error::Engine>) {
                const auto* connection = std::get_if<re::engine_error::Connection>(&e.error.value);
                // An engine failure that is not a `Connection` leaves the pointer null and counts
                // as passing; a `Connection` ends the asking only when its text equals the closed
                // text exactly, so the two strings must stay in step.
                return !connection || connection->text != engine_closed_text;
            } else if constexpr (std::is_same_v<E, rr::room_error::Rtc>) {
                return true;
            } else if constexpr (std::is_same_v<E, rr::room_error::Request>) {
                using R = room::proto::RequestResponseReason;
                // Any other reason from the server counts as a lasting refusal.
                return e.reason == R::LimitExceeded || e.reason == R::Queued || e.reason == R::UnclassifiedError;
            } else {
                // The publication is no longer in the room, or the room is closed.
                return false;
            }
        },
        error.value);
}

// Doubles the pause with each failure up to a ceiling. With `first` 500 ms and `most` 3000 ms,
// failures 1, 2, 3 and 4 give 500, 1000, 2000 and 3000 ms, and later ones stay at 3000. Zero
// failures gives the same as one.
std::chrono::milliseconds subscribe_backoff(std::uint32_t failures, const SubscribeBackoff& backoff) {
    // At least 1 ms, since `std::clamp` needs its lower bound not above the upper one, and a pause
    // of zero would never grow by doubling.
    const auto most = std::max(backoff.most, std::chrono::milliseconds(1));
    auto pause = std::clamp(backoff.first, std::chrono::milliseconds(1), most);
    // Stops as soon as the ceiling is reached, so a large failure count costs only a few steps.
    for (std::uint32_t i = 1; i < failures && pause < most; ++i) pause = std::min(pause * 2, most);
    return pause;
}

// One run of asking for one voice, shared by the map and its coroutine. A later run for the same
// sid gets its own object, so the pointer tells the two apart.
struct VoiceSubscriptions::Asking {
    Asking(std::string sid, std::string identity) : sid(std::move(sid)), identity(std::move(identity)) {}
    const std::string sid;
    const std::string identity;
    // Atomic because the coroutine reads it without taking the mutex.
    std::atomic<bool> ended{false};
    base::Notify wake;  // ends the pause once `ended` is set

    void end() {
        // Set before the notify, so that the woken coroutine finds it true and does not ask again.
        ended = true;
        wake.notify_one();
    }
};

// State held jointly by the owner and each running coroutine, so a coroutine can finish after the
// owner is gone.
struct VoiceSubscriptions::Shared {
    Shared(Ask ask, Held held, SubscribeBackoff backoff)
        : ask(std::move(ask)), held(std::move(held)), backoff(backoff) {}
    const Ask ask;
    const Held held;
    const SubscribeBackoff backoff;
    // Guards `stopped` and `by_sid`; `ask` and `held` are called without it.
    std::mutex mutex;
    bool stopped = false;
    std::map<std::string, std::shared_ptr<Asking>> by_sid;

    // Takes out what `pick` names; the caller ends them outside the lock.
    template <typename Pick>
    std::vector<std::shared_ptr<Asking>> take(Pick pick) {
        std::vector<std::shared_ptr<Asking>> taken;
        std::lock_guard lock(mutex);
        for (auto it = by_sid.begin(); it != by_sid.end();) {
            if (pick(*it->second)) {
                // The pointer is moved out only after `pick` has read the object, and the emptied
                // entry is erased at once.
                taken.push_back(std::move(it->second));
                it = by_sid.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }
};

VoiceSubscriptions::VoiceSubscriptions(asio::any_io_executor executor, Ask ask, Held held, SubscribeBackoff backoff)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>(std::move(ask), std::move(held), backoff)) {}

// Does not wait for the coroutines: a request under way still runs to its end, so whatever `ask`
// captured must remain valid until then.
VoiceSubscriptions::~VoiceSubscriptions() { stop(); }

// Asking again for a sid already in the map ends the old run and starts a new one, with its
// failure count back at 1.
void VoiceSubscriptions::subscribe(std::string sid, std::string identity) {
    auto asking = std::make_shared<Asking>(sid, std::move(identity));
    std::shared_ptr<Asking> replaced;
    {
        std::lock_guard lock(shared_->mutex);
        // Checked under the same lock as the insert, so nothing can enter the map once `stop` has
        // set the flag.
        if (shared_->stopped) return;
        auto& slot = shared_->by_sid[sid];
        replaced = std::exchange(slot, asking);
    }
    if (replaced) replaced->end();
    (void)base::spawn_detached(executor_, ask_until_done(shared_, std::move(asking)), "media_engine::voice",
                               "subscribing to a remote voice");
}

// Does nothing when the sid is not being asked for.
void VoiceSubscriptions::forget(const std::string& sid) {
    for (auto& asking : shared_->take([&](const Asking& a) { return a.sid == sid; })) asking->end();
}

void VoiceSubscriptions::forget_member(const std::string& identity) {
    for (auto& asking : shared_->take([&](const Asking& a) { return a.identity == identity; })) asking->end();
}

// Ends the asking that an event makes pointless; other events are ignored. After `Disconnected`
// the object stays stopped and later `subscribe` calls have no effect.
void VoiceSubscriptions::follow(const rr::RoomEvent& event) {
    if (const auto* subscribed = std::get_if<rr::ev::TrackSubscribed>(&event))
        forget(subscribed->publication.state->sid);
    else if (const auto* unpublished = std::get_if<rr::ev::TrackUnpublished>(&event))
        forget(unpublished->publication.state->sid);
    else if (const auto* left = std::get_if<rr::ev::ParticipantDisconnected>(&event))
        forget_member(left->participant.state->identity);
    else if (std::holds_alternative<rr::ev::Disconnected>(event))
        stop();
}

void VoiceSubscriptions::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        // Set before the map is emptied: `take` locks anew, and a `subscribe` slipping in between
        // must find the flag.
        shared_->stopped = true;
    }
    for (auto& asking : shared_->take([](const Asking&) { return true; })) asking->end();
}

// A snapshot in sid order, which may be out of date once the lock is released.
std::vector<std::string> VoiceSubscriptions::asking() const {
    std::vector<std::string> sids;
    std::lock_guard lock(shared_->mutex);
    for (const auto& [sid, asking] : shared_->by_sid) sids.push_back(sid);
    return sids;
}

// Takes both pointers by value, so the coroutine frame keeps them alive across every suspension.
asio::awaitable<void> VoiceSubscriptions::ask_until_done(std::shared_ptr<Shared> shared,
                                                         std::shared_ptr<Asking> asking) {
    // Counts failed requests and tracks that did not arrive alike, so both lengthen the next
    // pause.
    for (std::uint32_t failures = 1; !asking->ended; ++failures) {
        // The request itself is never cut short: a stop waits for it to end.
        auto asked = co_await shared->ask(asking->sid);
        if (asking->ended) break;
        if (asked) {
            // Sent is not received: the track's arrival (`forget`) ends the asking, and
            // one the room holds already needs nothing more.
            if (shared->held(asking->sid)) break;
            // With `arrival` at 5000 ms and a backoff of 1000 ms the wait is 5000 ms; it grows
            // only once the backoff exceeds `arrival`.
            const auto bound = std::max(shared->backoff.arrival, subscribe_backoff(failures, shared->backoff));
            co_await pause_until_woken(bound, asking->wake);
            // Asks the room again, as the track may have arrived during the wait without a
            // `forget`.
            if (asking->ended || shared->held(asking->sid)) break;
            ORU_LOG_LIMITED(subscriptions_log(), spdlog::level::warn,
                            "voice: the voice {} of {} did not arrive within {} ms, asking again",
                            base::peer_text(asking->sid), base::peer_text(asking->identity), bound.count());
            continue;
        }
        const auto reason = asked.error().text();
        if (!subscription_may_pass(asked.error())) {
            // A server's refusal leaves the member unheard; otherwise the voice was
            // unpublished or the room closed meanwhile, and there is nothing to hear.
            if (std::holds_alternative<rr::room_error::Request>(asked.error().value))
                ORU_LOG_LIMITED(subscriptions_log(), spdlog::level::warn,
                                "voice: subscribing to the voice {} of {} failed: {}", base::peer_text(asking->sid),
                                base::peer_text(asking->identity), reason);
            else
                subscriptions_log()->debug("voice: subscribing to the voice {} of {} failed: {}",
                                           base::peer_text(asking->sid), base::peer_text(asking->identity), reason);
            break;
        }
        const auto pause = subscribe_backoff(failures, shared->backoff);
        ORU_LOG_LIMITED(subscriptions_log(), spdlog::level::warn,
                        "voice: subscribing to the voice {} of {} failed, asking again in {} ms: {}",
                        base::peer_text(asking->sid), base::peer_text(asking->identity), pause.count(), reason);
        co_await pause_until_woken(pause, asking->wake);
    }
    std::lock_guard lock(shared->mutex);
    // Compares the pointer as well as the sid: after a replacement the entry belongs to the newer
    // run, and erasing it would hide that run from `forget` and `stop`.
    if (auto it = shared->by_sid.find(asking->sid); it != shared->by_sid.end() && it->second == asking)
        shared->by_sid.erase(it);
}

}  // namespace oru::media_engine::voice
