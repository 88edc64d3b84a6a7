// The paths after the first one, over the real library: calls still out when their
// connection closes, handles used after it closed, a sender's track replaced, an ICE
// restart asked again while one is out, statistics of what is gone, and the audio
// device started and stopped more than once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/make_ref_counted.h"
#include "call_support.hpp"
#include "external_audio_device.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "peer_call_support.hpp"

namespace wb = oru::webrtc_binding;
namespace rs = oru::model::rtc_stats;
namespace asio = boost::asio;
using oru::test::Loop;
using namespace std::chrono_literals;

namespace {

// What a call answered, as one line: "ok" or its error text.
template <typename T>
std::string outcome_of(const std::expected<T, wb::RtcError>& result) {
    return result ? std::string("ok") : result.error().message;
}

asio::awaitable<std::string> stats_outcome(wb::PeerConnection pc) { co_return outcome_of(co_await pc.get_stats(8s)); }

asio::awaitable<std::string> restart_offer_outcome(wb::PeerConnection pc) {
    const wb::OfferOptions restart{.ice_restart = true};
    co_return outcome_of(co_await pc.create_offer(restart, 8s));
}

asio::awaitable<std::string> offer_outcome(wb::PeerConnection pc) {
    co_return outcome_of(co_await pc.create_offer({}, 8s));
}

// The remote offer applied, then an answer made to it.
asio::awaitable<std::string> answer_outcome(wb::PeerConnection pc, std::string offer) {
    auto remote = wb::SessionDescription::parse(offer, wb::SdpType::Offer);
    if (!remote) co_return "no parse";
    auto set = co_await pc.set_remote_description(std::move(*remote), 8s);
    if (!set) co_return set.error().message;
    co_return outcome_of(co_await pc.create_answer({}, 8s));
}

}  // namespace

// Each asynchronous call, started and not yet answered when the connection closes,
// answers within its bound: none waits for it to run out.
TEST(ClosingConnection, CallsOutWhenItClosesEachAnswerWithoutTheirBound) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    for (int round = 0; round < 4; ++round) {
        auto a = factory.create_peer_connection({});
        auto b = factory.create_peer_connection({});
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->add_track(track, {"s"}).has_value());
        const auto offer = loop.run([pa = &*a]() -> asio::awaitable<std::string> {
            auto made = co_await pa->create_offer({}, 5s);
            co_return made ? made->to_string() : std::string();
        }());
        ASSERT_FALSE(offer.empty());
        // Each call is a coroutine of its own whose state is in its parameters: the
        // futures are waited for after the statement that started it.
        std::vector<std::future<std::string>> out;
        auto start = [&](asio::awaitable<std::string> task) {
            out.push_back(asio::co_spawn(loop.io, std::move(task), asio::use_future));
        };
        start(stats_outcome(*b));
        start(restart_offer_outcome(*b));
        start(answer_outcome(*b, offer));
        // Closed from another thread than the one awaiting, at a different moment each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        b->close();
        const auto deadline = std::chrono::steady_clock::now() + 6s;
        for (auto& f : out) {
            ASSERT_EQ(f.wait_until(deadline), std::future_status::ready) << "round " << round;
            const auto text = f.get();
            EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
        }
        b->close();  // closed again: nothing more happens
        EXPECT_EQ(b->signaling_state(), wb::SignalingState::Closed);
        auto candidate = wb::IceCandidate::parse("0", 0, "candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host");
        ASSERT_TRUE(candidate.has_value());
        const auto added = loop.run([pb = &*b, c = *candidate]() -> asio::awaitable<std::string> {
            co_return outcome_of(co_await pb->add_ice_candidate(c, 5s));
        }());
        EXPECT_NE(added, "ok");
        EXPECT_EQ(added.find("timed out"), std::string::npos) << added;
    }
}

