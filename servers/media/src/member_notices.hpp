#pragma once

// Notices told to the service in the order they were made: each member has a line of
// its own, sent one after the other, so that a share's end told just before the next
// share's start cannot arrive after it. Lines of different members do not wait on
// each other. A notice the service did not take (down, slow, or answering that it
// cannot take it now) is tried again, after a pause that grows, before anything made
// after it: a member whose join notice was lost would stay out of the service's list,
// beyond any moderator's reach.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace oru::media_server {

// The pause before a notice the service did not take is tried again: the first, doubled
// after each failed try up to the longest; a notice taken starts its line's pauses over.
struct NoticeRetry {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds longest{5000};
};

// What a notice tells: that the member joined or left (the service lists a member only
// on its join), that one of its streams started or ended, or that its camera did.
enum class NoticeKind { membership, stream, camera };

class MemberNotices {
public:
    // Tells the service one notice: whether it is done with, taken or refused for good
    // (false: try again later).
    using Notice = std::function<boost::asio::awaitable<bool>()>;

    // At most this many notices wait in one line, the one being tried again among them.
    // The service keeps the latest state a member's notices tell, so a full line drops
    // one a later notice of its kind outdates: the oldest stream or camera notice so
    // outdated, else the oldest such join or leave. The latest join or leave is never the one lost,
    // however often the member's streams start and end meanwhile. A service gone for good
    // holds no more than this per member.
    static constexpr std::size_t kWaitingLimit = 16;

    using Retry = NoticeRetry;

    explicit MemberNotices(boost::asio::any_io_executor executor, Retry retry = {});

    // Sends the notice after every notice pushed before under the same key has been sent.
    void push(const std::string& key, NoticeKind kind, Notice notice);
    // Ends every line: nothing waiting is told, nor tried again.
    void stop();

private:
    struct Waiting {
        NoticeKind kind = NoticeKind::membership;
        Notice notice;
    };
    struct Line {
        std::deque<Waiting> waiting;
        std::shared_ptr<boost::asio::steady_timer> pause;  // while a failed notice waits to be tried again
    };
    struct State {
        std::mutex mutex;
        std::map<std::string, Line> lines;  // a key is here while its line runs
        bool stopped = false;
    };
    // Brings a line one over its bound back to it.
    static void trim(std::deque<Waiting>& waiting);
    static boost::asio::awaitable<void> drain(std::shared_ptr<State> state, std::string key, Retry retry);

    boost::asio::any_io_executor executor_;
    Retry retry_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace oru::media_server
