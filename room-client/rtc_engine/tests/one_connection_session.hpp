#pragma once
// A session on one connection (the publisher carries everything) over a fake
// connection the test gives, with the session's events kept for the test to read.

#include "oru/base/channel.hpp"
#include "oru/base/clock.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace oru::room::rtc_engine::testing {

struct OneConnectionSession {
    boost::asio::io_context io;
    std::shared_ptr<RtcSession> session;
    std::optional<base::ChannelReceiver<SessionEvent>> events;
    std::optional<base::ChannelReceiver<DataChannelEvent>> dc_events;

    OneConnectionSession(std::shared_ptr<webrtc_binding::bridge::PeerConnection> connection,
                         std::shared_ptr<const base::Clock> clock) {
        auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
        auto [tx, rx] = base::make_channel<SessionEvent>();
        events.emplace(std::move(rx));
        dc_events.emplace(std::move(dc_rx));
        session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, tx);
        session->single_pc_active = true;
        webrtc_binding::PeerConnection pc(std::make_shared<webrtc_binding::PeerObserverHandlers>(),
                                          std::move(connection));
        session->publisher = std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, true,
                                                             session->options.timings, std::move(clock));
    }
};

}  // namespace oru::room::rtc_engine::testing
