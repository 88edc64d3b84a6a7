// The client's screen share and stream watching on the voice room: a share published
// through the video pipeline and changed in place, a watch that subscribes to a
// member's screen-share publications and hands their picture to a video view.

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/background_threads.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/snapshot.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "oru/media_engine/voice/stream_watch.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_engine::voice {

namespace {

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace mv = oru::media_engine::video;
namespace rr = oru::room::room;
namespace wb = oru::webrtc_binding;

auto share_log() { return base::logger("media_engine::video::share"); }

constexpr auto source_switch_limit = std::chrono::seconds(6);
constexpr int track_checks = 250;
constexpr auto track_check_gap = std::chrono::milliseconds(20);
constexpr auto follow_gap = std::chrono::milliseconds(500);

mv::ShareResolutionCap cap_of(std::optional<std::uint32_t> lines) {
    if (!lines) return mv::ShareResolutionCap::source;
    switch (*lines) {
        case 720: return mv::ShareResolutionCap::r720p;
        case 1440: return mv::ShareResolutionCap::r1440p;
        case 2160: return mv::ShareResolutionCap::r2160p;
        default: return mv::ShareResolutionCap::r1080p;
    }
}

mv::ShareSourceKind kind_of(m::ShareSourceKind kind) {
    return kind == m::ShareSourceKind::window ? mv::ShareSourceKind::Window : mv::ShareSourceKind::Screen;
}

mv::ShareRequest request_of(const cc::CaptureSettings& s) {
    mv::ShareRequest r;
    r.label = s.label;
    r.id = s.source_id;
    r.kind = kind_of(s.kind);
    r.fps = s.fps;
    r.content = s.content == m::ShareContent::detail ? mv::ShareContent::Detail : mv::ShareContent::Motion;
    r.cursor = s.cursor;
    r.direct = s.direct;
    r.audio = static_cast<mv::ShareAudioChoice>(static_cast<std::uint8_t>(s.audio));
    r.cap = cap_of(s.max_lines);
    return r;
}

class RoomLocalShare final : public cc::LocalShare, public mv::ScreenShareHolder {
public:
    RoomLocalShare(std::shared_ptr<mv::ScreenShare> share, mv::ShareEnvironment environment,
                   cc::CaptureSettings settings)
        : share_(std::move(share)), environment_(std::move(environment)), settings_(std::move(settings)) {}

    cc::ShareResult state() const override {
        std::lock_guard lock(share_->mutex);
        const bool audio = share_->stream_audio && share_->stream_audio->scope.has_value();
        return {share_->sent_size.first, share_->sent_size.second, audio};
    }
    cc::CaptureSettings settings() const override {
        std::lock_guard lock(settings_mutex_);
        return settings_;
    }
    bool source_lost() const override { return share_->capture && share_->capture->ended(); }
    std::shared_ptr<mv::ScreenShare> screen_share() const override { return share_; }
    std::shared_ptr<cc::FrameSource> preview(bool on) override {
        return mv::local_video(mv::share_preview(*share_, on));
    }

