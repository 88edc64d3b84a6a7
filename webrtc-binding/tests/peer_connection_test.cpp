#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/base/task.hpp"
#include "oru/webrtc_binding/ice_credentials.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "support/busy_library.hpp"
#include "support/idle_peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- Failure texts --------------------------------------------------------------------

TEST(RtcErrorText, DecodesTheBridgeHeader) {
    struct Case {
        std::string text;
        std::uint32_t type;
        std::uint32_t detail;
        bool sctp;
        std::uint16_t code;
        std::string message;
        wb::RtcErrorKind kind;
    };
    const Case cases[] = {
        {"00000006"
         "00000000"
         "00"
         "0000"
         "m",
         6, 0, false, 0, "m", wb::RtcErrorKind::InvalidState},
        {"0000000a"
         "00000000"
         "00"
         "0000"
         "m",
         10, 0, false, 0, "m", wb::RtcErrorKind::Internal},
        {"00000006"
         "00000000"
         "00"
         "0000",
         6, 0, false, 0, "", wb::RtcErrorKind::InvalidState},  // exactly 22
        {"00000006"
         "00000000"
         "00"
         "000",
         0, 0, false, 0, "000000060000000000000", wb::RtcErrorKind::Internal},
        {"0000000g000000000000000m", 0, 0, false, 0, "0000000g000000000000000m", wb::RtcErrorKind::Internal},
        {"0000000c"
         "00000009"
         "00"
         "0000"
         "x",
         0, 0, false, 0, "x", wb::RtcErrorKind::Internal},  // type 12, detail 9
        {"0000000A"
         "00000003"
         "01"
         "1234"
         "msg",
         10, 3, true, 0x1234, "msg", wb::RtcErrorKind::Internal},
        {"+0000006"
         "00000000"
         "02"
         "0000"
         "msg",
         6, 0, false, 0, "msg", wb::RtcErrorKind::InvalidState},
        {"no header at all, a plain engine text", 0, 0, false, 0, "no header at all, a plain engine text",
         wb::RtcErrorKind::Internal},
    };
    for (const auto& c : cases) {
        const auto e = wb::decode_rtc_error(c.text);
        EXPECT_EQ(e.error_type, c.type) << c.text;
        EXPECT_EQ(e.error_detail, c.detail) << c.text;
        EXPECT_EQ(e.has_sctp_cause_code, c.sctp) << c.text;
        EXPECT_EQ(e.sctp_cause_code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(wb::reduce_rtc_error(e).kind, c.kind) << c.text;
    }
}

TEST(RtcErrorText, WriteAndDecodeAgree) {
    const wb::BridgeRtcError error{7, "refused", 2, true, 513};
    EXPECT_EQ(wb::write_rtc_error(error),
              "000000070000000201"
              "0201refused");
    const auto back = wb::decode_rtc_error(wb::write_rtc_error(error));
    EXPECT_EQ(back.error_type, 7U);
    EXPECT_EQ(back.error_detail, 2U);
    EXPECT_TRUE(back.has_sctp_cause_code);
    EXPECT_EQ(back.sctp_cause_code, 513);
    EXPECT_EQ(back.message, "refused");
    EXPECT_EQ((wb::RtcError{wb::RtcErrorKind::InvalidState, "x"}).debug(),
              "RtcError { error_type: InvalidState, message: \"x\" }");
}

TEST(SdpParseErrorText, DecodesLineAndDescription) {
    const std::pair<std::string, wb::SdpParseError> cases[] = {
        {"00000000everything is description", {"", "everything is description"}},
        {"00000005a=bcdbad line", {"a=bcd", "bad line"}},
        {"0000000Aa=01234567", {"a=01234567", ""}},
        {"0000000aa=01234567more", {"a=01234567", "more"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(wb::decode_sdp_parse_error(text), expected) << text;
    EXPECT_EQ(wb::decode_sdp_parse_error("00000005a=bcdbad line").text(), "Failed to parse sdp: a=bcd - bad line");
    const wb::SdpParseError e{"line", "why"};
    EXPECT_EQ(wb::decode_sdp_parse_error(wb::write_sdp_parse_error(e)), e);
}

TEST(SdpParseErrorTextDeathTest, MalformedTextsAreFatal) {
    for (const char* text : {"0000", "0000000z", "00000009short"}) EXPECT_DEATH(wb::decode_sdp_parse_error(text), "");
}

TEST(SdpTypeText, PrintsAndParsesExactly) {
    for (auto t : {wb::SdpType::Offer, wb::SdpType::PrAnswer, wb::SdpType::Answer, wb::SdpType::Rollback})
        EXPECT_EQ(wb::parse_sdp_type(wb::sdp_type_text(t)), t);
    for (const char* bad : {"Offer", "answer ", "", "ANSWER"}) {
        auto parsed = wb::parse_sdp_type(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error(), "invalid SdpType");
    }
}

TEST(OfferAnswerOptions, OffersSendExplicitCountsAndAnswersTheDefaults) {
    auto offer = wb::RtcOfferAnswerOptions::for_offer({.ice_restart = true});
    EXPECT_EQ(offer.offer_to_receive_audio, 0);
    EXPECT_EQ(offer.offer_to_receive_video, 0);
    EXPECT_TRUE(offer.ice_restart);
    EXPECT_TRUE(offer.voice_activity_detection);
    EXPECT_TRUE(offer.use_rtp_mux);
    EXPECT_EQ(offer.num_simulcast_layers, 1);
    auto all = wb::RtcOfferAnswerOptions::for_offer({true, true, true});
    EXPECT_EQ(all.offer_to_receive_audio, 1);
    EXPECT_EQ(all.offer_to_receive_video, 1);
    auto answer = wb::RtcOfferAnswerOptions::for_answer({});
    EXPECT_EQ(answer.offer_to_receive_audio, -1);
    EXPECT_EQ(answer.offer_to_receive_video, -1);
    EXPECT_FALSE(answer.ice_restart);
}

TEST(BitrateSettingsForTheEngine, CapsAtTheLargestSignedValue) {
    const auto b = wb::BridgeBitrateSettings::from({std::nullopt, 0, 3'000'000'000ULL});
    EXPECT_EQ(b.min_bitrate_bps, std::nullopt);
    EXPECT_EQ(b.start_bitrate_bps, 0);
    EXPECT_EQ(b.max_bitrate_bps, 2147483647);
}

TEST(ConfigurationForTheEngine, TransportTypeIsOneHigher) {
    const std::pair<wb::IceTransportsType, std::uint32_t> cases[] = {
        {wb::IceTransportsType::Relay, 1}, {wb::IceTransportsType::NoHost, 2}, {wb::IceTransportsType::All, 3}};
    for (auto [type, engine] : cases) {
        wb::RtcConfiguration c;
        c.ice_transport_type = type;
        c.ice_servers.push_back({{"turn:x"}, "u", "p"});
        const auto out = bridge::Configuration::from(std::move(c));
        EXPECT_EQ(out.ice_transport_type, engine);
        ASSERT_EQ(out.ice_servers.size(), 1U);
        EXPECT_EQ(out.ice_servers[0].urls[0], "turn:x");
    }
}

TEST(FmtpLine, PairsBecomeALineAndBack) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Pairs plain = {{"minptime", "10"}, {"useinbandfec", "1"}};
    EXPECT_EQ(wb::fmtp_line_from(plain), "minptime=10;useinbandfec=1");
    EXPECT_EQ(wb::fmtp_line_from({{"", "x"}, {"k", "v"}}), "x;k=v");
    EXPECT_EQ(wb::fmtp_line_from({{"k", ""}}), "k=");

    struct Case {
        std::string_view line;
        Pairs pairs;
    };
    const Case cases[] = {
        {"minptime=10;useinbandfec=1", plain},
        {"", {{"", ""}}},
        {"a=1;b=2;", {{"a", "1"}, {"b", "2"}, {"", ""}}},
        {"a;;b=", {{"", "a"}, {"", ""}, {"b", ""}}},
        // Two equals signs keep only the text before the first, as a value.
        {"x=1=2", {{"", "x"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(wb::fmtp_parameters_from(c.line), c.pairs) << c.line;
}

TEST(CodecMimeType, SplitsIntoKindAndName) {
    auto vp8 = wb::split_codec_mime_type("video/VP8");
    EXPECT_EQ(vp8.kind, wb::MediaType::Video);
    EXPECT_EQ(vp8.name, "VP8");
    auto opus = wb::split_codec_mime_type("audio/opus/extra");
    EXPECT_EQ(opus.kind, wb::MediaType::Audio);
    EXPECT_EQ(opus.name, "opus");
    EXPECT_DEATH((void)wb::split_codec_mime_type("Video/VP8"), "invalid media type");
    EXPECT_DEATH((void)wb::split_codec_mime_type("data/x"), "invalid media type");
    EXPECT_DEATH((void)wb::split_codec_mime_type("video"), "fatal internal error");
}

TEST(EnginePriority, OnlyTheFourKnownValues) {
    EXPECT_EQ(wb::priority_from_engine(0), wb::Priority::VeryLow);
    EXPECT_EQ(wb::priority_from_engine(3), wb::Priority::High);
    EXPECT_DEATH((void)wb::priority_from_engine(4), "unknown Priority");
    EXPECT_DEATH((void)wb::priority_from_engine(-1), "unknown Priority");
}

// ---- Handler slots and events -----------------------------------------------------------

TEST(PeerEvents, HandlersReplaceClearAndCheckStates) {
    wb::PeerObserverHandlers handlers;
    handlers.on_connection_change(9);  // no handler: dropped, not examined
    std::vector<wb::PeerConnectionState> seen;
    auto token = std::make_shared<int>(0);
    handlers.connection_change.set([&seen, token](wb::PeerConnectionState s) { seen.push_back(s); });
    EXPECT_EQ(token.use_count(), 2);
    for (std::uint32_t s = 0; s <= 5; ++s) handlers.on_connection_change(s);
    EXPECT_EQ(seen.size(), 6U);
    EXPECT_EQ(seen.back(), wb::PeerConnectionState::Closed);
    handlers.connection_change.set([&seen](wb::PeerConnectionState) { seen.clear(); });
    EXPECT_EQ(token.use_count(), 1);  // the old handler is destroyed when replaced
    handlers.connection_change.set(nullptr);
    handlers.on_connection_change(2);
    EXPECT_EQ(seen.size(), 6U);

    // Only the standardized ICE event feeds the ICE slot.
    int ice = 0;
    handlers.ice_connection_change.set([&ice](wb::IceConnectionState) { ++ice; });
    handlers.on_ice_connection_change(2);
    handlers.on_standardized_ice_connection_change(2);
    EXPECT_EQ(ice, 1);
}

// Withdrawn local candidates reach the handler set through the connection, whole and
// in the engine's order; an empty withdrawal is no change and reaches nobody.
TEST(PeerEvents, WithdrawnLocalCandidatesReachTheirHandler) {
    auto handlers = std::make_shared<wb::PeerObserverHandlers>();
    wb::PeerConnection pc(handlers, std::make_shared<wb::testing::IdlePeerConnection>());
    const std::vector<wb::Candidate> gone{{"10.77.0.2", 40123, "udp", "local"}, {"10.77.0.2", 9, "tcp", "local"}};
    handlers->on_ice_candidates_removed(gone);  // no handler yet: dropped
    std::vector<std::vector<wb::Candidate>> seen;
    pc.on_ice_candidates_removed([&seen](std::vector<wb::Candidate> removed) { seen.push_back(std::move(removed)); });
    handlers->on_ice_candidates_removed({});
    handlers->on_ice_candidates_removed(gone);
    ASSERT_EQ(seen.size(), 1U);
    ASSERT_EQ(seen[0].size(), 2U);
    EXPECT_EQ(seen[0][0].address, "10.77.0.2");
    EXPECT_EQ(seen[0][0].port, 40123);
    EXPECT_EQ(seen[0][1].protocol, "tcp");
    EXPECT_EQ(seen[0][1].type, "local");
    pc.on_ice_candidates_removed(nullptr);
    handlers->on_ice_candidates_removed(gone);
    EXPECT_EQ(seen.size(), 1U);
}

// The engine raises events on its own threads: what a handler throws stops in the slot,
// and the handler stays for the next event.
TEST(PeerEvents, AThrowingHandlerDoesNotUnwindIntoTheEngine) {
    wb::PeerObserverHandlers handlers;
    int calls = 0;
    handlers.connection_change.set([&calls](wb::PeerConnectionState) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    handlers.signaling_change.set([](wb::SignalingState) { throw 7; });
    EXPECT_NO_THROW(handlers.on_connection_change(2));
    EXPECT_NO_THROW(handlers.on_connection_change(3));
    EXPECT_NO_THROW(handlers.on_signaling_change(0));
    EXPECT_EQ(calls, 2);
    wb::DataChannelHandlers channel;
    channel.message.set([](const wb::DataChannelMessage&) { throw std::logic_error("bad message"); });
    const std::uint8_t byte = 1;
    EXPECT_NO_THROW(channel.on_message({&byte, 1}, true));
}

// Read without asking the engine: the states as last reported, handler or not.
TEST(PeerEvents, TheLastReportedStatesAreKeptWithOrWithoutAHandler) {
    auto handlers = std::make_shared<wb::PeerObserverHandlers>();
    wb::PeerConnection pc(handlers, std::make_shared<wb::testing::IdlePeerConnection>());
    EXPECT_EQ(pc.reported_connection_state(), wb::PeerConnectionState::New);
    EXPECT_EQ(pc.reported_signaling_state(), wb::SignalingState::Stable);
    handlers->on_connection_change(2);
    handlers->on_signaling_change(1);
    EXPECT_EQ(pc.reported_connection_state(), wb::PeerConnectionState::Connected);
    EXPECT_EQ(pc.reported_signaling_state(), wb::SignalingState::HaveLocalOffer);
    pc.on_connection_change([](wb::PeerConnectionState) {});
    handlers->on_connection_change(5);
    EXPECT_EQ(pc.reported_connection_state(), wb::PeerConnectionState::Closed);
    pc.on_connection_change(nullptr);
    handlers->on_connection_change(9);  // unknown, no handler: dropped, the last one stays
    handlers->on_signaling_change(9);
    EXPECT_EQ(pc.reported_connection_state(), wb::PeerConnectionState::Closed);
    EXPECT_EQ(pc.reported_signaling_state(), wb::SignalingState::HaveLocalOffer);
}

TEST(PeerEventsDeathTest, UnknownStateWithAHandlerIsFatal) {
    wb::PeerObserverHandlers handlers;
    handlers.connection_change.set([](wb::PeerConnectionState) {});
    EXPECT_DEATH(handlers.on_connection_change(6), "unknown PeerConnectionState");
}

// The engine raises some events from inside the calls a handler makes, on the thread
// delivering (closing reports Closed). Such an event reaches the same handler at once;
// an event from another thread still waits until the delivery under way is over.
TEST(PeerEvents, AnEventRaisedInsideItsOwnHandlerReachesItAndOthersWait) {
    wb::PeerObserverHandlers handlers;
    std::vector<int> seen;  // states, and -1 where the failing delivery returns
    std::thread other;
    std::atomic<bool> other_started{false};
    handlers.connection_change.set([&](wb::PeerConnectionState state) {
        seen.push_back(static_cast<int>(state));
        if (state != wb::PeerConnectionState::Failed) return;
        other = std::thread([&] {
            other_started = true;
            handlers.on_connection_change(1);
        });
        while (!other_started) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);  // time for the other thread to get in, were it let in
        handlers.on_connection_change(5);   // as closing from here would report it
        seen.push_back(-1);
    });
    auto failing = std::async(std::launch::async, [&] { handlers.on_connection_change(4); });
    if (failing.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "an event raised inside its own handler never returned";
        std::fflush(stdout);
        std::_Exit(1);  // the delivering thread is stuck for good
    }
    other.join();
    EXPECT_EQ(seen, (std::vector<int>{4, 5, -1, 1}));
}

// A handler set from inside an event on the thread delivering that slot (a handler that
// clears or replaces its own slot on the closed state its close raised, or another
// slot's handler raised inside it doing so) does not wait for the delivery it is part
// of: it takes the events after it at once, and the handler it replaced is destroyed
// once the outermost delivery has returned.
TEST(PeerEvents, AHandlerSetInsideADeliveryOfItsSlotTakesTheEventsAfterIt) {
    for (const bool from_other_slot : {false, true}) {
        SCOPED_TRACE(from_other_slot ? "set by another slot's handler" : "set by its own handler");
        wb::PeerObserverHandlers handlers;
        std::vector<int> seen;
        auto first_alive = std::make_shared<int>(0);
        std::weak_ptr<int> first_gone = first_alive;
        bool alive_after_set = false;
        const auto replace = [&] {
            handlers.connection_change.set(
                [&](wb::PeerConnectionState state) { seen.push_back(100 + static_cast<int>(state)); });
            alive_after_set = !first_gone.expired();
        };
        if (from_other_slot) handlers.signaling_change.set([&](wb::SignalingState) { replace(); });
        handlers.connection_change.set([&, keep = std::move(first_alive)](wb::PeerConnectionState state) {
            seen.push_back(static_cast<int>(state));
            if (state != wb::PeerConnectionState::Failed) {
                if (!from_other_slot) replace();
                return;
            }
            if (from_other_slot)
                handlers.on_signaling_change(5);  // closed, as closing from here reports it
            else
                handlers.on_connection_change(5);
            handlers.on_connection_change(5);  // after the set: the new handler's
            seen.push_back(first_gone.expired() ? -2 : -1);
        });
        auto failing = std::async(std::launch::async, [&] { handlers.on_connection_change(4); });
        if (failing.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "a handler set inside a delivery of its slot never returned";
            std::fflush(stdout);
            std::_Exit(1);  // the delivering thread is stuck for good
        }
        EXPECT_TRUE(alive_after_set) << "the replaced handler was destroyed while it ran";
        EXPECT_TRUE(first_gone.expired()) << "the replaced handler was kept after the delivery";
        handlers.on_connection_change(1);
        const std::vector<int> expected =
            from_other_slot ? std::vector<int>{4, 105, -1, 101} : std::vector<int>{4, 5, 105, -1, 101};
        EXPECT_EQ(seen, expected);
    }
}

// The last holder of a handler block destroys the handlers still installed in slot
// order, whatever order they were installed in.
TEST(HandlerBlocks, DestroyTheirHandlersInSlotOrder) {
    struct Mark {
        Mark(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
        Mark(Mark&& other) noexcept : log(std::exchange(other.log, nullptr)), name(std::move(other.name)) {}
        ~Mark() {
            if (log) log->push_back(name);
        }
        std::vector<std::string>* log;
        std::string name;
    };
    std::vector<std::string> gone;
    const auto handler = [&gone](const char* name) { return [mark = Mark(&gone, name)](auto&&...) {}; };
    {
        auto pc = std::make_shared<wb::PeerObserverHandlers>();
        pc->track.set(handler("track"));
        pc->ice_candidate.set(handler("ice_candidate"));
        pc->signaling_change.set(handler("signaling_change"));
        pc->connection_change.set(handler("connection_change"));
        pc->negotiation_needed.set(handler("negotiation_needed"));
        pc->data_channel.set(handler("data_channel"));
        pc->ice_gathering_change.set(handler("ice_gathering_change"));
        pc->ice_candidate_error.set(handler("ice_candidate_error"));
        pc->ice_connection_change.set(handler("ice_connection_change"));
        pc->ice_candidates_removed.set(handler("ice_candidates_removed"));
    }
    EXPECT_EQ(gone,
              (std::vector<std::string>{"connection_change", "data_channel", "ice_candidate", "ice_candidate_error",
                                        "ice_candidates_removed", "ice_connection_change", "ice_gathering_change",
                                        "negotiation_needed", "signaling_change", "track"}));
    gone.clear();
    {
        auto channel = std::make_shared<wb::DataChannelHandlers>();
        channel->buffered_amount_change.set(handler("buffered_amount_change"));
        channel->state_change.set(handler("state_change"));
        channel->message.set(handler("message"));
    }
    EXPECT_EQ(gone, (std::vector<std::string>{"state_change", "message", "buffered_amount_change"}));
}

// ---- Asynchronous calls against a hand-made bridge ------------------------------------

namespace {

struct FakeConnection final : wb::testing::IdlePeerConnection {
    std::mutex mutex;
    std::optional<wb::RtcOfferAnswerOptions> last_options;
    SdpDone sdp_done;
    Done done;
    int calls = 0;  // engine calls received, for waiting on the next one

    void create_offer(const wb::RtcOfferAnswerOptions& o, SdpDone d) override {
        std::lock_guard lock(mutex);
        last_options = o;
        sdp_done = std::move(d);
        ++calls;
    }
    void create_answer(const wb::RtcOfferAnswerOptions& o, SdpDone d) override { create_offer(o, std::move(d)); }
    void set_local_description(std::unique_ptr<bridge::SessionDescription>, Done d) override { keep(std::move(d)); }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription>, Done d) override { keep(std::move(d)); }
    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate>, Done d) override { keep(std::move(d)); }
    void get_stats(StatsDone d) override { d(stats_report); }
    std::string stats_report = "[{\"id\":\"x\",\"type\":\"peer-connection\",\"timestamp\":1,\"dataChannelsOpened\":2}]";
    void keep(Done d) {
        std::lock_guard lock(mutex);
        done = std::move(d);
        ++calls;
    }
    int calls_so_far() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::uint32_t signaling_state() const override { return 6; }
    std::uint32_t connection_state() const override { return 2; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_bitrate(const wb::BridgeBitrateSettings&) override {
        return std::unexpected(wb::write_rtc_error({6, "closed"}));
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::DataChannel>, bridge::Failure> create_data_channel(
        const std::string&, const wb::DataChannelInit&) override {
        return std::unexpected(std::string("plain text"));
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpSender>, bridge::Failure> add_track(
        std::shared_ptr<bridge::MediaStreamTrack>, const std::vector<std::string>&) override {
        return std::unexpected(std::string());
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack>, const wb::RtpTransceiverInit&) override {
        return std::unexpected(std::string());
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver_for_media(
        wb::MediaType, const wb::RtpTransceiverInit&) override {
        return std::unexpected(std::string());
    }
};

struct FakeDescription final : bridge::SessionDescription {
    std::uint32_t type() const override { return 2; }
    std::string to_string() const override { return "v=0"; }
    std::unique_ptr<bridge::SessionDescription> clone() const override { return std::make_unique<FakeDescription>(); }
};

struct Loop {
    asio::io_context io;
    template <typename T>
    std::future<std::optional<T>> start(asio::awaitable<T> task) {
        return asio::co_spawn(
            io,
            [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); },
            asio::use_future);
    }
    // Runs the ready handlers until the engine has received one more call (bounded).
    void poll_until_called(FakeConnection& fake, int before) {
        for (int i = 0; i < 2000 && fake.calls_so_far() == before; ++i) {
            if (io.stopped()) io.restart();  // a poll that ran out of work leaves the loop stopped
            io.poll();
            if (fake.calls_so_far() == before) std::this_thread::sleep_for(1ms);  // bounded wait for the call
        }
        if (io.stopped()) io.restart();
    }
    // Runs the loop until the future is ready (the engine side completes from another thread).
    template <typename T>
    T finish(std::future<std::optional<T>>& f) {
        auto work = asio::make_work_guard(io);
        std::thread t([&] { io.run(); });
        const bool ready = f.wait_for(10s) == std::future_status::ready;
        work.reset();
        io.stop();
        t.join();
        io.restart();
        EXPECT_TRUE(ready);
        return *f.get();
    }
};

}  // namespace

TEST(PeerConnectionCalls, CompletionsFromAnotherThreadAndTheirErrors) {
    auto fake = std::make_shared<FakeConnection>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    Loop loop;

    // An offer completed from an engine thread.
    auto offer = loop.start(pc.create_offer({.offer_to_receive_audio = true}));
    loop.poll_until_called(*fake, 0);
    ASSERT_TRUE(fake->last_options.has_value());
    EXPECT_EQ(fake->last_options->offer_to_receive_audio, 1);
    EXPECT_EQ(fake->last_options->offer_to_receive_video, 0);
    std::thread engine([&] { fake->sdp_done(std::make_unique<FakeDescription>()); });
    auto made = loop.finish(offer);
    engine.join();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->sdp_type(), wb::SdpType::Answer);
    EXPECT_EQ(made->debug(), "SessionDescription { sdp_type: Answer }");

    // The engine's error types reduce: 6 is InvalidState, 0 on an error path is Internal.
    for (auto [type, kind] :
         {std::pair{6U, wb::RtcErrorKind::InvalidState}, std::pair{0U, wb::RtcErrorKind::Internal}}) {
        const int before = fake->calls_so_far();
        auto answer = loop.start(pc.create_answer({}));
        loop.poll_until_called(*fake, before);
        EXPECT_EQ(fake->last_options->offer_to_receive_audio, -1);
        fake->sdp_done(std::unexpected(wb::BridgeRtcError{type, "no"}));
        auto failed = loop.finish(answer);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), (wb::RtcError{kind, "no"}));
    }

    // A description call: type 0 is success whatever the message says.
    const int before_set = fake->calls_so_far();
    auto set = loop.start(pc.set_remote_description(wb::SessionDescription(std::make_unique<FakeDescription>())));
    loop.poll_until_called(*fake, before_set);
    fake->done(wb::BridgeRtcError{0, "ignored"});
    EXPECT_TRUE(loop.finish(set).has_value());
}

TEST(PeerConnectionCalls, DroppedCompletionIsCancelledAndASilentEngineTimesOut) {
    auto fake = std::make_shared<FakeConnection>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    Loop loop;
    auto set = loop.start(pc.set_remote_description(wb::SessionDescription(std::make_unique<FakeDescription>())));
    loop.io.poll();
    {
        std::lock_guard lock(fake->mutex);
        fake->done = nullptr;
    }
    auto cancelled = loop.finish(set);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), (wb::RtcError{wb::RtcErrorKind::Internal, "set_remote_description cancelled"}));

    // The engine keeps the completion but never answers: the bound ends the wait, and
    // the late answer finds nobody and is dropped.
    auto slow = loop.start(pc.set_local_description(wb::SessionDescription(std::make_unique<FakeDescription>()), 50ms));
    auto timed_out = loop.finish(slow);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message, "set_local_description timed out");
    fake->done(wb::BridgeRtcError{});

    // Statistics are read into the protocol's records.
    auto stats = loop.start(pc.get_stats());
    auto report = loop.finish(stats);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    ASSERT_EQ(report->size(), 1U);
    EXPECT_TRUE(std::holds_alternative<oru::model::rtc_stats::PeerConnectionStats>((*report)[0]));
    // A report without objects arrives as no text at all: an empty list, not an error.
    fake->stats_report.clear();
    auto empty_stats = loop.start(pc.get_stats());
    auto none = loop.finish(empty_stats);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_TRUE(none->empty());

    // Synchronous failures are decoded from the failure text.
    auto bitrate = pc.set_bitrate({});
    ASSERT_FALSE(bitrate.has_value());
    EXPECT_EQ(bitrate.error(), (wb::RtcError{wb::RtcErrorKind::InvalidState, "closed"}));
    auto channel = pc.create_data_channel("x", {});
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error(), (wb::RtcError{wb::RtcErrorKind::Internal, "plain text"}));
    EXPECT_EQ(pc.connection_state(), wb::PeerConnectionState::Connected);
    EXPECT_DEATH((void)pc.signaling_state(), "unknown SignalingState");
}

// A handler stuck in an engine call that never answers must not hold its task: a
// watchdog that cancels the task gets it back at once, long before the call's bound.
namespace {
// Parameters live in the coroutine's frame, so these outlive the statement that starts them.
asio::awaitable<bool> answer_forever(const wb::PeerConnection& pc) {
    auto answer = co_await pc.create_answer({}, 1h);
    co_return answer.has_value();
}
asio::awaitable<bool> apply_forever(const wb::PeerConnection& pc) {
    auto set = co_await pc.set_remote_description(wb::SessionDescription(std::make_unique<FakeDescription>()), 1h);
    co_return set.has_value();
}
}  // namespace

TEST(PeerConnectionCalls, CancellingTheWaiterEndsAnUnansweredCallAtOnce) {
    auto fake = std::make_shared<FakeConnection>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    Loop loop;
    for (int which = 0; which < 2; ++which) {
        const int before = fake->calls_so_far();
        auto waiter = oru::base::spawn(loop.io.get_executor(), which == 0 ? answer_forever(pc) : apply_forever(pc));
        loop.poll_until_called(*fake, before);
        ASSERT_EQ(fake->calls_so_far(), before + 1) << which;
        const auto start = std::chrono::steady_clock::now();
        waiter.cancel();
        auto joined = loop.start(waiter.join());
        auto outcome = loop.finish(joined);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << which;
        ASSERT_FALSE(outcome.has_value()) << which << ": the call completed instead of being cancelled";
        EXPECT_EQ(outcome.error().kind, oru::base::TaskError::Kind::cancelled) << which;
    }
    // The engine's late answers find nobody waiting and are dropped.
    fake->sdp_done(std::make_unique<FakeDescription>());
    fake->done(wb::BridgeRtcError{});
}

// ---- Calls handed to the library's own thread -------------------------------------------

namespace {

// A library whose signalling thread runs the jobs handed to it only when the test says:
// a thread kept busy (a flood) while the caller's side goes on or ends.
struct HeldLibrary final : wb::testing::IdlePeerConnection {
    std::mutex mutex;
    std::vector<std::move_only_function<void()>> jobs;
    void post_to_library(std::move_only_function<void()> job) override {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    std::size_t held() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    // Runs, then lets go of, every job handed over so far, on a thread of its own.
    void run_held() {
        std::vector<std::move_only_function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(jobs);
        }
        std::thread library([&] {
            for (auto& job : taken) job();
            taken.clear();
        });
        library.join();
    }
};

// Counts how often a caller got its answer and how many callers' frames are gone.
struct Callers {
    std::atomic<int> answered{0}, gone{0};
    struct Frame {
        Callers& c;
        ~Frame() { ++c.gone; }
    };
};

}  // namespace

// The caller's loop ends while its calls wait on the busy library (a client shutting
// down, a test's loop destroyed): the waiting callers go with the loop, and what the
// library answers afterwards touches nothing of it.
TEST(LibraryCalls, AnswersAfterTheCallersLoopHasEndedAreDropped) {
    auto fake = std::make_shared<HeldLibrary>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    Callers callers;
    std::atomic<int> ran{0};
    // Named before the loop, so that it outlives every frame it makes.
    auto caller = [&](int which) -> asio::awaitable<void> {
        Callers::Frame frame{callers};
        if (which == 0) {
            auto reading = pc.get_stats();
            (void)co_await std::move(reading);
        } else if (which == 1) {
            auto applying = pc.set_remote_description(wb::SessionDescription(std::make_unique<FakeDescription>()));
            (void)co_await std::move(applying);
        } else {
            auto running = pc.in_library([&](const wb::PeerConnection&) { return ++ran; }, "count");
            (void)co_await std::move(running);
        }
        ++callers.answered;
    };
    {
        asio::io_context io;
        for (int which = 0; which < 3; ++which) asio::co_spawn(io, caller(which), asio::detached);
        for (int i = 0; i < 100 && fake->held() < 3; ++i) io.poll();
        ASSERT_EQ(fake->held(), 3U);
    }
    EXPECT_EQ(callers.gone.load(), 3) << "a caller outlived its loop";
    fake->run_held();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(callers.answered.load(), 0);
}

// An answer that comes as the wait's bound ends resumes the caller once: with the
// answer or with the time-out, never both.
TEST(LibraryCalls, AnAnswerRacingTheBoundResumesTheCallerOnce) {
    auto fake = std::make_shared<HeldLibrary>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    constexpr int kCalls = 200;
    std::atomic<int> resumed{0}, in_time{0};
    auto call = [&]() -> asio::awaitable<void> {
        auto running = pc.in_library([](const wb::PeerConnection&) { return 1; }, "race", 1ms);
        auto ran = co_await std::move(running);
        ++resumed;
        if (ran) ++in_time;
    };
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    for (int i = 0; i < kCalls; ++i) {
        asio::co_spawn(io, call(), asio::detached);
        for (int spin = 0; spin < 1000 && fake->held() == 0; ++spin) std::this_thread::sleep_for(10us);
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 400));  // about the bound, either side
        fake->run_held();
    }
    for (int i = 0; i < 500 && resumed < kCalls; ++i) std::this_thread::sleep_for(10ms);
    work.reset();
    io.stop();
    runner.join();
    std::printf("[figure] %d of %d calls answered within the bound, the rest timed out\n", in_time.load(), kCalls);
    EXPECT_EQ(resumed.load(), kCalls);
}

// ---- Statistics questions ----------------------------------------------------------------

namespace {

// A library that keeps every statistics question until the test answers or drops it.
struct KeptStats final : wb::testing::IdlePeerConnection {
    std::mutex mutex;
    std::vector<StatsDone> kept;
    void get_stats(StatsDone done) override {
        std::lock_guard lock(mutex);
        kept.push_back(std::move(done));
    }
    // Answers (or, with none, drops) every question kept so far.
    void let_go(std::optional<std::string> report) {
        std::vector<StatsDone> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(kept);
        }
        if (report)
            for (auto& done : taken) done(*report);
    }
};

constexpr const char* kOneRecord = R"([{"id":"x","type":"peer-connection","timestamp":1,"dataChannelsOpened":2}])";

}  // namespace

// A question whose wait ended at its bound stays with the engine: awaited again, it
// gets the answer, and the count of held questions follows the engine, over every copy
// of the connection.
TEST(StatsQuestions, AWaitPastTheBoundLeavesTheQuestionToBeAwaitedAgain) {
    auto fake = std::make_shared<KeptStats>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    const wb::PeerConnection copy = pc;
    Loop loop;
    const auto question = pc.ask_stats(loop.io.get_executor());
    EXPECT_EQ(copy.stats_questions_held(), 1U);
    auto early = loop.start(question.answer(20ms));
    const auto timed_out = loop.finish(early);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), (wb::RtcError{wb::RtcErrorKind::Internal, "get_stats timed out"}));
    EXPECT_EQ(copy.stats_questions_held(), 1U);
    fake->let_go(std::string(kOneRecord));
    EXPECT_EQ(copy.stats_questions_held(), 0U);
    auto late = loop.start(question.answer(1s));
    const auto answered = loop.finish(late);
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    ASSERT_EQ(answered->size(), 1U);
    EXPECT_TRUE(std::holds_alternative<oru::model::rtc_stats::PeerConnectionStats>((*answered)[0]));
    // Handed out once.
    auto again = loop.start(question.answer(1s));
    const auto taken = loop.finish(again);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "get_stats cancelled");
}

