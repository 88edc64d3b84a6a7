// A resume driven through the engine over an in-memory link: the publishes it finds
// waiting for their answers (one asked over the stream that broke is asked again over
// the new one; one that never left the queue goes out with the queue's flush, and only
// then), where its ICE-restart offer is made, the configuration the server's answer
// gives both connections, and the pace of recoveries that the server ends at once.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sc = signal_client;
using namespace std::chrono_literals;

proto::AddTrackRequest mic_request(std::string cid) {
    proto::AddTrackRequest add;
    add.cid = std::move(cid);
    add.name = "mic";
    add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
    return add;
}

// An idle connection that keeps the transport type and the ICE servers' addresses of
// each configuration it is given.
struct NotingConnection final : wb::testing::IdlePeerConnection {
    [[nodiscard]] std::expected<void, wb::bridge::Failure> set_configuration(
        const wb::bridge::Configuration& configuration) override {
        std::lock_guard lock(mutex);
        transport_types.push_back(configuration.ice_transport_type);
        std::vector<std::vector<std::string>> urls;
        for (const auto& server : configuration.ice_servers) urls.push_back(server.urls);
        ice_urls.push_back(std::move(urls));
        return {};
    }
    std::vector<std::uint32_t> noted() {
        std::lock_guard lock(mutex);
        return transport_types;
    }
    std::vector<std::vector<std::vector<std::string>>> noted_urls() {
        std::lock_guard lock(mutex);
        return ice_urls;
    }
    std::mutex mutex;
    std::vector<std::uint32_t> transport_types;
    std::vector<std::vector<std::vector<std::string>>> ice_urls;  // per configuration, per server
};

// What the room heard of the engine, and when.
struct Heard {
    std::string kind;
    std::chrono::steady_clock::time_point at;
};

// Takes the engine's events as the room does: the recovery events are answered as soon
// as they come, as the room answers once it has handled them.
asio::awaitable<void> listen_as_room(base::ChannelReceiver<EngineEvent> events,
                                     std::shared_ptr<std::vector<Heard>> heard) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return;
        heard->push_back({std::string(event->watched().kind), std::chrono::steady_clock::now()});
        std::visit(
            [](auto& e) {
                if constexpr (requires { e.tx.fire(); }) e.tx.fire();
            },
            event->value);
    }
}

// An engine whose session lost its signalling (Offline), over idle connections, and
// the in-memory link its resume opens.
struct ResumeHarness {
    std::shared_ptr<sc::testing::FakeConnector> connector = std::make_shared<sc::testing::FakeConnector>();
    sc::testing::ScopedConnector registration{connector};
    LogCapture engine_lines{"rtc_engine"};
    asio::io_context io;
    std::shared_ptr<RtcSession> session;
    std::shared_ptr<sc::SignalClientInner> inner = std::make_shared<sc::SignalClientInner>();
    std::optional<base::ChannelSender<SessionEvent>> session_tx;
    std::optional<base::ChannelReceiver<DataChannelEvent>> dc_events;
    std::shared_ptr<RtcEngine> engine;
    std::shared_ptr<NotingConnection> publisher_pc = std::make_shared<NotingConnection>();
    std::shared_ptr<NotingConnection> subscriber_pc = std::make_shared<NotingConnection>();

