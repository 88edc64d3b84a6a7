// The client's camera engine: devices and capture through the camera controller, the
// camera track in the voice room, preview pictures and remote cameras.

#include "oru/media_engine/video/camera_engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oru/base/log.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/task.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/image/jpeg.hpp"
#include "oru/media_engine/video/camera_track.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_engine::video {

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace rr = oru::room::room;
namespace wb = oru::webrtc_binding;
using audio::VoiceError;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The logger is built at the first call, not while the program loads, and later calls return the
// same one. Initialising a function-local static is thread-safe, so the watcher thread may be the
// first caller.
const std::shared_ptr<spdlog::logger>& camera_log() {
    static const auto log = base::logger("media_engine::video::camera");
    return log;
}
const std::shared_ptr<spdlog::logger>& remote_log() {
    static const auto log = base::logger("media_engine::video::remote_camera");
    return log;
}

// How long after the last CameraPreviewSlot::take new pictures are still kept. After a take at
// 5000 ms, an offer at 6999 ms is kept and one at 7000 ms is dropped.
constexpr std::int64_t preview_window_ms = 2000;

// Clears the lowest bit, then raises the result to at least 2: 641 gives 640, while 0 and 1 both
// give 2. The chroma planes of I420 have half the size in each direction, so an even side divides
// without a remainder.
std::uint32_t even_at_least_2(std::uint64_t v) {
    v &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 2));
}

m::CameraDevice to_model(const CameraDevice& d) {
    // The kind starts as builtin, so the result holds a definite value even for a kind that
    // matches no case below.
    m::CameraDevice out{d.id, d.name, m::CameraDeviceKind::builtin};
    switch (d.kind) {
        case CameraKind::Builtin: out.kind = m::CameraDeviceKind::builtin; break;
        case CameraKind::Usb: out.kind = m::CameraDeviceKind::usb; break;
        case CameraKind::Virtual: out.kind = m::CameraDeviceKind::virtual_; break;
    }
    return out;
}

std::vector<m::CameraDevice> machine_cameras() {
    std::vector<m::CameraDevice> out;
    for (const auto& d : list_cameras()) out.push_back(to_model(d));
    return out;
}

// The published camera with the executor its room works on.
struct PublishedCameraRecord final : cc::CameraPublication {
    PublishedCamera camera;
    // Kept so that pause, which may be called from elsewhere, can post its work on the track to
    // the executor publish ran on.
    asio::any_io_executor executor;
};

