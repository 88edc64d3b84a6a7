// The engine's executor is shared with chat and every command: while the library's
// signalling thread is busy (a flood of candidates, a large description) the engine
// must not wait for it there, and what it hands over must still reach the library in
// the order it was given.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "log_capture.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

// A library with a signalling thread of its own, where its calls run; called from any
// other thread, each call waits until that thread has run it, as the real library's
// calls do. park() keeps the thread busy until release() or the given bound.
class BusyLibraryConnection final : public wb::testing::IdlePeerConnection {
public:
    // The thread ends before the counts its jobs write go.
    ~BusyLibraryConnection() override { thread_.reset(); }

    void park(std::chrono::milliseconds bound) { thread_->park(bound); }
    void release() { thread_->release(); }

    void post_to_library(std::move_only_function<void()> job) override { thread_->post(std::move(job)); }
    // Returns once every job handed over before has run and been let go of.
    void flush() const { thread_->flush(); }
    // For the library's other objects (its sections), which share its thread.
    const std::shared_ptr<wb::testing::BusyThread>& thread() const { return thread_; }

    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate>, Done done) override {
        call([this] {
            ++candidates;
            if (remote_descriptions == 0) ++candidates_before_remote;
        });
        done({});
    }
    void create_offer(const wb::RtcOfferAnswerOptions& options, SdpDone done) override {
        call([this] { ++offers; });
        IdlePeerConnection::create_offer(options, std::move(done));
    }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription>, Done done) override {
        call([this] { ++remote_descriptions; });
        done({});
    }
    std::uint32_t signaling_state() const override {
        return call([] { return 0u; });
    }
    std::uint32_t connection_state() const override {
        return call([] { return 0u; });
    }
    std::unique_ptr<bridge::SessionDescription> current_remote_description() const override {
        return call([this]() -> std::unique_ptr<bridge::SessionDescription> {
            if (remote_descriptions == 0) return nullptr;
            return std::make_unique<wb::testing::TextDescription>("v=0\r\n", 2);
        });
    }
    [[nodiscard]] std::expected<void, bridge::Failure> set_configuration(const bridge::Configuration&) override {
        call([this] { ++configurations; });
        return {};
    }
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override {
        return call([]() -> std::unique_ptr<bridge::SessionDescription> {
            return std::make_unique<wb::testing::TextDescription>("v=0\r\n", 0);
        });
    }
    // Refused, so that no transceiver objects are needed; what counts is where it ran.
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack>, const wb::RtpTransceiverInit&) override {
        call([this] { ++senders_added; });
        return std::unexpected(std::string("refused"));
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver_for_media(
        wb::MediaType, const wb::RtpTransceiverInit&) override {
        call([this] { ++sections_added; });
        return std::unexpected(std::string("refused"));
    }
    std::vector<std::shared_ptr<bridge::RtpTransceiver>> transceivers() const override {
        call([this] { ++sections_counted; });
        return {};
    }
    [[nodiscard]] std::expected<void, bridge::Failure> remove_track(std::shared_ptr<bridge::RtpSender>) override {
        call([this] { ++senders_removed; });
        return {};
    }
    void close() override {
        call([this] { ++closes; });
    }

    // Written on the library's thread only; read once it is idle.
    int candidates = 0;
    int candidates_before_remote = 0;
    int remote_descriptions = 0;
    int configurations = 0;
    int offers = 0;
    int senders_added = 0;
    int senders_removed = 0;
    int sections_added = 0;
    int closes = 0;
    mutable int sections_counted = 0;

private:
    template <typename F>
    auto call(F f) const -> std::invoke_result_t<F&> {
        return thread_->call(std::move(f));
    }

    std::shared_ptr<wb::testing::BusyThread> thread_ = std::make_shared<wb::testing::BusyThread>();
};

// A session on one connection over the busy library, its publisher's transport made.
class BusyLibrary : public ::testing::Test {
protected:
    BusyLibrary() {
        session->single_pc_active = true;
        session->publisher =
            std::make_unique<PeerTransport>(pc, proto::SignalTarget::Publisher, true, session->options.timings);
    }