    ResumeHarness() {
        auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
        auto [tx, rx] = base::make_channel<SessionEvent>();
        dc_events.emplace(std::move(dc_rx));
        session_tx.emplace(tx);
        session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, tx);
        session->options.signal.single_pc_mode = false;
        const auto idle = [&](proto::SignalTarget target, std::shared_ptr<NotingConnection> pc) {
            return std::make_unique<PeerTransport>(
                wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), std::move(pc)), target, false,
                session->options.timings);
        };
        // The subscriber is not the primary one: with nothing published, no connection
        // has to come up again before the resume is through.
        session->publisher = idle(proto::SignalTarget::Publisher, publisher_pc);
        session->subscriber = idle(proto::SignalTarget::Subscriber, subscriber_pc);
        session->subscriber_primary = false;
        inner->url = "ws://resume.invalid";
        inner->token = "token";
        inner->join_response.participant.emplace().sid = "PA_me";
        inner->state.kind = sc::SignalLifecycleState::Kind::Offline;
        auto [signal_tx, signal_rx] = base::make_channel<sc::SignalEvent>();
        session->signal_client = std::make_shared<sc::SignalClient>(
            inner, signal_tx, base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));
        signal_events.emplace(std::move(signal_rx));
        pending_engine = std::move(rx);
    }

    // Has the session hear its signalling client: a stream that ends, or a server's
    // leave, comes to the engine as it would over a joined session.
    void listen() {
        signal_listener.emplace(base::spawn(
            session->strand(), signal_task(session, std::move(*signal_events), signal_listener_close.subscribe())));
    }

    // Starts the engine and has it resume; the server answers the resume, after
    // `meanwhile` has run while the resume's new stream waits for that answer.
    void resume(const std::function<void()>& meanwhile = {}, proto::ReconnectResponse answer = {}) {
        start();
        ASSERT_TRUE(session_tx->send(
            {session_event::Close{"test", proto::DisconnectReason::UnknownReason, 0, CloseAction::Resume, false}}));
        ASSERT_TRUE(run_until([&] { return connector->last != nullptr; })) << "the resume never connected";
        if (meanwhile) meanwhile();
        proto::SignalResponse reconnected;
        reconnected.message.emplace<proto::signal_response::Reconnect>(std::move(answer));
        connector->last->push(reconnected);
    }

    // Starts the engine over the session, with no recovery.
    void start() {
        auto [started, events] =
            RtcEngine::start(io.get_executor(), session, std::move(*pending_engine), session->options.timings);
        engine = std::move(started);
        if (hear_room) room_listener.emplace(base::spawn(io.get_executor(), listen_as_room(std::move(events), heard)));
    }

    // Set before the engine starts, the engine's events are taken as the room takes them
    // and kept in `heard`; else the room is gone, and the engine drops them.
    bool hear_room = false;
    std::shared_ptr<std::vector<Heard>> heard = std::make_shared<std::vector<Heard>>();

    // The kinds of the events heard from the `from`-th on.
    std::vector<std::string> heard_kinds(std::size_t from = 0) const {
        std::vector<std::string> kinds;
        for (std::size_t i = from; i < heard->size(); ++i) kinds.push_back((*heard)[i].kind);
        return kinds;
    }
    // When the first event of `kind` from the `from`-th on was heard.
    std::optional<std::chrono::steady_clock::time_point> heard_at(std::string_view kind, std::size_t from = 0) const {
        for (std::size_t i = from; i < heard->size(); ++i)
            if ((*heard)[i].kind == kind) return (*heard)[i].at;
        return std::nullopt;
    }

    // The AddTrack requests the signalling client holds for sending, by cid.
    std::vector<std::string> asked() const {
        std::vector<std::string> cids;
        for (const auto& request : inner->queue)
            if (const auto* add = std::get_if<proto::signal_request::AddTrack>(&request.message))
                cids.push_back(add->cid);
        return cids;
    }

    template <typename Seen>
    bool run_until(Seen seen) {
        const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
        while (!seen()) {
            if (std::chrono::steady_clock::now() >= bound) return false;
            io.run_one_for(10ms);
        }
        return true;
    }

    void close() {
        if (!engine) return;
        auto closing = base::spawn(io.get_executor(), [](std::shared_ptr<RtcEngine> engine) -> asio::awaitable<void> {
            co_await engine->close(proto::DisconnectReason::ClientInitiated,
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        }(engine));
        if (connector->last) connector->last->end();
        EXPECT_TRUE(run_until([&] { return closing.is_finished(); })) << "the engine's close did not end";
        if (signal_listener) {
            signal_listener_close.fire();
            EXPECT_TRUE(run_until([&] { return signal_listener->is_finished(); })) << "the signal task did not end";
        }
    }

private:
    std::optional<base::ChannelReceiver<SessionEvent>> pending_engine;
    std::optional<sc::SignalEventReceiver> signal_events;
    CloseSender signal_listener_close;
    std::optional<base::TaskHandle<void>> signal_listener;
    std::optional<base::TaskHandle<void>> room_listener;
};