// The connection's senders, transceivers, receivers, tracks and channels stay usable
// handles once it closed: what they are asked answers, and what would change the
// connection is refused.
TEST(ClosedConnection, ItsHandlesAnswerAndRefuseChangesAfterTheClose) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto other = factory.create_audio_track("mic2", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto sender = pc->add_track(track, {"s"});
    ASSERT_TRUE(sender);
    auto transceiver = pc->add_transceiver_for_media(wb::MediaType::Audio, {});
    ASSERT_TRUE(transceiver);
    auto channel = pc->create_data_channel("chat", {});
    ASSERT_TRUE(channel);
    const auto parameters = sender->parameters();
    ASSERT_TRUE(pc->set_bitrate({.start_bitrate_bps = 300000}).has_value());
    pc->close();

    EXPECT_TRUE(sender->track().has_value());
    auto set = sender->set_parameters(parameters);
    EXPECT_FALSE(set.has_value());
    EXPECT_FALSE(transceiver->send_track(other, {"s"}).has_value());
    EXPECT_EQ(transceiver->direction(), wb::RtpTransceiverDirection::Stopped);
    (void)transceiver->stop();
    (void)transceiver->receiver().track();
    const std::string text = "late";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_FALSE(channel->send({bytes, false}).has_value());
    EXPECT_TRUE(track.set_enabled(false));
    EXPECT_EQ(track.state(), wb::TrackState::Live);
    EXPECT_FALSE(pc->remove_track(*sender).has_value());
    sender->set_video_encoder_backend(wb::VideoEncoderBackend::Software);
    transceiver->receiver().set_jitter_buffer_minimum_delay(0.5);
    (void)transceiver->set_codec_preferences({});
    // The library would apply bit rates to the call the close took away, and stop the program.
    const wb::BitrateSettings rates{.min_bitrate_bps = 30000, .max_bitrate_bps = 500000};
    const auto late_rates = pc->set_bitrate(rates);
    ASSERT_FALSE(late_rates.has_value());
    EXPECT_EQ(late_rates.error().kind, wb::RtcErrorKind::InvalidState) << late_rates.error().message;
    EXPECT_FALSE(pc->set_configuration({}).has_value());
}

// A section's track is replaced by another of its kind, by one another sender sends
// already, and back; a track of the other kind is refused and leaves the track sent.
TEST(ReplacedTrack, OnlyATrackOfTheSectionsKindReplacesIt) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto first = factory.create_audio_track("a1", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto second = factory.create_audio_track("a2", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto video = factory.create_video_track("v", factory.create_video_source(320, 180, false));
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto section = pc->add_transceiver(first, {});
    ASSERT_TRUE(section);
    auto other = pc->add_transceiver(second, {});
    ASSERT_TRUE(other);
    EXPECT_FALSE(section->send_track(video, {"s"}).has_value());
    ASSERT_TRUE(section->sender().track().has_value());
    EXPECT_EQ(section->sender().track()->id(), "a1");
    ASSERT_TRUE(section->send_track(second, {"s"}).has_value());  // sent by `other` too
    EXPECT_EQ(section->sender().track()->id(), "a2");
    EXPECT_EQ(other->sender().track()->id(), "a2");
    ASSERT_TRUE(section->send_track(first, {"s"}).has_value());
    EXPECT_EQ(section->sender().track()->id(), "a1");
    pc->close();
}

// Encodings set while the track is replaced from another thread: each call answers,
// and the parameters read afterwards are the sender's own.
TEST(ReplacedTrack, EncodingsSetWhileTheTrackIsReplacedEachAnswer) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto source = factory.create_video_source(320, 180, false);
    auto first = factory.create_video_track("v1", source);
    auto second = factory.create_video_track("v2", source);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    wb::RtpTransceiverInit init;
    init.send_encodings.push_back({});
    auto section = pc->add_transceiver(first, init);
    ASSERT_TRUE(section);
    ASSERT_EQ(section->sender().parameters().encodings.size(), 1U);
    std::atomic<bool> stop{false};
    std::thread replacing([&] {
        for (int i = 0; !stop.load(); ++i) (void)section->send_track(i % 2 ? first : second, {"s"});
    });
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        auto p = section->sender().parameters();
        EXPECT_EQ(p.encodings.size(), 1U) << i;
        if (p.encodings.empty()) continue;
        p.encodings[0].max_bitrate = 100000 + i;
        if (!section->sender().set_parameters(p)) ++refused;
    }
    stop = true;
    replacing.join();
    EXPECT_LT(refused, 200);
    const auto last = section->sender().parameters();
    ASSERT_EQ(last.encodings.size(), 1U);
    EXPECT_TRUE(last.encodings[0].max_bitrate.has_value());
    pc->close();
}

