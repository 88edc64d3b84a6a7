// Publishing and ending a screen share.

#include "oru/media_engine/video/screen_share.hpp"

#include "oru/base/blocking_pool.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

namespace oru::media_engine::video {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace rr = room::room;
using audio::ShareAudioScope;
using audio::VoiceError;

// The logger is made on the first call and kept for the life of the program; the language makes
// that first initialisation thread-safe, so pool threads and coroutines can both log through it.
const std::shared_ptr<spdlog::logger>& share_log() {
    static const auto log = base::logger("media_engine::video::share");
    return log;
}

std::string scope_debug(const ShareAudioScope& scope) {
    if (scope.kind == ShareAudioScope::Kind::SystemExceptOru) return "SystemExceptOru";
    return fmt::format("App {{ pid: {} }}", scope.pid);
}

// The pid counts only between two App scopes: App 41 and App 42 differ, while two SystemExceptOru
// scopes are equal whatever their pid fields hold.
bool same_scope(const ShareAudioScope& a, const ShareAudioScope& b) {
    return a.kind == b.kind && (a.kind == ShareAudioScope::Kind::SystemExceptOru || a.pid == b.pid);
}

// Stopping a capture or a sound capture joins its thread, which may be in the middle
// of a slow capture call: that wait runs on threads of its own, never on the
// runtime's workers. Work the pool refuses runs here after all, since a thread left
// running would go on capturing.
base::BlockingPool& stop_pool() {
    // Built on first use and shared by every share in the process, so a slow stop of one share can
    // hold up the stop or sound start of another.
    static base::BlockingPool pool("oru-share-end", 2, 64);
    return pool;
}

template <typename F>
asio::awaitable<void> off_runtime(F work) {
    // The work lives behind a shared pointer so that it is still at hand here once the job has
    // been moved into the pool. That also keeps the job copyable when the work owns something
    // move-only, such as a unique_ptr.
    auto shared = std::make_shared<F>(std::move(work));
    auto job = [shared] { (*shared)(); };
    auto done = co_await stop_pool().run(std::move(job));
    // An error of kind failed is left alone, because the work was already tried and may have moved
    // or released what it holds. For other errors the work runs here and blocks the calling thread
    // until it ends.
    if (!done && done.error().kind != base::BlockingError::Kind::failed) (*shared)();
}

// The same for work with a result; work that failed on the pool gives the empty one.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> off_runtime_for(F work) {
    // R has to be default-constructible, since R{} stands for failed work. For the sound captures
    // started through here that is a null handle, which callers read as no sound.
    auto shared = std::make_shared<F>(std::move(work));
    auto job = [shared] { return (*shared)(); };
    auto done = co_await stop_pool().run(std::move(job));
    if (done) co_return std::move(*done);
    if (done.error().kind != base::BlockingError::Kind::failed) co_return (*shared)();
    co_return R{};
}

// The sound the source and choice want: the shared window's application ("app" for a
// window; everything but this program when the window names no process), everything
// but this program for any other choice but none.
std::optional<ShareAudioScope> stream_audio_scope(const CaptureSource& source, ShareAudioChoice choice,
                                                  const std::function<std::uint32_t(std::uint64_t)>& window_pid) {
    // Choice App on a window whose pid is 4321 gives App 4321. A pid of 0, or an empty window_pid
    // function, gives SystemExceptOru, and so does App on a source that is not a window, which
    // falls through to the next test.
    if (choice == ShareAudioChoice::App && source.kind == ShareSourceKind::Window) {
        const auto pid = window_pid ? window_pid(source.id) : 0;
        return pid == 0 ? ShareAudioScope{ShareAudioScope::Kind::SystemExceptOru, 0}
                        : ShareAudioScope{ShareAudioScope::Kind::App, pid};
    }
    if (choice != ShareAudioChoice::None) return ShareAudioScope{ShareAudioScope::Kind::SystemExceptOru, 0};
    return std::nullopt;
}

// Starts the sound capture of a scope (it waits for the sound server); none when it
// cannot run.
std::unique_ptr<audio::StreamAudioHandle> spawn_scope(const ShareAudioScope& scope,
                                                      std::shared_ptr<wb::NativeAudioSource> source,
                                                      std::optional<std::string> server) {
    // This blocks, so both callers reach it through off_runtime_for. A failure is logged and
    // becomes null rather than an error: the share goes on without sound.
    auto started = audio::spawn_stream_audio_thread(scope, std::move(source), std::move(server));
    if (!started) {
        share_log()->warn("stream audio unavailable: {}", started.error().text());
        return nullptr;
    }
    share_log()->info("stream audio: {}", scope_debug(scope));
    return std::move(*started);
}

