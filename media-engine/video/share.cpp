// The screen share's choices, its ceilings and its capture thread.

#include "oru/media_engine/video/share.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/json/codec.hpp"
#include "oru/webrtc_binding/capture.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <set>

namespace oru::media_engine::video {
namespace {

namespace wb = webrtc_binding;
using Clock = std::chrono::steady_clock;

// How long after its restore a window is looked for in the capturer's list.
constexpr auto restore_poll = std::chrono::seconds(1);

// The logger is made on the first call and kept in a function-local static, whose initialisation
// the language makes thread-safe, so callers on different threads can share it.
const std::shared_ptr<spdlog::logger>& share_log() {
    static const auto log = base::logger("media_engine::video::share");
    return log;
}

// One opened capturer's progress: no frame yet, the first frame's size, or a failure.
struct Waiting {};
struct Started {
    std::uint32_t width, height;
};
struct Failed {
    std::string text;
};
using Status = std::variant<Waiting, Started, Failed>;

// Carries one capturer's progress from its frame handler to the loop in run(). Each open() makes a
// new slot, and get() hands out a copy, so the loop can look at a status without holding the lock.
struct StatusSlot {
    std::mutex mutex;
    Status status;
    Status get() {
        std::lock_guard lock(mutex);
        return status;
    }
};

}  // namespace

std::string_view share_source_kind_debug(ShareSourceKind kind) {
    return kind == ShareSourceKind::Screen ? "Screen" : "Window";
}

std::string share_label_text(std::string_view label) {
    std::string out;
    json::debug_quoted(out, base::peer_text(label));
    return out;
}

// Moves any rate to the nearest of 15, 30 and 60, with the borders near the midpoints: 22 gives
// 15, 23 and 45 give 30, 46 gives 60. Zero gives 15.
std::uint32_t snap_share_fps(std::uint32_t fps) {
    if (fps < 23) return 15;
    if (fps <= 45) return 30;
    return 60;
}

// Accepts a whole decimal number with at most one leading plus, which is stripped here because
// from_chars does not take one. "+42" gives 42, while "", "+", "-1", "12a" and a number above 64
// bits give nullopt.
std::optional<std::uint64_t> parse_share_source_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The rate is held to 1 to 60 here, so a request of 0 becomes 1 and 240 becomes 60. Unlike
// snap_share_fps, rates in between are kept as they are.
CaptureOptions share_capture_options(const ShareRequest& request) {
    return CaptureOptions{std::clamp<std::uint32_t>(request.fps, 1, 60), request.cap, request.content, request.direct};
}

// Screens come first, then windows. A kind for which no capturer can be made is skipped, so the
// result may hold one kind only or be empty.
std::vector<CaptureSource> list_share_windows() {
    std::vector<CaptureSource> out;
    for (const auto kind : {ShareSourceKind::Screen, ShareSourceKind::Window}) {
        auto capturer = wb::new_desktop_capturer({static_cast<std::uint8_t>(kind), false});
        if (!capturer) continue;
        for (const auto& entry : capturer->get_source_list())
            out.push_back(CaptureSource{entry.title, static_cast<std::uint64_t>(entry.id), kind});
    }
    // Runs before the left-out windows are appended, so it is given only the entries that came
    // from the capturers.
    give_current_titles(out);
    for (auto& window : left_out_share_windows())
        if (std::none_of(out.begin(), out.end(), [&](const CaptureSource& s) {
                // The kind is compared along with the id because a screen and a window may carry
                // the same number, and a screen must not hide a window.
                return s.kind == ShareSourceKind::Window && s.id == window.id;
            }))
            out.push_back(std::move(window));
    return out;
}

namespace {

// One set for the whole process, shared by all captures. The set holds a window once however often
// it is added, so a single removal takes it out again.
struct LeftOut {
    std::mutex mutex;
    std::set<std::uint64_t> windows;
};
LeftOut& left_out() {
    static LeftOut l;
    return l;
}

}  // namespace

void set_left_out_of_capture(std::uint64_t window, bool left) {
    auto& l = left_out();
    std::lock_guard lock(l.mutex);
    if (left)
        l.windows.insert(window);
    else
        l.windows.erase(window);
}

// Returns a snapshot in ascending id order, so run() can look up the windows' areas without
// holding the lock.
std::vector<std::uint64_t> windows_left_out_of_capture() {
    auto& l = left_out();
    std::lock_guard lock(l.mutex);
    return {l.windows.begin(), l.windows.end()};
}

// Paints the given areas opaque black in a copy of the picture, since the frame's own memory is
// const. The result is empty when no copy was made, either because the frame's sizes do not add up
// or because no area touches it. The areas are in the frame's own pixel coordinates, four bytes to
// a pixel.
std::optional<std::vector<std::uint8_t>> leave_out_of_picture(const wb::DesktopFrame& frame,
                                                              const std::vector<CaptureArea>& areas) {
    if (frame.data == nullptr || frame.width < 1 || frame.height < 1 || frame.stride < frame.width * 4 ||
        frame.size < static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height))
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    for (const auto& a : areas) {
        // Each area is cut to the picture. One at x = -10 with width 50 covers columns 0 to 39.
        // The sums are made in 64 bits so that a large position plus a large width cannot overflow
        // before the minimum is taken.
        const auto left = std::max(a.x, 0), top = std::max(a.y, 0);
        const auto right = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{a.x} + a.width, frame.width));
        const auto bottom =
            static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{a.y} + a.height, frame.height));
        // An area wholly outside the picture, or one with no width or height, is passed over
        // before any copying is done.
        if (left >= right || top >= bottom) continue;
        // The copy is made once, at the first area that shows, and later areas are painted into
        // the same copy.
        if (!out) out.emplace(frame.data, frame.data + static_cast<std::size_t>(frame.stride) * frame.height);
        for (auto row = top; row < bottom; ++row) {
            auto* p = out->data() + static_cast<std::size_t>(row) * frame.stride + static_cast<std::size_t>(left) * 4;
            for (auto col = left; col < right; ++col, p += 4) {
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
            }
        }
    }
    return out;
}