// The caller abandons its question: it held nothing of the connection, the answer that
// comes later is dropped, and the next question of the connection is answered as usual.
// A question the engine drops unanswered is no longer held and is "get_stats cancelled".
TEST(StatsQuestions, AnAbandonedQuestionKeepsNothingAndItsAnswerIsDropped) {
    auto fake = std::make_shared<KeptStats>();
    std::optional<wb::PeerConnection> pc(std::in_place, std::make_shared<wb::PeerObserverHandlers>(), fake);
    Loop loop;
    std::optional<wb::StatsQuestion> abandoned = pc->ask_stats(loop.io.get_executor());
    EXPECT_EQ(pc->stats_questions_held(), 1U);
    abandoned.reset();
    // Only the engine's own question keeps its report's way back, not the connection.
    const wb::PeerConnection kept_copy = *pc;
    pc.reset();
    EXPECT_EQ(fake.use_count(), 2) << "the question kept the connection";
    fake->let_go(std::string(kOneRecord));
    EXPECT_EQ(kept_copy.stats_questions_held(), 0U);

    const auto dropped = kept_copy.ask_stats(loop.io.get_executor());
    fake->let_go(std::nullopt);
    EXPECT_EQ(kept_copy.stats_questions_held(), 0U);
    auto cancelled = loop.start(dropped.answer(1s));
    const auto outcome = loop.finish(cancelled);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (wb::RtcError{wb::RtcErrorKind::Internal, "get_stats cancelled"}));

    const auto next = kept_copy.ask_stats(loop.io.get_executor());
    fake->let_go(std::string(kOneRecord));
    auto answering = loop.start(next.answer(1s));
    const auto answered = loop.finish(answering);
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    EXPECT_EQ(answered->size(), 1U);
}