namespace {

// Two connections of one factory, connected with audio one way (a sends, b receives).
struct AudioCall {
    explicit AudioCall(Loop& loop, const wb::PeerConnectionFactory& factory, const wb::MediaStreamTrack& track)
        : a(*factory.create_peer_connection({})), b(*factory.create_peer_connection({})), pairing(loop, a, b) {
        for (auto* s : {&a, &b})
            s->pc.on_connection_change([s](wb::PeerConnectionState st) { s->signal.update([&] { s->state = st; }); });
        EXPECT_TRUE(a.pc.add_track(track, {"s"}).has_value());
        loop.run([this]() -> asio::awaitable<void> {
            (void)co_await oru::test::negotiate(a.pc, b.pc);
            co_await pairing.flush(a, b);
        }());
    }
    bool connected() {
        for (auto* s : {&a, &b})
            if (!s->signal.wait([&] { return s->state == wb::PeerConnectionState::Connected; })) return false;
        return true;
    }
    void close() {
        for (auto* s : {&a, &b}) {
            s->pc.on_ice_candidate({});
            s->pc.on_connection_change({});
            s->pc.close();
        }
    }
    oru::test::Side a;
    oru::test::Side b;
    oru::test::Pairing pairing;
};

// Whether the device pulls playout within a second (it answers false while playout is off).
bool plays(wb::AudioDevice& device) {
    std::vector<std::int16_t> block(960);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        if (device.pull_playout_audio(block.data(), block.size(), 48000, 2)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

namespace {

// The ICE username fragment of a description's first media section.
std::string ufrag_of(const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    if (at == std::string::npos) return {};
    const auto start = at + 12;
    return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
}

// Whether the connection's transport runs on the credentials `ufrag` and has connected.
bool transport_on(Loop& loop, const wb::PeerConnection& pc, const std::string& ufrag) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto got = loop.run([p = &pc]() -> asio::awaitable<std::expected<std::vector<rs::RtcStats>, wb::RtcError>> {
            co_return co_await p->get_stats(5s);
        }());
        for (const auto& r : got ? *got : std::vector<rs::RtcStats>{})
            if (const auto* t = std::get_if<rs::TransportStats>(&r))
                if (t->transport.ice_local_username_fragment == ufrag &&
                    t->transport.dtls_state == oru::model::DtlsTransportState::connected &&
                    !t->transport.selected_candidate_pair_id.empty())
                    return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

// An ICE restart asked again while the one before is still out, its offer either rolled
// back first or replaced in place: the later offer's credentials are the ones the call
// reconnects on.
TEST(IceRestart, AskedAgainWhileOneIsOutTheCallRunsOnTheLaterOne) {
    oru::media_bridge::install_bridge();
    for (const bool rolled_back : {true, false}) {
        SCOPED_TRACE(rolled_back ? "rolled back" : "replaced");
        Loop loop;
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
        AudioCall call(loop, factory, track);
        ASSERT_TRUE(call.connected());
        const auto* pa = &call.a.pc;
        const auto* pb = &call.b.pc;
        std::string first_ufrag, second_ufrag;
        const auto outcome =
            loop.run([pa, pb, rolled_back, &first_ufrag, &second_ufrag]() -> asio::awaitable<std::string> {
                const wb::OfferOptions restart{.ice_restart = true};
                auto first = co_await pa->create_offer(restart, 5s);
                if (!first) co_return "first: " + first.error().message;
                first_ufrag = ufrag_of(first->to_string());
                if (!(co_await pa->set_local_description(std::move(*first), 5s))) co_return "first not applied";
                // The answer to the first never comes: a second restart is asked in its place.
                if (rolled_back) {
                    auto rollback = wb::SessionDescription::parse("", wb::SdpType::Rollback);
                    if (!rollback) co_return "no rollback";
                    if (!(co_await pa->set_local_description(std::move(*rollback), 5s))) co_return "not rolled back";
                }
                auto second = co_await pa->create_offer(restart, 5s);
                if (!second) co_return "second: " + second.error().message;
                second_ufrag = ufrag_of(second->to_string());
                auto sent = second->clone();
                if (!(co_await pa->set_local_description(std::move(*second), 5s))) co_return "second not applied";
                if (!(co_await pb->set_remote_description(std::move(sent), 5s))) co_return "not taken";
                auto answer = co_await pb->create_answer({}, 5s);
                if (!answer) co_return "no answer";
                auto back = answer->clone();
                if (!(co_await pb->set_local_description(std::move(*answer), 5s))) co_return "answer not applied";
                if (!(co_await pa->set_remote_description(std::move(back), 5s))) co_return "answer not taken";
                co_return "ok";
            }());
        ASSERT_EQ(outcome, "ok");
        EXPECT_EQ(call.a.pc.signaling_state(), wb::SignalingState::Stable);
        ASSERT_FALSE(second_ufrag.empty());
        EXPECT_NE(second_ufrag, first_ufrag);
        EXPECT_TRUE(transport_on(loop, call.a.pc, second_ufrag));
        call.close();
    }
}

// A data channel sent on while its connection closes: each send answers, none crashes.
TEST(DataChannelClose, SendsWhileTheConnectionClosesEachAnswer) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    oru::test::Side a{*a_pc};
    oru::test::Side b{*b_pc};
    oru::test::Pairing pairing(loop, a, b);
    auto channel = a.pc.create_data_channel("chat", {});
    ASSERT_TRUE(channel);
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await oru::test::negotiate(a.pc, b.pc);
        co_await pairing.flush(a, b);
    }());
    const auto open = std::chrono::steady_clock::now() + 10s;
    while (channel->state() != wb::DataChannelState::Open && std::chrono::steady_clock::now() < open)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(channel->state(), wb::DataChannelState::Open);
    std::atomic<int> refused{0};
    std::atomic<int> sent{0};
    std::atomic<bool> closed{false};
    // Sends until a refusal after the close, both ways of sending in turn, each answering.
    std::thread sending([&] {
        const std::string text = "x";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!(closed.load() && refused.load() > 0) && std::chrono::steady_clock::now() < until) {
            if (channel->send({bytes, false}))
                ++sent;
            else
                ++refused;
            std::promise<void> answered;
            channel->send_in_library({bytes, false}, [&](auto) { answered.set_value(); });
            if (answered.get_future().wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "a send in the library never answered";
                return;
            }
        }
    });
    while (sent.load() < 10 && refused.load() == 0) std::this_thread::sleep_for(1ms);
    a.pc.close();
    closed = true;
    sending.join();
    EXPECT_GT(refused.load(), 0);
    b.pc.close();
}