    asio::awaitable<std::expected<cc::ShareResult, std::string>> change(cc::CaptureSettings fresh) override {
        auto guard = co_await share_lock_.lock();
        const auto current = settings();
        // A change never moves a share between the paths, and a direct share keeps its
        // source: its viewers' sessions were set up for that picture.
        fresh.direct = current.direct;
        if (current.direct) cc::keep_direct_source(fresh, current);
        if (fresh.kind != current.kind || fresh.source_id != current.source_id || fresh.cursor != current.cursor) {
            auto switched = co_await switch_source(fresh);
            if (!switched) co_return std::unexpected(switched.error());
        }
        const auto request = request_of(fresh);
        const auto options = mv::share_capture_options(request);
        {
            std::lock_guard lock(share_->options->mutex);
            share_->options->options = options;
        }
        const auto [source_w, source_h] = share_->capture->source_size();
        const auto [w, h] = mv::cap_share_size(options.resolution, static_cast<std::int32_t>(source_w),
                                               static_cast<std::int32_t>(source_h));
        if (share_->track)
            mv::set_share_ceilings(mv::share_sender(*share_), static_cast<std::uint32_t>(w),
                                   static_cast<std::uint32_t>(h), options);
        {
            std::lock_guard lock(share_->mutex);
            share_->sent_size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
            share_->request = request;
        }
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        const mv::CaptureSource sound_source{request.label, request.id, request.kind};
        const bool audio =
            co_await mv::switch_stream_audio(*share_, sound_source, request.audio, environment_.window_pid);
        share_log()->info("screen share changed: {} {} -> {}x{} @ {}, {}, audio {}",
                          mv::share_source_kind_debug(request.kind), mv::share_label_text(fresh.label), w, h,
                          options.fps, options.content == mv::ShareContent::Detail ? "Detail" : "Motion", audio);
        {
            std::lock_guard lock(settings_mutex_);
            settings_ = fresh;
        }
        co_return cc::ShareResult{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), audio};
    }

    void apply_ceilings() override {
        if (!share_->track) return;
        mv::CaptureOptions options;
        {
            std::lock_guard lock(share_->options->mutex);
            options = share_->options->options;
        }
        std::pair<std::uint32_t, std::uint32_t> size;
        {
            std::lock_guard lock(share_->mutex);
            size = share_->sent_size;
        }
        mv::set_share_ceilings(mv::share_sender(*share_), size.first, size.second, options);
    }

    asio::awaitable<void> stop() override {
        bool first = false;
        {
            std::lock_guard lock(settings_mutex_);
            first = !std::exchange(stopped_, true);
        }
        if (first) co_await mv::unpublish_screen_share(*share_);
    }

private:
    // Switches the running capture to the new source off the runtime's threads, for at
    // most six seconds; the failure text otherwise.
    asio::awaitable<std::expected<void, std::string>> switch_source(const cc::CaptureSettings& fresh) {
        using namespace asio::experimental::awaitable_operators;
        auto capture = share_->capture;
        if (!capture || capture->ended()) co_return std::unexpected(std::string("the capture has ended"));
        auto [tx, rx] = base::make_oneshot<mv::ShareStartReply>();
        // The switch runs on a thread the program joins before it ends: the capture it
        // holds may be the last reference to it, and must not be let go during the
        // program's own destruction.
        auto reply_tx = std::make_shared<decltype(tx)>(std::move(tx));
        const bool started = base::start_background_thread(
            "oru-share-switch",
            [capture, reply_tx, source = mv::CaptureSource{fresh.label, fresh.source_id, kind_of(fresh.kind)},
             cursor = fresh.cursor](std::stop_token) {
                (void)std::move(*reply_tx).send(capture->switch_source(source, cursor, source_switch_limit));
            });
        if (!started) co_return std::unexpected(std::string("the source switch could not be started"));
        asio::steady_timer limit(co_await asio::this_coro::executor,
                                 source_switch_limit + std::chrono::milliseconds(500));
        auto first = co_await (rx.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() != 0 || !std::get<0>(first))
            co_return std::unexpected(std::string("the new source produced no frames"));
        const auto& reply = *std::get<0>(first);
        if (!reply) {
            if (capture->ended()) co_return std::unexpected(std::string("the capture has ended"));
            if (reply.error() == "the switch did not finish in time")
                co_return std::unexpected(std::string("the new source produced no frames"));
            co_return std::unexpected(reply.error());
        }
        co_return std::expected<void, std::string>{};
    }

    std::shared_ptr<mv::ScreenShare> share_;
    mv::ShareEnvironment environment_;
    base::AsyncMutex share_lock_;
    mutable std::mutex settings_mutex_;
    cc::CaptureSettings settings_;
    bool stopped_ = false;
};