// The loop a question was asked for ends while the caller waits on it, and while
// another question of that loop waits for nobody: the end lets go of the waiting caller,
// and the answers that come afterwards touch nothing of the loop (under the sanitizers).
TEST(StatsQuestions, AnswersAfterTheirLoopEndedTouchNothingOfIt) {
    auto fake = std::make_shared<KeptStats>();
    wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    Callers callers;
    std::optional<wb::StatsQuestion> unawaited;
    {
        asio::io_context io;
        unawaited = pc.ask_stats(io.get_executor());
        asio::co_spawn(
            io,
            [](wb::StatsQuestion question, Callers& callers) -> asio::awaitable<void> {
                Callers::Frame frame{callers};
                (void)co_await question.answer(1h);
                ++callers.answered;
            }(pc.ask_stats(io.get_executor()), callers),
            asio::detached);
        for (int i = 0; i < 10; ++i) io.poll();
        EXPECT_EQ(pc.stats_questions_held(), 2U);
    }
    EXPECT_EQ(callers.gone.load(), 1) << "the waiting caller outlived its loop";
    fake->let_go(std::string(kOneRecord));
    EXPECT_EQ(pc.stats_questions_held(), 0U);
    unawaited.reset();
    EXPECT_EQ(callers.answered.load(), 0);
}

