// Two peer connections in one process, through the binding, over loopback: offer and
// answer with trickled candidates, data channels both ways, a tone and a coloured
// picture from one side to the other, the statistics report, and a clean close.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/video/i420_buffer.h"
#include "fake_amf.hpp"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/base/log.hpp"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "rtc_base/time_utils.h"
#include "objects.hpp"
#include "video_track.hpp"
#include "call_support.hpp"
#include "peer_call_support.hpp"
#include "rtc_runtime.hpp"
#include "goertzel.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "test_env.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/streams.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using oru::test::Loop;
using oru::test::negotiate;
using oru::test::prefer_video_codec;
using oru::test::SdpRewrite;
using oru::test::Signal;

namespace {

int thread_count() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The threads of the process once the engines of earlier tests have ended: a connection
// let go of outside the engine's threads is released on a thread of its own, which may
// still be ending the engine when the next test starts.
int settled_thread_count() {
    using namespace std::chrono_literals;
    // Logging's own thread, there before the engine as after it: not the engine's to end.
    oru::base::init_logging();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (oru::media_bridge::RtcRuntime::live_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    int last = thread_count();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const int now = thread_count();
        if (now == last) break;
        last = now;
    }
    return last;
}

using oru::test::first_video_codec;
using oru::test::FrameSink;
using oru::test::goertzel_power;
using oru::test::Pairing;
using oru::test::send_red_until_seen;
using oru::test::Side;

}  // namespace

// Video between two connections with the program's codec factories: H.264 goes through
// the encoder chain (software on a machine without a hardware encoder) and AV1 through
// libaom and dav1d when the offer prefers it.
TEST(PeerCall, VideoNegotiatesH264ThroughTheChainAndAv1WhenPreferred) {
    oru::media_bridge::install_bridge();
    Loop loop;
    // An AMD adapter with its runtime: the chain is AMF in front of software, and the call's
    // small pictures are below the hardware minimum, so the chain hands them to software.
    oru::video_codecs::testing::install_adapters({{0x1002, 1, false, "Radeon"}});
    oru::video_codecs::testing::install_fake_amf();
    oru::video_codecs::reset_hardware_min_pixels();
    struct Restore {
        ~Restore() {
            oru::video_codecs::testing::remove_fake_amf();
            oru::video_codecs::set_adapter_system({});
        }
    } restore;
    oru::video_codecs::testing::ScopedEnv env;
    struct Case {
        std::string codec;
        const char* min_pixels;  // of the hardware encoders; none keeps the default 960x540
        const char* line;        // what the chain printed on the way
    };
    const Case cases[] = {
        {"H264", nullptr, "320x180 is below the hardware encoders' minimum; using the next encoder"},
        {"H264", "0", "[oru-amf] H.264 encoder on Radeon: 320x180@"},
        {"AV1", nullptr, nullptr},
    };
    for (const auto& [codec, min_pixels, line] : cases) {
        SCOPED_TRACE(codec + " " + (min_pixels ? min_pixels : "default"));
        env.set("ORU_HW_MIN_PIXELS", min_pixels ? std::optional<std::string>(min_pixels) : std::nullopt);
        oru::video_codecs::reset_hardware_min_pixels();
        oru::video_codecs::testing::DiagnosticLines lines;
        auto factory = wb::PeerConnectionFactory::create(false, true);
        EXPECT_TRUE(lines.contains("[oru] H.264 encoders: AMF, software")) << ::testing::PrintToString(lines.lines);
        ASSERT_TRUE(factory.handle());
        auto a_pc = factory.create_peer_connection({});
        auto b_pc = factory.create_peer_connection({});
        ASSERT_TRUE(a_pc && b_pc);
        Side a{*a_pc};
        Side b{*b_pc};
        b.pc.on_track([&b](wb::TrackEvent event) { b.signal.update([&] { b.tracks.push_back(std::move(event)); }); });
        Pairing pairing(loop, a, b);
        auto camera = factory.create_video_source(0, 0, false);
        auto video = factory.create_video_track("cam", camera);
        ASSERT_TRUE(a.pc.add_track(video, {"a"}).has_value());

        std::string answer_sdp;
        const SdpRewrite rewrite = [&](const std::string& sdp) {
            return prefer_video_codec(sdp, codec, codec == "H264");
        };
        loop.run([&]() -> asio::awaitable<void> {
            answer_sdp = co_await negotiate(a.pc, b.pc, &rewrite);
            co_await pairing.flush(a, b);
        }());
        EXPECT_EQ(first_video_codec(answer_sdp), codec) << answer_sdp;

        ASSERT_TRUE(b.signal.wait([&] { return !b.tracks.empty(); }));
        auto sink = std::make_shared<FrameSink>();
        b.tracks.front().track.add_video_sink(sink);
        const bool arrived = send_red_until_seen(*camera, *sink);
        EXPECT_TRUE(arrived) << "last frame " << sink->width << "x" << sink->height;
        {
            std::lock_guard lock(sink->signal.mutex);
            EXPECT_NEAR(sink->y, 81, 12);
            EXPECT_NEAR(sink->v, 240, 12);
        }
        b.tracks.front().track.remove_video_sink(sink.get());
        a.pc.close();
        b.pc.close();
        if (line != nullptr) {
            EXPECT_TRUE(lines.contains(line)) << ::testing::PrintToString(lines.lines);
        }
    }
}