TEST(AResume, AsksALostPublishAgainAndSendsAQueuedOneOnce) {
    ResumeHarness h;
    ASSERT_TRUE(h.registration.registered()) << "another connector was left registered";
    // "lost" went out over the stream that broke; "queued" was asked while it was down
    // and still waits in the queue. Both wait for their answers.
    std::map<std::string, base::OneshotReceiver<TrackReply>> replies;
    for (const char* cid : {"lost", "queued"}) {
        auto [tx, rx] = base::make_oneshot<TrackReply>();
        h.session->state().pending_tracks.emplace(cid,
                                                  RtcSession::State::PendingTrack{std::move(tx), mic_request(cid)});
        replies.emplace(cid, std::move(rx));
    }
    proto::SignalRequest queued;
    queued.message.emplace<proto::signal_request::AddTrack>(mic_request("queued"));
    h.inner->queue.push_back(std::move(queued));

    h.resume();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(h.run_until([&] { return h.engine_lines.count("successfully recovered") > 0; }))
        << h.engine_lines.text();
    // Anything still on its way out gets the time to arrive.
    h.io.run_for(200ms);

    std::map<std::string, int> asked;
    for (const auto& request : h.connector->last->sent())
        if (const auto* add = std::get_if<proto::signal_request::AddTrack>(&request.message)) ++asked[add->cid];
    EXPECT_EQ(asked["lost"], 1) << "the publish whose answer was lost was not asked again, once";
    EXPECT_EQ(asked["queued"], 1) << "the queued publish went out more than once, or never";
    h.close();
}

// A publish whose track is taken down while the resume runs (its wait ended, as an
// unpublish ends it) is not asked again once the resume is through: only the publishes
// still waiting then are.
TEST(AResume, AsksAgainOnlyThePublishesStillWaitingWhenItIsThrough) {
    ResumeHarness h;
    ASSERT_TRUE(h.registration.registered()) << "another connector was left registered";
    std::map<std::string, base::OneshotReceiver<TrackReply>> replies;
    for (const char* cid : {"lost", "unpublished"}) {
        auto [tx, rx] = base::make_oneshot<TrackReply>();
        h.session->state().pending_tracks.emplace(cid,
                                                  RtcSession::State::PendingTrack{std::move(tx), mic_request(cid)});
        replies.emplace(cid, std::move(rx));
    }
    h.resume([&] { oru::test::run(h.io, session_forget_track(h.session, "unpublished")); });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(h.run_until([&] { return h.engine_lines.count("successfully recovered") > 0; }))
        << h.engine_lines.text();
    h.io.run_for(200ms);

    std::map<std::string, int> asked;
    for (const auto& request : h.connector->last->sent())
        if (const auto* add = std::get_if<proto::signal_request::AddTrack>(&request.message)) ++asked[add->cid];
    EXPECT_EQ(asked, (std::map<std::string, int>{{"lost", 1}}));
    h.close();
}

// The resume's ICE-restart offer is made on the session's strand, where the check of a
// removed track's section (whether another track has taken it since) must run.
TEST(AResume, MakesItsIceRestartOfferOnTheSessionsStrand) {
    ResumeHarness h;
    ASSERT_TRUE(h.registration.registered()) << "another connector was left registered";
    h.session->state().publisher_negotiation_requested = true;
    std::optional<bool> on_strand;
    const auto* session = h.session.get();
    h.session->publisher->stop_before_next_offer(wb::RtpTransceiver(nullptr), [&on_strand, session] {
        on_strand = session->strand().running_in_this_thread();
        return false;  // taken again: nothing to stop
    });
    h.resume();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(h.run_until([&] { return on_strand.has_value(); })) << "no offer was made " << h.engine_lines.text();
    EXPECT_TRUE(*on_strand) << "the section's check ran off the session's strand";
    h.close();
}

}  // namespace
}  // namespace oru::room::rtc_engine

