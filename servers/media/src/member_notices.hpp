#pragma once

// Notices told to the service in the order they were made: each member has a line of
// its own, sent one after the other, so that a share's end told just before the next
// share's start cannot arrive after it. Lines of different members do not wait on
// each other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace oru::media_server {

class MemberNotices {
public:
    using Notice = std::function<boost::asio::awaitable<void>()>;

    // At most this many notices wait in one line; a full line drops its oldest waiting
    // one (the service keeps the latest state a member's notices tell).
    static constexpr std::size_t kWaitingLimit = 16;

    explicit MemberNotices(boost::asio::any_io_executor executor);

    // Sends the notice after every notice pushed before under the same key has been sent.
    void push(const std::string& key, Notice notice);

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::deque<Notice>> waiting;  // a key is here while its line runs
    };
    static boost::asio::awaitable<void> drain(std::shared_ptr<State> state, std::string key);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace oru::media_server