// A question asked unless one is held reaches the engine at once and counts as held:
// another of the connection (any copy) is refused until the engine answers or drops
// the first, and the first read after that is asked again.
TEST(StatsQuestions, AQuestionAskedUnlessHeldIsRefusedWhileTheEngineHoldsOne) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> endings{
        {"answered", std::string(kOneRecord)},
        {"dropped", std::nullopt},
    };
    auto fake = std::make_shared<KeptStats>();
    const wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
    const wb::PeerConnection copy = pc;
    Loop loop;
    for (const auto& [ending, report] : endings) {
        SCOPED_TRACE(ending);
        const auto first = pc.ask_stats_unless_held(loop.io.get_executor());
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(copy.stats_questions_held(), 1U);
        {
            std::lock_guard lock(fake->mutex);
            EXPECT_EQ(fake->kept.size(), 1U) << "the question did not reach the engine at once";
        }
        EXPECT_FALSE(copy.ask_stats_unless_held(loop.io.get_executor()).has_value()) << "a second question was made";
        EXPECT_FALSE(pc.ask_stats_unless_held(loop.io.get_executor()).has_value()) << "a second question was made";
        fake->let_go(report);
        EXPECT_EQ(copy.stats_questions_held(), 0U);
        auto answering = loop.start(first->answer(1s));
        const auto answered = loop.finish(answering);
        if (report) {
            ASSERT_TRUE(answered.has_value()) << answered.error().text();
            EXPECT_EQ(answered->size(), 1U);
        } else {
            ASSERT_FALSE(answered.has_value());
            EXPECT_EQ(answered.error(), (wb::RtcError{wb::RtcErrorKind::Internal, "get_stats cancelled"}));
        }
    }
}