// The pointer is taken by value and moved into the job, so the capture stays alive until stop()
// has returned on the pool thread, even if the share drops its own reference meanwhile.
asio::awaitable<void> stop_capture(std::shared_ptr<ShareCapture> capture) {
    auto job = [capture = std::move(capture)] { capture->stop(); };
    co_await off_runtime(std::move(job));
}

// Rounds to the nearest second, so 89.6 s is logged as 90. The steady clock keeps the figure right
// when the wall clock is changed during a share.
long long seconds_since(std::chrono::steady_clock::time_point start) {
    return std::llround(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Makes the sound source, publishes a track for it when there is a room, then starts the capture
// that feeds it. Nullopt means the track could not be made or published. A value with an empty
// scope means the source is ready but nothing feeds it, because no sound was chosen or the capture
// could not start; switch_stream_audio can then start one later on the same source without
// publishing again.
asio::awaitable<std::optional<StreamAudio>> publish_stream_audio(const std::shared_ptr<rr::Room>& room,
                                                                 const ShareRequest& request,
                                                                 const ShareEnvironment& environment) {
    StreamAudio audio;
    audio.source = wb::NativeAudioSource::create({}, 48000, 2, 0);
    audio.pulse_server = environment.pulse_server;
    if (room) {
        auto making = rr::create_local_audio_track_in_library("screen-audio", environment.factory, audio.source);
        auto made = co_await std::move(making);
        if (!made) {
            share_log()->warn("stream audio unavailable: {}",
                              VoiceError::video("publish stream audio: " + made.error().text()).text());
            co_return std::nullopt;
        }
        auto track = std::move(*made);
        rr::PublishOptions options;
        options.audio_max_bitrate = 192000;
        // Without DTX the encoder keeps sending through quiet passages, and RED repeats earlier
        // audio in later packets so that a lost one can be made up for.
        options.dtx = false;
        options.red = true;
        options.stereo = true;
        options.source = rr::TrackSource::ScreenShareAudio;
        auto published = co_await room->publish_track(track, options);
        if (!published) {
            share_log()->warn("stream audio unavailable: {}",
                              VoiceError::video("publish stream audio: " + published.error().text()).text());
            co_return std::nullopt;
        }
        audio.sid = published->state->sid;
    }
    const auto wanted = stream_audio_scope(CaptureSource{request.label, request.id, request.kind}, request.audio,
                                           environment.window_pid);
    if (wanted) {
        // The job runs on another thread, so it owns copies of the scope, source and server
        // instead of referring to this coroutine's variables.
        auto start = [scope = *wanted, source = audio.source, server = audio.pulse_server] {
            return spawn_scope(scope, source, server);
        };
        audio.capture = co_await off_runtime_for(std::move(start));
        // The scope is recorded only once a capture is running. The rest of the code relies on
        // this: a set scope is what counts as sound being on.
        if (audio.capture) audio.scope = wanted;
    }
    co_return audio;
}

// Stops the sound capture (its thread is joined off the runtime) and takes its track
// out of the room.
asio::awaitable<void> withdraw_stream_audio(const std::shared_ptr<rr::Room>& room, std::optional<StreamAudio> audio) {
    if (!audio) co_return;
    // The sid is read first because the next step moves the whole StreamAudio into the job.
    const auto sid = audio->sid;
    // Resetting the optional destroys the capture handle on the pool thread, and that is where the
    // join happens. The capture is therefore over before the track it fed leaves the room.
    auto job = [dropped = std::move(audio)]() mutable { dropped.reset(); };
    co_await off_runtime(std::move(job));
    // A direct share has no room and no sid, so ending its capture is all there is to do.
    if (!room || !sid) co_return;
    auto removed = co_await room->unpublish_track(*sid);
    if (!removed) share_log()->warn("unpublishing stream audio: {}", removed.error().text());
}

}  // namespace

// Changes what a running share's sound captures while keeping its source and any published track.
// The result tells whether sound is on afterwards: false covers a share without a sound source, a
// choice of none, a capture that failed to start and a share that ended during the switch.
asio::awaitable<bool> switch_stream_audio(ScreenShare& share, CaptureSource source, ShareAudioChoice choice,
                                          std::function<std::uint32_t(std::uint64_t)> window_pid) {
    const auto wanted = stream_audio_scope(source, choice, window_pid);
    std::unique_ptr<audio::StreamAudioHandle> old;
    std::shared_ptr<wb::NativeAudioSource> target;
    std::optional<std::string> server;
    {
        // The lock covers only the exchange of state and is released before the co_await, as
        // joining a thread or waiting for the sound server under it would block others who need
        // the share.
        std::lock_guard lock(share.mutex);
        if (!share.stream_audio) co_return false;
        auto& audio = *share.stream_audio;
        // Two set scopes are compared by same_scope; otherwise they match only if both are empty.
        // App 41 to App 42 goes on to swap, none to none returns false at once, and an unchanged
        // scope leaves its capture running without a gap.
        const bool same = audio.scope && wanted ? same_scope(*audio.scope, *wanted) : !audio.scope && !wanted;
        if (same) co_return audio.scope.has_value();
        // The handle is taken out and the scope cleared together, so anyone who looks during the
        // swap sees sound as off rather than a scope whose capture is ending.
        old = std::move(audio.capture);
        audio.scope.reset();
        target = audio.source;
        server = audio.pulse_server;
    }
    // The old capture ends before the new one starts, so that never two feed the source.
    auto swap = [old = std::move(old), wanted, target, server]() mutable -> std::unique_ptr<audio::StreamAudioHandle> {
        // Noted before the reset, so that "off" is logged only when a capture was really running.
        const bool was_on = old != nullptr;
        old.reset();  // joins the sound thread
        if (!wanted) {
            if (was_on) share_log()->info("stream audio: off");
            return nullptr;
        }
        return spawn_scope(*wanted, target, server);
    };
    auto fresh = co_await off_runtime_for(std::move(swap));
    {
        std::lock_guard lock(share.mutex);
        // The state is checked again because unpublish_screen_share may have taken stream_audio
        // while the lock was free. Storing the capture without this check would leave it with no
        // one to stop it.
        if (share.stream_audio && fresh) {
            share.stream_audio->capture = std::move(fresh);
            share.stream_audio->scope = wanted;
            co_return true;
        }
    }
    // The share ended meanwhile: the capture just started ends too.
    if (fresh) {
        // Destroying the handle joins its thread, so it goes through the pool instead of being
        // left to the end of this coroutine.
        auto drop = [fresh = std::move(fresh)]() mutable { fresh.reset(); };
        co_await off_runtime(std::move(drop));
    }
    co_return false;
}

void ShareFanout::add(std::uint64_t viewer, std::shared_ptr<wb::bridge::VideoTrackSource> source) {
    // Adding a viewer who is already present replaces their source, so one viewer never gets a
    // frame twice.
    std::lock_guard lock(mutex_);
    sources_.insert_or_assign(viewer, std::move(source));
}

void ShareFanout::remove(std::uint64_t viewer) {
    std::lock_guard lock(mutex_);
    sources_.erase(viewer);
}

void ShareFanout::push(const VideoFrame& frame) {
    // The lock is held while the frame goes to every source, so once remove() has returned, this
    // fanout sends that viewer nothing more. In turn add() and remove() wait for a frame under
    // way, and a source must not call back into the fanout from its frame handler.
    std::lock_guard lock(mutex_);
    for (auto& [viewer, source] : sources_)
        source->on_captured_frame(wb::VideoFrame{frame.buffer, frame.timestamp_us, 0, frame.rotation});
}

std::size_t ShareFanout::size() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

// Starts the capture, waits for its first reply, then either publishes sound and picture in the
// room or, with no room, sets up a fanout for direct viewers. Arguments are taken by value because
// the coroutine outlives the call that made it. Once the capture has started, each error return
// stops it first.
asio::awaitable<std::expected<std::shared_ptr<ScreenShare>, VoiceError>> publish_screen_share(
    ShareRequest request, std::shared_ptr<rr::Room> room, ShareEnvironment environment) {
    using namespace asio::experimental::awaitable_operators;
    // The capture and the ScreenShare hold this same object, so both see one set of options; fps
    // is read here once and used for the encoder ceiling and the log.
    auto options = std::make_shared<SharedCaptureOptions>();
    options->options = share_capture_options(request);
    const auto fps = options->options.fps;

    auto [tx, rx] = base::make_oneshot<ShareStartReply>();
    // A oneshot sender can be used once, but the reply handler may be called again. The first call
    // sends and empties the optional, and later calls find nothing to send. The mutex keeps two
    // calls from using the sender together.
    auto sender = std::make_shared<std::optional<base::OneshotSender<ShareStartReply>>>(std::move(tx));
    auto sender_mutex = std::make_shared<std::mutex>();
    auto preview = std::make_shared<VideoView>();
    ShareCapture::Start start{CaptureSource{request.label, request.id, request.kind},
                              request.cursor,
                              options,
                              [preview](const VideoFrame& frame) {
                                  preview->push(ViewFrame{frame.buffer, frame.timestamp_us, Clock::now()});
                              },
                              std::chrono::milliseconds(500),
                              [sender, sender_mutex](const ShareStartReply& reply) {
                                  std::lock_guard lock(*sender_mutex);
                                  if (*sender) (void)std::move(**sender).send(reply);
                                  sender->reset();
                              }};
    auto capture = ShareCapture::start(std::move(start));

    asio::steady_timer limit(co_await asio::this_coro::executor, environment.first_frame_limit);
    // Whichever finishes first wins and the other wait is cancelled: index 0 is the reply, index 1
    // the time limit. as_tuple makes the timer return its error code instead of throwing.
    auto first = co_await (rx.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // This error stands if the limit passes first or the channel closes without a reply. A reply
    // that did arrive replaces it, including one that carries the capture's own error.
    ShareStartReply reply = std::unexpected(std::string("the selected source produced no frames"));
    if (first.index() == 0 && std::get<0>(first)) reply = *std::get<0>(first);
    if (!reply) {
        co_await stop_capture(capture);
        co_return std::unexpected(VoiceError::video(reply.error()));
    }
    const auto [source_w, source_h] = *reply;
    // The size sent may be smaller than the size captured. The video source and the bitrate
    // ceiling are built from the sent size, and the log shows both.
    const auto [sent_w, sent_h] = cap_share_size(options->options.resolution, static_cast<std::int32_t>(source_w),
                                                 static_cast<std::int32_t>(source_h));

    auto share = std::make_shared<ScreenShare>();
    share->options = options;
    share->capture = capture;
    share->preview = std::move(preview);
    share->request = request;
    share->sent_size = {static_cast<std::uint32_t>(sent_w), static_cast<std::uint32_t>(sent_h)};

    if (room) {
        auto source = environment.factory.create_video_source(sent_w, sent_h, true);
        auto making = rr::create_local_video_track_in_library("screen", environment.factory, source);
        auto made = co_await std::move(making);
        if (!made) {
            co_await stop_capture(capture);
            co_return std::unexpected(VoiceError::video("publish screen share: " + made.error().text()));
        }
        auto track = std::move(*made);
        rr::PublishOptions publish;
        publish.video_encoding =
            rr::VideoEncoding{share_max_bitrate(share->sent_size.first, share->sent_size.second, fps, request.content),
                              static_cast<double>(fps)};
        publish.video_codec = rr::VideoCodec::H264;
        publish.simulcast = false;
        publish.source = rr::TrackSource::ScreenShare;
        // When bandwidth or processor time runs short, the frame rate gives way before the picture
        // size, which keeps shared text readable.
        publish.degradation_preference = rr::DegradationPreference::MaintainResolution;
        publish.encoder_backend = wb::VideoEncoderBackend::Hardware;
        // The sound goes into the room before the picture: viewers watch as soon as
        // the picture is announced and subscribe to the share's tracks they know of
        // then, so a sound published after it would never reach them.
        auto audio = co_await publish_stream_audio(room, request, environment);
        auto published = co_await room->publish_track(track, publish);
        if (!published) {
            // The sound track is already in the room by now, so it has to be withdrawn too. An
            // empty audio is fine here, as withdraw_stream_audio returns at once for it.
            co_await withdraw_stream_audio(room, std::move(audio));
            co_await stop_capture(capture);
            co_return std::unexpected(VoiceError::video("publish screen share: " + published.error().text()));
        }
        // Frames reach the track's source only from here on, after publishing has succeeded. The
        // sink holds its own reference to the source, which keeps it alive as long as the sink.
        capture->set_sink([source](const VideoFrame& frame) {
            source->on_captured_frame(wb::VideoFrame{frame.buffer, frame.timestamp_us, 0, frame.rotation});
        });
        const bool audio_on = audio && audio->scope.has_value();
        share_log()->info("screen share: {} {} {}x{} -> {}x{} @ {}, one layer, track {}, audio {}",
                          share_source_kind_debug(request.kind), share_label_text(request.label), source_w, source_h,
                          sent_w, sent_h, fps, published->state->sid, audio_on);
        share->track = track;
        std::lock_guard lock(share->mutex);
        share->publication.emplace(room, published->state->sid);
        share->stream_audio = std::move(audio);
    } else {
        // With no room, no video track is made here. Viewers are added to the fanout by id, and a
        // frame that arrives while it is empty goes nowhere.
        share->fanout = std::make_shared<ShareFanout>();
        capture->set_sink([fanout = share->fanout](const VideoFrame& frame) { fanout->push(frame); });
        auto audio = co_await publish_stream_audio(nullptr, request, environment);
        const bool audio_on = audio && audio->scope.has_value();
        share_log()->info("screen share (direct): {} {} {}x{} -> {}x{} @ {}, audio {}",
                          share_source_kind_debug(request.kind), share_label_text(request.label), source_w, source_h,
                          sent_w, sent_h, fps, audio_on);
        std::lock_guard lock(share->mutex);
        share->stream_audio = std::move(audio);
    }
    // Set last, so the duration logged at the end leaves out the wait for the first frame and the
    // publishing.
    share->started_at = std::chrono::steady_clock::now();
    co_return share;
}

// The view stays with the share when the preview is switched off, so switching it on again returns
// the same object. Null is the answer for off.
std::shared_ptr<VideoView> share_preview(ScreenShare& share, bool on) {
    if (share.capture) share.capture->set_preview_wanted(on);
    if (!on) {
        (void)share.preview->take();
        return nullptr;
    }
    return share.preview;
}

// The capture stops first, so no new frames arrive while the tracks are taken down; sound then
// leaves the room before the picture. Failures to unpublish are logged and do not stop the rest.
asio::awaitable<void> unpublish_screen_share(ScreenShare& share) {
    if (share.capture) co_await stop_capture(share.capture);
    std::optional<StreamAudio> audio;
    std::optional<std::pair<std::shared_ptr<rr::Room>, std::string>> publication;
    {
        std::lock_guard lock(share.mutex);
        // Both members are emptied under the lock and torn down outside it. A switch_stream_audio
        // still under way then finds no stream_audio and ends the capture it has just started.
        audio = std::exchange(share.stream_audio, std::nullopt);
        publication = std::exchange(share.publication, std::nullopt);
    }
    // No publication marks a direct share: only its sound capture is left to end.
    if (!publication) {
        const std::shared_ptr<rr::Room> no_room;
        co_await withdraw_stream_audio(no_room, std::move(audio));
        share_log()->info("screen share (direct) stopped after {} s", seconds_since(share.started_at));
        co_return;
    }
    auto& [room, sid] = *publication;
    co_await withdraw_stream_audio(room, std::move(audio));
    auto removed = co_await room->unpublish_track(sid);
    if (!removed) share_log()->warn("unpublishing screen share: {}", removed.error().text());
    share_log()->info("screen share {} stopped after {} s", sid, seconds_since(share.started_at));
}

std::optional<wb::RtpTransceiver> share_sender(const ScreenShare& share) {
    std::shared_ptr<rr::Room> room;
    {
        // Only the room pointer is copied under the lock, so the call into the room below does not
        // hold the share's mutex. A direct or already ended share has no publication and gives
        // nullopt.
        std::lock_guard lock(share.mutex);
        if (share.publication) room = share.publication->first;
    }
    if (!room || !share.track) return std::nullopt;
    return room->local_track_transceiver(*share.track);
}

void set_share_ceilings(const std::optional<wb::RtpTransceiver>& sender, std::uint32_t width, std::uint32_t height,
                        const CaptureOptions& options) {
    if (!sender) {
        share_log()->warn("screen share: no sender to change");
        return;
    }
    // Worked out on the caller's thread, so the posted job carries two plain numbers and does not
    // depend on options staying alive or unchanged.
    const auto bitrate = share_max_bitrate(width, height, options.fps, options.content);
    const auto fps = options.fps;
    // The sender is read and written on the library's thread: from the caller's, each
    // call would wait there while a busy peer holds it. Later ceilings are handed over
    // after earlier ones, so the newest settings win.
    sender->post_in_library([bitrate, fps](const wb::RtpTransceiver& transceiver) {
        auto sender = transceiver.sender();
        // The current parameters are read, changed and written back in one job, since WebRTC
        // accepts only a set that came from a recent read of the same sender. Fields not touched
        // here keep their values.
        auto parameters = sender.parameters();
        for (auto& e : parameters.encodings) {
            e.max_bitrate = bitrate;
            e.max_framerate = static_cast<double>(fps);
        }
        parameters.degradation_preference = static_cast<std::int32_t>(rr::DegradationPreference::MaintainResolution);
        if (auto set = sender.set_parameters(parameters); !set) {
            share_log()->warn("screen share: setting the encoder's ceilings: {}", set.error().debug());
            return;
        }
        // Logged only after the sender took the values; a bitrate of 2500000 shows as 2.5 Mbit/s.
        share_log()->info("screen share: up to {:.1f} Mbit/s at {} fps", static_cast<double>(bitrate) / 1e6, fps);
    });
}

}  // namespace oru::media_engine::video