// Statistics of what is gone: a closed connection, a removed track, a section with no
// track. Each report comes, and no record speaks of a track that is not sent.
TEST(StatsOfWhatIsGone, ClosedConnectionRemovedTrackAndTracklessSender) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    AudioCall call(loop, factory, track);
    ASSERT_TRUE(call.connected());
    auto report = [&](const wb::PeerConnection& pc) {
        auto got = loop.run([p = &pc]() -> asio::awaitable<std::expected<std::vector<rs::RtcStats>, wb::RtcError>> {
            co_return co_await p->get_stats(5s);
        }());
        EXPECT_TRUE(got.has_value()) << got.error().text();
        return got ? *got : std::vector<rs::RtcStats>{};
    };
    auto count = [](const std::vector<rs::RtcStats>& records, auto pick) {
        int n = 0;
        for (const auto& r : records) n += pick(r) ? 1 : 0;
        return n;
    };
    auto is_source = [](const rs::RtcStats& r) { return std::holds_alternative<rs::MediaSourceStats>(r); };
    auto is_outbound = [](const rs::RtcStats& r) { return std::holds_alternative<rs::OutboundRtpStats>(r); };
    const auto sending = report(call.a.pc);
    EXPECT_EQ(count(sending, is_source), 1);
    EXPECT_EQ(count(sending, is_outbound), 1);
    auto senders = call.a.pc.senders();
    ASSERT_EQ(senders.size(), 1U);
    ASSERT_TRUE(call.a.pc.remove_track(senders[0]).has_value());
    // The engine answers from the report it made last for a short while (its cache).
    std::this_thread::sleep_for(200ms);
    const auto removed = report(call.a.pc);
    EXPECT_EQ(count(removed, is_source), 0);
    // An outbound stream names only a source the report has.
    for (const auto& r : removed) {
        if (const auto* out = std::get_if<rs::OutboundRtpStats>(&r)) {
            EXPECT_TRUE(out->outbound.media_source_id.empty()) << out->outbound.media_source_id;
        }
    }
    call.close();
    std::this_thread::sleep_for(200ms);
    const auto closed = report(call.a.pc);
    EXPECT_EQ(count(closed, is_source), 0);
    for (const auto& r : closed) EXPECT_FALSE(std::holds_alternative<rs::InboundRtpStats>(r));
}

