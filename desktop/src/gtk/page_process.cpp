/*
 * Decides whether a page whose web process ended is loaded again at once or left until its window
 * is shown again. The caller does the loading.
 */
#include "oru/desktop/gtk/page_process.hpp"

#include "oru/base/log.hpp"

namespace oru::desktop {

namespace {

constexpr auto again_within = std::chrono::seconds(30);

}  // namespace

PageProcess::Step PageProcess::ended(WebKitWebProcessTerminationReason why, Clock::time_point now) {
    // Ended on purpose: nothing loads it again, so nothing is kept for it.
    if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        left_ = true;
        return Step::leave;
    }
    const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it used more memory than it may";
    // After a reload at 0 s, an end at 20 s leaves the page, while one at 40 s reloads it and
    // starts a new 30 s span.
    if (reloaded_ && now - *reloaded_ < again_within) {
        base::logger(area_->logger)
            ->error("{}the page's process ended again ({}): it is not loaded again", area_->prefix, reason);
        left_ = true;
        return Step::leave;
    }
    base::logger(area_->logger)
        ->error("{}the page's process ended ({}): loading the page again", area_->prefix, reason);
    reloaded_ = now;
    left_ = false;
    return Step::reload;
}

bool PageProcess::shown_again() {
    if (!left_) return false;
    base::logger(area_->logger)->info("{}the window is shown again: loading the page again", area_->prefix);
    left_ = false;
    // With the last reload forgotten, an end soon after this load still gets one reload.
    reloaded_.reset();
    return true;
}

}  // namespace oru::desktop
