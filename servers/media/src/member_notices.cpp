/*
 * Sends each key's notices in order through one coroutine per key. push queues a notice and starts
 * drain when the key has no line yet; drain sends from the front, puts a failed notice back and
 * waits, and removes the line once it is empty. The mutex in the shared State guards the lines and
 * the stopped flag, and is released before anything is awaited.
 */
#include "member_notices.hpp"

#include "oru/base/task.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace oru::media_server {

MemberNotices::MemberNotices(boost::asio::any_io_executor executor, Retry retry)
    : executor_(std::move(executor)), retry_(retry) {}

void MemberNotices::push(const std::string& key, NoticeKind kind, Notice notice) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        // A new key means that no drain runs for it. For a key already there, the running drain
        // will find the notice, and a second one would break the order.
        auto [line, fresh] = state_->lines.try_emplace(key);
        line->second.waiting.push_back({kind, std::move(notice)});
        if (line->second.waiting.size() > kWaitingLimit) trim(line->second.waiting);
        if (!fresh) return;
    }
    (void)base::spawn_detached(executor_, drain(state_, key, retry_), "media_server", "the webhook");
}

// A notice being sent at this moment is not interrupted; drain sees the flag when it returns and
// does not try it again.
void MemberNotices::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (auto& [key, line] : state_->lines) {
        line.waiting.clear();
        if (line.pause) line.pause->cancel();
    }
}

// Looks for a kind that waits at least twice and drops its oldest. With one join, one camera
// notice and 15 stream notices, the first stream notice goes.
void MemberNotices::trim(std::deque<Waiting>& waiting) {
    const auto of = [](NoticeKind kind) { return [kind](const Waiting& w) { return w.kind == kind; }; };
    for (const auto kind : {NoticeKind::stream, NoticeKind::camera, NoticeKind::membership}) {
        const auto oldest = std::ranges::find_if(waiting, of(kind));
        const auto latest = std::ranges::find_if(waiting.rbegin(), waiting.rend(), of(kind));
        if (oldest != waiting.end() && oldest != std::prev(latest.base())) {
            waiting.erase(oldest);
            return;
        }
    }
    // Over a bound of two or more, one kind has two: not reached.
    waiting.pop_front();
}

// Static, with the state shared and the key copied, so the coroutine does not depend on the
// MemberNotices object staying alive.
boost::asio::awaitable<void> MemberNotices::drain(std::shared_ptr<State> state, std::string key, Retry retry) {
    auto pause = retry.first;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        Waiting next;
        {
            // The empty check and the erase share one lock: a push comes either before, and its
            // notice is sent, or after, and starts a new drain.
            std::lock_guard lock(state->mutex);
            auto line = state->lines.find(key);
            if (state->stopped || line->second.waiting.empty()) {
                state->lines.erase(line);
                co_return;
            }
            next = std::move(line->second.waiting.front());
            line->second.waiting.pop_front();
        }
        if (co_await next.notice()) {
            pause = retry.first;
            continue;
        }
        std::shared_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(state->mutex);
            auto& line = state->lines.find(key)->second;
            if (state->stopped) {
                state->lines.erase(key);
                co_return;
            }
            // Tried again before what was made after it; a line that filled meanwhile drops
            // what it would drop were this one still waiting.
            line.waiting.push_front(std::move(next));
            // The failed notice put back at the front may itself be the one dropped.
            if (line.waiting.size() > kWaitingLimit) trim(line.waiting);
            if (!line.pause) line.pause = std::make_shared<boost::asio::steady_timer>(executor);
            timer = line.pause;
        }
        timer->expires_after(pause);
        boost::system::error_code ec;
        // A cancel from stop() arrives as an error code rather than an exception, and the loop
        // then ends at its stopped check.
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // With the default Retry the waits run 250, 500, 1000, 2000, 4000 and then 5000 ms.
        pause = std::min(pause * 2, retry.longest);
    }
}

}  // namespace oru::media_server