// The factory's audio device plays while any connection receives audio: a call that
// ends leaves the other playing, and a call made after both ended plays again.
TEST(PlayoutDevice, PlaysAcrossCallsStartedAndEndedInTurn) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto device = factory.audio_device_controller();
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    {
        AudioCall first(loop, factory, track);
        ASSERT_TRUE(first.connected());
        AudioCall second(loop, factory, track);
        ASSERT_TRUE(second.connected());
        EXPECT_TRUE(plays(*device));
        first.close();
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(plays(*device));
        second.close();
    }
    AudioCall third(loop, factory, track);
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(plays(*device));
    third.close();
}

// The synthetic device started twice and stopped twice, then started again: one pump,
// which runs again after the second start.
TEST(ExternalAudioDevice, StartedAndStoppedTwiceItPumpsOnceAgainAfterARestart) {
    auto device = rtc::make_ref_counted<oru::media_bridge::ExternalAudioDevice>();
    ASSERT_EQ(device->Init(), 0);
    EXPECT_EQ(device->StartPlayout(), 0);
    EXPECT_EQ(device->StartPlayout(), 0);
    EXPECT_TRUE(device->Playing());
    EXPECT_EQ(device->StopPlayout(), 0);
    EXPECT_EQ(device->StopPlayout(), 0);
    EXPECT_FALSE(device->Playing());
    const auto stopped = device->pump_rounds();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device->pump_rounds(), stopped);
    EXPECT_EQ(device->StartPlayout(), 0);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (device->pump_rounds() < stopped + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(device->pump_rounds(), stopped + 3);
    EXPECT_EQ(device->Terminate(), 0);
    EXPECT_FALSE(device->Playing());
}