namespace oru::room::rtc_engine {
namespace {

// An ask for a track that waits for the server's answer while the same track is asked
// for again: refused at once, by its kind, and nothing more is sent. Once the first is
// cancelled, an ask made in the same turn, before the cancelled one has unwound and
// forgotten its entry, takes the track's place and goes out, and the server's answer
// reaches it.
// The server's answer to a resume may demand relay-only connectivity: both connections
// are set to it. Otherwise they keep what the program configured, relay-only included.
TEST(AResume, GivesBothConnectionsTheRelayOnlyTheServerDemands) {
    constexpr std::uint32_t relay = 1, all = 3;  // the engine's numbering
    const struct {
        const char* name;
        std::optional<std::int32_t> force_relay;  // none: no client configuration
        wb::IceTransportsType configured;
        std::uint32_t set;
    } cases[] = {
        {"enabled", 2, wb::IceTransportsType::All, relay},
        {"disabled", 1, wb::IceTransportsType::All, all},
        {"no client configuration", std::nullopt, wb::IceTransportsType::All, all},
        {"disabled, relay configured", 1, wb::IceTransportsType::Relay, relay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeHarness h;
        h.session->options.rtc_config.ice_transport_type = c.configured;
        proto::ReconnectResponse answer;
        if (c.force_relay) answer.client_configuration.emplace().force_relay = *c.force_relay;
        h.resume({}, answer);
        EXPECT_TRUE(h.run_until([&] { return !h.subscriber_pc->noted().empty(); }))
            << "the resume set no configuration";
        EXPECT_EQ(h.publisher_pc->noted(), std::vector<std::uint32_t>{c.set});
        EXPECT_EQ(h.subscriber_pc->noted(), std::vector<std::uint32_t>{c.set});
        h.close();
    }
}

// A resume's answer is read as a join's: the servers the library cannot take (it would
// refuse the whole configuration) and those over their size bounds are left out, and
// the resume goes on with the others, as the library takes them, on both connections.
TEST(AResume, GivesBothConnectionsOnlyTheIceServersTheLibraryCanTake) {
    ResumeHarness h;
    proto::ReconnectResponse answer;
    answer.ice_servers = {
        {{"turn:bad.example?transport=sctp"}, "user", "secret"},
        {{"turn:nobody.example"}, "", ""},
        {{"turn:" + std::string(wb::kMaxIceServerTextBytes, 'u')}, "user", "secret"},
        {std::vector<std::string>(wb::kMaxUrlsPerIceServer + 1, "stun:many.example"), "", ""},
        {{"STUN:good.example:3478"}, "", ""},
        {{"turn:[2001:db8::1]:3478?Transport=TCP"}, "user", "secret"},
    };
    h.resume({}, answer);
    EXPECT_TRUE(h.run_until([&] { return !h.subscriber_pc->noted_urls().empty(); }))
        << "the resume set no configuration";
    const std::vector<std::vector<std::vector<std::string>>> good{
        {{"stun:good.example:3478"}, {"turn:[2001:db8::1]:3478?transport=tcp"}}};
    EXPECT_EQ(h.publisher_pc->noted_urls(), good);
    EXPECT_EQ(h.subscriber_pc->noted_urls(), good);
    h.close();
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// How the server ends a resume it has just answered.
enum class Drop { stream_ends, leave_resume, leave_reconnect };

void drop(sc::testing::FakeConnection& link, Drop how) {
    if (how == Drop::stream_ends) {
        link.end();
        return;
    }
    proto::LeaveRequest leave;
    leave.action = static_cast<std::int32_t>(how == Drop::leave_resume ? proto::LeaveRequestAction::Resume
                                                                       : proto::LeaveRequestAction::Reconnect);
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Leave>(leave);
    link.push(response);
}

// A server that answers every resume and drops the client as soon as it has recovered,
// for `window`: the recoveries the engine made meanwhile.
std::size_t recoveries_against_a_dropping_server(ResumeHarness& h, LogCapture& lines, Drop how,
                                                 std::chrono::milliseconds window) {
    h.listen();
    h.resume();
    auto answered = h.connector->last;
    std::size_t recovered = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        h.io.run_one_for(5ms);
        if (h.connector->last != answered) {
            answered = h.connector->last;
            proto::SignalResponse reconnected;
            reconnected.message.emplace<proto::signal_response::Reconnect>();
            answered->push(reconnected);
        }
        if (const auto now = occurrences(lines.text(), "RtcEngine successfully recovered"); now > recovered) {
            recovered = now;
            drop(*answered, how);
        }
    }
    return recovered;
}

// A recovery the server ends at once makes the next one wait the back-off of the losses
// in a row: not at network speed, and each recovery still starts at its first attempt.
TEST(ARecovery, ThatTheServerEndsAtOnceEachTimeIsPacedByTheBackOff) {
    for (const auto how : {Drop::stream_ends, Drop::leave_resume}) {
        SCOPED_TRACE(how == Drop::stream_ends ? "stream ends" : "leave with resume");
        ResumeHarness h;
        LogCapture lines{"rtc_engine", spdlog::level::info};
        const auto recovered = recoveries_against_a_dropping_server(h, lines, how, 1500ms);
        EXPECT_GE(recovered, 2u) << "the server's drops were not recovered from at all";
        EXPECT_LE(recovered, reconnect_attempts) << "recoveries the server ended at once were not paced";
        EXPECT_NE(lines.text().find("lost again right after its recovery (2 in a row)"), std::string::npos)
            << "the losses in a row were not counted";
        EXPECT_EQ(lines.text().find("attempt: 2"), std::string::npos)
            << "a recovery did not start at its first attempt";
        h.close();
    }
}

// A recovery that lasted is over: the next loss is recovered from at once, as a first
// attempt. A pause would be taken for good here: the back-off is fixed at an hour.
TEST(ARecovery, ThatLastedLeavesTheNextLossRecoveredAtOnce) {
    ResumeHarness h;
    h.hear_room = true;
    h.session->options.timings.recovery_lasting = 200ms;
    h.session->options.timings.backoff_delay = [](std::uint32_t) { return std::chrono::milliseconds(1h); };
    LogCapture lines{"rtc_engine", spdlog::level::info};
    h.listen();
    h.resume();
    ASSERT_TRUE(h.run_until([&] { return occurrences(lines.text(), "RtcEngine successfully recovered") == 1; }));
    const auto lasted = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < lasted) h.io.run_one_for(5ms);

    const auto from = h.heard->size();
    auto first_link = h.connector->last;
    first_link->end();
    ASSERT_TRUE(h.run_until([&] { return h.connector->last != first_link; }))
        << "the second loss was not resumed at once " << lines.text();
    proto::SignalResponse reconnected;
    reconnected.message.emplace<proto::signal_response::Reconnect>();
    h.connector->last->push(reconnected);
    ASSERT_TRUE(h.run_until([&] { return occurrences(lines.text(), "RtcEngine successfully recovered") == 2; }));
    EXPECT_EQ(occurrences(lines.text(), "resuming connection... attempt: 1"), 2u);
    EXPECT_EQ(lines.text().find("attempt: 2"), std::string::npos) << lines.text();
    EXPECT_EQ(lines.text().find("lost again right after its recovery"), std::string::npos)
        << "a loss after a recovery that lasted was taken for a quick one";
    const auto kinds = h.heard_kinds(from);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Resuming"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Resumed"), 1);
    h.close();
}