    asio::io_context io;
    std::shared_ptr<BusyLibraryConnection> fake = std::make_shared<BusyLibraryConnection>();
    // The jobs hold the connection: the last of them is let go of on its thread before
    // the test lets go of it here.
    struct Flush {
        BusyLibraryConnection& fake;
        ~Flush() { fake.flush(); }
    } flush{*fake};
    std::pair<base::ChannelSender<DataChannelEvent>, base::ChannelReceiver<DataChannelEvent>> data_channel_events =
        base::make_channel<DataChannelEvent>();
    std::pair<base::ChannelSender<SessionEvent>, base::ChannelReceiver<SessionEvent>> session_events =
        base::make_channel<SessionEvent>();
    std::shared_ptr<RtcSession> session =
        std::make_shared<RtcSession>(io.get_executor(), data_channel_events.first, session_events.first);
    std::shared_ptr<wb::PeerObserverHandlers> handlers = std::make_shared<wb::PeerObserverHandlers>();
    wb::PeerConnection pc{handlers, fake};

    // Work of others posted meanwhile, which lets the library's thread go.
    void start_others_timer() {
        others_.start([this] {
            others_fired = true;
            fake->release();
        });
    }
    void expect_others_on_time(const char* what) { others_.expect_on_time(what); }
    wb::testing::OthersTimer others_{io};
    bool others_fired = false;
};

TEST_F(BusyLibrary, TheEnginesExecutorKeepsRunningWhileTheLibrarysThreadIsBusy) {
    auto& transport = *session->publisher;

    // Candidates that come before the remote description wait for it.
    constexpr int early = 3, trickled = 50;
    for (int i = 0; i < early; ++i)
        EXPECT_TRUE(oru::test::run(
            io, transport.add_ice_candidate(wb::IceCandidate(std::make_shared<wb::testing::LoopbackCandidate>()))));
    EXPECT_TRUE(oru::test::run(io, transport.set_remote_description(wb::SessionDescription(
                                       std::make_unique<wb::testing::TextDescription>("v=0\r\n", 2)))));

    constexpr auto busy_for = std::chrono::milliseconds(1500);
    fake->park(busy_for);
    bool engine_done = false;
    std::optional<std::expected<void, EngineError>> offered, configured;
    // Named, so that the references it holds outlive its coroutine.
    auto engine_work = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < trickled; ++i) {
            // Each call named, then awaited: g++ 12 destroys a temporary argument of a
            // coroutine twice when the call sits in a co_await expression.
            auto adding =
                transport.add_ice_candidate(wb::IceCandidate(std::make_shared<wb::testing::LoopbackCandidate>()));
            auto added = co_await std::move(adding);
            EXPECT_TRUE(added) << i;
        }
        (void)is_publisher_connected(*session);
        auto offering = transport.munge_offer_sdp({});
        offered = co_await std::move(offering);
        auto setting = set_configuration_off_runtime(pc, {}, session->options.timings.library_call);
        configured = co_await std::move(setting);
        engine_done = true;
    };
    asio::co_spawn(io, engine_work(), asio::detached);

    start_others_timer();
    io.restart();
    io.run_for(busy_for + oru::test::wait_bound);

    expect_others_on_time("candidates, a state, an offer, a configuration");

    ASSERT_TRUE(engine_done);
    // Every candidate reached the library, none before the remote description.
    EXPECT_EQ(fake->remote_descriptions, 1);
    EXPECT_EQ(fake->candidates, early + trickled);
    EXPECT_EQ(fake->candidates_before_remote, 0);
    // The offer was asked of the library (which makes none here), the configuration
    // given to it.
    ASSERT_TRUE(offered);
    EXPECT_FALSE(*offered);
    EXPECT_EQ(fake->offers, 1);
    ASSERT_TRUE(configured);
    EXPECT_TRUE(*configured);
    EXPECT_EQ(fake->configurations, 1);
}