// The ceiling in bits per second: pixels times rate times a factor per content kind, held between
// 800000 and a limit set by picture size. Detail at 1920x1080 and 30 fps gives about 4.98 million;
// at 60 fps it would be about 9.95 million and is cut to 8 million. A very small picture, or a
// rate of 0, gets the floor.
std::uint64_t share_max_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, ShareContent content) {
    const double factor = content == ShareContent::Detail ? 0.08 : 0.07;
    const double pixels = static_cast<double>(width) * height;
    const double product = pixels * fps * factor;
    // Converting a double that does not fit into a 64-bit integer is undefined, so a product near
    // or above 2^64 (about 1.845e19) is replaced by the maximum before the cast. The clamp below
    // then brings it to the ceiling.
    std::uint64_t bitrate = product >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                            : product > 0     ? static_cast<std::uint64_t>(product)
                                              : 0;
    // The steps include their borders: 1920x1080 is exactly 2073600 pixels and still gets 8
    // million, and 2560x1440 is exactly 3686400 and gets 14 million.
    const std::uint64_t ceiling = pixels <= 2073600 ? 8000000 : pixels <= 3686400 ? 14000000 : 30000000;
    return std::clamp<std::uint64_t>(bitrate, 800000, ceiling);
}

// ---- The capture thread --------------------------------------------------------------

struct ShareCapture::Switch {
    // A request is shared between the waiting requester and the capture thread, so it outlives a
    // requester that gives up. The reply, done and abandoned fields are touched under the
    // capture's mutex_. Done without a reply means that the capture ended first.
    CaptureSource source;
    bool cursor = true;
    std::optional<ShareStartReply> reply;
    bool done = false;
    // The requester stopped waiting and answered its caller that the switch failed:
    // the capture must stay on (or go back to) the source it had.
    bool abandoned = false;
};

