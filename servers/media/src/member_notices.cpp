#include "member_notices.hpp"

#include "oru/base/task.hpp"

namespace oru::media_server {

MemberNotices::MemberNotices(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void MemberNotices::push(const std::string& key, Notice notice) {
    {
        std::lock_guard lock(state_->mutex);
        auto [line, fresh] = state_->waiting.try_emplace(key);
        if (!fresh) {
            if (line->second.size() >= kWaitingLimit) line->second.pop_front();
            line->second.push_back(std::move(notice));
            return;
        }
        line->second.push_back(std::move(notice));
    }
    (void)base::spawn_detached(executor_, drain(state_, key), "media_server", "the webhook");
}

boost::asio::awaitable<void> MemberNotices::drain(std::shared_ptr<State> state, std::string key) {
    for (;;) {
        Notice next;
        {
            std::lock_guard lock(state->mutex);
            auto line = state->waiting.find(key);
            if (line->second.empty()) {
                state->waiting.erase(line);
                co_return;
            }
            next = std::move(line->second.front());
            line->second.pop_front();
        }
        co_await next();
    }
}

}  // namespace oru::media_server