// The device watcher: every 1.5 s the cheap snapshot of the devices against the last
// one, and only when it changed the list of cameras against the last one seen. A
// watcher whose thread cannot start is a handle without one: the list is still read
// afresh at each request.
class DeviceWatcher {
public:
    explicit DeviceWatcher(std::function<void(std::vector<m::CameraDevice>)> changed) {
        try {
            // The thread's closure owns the callback, so changed is called on the watcher thread
            // and not on the one that asked for the watch.
            thread_ = std::thread([this, changed = std::move(changed)] { run(changed); });
        } catch (const std::system_error&) {
            // Left without a thread, as said above.
        }
    }
    // Waits for the thread, including an enumeration or a callback under way. The callback must
    // therefore not drop the last reference to its own watcher, as the thread would then join
    // itself.
    ~DeviceWatcher() {
        {
            // The flag is set under the mutex that the waits check it under. Otherwise the
            // notification could fall between a check and the sleep after it, and the join would
            // last until that wait timed out.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(const std::function<void(std::vector<m::CameraDevice>)>& changed) {
        base::name_this_thread("oru-camera-watch");
        // The snapshot is taken before the list. A device that arrives between the two makes the
        // next snapshot differ and is looked at again, whereas the other order could hide it.
        auto seen = camera_interface_snapshot();
        auto last = machine_cameras();
        std::unique_lock lock(mutex_);
        for (;;) {
            // With a predicate, wait_for returns the value of stop_: true ends the thread, false
            // means the time ran out. The lock is then released for the slow device calls, so the
            // destructor can set the flag meanwhile.
            if (cv_.wait_for(lock, 1500ms, [&] { return stop_; })) return;
            lock.unlock();
            // The enumeration opens every video node (a camera that is opened cannot
            // sleep): it runs only when the devices changed, once they settled.
            auto snapshot = camera_interface_snapshot();
            if (snapshot != seen) {
                // Taken over before the settling pause: a device that changes during the 300 ms
                // differs from this snapshot and starts another round at the next tick.
                seen = std::move(snapshot);
                lock.lock();
                if (cv_.wait_for(lock, 300ms, [&] { return stop_; })) return;
                lock.unlock();
                auto now = machine_cameras();
                // A changed snapshot need not mean a changed list, for example when a camera was
                // unplugged and plugged in again between two looks. Only a different list reaches
                // the callback.
                if (now != last) {
                    std::vector<std::string> names;
                    for (const auto& d : now) names.push_back(d.name);
                    camera_log()->info("cameras changed: {}", names);  // ["a", "b"]: quoted, escaped
                    last = now;
                    changed(now);
                }
            }
            // The wait at the top of the loop needs the lock held, so every path that goes round
            // again takes it back here.
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Declared last, so the mutex, the condition variable and the flag exist before the thread
    // that uses them starts.
    std::thread thread_;
};

// Used for log lines only. A value above 2 reads as "None".
std::string layer_name(std::uint8_t layer) {
    switch (layer) {
        case 0: return "Low";
        case 1: return "Medium";
        case 2: return "High";
    }
    return "None";
}

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One watched remote camera: the view it fills and the task that keeps it filled.
class RemoteCamera final : public cc::RemoteCameraWatch, public ViewedVideo {
public:
    // What the watch shares with its task and with the feed's callback. The mutex guards the
    // layer, the closed flag and both ids, and is held only briefly, never across a co_await. It
    // is owned by shared_ptr, as the task may still be finishing while the watch is destroyed.
    struct Control : std::enable_shared_from_this<Control> {
        std::mutex mutex;
        std::uint8_t layer = no_layer;
        bool closed = false;
        // The subscribed publication, for the release when the watch goes.
        std::optional<std::string> subscribed_sid;
        // The id of the track the view is fed from: the statistics name it so.
        std::string track_id;
        // Signalled by each layer request: the task looks again at once.
        base::Notify wake;
    };

    RemoteCamera(std::shared_ptr<rr::Room> room, std::vector<std::string> identities, std::uint8_t layer,
                 asio::any_io_executor executor, RemoteCameraTimings timings)
        : control_(control_at(layer)),
          view_(std::make_shared<VideoView>()),
          room_(room),
          executor_(executor),
          task_(base::spawn(executor_, run(room, std::move(identities), view_, control_, timings))) {}
    // Closing and taking the sid happen under one lock. subscribe_publication uses the same lock,
    // so it either sees the watch closed and does not ask, or has already left its sid here to be
    // released.
    ~RemoteCamera() override {
        std::optional<std::string> sid;
        {
            std::lock_guard lock(control_->mutex);
            control_->closed = true;
            sid = std::exchange(control_->subscribed_sid, std::nullopt);
        }
        task_.cancel();
        // The task leaves without unsubscribing once closed is set, so that is done here, in a
        // detached coroutine that outlives this object. If the room is gone, there is nothing to
        // unsubscribe from.
        auto room = room_.lock();
        if (sid && room)
            (void)base::spawn_detached(executor_, unsubscribe(room, *sid), "media_engine::video::remote_camera",
                                       "letting a camera go");
    }

    // Empty while no track feeds the view: evaluate sets the id when it attaches a feed and
    // drop_attachment clears it.
    std::string stream_key() const override {
        std::lock_guard lock(control_->mutex);
        return control_->track_id;
    }

    // Stores the wish and wakes the task; the server is asked later, in evaluate. A second request
    // before the task looks overwrites the first, so quick changes such as 0, 1, 2 may reach the
    // server as 2 alone.
    void request_layer(std::uint8_t layer) override {
        {
            std::lock_guard lock(control_->mutex);
            control_->layer = layer;
        }
        control_->wake.notify_one();
    }
    std::uint8_t requested_layer() const override {
        std::lock_guard lock(control_->mutex);
        return control_->layer;
    }
    std::shared_ptr<VideoView> view() const override { return view_; }

private:
    static std::shared_ptr<Control> control_at(std::uint8_t layer) {
        auto control = std::make_shared<Control>();
        control->layer = layer;
        return control;
    }
    // Takes the room and the sid by value, as it runs on after the destructor that started it has
    // returned.
    static asio::awaitable<void> unsubscribe(std::shared_ptr<rr::Room> room, std::string sid) {
        (void)co_await room->set_subscribed(std::move(sid), false);
    }

    // The track feeding the view.
    struct Attachment {
        std::string track_id;
        std::unique_ptr<StreamVideoFeed> feed;
        // The start of the 1200 ms wait for a picture, which is not always the moment of
        // attaching: evaluate moves it forward whenever another layer is asked for, so each layer
        // gets its full time.
        Clock::time_point attached_at;
        // The view outlives its feeds and its count runs on. With 120 pictures pushed at this
        // point, the first picture of this track shows as a count above 120.
        std::uint64_t frames_at_attach = 0;
        bool first_picture = false;
    };
    struct Subscription {
        std::string identity;
        std::string participant_sid;
        std::string track_sid;
        // Replaced by the one found at each look, as long as participant and track keep their
        // sids.
        rr::RemotePublication publication;
        Clock::time_point subscribed_at;
        // The layer last asked of the server, when, and the least one a track that
        // shows no picture was raised to.
        Clock::time_point last_layer_change;
        std::uint8_t current_layer = 0;
        // Holds for the rest of this subscription, so a lower request does not lead back to a
        // layer that showed nothing. A new subscription starts again at 0.
        std::uint8_t floor_layer = 0;
        std::optional<Attachment> attachment;
    };
    // Belongs to the coroutine of run alone, so it needs no lock. What other threads may read
    // lives in Control.
    struct State {
        std::optional<Subscription> sub;
        // When the task first saw that no layer is wanted while a subscription is still held;
        // empty otherwise.
        std::optional<Clock::time_point> idle_since;
    };

    static oru::room::proto::VideoQuality quality_of(std::uint8_t layer) {
        switch (layer) {
            case 0: return oru::room::proto::VideoQuality::Low;
            case 1: return oru::room::proto::VideoQuality::Medium;
        }
        return oru::room::proto::VideoQuality::High;
    }
    // Asks the server for that layer of the subscribed camera.
    static asio::awaitable<void> ask_layer(rr::Room& room, Subscription& sub, std::uint8_t layer) {
        // Layer and time are noted before the request is awaited, so the spacing between changes
        // counts from the asking and not from the answer.
        sub.current_layer = layer;
        sub.last_layer_change = Clock::now();
        (void)co_await room.set_video_quality(sub.track_sid, quality_of(layer));
    }

    // The camera publication of the first listed identity that has one.
    static std::optional<std::tuple<std::string, std::string, rr::RemotePublication>> find_camera(
        const rr::Room& room, const std::vector<std::string>& identities) {
        // The order of the identities is their priority. With "a" and "b" listed, "b" is chosen
        // only while "a" is absent or has no camera.
        for (const auto& identity : identities) {
            auto participant = room.remote_participant_by_identity(identity);
            if (!participant) continue;
            for (const auto& [sid, publication] : room.remote_participant_publications(*participant)) {
                const auto description = room.publication_description(publication);
                if (description.source == rr::TrackSource::Camera && description.kind == rr::TrackKind::Video)
                    return std::tuple{identity, participant->state->sid, publication};
            }
        }
        return std::nullopt;
    }

    // The publication's video track while it is live; an ended one counts as none.
    static std::optional<wb::MediaStreamTrack> live_video_track(const rr::Room& room,
                                                                const rr::RemotePublication& publication) {
        const auto track = room.remote_publication_track(publication);
        if (!track || track->rtc_track.kind() != wb::MediaType::Video ||
            track->rtc_track.state() == wb::TrackState::Ended)
            return std::nullopt;
        return track->rtc_track;
    }

    // Asks for the publication on the watch's behalf, unless the watch has closed.
    static asio::awaitable<bool> subscribe_publication(rr::Room& room, const rr::RemotePublication& publication,
                                                       Control& control) {
        {
            // The block ends before the co_await, as a mutex must not stay locked while the
            // coroutine is suspended. The sid is stored before the server is asked, so a watch
            // destroyed in between still knows what to release.
            std::lock_guard lock(control.mutex);
            if (control.closed) co_return false;
            control.subscribed_sid = publication.state->sid;
        }
        (void)co_await room.set_subscribed(publication.state->sid, true);
        co_return true;
    }

    static void drop_attachment(Subscription& sub, Control& control) {
        sub.attachment.reset();  // the feed stops here
        std::lock_guard lock(control.mutex);
        control.track_id.clear();
    }

    static asio::awaitable<void> release(State& state, rr::Room& room, Control& control) {
        // Needs a subscription in the state; the callers check for one. It is moved out before the
        // await, so the state is already empty while the server is being asked, and the local copy
        // keeps the sid alive until then.
        auto sub = std::exchange(state.sub, std::nullopt);
        drop_attachment(*sub, control);
        {
            std::lock_guard lock(control.mutex);
            // Cleared so that the destructor does not unsubscribe from the same track once more.
            control.subscribed_sid.reset();
        }
        (void)co_await room.set_subscribed(sub->track_sid, false);
    }

    // The watch ends with its room: the subscription goes and so does what the view
    // still holds of the camera.
    static asio::awaitable<void> let_go(State& state, std::shared_ptr<rr::Room> room, Control& control,
                                        VideoView& view) {
        if (state.sub) {
            remote_log()->info("camera of {}: let go", state.sub->identity);
            // The room pointer may be null here, when the room was destroyed before the task
            // noticed. Then only the local side is cleaned up and no server is asked.
            if (room) {
                co_await release(state, *room, control);
            } else {
                drop_attachment(*state.sub, control);
                state.sub.reset();
                std::lock_guard lock(control.mutex);
                control.subscribed_sid.reset();
            }
        }
        state.idle_since.reset();
        (void)view.take();
    }

    // One look at the room: subscribe, renew, attach, check for pictures, change
    // layers, as the requested layer and the room say.
    static asio::awaitable<void> evaluate(State& state, rr::Room& room, const std::vector<std::string>& identities,
                                          std::uint8_t layer, const std::shared_ptr<VideoView>& view,
                                          Control& control) {
        const auto now = Clock::now();
        if (layer == no_layer) {
            if (!state.sub) co_return;
            if (!state.idle_since) state.idle_since = now;
            // A grace time before the camera is let go. If the layer is dropped at 0 ms and asked
            // for again at 1000 ms, the subscription and its feed carry on; with no request, the
            // first look from 1500 ms on releases them.
            if (now - *state.idle_since < 1500ms) co_return;
            remote_log()->info("camera of {}: let go", state.sub->identity);
            co_await release(state, room, control);
            state.idle_since.reset();
            (void)view->take();  // what was queued of the camera goes with it
            co_return;
        }
        state.idle_since.reset();
        // Searched afresh at each look. A camera that appears at an earlier identity therefore
        // takes over from one further down the list, and a participant who rejoins or publishes
        // again under a new sid counts as a new camera.
        auto found = find_camera(room, identities);
        auto& sub = state.sub;
        if (sub && found && std::get<1>(*found) == sub->participant_sid &&
            std::get<2>(*found).state->sid == sub->track_sid) {
            sub->publication = std::get<2>(*found);
        } else {
            // The old camera is released first, as the state and subscribed_sid have room for one
            // subscription. If no other is found, the watch stays without one until a later look.
            if (sub) co_await release(state, room, control);
            if (!found) co_return;
            auto& [identity, participant_sid, publication] = *found;
            if (!co_await subscribe_publication(room, publication, control)) co_return;
            // The time of this look serves as both the subscribing time and the last layer change.
            // The floor starts at 0 and no track is attached yet.
            sub = Subscription{identity, participant_sid, publication.state->sid, publication, now, now, layer};
            (void)co_await room.set_video_quality(sub->track_sid, quality_of(layer));
            remote_log()->info("camera of {}: subscribing at {} (track {})", identity, layer_name(layer),
                               sub->track_sid);
        }
        const auto& publication = sub->publication;
        // The wish to receive it may have been cleared by something else: set it again.
        // A subscription that brings no track is asked again every 2 s.
        const bool wanted = room.remote_publication_subscription_wanted(publication);
        // A wish that was cleared is renewed at once, a missing track only after 2 s. Clock::now()
        // is read again because the awaits above may have taken time since the look began.
        const bool renew = !wanted || (!sub->attachment && !live_video_track(room, publication) &&
                                       Clock::now() - sub->subscribed_at >= 2s);
        if (renew) {
            if (wanted)
                remote_log()->info("camera of {}: no track {} ms after subscribing; asking again", sub->identity,
                                   ms_since(sub->subscribed_at));
            if (!co_await subscribe_publication(room, publication, control)) co_return;
            // Restarts the 2 s, so a track that stays away is asked for at this pace and not at
            // every look. The current layer is then sent again along with the renewed
            // subscription.
            sub->subscribed_at = Clock::now();
            co_await ask_layer(room, *sub, sub->current_layer);
        }
        const auto track = live_video_track(room, publication);
        // A feed whose track ended or was replaced goes; the current track is attached.
        if (sub->attachment && (!track || track->id() != sub->attachment->track_id)) drop_attachment(*sub, control);
        if (track && !sub->attachment) {
            remote_log()->info("camera of {}: track came {} ms after subscribing", sub->identity,
                               ms_since(sub->subscribed_at));
            // The first picture wakes the task, which would otherwise see it only at
            // its next look of its own.
            auto feed = std::make_unique<StreamVideoFeed>(*track, view,
                                                          [weak = std::weak_ptr<Control>(control.shared_from_this())] {
                                                              // The callback holds the control weakly, so a feed
                                                              // does not keep it alive, and a picture that comes
                                                              // after the control has gone wakes nobody.
                                                              if (auto c = weak.lock()) c->wake.notify_one();
                                                          });
            {
                std::lock_guard lock(control.mutex);
                control.track_id = feed->track_id();
            }
            // A braced list is evaluated from left to right, so the track id is read before the
            // feed is moved away. Swapping these two members would read through an empty pointer.
            sub->attachment = Attachment{feed->track_id(), std::move(feed), Clock::now(), view->pushed(), false};
        }
        if (auto& a = sub->attachment; a && !a->first_picture) {
            if (view->pushed() > a->frames_at_attach) {
                a->first_picture = true;
                remote_log()->info("camera of {}: first picture {} ms after the track", sub->identity,
                                   ms_since(a->attached_at));
            } else if (!room.publication_is_muted(publication) && sub->current_layer < 2 &&
                       Clock::now() - std::max(a->attached_at, sub->last_layer_change) >= 1200ms) {
                // A layer that shows nothing may be one the publisher does not send:
                // ask for the next one up.
                sub->floor_layer = sub->current_layer == 0 ? 1 : 2;
                // The new layer gets its own 1200 ms before the next step. A request at 0 with no
                // pictures goes to 1 and then to 2, where it stops. A muted camera is never
                // raised, since it is expected to show nothing.
                a->attached_at = Clock::now();
                remote_log()->info("camera of {}: no picture at {}; asking for {}", sub->identity,
                                   layer_name(sub->current_layer), layer_name(sub->floor_layer));
            }
        }
        // Layer changes are spaced out; the latest request counts.
        const auto wanted_layer = std::max(layer, sub->floor_layer);
        // A change that comes too early is not lost: the wanted layer is worked out again at each
        // look, and next_wait counts the 150 ms. With a request of 0 and a floor of 1, layer 1 is
        // asked for.
        if (wanted_layer != sub->current_layer && Clock::now() - sub->last_layer_change >= 150ms) {
            co_await ask_layer(room, *sub, wanted_layer);
            if (auto& a = sub->attachment) a->attached_at = std::max(a->attached_at, Clock::now());
        }
    }

    // How long until the next look is due, unless the room or a request comes first.
    static Clock::duration next_wait(const State& state, Clock::time_point now, const RemoteCameraTimings& timings) {
        // The times added below (1500 ms, 150 ms, 2 s and 1200 ms) repeat the limits in evaluate
        // and must change together with them, or the task wakes too early or too late for its
        // step.
        const Clock::duration least = timings.least_wait;
        const auto left = [&](Clock::time_point deadline) {
            // A deadline already past counts as zero and is then raised to the least wait, which
            // keeps the loop from spinning. A layer change 100 ms ago leaves 50 ms, unless the
            // least wait is longer.
            return std::max<Clock::duration>(std::max<Clock::duration>(deadline - now, Clock::duration::zero()), least);
        };
        Clock::duration wait = timings.longest_wait;
        if (state.idle_since) wait = std::min<Clock::duration>(left(*state.idle_since + 1500ms), wait);
        const auto& sub = state.sub;
        if (!sub) return wait;
        wait = std::min<Clock::duration>(wait, left(sub->last_layer_change + 150ms));
        if (!sub->attachment)
            wait = std::min<Clock::duration>(wait, left(sub->subscribed_at + 2s));
        else if (!sub->attachment->first_picture)
            wait = std::min<Clock::duration>(wait, left(sub->attachment->attached_at + 1200ms));
        return wait;
    }

    // The parameters are taken by value because the coroutine outlives the constructor that starts
    // it. The room is held weakly, so a watch alone does not keep a room alive.
    static asio::awaitable<void> run(std::weak_ptr<rr::Room> weak_room, std::vector<std::string> identities,
                                     std::shared_ptr<VideoView> view, std::shared_ptr<Control> control,
                                     RemoteCameraTimings timings) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        State state;
        std::optional<base::ChannelReceiver<rr::RoomEvent>> events;
        for (;;) {
            std::uint8_t layer;
            {
                std::lock_guard lock(control->mutex);
                // Nothing is released on this path: the destructor that set the flag has taken the
                // sid and unsubscribes itself.
                if (control->closed) co_return;
                layer = control->layer;
            }
            {
                // The strong reference lasts for this block only. While the task sleeps below it
                // holds none, and the room can go.
                auto room = weak_room.lock();
                if (!room) {
                    co_await let_go(state, room, *control, *view);
                    co_return;
                }
                // Events are subscribed to before the look, so a change that happens during or
                // after it still ends the wait below.
                if (layer != no_layer && !events) events.emplace(room->subscribe());
                co_await evaluate(state, *room, identities, layer, view, *control);
            }
            // Nothing is wanted and nothing held: the task drops its event receiver and sleeps
            // without a timer until a layer request wakes it.
            const bool idle = layer == no_layer && !state.sub;
            if (idle) {
                events.reset();
                co_await control->wake.notified();
                continue;
            }
            // Set once, outside the inner loop, so events about other participants do not push the
            // next look further away.
            timer.expires_after(next_wait(state, Clock::now(), timings));
            for (;;) {
                if (!events) {
                    (void)co_await (control->wake.notified() || timer.async_wait(asio::use_awaitable));
                    break;
                }
                auto woke =
                    co_await (control->wake.notified() || timer.async_wait(asio::use_awaitable) || events->receive());
                // The index says which wait ended first: 0 is a wake, 1 the timer, 2 a room event.
                // The first two lead straight to a new look.
                if (woke.index() != 2) break;
                auto& event = std::get<2>(woke);
                if (!event) {
                    // The room's events have ended: the room is gone. (Named first: g++ 12
                    // destroys a temporary argument inside a co_await twice.)
                    auto room = weak_room.lock();
                    co_await let_go(state, room, *control, *view);
                    co_return;
                }
                // An event that does not concern the listed cameras returns to the same wait
                // without a look at the room.
                if (camera_event_concerns(*event, identities)) break;
            }
        }
    }

    std::shared_ptr<Control> control_;
    std::shared_ptr<VideoView> view_;
    std::weak_ptr<rr::Room> room_;
    asio::any_io_executor executor_;
    // Declared last: the running task is given the view and the control, which must be constructed
    // before it starts.
    base::TaskHandle<void> task_;
};

// One controller and its feed serve everything local here: the self view, the preview slot and the
// published track all draw on the same feed, so capture is opened and closed in one place.
class MachineCameraEngine final : public cc::CameraEngine {
public:
    MachineCameraEngine() : self_view_(local_video(controller_.feed()->self_view)) {
        preview_ = std::make_shared<CameraPreviewSlot>();
        // The callback shares ownership of the slot, which thus lives as long as the feed may
        // still call it. Frames without a buffer are passed over.
        controller_.feed()->set_preview([slot = preview_](const VideoFrame& frame) {
            if (frame.buffer) slot->offer(*frame.buffer);
        });
    }

    std::vector<m::CameraDevice> list() override { return machine_cameras(); }

    // Idle and permission errors keep a kind of their own and carry no text; everything else
    // becomes "other" with the error's text.
    [[nodiscard]] std::expected<void, cc::CameraStartError> start(const std::string& device) override {
        auto opened = controller_.open(device);
        if (opened) return {};
        using K = VoiceError::Kind;
        switch (opened.error().kind) {
            case K::CameraIdle: return std::unexpected(cc::CameraStartError{cc::CameraStartError::Kind::idle, {}});
            case K::CameraPermission:
                return std::unexpected(cc::CameraStartError{cc::CameraStartError::Kind::permission, {}});
            default: break;
        }
        return std::unexpected(cc::CameraStartError{cc::CameraStartError::Kind::other, opened.error().text()});
    }

    void stop() override { controller_.close(); }
    bool device_gone() const override { return controller_.lost(); }

    void set_resolution(m::CameraResolution resolution) override {
        // Converted by number, so both enumerations must list their levels with the same values.
        controller_.feed()->set_resolution_level(static_cast<CameraResolution>(static_cast<std::uint8_t>(resolution)));
    }

    asio::awaitable<std::expected<cc::CameraPublicationPtr, std::string>> publish(cc::VoiceRoomHandle handle) override {
        auto room = voice::engine_voice_room(handle);
        if (!room) co_return std::unexpected(std::string("the voice room has no media room"));
        auto runtime = wb::Runtime::global();
        if (!runtime) co_return std::unexpected(std::string(runtime.error()));
        auto factory = (*runtime)->peer_connection_factory();
        if (!factory) co_return std::unexpected(std::string("no peer-connection factory"));
        // A new track starts unpaused.
        controller_.feed()->paused = false;
        // Named first: g++ 12 destroys a temporary argument inside a co_await twice.
        wb::PeerConnectionFactory native(factory);
        auto publishing = publish_camera(room, controller_.feed(), native);
        auto published = co_await std::move(publishing);
        if (!published) {
            // The room's own text, without the video prefix the caller puts on.
            auto text = published.error().detail;
            // 16 is the length of the prefix tested for: "publish camera: timed out" becomes
            // "timed out".
            if (text.starts_with("publish camera: ")) text = text.substr(16);
            co_return std::unexpected(text);
        }
        auto record = std::make_shared<PublishedCameraRecord>();
        record->camera = std::move(*published);
        record->executor = co_await asio::this_coro::executor;
        co_return record;
    }

    void pause(const cc::CameraPublicationPtr& publication, bool paused) override {
        auto* record = dynamic_cast<PublishedCameraRecord*>(publication.get());
        // A null publication, or one that is not this engine's record, is ignored.
        if (!record) return;
        // The feed is paused at once, on the caller's thread, while the mute follows on the room's
        // executor. The closure holds its own copy of the track, so the record may go before it
        // runs.
        controller_.feed()->paused = paused;
        // The track itself: its mute follows it to the publication it has now (a
        // restart publishes it again under a new id), which tells the server.
        asio::post(record->executor, [track = record->camera.track, paused] { track.set_muted(paused); });
    }

    // The publication is taken by value, which keeps the record alive until the await has
    // finished.
    asio::awaitable<void> unpublish(cc::CameraPublicationPtr publication) override {
        auto* record = dynamic_cast<PublishedCameraRecord*>(publication.get());
        if (!record) co_return;
        co_await unpublish_camera(record->camera, controller_.feed());
    }

    // Asking is also what turns the preview on: the first call finds the slot empty and returns
    // nothing, and later calls get pictures as long as they come less than 2 s apart.
    std::optional<std::string> preview_jpeg(std::uint32_t max_width) override {
        auto picture = preview_->take();
        if (!picture) return std::nullopt;
        return camera_preview_jpeg(*picture, max_width);
    }

    std::shared_ptr<cc::FrameSource> self_view() override { return self_view_; }

    std::shared_ptr<void> watch_devices(std::function<void(std::vector<m::CameraDevice>)> changed) override {
        // The shared_ptr<void> still runs the watcher's destructor when its last owner lets go,
        // which stops and joins the thread.
        return std::make_shared<DeviceWatcher>(std::move(changed));
    }

    std::shared_ptr<cc::RemoteCameraWatch> watch_remote(asio::any_io_executor executor, cc::VoiceRoomHandle handle,
                                                        std::vector<std::string> identities,
                                                        std::uint8_t layer) override {
        auto room = voice::engine_voice_room(handle);
        if (!room) return nullptr;
        return watch_remote_camera(std::move(executor), std::move(room), std::move(identities), layer);
    }

private:
    // Declared before self_view_, which the constructor builds from this controller's feed.
    CameraController controller_;
    std::shared_ptr<CameraPreviewSlot> preview_;
    std::shared_ptr<cc::FrameSource> self_view_;
};

}  // namespace

std::shared_ptr<webrtc_binding::I420Buffer> CameraPreviewSlot::take() {
    // At least 1, since offer reads 0 as never asked; a take within the first millisecond would
    // otherwise go unnoticed.
    const auto now = std::max<std::int64_t>(1, ms_since(started_));
    requested_ms_ = now;
    std::lock_guard lock(mutex_);
    // Hands the picture over and empties the slot, so each one is returned once. A second take
    // before a new offer gets null.
    return std::exchange(kept_, nullptr);
}

void CameraPreviewSlot::offer(const wb::I420Buffer& picture) {
    const auto asked = requested_ms_.load();
    // Checked before any scaling and without the lock, so frames cost next to nothing while nobody
    // asks for a preview.
    if (asked == 0 || ms_since(started_) - asked >= preview_window_ms) return;
    std::shared_ptr<wb::I420Buffer> kept;
    const auto w = static_cast<std::uint64_t>(picture.width()), h = static_cast<std::uint64_t>(picture.height());
    if (h > 360) {
        // Limits the height to 360 and keeps the proportions: 1920x1080 gives 360 * 1920 / 1080 =
        // 640, so 640x360. Multiplying before dividing, in 64 bits, avoids both rounding loss and
        // overflow.
        kept = picture.scale(static_cast<std::int32_t>(even_at_least_2(360 * w / h)), 360);
    } else {
        // Smaller pictures keep their size apart from an odd side: 641x359 becomes 640x358.
        const auto ew = even_at_least_2(w), eh = even_at_least_2(h);
        kept = picture.scale(static_cast<std::int32_t>(ew), static_cast<std::int32_t>(eh));
    }
    // If scaling fails, the picture kept before stays. The lock is taken only for the exchange of
    // pointers, so take never waits for scaling.
    if (!kept) return;
    std::lock_guard lock(mutex_);
    kept_ = std::move(kept);
}

// Converts limited-range BT.601 to packed RGB in integers scaled by 256; adding 128 before the
// shift rounds. With neutral chroma, luma 16 gives 0 and luma 235 gives (219 * 298 + 128) >> 8 =
// 255.
std::vector<std::uint8_t> i420_to_rgb(const wb::I420Buffer& picture) {
    const auto w = picture.width(), h = picture.height();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    // Needed because values outside the nominal range overshoot: luma 255 with neutral chroma
    // comes to 278 and is cut to 255.
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    for (std::int32_t y = 0; y < h; ++y) {
        const auto* row_y = picture.data(0) + static_cast<std::size_t>(y) * picture.stride(0);
        // One chroma sample covers two by two pixels, hence the halved row and column: rows 0 and
        // 1 both read chroma row 0. Rows are found by each plane's stride, which may exceed its
        // width.
        const auto* row_u = picture.data(1) + static_cast<std::size_t>(y / 2) * picture.stride(1);
        const auto* row_v = picture.data(2) + static_cast<std::size_t>(y / 2) * picture.stride(2);
        for (std::int32_t x = 0; x < w; ++x) {
            const int c = (row_y[x] - 16) * 298;
            const int d = row_u[x / 2] - 128, e = row_v[x / 2] - 128;
            auto* out = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            out[0] = clamp((c + 409 * e + 128) >> 8);
            out[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
            out[2] = clamp((c + 516 * d + 128) >> 8);
        }
    }
    return rgb;
}

std::optional<std::string> camera_preview_jpeg(const wb::I420Buffer& picture, std::uint32_t max_width) {
    std::shared_ptr<wb::I420Buffer> scaled;
    const wb::I420Buffer* source = &picture;
    const auto w = static_cast<std::uint64_t>(picture.width()), h = static_cast<std::uint64_t>(picture.height());
    // Only ever scales down. With a limit of 320, a 640x360 picture becomes 320x180, and one that
    // is 300 wide keeps its size.
    if (w > max_width) {
        scaled = picture.scale(static_cast<std::int32_t>(max_width),
                               static_cast<std::int32_t>(even_at_least_2(std::uint64_t{max_width} * h / w)));
        if (!scaled) return std::nullopt;
        // A plain pointer into scaled, which is declared outside this block so that the buffer
        // lives until the conversion below.
        source = scaled.get();
    }
    auto rgb = i420_to_rgb(*source);
    const auto width = static_cast<std::uint32_t>(source->width()),
               height = static_cast<std::uint32_t>(source->height());
    // The user sees themselves as in a mirror.
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        // Swaps whole pixels from the edges inwards, up to half the width; going further would
        // swap them back. With a width of 5, columns 0 and 4 and then 1 and 3 change places, and
        // column 2 stays.
        for (std::uint32_t x = 0; x < width / 2; ++x)
            for (int c = 0; c < 3; ++c) std::swap(row[x * 3 + c], row[(width - 1 - x) * 3 + c]);
    }
    // The row stride is width * 3 because i420_to_rgb leaves no padding between rows.
    return image::encode_jpeg({rgb.data(), rgb.size(), width, height, width * 3, image::PixelLayout::rgb}, 75);
}

// Decides whether an event ends the wait in RemoteCamera::run early. An event left out here is not
// lost for good: the task sees its effect at its next timed look.
bool camera_event_concerns(const rr::RoomEvent& event, const std::vector<std::string>& identities) {
    const auto listed = [&](const rr::RemoteParticipant& p) {
        return p.state && std::ranges::find(identities, p.state->identity) != identities.end();
    };
    // Mute events carry a participant that may also be the local one, which never counts as a
    // watched camera.
    const auto listed_remote = [&](const rr::Participant& p) {
        const auto* remote = std::get_if<rr::RemoteParticipant>(&p);
        return remote && listed(*remote);
    };
    namespace ev = rr::room_event;
    // The numbers are positions in the RoomEvent variant and must follow any change to its order.
    // At a mismatch std::get throws for the cases that read a participant, while 34 and 36 would
    // silently stand for other events.
    switch (event.index()) {
        case 34:  // disconnected
        case 36:  // reconnected
            // These concern the room as a whole, so they count whatever identities are listed.
            return true;
        case 0: return listed(std::get<ev::ParticipantConnected>(event).participant);
        case 2: return listed(std::get<ev::ParticipantDisconnected>(event).participant);
        case 7: return listed(std::get<ev::TrackSubscribed>(event).participant);
        case 8: return listed(std::get<ev::TrackUnsubscribed>(event).participant);
        case 9: return listed(std::get<ev::TrackSubscriptionFailed>(event).participant);
        case 10: return listed(std::get<ev::TrackPublished>(event).participant);
        case 11: return listed(std::get<ev::TrackUnpublished>(event).participant);
        case 12: return listed_remote(std::get<ev::TrackMuted>(event).participant);
        case 13: return listed_remote(std::get<ev::TrackUnmuted>(event).participant);
        default: return false;
    }
}

std::shared_ptr<cc::CameraEngine> make_camera_engine() { return std::make_shared<MachineCameraEngine>(); }

std::shared_ptr<cc::RemoteCameraWatch> watch_remote_camera(asio::any_io_executor executor,
                                                           std::shared_ptr<rr::Room> room,
                                                           std::vector<std::string> identities, std::uint8_t layer,
                                                           RemoteCameraTimings timings) {
    // The task starts inside this constructor, so the watch is at work when the caller receives
    // it, and dropping the last reference ends it.
    return std::make_shared<RemoteCamera>(std::move(room), std::move(identities), layer, std::move(executor), timings);
}

}  // namespace oru::media_engine::video
