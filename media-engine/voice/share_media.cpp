// The client's screen share and stream watching on the voice room: a share published
// through the video pipeline and changed in place, a watch that subscribes to a
// member's screen-share publications and hands their picture to a video view.

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/snapshot.hpp"
#include "oru/media_engine/video/watched_video.hpp"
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
            mv::set_share_ceilings(*share_->track, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                   options);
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
                          mv::share_source_kind_debug(request.kind), fresh.label, w, h, options.fps,
                          options.content == mv::ShareContent::Detail ? "Detail" : "Motion", audio);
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
        mv::set_share_ceilings(*share_->track, size.first, size.second, options);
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
        std::thread([capture, tx = std::move(tx),
                     source = mv::CaptureSource{fresh.label, fresh.source_id, kind_of(fresh.kind)},
                     cursor = fresh.cursor]() mutable {
            (void)std::move(tx).send(capture->switch_source(source, cursor, source_switch_limit));
        }).detach();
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

// A watched stream: its picture, and its publications unsubscribed once released.
class RoomStreamWatch final : public mv::WatchedVideo {
public:
    RoomStreamWatch(asio::any_io_executor executor, std::shared_ptr<rr::Room> room, std::vector<std::string> sids,
                    std::unique_ptr<mv::StreamVideoFeed> feed, std::string stream_key)
        : executor_(std::move(executor)),
          room_(std::move(room)),
          sids_(std::move(sids)),
          feed_(std::move(feed)),
          stream_key_(std::move(stream_key)) {}
    ~RoomStreamWatch() override {
        feed_.reset();
        (void)base::spawn_detached(executor_, unsubscribe(room_, sids_), "media_engine::voice",
                                   "unsubscribing a watched stream");
    }
    std::shared_ptr<mv::VideoView> view() const override { return feed_->view(); }
    // The statistics name a received stream by its receiving track's id.
    std::string stream_key() const override { return stream_key_; }

    static asio::awaitable<void> unsubscribe(std::shared_ptr<rr::Room> room, std::vector<std::string> sids) {
        for (auto& sid : sids) {
            auto done = co_await room->set_subscribed(sid, false);
            if (!done) share_log()->debug("unsubscribing {} failed: {}", sid, done.error().text());
        }
    }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<rr::Room> room_;
    std::vector<std::string> sids_;
    std::unique_ptr<mv::StreamVideoFeed> feed_;
    std::string stream_key_;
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
        auto participant = parts->room->remote_participant_by_identity(identity);
        if (!participant) co_return std::unexpected(fmt::format("{} is not in this room", identity));
        // Read under the room's lock: the room's task changes the publications on its own thread.
        const auto& room_now = *parts->room;
        std::vector<std::string> sids;
        std::optional<rr::RemotePublication> video;
        for (const auto& [sid, publication] : room_now.remote_participant_publications(*participant)) {
            const auto source = room_now.publication_description(publication).source;
            if (source != rr::TrackSource::ScreenShare && source != rr::TrackSource::ScreenShareAudio) continue;
            sids.push_back(sid);
            if (source == rr::TrackSource::ScreenShare && !video) video = publication;
        }
        if (!video) co_return std::unexpected(fmt::format("{} is not streaming", identity));
        for (const auto& sid : sids) {
            auto done = co_await parts->room->set_subscribed(sid, true);
            if (!done) share_log()->debug("subscribing {} failed: {}", sid, done.error().text());
        }
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < track_checks; ++i) {
            auto track = room_now.remote_publication_track(*video);
            if (track && track->rtc_track.kind() == wb::MediaType::Video) {
                auto feed = mv::attach_stream_view(track->rtc_track);
                co_return std::make_shared<RoomStreamWatch>(executor, parts->room, std::move(sids), std::move(feed),
                                                            track->rtc_track.id());
            }
            asio::steady_timer gap(executor, track_check_gap);
            co_await gap.async_wait(asio::use_awaitable);
        }
        co_await RoomStreamWatch::unsubscribe(parts->room, sids);
        co_return std::unexpected(fmt::format("{}'s stream did not start", identity));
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

std::shared_ptr<cc::ShareMedia> make_room_share_media() { return std::make_shared<RoomShareMedia>(); }

}  // namespace oru::media_engine::voice