// The debounced offer is being made (the library is slow to create it) when a sender
// is added and another negotiation asked for: the offer under way may not carry the new
// section, so one more offer follows.
TEST_F(BusyLibrary, ANegotiationAskedWhileTheDebouncedOfferIsMadeMakesAnotherOffer) {
    LogCapture lines("rtc_engine::rtc_session", spdlog::level::debug);
    const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
    const auto run_until = [&](const std::function<bool()>& done) {
        while (!done() && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
        return done();
    };
    fake->park(oru::test::wait_bound);
    io.restart();
    queue_negotiation(session);
    ASSERT_TRUE(run_until([&] { return lines.count("negotiating the publisher (debounced)") == 1; })) << lines.text();
    queue_negotiation(session);
    fake->release();
    EXPECT_TRUE(run_until([&] { return fake->thread()->call([&] { return fake->offers; }) == 2; }))
        << "the negotiation asked for during the offer was lost; " << lines.text();
}

struct AudioTrack final : bridge::MediaStreamTrack {
    std::string kind() const override { return "audio"; }
    std::string id() const override { return "mic"; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<wb::AudioSink>) override {}
    void remove_audio_sink(const wb::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<bridge::VideoSink>) override {}
    void remove_video_sink(const bridge::VideoSink*) override {}
};

struct NoTrackSender final : bridge::RtpSender {
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return nullptr; }
    wb::RtpParameters parameters() const override { return {}; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const wb::RtpParameters&) override { return {}; }
    void set_video_encoder_backend(wb::VideoEncoderBackend) override {}
};

// Publishing a track, taking it down, the sections the server asks for, the
// descriptions a resume reports and the tracks an answer brought, each while the
// library's thread is busy.
TEST_F(BusyLibrary, PublishingAndRecoveryDoNotHoldTheEnginesExecutor) {
    auto [engine, engine_events] =
        RtcEngine::start(io.get_executor(), session, std::move(session_events.second), session->options.timings);

    constexpr auto busy_for = std::chrono::milliseconds(1500);
    fake->park(busy_for);
    bool engine_done = false;
    std::optional<std::expected<wb::RtpTransceiver, EngineError>> sender;
    std::optional<std::expected<void, EngineError>> removed, sections;
    std::optional<SessionDescriptions> descriptions;
    auto engine_work = [&]() -> asio::awaitable<void> {
        auto creating = engine->create_sender(wb::MediaStreamTrack(std::make_shared<AudioTrack>()), {}, {"stream"});
        sender = co_await std::move(creating);
        auto removing = engine->remove_sender(wb::RtpSender(std::make_shared<NoTrackSender>()));
        removed = co_await std::move(removing);
        auto adding = session_add_recvonly_transceivers(session, 1, 0);
        sections = co_await std::move(adding);
        auto reading = session_descriptions(session);
        descriptions = co_await std::move(reading);
        auto synthesizing = session_synthesize_media_track(session, pc);
        co_await std::move(synthesizing);
        engine_done = true;
    };
    asio::co_spawn(io, engine_work(), asio::detached);

    start_others_timer();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + busy_for + oru::test::wait_bound;
    while (!engine_done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));

    expect_others_on_time("publishing");

    ASSERT_TRUE(engine_done);
    // Each call reached the library, and its answer came back to the caller.
    EXPECT_EQ(fake->senders_added, 1);
    ASSERT_TRUE(sender);
    EXPECT_FALSE(*sender);
    EXPECT_EQ(fake->senders_removed, 1);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    // The sections were counted against the bound before the sender and before the
    // asked-for sections were added, and the tracks an answer brought were looked for
    // once more.
    EXPECT_EQ(fake->sections_counted, 3);
    EXPECT_EQ(fake->sections_added, 1);
    ASSERT_TRUE(sections);
    EXPECT_FALSE(*sections);
    ASSERT_TRUE(descriptions);
    ASSERT_TRUE(descriptions->publisher_local);
    EXPECT_EQ(descriptions->publisher_local->to_string(), "v=0\r\n");
    EXPECT_FALSE(descriptions->publisher_remote);
    EXPECT_FALSE(descriptions->subscriber_local);
}

