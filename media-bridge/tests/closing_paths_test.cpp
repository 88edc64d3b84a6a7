// The paths a first use does not take, over the real library: a connection closed twice
// and used after; a failed negotiation step followed by another and by a good one; a
// close queued while a description is applied; a media section stopped twice and then
// given a track; a data channel let go of inside its own events.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_support.hpp"
#include "peer_call_support.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using oru::test::Loop;
using namespace std::chrono_literals;

namespace {

// An offer of a connection with one audio section, as text.
asio::awaitable<std::string> offer_text_of(const wb::PeerConnection& pc) {
    auto offer = co_await pc.create_offer({}, 5s);
    co_return offer ? offer->to_string() : std::string();
}

// A wait for the library's signalling thread that must not hang the run when that thread
// is stuck for good: the test fails and the run ends, since nothing can end the library.
void or_end_the_run(bool done, const char* what) {
    if (done) return;
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

TEST(ClosedConnection, ClosedTwiceEveryLaterCallAnswersAFailureAtOnce) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    auto track = factory.create_audio_track("mic", source);
    auto peer = factory.create_peer_connection({});
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(peer && pc);
    ASSERT_TRUE(peer->add_track(track, {"s"}).has_value());
    const auto offer = loop.run(offer_text_of(*peer));
    ASSERT_FALSE(offer.empty());

    pc->close();
    pc->close();
    EXPECT_EQ(pc->signaling_state(), wb::SignalingState::Closed);

    // Each asynchronous call answers a failure well inside its bound: never a success,
    // never the bound running out.
    const auto* c = &*pc;
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = loop.run([c, offer]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto note = [&out](const char* what, bool ok, const std::string& text) {
            out.push_back(std::string(what) + (ok ? ": succeeded" : ": " + text));
        };
        auto made_offer = co_await c->create_offer({}, 5s);
        note("create_offer", made_offer.has_value(), made_offer ? "" : made_offer.error().message);
        auto made_answer = co_await c->create_answer({}, 5s);
        note("create_answer", made_answer.has_value(), made_answer ? "" : made_answer.error().message);
        auto remote = wb::SessionDescription::parse(offer, wb::SdpType::Offer);
        if (remote) {
            auto set = co_await c->set_remote_description(std::move(*remote), 5s);
            note("set_remote_description", set.has_value(), set ? "" : set.error().message);
        }
        auto local = wb::SessionDescription::parse(offer, wb::SdpType::Offer);
        if (local) {
            auto set = co_await c->set_local_description(std::move(*local), 5s);
            note("set_local_description", set.has_value(), set ? "" : set.error().message);
        }
        co_return out;
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_EQ(outcomes.size(), 4U);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.find("succeeded"), std::string::npos) << outcome;
        EXPECT_EQ(outcome.find("timed out"), std::string::npos) << outcome;
    }

    // The synchronous calls refuse too, and nothing is added to a closed connection.
    EXPECT_FALSE(pc->create_data_channel("late", {}).has_value());
    EXPECT_FALSE(pc->add_track(track, {"s"}).has_value());
    for (auto added : {pc->add_transceiver_for_media(wb::MediaType::Video, {}), pc->add_transceiver(track, {})}) {
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind, wb::RtcErrorKind::InvalidState) << added.error().message;
    }
    EXPECT_TRUE(pc->transceivers().empty());
    // Statistics of a closed connection still come, as an answer.
    const auto stats = loop.run([c]() -> asio::awaitable<bool> {
        auto got = co_await c->get_stats(5s);
        co_return got.has_value() || got.error().message.find("timed out") == std::string::npos;
    }());
    EXPECT_TRUE(stats);
}