// The factory and every handle let go of while calls are still out: the calls answer,
// and nothing they answer reaches what is gone.
TEST(Teardown, FactoryAndConnectionsDroppedWithCallsOut) {
    oru::media_bridge::install_bridge();
    Loop loop;
    std::vector<std::future<std::string>> out;
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
        for (int i = 0; i < 3; ++i) {
            auto pc = factory.create_peer_connection({});
            ASSERT_TRUE(pc);
            ASSERT_TRUE(pc->add_track(track, {"s"}).has_value());
            out.push_back(asio::co_spawn(loop.io, stats_outcome(*pc), asio::use_future));
            out.push_back(asio::co_spawn(loop.io, offer_outcome(*pc), asio::use_future));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    for (auto& f : out) {
        ASSERT_EQ(f.wait_until(deadline), std::future_status::ready);
        const auto text = f.get();
        EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
    }
}

// The program's output pulls the device while the calls and the factory end under it:
// each pull answers (false once playout is gone), and none reaches the engine's audio
// path after it went.
TEST(PlayoutDevice, PulledWhileTheFactoryEndsEachPullAnswers) {
    oru::media_bridge::install_bridge();
    Loop loop;
    std::shared_ptr<wb::AudioDevice> device;
    std::atomic<bool> stop{false};
    std::atomic<int> pulled{0};
    std::thread output;
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        device = factory.audio_device_controller();
        auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
        AudioCall call(loop, factory, track);
        ASSERT_TRUE(call.connected());
        output = std::thread([&] {
            std::vector<std::int16_t> block(960);
            while (!stop.load()) {
                if (device->pull_playout_audio(block.data(), block.size(), 48000, 2)) ++pulled;
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (pulled.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_GE(pulled.load(), 5);
        call.close();
    }
    std::this_thread::sleep_for(100ms);
    std::vector<std::int16_t> block(960, 7);
    EXPECT_FALSE(device->pull_playout_audio(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(block[0], 0);
    stop = true;
    output.join();
}

// Calls whose caller stopped waiting at once, on connections let go of right after:
// the late completions find nobody and touch nothing that is gone.
TEST(Teardown, CallsGivenUpOnThenTheirConnectionsDropped) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    int gave_up = 0;
    for (int i = 0; i < 20; ++i) {
        auto pc = factory.create_peer_connection({});
        ASSERT_TRUE(pc);
        ASSERT_TRUE(pc->add_track(track, {"s"}).has_value());
        gave_up += loop.run([pc = &*pc]() -> asio::awaitable<int> {
            auto stats = co_await pc->get_stats(0ms);
            auto offer = co_await pc->create_offer({}, 0ms);
            int n = 0;
            for (const auto& text : {outcome_of(stats), outcome_of(offer)})
                n += text.find("timed out") != std::string::npos ? 1 : 0;
            co_return n;
        }());
    }
    EXPECT_GT(gave_up, 0);
    // The factory still makes connections that answer.
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    EXPECT_EQ(loop.run(stats_outcome(*pc)), "ok");
}

// Encryption and trailers set up on the senders and receivers of a closed connection:
// each answers, and none reaches a media path the close took away.
TEST(ClosedConnection, EncryptionAndTrailersOnItsSendersAndReceiversAnswer) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto audio = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto video = factory.create_video_track("cam", factory.create_video_source(320, 180, false));
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto audio_sender = pc->add_track(audio, {"s"});
    auto video_sender = pc->add_track(video, {"s"});
    ASSERT_TRUE(audio_sender && video_sender);
    auto transceivers = pc->transceivers();
    ASSERT_EQ(transceivers.size(), 2U);
    pc->close();
    auto keys = std::make_shared<wb::KeyProvider>();
    std::vector<wb::FrameCryptor> cryptors;
    for (const auto* sender : {&*audio_sender, &*video_sender}) {
        auto made = wb::FrameCryptor::new_for_rtp_sender(factory, "me", wb::EncryptionAlgorithm::AesGcm, *sender, keys);
        ASSERT_TRUE(made.has_value()) << made.error();
        cryptors.push_back(std::move(*made));
    }
    for (const auto& t : transceivers) {
        auto made =
            wb::FrameCryptor::new_for_rtp_receiver(factory, "you", wb::EncryptionAlgorithm::AesGcm, t.receiver(), keys);
        ASSERT_TRUE(made.has_value()) << made.error();
        cryptors.push_back(std::move(*made));
    }
    for (const auto& c : cryptors) c.set_enabled(true);
    auto sent = wb::PacketTrailerHandler::new_for_rtp_sender(factory, *video_sender);
    auto received = wb::PacketTrailerHandler::new_for_rtp_receiver(factory, transceivers[1].receiver());
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(received.has_value()) << received.error();
    cryptors[1].set_packet_trailer_handler(*sent);
    cryptors.clear();
    EXPECT_EQ(transceivers[1].direction(), wb::RtpTransceiverDirection::Stopped);
}

// A stopped section's sender still answers what it is asked, and refuses new
// parameters and a new track; the connection goes on taking new sections.
TEST(TransceiverStop, ItsSenderAnswersAndRefusesChangesAfterTheStop) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto video = factory.create_video_track("cam", factory.create_video_source(320, 180, false));
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    wb::RtpTransceiverInit init;
    init.send_encodings.push_back({});
    auto section = pc->add_transceiver(video, init);
    ASSERT_TRUE(section);
    auto parameters = section->sender().parameters();
    ASSERT_EQ(parameters.encodings.size(), 1U);
    ASSERT_TRUE(section->stop().has_value());
    auto sender = section->sender();
    parameters.encodings[0].max_bitrate = 250000;
    const auto set = sender.set_parameters(parameters);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, wb::RtcErrorKind::InvalidState) << set.error().message;
    sender.set_video_encoder_backend(wb::VideoEncoderBackend::Hardware);
    EXPECT_FALSE(section->send_track(video, {"s"}).has_value());
    EXPECT_TRUE(pc->add_transceiver(video, {}).has_value());
    pc->close();
}

namespace {

struct CountingAudioSink final : wb::AudioSink {
    void on_data(const std::int16_t*, std::uint32_t, std::uint32_t, std::uint32_t) override { ++blocks; }
    std::atomic<int> blocks{0};
};

struct CountingVideoSink final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame&) override { ++frames; }
    std::atomic<int> frames{0};
};

}  // namespace