// The member's screen-share publications (video and sound) by sid, and the video ones
// among them in the map's order. Read under the room's lock.
struct SharePublications {
    std::vector<std::string> sids;
    std::vector<rr::RemotePublication> videos;
};
SharePublications share_publications(const rr::Room& room, const rr::RemoteParticipant& participant) {
    SharePublications out;
    for (const auto& [sid, publication] : room.remote_participant_publications(participant)) {
        const auto source = room.publication_description(publication).source;
        if (source != rr::TrackSource::ScreenShare && source != rr::TrackSource::ScreenShareAudio) continue;
        out.sids.push_back(sid);
        if (source == rr::TrackSource::ScreenShare) out.videos.push_back(publication);
    }
    return out;
}

// The publication's video track while it is live; an ended one counts as none.
std::optional<wb::MediaStreamTrack> live_video_track(const rr::Room& room, const rr::RemotePublication& publication) {
    auto track = room.remote_publication_track(publication);
    if (!track || track->rtc_track.kind() != wb::MediaType::Video || track->rtc_track.state() == wb::TrackState::Ended)
        return std::nullopt;
    return track->rtc_track;
}

// A watched stream: its picture, and its publications unsubscribed once released. A
// member who stops sharing and shares again at once publishes a new track before (or
// with) the old one's end, and the client keeps the watch: the watch subscribes to the
// new share and feeds its track into the same view, so the picture goes on in the
// same tile or window.
class RoomStreamWatch final : public mv::WatchedVideo {
public:
    RoomStreamWatch(asio::any_io_executor executor, std::shared_ptr<rr::Room> room, std::string identity,
                    std::vector<std::string> sids, std::string video_sid, std::unique_ptr<mv::StreamVideoFeed> feed)
        : executor_(std::move(executor)), room_(std::move(room)), view_(feed->view()) {
        control_->sids = std::move(sids);
        control_->video_sid = std::move(video_sid);
        control_->stream_key = feed->track_id();
        control_->feed = std::move(feed);
        // Subscribed now, so that no change of the member's tracks after the first look is missed.
        auto events = room_->subscribe();
        task_.emplace(base::spawn(executor_, follow(room_, std::move(identity), view_, control_, std::move(events))));
    }
    ~RoomStreamWatch() override {
        std::unique_ptr<mv::StreamVideoFeed> feed;
        std::vector<std::string> sids;
        {
            std::lock_guard lock(control_->mutex);
            control_->closed = true;
            feed = std::move(control_->feed);
            sids = std::move(control_->sids);
        }
        if (task_) task_->cancel();
        feed.reset();
        (void)base::spawn_detached(executor_, unsubscribe(room_, std::move(sids)), "media_engine::voice",
                                   "unsubscribing a watched stream");
    }
    std::shared_ptr<mv::VideoView> view() const override { return view_; }
    // The statistics name a received stream by its receiving track's id.
    std::string stream_key() const override {
        std::lock_guard lock(control_->mutex);
        return control_->stream_key;
    }

    static asio::awaitable<void> unsubscribe(std::shared_ptr<rr::Room> room, std::vector<std::string> sids) {
        for (auto& sid : sids) {
            auto done = co_await room->set_subscribed(sid, false);
            if (!done) share_log()->debug("unsubscribing {} failed: {}", sid, done.error().text());
        }
    }

private:
    struct Control {
        std::mutex mutex;
        bool closed = false;
        bool ended = false;             // the share went with no other to follow
        std::vector<std::string> sids;  // the publications this watch subscribed
        std::string video_sid;          // the one whose track feeds the view
        std::string stream_key;
        std::unique_ptr<mv::StreamVideoFeed> feed;
    };