// "On failure, close" written in the handler itself: closing reports the connection's
// Closed states on the thread delivering the event under way. The handler hears its own
// Closed before its close returns, and the library's thread goes on serving.
TEST(ClosingConnection, AHandlerMayCloseItsOwnConnection) {
    oru::media_bridge::install_bridge();
    enum class Event { SignalingChange, ConnectionChange };
    for (const auto event : {Event::SignalingChange, Event::ConnectionChange}) {
        SCOPED_TRACE(event == Event::SignalingChange ? "signalling change" : "connection change");
        Loop loop;
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto a_pc = factory.create_peer_connection({});
        auto b_pc = factory.create_peer_connection({});
        ASSERT_TRUE(a_pc && b_pc);
        oru::test::Side a{*a_pc};
        oru::test::Side b{*b_pc};
        std::vector<std::string> seen;  // written on the signalling thread, under a's signal
        bool closed = false;
        const auto note = [&a, &seen](std::string what) { a.signal.update([&] { seen.push_back(std::move(what)); }); };
        const wb::PeerConnection own = a.pc;
        if (event == Event::SignalingChange) {
            a.pc.on_signaling_change([&, own](wb::SignalingState state) {
                note(std::string(wb::signaling_state_name(state)));
                if (state != wb::SignalingState::HaveLocalOffer) return;
                own.close();
                note("close returned");
                a.signal.update([&] { closed = true; });
            });
        } else {
            a.pc.on_connection_change([&, own](wb::PeerConnectionState state) {
                if (state != wb::PeerConnectionState::Connected && state != wb::PeerConnectionState::Closed) return;
                note(std::string(wb::peer_connection_state_name(state)));
                if (state != wb::PeerConnectionState::Connected) return;
                own.close();
                note("close returned");
                a.signal.update([&] { closed = true; });
            });
        }
        oru::test::Pairing pairing(loop, a, b);
        ASSERT_TRUE(a.pc.create_data_channel("chat", {}));
        if (event == Event::SignalingChange) {
            // The offer applied locally is as far as it goes: the close comes inside.
            const auto* pa = &a.pc;
            loop.run([pa]() -> asio::awaitable<void> {
                auto offer = co_await pa->create_offer({}, 5s);
                if (offer) (void)co_await pa->set_local_description(std::move(*offer), 5s);
            }());
        } else {
            loop.run([&]() -> asio::awaitable<void> {
                (void)co_await oru::test::negotiate(a.pc, b.pc);
                co_await pairing.flush(a, b);
            }());
        }
        or_end_the_run(a.signal.wait([&] { return closed; }, 10s), "the close inside the handler never returned");
        const std::vector<std::string> expected =
            event == Event::SignalingChange ? std::vector<std::string>{"HaveLocalOffer", "Closed", "close returned"}
                                            : std::vector<std::string>{"Connected", "Closed", "close returned"};
        {
            std::lock_guard lock(a.signal.mutex);
            EXPECT_EQ(seen, expected);
        }
        EXPECT_EQ(a.pc.signaling_state(), wb::SignalingState::Closed);
        // The library's thread still answers: a call on the other connection completes.
        const auto* pb = &b.pc;
        const auto answered = loop.run([pb]() -> asio::awaitable<bool> {
            auto stats = co_await pb->get_stats(3s);
            co_return stats.has_value();
        }());
        EXPECT_TRUE(answered);
        a.pc.on_signaling_change(nullptr);
        a.pc.on_connection_change(nullptr);
        b.pc.close();
    }
}

// Flow control written the direct way: the buffered-amount handler sends the next message
// itself. The library reports the amount from inside its send, on the thread delivering;
// both sends return and both messages arrive, in order.
TEST(DataChannelFlow, ABufferedAmountHandlerMaySendTheNextMessage) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    oru::test::Side a{*a_pc};
    oru::test::Side b{*b_pc};
    std::vector<std::uint8_t> received;
    b.pc.on_data_channel([&](wb::DataChannel channel) {
        channel.on_message([&](const wb::DataChannelMessage& m) {
            b.signal.update([&] { received.insert(received.end(), m.data.begin(), m.data.end()); });
        });
        b.signal.update([&] { b.remote_channels.push_back(std::move(channel)); });
    });
    oru::test::Pairing pairing(loop, a, b);
    auto sent = a.pc.create_data_channel("chat", {});
    ASSERT_TRUE(sent);
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await oru::test::negotiate(a.pc, b.pc);
        co_await pairing.flush(a, b);
    }());
    const auto open = std::chrono::steady_clock::now() + 10s;
    while (sent->state() != wb::DataChannelState::Open && std::chrono::steady_clock::now() < open)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sent->state(), wb::DataChannelState::Open);
    ASSERT_TRUE(b.signal.wait([&] { return !b.remote_channels.empty(); }));

    std::atomic<bool> next_sent{false};
    std::atomic<int> next_result{-1};
    const wb::DataChannel own = *sent;
    sent->on_buffered_amount_change([&, own](std::uint64_t) {
        if (next_sent.exchange(true)) return;
        const std::uint8_t next = 2;
        next_result = own.send({std::span<const std::uint8_t>(&next, 1), true}).has_value() ? 1 : 0;
    });
    std::atomic<int> first_result{-1};
    std::thread sender([&] {
        const std::uint8_t first = 1;
        first_result = sent->send({std::span<const std::uint8_t>(&first, 1), true}).has_value() ? 1 : 0;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (first_result == -1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    or_end_the_run(first_result != -1, "a send whose handler sent again never returned");
    sender.join();
    EXPECT_EQ(first_result, 1);
    EXPECT_EQ(next_result, 1);
    EXPECT_TRUE(b.signal.wait([&] { return received.size() >= 2; }));
    {
        std::lock_guard lock(b.signal.mutex);
        EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2}));
    }
    sent->on_buffered_amount_change(nullptr);
    a.pc.close();
    b.pc.close();
}