std::shared_ptr<ShareCapture> ShareCapture::start(Start start) {
    auto capture = std::make_shared<ShareCapture>();
    // Kept apart: a thread that cannot be made takes the moved start record with it.
    auto on_started = start.on_started;
    try {
        // The thread holds only the object's address: the handle's last owner stops it.
        capture->thread_ =
            std::thread([raw = capture.get(), start = std::move(start)]() mutable { raw->run(std::move(start)); });
    } catch (const std::system_error& e) {
        // Without a thread nobody would ever report, so the failure is recorded as the start's
        // outcome: wait_started() returns it at once and switch_source() refuses. The callback
        // runs before the lock is taken, so it may call methods that lock mutex_. In this case it
        // runs on the caller's thread, otherwise on the capture thread.
        ShareStartReply reply = std::unexpected("capture thread: " + e.code().message());
        share_log()->error("screen share: {}", reply.error());
        if (on_started) on_started(reply);
        std::lock_guard lock(capture->mutex_);
        capture->started_ = std::move(reply);
        capture->thread_done_ = true;
    }
    return capture;
}

ShareCapture::~ShareCapture() { stop(); }

void ShareCapture::stop() {
    stop_ = true;
    cv_.notify_all();
    // The join is left out when stop() is called from the capture thread itself, since a thread
    // cannot join itself. From any other thread, run() has returned once the join is over. A
    // second call finds nothing to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Waits for the first frame or a failure, for at most the given time. Running out of time does not
// stop the capture, so a later call can still get the outcome. Once recorded, the outcome is
// returned even after the capture has ended.
ShareStartReply ShareCapture::wait_started(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, bound, [&] { return started_.has_value() || thread_done_; }))
        return std::unexpected(std::string("the capture did not start in time"));
    if (!started_) return std::unexpected(std::string("the capture ended"));
    return *started_;
}