// The rtc_engine lines written since the capture held `from` characters.
bool logged_since(const LogCapture& lines, std::size_t from, std::string_view what) {
    const auto text = lines.text();
    return from <= text.size() && text.find(what, from) != std::string::npos;
}

// Has the harness's engine recover once, over a link that `h.connector->last` then is.
void recover_once(ResumeHarness& h, const LogCapture& lines) {
    h.listen();
    h.resume();
    ASSERT_TRUE(h.run_until([&] { return lines.count("RtcEngine successfully recovered") == 1; })) << lines.text();
}

// A loss right after a recovery: the room hears that the connection is being recovered
// as soon as it is lost, not once the pause is over (it would show the connection up
// meanwhile), and only once in the run: the first attempt does not tell it again. A
// server's leave that asks for a full reconnect makes it Restarting.
TEST(AQuickLoss, TellsTheRoomBeforeItsPauseAndOnceInTheRun) {
    static constexpr std::chrono::milliseconds pause{600};
    const struct {
        const char* name;
        Drop how;
        const char* told;
        const char* attempt;
    } cases[] = {
        {"stream ends", Drop::stream_ends, "Resuming", "resuming connection... attempt: 1"},
        {"leave to reconnect", Drop::leave_reconnect, "Restarting", "restarting connection... attempt: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeHarness h;
        h.hear_room = true;
        // The pause, and the back-off after the first attempt; the others go by at once.
        h.session->options.timings.backoff_delay = [](std::uint32_t n) {
            return n == 1 ? std::chrono::milliseconds(pause) : 1ms;
        };
        LogCapture lines{"rtc_engine", spdlog::level::info};
        recover_once(h, lines);
        if (::testing::Test::HasFatalFailure()) return;
        const auto from = h.heard->size();
        const auto logged = lines.text().size();
        auto link = h.connector->last;
        const auto lost = std::chrono::steady_clock::now();
        drop(*link, c.how);
        ASSERT_TRUE(h.run_until([&] { return h.heard_at(c.told, from).has_value(); }))
            << "the room never heard of the recovery " << lines.text();
        const auto told = *h.heard_at(c.told, from);
        ASSERT_TRUE(h.run_until([&] { return logged_since(lines, logged, c.attempt); })) << lines.text();
        const auto attempted = std::chrono::steady_clock::now();
        EXPECT_LT(told - lost, pause / 2) << "the room heard of the recovery only after the pause";
        EXPECT_GE(attempted - lost, pause) << "the loss right after a recovery was not paused for";

        if (c.how == Drop::stream_ends) {
            ASSERT_TRUE(h.run_until([&] { return h.connector->last != link; })) << lines.text();
            proto::SignalResponse reconnected;
            reconnected.message.emplace<proto::signal_response::Reconnect>();
            h.connector->last->push(reconnected);
            ASSERT_TRUE(h.run_until([&] { return lines.count("RtcEngine successfully recovered") == 2; }))
                << lines.text();
        } else {
            // Without a factory every restart fails: the run ends once its ten attempts are over.
            ASSERT_TRUE(h.run_until([&] {
                return logged_since(lines, logged, "failed to reconnect to the deruvur room");
            })) << lines.text();
        }
        const auto kinds = h.heard_kinds(from);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::string(c.told)), 1) << ::testing::PrintToString(kinds);
        h.close();
    }
}