// The received tracks of a closed connection: their volume and sinks are still taken,
// and a sink hears nothing once the connection is gone.
TEST(ClosedConnection, ItsReceivedTracksTakeVolumeAndSinks) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc);
    auto audio = pc->add_transceiver_for_media(wb::MediaType::Audio, {});
    auto video = pc->add_transceiver_for_media(wb::MediaType::Video, {});
    ASSERT_TRUE(audio && video);
    pc->close();
    auto heard = audio->receiver().track();
    auto seen = video->receiver().track();
    ASSERT_TRUE(heard && seen);
    EXPECT_EQ(heard->kind(), wb::MediaType::Audio);
    EXPECT_EQ(seen->kind(), wb::MediaType::Video);
    heard->set_volume(2.0);
    auto audio_sink = std::make_shared<CountingAudioSink>();
    auto video_sink = std::make_shared<CountingVideoSink>();
    heard->add_audio_sink(audio_sink);
    seen->add_video_sink(video_sink);
    std::this_thread::sleep_for(100ms);
    heard->remove_audio_sink(audio_sink.get());
    seen->remove_video_sink(video_sink.get());
    EXPECT_EQ(audio_sink->blocks.load(), 0);
    EXPECT_EQ(video_sink->frames.load(), 0);
    EXPECT_EQ(heard->state(), wb::TrackState::Ended);
}

// A received track's sink hears the call; the connection is closed while blocks reach
// it, and the program lets go of the sink and the track without removing the sink.
TEST(ClosingConnection, AReceivedTracksSinkIsLetGoOfWhileBlocksArrive) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto track = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto sink = std::make_shared<CountingAudioSink>();
    std::optional<wb::MediaStreamTrack> heard;
    oru::test::Signal got_track;
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    oru::test::Side a{*a_pc};
    oru::test::Side b{*b_pc};
    b.pc.on_track([&](wb::TrackEvent event) {
        event.track.add_audio_sink(sink);
        got_track.update([&] { heard = event.track; });
    });
    oru::test::Pairing pairing(loop, a, b);
    ASSERT_TRUE(a.pc.add_track(track, {"s"}).has_value());
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await oru::test::negotiate(a.pc, b.pc);
        co_await pairing.flush(a, b);
    }());
    ASSERT_TRUE(got_track.wait([&] { return heard.has_value(); }));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sink->blocks.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(sink->blocks.load(), 5);
    b.pc.on_track({});
    b.pc.close();
    sink.reset();  // the track still holds it
    heard.reset();
    a.pc.close();
    std::this_thread::sleep_for(100ms);
}
