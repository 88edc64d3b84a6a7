/*
 * Decides when the overlay window exists, whether it shows and where it stands, from the settings,
 * the voice connection and the foreground window. News is stored under mutex_, and the `_locked`
 * helpers, which expect that lock to be held, carry it on: send_state_locked sends the whole state
 * to the overlay, sync_window_locked creates or closes the window, and place_locked moves, shows
 * or hides it. A creation reports back through window_made, which checks again whether the window
 * is still wanted. The geometry functions at the top keep no state.
 */
#include "oru/desktop/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "oru/base/log.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {
namespace {

using model::Anchor;
using model::OverlayAlign;

// Logical pixels to physical ones: rounded, saturating, NaN as 0.
std::int32_t physical(double logical, double scale) {
    // NaN is caught before the clamp, which would not stop it, and the clamp comes before the
    // cast, because casting a double outside the int32 range is undefined.
    const double v = std::round(logical * scale);
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}

// NaN and both infinities give 0, so a broken setting lands at the left or top edge.
double fraction(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Splits the range into thirds, with both boundaries counted as center: 0.2 is start, 0.5 is
// center, 0.9 is end.
OverlayAlign align_of(double f) {
    f = fraction(f);
    if (f < 1.0 / 3.0) return OverlayAlign::start;
    if (f > 2.0 / 3.0) return OverlayAlign::end;
    return OverlayAlign::center;
}

auto overlay_log() { return base::logger("oru_desktop::overlay"); }

// Where a window stands on a work area, as fractions of the free width and height
// (0 where nothing is free).
std::pair<double, double> place_fractions(const OverlayRect& window, const OverlayRect& work) {
    // Below one free pixel there is nothing to divide by, so the fraction is 0. With 1485 free, a
    // window 743 pixels in gives about 0.5003, which overlay_rect turns back into 743.
    auto rel = [](std::int32_t pos, std::int32_t start, std::int32_t free) {
        return free >= 1 ? std::clamp(double(pos - start) / free, 0.0, 1.0) : 0.0;
    };
    return {rel(window.left, work.left, work.width() - window.width()),
            rel(window.top, work.top, work.height() - window.height())};
}

}  // namespace

// Sizes are in logical pixels; overlay_rect applies the monitor's scale.
std::array<std::int32_t, 2> overlay_logical_size(model::Size size) {
    switch (size) {
        case model::Size::medium: return {290, 430};
        case model::Size::large: return {350, 520};
        case model::Size::small: break;
    }
    return {220, 350};
}

// Works in offsets from the work area's corner and adds the corner last. A medium window at scale
// 1.5 is 435 by 645 with a margin of 18; on a 1920 by 1040 area at 0,0 that leaves 1485 by 395
// free, so bottomRight gives offsets 1467 and 377 and the rect 1467, 377, 1902, 1022.
OverlayRect overlay_rect(model::Size size, const OverlayRect& work, double scale, Anchor anchor, double x, double y) {
    // A monitor that tells no usable scale is taken at its plain size.
    if (!(std::isfinite(scale) && scale > 0)) scale = 1.0;
    const auto [lw, lh] = overlay_logical_size(size);
    const std::int32_t w = physical(lw, scale), h = physical(lh, scale), m = physical(12, scale);
    // A window larger than the work area has no free space, not a negative amount: it starts at
    // the area's left or top edge and runs over the far one.
    const std::int64_t free_x = std::max<std::int64_t>(std::int64_t(work.right) - work.left - w, 0);
    const std::int64_t free_y = std::max<std::int64_t>(std::int64_t(work.bottom) - work.top - h, 0);
    // The margin gives way when space is short: with 10 pixels free it is 5 instead of 12, so left
    // and right anchors meet in the middle rather than cross.
    const std::int64_t mx = std::max<std::int64_t>(std::min<std::int64_t>(free_x / 2, m), 0);
    const std::int64_t my = std::max<std::int64_t>(std::min<std::int64_t>(free_y / 2, m), 0);
    std::int64_t ox = 0, oy = 0;
    switch (anchor) {
        case Anchor::topLeft: ox = mx, oy = my; break;
        case Anchor::topCenter: ox = free_x / 2, oy = my; break;
        case Anchor::topRight: ox = free_x - mx, oy = my; break;
        case Anchor::middleLeft: ox = mx, oy = free_y / 2; break;
        case Anchor::middleRight: ox = free_x - mx, oy = free_y / 2; break;
        case Anchor::bottomLeft: ox = mx, oy = free_y - my; break;
        case Anchor::bottomCenter: ox = free_x / 2, oy = free_y - my; break;
        case Anchor::bottomRight: ox = free_x - mx, oy = free_y - my; break;
        case Anchor::custom:
            // Here `physical` only serves to round and saturate: the free space is multiplied by
            // the fraction, so 1485 at 0.5 gives 743.
            ox = physical(double(free_x), fraction(x));
            oy = physical(double(free_y), fraction(y));
            break;
    }
    ox = std::clamp<std::int64_t>(ox, 0, free_x);
    oy = std::clamp<std::int64_t>(oy, 0, free_y);
    const auto left = static_cast<std::int32_t>(work.left + ox), top = static_cast<std::int32_t>(work.top + oy);
    return {left, top, left + w, top + h};
}

// A fixed anchor names its alignment directly; only a custom place derives it from the fractions,
// so x 0.9 and y 0.5 give end and center.
std::array<OverlayAlign, 2> overlay_align(const OverlayConfig& config) {
    switch (config.anchor) {
        case Anchor::topLeft: return {OverlayAlign::start, OverlayAlign::start};
        case Anchor::topCenter: return {OverlayAlign::center, OverlayAlign::start};
        case Anchor::topRight: return {OverlayAlign::end, OverlayAlign::start};
        case Anchor::middleLeft: return {OverlayAlign::start, OverlayAlign::center};
        case Anchor::middleRight: return {OverlayAlign::end, OverlayAlign::center};
        case Anchor::bottomLeft: return {OverlayAlign::start, OverlayAlign::end};
        case Anchor::bottomCenter: return {OverlayAlign::center, OverlayAlign::end};
        case Anchor::bottomRight: return {OverlayAlign::end, OverlayAlign::end};
        case Anchor::custom: break;
    }
    return {align_of(config.x), align_of(config.y)};
}

// Under notFocused a shell window still counts as something to show over; under fullscreen it does
// not, even when it fills the screen.
bool overlay_shows_over(model::ShowWhen rule, const ForegroundInfo& f) {
    switch (rule) {
        case model::ShowWhen::fullscreen: return !f.own_process && !f.shell_window && f.full_screen;
        case model::ShowWhen::notFocused: return !f.own_process;
        case model::ShowWhen::always: return true;
    }
    return false;
}

void Overlay::attach(std::shared_ptr<OverlayWindow> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

// Reads several fields that must agree with each other, so the caller holds mutex_ throughout.
model::OverlayState Overlay::snapshot_locked() const {
    model::OverlayState s;
    s.view = config_.view;
    s.people = people_;
    s.speaking.assign(speaking_.begin(), speaking_.end());
    s.placing = placing_;
    s.align = overlay_align(config_);
    return s;
}

model::OverlayState Overlay::overlay_state_snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
}

// Does nothing without an open window. Changes made before then are not lost, since window_made
// sends the full state once the window is there.
void Overlay::send_state_locked() {
    if (!open_ || !window_) return;
    std::string text;
    json::Writer w(text);
    codec::write_overlay_state(w, snapshot_locked());
    window_->emit_to_overlay("overlay://state", std::move(text));
}

// The window is wanted while the overlay is enabled and there is either an active voice connection
// or a placing in progress. An open window that is still wanted is only placed again.
void Overlay::sync_window_locked() {
    const bool wanted = config_.enabled && (active_ || placing_);
    if (!window_) return;
    if (wanted && open_) return place_locked();
    if (wanted) {
        // One creation at a time. If the wish is withdrawn meanwhile, open_ is still false and
        // nothing is closed here; window_made closes the window when it arrives.
        if (creating_) return;
        creating_ = true;
        window_->create(overlay_logical_size(config_.size), [this](bool made) { window_made(made); });
        return;
    }
    if (!open_) return;
    open_ = false;
    shown_ = false;
    window_->close();
}

void Overlay::window_made(bool made) {
    std::lock_guard lock(mutex_);
    creating_ = false;
    if (!made) {
        overlay_log()->warn("overlay: its window could not be created: {}", "the window system refused it");
        return;
    }
    // Settings, voice or placing may have changed since the creation was asked for.
    if (!(config_.enabled && (active_ || placing_))) {
        window_->close();
        return;
    }
    // The fields are set to what a new window is taken to be: hidden and click-through.
    // place_locked compares against them, so a window created for placing is told that its
    // click-through changed.
    open_ = true;
    shown_ = false;
    click_through_ = true;
    // A new window is seen by captures: one the setting hides is told at once, or a
    // later config with the same setting would never hide it.
    applied_capture_ = true;
    if (!config_.capture) {
        applied_capture_ = false;
        window_->set_capture_visible(false);
    }
    last_foreground_.reset();
    // The state goes out before the window is placed, so the content is sent before the call that
    // can show it.
    send_state_locked();
    place_locked();
}

// Works out the wanted rect, or none to hide, compares it with what was last applied, and calls
// the window only on a difference.
void Overlay::place_locked() {
    if (!open_ || !window_) return;
    std::optional<OverlayRect> wanted;
    std::optional<std::uint64_t> foreground = last_foreground_;
    if (placing_) {
        // Only a window already shown has a place worth keeping; otherwise placing starts from the
        // configured place on the main monitor.
        if (const auto where = shown_ ? window_->where() : std::nullopt) {
            // Kept where the user dragged it, at the size of the monitor it is on.
            const auto& [now, monitor] = *where;
            const auto [fx, fy] = place_fractions(now, monitor.work);
            wanted = overlay_rect(config_.size, monitor.work, monitor.scale, Anchor::custom, fx, fy);
        } else if (auto main = window_->main_monitor()) {
            wanted = overlay_rect(config_.size, main->work, main->scale, config_.anchor, config_.x, config_.y);
        }
    } else if (active_) {
        // The overlay follows the foreground window's monitor. If the rule refuses that window,
        // `wanted` stays empty and the overlay hides.
        if (auto f = window_->foreground()) {
            if (overlay_shows_over(config_.show_when, *f))
                wanted =
                    overlay_rect(config_.size, f->monitor.work, f->monitor.scale, config_.anchor, config_.x, config_.y);
            foreground = f->window;
        } else {
            // With no foreground window nothing can be full screen, so that rule hides the overlay
            // while the others use the main monitor.
            if (config_.show_when != model::ShowWhen::fullscreen)
                if (auto main = window_->main_monitor())
                    wanted = overlay_rect(config_.size, main->work, main->scale, config_.anchor, config_.x, config_.y);
            foreground.reset();
        }
    } else {
        foreground.reset();
    }
    // While placing, the window must take the mouse so that it can be dragged.
    const bool click_through = !placing_;
    OverlayPlacement p;
    p.click_through = click_through;
    p.click_through_changed = click_through != click_through_;
    if (wanted) {
        p.shown = true;
        p.rect = *wanted;
        p.rect_changed = !shown_ || *wanted != rect_;
        // A different foreground window is reason enough to place again, even at the same rect.
        if (shown_ && !p.rect_changed && foreground == last_foreground_ && !p.click_through_changed) return;
        rect_ = *wanted;
    } else if (!shown_ && !p.click_through_changed) {
        return;
    }
    // Recorded before the call so that the next comparison starts from this placement. A hidden
    // overlay keeps its old rect_, but showing it again counts as a rect change because shown_ is
    // false.
    shown_ = p.shown;
    last_foreground_ = foreground;
    click_through_ = click_through;
    window_->place(p);
}

// Reconnecting counts as active, so a short loss of connection does not close the window.
void Overlay::voice_update(const model::VoiceStatus& voice) {
    std::lock_guard lock(mutex_);
    const bool active = voice.state == model::VoiceConnectionState::connected ||
                        voice.state == model::VoiceConnectionState::reconnecting;
    // Speakers belong to one channel. This must run before channel_ is overwritten, or a move to
    // another channel would go unnoticed and keep the old speakers.
    if (!(active && voice.channel_id == channel_)) speaking_.clear();
    const bool changed = active != active_;
    active_ = active;
    channel_ = active ? voice.channel_id : std::nullopt;
    if (changed) {
        send_state_locked();
        sync_window_locked();
    }
}

// A repeated start or stop changes nothing in the set and sends nothing. The set is kept up to
// date even without a window, for the next full state.
void Overlay::send_overlay_speaking(model::Snowflake user_id, bool speaking) {
    std::lock_guard lock(mutex_);
    const bool changed = speaking ? speaking_.insert(user_id).second : speaking_.erase(user_id) > 0;
    if (!changed || !open_ || !window_) return;
    window_->emit_to_overlay("overlay://speaking", json::to_text(model::OverlaySpeaking{user_id, speaking}));
}

void Overlay::apply_overlay_config(OverlayConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    // Without a window the setting waits for one.
    if (open_ && window_ && config_.capture != applied_capture_) {
        // applied_capture_ remembers what the window was last told, so configs that leave the
        // setting alone do not repeat the call.
        applied_capture_ = config_.capture;
        window_->set_capture_visible(applied_capture_);
    }
    send_state_locked();
    sync_window_locked();
}

void Overlay::set_overlay_roster_state(json::Value people) {
    std::lock_guard lock(mutex_);
    if (people == people_) return;
    people_ = std::move(people);
    send_state_locked();
}

// Starting to place can open the window without a voice connection, but only while the overlay is
// enabled. Ending it turns the dragged position into the configured one.
void Overlay::report_overlay_place(bool placing) {
    std::lock_guard lock(mutex_);
    if (placing == placing_) return;
    if (!placing && open_ && window_) {
        // Read while the window still stands where the user left it: once placing_ is false,
        // place_locked goes by config_. If the window cannot tell its place, the former setting
        // stays.
        if (auto where = window_->where()) {
            const auto& [now, monitor] = *where;
            config_.anchor = Anchor::custom;
            std::tie(config_.x, config_.y) = place_fractions(now, monitor.work);
            shown_ = true;
            rect_ = now;
            // The main window receives the fractions, not pixels, so the place holds for monitors
            // of other sizes.
            window_->emit_to_main("overlay://placed", json::to_text(model::OverlayPlaced{config_.x, config_.y}));
        }
    }
    placing_ = placing;
    send_state_locked();
    sync_window_locked();
}

// The window is taken out under the lock but released after it, so if this was the last reference
// its destructor runs with mutex_ free.
Overlay::~Overlay() {
    std::shared_ptr<OverlayWindow> window;
    {
        std::lock_guard lock(mutex_);
        window = std::move(window_);
        open_ = false;
    }
    window.reset();
}

void Overlay::foreground_changed() {
    std::lock_guard lock(mutex_);
    place_locked();
}

// Clearing `enabled` makes the window unwanted, whatever the voice state. A window still being
// created is closed by window_made.
void Overlay::switch_off_and_close() {
    std::lock_guard lock(mutex_);
    config_.enabled = false;
    placing_ = false;
    sync_window_locked();
}

bool Overlay::enabled() const {
    std::lock_guard lock(mutex_);
    return config_.enabled;
}

// False while a creation is still pending.
bool Overlay::window_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::set<model::Snowflake> Overlay::speaking() const {
    std::lock_guard lock(mutex_);
    return speaking_;
}

}  // namespace oru::desktop