// Every leave of the server asks for a retry now, and it is the server's drops that a
// quick loss's pause paces: a retry-now asked during the pause does not end it, and is
// not kept either, to cut short the back-off after the next failed attempt.
TEST(AQuickLoss, TakesARetryNowAskedDuringItsPauseWithoutEndingItOrKeepingIt) {
    static constexpr std::chrono::milliseconds pause{600};
    ResumeHarness h;
    h.hear_room = true;
    h.session->options.timings.backoff_delay = [](std::uint32_t) { return std::chrono::milliseconds(pause); };
    LogCapture lines{"rtc_engine", spdlog::level::debug};
    recover_once(h, lines);
    if (::testing::Test::HasFatalFailure()) return;
    const auto from = h.heard->size();
    const auto lost = std::chrono::steady_clock::now();
    h.connector->last->end();
    ASSERT_TRUE(h.run_until([&] { return h.heard_at("Resuming", from).has_value(); })) << lines.text();
    h.io.run_for(100ms);
    // Asked while a recovery runs, it also makes the next attempt a full one, which fails
    // here at once: there is no factory to join with.
    ASSERT_TRUE(h.session_tx->send(
        {session_event::Close{"test", proto::DisconnectReason::UnknownReason, 0, CloseAction::Resume, true}}));
    ASSERT_TRUE(h.run_until([&] { return lines.count("restarting connection... attempt: 1") == 1; })) << lines.text();
    const auto first = std::chrono::steady_clock::now();
    EXPECT_GE(first - lost, pause) << "the retry-now ended the pause";
    ASSERT_TRUE(h.run_until([&] { return lines.count("restarting connection... attempt: 2") == 1; })) << lines.text();
    const auto second = std::chrono::steady_clock::now();
    EXPECT_GE(second - first, pause) << "the back-off after the first attempt was cut short";
    EXPECT_EQ(lines.count("retry_now signalled"), 0u)
        << "the retry-now asked during the pause was kept for a later back-off";
    EXPECT_EQ(h.heard_kinds(from), (std::vector<std::string>{"Resuming", "Restarting"}));
    h.close();
}

// The close ends a quick loss's pause at once, however long it would last: the room
// hears the end, and no attempt follows.
TEST(AQuickLoss, IsEndedAtOnceByTheClose) {
    ResumeHarness h;
    h.hear_room = true;
    h.session->options.timings.backoff_delay = [](std::uint32_t) { return std::chrono::milliseconds(1h); };
    LogCapture lines{"rtc_engine", spdlog::level::info};
    recover_once(h, lines);
    if (::testing::Test::HasFatalFailure()) return;
    const auto from = h.heard->size();
    auto link = h.connector->last;
    link->end();
    ASSERT_TRUE(h.run_until([&] { return h.heard_at("Resuming", from).has_value(); })) << lines.text();
    h.io.run_for(50ms);
    const auto closing = std::chrono::steady_clock::now();
    h.close();  // by a deadline of 500 ms
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 250ms) << "the close waited for the pause";
    EXPECT_EQ(h.heard_kinds(from), (std::vector<std::string>{"Resuming", "Disconnected"}));
    EXPECT_EQ(h.connector->last, link) << "an attempt followed the close";
    EXPECT_EQ(lines.count("attempt: 1"), 1u) << lines.text();
    EXPECT_EQ(lines.count("did not end"), 0u) << lines.text();
}