TEST(FailedNegotiation, ASecondFailedStepLeavesTheConnectionReadyForAGoodOne) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto a = factory.create_peer_connection({});
    auto b = factory.create_peer_connection({});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->add_track(track, {"s"}).has_value());
    const auto* pa = &*a;
    const auto* pb = &*b;
    const auto failures = loop.run([pa, pb]() -> asio::awaitable<int> {
        int failed = 0;
        auto offer = co_await pa->create_offer({}, 5s);
        if (!offer) co_return -1;
        // An offer's text given as an answer in the stable state, then an answer made
        // without a remote offer: both refused.
        auto wrong = wb::SessionDescription::parse(offer->to_string(), wb::SdpType::Answer);
        if (!wrong) co_return -1;
        if (!(co_await pb->set_remote_description(std::move(*wrong), 5s))) ++failed;
        if (!(co_await pb->create_answer({}, 5s))) ++failed;
        co_return failed;
    }());
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(b->signaling_state(), wb::SignalingState::Stable);
    const auto answer = loop.run(oru::test::negotiate(*a, *b));
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(a->signaling_state(), wb::SignalingState::Stable);
    EXPECT_TRUE(a->current_remote_description().has_value());
}

TEST(ClosingConnection, ACloseQueuedWhileADescriptionIsAppliedLeavesTheCallAnAnswer) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    for (int round = 0; round < 5; ++round) {
        auto a = factory.create_peer_connection({});
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->add_track(track, {"s"}).has_value());
        const auto* pa = &*a;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = loop.run([pa]() -> asio::awaitable<std::string> {
            auto offer = co_await pa->create_offer({}, 5s);
            if (!offer) co_return "no offer";
            auto applying = pa->set_local_description(std::move(*offer), 5s);
            wb::PeerConnection::close_in_library(*pa);
            auto set = co_await std::move(applying);
            co_return set ? std::string("applied") : set.error().message;
        }());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_EQ(outcome.find("timed out"), std::string::npos) << outcome;
        EXPECT_NE(outcome, "no offer");
        EXPECT_EQ(a->signaling_state(), wb::SignalingState::Closed);
    }
}

TEST(TransceiverStop, StoppedTwiceItRefusesATrackAndKeepsItsDirection) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto transceiver = pc->add_transceiver_for_media(wb::MediaType::Audio, {});
    ASSERT_TRUE(transceiver);
    ASSERT_TRUE(transceiver->stop().has_value());
    (void)transceiver->stop();  // a second stop changes nothing
    EXPECT_FALSE(transceiver->send_track(track, {"s"}).has_value());
    EXPECT_FALSE(transceiver->sender().track().has_value());
    const auto direction = transceiver->direction();
    EXPECT_TRUE(direction == wb::RtpTransceiverDirection::Stopped) << static_cast<int>(direction);
}