struct NamedStream final : bridge::MediaStream {
    explicit NamedStream(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio_tracks() const override { return {}; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video_tracks() const override { return {}; }
    std::string id_;
};

struct ArrivedReceiver final : bridge::RtpReceiver {
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return std::make_shared<AudioTrack>(); }
    wb::RtpParameters parameters() const override { return {}; }
    std::vector<std::shared_ptr<bridge::MediaStream>> streams() const override {
        return {std::make_shared<NamedStream>("PA_ann|TR_mic")};
    }
    void set_jitter_buffer_minimum_delay(std::optional<double>) override {}
};

// A remote track arrives while the library's thread is busy with something else: the
// section's mid, read where the library reported the track, travels with the event, so
// neither the session's handler nor the engine (nor the text of its events) asks the
// transceiver from the executor.
TEST_F(BusyLibrary, ARemoteTrackReachesTheEngineWithoutAskingTheBusyLibrary) {
    auto [engine, engine_events] =
        RtcEngine::start(io.get_executor(), session, std::move(session_events.second), session->options.timings);
    auto [rtc_tx, rtc_rx] = base::make_channel<RtcEvent>();
    CloseSender close;
    auto task = base::spawn(io.get_executor(), rtc_session_task(session, std::move(rtc_rx), close.subscribe()));

    // The library reports the track on its own thread, as the real one does.
    auto counts = std::make_shared<wb::testing::BusyCounts>();
    std::optional<wb::TrackEvent> reported;
    pc.on_track([&](wb::TrackEvent t) { reported = std::move(t); });
    fake->thread()->call([&] {
        handlers->on_track(std::make_shared<wb::testing::BusyTransceiver>(fake->thread(), counts, "4", nullptr,
                                                                          std::make_shared<ArrivedReceiver>()));
    });
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->mid, "4");
    EXPECT_EQ(counts->off_thread.load(), 0);

    fake->park(std::chrono::milliseconds(1500));
    ASSERT_TRUE(rtc_tx.send(
        {rtc_event::Track{std::move(reported->streams), std::move(reported->track), std::move(reported->transceiver),
                          proto::SignalTarget::Subscriber, std::move(reported->mid)}}));
    std::optional<EngineEvent> arrived;
    auto reading = [&]() -> asio::awaitable<void> {
        auto got = co_await engine_events.receive();
        if (got) arrived = std::move(*got);
    };
    asio::co_spawn(io, reading(), asio::detached);

    start_others_timer();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500) + oru::test::wait_bound;
    // The track may well arrive before the timer is due.
    while (!(arrived && others_fired) && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(10));

    expect_others_on_time("a remote track");
    EXPECT_EQ(counts->off_thread.load(), 0) << "the transceiver was asked for its mid from the executor";
    ASSERT_TRUE(arrived);
    const auto* track = std::get_if<se::MediaTrack>(&arrived->value);
    ASSERT_NE(track, nullptr) << arrived->debug();
    EXPECT_EQ(track->mid, "4");
    EXPECT_EQ(track->stream.id(), "PA_ann|TR_mic");
    close.fire();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    (void)task;
}

// Leaving: the transport's connection is ended on the library's thread, and the
// close resumes only once it has, so the engine reports the session left after it.
TEST_F(BusyLibrary, ClosingTheTransportDoesNotHoldTheEnginesExecutor) {
    constexpr auto busy_for = std::chrono::milliseconds(1500);
    fake->park(busy_for);
    bool closed = false;
    int closes_seen = -1;
    auto engine_work = [&]() -> asio::awaitable<void> {
        auto closing = session->publisher->close();
        co_await std::move(closing);
        // Read on the library's thread: the close ran there before the caller resumed.
        auto reading = pc.in_library([&](const wb::PeerConnection&) { return fake->closes; }, "closes");
        auto read = co_await std::move(reading);
        if (read) closes_seen = *read;
        closed = true;
    };
    asio::co_spawn(io, engine_work(), asio::detached);

    start_others_timer();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + busy_for + oru::test::wait_bound;
    while (!closed && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));

    expect_others_on_time("closing");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closes_seen, 1);
}