// A loss right after a recovery, whose reconnect task waits for the gate (a request
// holds it) while the engine is closed: the close's wake-up is spent before the loop
// starts, so nothing could cut a pause short. The loop finds the engine closed and ends
// at once: the room hears nothing after the end, no pause is taken, and the close,
// which waits for the loop, ends as soon as the gate is free.
TEST(AQuickLoss, OnAnEngineClosedBeforeItsRecoveryStartsEndsThatRecoveryAtOnce) {
    ResumeHarness h;
    h.hear_room = true;
    h.session->options.timings.backoff_delay = [](std::uint32_t) { return std::chrono::milliseconds(1h); };
    LogCapture lines{"rtc_engine", spdlog::level::info};
    recover_once(h, lines);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<base::AsyncRwLock::ReadGuard> held;
    auto holding = base::spawn(h.io.get_executor(),
                               [](std::shared_ptr<RtcEngine> engine,
                                  std::optional<base::AsyncRwLock::ReadGuard>& held) -> asio::awaitable<void> {
                                   auto gate = co_await engine->wait_for_reconnect_gate();
                                   if (gate) held.emplace(std::move(*gate));
                               }(h.engine, held));
    ASSERT_TRUE(h.run_until([&] { return held.has_value(); })) << "the gate was not free after the recovery";
    const auto from = h.heard->size();
    h.connector->last->end();
    ASSERT_TRUE(h.run_until([&] { return lines.count("received session close") == 2; })) << lines.text();
    h.io.run_for(50ms);
    auto closing = base::spawn(h.io.get_executor(), [](std::shared_ptr<RtcEngine> engine) -> asio::awaitable<void> {
        co_await engine->close(proto::DisconnectReason::ClientInitiated, std::chrono::steady_clock::now() + 3s);
    }(h.engine));
    ASSERT_TRUE(h.run_until([&] { return h.heard_at("Disconnected", from).has_value(); })) << lines.text();
    held.reset();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.run_until([&] { return closing.is_finished(); })) << lines.text();
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 500ms) << "the close waited for a pause";
    h.io.run_for(50ms);
    EXPECT_EQ(h.heard_kinds(from), std::vector<std::string>{"Disconnected"});
    EXPECT_EQ(lines.count("lost again right after its recovery"), 0u) << lines.text();
    EXPECT_EQ(lines.count("did not end"), 0u) << lines.text();
    EXPECT_EQ(lines.count("attempt: 1"), 1u) << "an attempt was made on the closed engine " << lines.text();
    h.close();
}

TEST(AnAddTrackAsk, CancelledAndAskedAgainInTheSameTurnGoesOutAgain) {
    ResumeHarness h;
    h.start();
    auto first = base::spawn(h.io.get_executor(), h.engine->add_track(mic_request("mic")));
    ASSERT_TRUE(h.run_until([&] { return h.asked().size() == 1; })) << "the first ask never went out";

    auto twice = oru::test::run(h.io, h.engine->add_track(mic_request("mic")));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, EngineErrorKind::TrackAlreadyPublished);
    EXPECT_EQ(twice.error().text(), "internal error: track already published");
    EXPECT_EQ(h.asked().size(), 1u) << "a second ask of a waiting track was sent";

    first.cancel();
    auto again = base::spawn(h.io.get_executor(), h.engine->add_track(mic_request("mic")));
    ASSERT_TRUE(h.run_until([&] { return h.asked().size() == 2 || again.is_finished(); }));
    ASSERT_EQ(h.asked().size(), 2u) << "the ask after the cancel was not sent";
    auto cancelled = oru::test::run(h.io, first.join());
    EXPECT_FALSE(cancelled) << "the first ask ended without its cancel";

    proto::TrackInfo info;
    info.sid = "TR_mic";
    proto::SignalResponse published;
    published.message.emplace<proto::signal_response::TrackPublished>(
        proto::TrackPublishedResponse{"mic", std::move(info)});
    EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, std::move(published))));
    auto answered = oru::test::run(h.io, again.join());
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*answered) << answered->error().text();
    EXPECT_EQ((*answered)->info.sid, "TR_mic");
    h.close();
}

}  // namespace
}  // namespace oru::room::rtc_engine