// Two reads of one connection overlap: the first's question is still with the engine
// when the second is asked. Each caller gets the report of its own question, once,
// though the engine answers them in the other order; a caller cancelled while waiting
// ends at once and leaves the other its answer.
TEST(StatsQuestions, OverlappingReadsOfOneConnectionEachGetTheirOwnReport) {
    constexpr const char* kTwoPairs = R"([{"type":"candidate-pair","id":"CP1","timestamp":0,"bytesSent":10},)"
                                      R"({"type":"candidate-pair","id":"CP2","timestamp":0,"bytesSent":20}])";
    using Records = std::vector<oru::model::rtc_stats::RtcStats>;
    const std::vector<std::pair<const char*, std::optional<int>>> cases{
        {"both wait", std::nullopt},
        {"the first cancelled", 0},
        {"the second cancelled", 1},
    };
    for (const auto& [name, cancelled] : cases) {
        SCOPED_TRACE(name);
        auto fake = std::make_shared<KeptStats>();
        const wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
        Loop loop;
        std::array<std::atomic<int>, 2> resumed{};
        const auto read = [&](int which) -> asio::awaitable<std::expected<Records, wb::RtcError>> {
            auto reading = pc.get_stats(10s);
            auto result = co_await std::move(reading);
            ++resumed[which];
            co_return result;
        };
        const auto kept = [&] {
            std::lock_guard lock(fake->mutex);
            return fake->kept.size();
        };
        const auto poll_until_kept = [&](std::size_t n) {
            for (int i = 0; i < 2000 && kept() < n; ++i) {
                loop.io.restart();
                loop.io.poll();
            }
            loop.io.restart();
        };
        auto first = oru::base::spawn(loop.io.get_executor(), read(0));
        poll_until_kept(1);
        ASSERT_EQ(kept(), 1U);
        auto second = oru::base::spawn(loop.io.get_executor(), read(1));
        poll_until_kept(2);
        ASSERT_EQ(kept(), 2U) << "the second read was not asked while the first was held";
        EXPECT_EQ(pc.stats_questions_held(), 2U);
        if (cancelled) {
            // Delivered on the loop before the engine answers.
            (*cancelled == 0 ? first : second).cancel();
            for (int i = 0; i < 10; ++i) loop.io.poll();
            loop.io.restart();
        }
        std::vector<KeptStats::StatsDone> questions;
        {
            std::lock_guard lock(fake->mutex);
            questions.swap(fake->kept);
        }
        questions[1](kTwoPairs);
        questions[0](kOneRecord);
        EXPECT_EQ(pc.stats_questions_held(), 0U);
        auto first_joined = loop.start(first.join());
        const auto first_outcome = loop.finish(first_joined);
        auto second_joined = loop.start(second.join());
        const auto second_outcome = loop.finish(second_joined);
        for (int i = 0; i < 10; ++i) loop.io.poll();  // a second resumption would come here
        for (int which = 0; which < 2; ++which) {
            const auto& outcome = which == 0 ? first_outcome : second_outcome;
            if (cancelled == which) {
                ASSERT_FALSE(outcome.has_value()) << which << ": a cancelled read was answered";
                EXPECT_EQ(outcome.error().kind, oru::base::TaskError::Kind::cancelled);
                EXPECT_EQ(resumed[which].load(), 0) << which;
                continue;
            }
            ASSERT_TRUE(outcome.has_value()) << which;
            ASSERT_TRUE(outcome->has_value()) << which << ": " << outcome->error().text();
            EXPECT_EQ(resumed[which].load(), 1) << which;
            const Records& records = **outcome;
            if (which == 0) {
                ASSERT_EQ(records.size(), 1U);
                EXPECT_TRUE(std::holds_alternative<oru::model::rtc_stats::PeerConnectionStats>(records[0]));
            } else {
                ASSERT_EQ(records.size(), 2U);
                for (std::size_t i = 0; i < 2; ++i) {
                    const auto* pair = std::get_if<oru::model::rtc_stats::CandidatePairStats>(&records[i]);
                    ASSERT_NE(pair, nullptr) << i;
                    EXPECT_EQ(pair->base.id, i == 0 ? "CP1" : "CP2");
                }
            }
        }
    }
}