    // One look at the member's shares: a new one is subscribed, and when the share that
    // feeds the view is gone (or its track ended) a live track of another feeds it.
    static asio::awaitable<void> look(rr::Room& room, const std::string& identity,
                                      const std::shared_ptr<mv::VideoView>& view, Control& control) {
        auto participant = room.remote_participant_by_identity(identity);
        const auto shares = participant ? share_publications(room, *participant) : SharePublications{};
        std::vector<std::string> fresh;
        std::string current;
        {
            std::lock_guard lock(control.mutex);
            if (control.closed) co_return;
            // The member left or stopped sharing: the watch has ended with the share (the
            // client lets it go), and a share started later is another watch's.
            if (shares.videos.empty()) {
                control.ended = true;
                co_return;
            }
            for (const auto& sid : shares.sids)
                if (std::ranges::find(control.sids, sid) == control.sids.end()) fresh.push_back(sid);
            // Publications that are gone need no unsubscribing.
            std::erase_if(control.sids, [&](const std::string& sid) {
                return std::ranges::find(shares.sids, sid) == shares.sids.end();
            });
            control.sids.insert(control.sids.end(), fresh.begin(), fresh.end());
            current = control.video_sid;
        }
        for (const auto& sid : fresh) {
            auto done = co_await room.set_subscribed(sid, true);
            if (!done) share_log()->debug("subscribing {} failed: {}", sid, done.error().text());
        }
        const auto still = std::ranges::find_if(
            shares.videos, [&](const rr::RemotePublication& v) { return v.state->sid == current; });
        if (still != shares.videos.end() && live_video_track(room, *still)) co_return;
        for (const auto& video : shares.videos) {
            if (video.state->sid == current) continue;
            auto track = live_video_track(room, video);
            if (!track) continue;
            auto feed = std::make_unique<mv::StreamVideoFeed>(*track, view);
            std::unique_ptr<mv::StreamVideoFeed> old;
            {
                std::lock_guard lock(control.mutex);
                if (control.closed) co_return;
                control.video_sid = video.state->sid;
                control.stream_key = feed->track_id();
                old = std::exchange(control.feed, std::move(feed));
            }
            share_log()->info("stream of {}: now fed from its new share {}", identity, video.state->sid);
            co_return;
        }
    }

    static bool concerns(const rr::RoomEvent& event, const std::string& identity) {
        const auto of = [&](const rr::RemoteParticipant& p) { return p.state && p.state->identity == identity; };
        if (const auto* e = std::get_if<rr::room_event::TrackPublished>(&event)) return of(e->participant);
        if (const auto* e = std::get_if<rr::room_event::TrackUnpublished>(&event)) return of(e->participant);
        if (const auto* e = std::get_if<rr::room_event::TrackSubscribed>(&event)) return of(e->participant);
        if (const auto* e = std::get_if<rr::room_event::TrackUnsubscribed>(&event)) return of(e->participant);
        return false;
    }

    // Looks again at each change of the member's tracks, and every half second for a
    // track that came without an event of its own.
    static asio::awaitable<void> follow(std::weak_ptr<rr::Room> weak_room, std::string identity,
                                        std::shared_ptr<mv::VideoView> view, std::shared_ptr<Control> control,
                                        base::ChannelReceiver<rr::RoomEvent> events) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(follow_gap);
            auto woke = co_await (events.receive() || timer.async_wait(asio::use_awaitable));
            if (woke.index() == 0) {
                const auto& event = std::get<0>(woke);
                if (!event) co_return;  // the room is gone
                if (!concerns(*event, identity)) continue;
            }
            auto room = weak_room.lock();
            if (!room) co_return;
            co_await look(*room, identity, view, *control);
            std::lock_guard lock(control->mutex);
            if (control->ended) co_return;
        }
    }

    asio::any_io_executor executor_;
    std::shared_ptr<rr::Room> room_;
    std::shared_ptr<mv::VideoView> view_;
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::optional<base::TaskHandle<void>> task_;
};