TEST(PeerCall, TwoConnectionsCarryDataAudioVideoAndStatsAndCloseCleanly) {
    oru::media_bridge::install_bridge();
    Loop loop;
    const int threads_before = settled_thread_count();
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        ASSERT_TRUE(factory.handle());
        auto a_pc = factory.create_peer_connection({});
        auto b_pc = factory.create_peer_connection({});
        ASSERT_TRUE(a_pc && b_pc);
        Side a{*a_pc};
        Side b{*b_pc};
        for (Side* s : {&a, &b}) {
            s->pc.on_connection_change([s](wb::PeerConnectionState st) { s->signal.update([&] { s->state = st; }); });
        }
        b.pc.on_data_channel([&b](wb::DataChannel channel) {
            b.signal.update([&] { b.remote_channels.push_back(std::move(channel)); });
        });
        b.pc.on_track([&b](wb::TrackEvent event) { b.signal.update([&] { b.tracks.push_back(std::move(event)); }); });

        Pairing pairing(loop, a, b);

        // Media and channels before negotiating: one offer carries them all.
        auto mic = wb::NativeAudioSource::create({}, 48000, 1, 0);
        auto audio = factory.create_audio_track("mic", mic);
        ASSERT_TRUE(a.pc.add_track(audio, {"a"}).has_value());
        auto camera = factory.create_video_source(0, 0, false);
        auto video = factory.create_video_track("cam", camera);
        ASSERT_TRUE(a.pc.add_track(video, {"a"}).has_value());
        auto reliable = a.pc.create_data_channel("reliable", {});
        wb::DataChannelInit lossy_init;
        lossy_init.max_retransmits = 0;
        auto lossy = a.pc.create_data_channel("lossy", lossy_init);
        ASSERT_TRUE(reliable && lossy);

        EXPECT_FALSE(a.pc.current_remote_description().has_value());
        loop.run([&]() -> asio::awaitable<void> {
            (void)co_await negotiate(a.pc, b.pc);
            co_await pairing.flush(a, b);
        }());
        EXPECT_EQ(a.pc.signaling_state(), wb::SignalingState::Stable);
        ASSERT_TRUE(a.pc.current_remote_description().has_value());
        EXPECT_EQ(a.pc.current_remote_description()->sdp_type(), wb::SdpType::Answer);

        for (Side* s : {&a, &b})
            ASSERT_TRUE(s->signal.wait([&] { return s->state == wb::PeerConnectionState::Connected; }))
                << "state " << wb::peer_connection_state_name(s->state);
        EXPECT_EQ(a.pc.connection_state(), wb::PeerConnectionState::Connected);

        // ---- Transceivers, senders and their parameters.
        auto transceivers = a.pc.transceivers();
        ASSERT_EQ(transceivers.size(), 2U);
        EXPECT_EQ(transceivers[0].mid(), "0");
        const auto direction = transceivers[0].direction();  // a sends on it
        EXPECT_TRUE(direction == wb::RtpTransceiverDirection::SendRecv ||
                    direction == wb::RtpTransceiverDirection::SendOnly);
        auto sender = transceivers[1].sender();
        ASSERT_TRUE(sender.track().has_value());
        EXPECT_EQ(sender.track()->id(), "cam");
        auto parameters = sender.parameters();
        ASSERT_EQ(parameters.encodings.size(), 1U);
        EXPECT_FALSE(parameters.rtcp.cname.empty());
        parameters.encodings[0].max_bitrate = 400'000;
        EXPECT_TRUE(sender.set_parameters(parameters).has_value());
        EXPECT_EQ(sender.parameters().encodings[0].max_bitrate, 400'000U);
        // Parameters read before that change are stale now: the engine refuses them.
        auto stale = sender.set_parameters(parameters);
        ASSERT_FALSE(stale.has_value());
        EXPECT_EQ(stale.error().kind, wb::RtcErrorKind::Internal);
        for (auto& receiver : b.pc.receivers()) receiver.set_jitter_buffer_minimum_delay(0.08);
        EXPECT_FALSE(factory.sender_capabilities(wb::MediaType::Audio).codecs.empty());

        // ---- Data channels: both ways, in order, on both kinds.
        ASSERT_TRUE(b.signal.wait([&] { return b.remote_channels.size() == 2; }));
        struct Inbox {
            Signal signal;
            std::vector<std::string> got;
        };
        std::map<std::string, Inbox> inbox;  // "<side>:<label>"
        const auto listen = [&](const wb::DataChannel& channel, const std::string& side) {
            auto& box = inbox[side + ":" + channel.label()];
            channel.on_message([&box](const wb::DataChannelMessage& m) {
                box.signal.update([&] { box.got.emplace_back(m.data.begin(), m.data.end()); });
            });
        };
        for (auto& c : b.remote_channels) listen(c, "b");
        listen(*reliable, "a");
        listen(*lossy, "a");
        Signal open_signal;
        for (auto* c : {&*reliable, &*lossy})
            c->on_state_change([&](wb::DataChannelState) { open_signal.update([] {}); });
        ASSERT_TRUE(open_signal.wait([&] {
            return reliable->state() == wb::DataChannelState::Open && lossy->state() == wb::DataChannelState::Open;
        }));
        // Made before the offer, the channels had no id; each is known once it opens, as
        // the library reported it, and the other side names it the same.
        ASSERT_TRUE(open_signal.wait([&] {
            return reliable->reported_state() == wb::DataChannelState::Open &&
                   lossy->reported_state() == wb::DataChannelState::Open;
        }));
        EXPECT_GE(reliable->id(), 0);
        EXPECT_GE(lossy->id(), 0);
        EXPECT_NE(reliable->id(), lossy->id());
        for (auto& c : b.remote_channels)
            EXPECT_EQ(c.id(), (c.label() == "reliable" ? reliable : lossy)->id()) << c.label();
        const auto bytes = [](const std::string& s) {
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        };
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i) expected.push_back("message " + std::to_string(i));
        for (auto& text : expected) {
            for (auto* c : {&*reliable, &*lossy}) ASSERT_TRUE(c->send({bytes(text), false}).has_value());
            for (auto& c : b.remote_channels) ASSERT_TRUE(c.send({bytes(text), true}).has_value());
        }
        for (auto& [name, box] : inbox) {
            EXPECT_TRUE(box.signal.wait([&] { return box.got.size() >= expected.size(); })) << name;
            std::lock_guard lock(box.signal.mutex);
            EXPECT_EQ(box.got, expected) << name;
        }
        const std::string bad = "\xff\xfe";
        auto refused = reliable->send({bytes(bad), false});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, wb::DataChannelSendError::Kind::Utf8);

        // ---- Audio: a 440 Hz tone into a's microphone comes out of the mixed playout.
        ASSERT_TRUE(b.signal.wait([&] { return b.tracks.size() == 2; }));
        auto playout = factory.audio_device_controller();
        std::atomic<bool> stop_tone{false};
        std::thread tone([&] {
            std::vector<std::int16_t> block(480);
            std::size_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_tone.load()) {
                for (auto& s : block)
                    s = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
                mic->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
        // Pulls 10 ms blocks in real time until the last half second holds the tone, or the bound passes.
        const auto pull_until = [&](auto&& accept, std::chrono::seconds bound) {
            std::vector<std::int16_t> mono;
            std::vector<std::int16_t> block(960);
            const auto deadline = std::chrono::steady_clock::now() + bound;
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < deadline) {
                wb::pull_playout_audio(*playout, block.data(), block.size(), 48000, 2);
                for (std::size_t i = 0; i < block.size(); i += 2) mono.push_back(block[i]);
                if (mono.size() >= 24000) {
                    std::vector<std::int16_t> last(mono.end() - 24000, mono.end());
                    if (accept(last)) return true;
                    mono.erase(mono.begin(), mono.end() - 24000);
                }
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            return false;
        };
        const auto has_tone = [&](const std::vector<std::int16_t>& s) {
            return goertzel_power(s, 440) > 100 * goertzel_power(s, 1000) && goertzel_power(s, 440) > 1e12;
        };
        EXPECT_TRUE(pull_until(has_tone, 10s)) << "no 440 Hz tone in the remote audio";

        // ---- Statistics: the protocol's readers read the live report.
        auto stats = loop.run(b.pc.get_stats());
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        std::uint64_t received = 0;
        std::optional<std::uint32_t> audio_ssrc;
        for (const auto& record : *stats) {
            if (const auto* in = std::get_if<oru::model::rtc_stats::InboundRtpStats>(&record)) {
                if (in->rtp_stream.kind == "audio") {
                    received = in->received.packets_received;
                    audio_ssrc = in->rtp_stream.ssrc;
                }
            }
        }
        EXPECT_GT(received, 0U);
        // The sending side's report, through the same readers: the media went out over a
        // nominated, succeeded pair of a connected transport.
        auto sent_stats = loop.run(a.pc.get_stats());
        ASSERT_TRUE(sent_stats.has_value()) << sent_stats.error().text();
        namespace rs = oru::model::rtc_stats;
        std::uint64_t audio_sent = 0;
        bool pair_succeeded = false, transport_connected = false, has_codec = false, has_certificate = false;
        for (const auto& record : *sent_stats) {
            if (const auto* out = std::get_if<rs::OutboundRtpStats>(&record); out && out->rtp_stream.kind == "audio")
                audio_sent = out->sent.packets_sent;
            if (const auto* pair = std::get_if<rs::CandidatePairStats>(&record))
                pair_succeeded |= pair->candidate_pair.nominated &&
                                  pair->candidate_pair.state == oru::model::IceCandidatePairState::succeeded;
            if (const auto* transport = std::get_if<rs::TransportStats>(&record))
                transport_connected |= transport->transport.dtls_state == oru::model::DtlsTransportState::connected &&
                                       !transport->transport.selected_candidate_pair_id.empty();
            if (const auto* codec = std::get_if<rs::CodecStats>(&record))
                has_codec |= codec->codec.mime_type == "audio/opus" && codec->codec.clock_rate == 48000;
            has_certificate |= std::holds_alternative<rs::CertificateStats>(record);
        }
        EXPECT_GT(audio_sent, 0U);
        EXPECT_TRUE(pair_succeeded);
        EXPECT_TRUE(transport_connected);
        EXPECT_TRUE(has_codec);
        EXPECT_TRUE(has_certificate);

        // ---- Per-source playout gain: that source alone goes silent, then comes back.
        ASSERT_TRUE(audio_ssrc.has_value());
        wb::set_ssrc_playout_gain(*audio_ssrc, -1.0F);
        const auto silent = [&](const std::vector<std::int16_t>& s) {
            return std::all_of(s.begin(), s.end(), [](std::int16_t x) { return x == 0; });
        };
        EXPECT_TRUE(pull_until(silent, 5s)) << "the source's gain of 0 did not silence it";
        wb::clear_ssrc_playout_gain(*audio_ssrc);
        EXPECT_TRUE(pull_until(has_tone, 5s));

        // ---- The remote track as a pull stream at a rate of the reader's choosing: the
        // device's own pump drives playout now, and the stream's blocks are 16 kHz mono.
        const auto audio_event = std::find_if(b.tracks.begin(), b.tracks.end(), [](const wb::TrackEvent& e) {
            return e.track.kind() == wb::MediaType::Audio;
        });
        ASSERT_NE(audio_event, b.tracks.end());
        {
            wb::NativeAudioStream stream(audio_event->track, 16000, 1);
            playout->set_external_playout(false);
            auto heard = loop.run([&]() -> asio::awaitable<std::vector<std::int16_t>> {
                std::vector<std::int16_t> mono;
                while (mono.size() < 8000) {
                    auto block = co_await stream.next_frame();
                    if (!block) break;
                    EXPECT_EQ(block->sample_rate, 16000U);
                    EXPECT_EQ(block->num_channels, 1U);
                    EXPECT_EQ(block->samples_per_channel, 160U);
                    mono.insert(mono.end(), block->data.begin(), block->data.end());
                }
                co_return mono;
            }());
            ASSERT_EQ(heard.size(), 8000U);
            EXPECT_GT(goertzel_power(heard, 440, 16000), 100 * goertzel_power(heard, 1000, 16000));
            EXPECT_GT(goertzel_power(heard, 440, 16000), 1e10);
        }
        stop_tone = true;
        tone.join();

        // ---- Video: a picture of known colour arrives at its size.
        const auto video_event = std::find_if(b.tracks.begin(), b.tracks.end(), [](const wb::TrackEvent& e) {
            return e.track.kind() == wb::MediaType::Video;
        });
        ASSERT_NE(video_event, b.tracks.end());
        auto sink = std::make_shared<FrameSink>();
        // Attached through a handle that is gone at once: the track keeps one live handle,
        // so the sink stays, and the event's handle of the same track detaches it below.
        video_event->receiver.track()->add_video_sink(sink);
        wb::NativeVideoStream frames(video_event->track, 4);
        const bool arrived = send_red_until_seen(*camera, *sink);
        EXPECT_TRUE(arrived) << "last frame " << sink->width << "x" << sink->height;
        {
            std::lock_guard lock(sink->signal.mutex);
            EXPECT_NEAR(sink->y, 81, 12);
            EXPECT_NEAR(sink->u, 90, 12);
            EXPECT_NEAR(sink->v, 240, 12);
        }
        EXPECT_EQ(camera->video_resolution(), std::make_pair(320, 180));
        // With audio and video both ways, the library's encoders, decoders and pacers
        // run in the ordinary class, whatever the process may use.
        EXPECT_EQ(oru::test::real_time_threads(), std::vector<std::string>{});
        video_event->track.remove_video_sink(sink.get());
        const int frames_at_removal = [&] {
            std::lock_guard lock(sink->signal.mutex);
            return sink->frames;
        }();
        const auto dropped_before = frames.dropped();
        // More pictures: the stream still gets them, the detached sink does not.
        auto more = wb::I420Buffer::create(320, 180);
        for (int i = 0; i < 150 && frames.dropped() < dropped_before + 3; ++i) {
            camera->on_captured_frame({more, 0, 0, 0});
            std::this_thread::sleep_for(33ms);  // the pace of a camera
        }
        EXPECT_GE(frames.dropped(), dropped_before + 3);
        {
            std::lock_guard lock(sink->signal.mutex);
            EXPECT_EQ(sink->frames, frames_at_removal);
        }
        // The stream nobody read kept the newest four pictures of the call.
        auto newest = loop.run(frames.next());
        ASSERT_TRUE(newest.has_value());
        EXPECT_EQ(newest->buffer->width(), 320);
        EXPECT_EQ(newest->buffer->height(), 180);
        EXPECT_GT(frames.dropped(), 0U);
        frames.close();

        // ---- Closing: each side ends on its own; the other may still be open.
        a.pc.close();
        EXPECT_EQ(a.pc.signaling_state(), wb::SignalingState::Closed);
        EXPECT_EQ(a.pc.connection_state(), wb::PeerConnectionState::Closed);
        EXPECT_EQ(reliable->state(), wb::DataChannelState::Closed);
        EXPECT_FALSE(reliable->send({bytes(expected[0]), false}).has_value());
        b.pc.close();
    }
    // Every engine thread is gone soon after the last handle: the connections are let go
    // of on threads of their own, which end the engine.
    EXPECT_EQ(settled_thread_count(), threads_before);
}