// ---- Data channels ---------------------------------------------------------------------

namespace {

struct FakeChannel final : bridge::DataChannel {
    void register_observer(std::shared_ptr<bridge::DataChannelObserver> o) override { observer = std::move(o); }
    bool send(std::span<const std::uint8_t> data, bool binary) override {
        sent.emplace_back(std::string(data.begin(), data.end()), binary);
        return accept;
    }
    std::uint32_t state() const override { return engine_state; }
    std::int32_t id() const override { return 3; }
    std::string label() const override { return "chat"; }
    std::shared_ptr<bridge::DataChannelObserver> observer;
    std::vector<std::pair<std::string, bool>> sent;
    bool accept = true;
    std::uint32_t engine_state = 1;
};

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(DataChannelSend, TextMustBeUtf8AndTheEngineMayRefuse) {
    auto fake = std::make_shared<FakeChannel>();
    auto channel = wb::DataChannel::wrap(fake);
    struct Case {
        std::string data;
        bool binary;
        std::optional<wb::DataChannelSendError> error;
    };
    const Case cases[] = {
        {"", false, std::nullopt},
        {"h\xc3\xa9llo", false, std::nullopt},
        {"ab\xff"
         "cd",
         false, wb::DataChannelSendError{wb::DataChannelSendError::Kind::Utf8, 2, 1}},
        {"ab\xe2\x82", false, wb::DataChannelSendError{wb::DataChannelSendError::Kind::Utf8, 2, std::nullopt}},
        {"ab\xff"
         "cd",
         true, std::nullopt},  // binary bytes are not text
    };
    for (const auto& c : cases) {
        const auto before = fake->sent.size();
        auto sent = channel.send({bytes(c.data), c.binary});
        if (c.error) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_EQ(sent.error(), *c.error);
            EXPECT_EQ(sent.error().text(), "only utf8 strings can be sent");
            EXPECT_EQ(fake->sent.size(), before);  // nothing reached the engine
        } else {
            EXPECT_TRUE(sent.has_value());
            ASSERT_EQ(fake->sent.size(), before + 1);
            EXPECT_EQ(fake->sent.back(), std::make_pair(c.data, c.binary));
        }
    }
    fake->accept = false;
    auto refused = channel.send({bytes("x"), false});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "failed to send data, dc not open? send buffer is full ?");
    EXPECT_EQ(channel.debug(), "DataChannel { id: 3, label: \"chat\", state: Open }");
}

