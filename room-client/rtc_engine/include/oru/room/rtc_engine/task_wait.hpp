#pragma once

// The wait every session task makes between events: the next item of its input
// channel or its close signal, whichever comes first, with no fixed priority when both
// are ready.

#include "oru/base/channel.hpp"
#include "oru/base/random.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace oru::room::rtc_engine {

// One task's view of a close signal: fired once its sender fires or goes away.
class CloseSignal {
public:
    explicit CloseSignal(base::ChannelReceiver<std::monostate> receiver) : receiver_(std::move(receiver)) {}
    [[nodiscard]] bool fired() {
        if (fired_) return true;
        auto got = receiver_.try_receive();
        fired_ = got || got.error() != base::ChannelError::empty;
        return fired_;
    }
    // Completes once the signal may have fired; look with fired().
    [[nodiscard]] boost::asio::awaitable<void> ready() { return receiver_.ready(); }

private:
    base::ChannelReceiver<std::monostate> receiver_;
    bool fired_ = false;
};

// The sending side, with one receiver per task. Firing it, or dropping it, fires every
// receiver.
class CloseSender {
public:
    CloseSender() = default;
    CloseSender(CloseSender&&) = delete;
    [[nodiscard]] CloseSignal subscribe() {
        auto [tx, rx] = base::make_channel<std::monostate>();
        std::lock_guard lock(mutex_);
        if (!fired_) senders_.push_back(std::move(tx));
        return CloseSignal(std::move(rx));
    }
    void fire() {
        std::vector<base::ChannelSender<std::monostate>> senders;
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
            senders.swap(senders_);
        }
        for (auto& sender : senders) (void)sender.send(std::monostate{});
    }

private:
    std::mutex mutex_;
    bool fired_ = false;
    std::vector<base::ChannelSender<std::monostate>> senders_;
};

template <class T>
struct NextEvent {
    enum class Kind { event, closed, ended };
    Kind kind = Kind::closed;
    std::optional<T> event;
};

// `input` null: only the close signal is waited for (the input has ended).
template <class T>
[[nodiscard]] boost::asio::awaitable<NextEvent<T>> next_event(base::ChannelReceiver<T>* input, CloseSignal& close) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Out = NextEvent<T>;
    for (;;) {
        if (!input) {
            while (!close.fired()) co_await close.ready();
            co_return Out{Out::Kind::closed, std::nullopt};
        }
        // Look at the two in an order drawn afresh each time: neither has priority.
        bool close_first = base::system_random()->below(2) == 0;
        if (close_first && close.fired()) co_return Out{Out::Kind::closed, std::nullopt};
        if (auto got = input->try_receive())
            co_return Out{Out::Kind::event, std::move(*got)};
        else if (got.error() != base::ChannelError::empty)
            co_return Out{Out::Kind::ended, std::nullopt};
        if (close.fired()) co_return Out{Out::Kind::closed, std::nullopt};
        (void)co_await (input->ready() || close.ready());
    }
}

}  // namespace oru::room::rtc_engine
