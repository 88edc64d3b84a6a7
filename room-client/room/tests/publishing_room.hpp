#pragma once

// A room over an engine whose signalling never connects, for tests of what a publish
// asks of the server and of the publisher connection.

#include "oru/room/room/room.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "fake_track.hpp"

namespace oru::room::room::publishing {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;
using namespace std::chrono_literals;

// A publisher connection that takes every sender, running `on_sender` while the sender
// is made (an audio publish asks nothing of the transceiver, so none stands in).
struct SenderConnection final : wb::testing::IdlePeerConnection {
    std::function<void()> on_sender;
    std::vector<wb::RtpTransceiverInit> inits;  // of every sender asked for
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack>, const wb::RtpTransceiverInit& init) override {
        inits.push_back(init);
        if (on_sender) on_sender();
        return nullptr;
    }
};

inline asio::awaitable<void> no_ping_task() { co_return; }

// A room over an engine whose signalling never connects, so every request it sends
// stays queued where the test reads it; the server's answer to the AddTrack is the
// test's, and the session's publisher is the connection above.
struct PublishingRoom {
    asio::io_context io;
    std::shared_ptr<SenderConnection> connection = std::make_shared<SenderConnection>();
    std::shared_ptr<signal_client::SignalClientInner> signalling = std::make_shared<signal_client::SignalClientInner>();
    std::shared_ptr<re::RtcSession> session;
    std::optional<base::ChannelReceiver<re::DataChannelEvent>> dc_events;
    std::optional<base::ChannelReceiver<signal_client::SignalEvent>> signal_events;
    std::optional<base::ChannelReceiver<re::EngineEvent>> engine_events;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    base::ChannelReceiver<RoomEvent> events = event_dispatcher_register(*dispatcher);
    std::shared_ptr<Room> room;
    LocalTrack track{
        std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone,
                                          wb::MediaStreamTrack(std::make_shared<FakeTrack>("video", "mic-1", true)))};

    // `publisher`: the session's publisher connection instead of `connection`; `factory`:
    // the engine's (a video sender has its codecs ordered only with one).
    explicit PublishingRoom(std::shared_ptr<bridge::PeerConnection> publisher = nullptr,
                            RoomConnectOptions options = {},
                            std::optional<wb::PeerConnectionFactory> factory = std::nullopt) {
        if (!publisher) publisher = connection;
        auto [dc_tx, dc_rx] = base::make_channel<re::DataChannelEvent>();
        auto [session_tx, session_rx] = base::make_channel<re::SessionEvent>();
        auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
        dc_events.emplace(std::move(dc_rx));
        signal_events.emplace(std::move(signal_rx));
        session = std::make_shared<re::RtcSession>(io.get_executor(), dc_tx, session_tx);
        session->publisher = std::make_unique<re::PeerTransport>(
            wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), std::move(publisher)),
            proto::SignalTarget::Publisher, false, session->options.timings);
        session->signal_client = std::make_shared<signal_client::SignalClient>(
            signalling, signal_tx, base::spawn(io.get_executor(), no_ping_task()));
        auto [engine, events_of_engine] =
            re::RtcEngine::start(io.get_executor(), session, std::move(session_rx), {}, std::move(factory));
        engine_events.emplace(std::move(events_of_engine));
        auto local = make_local_participant("PA_me", "me");
        install_local_participant_relays(local, dispatcher);
        room = std::make_shared<Room>(io.get_executor(), engine, std::move(options), local, dispatcher);
    }

    // The engine is closed before the room goes, on the fixture's context (a close of its
    // own or the room's still running is waited for). Let go unclosed, it would post its
    // close to a context nobody runs again, and what that close ends would stay behind.
    ~PublishingRoom() {
        if (room) (void)oru::test::run(io, room->engine()->close(proto::DisconnectReason::ClientInitiated));
    }
    PublishingRoom(const PublishingRoom&) = delete;
    PublishingRoom& operator=(const PublishingRoom&) = delete;

    // The queued requests of one kind, oldest first.
    template <std::size_t Kind>
    std::vector<std::variant_alternative_t<Kind, proto::SignalRequestMessage>> queued() {
        std::vector<std::variant_alternative_t<Kind, proto::SignalRequestMessage>> out;
        for (const auto& request : signalling->queue)
            if (const auto* found = std::get_if<Kind>(&request.message)) out.push_back(*found);
        return out;
    }
    void run_until(const std::function<bool()>& done) {
        for (int i = 0; !done() && i < 300; ++i) {
            io.restart();
            io.run_for(10ms);
        }
    }
    // The server's acceptance of the last AddTrack as it was sent.
    proto::SignalResponse track_published() {
        const auto added = queued<proto::signal_request::AddTrack>();
        proto::SignalResponse response;
        if (added.empty()) return response;
        const auto& last = added.back();
        proto::TrackInfo info;
        info.sid = "TR_mic";
        info.name = last.name;
        info.type = last.type;
        info.source = last.source;
        info.muted = last.muted;
        response.message.emplace<proto::signal_response::TrackPublished>(
            proto::TrackPublishedResponse{last.cid, std::move(info)});
        return response;
    }
    // The server accepts the last AddTrack as it was sent, `asked` having been sent.
    void answer_add_track(std::size_t asked = 1) {
        ASSERT_EQ(queued<proto::signal_request::AddTrack>().size(), asked);
        EXPECT_TRUE(oru::test::run(io, re::session_on_signal_event(session, track_published())));
    }
    std::vector<std::string> raised() {
        std::vector<std::string> names;
        while (auto event = events.try_receive()) names.emplace_back(room_event_name(*event));
        return names;
    }
};

}  // namespace oru::room::room::publishing