TEST(PeerCall, AConnectionOutlivesItsFactoryAndMayBeDroppedInItsOwnEvent) {
    oru::media_bridge::install_bridge();
    Loop loop;
    const int threads_before = settled_thread_count();
    std::optional<wb::PeerConnection> pc;
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto made = factory.create_peer_connection({});
        ASSERT_TRUE(made.has_value());
        pc.emplace(std::move(*made));
    }  // the factory handle is gone; the connection keeps the engine running
    Signal dropped;
    bool done = false;
    pc->on_signaling_change([&](wb::SignalingState state) {
        if (state != wb::SignalingState::HaveLocalOffer) return;
        dropped.update([&] {
            pc.reset();  // the last copy, inside the connection's own event
            done = true;
        });
    });
    // The coroutine holds no copy: once its call has been handed to the engine it
    // touches only its own channel.
    auto* only = &*pc;
    loop.run([only]() -> asio::awaitable<void> {
        auto offer = co_await only->create_offer({});
        EXPECT_TRUE(offer.has_value());
        if (offer) (void)co_await only->set_local_description(std::move(*offer));
    }());
    ASSERT_TRUE(dropped.wait([&] { return done; }));
    // The engine's threads end once the last connection is released.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_count() != threads_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before);
}

// A connection's current descriptions may be read from any thread while negotiations
// replace them on the engine's own: each read is a whole copy of one of them.
TEST(PeerCall, CurrentDescriptionsReadFromAnotherThreadWhileNegotiationsReplaceThem) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    auto mic = wb::NativeAudioSource::create({}, 48000, 1, 0);
    ASSERT_TRUE(a_pc->add_track(factory.create_audio_track("mic", mic), {"a"}).has_value());
    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
        while (!stop) {
            for (const auto& d : {a_pc->current_local_description(), a_pc->current_remote_description(),
                                  b_pc->current_local_description(), b_pc->current_remote_description()}) {
                if (d) {
                    EXPECT_NE(d->to_string().find("m=audio"), std::string::npos);
                }
            }
            ++reads;
        }
    });
    loop.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) (void)co_await negotiate(*a_pc, *b_pc);
    }());
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
}