class RoomShareMedia final : public cc::ShareMedia {
public:
    asio::awaitable<std::expected<std::shared_ptr<cc::LocalShare>, std::string>> start(
        cc::VoiceRoomHandle room, cc::CaptureSettings settings) override {
        // A direct share needs no room: its viewers' connections come from the
        // process's runtime.
        std::optional<wb::PeerConnectionFactory> factory;
        std::shared_ptr<rr::Room> target;
        if (settings.direct) {
            auto runtime = wb::Runtime::global();
            if (runtime && (*runtime)->peer_connection_factory())
                factory.emplace((*runtime)->peer_connection_factory());
        } else if (auto parts = voice_room_parts(room)) {
            factory = parts->factory;
            target = parts->room;
        }
        if (!factory) co_return std::unexpected(std::string("screen share is not available on this device"));
        mv::ShareEnvironment environment{*factory};
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        auto request = request_of(settings);
        auto published = co_await mv::publish_screen_share(request, target, environment);
        if (!published) co_return std::unexpected(published.error().text());
        co_return std::make_shared<RoomLocalShare>(std::move(*published), std::move(environment), std::move(settings));
    }

    asio::awaitable<std::expected<std::shared_ptr<cc::FrameSource>, std::string>> watch(cc::VoiceRoomHandle room,
                                                                                        std::string identity) override {
        auto parts = voice_room_parts(room);
        if (!parts) co_return std::unexpected(fmt::format("{} is not in this room", identity));
        auto watched = co_await watch_room_stream(parts->room, std::move(identity));
        if (!watched) co_return std::unexpected(std::move(watched.error()));
        co_return std::shared_ptr<cc::FrameSource>(std::move(*watched));
    }

    std::vector<m::ShareSource> sources() override {
        std::vector<m::ShareSource> out;
        for (const auto& s : mv::list_share_windows()) {
            m::ShareSource source;
            source.kind =
                s.kind == mv::ShareSourceKind::Window ? m::ShareSourceKind::window : m::ShareSourceKind::screen;
            source.id = std::to_string(s.id);
            source.title = s.label;
            auto details = mv::source_details(s.kind, s.id);
            source.primary = details.primary;
            source.width = details.width;
            source.height = details.height;
            source.app = std::move(details.app);
            source.minimized = details.minimized;
            out.push_back(std::move(source));
        }
        return out;
    }

    std::optional<std::string> snapshot(m::ShareSourceKind kind, std::string_view source_id, std::uint32_t max_width,
                                        std::uint32_t max_height) override {
        const auto id = mv::parse_share_source_id(source_id);
        if (!id) return std::nullopt;
        const auto which =
            kind == m::ShareSourceKind::window ? mv::ShareSourceKind::Window : mv::ShareSourceKind::Screen;
        return mv::encode_jpeg_snapshot(which, *id, max_width, max_height);
    }
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<mv::WatchedVideo>, std::string>> watch_room_stream(
    std::shared_ptr<rr::Room> room, std::string identity) {
    auto participant = room->remote_participant_by_identity(identity);
    if (!participant) co_return std::unexpected(fmt::format("{} is not in this room", identity));
    // Read under the room's lock: the room's task changes the publications on its own thread.
    const auto shares = share_publications(*room, *participant);
    if (shares.videos.empty()) co_return std::unexpected(fmt::format("{} is not streaming", identity));
    const auto& video = shares.videos.front();
    for (const auto& sid : shares.sids) {
        auto done = co_await room->set_subscribed(sid, true);
        if (!done) share_log()->debug("subscribing {} failed: {}", sid, done.error().text());
    }
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < track_checks; ++i) {
        auto track = room->remote_publication_track(video);
        if (track && track->rtc_track.kind() == wb::MediaType::Video) {
            auto feed = mv::attach_stream_view(track->rtc_track);
            co_return std::make_shared<RoomStreamWatch>(executor, room, std::move(identity), shares.sids,
                                                        video.state->sid, std::move(feed));
        }
        asio::steady_timer gap(executor, track_check_gap);
        co_await gap.async_wait(asio::use_awaitable);
    }
    co_await RoomStreamWatch::unsubscribe(room, shares.sids);
    co_return std::unexpected(fmt::format("{}'s stream did not start", identity));
}

std::shared_ptr<cc::ShareMedia> make_room_share_media() { return std::make_shared<RoomShareMedia>(); }

}  // namespace oru::media_engine::voice