TEST(DataChannelEvents, ReachTheLatestWrappingOnly) {
    auto fake = std::make_shared<FakeChannel>();
    auto first = wb::DataChannel::wrap(fake);
    std::vector<std::string> got;
    first.on_message([&](const wb::DataChannelMessage& m) { got.emplace_back(m.data.begin(), m.data.end()); });
    fake->observer->on_message(bytes("one"), false);
    fake->observer->on_message(bytes(""), true);
    EXPECT_EQ(got, (std::vector<std::string>{"one", ""}));
    auto second = wb::DataChannel::wrap(fake);  // the first wrapping's block is released by the channel
    fake->observer->on_message(bytes("two"), false);
    EXPECT_EQ(got.size(), 2U);
    std::vector<wb::DataChannelState> states;
    second.on_state_change([&](wb::DataChannelState s) { states.push_back(s); });
    fake->observer->on_state_change(3, 3);
    EXPECT_EQ(states, std::vector{wb::DataChannelState::Closed});
}

// A channel's id and its text are read on the runtime (a resume's state, every event's
// log text): they come from what the library last told, never from a call that waits
// for its thread while a busy peer holds it. A channel made here has no id until it is
// negotiated; one the server opened has its id from the start.
TEST(DataChannelId, IsAnsweredAsTheLibraryLastReportedItWhileItIsBusy) {
    const struct {
        const char* what;
        std::int32_t id_when_made;
        std::optional<std::int32_t> negotiated;  // reported with the channel's opening
        const char* text;
    } cases[] = {
        {"made here", -1, 4, R"(DataChannel { id: 4, label: "_reliable", state: Open })"},
        {"opened by the server", 7, std::nullopt, R"(DataChannel { id: 7, label: "_reliable", state: Connecting })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto thread = std::make_shared<wb::testing::BusyThread>();
        auto counts = std::make_shared<wb::testing::BusyCounts>();
        auto fake = std::make_shared<wb::testing::BusyDataChannel>(thread, counts, "_reliable", c.id_when_made, 0);
        // Wrapped where the library hands the channel over, on its thread.
        auto channel = thread->call([&] { return wb::DataChannel::wrap(fake); });
        EXPECT_EQ(channel.id(), c.id_when_made);
        if (c.negotiated) fake->report(1, *c.negotiated);

        thread->park(1000ms);
        const auto start = std::chrono::steady_clock::now();
        const auto id = channel.id();
        const auto text = channel.debug();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        thread->release();
        std::printf("[figure] a data channel (%s): id and text while the library is busy: %lld ms\n", c.what,
                    static_cast<long long>(took.count()));
        EXPECT_LT(took, 100ms);
        EXPECT_EQ(id, c.negotiated.value_or(c.id_when_made));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(counts->off_thread, 0);
        thread->flush();
    }
}

TEST(DataChannelEventsDeathTest, UnknownStateIsFatal) {
    auto fake = std::make_shared<FakeChannel>();
    auto channel = wb::DataChannel::wrap(fake);
    fake->engine_state = 4;
    EXPECT_DEATH((void)channel.state(), "unknown data channel state");
}

TEST(IceCredentials, NameAGenerationWhateverTheSectionsItSpans) {
    const auto section = [](const char* ufrag, const char* pwd) {
        return std::string("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd +
               "\r\na=mid:x\r\n";
    };
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const auto one = head + section("aaaa", "p1");
    struct Case {
        const char* what;
        std::string sdp;
        bool same;
    };
    const std::vector<Case> cases = {
        {"a section added with the same credentials", one + section("aaaa", "p1"), true},
        {"three sections, line endings without CR", head + "a=ice-pwd:p1\na=ice-ufrag:aaaa\n" + section("aaaa", "p1"),
         true},
        {"a new ufrag and password", head + section("bbbb", "p2"), false},
        {"a new password only", head + section("aaaa", "p2"), false},
        {"one of two sections restarted", one + section("bbbb", "p2"), false},
        {"no credentials at all", head, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wb::ice_credentials(c.sdp) == wb::ice_credentials(one), c.same) << c.what;
    }
}

TEST(DtlsFingerprints, NameTheConnectionThroughRestartsAndSections) {
    const auto section = [](const char* ufrag, const char* fingerprint) {
        return std::string("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:") + ufrag + "\r\na=fingerprint:sha-256 " +
               fingerprint + "\r\na=mid:x\r\n";
    };
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const auto one = head + section("aaaa", "AA:01");
    struct Case {
        const char* what;
        std::string sdp;
        bool same;
    };
    const std::vector<Case> cases = {
        {"an ICE restart of the same connection", head + section("bbbb", "AA:01"), true},
        {"a section added, line ends without CR", head + "a=fingerprint:sha-256 AA:01\n" + section("aaaa", "AA:01"),
         true},
        {"another connection's certificate", head + section("aaaa", "BB:02"), false},
        {"one of two sections on another certificate", one + section("aaaa", "BB:02"), false},
        {"no fingerprint at all", head + "a=ice-ufrag:aaaa\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wb::dtls_fingerprints(c.sdp) == wb::dtls_fingerprints(one), c.same) << c.what;
    }
}