// The certificate fingerprint lines of `sdp` replaced by one of another certificate.
std::string with_other_fingerprint(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("a=fingerprint:")) {
            line = "a=fingerprint:sha-256 ";
            for (int i = 0; i < 32; ++i) line += (i ? ":" : "") + std::string{"0123456789ABCDEF"[i % 16], 'E'};
            line += '\r';
        }
        out += line + '\n';
    }
    return out;
}

// A peer that names another certificate than the one it shows makes the other side's
// DTLS handshake fail; both connections end all the same, here and through the
// engine's threads, and those threads end after them.
TEST(PeerCall, AConnectionWhosePeersHandshakeFailedEndsCleanly) {
    oru::media_bridge::install_bridge();
    Loop loop;
    const int threads_before = settled_thread_count();
    {
        auto factory = wb::PeerConnectionFactory::create(false, false);
        auto a_pc = factory.create_peer_connection({});
        auto b_pc = factory.create_peer_connection({});
        ASSERT_TRUE(a_pc && b_pc);
        Side a{*a_pc};
        Side b{*b_pc};
        for (Side* s : {&a, &b})
            s->pc.on_connection_change([s](wb::PeerConnectionState st) { s->signal.update([&] { s->state = st; }); });
        Pairing pairing(loop, a, b);
        ASSERT_TRUE(a.pc.create_data_channel("data", {}).has_value());
        // a's offer reaches b naming another certificate than a's own.
        loop.run([&]() -> asio::awaitable<void> {
            auto offer = co_await a.pc.create_offer({});
            if (!offer) co_return ADD_FAILURE() << offer.error().text();
            auto told = wb::SessionDescription::parse(with_other_fingerprint(offer->to_string()), wb::SdpType::Offer);
            if (!told) co_return ADD_FAILURE() << told.error().text();
            EXPECT_TRUE((co_await a.pc.set_local_description(std::move(*offer))).has_value());
            EXPECT_TRUE((co_await b.pc.set_remote_description(std::move(*told))).has_value());
            auto answer = co_await b.pc.create_answer({});
            if (!answer) co_return ADD_FAILURE() << answer.error().text();
            auto back = answer->clone();
            EXPECT_TRUE((co_await b.pc.set_local_description(std::move(*answer))).has_value());
            EXPECT_TRUE((co_await a.pc.set_remote_description(std::move(back))).has_value());
            co_await pairing.flush(a, b);
        }());
        EXPECT_TRUE(b.signal.wait([&] { return b.state == wb::PeerConnectionState::Failed; }, 20s))
            << "the handshake with the other certificate did not fail";
        for (Side* s : {&a, &b}) {
            s->pc.on_connection_change({});
            s->pc.on_ice_candidate({});
        }
    }
    // Both were let go of: they end through the engine's threads, which end after them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_count() != threads_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before);
}