// Takes effect with the next frame that reads it. The frame handler copies the sink and calls it
// outside the lock, so the former sink may still be finishing a frame when this returns. With an
// empty sink, frames are dropped and the preview gets none either.
void ShareCapture::set_sink(FrameSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// Queues the request for run(), which takes requests one at a time and in order, and then waits
// for the answer. Success means that the new source has delivered a first frame, whose size is the
// reply.
ShareStartReply ShareCapture::switch_source(CaptureSource source, bool cursor, std::chrono::milliseconds bound) {
    auto request = std::make_shared<Switch>();
    request->source = std::move(source);
    request->cursor = cursor;
    std::unique_lock lock(mutex_);
    // Checked under the same lock in which finish() marks the end and empties the queue, so a
    // request is either refused here or marked done there, and none is left behind.
    if (thread_done_) return std::unexpected(std::string("the capture ended"));
    switches_.push_back(request);
    if (!cv_.wait_for(lock, bound, [&] { return request->done || thread_done_; })) {
        // Not carried out later: one still queued is withdrawn, one under way is
        // undone by the capture thread.
        request->abandoned = true;
        std::erase(switches_, request);
        return std::unexpected(std::string("the switch did not finish in time"));
    }
    if (!request->reply) return std::unexpected(std::string("the capture ended"));
    return *request->reply;
}

// The size of the latest captured frame, before any resolution cap is applied.
std::pair<std::uint32_t, std::uint32_t> ShareCapture::source_size() const {
    std::lock_guard lock(mutex_);
    return source_size_;
}

void ShareCapture::run(Start start) {
    // The kernel keeps 15 characters of a thread's name.
    base::name_this_thread("oru-screen-capture");
    const auto started_at = Clock::now();
    ShareFrameState conversion(start.options);
    // Gives the preview a copy that fits into 1280x720 and is never enlarged. A 3840x1600 picture
    // has a scale of 1/3 and becomes 1280x532: the height comes to 533 and is made even.
    const FrameSink preview = [this, &start](const VideoFrame& frame) {
        if (!preview_wanted_ || !start.preview) return;
        const auto& b = *frame.buffer;
        double scale = std::min(720.0 / b.height(), 1280.0 / b.width());
        scale = std::min(scale, 1.0);
        auto side = [&](std::int32_t v) {
            // Clearing the lowest bit makes the side even, and the floor of 2 keeps a very thin
            // picture from scaling to nothing.
            auto s = static_cast<std::int32_t>(std::lround(v * scale)) & ~1;
            return s < 3 ? 2 : s;
        };
        const auto w = side(b.width()), h = side(b.height());
        if (w == b.width() && h == b.height())
            start.preview(frame);
        else
            start.preview(VideoFrame{b.scale(w, h), frame.timestamp_us, 0});
    };

    // The frame handler refers to locals of run(), so the capturer must go before they do.
    // finish() sees to that on both ways out of run().
    std::unique_ptr<wb::bridge::DesktopCapturer> capturer;
    std::shared_ptr<StatusSlot> status;
    // Where this program's windows that are left out of captures lie on the screen
    // being captured, looked up again at most four times a second.
    std::vector<CaptureArea> left_out_areas;
    auto left_out_checked = Clock::time_point{};
    // Opens a source: the capturer with its handler, or why it cannot be captured.
    auto open = [&](const CaptureSource& source, bool cursor) -> std::optional<std::string> {
        // The old capturer is dropped before the new source is tried, so after a failed open()
        // nothing is being captured. A caller that wants to keep sharing has to open the earlier
        // source again.
        capturer.reset();
        // With a slot of its own, a new capturer starts as Waiting and cannot be mistaken for
        // started because of what the earlier one reported.
        status = std::make_shared<StatusSlot>();
        auto made = wb::new_desktop_capturer({static_cast<std::uint8_t>(source.kind), cursor});
        if (!made) {
            share_log()->error("no desktop capturer for {}", share_source_kind_debug(source.kind));
            return "no desktop capturer";
        }
        // A minimized window shows nothing to capture (and the capturer does not list
        // it): it is brought back first.
        const bool restored = source.kind == ShareSourceKind::Window && restore_minimized_window(source.id);
        const auto listed = [&] {
            const auto list = made->get_source_list();
            return std::any_of(list.begin(), list.end(),
                               [&](const auto& e) { return static_cast<std::uint64_t>(e.id) == source.id; }) ||
                   (source.kind == ShareSourceKind::Window && capturable_unlisted_window(source.id));
        };
        // The loop below repeats this only for a window that was just restored. Any other source
        // missing from the first look fails without a wait.
        bool found = listed();
        // A window manager may list a restored window only a little after it is back.
        const auto poll_until = Clock::now() + restore_poll;
        while (!found && restored && Clock::now() < poll_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the list has no change event
            found = listed();
        }
        if (!found || !made->select_source(static_cast<std::int64_t>(source.id))) {
            share_log()->error("share source {} is gone", share_label_text(source.label));
            return "the share source is gone";
        }
        // Receives each capture result: an error or a frame. It holds its status slot by value, so
        // the slot lives as long as the handler, even after open() has replaced the shared
        // pointer.
        made->start([this, slot = status, &conversion, &preview, &left_out_areas, started_at](
                        const wb::DesktopFrame* frame, std::optional<wb::CaptureError> error) {
            if (error) {
                // A temporary error leaves the status as it is, and the loop simply asks for
                // another frame at its next tick.
                if (*error == wb::CaptureError::Temporary) return;
                std::lock_guard lock(slot->mutex);
                // Before the first frame, the failure goes into the slot, so the loop can answer
                // the start or go back to the previous source. After it, there is no one to answer
                // and the whole capture ends.
                if (std::holds_alternative<Waiting>(slot->status)) {
                    share_log()->warn("screen capture failed before its first frame");
                    slot->status = Failed{"screen capture was refused or cancelled"};
                } else {
                    share_log()->warn("screen capture failed permanently");
                    ended_ = true;
                }
                return;
            }
            if (frame == nullptr) return;
            // A negative side becomes 0 here, as the cast to unsigned would otherwise turn it into
            // a huge number.
            const auto w = static_cast<std::uint32_t>(std::max(frame->width, 0));
            const auto h = static_cast<std::uint32_t>(std::max(frame->height, 0));
            {
                std::lock_guard lock(slot->mutex);
                // Only Waiting moves on, so Started keeps the first frame's size, and a recorded
                // failure is not overwritten by a later frame.
                if (std::holds_alternative<Waiting>(slot->status)) slot->status = Started{w, h};
            }
            // The sink is copied and then called without the lock, because it may take long or
            // call back into methods that lock mutex_.
            FrameSink sink;
            {
                std::lock_guard lock(mutex_);
                source_size_ = {w, h};
                sink = sink_;
            }
            if (!sink) return;
            // Counted in microseconds from the start of run(), not from the opening of this
            // source, so timestamps keep rising across a switch.
            const auto timestamp =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_at).count();
            // This program's windows that asked not to be captured are painted out.
            std::optional<std::vector<std::uint8_t>> masked;
            if (!left_out_areas.empty()) masked = leave_out_of_picture(*frame, left_out_areas);
            if (masked) {
                // Copies the frame's description and points it at the painted pixels. These belong
                // to masked, which has to stay alive until the push returns.
                auto copy = *frame;
                copy.data = masked->data();
                copy.size = masked->size();
                push_captured_share_frame(conversion, copy, static_cast<std::uint64_t>(timestamp), sink, preview);
                return;
            }
            push_captured_share_frame(conversion, *frame, static_cast<std::uint64_t>(timestamp), sink, preview);
        });
        capturer = std::move(made);
        return std::nullopt;
    };

    auto finish = [&] {
        // Done before taking mutex_, which the frame handler locks as well. Requesters are told of
        // the end only after the capturer is gone.
        capturer.reset();
        std::lock_guard lock(mutex_);
        thread_done_ = true;
        for (auto& s : switches_) s->done = true;  // no reply: the requester sees the end
        switches_.clear();
        cv_.notify_all();
    };
    auto reply_start = [&](ShareStartReply reply) {
        // The callback runs first and without the lock, so it has finished before a thread in
        // wait_started() is woken.
        if (start.on_started) start.on_started(reply);
        std::lock_guard lock(mutex_);
        started_ = std::move(reply);
        cv_.notify_all();
    };

    CaptureSource current = start.source;
    bool cursor = start.cursor;
    // A source that cannot even be opened is answered right away. Otherwise the start is answered
    // later in the loop, by the first frame or a failure, and switch requests stay queued until
    // then.
    if (auto error = open(current, cursor)) {
        reply_start(std::unexpected(*error));
        finish();
        return;
    }
    bool start_owed = true;
    // A switch whose new source is open but has shown no frame yet, with what is needed to go back
    // to the source before it.
    struct Pending {
        std::shared_ptr<Switch> request;
        CaptureSource previous;
        bool previous_cursor;
        Clock::time_point deadline;
    };
    std::optional<Pending> pending;
    auto next_tick = Clock::now();
    auto window_check = Clock::now();
    // False when the requester has given up: nobody takes the answer any more.
    auto answer = [&](const std::shared_ptr<Switch>& request, ShareStartReply reply) {
        std::lock_guard lock(mutex_);
        request->reply = std::move(reply);
        request->done = true;
        cv_.notify_all();
        return !request->abandoned;
    };

    auto abandoned = [&](const std::shared_ptr<Switch>& request) {
        std::lock_guard lock(mutex_);
        return request->abandoned;
    };

    // Each pass asks for one frame, reads the status and then does one thing: answer the start,
    // settle the switch under way, or take up the next request. It ends with a wait for the next
    // tick.
    while (!stop_ && !ended_) {
        // A switch its requester gave up on goes back before a picture of the new
        // source is taken.
        if (pending && abandoned(pending->request)) {
            share_log()->warn("screen share: the switch to {} was given up; back to {}",
                              share_label_text(current.label), share_label_text(pending->previous.label));
            current = pending->previous;
            cursor = pending->previous_cursor;
            pending.reset();
            // When the earlier source cannot be opened again, nothing is left to show and the
            // share ends.
            if (open(current, cursor)) ended_ = true;
            continue;
        }
        // The areas belong to one screen's picture. They are cleared for a window, so that a
        // switch from a screen does not paint the old screen's areas into the window's frames.
        if (current.kind != ShareSourceKind::Screen) {
            left_out_areas.clear();
        } else if (Clock::now() - left_out_checked >= std::chrono::milliseconds(250)) {
            left_out_checked = Clock::now();
            const auto windows = windows_left_out_of_capture();
            left_out_areas = windows.empty() ? std::vector<CaptureArea>{} : capture_areas_of(current.id, windows);
        }
        if (capturer) capturer->capture_frame();
        // A copy, so the pointers taken from it below stay valid even when open() replaces the
        // slot.
        const auto now_status = status->get();
        if (start_owed) {
            if (const auto* s = std::get_if<Started>(&now_status)) {
                reply_start(std::pair{s->width, s->height});
                start_owed = false;
            } else if (const auto* f = std::get_if<Failed>(&now_status)) {
                reply_start(std::unexpected(f->text));
                break;
            }
        } else if (pending) {
            std::optional<std::string> error;
            if (const auto* s = std::get_if<Started>(&now_status)) {
                // The requester may have given up since the check at the top of the pass. Its
                // caller has then been told of a failure, so the new source is dropped although it
                // works.
                if (answer(pending->request, std::pair{s->width, s->height})) {
                    share_log()->info("screen share: now capturing {} {} ({}x{})",
                                      share_source_kind_debug(current.kind), share_label_text(current.label), s->width,
                                      s->height);
                    pending.reset();
                } else {
                    error = "the switch was given up";
                }
            } else if (const auto* f = std::get_if<Failed>(&now_status)) {
                // The text is copied because the earlier source is opened again further down, with
                // a new status.
                error = f->text;
            } else if (Clock::now() >= pending->deadline) {
                error = "the new source produced no frames";
            }
            if (error) {
                share_log()->warn("screen share: {} cannot be captured ({}); back to {}",
                                  share_label_text(current.label), *error, share_label_text(pending->previous.label));
                (void)answer(pending->request, std::unexpected(*error));
                current = pending->previous;
                cursor = pending->previous_cursor;
                pending.reset();
                if (open(current, cursor)) ended_ = true;
            }
        } else if (const auto* f = std::get_if<Failed>(&now_status)) {
            share_log()->warn("screen share: the capture ended ({})", f->text);
            ended_ = true;
        } else {
            std::shared_ptr<Switch> request;
            {
                std::lock_guard lock(mutex_);
                if (!switches_.empty()) {
                    request = switches_.front();
                    switches_.erase(switches_.begin());
                }
            }
            if (request) {
                // If the new source cannot be opened, current and cursor have not been changed yet
                // and still name the source to reopen.
                if (auto error = open(request->source, request->cursor)) {
                    (void)answer(request, std::unexpected(*error));
                    if (open(current, cursor)) ended_ = true;
                } else {
                    // The earlier source is saved before current is overwritten. The new one has
                    // three seconds to deliver a first frame, whatever the requester's own time
                    // limit is.
                    pending = Pending{request, current, cursor, Clock::now() + std::chrono::seconds(3)};
                    current = request->source;
                    cursor = request->cursor;
                }
            }
        }
        // A shared window that is no longer a window was closed. The capturer's list
        // answers for a shown one; one it leaves out (a minimized window, or one with
        // only the UTF-8 title) is asked of the X server, so that minimizing the shared
        // window does not end the share.
        if (current.kind == ShareSourceKind::Window && !pending && capturer &&
            Clock::now() - window_check >= start.window_check) {
            window_check = Clock::now();
            const auto list = capturer->get_source_list();
            if (std::none_of(list.begin(), list.end(),
                             [&](const auto& e) { return static_cast<std::uint64_t>(e.id) == current.id; }) &&
                !window_exists(current.id)) {
                share_log()->info("the shared window was closed");
                ended_ = true;
            }
        }
        std::uint32_t fps;
        {
            // Read anew on each pass, so a changed rate applies from the next tick. The clamp also
            // keeps the wait below to about one second at most.
            std::lock_guard lock(start.options->mutex);
            fps = std::clamp<std::uint32_t>(start.options->options.fps, 1, 60);
        }
        // Counted from the previous tick and not from now, so the time spent capturing does not
        // lower the rate. At 30 fps the step is about 33.3 ms, and a pass that took 10 ms waits
        // about 23 ms.
        next_tick += std::chrono::duration_cast<Clock::duration>(frame_interval(fps));
        const auto now = Clock::now();
        if (next_tick > now) {
            // Pacing the capture; a stop wakes it at once.
            std::unique_lock lock(mutex_);
            cv_.wait_until(lock, next_tick, [&] { return stop_.load(); });
        } else {
            // A late pass starts counting afresh. Otherwise a slow open() of one second would be
            // followed at 30 fps by some 30 passes without a pause.
            next_tick = now;
        }
    }
    // This request has already left the queue, so finish() would not reach it. Marked done without
    // a reply, it tells the requester that the capture ended.
    if (pending) {
        std::lock_guard lock(mutex_);
        pending->request->done = true;
        cv_.notify_all();
    }
    finish();
}

}  // namespace oru::media_engine::video
