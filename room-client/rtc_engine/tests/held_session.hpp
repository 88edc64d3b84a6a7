#pragma once

// A session whose connection's library calls wait, once held, until the test lets them
// go: a close stays in the middle of taking the session down for as long as the test
// wants. One publisher connection and a signalling client that is never connected.

#include "oru/room/rtc_engine/session.hpp"

#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace oru::room::rtc_engine::testing {

struct HeldConnection final : webrtc_binding::testing::IdlePeerConnection {
    std::mutex mutex;
    bool holding = false;
    bool closed = false;
    std::vector<std::move_only_function<void()>> held;

    void post_to_library(std::move_only_function<void()> job) override {
        {
            std::lock_guard lock(mutex);
            if (holding) {
                held.push_back(std::move(job));
                return;
            }
        }
        job();
    }
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
    }
    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    void release() {
        std::vector<std::move_only_function<void()>> jobs;
        {
            std::lock_guard lock(mutex);
            holding = false;
            jobs.swap(held);
        }
        for (auto& job : jobs) job();
    }
};

struct HeldSession {
    std::shared_ptr<HeldConnection> connection;
    std::shared_ptr<RtcSession> session;
    std::optional<base::ChannelReceiver<SessionEvent>> events;
};

inline boost::asio::awaitable<void> held_session_nothing() { co_return; }

// The bounds in `timings` are the session's; give them room past what the test needs.
inline HeldSession make_held_session(const boost::asio::any_io_executor& executor, const EngineTimings& timings) {
    HeldSession out{std::make_shared<HeldConnection>(), nullptr, std::nullopt};
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    (void)dc_rx;
    auto [tx, rx] = base::make_channel<SessionEvent>();
    out.events.emplace(std::move(rx));
    out.session = std::make_shared<RtcSession>(executor, dc_tx, tx);
    out.session->options.timings = timings;
    webrtc_binding::PeerConnection pc(std::make_shared<webrtc_binding::PeerObserverHandlers>(), out.connection);
    out.session->publisher =
        std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, true, timings);
    auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
    (void)signal_rx;
    out.session->signal_client = std::make_shared<signal_client::SignalClient>(
        std::make_shared<signal_client::SignalClientInner>(), signal_tx, base::spawn(executor, held_session_nothing()));
    return out;
}

// What the engine task does with the server's leave: the engine's own close, detached.
inline SessionEvent server_leave(proto::DisconnectReason reason) {
    return SessionEvent{se::Close{"server request to leave", reason, 0, CloseAction::Disconnect, true}};
}

}  // namespace oru::room::rtc_engine::testing
