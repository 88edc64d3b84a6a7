// The publishes a resume finds waiting for their answers: one asked over the stream
// that broke is asked again over the new one; one that never left the queue goes out
// with the queue's flush, and only then.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sc = signal_client;
using namespace std::chrono_literals;

// Every connection goes to an in-memory one that takes writes at once; the last is kept.
class ResumeConnector final : public sc::WebSocketConnector {
public:
    asio::awaitable<std::expected<std::shared_ptr<sc::WebSocketConnection>, sc::TransportError>> connect(
        std::string, sc::HeaderList, std::uint64_t) override {
        auto connection = std::make_shared<sc::testing::FakeConnection>();
        last = connection;
        co_return std::shared_ptr<sc::WebSocketConnection>(connection);
    }
    std::shared_ptr<sc::testing::FakeConnection> last;
};

proto::AddTrackRequest mic_request(std::string cid) {
    proto::AddTrackRequest add;
    add.cid = std::move(cid);
    add.name = "mic";
    add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
    return add;
}

TEST(AResume, AsksALostPublishAgainAndSendsAQueuedOneOnce) {
    auto connector = std::make_shared<ResumeConnector>();
    sc::testing::ScopedConnector registration{connector};
    ASSERT_TRUE(registration.registered()) << "another connector was left registered";
    LogCapture engine_lines("rtc_engine");

    // The session in place: its signalling lost (Offline), its connections idle.
    asio::io_context io;
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    auto [session_tx, session_rx] = base::make_channel<SessionEvent>();
    auto session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, session_tx);
    session->options.signal.single_pc_mode = false;
    const auto idle = [&](proto::SignalTarget target) {
        return std::make_unique<PeerTransport>(wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(),
                                                                  std::make_shared<wb::testing::IdlePeerConnection>()),
                                               target, false, session->options.timings);
    };
    // Nothing published yet and the subscriber not the primary one: no connection has
    // to come up again before the resume is through.
    session->publisher = idle(proto::SignalTarget::Publisher);
    session->subscriber = idle(proto::SignalTarget::Subscriber);
    session->subscriber_primary = false;
    auto inner = std::make_shared<sc::SignalClientInner>();
    inner->url = "ws://resume.invalid";
    inner->token = "token";
    inner->join_response.participant.emplace().sid = "PA_me";
    inner->state.kind = sc::SignalLifecycleState::Kind::Offline;
    auto [signal_tx, signal_rx] = base::make_channel<sc::SignalEvent>();
    session->signal_client = std::make_shared<sc::SignalClient>(
        inner, signal_tx, base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));

    // "lost" went out over the stream that broke; "queued" was asked while it was down
    // and still waits in the queue. Both wait for their answers.
    std::map<std::string, base::OneshotReceiver<TrackReply>> replies;
    for (const char* cid : {"lost", "queued"}) {
        auto [tx, rx] = base::make_oneshot<TrackReply>();
        session->state().pending_tracks.emplace(cid, RtcSession::State::PendingTrack{std::move(tx), mic_request(cid)});
        replies.emplace(cid, std::move(rx));
    }
    proto::SignalRequest queued;
    queued.message.emplace<proto::signal_request::AddTrack>(mic_request("queued"));
    inner->queue.push_back(std::move(queued));

    auto engine = RtcEngine::start(io.get_executor(), session, std::move(session_rx), session->options.timings).first;
    ASSERT_TRUE(session_tx.send(
        {session_event::Close{"test", proto::DisconnectReason::UnknownReason, 0, CloseAction::Resume, false}}));

    const auto run_until = [&](auto seen) {
        const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
        while (!seen()) {
            if (std::chrono::steady_clock::now() >= bound) return false;
            io.run_one_for(10ms);
        }
        return true;
    };
    ASSERT_TRUE(run_until([&] { return connector->last != nullptr; })) << "the resume never connected";
    proto::SignalResponse reconnected;
    reconnected.message.emplace<proto::signal_response::Reconnect>();
    connector->last->push(reconnected);
    ASSERT_TRUE(run_until([&] { return engine_lines.count("successfully recovered") > 0; })) << engine_lines.text();
    // Anything still on its way out gets the time to arrive.
    io.run_for(200ms);

    std::map<std::string, int> asked;
    for (const auto& request : connector->last->sent())
        if (const auto* add = std::get_if<proto::signal_request::AddTrack>(&request.message)) ++asked[add->cid];
    EXPECT_EQ(asked["lost"], 1) << "the publish whose answer was lost was not asked again, once";
    EXPECT_EQ(asked["queued"], 1) << "the queued publish went out more than once, or never";

    auto closing = base::spawn(io.get_executor(), [](std::shared_ptr<RtcEngine> engine) -> asio::awaitable<void> {
        co_await engine->close(proto::DisconnectReason::ClientInitiated,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    }(engine));
    connector->last->end();
    EXPECT_TRUE(run_until([&] { return closing.is_finished(); })) << "the engine's close did not end";
}

}  // namespace
}  // namespace oru::room::rtc_engine