namespace {

// A producer of pre-encoded VP8: the library's encoder turns red pictures into units,
// making a key frame whenever the pass-through encoder asked for one.
class Vp8Producer final : public webrtc::EncodedImageCallback {
public:
    Vp8Producer() : encoder_(webrtc::VP8Encoder::Create()) {
        webrtc::VideoCodec codec;
        codec.codecType = webrtc::kVideoCodecVP8;
        codec.width = kWidth;
        codec.height = kHeight;
        codec.maxFramerate = 30;
        codec.startBitrate = 500;
        codec.maxBitrate = 1000;
        codec.numberOfSimulcastStreams = 1;
        codec.simulcastStream[0] = {kWidth, kHeight, 30, 1, 1000, 500, 100, 30, true};
        codec.VP8()->numberOfTemporalLayers = 1;
        codec.VP8()->keyFrameInterval = 3000;
        const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
        initialised = encoder_->InitEncode(&codec, settings) == WEBRTC_VIDEO_CODEC_OK;
        encoder_->RegisterEncodeCompleteCallback(this);
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, 500'000);
        encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30));
        picture_ = webrtc::I420Buffer::Create(kWidth, kHeight);
        webrtc::I420Buffer::SetBlack(picture_.get());
        std::fill_n(picture_->MutableDataY(), picture_->StrideY() * kHeight, 81);  // red in limited range
        std::fill_n(picture_->MutableDataU(), picture_->StrideU() * picture_->ChromaHeight(), 90);
        std::fill_n(picture_->MutableDataV(), picture_->StrideV() * picture_->ChromaHeight(), 240);
    }
    ~Vp8Producer() override { encoder_->Release(); }

    // One unit, or none when the encoder made nothing.
    rtc::scoped_refptr<oru::video_codecs::EncodedVideoFrameBuffer> next() {
        unit_ = nullptr;
        const bool key = first_ || key_request->exchange(false);
        first_ = false;
        const std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                               : webrtc::VideoFrameType::kVideoFrameDelta};
        rtp_ += 3000;
        encoder_->Encode(webrtc::VideoFrame::Builder().set_video_frame_buffer(picture_).set_timestamp_rtp(rtp_).build(),
                         &types);
        if (key && unit_) ++keys;
        return unit_;
    }

    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
        using oru::video_codecs::EncodedFrameKind;
        unit_ = rtc::make_ref_counted<oru::video_codecs::EncodedVideoFrameBuffer>(
            oru::video_codecs::EncodedVideoCodec::vp8,
            image._frameType == webrtc::VideoFrameType::kVideoFrameKey ? EncodedFrameKind::key
                                                                       : EncodedFrameKind::delta,
            webrtc::EncodedImageBuffer::Create(image.data(), image.size()), kWidth, kHeight, key_request, rates);
        return Result(Result::OK);
    }

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    bool initialised = false;
    int keys = 0;
    std::shared_ptr<std::atomic<bool>> key_request = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<oru::video_codecs::EncodedRateControlState> rates =
        std::make_shared<oru::video_codecs::EncodedRateControlState>();