// The receiving side keeps its channel in one place only and lets go of it inside the
// channel's own event: on its first message, or on its first change of state (the peer
// closing). The handler goes on reading what it captured after the drop, which is gone
// if the channel's end freed the handler under way.
TEST(DataChannelLifetime, AChannelMayBeLetGoOfInItsOwnEvents) {
    oru::media_bridge::install_bridge();
    enum class Event { Message, StateChange };
    for (const auto event : {Event::Message, Event::StateChange}) {
        SCOPED_TRACE(event == Event::Message ? "message" : "state change");
        Loop loop;
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto a_pc = factory.create_peer_connection({});
        auto b_pc = factory.create_peer_connection({});
        ASSERT_TRUE(a_pc && b_pc);
        oru::test::Side a{*a_pc};
        oru::test::Side b{*b_pc};
        std::optional<wb::DataChannel> held;
        bool dropped = false;
        std::string seen_after;
        // Held by value in the handler, on the heap (longer than a short string's buffer).
        const std::string marker(64, 'M');
        const auto drop = [&held, &dropped, &seen_after, &b, marker] {
            b.signal.update([&] {
                if (!held) return;
                held.reset();
                seen_after = marker;
                dropped = true;
            });
        };
        b.pc.on_data_channel([&, drop](wb::DataChannel channel) {
            if (event == Event::Message)
                channel.on_message([drop](const wb::DataChannelMessage&) { drop(); });
            else
                channel.on_state_change([drop](wb::DataChannelState state) {
                    if (state != wb::DataChannelState::Open) drop();
                });
            b.signal.update([&] { held = std::move(channel); });
        });
        oru::test::Pairing pairing(loop, a, b);
        auto sent = a.pc.create_data_channel("chat", {});
        ASSERT_TRUE(sent);
        loop.run([&]() -> asio::awaitable<void> {
            (void)co_await oru::test::negotiate(a.pc, b.pc);
            co_await pairing.flush(a, b);
        }());
        ASSERT_TRUE(b.signal.wait([&] { return held.has_value(); }));
        const std::string text = "bye";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const auto open = std::chrono::steady_clock::now() + 10s;
        while (sent->state() != wb::DataChannelState::Open && std::chrono::steady_clock::now() < open)
            std::this_thread::sleep_for(10ms);
        if (event == Event::Message) {
            ASSERT_TRUE(sent->send({bytes, false}).has_value());
            ASSERT_TRUE(b.signal.wait([&] { return dropped; }));
            // The connection goes on: a second message to a channel nobody holds is taken.
            EXPECT_TRUE(sent->send({bytes, false}).has_value());
        } else {
            a.pc.close();
            ASSERT_TRUE(b.signal.wait([&] { return dropped; }));
        }
        EXPECT_EQ(seen_after, marker);
        a.pc.close();
        b.pc.close();
    }
}

#include "log_lines.hpp"

// A connection and a data channel write their making and their end to the engine's log
// at verbose level; the factory's line on WARP claims no SNAP setting, which this engine
// does not have.
TEST(EngineLogLines, ConnectionsAndChannelsLogTheirMakingAndTheirEnd) {
    oru::media_bridge::install_bridge();
    oru::video_codecs::testing::LogLines log(rtc::LS_VERBOSE);
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        std::optional<wb::PeerConnection> pc;
        std::optional<wb::DataChannel> channel;
        {
            auto made = factory.create_peer_connection({});
            ASSERT_TRUE(made);
            pc.emplace(std::move(*made));
            auto opened = pc->create_data_channel("chat", {});
            ASSERT_TRUE(opened);
            channel.emplace(std::move(*opened));
        }
        EXPECT_EQ(log.count("PeerConnection::PeerConnection()"), 1);
        EXPECT_EQ(log.count("DataChannel::DataChannel()"), 1);
        EXPECT_EQ(log.count("~PeerConnection()"), 0);
        EXPECT_EQ(log.count("~DataChannel()"), 0);
        channel.reset();
        EXPECT_EQ(log.count("DataChannel::~DataChannel()"), 1);
        pc->close();
        pc.reset();
        EXPECT_EQ(log.count("PeerConnection::~PeerConnection()"), 1);
    }
    EXPECT_EQ(log.count("WebRTC WARP: SPED enabled via field trial WebRTC-IceHandshakeDtls/Enabled/"), 1);
    EXPECT_EQ(log.count("enable_sctp_snap"), 0);
}