// A close while the library's thread is busy past every bound of the close's own (the
// connection's close alone would wait 15 s for it): the session's close still ends by
// its deadline, and the leave, kept its share of the time, reaches the server over a
// link where each write takes a while. Raced against a deadline the steps before it
// had used up, the leave's write would be cut off and the server would never see it.
TEST_F(BusyLibrary, ASessionCloseEndsByItsDeadlineAndStillLeavesWhileTheLibraryIsBusy) {
    using namespace std::chrono_literals;
    fake->park(std::chrono::seconds(20));
    auto link = std::make_shared<signal_client::testing::FakeConnection>();
    link->send_delay_ms = 300;
    auto inner = std::make_shared<signal_client::SignalClientInner>();
    auto [stream, messages] = signal_client::signal_stream_spawn(io.get_executor(), link);
    inner->state =
        signal_client::SignalLifecycleState{signal_client::SignalLifecycleState::Kind::Connected, std::move(stream)};
    auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
    auto no_task = []() -> asio::awaitable<void> { co_return; };
    session->signal_client =
        std::make_shared<signal_client::SignalClient>(inner, signal_tx, base::spawn(io.get_executor(), no_task()));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    auto closing = [&]() -> asio::awaitable<void> {
        co_await session_close(session, proto::DisconnectReason::ClientInitiated, start + 2s);
        closed = true;
    };
    asio::co_spawn(io, closing(), asio::detached);
    io.restart();
    const auto bound = start + oru::test::wait_bound;
    while (!closed && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::steady_clock::now() - start;
    link->end();
    fake->release();
    ASSERT_TRUE(closed) << "the close did not end";
    EXPECT_LT(took, 2300ms) << "the close outlasted its deadline";
    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u) << "the leave never reached the server";
    EXPECT_EQ(sent[0].message.index(), proto::signal_request::Leave);
    EXPECT_EQ(link->close_calls(), 1) << "the signalling was not closed";
}

// A channel whose state is asked of the library on its thread, as the real channel's is.
class BusyStateChannel final : public bridge::DataChannel {
public:
    explicit BusyStateChannel(std::shared_ptr<wb::testing::BusyThread> thread) : thread_(std::move(thread)) {}
    void register_observer(std::shared_ptr<bridge::DataChannelObserver> o) override { observer = std::move(o); }
    bool send(std::span<const std::uint8_t>, bool) override {
        return thread_->call([] { return true; });
    }
    std::uint32_t state() const override {
        if (!thread_->on_thread()) ++asked_off_thread;
        return thread_->call([this] { return open ? 1u : 0u; });
    }
    std::int32_t id() const override { return 0; }
    std::string label() const override { return "_reliable"; }

    std::shared_ptr<bridge::DataChannelObserver> observer;
    bool open = false;  // the library's thread only
    mutable std::atomic<int> asked_off_thread{0};

private:
    std::shared_ptr<wb::testing::BusyThread> thread_;
};

// Data published while the library is busy first checks that the publisher's channel is
// open: as the library last reported it, so the engine's executor goes on meanwhile.
TEST_F(BusyLibrary, AnOpenChannelIsSeenWithoutAskingTheBusyLibrary) {
    auto channel = std::make_shared<BusyStateChannel>(fake->thread());
    session->reliable_dc = wb::DataChannel::wrap(channel);
    // The library reports the channel open and the connection up, from its thread.
    fake->thread()->call([&] {
        channel->open = true;
        channel->observer->on_state_change(1, 0);
        handlers->on_connection_change(static_cast<std::uint32_t>(wb::PeerConnectionState::Connected));
    });
    asio::post(session->strand(), [this] { session->state().publisher_negotiation_requested = true; });
    const int asked_before = channel->asked_off_thread;

    constexpr auto busy_for = std::chrono::milliseconds(1500);
    fake->park(busy_for);
    std::optional<std::expected<void, EngineError>> ready;
    auto engine_work = [&]() -> asio::awaitable<void> {
        auto waiting = ensure_publisher_connected(session, DataPacketKind::Reliable);
        ready = co_await std::move(waiting);
    };
    asio::co_spawn(io, engine_work(), asio::detached);

    start_others_timer();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + busy_for + oru::test::wait_bound;
    while ((!ready || !others_fired) && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(10));

    expect_others_on_time("a data channel's state");
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);
    EXPECT_EQ(channel->asked_off_thread, asked_before);
}

}  // namespace
}  // namespace oru::room::rtc_engine