private:
    std::unique_ptr<webrtc::VideoEncoder> encoder_;
    rtc::scoped_refptr<webrtc::I420Buffer> picture_;
    rtc::scoped_refptr<oru::video_codecs::EncodedVideoFrameBuffer> unit_;
    std::uint32_t rtp_ = 0;
    bool first_ = true;
};

}  // namespace

// A sender pinned to pre-encoded frames sends a producer's VP8 units without encoding
// them again; the other side decodes them at their size and colour.
TEST(PeerCall, PreEncodedUnitsPassThroughToTheOtherSide) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    ASSERT_TRUE(factory.handle());
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    Side a{*a_pc};
    Side b{*b_pc};
    b.pc.on_track([&b](wb::TrackEvent event) { b.signal.update([&] { b.tracks.push_back(std::move(event)); }); });
    Pairing pairing(loop, a, b);
    auto source = factory.create_video_source(0, 0, false);
    auto video = factory.create_video_track("encoded", source);
    auto sender = a.pc.add_track(video, {"a"});
    ASSERT_TRUE(sender.has_value());
    sender->set_video_encoder_backend(wb::VideoEncoderBackend::Preencoded);

    std::string answer_sdp;
    const SdpRewrite rewrite = [](const std::string& sdp) { return prefer_video_codec(sdp, "VP8"); };
    loop.run([&]() -> asio::awaitable<void> {
        answer_sdp = co_await negotiate(a.pc, b.pc, &rewrite);
        co_await pairing.flush(a, b);
    }());
    ASSERT_EQ(first_video_codec(answer_sdp), "VP8") << answer_sdp;
    ASSERT_TRUE(b.signal.wait([&] { return !b.tracks.empty(); }));
    auto sink = std::make_shared<FrameSink>();
    b.tracks.front().track.add_video_sink(sink);

    Vp8Producer producer;
    ASSERT_TRUE(producer.initialised);
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            if (auto unit = producer.next()) {
                oru::media_bridge::push_engine_frame(*source, webrtc::VideoFrame::Builder()
                                                                  .set_video_frame_buffer(unit)
                                                                  .set_timestamp_us(rtc::TimeMicros())
                                                                  .build());
            }
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    const bool arrived = sink->signal.wait(
        [&] {
            return sink->frames >= 10 && sink->width == Vp8Producer::kWidth && sink->height == Vp8Producer::kHeight &&
                   std::abs(sink->y - 81) <= 12 && std::abs(sink->v - 240) <= 12;
        },
        30s);
    stop = true;
    frames.join();
    EXPECT_TRUE(arrived) << sink->frames << " frames, last " << sink->width << "x" << sink->height << " y " << sink->y;
    // The decoder on the other side started from a key frame the pass-through asked for
    // once the sender switched onto it.
    EXPECT_GE(producer.keys, 1);
    {
        std::lock_guard lock(producer.rates->mutex);
        EXPECT_TRUE(producer.rates->updated);  // the encoder's targets reached the producer
        EXPECT_GT(producer.rates->target_bitrate_bps, 0u);
    }
    b.tracks.front().track.remove_video_sink(sink.get());
    a.pc.close();
    b.pc.close();
}

// A header-extension capability carries the engine's direction number: the five known
// values keep their meaning and any other stops the process instead of being printed
// or compared as a direction that does not exist.
TEST(RtpCapabilities, AHeaderExtensionDirectionIsOneOfTheFive) {
    webrtc::RtpCapabilities engine;
    for (int d = 0; d <= 4; ++d)
        engine.header_extensions.emplace_back("urn:x:" + std::to_string(d), d + 1,
                                              static_cast<webrtc::RtpTransceiverDirection>(d));
    const auto caps = oru::media_bridge::binding_capabilities(engine);
    ASSERT_EQ(caps.header_extensions.size(), 5U);
    EXPECT_EQ(wb::rtp_transceiver_direction_name(caps.header_extensions[1].direction), "SendOnly");
    EXPECT_EQ(wb::rtp_transceiver_direction_name(caps.header_extensions[4].direction), "Stopped");
    webrtc::RtpCapabilities bad;
    bad.header_extensions.emplace_back("urn:x:bad", 9, static_cast<webrtc::RtpTransceiverDirection>(5));
    EXPECT_DEATH((void)oru::media_bridge::binding_capabilities(bad), "unknown RtpTransceiverDirection");
}
