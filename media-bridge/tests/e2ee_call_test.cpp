// Two peer connections over loopback with the frame cryptor and the packet trailer on
// their senders and receivers: media crosses only with the right key, and the values the
// sender put in each frame's trailer are read on the receiving side.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "call_support.hpp"
#include "goertzel.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/frame_cryptor.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/streams.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using oru::test::goertzel_power;

using oru::test::Loop;
using oru::test::negotiate;
using oru::test::prefer_video_codec;
using oru::test::SdpRewrite;
using oru::test::Signal;

namespace {

// One end of the call. The callbacks that call() registers write state, tracks and candidates
// inside signal.update(), so the test thread reads them through signal.wait() or under
// signal.mutex. They hold a plain pointer to this object, which must therefore stay at its address
// while its connection can still report.
struct CallSide {
    explicit CallSide(wb::PeerConnection connection) : pc(std::move(connection)) {}
    wb::PeerConnection pc;
    Signal signal;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
    std::vector<wb::TrackEvent> tracks;
    std::vector<wb::IceCandidate> candidates;
};

// States a cryptor reported, in order.
struct States {
    Signal signal;
    std::vector<wb::FrameCryptionState> seen;
    bool has(wb::FrameCryptionState s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); }
    // The handler captures this, so the States object must outlive the last report. Its updates go
    // through signal, because a cryptor may report from another thread than the one that reads
    // seen.
    wb::FrameCryptionStateHandler handler() {
        return [this](std::string, wb::FrameCryptionState s) { signal.update([&] { seen.push_back(s); }); };
    }
};

// The tests fill this with positional braces, as in {kKey, kKey, 2, true, false}, so reordering
// the fields or adding one in the middle silently changes what those calls mean.
struct Options {
    std::vector<std::uint8_t> sender_key;
    std::vector<std::uint8_t> receiver_key;  // empty: no cryptors at all
    std::uint32_t receiver_window = 0;
    bool ratchet_sender = false;  // the sender ratchets its key once before sending
    bool trailer = false;
    std::string codec;  // put first on the offer's video line; empty: the engine's choice
};

// An early return from call() hands this back with the later fields still at their defaults, so a
// failed setup also reads as no tone, no states and no frames.
struct Outcome {
    bool tone = false;
    std::vector<wb::FrameCryptionState> audio_states;
    std::vector<wb::VideoSubscribeTiming> read;  // trailer reads on the receiver
    std::vector<wb::FrameMetadata> decoded;      // metadata of decoded frames
};

const std::vector<std::uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The same sixteen bytes in reverse: the length is equal, so a refusal comes from the key's
// content.
const std::vector<std::uint8_t> kOtherKey = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Runs one whole call and reports what arrived. The order matters: sender transforms go on before
// the offer, receiver transforms once the tracks are known but before the ICE candidates are
// exchanged, and media starts when both ends are connected. Teardown runs the other way: feeding
// threads, stream, state handlers, connections.
Outcome call(const Options& o) {
    oru::media_bridge::install_bridge();
    Outcome out;
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    // ASSERT_* needs a function that returns void, so failures here are EXPECT_* followed, where
    // going on makes no sense, by an explicit return.
    EXPECT_TRUE(factory.handle());
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    EXPECT_TRUE(a_pc && b_pc);
    if (!a_pc || !b_pc) return out;
    CallSide a{*a_pc};
    CallSide b{*b_pc};
    for (CallSide* s : {&a, &b}) {
        s->pc.on_connection_change([s](wb::PeerConnectionState st) { s->signal.update([&] { s->state = st; }); });
        s->pc.on_ice_candidate(
            [s](wb::IceCandidate c) { s->signal.update([&] { s->candidates.push_back(std::move(c)); }); });
    }
    b.pc.on_track([&b](wb::TrackEvent event) { b.signal.update([&] { b.tracks.push_back(std::move(event)); }); });

    const wb::KeyProviderOptions sender_options{false, {7, 7}, 0, 16};
    // The two providers differ in the ratchet window alone. The other options have to match, or
    // equal key material would not be sure to give both ends the same keys.
    const wb::KeyProviderOptions receiver_options{false, {7, 7}, o.receiver_window, 16};
    auto a_keys = std::make_shared<wb::KeyProvider>(sender_options);
    auto b_keys = std::make_shared<wb::KeyProvider>(receiver_options);
    // The receiver's key alone decides this; with an empty one the sender's key is ignored as
    // well, and both ends run without cryptors.
    const bool encrypted = !o.receiver_key.empty();
    if (encrypted) {
        EXPECT_TRUE(a_keys->set_key("alice", 0, o.sender_key));
        if (o.ratchet_sender) {
            // The receiver is given the original key below, so it starts exactly one ratchet step
            // behind the sender.
            EXPECT_TRUE(a_keys->ratchet_key("alice", 0).has_value());
        }
        EXPECT_TRUE(b_keys->set_key("alice", 0, o.receiver_key));
    }

    auto mic = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto audio = factory.create_audio_track("mic", mic);
    auto audio_sender = a.pc.add_track(audio, {"a"});
    auto camera = factory.create_video_source(0, 0, false);
    auto video = factory.create_video_track("cam", camera);
    auto video_sender = a.pc.add_track(video, {"a"});
    EXPECT_TRUE(audio_sender && video_sender);
    if (!audio_sender || !video_sender) return out;

    std::vector<wb::FrameCryptor> cryptors;
    States b_audio_states;
    std::shared_ptr<wb::PacketTrailerHandler> a_trailer;
    if (o.trailer) {
        auto made = wb::PacketTrailerHandler::new_for_rtp_sender(factory, *video_sender);
        EXPECT_TRUE(made.has_value()) << made.error();
        // One handler is shared by the camera source, the video sender and, in an encrypted call,
        // that sender's cryptor, so the values given with a captured frame and the transforms on
        // its way out meet in the same object.
        if (made) a_trailer = *made;
        camera->set_packet_trailer_handler(a_trailer);
    }
    if (encrypted) {
        for (auto* sender : {&*audio_sender, &*video_sender}) {
            auto c = wb::FrameCryptor::new_for_rtp_sender(factory, "alice", wb::EncryptionAlgorithm::AesGcm, *sender,
                                                          a_keys);
            EXPECT_TRUE(c.has_value()) << c.error();
            if (!c) return out;
            c->set_enabled(true);
            // Senders are told apart by address; audio carries no trailer, so its cryptor gets no
            // handler.
            if (a_trailer && sender == &*video_sender) c->set_packet_trailer_handler(a_trailer);
            // The vector keeps the cryptors alive until call() returns; the local c ends with this
            // iteration.
            cryptors.push_back(std::move(*c));
        }
    }

    const SdpRewrite rewrite = [&](const std::string& sdp) { return prefer_video_codec(sdp, o.codec); };
    // The lambda is a temporary that the coroutine reaches its captures through. It lives until
    // the full expression ends, which is enough because run() returns once the coroutine is done.
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await negotiate(a.pc, b.pc, o.codec.empty() ? nullptr : &rewrite);
    }());
    // Two tracks are expected because a added one audio and one video track. The receivers needed
    // below come with these events.
    EXPECT_TRUE(b.signal.wait([&] { return b.tracks.size() == 2; }));
    if (b.tracks.size() != 2) return out;

    // The receiving side's transforms go on before the connection carries media.
    std::shared_ptr<wb::PacketTrailerHandler> b_trailer;
    Signal reads_signal;
    std::optional<wb::NativeVideoStream> stream;
    for (auto& event : b.tracks) {
        const bool is_video = event.track.kind() == wb::MediaType::Video;
        if (is_video && o.trailer) {
            auto made = wb::PacketTrailerHandler::new_for_rtp_receiver(factory, event.receiver);
            EXPECT_TRUE(made.has_value()) << made.error();
            if (made) b_trailer = *made;
            b_trailer->set_subscribe_timing_observer(
                std::make_shared<std::function<void(const wb::VideoSubscribeTiming&)>>(
                    [&](const wb::VideoSubscribeTiming& t) {
                        // Other stages are skipped, and so are reads with a zero timestamp. The
                        // sender's first value is 1'000'001, so zero cannot be one of its own.
                        if (t.stage == wb::VideoSubscribeStage::TrailerRead && t.user_timestamp != 0)
                            reads_signal.update([&] { out.read.push_back(t); });
                    }));
            // The stream is opened before any picture is sent, and it is read only after the tone
            // loop further down.
            stream.emplace(event.track, 0);
            stream->set_packet_trailer_handler(b_trailer);
        }
        if (encrypted) {
            auto c = wb::FrameCryptor::new_for_rtp_receiver(factory, "alice", wb::EncryptionAlgorithm::AesGcm,
                                                            event.receiver, b_keys);
            EXPECT_TRUE(c.has_value()) << c.error();
            if (!c) return out;
            // Set before the cryptor is enabled, so the first state is not missed. The audio and
            // the video receiver both report into this one list, so a check that a state is absent
            // covers both.
            c->on_state_change(b_audio_states.handler());
            c->set_enabled(true);
            if (is_video && b_trailer) c->set_packet_trailer_handler(b_trailer);
            cryptors.push_back(std::move(*c));
        }
    }
    loop.run([&]() -> asio::awaitable<void> {
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            std::vector<wb::IceCandidate> held;
            {
                std::lock_guard lock(from->signal.mutex);
                // A copy, because the callback may still append while the coroutine is suspended
                // in add_ice_candidate, and the mutex must not be held across a co_await.
                held = from->candidates;
            }
            for (auto& c : held) EXPECT_TRUE((co_await to->pc.add_ice_candidate(c)).has_value());
        }
    }());
    for (CallSide* s : {&a, &b})
        EXPECT_TRUE(s->signal.wait([&] { return s->state == wb::PeerConnectionState::Connected; }));

    // A tone into a's microphone, pictures with trailer values into a's camera.
    std::atomic<bool> stop{false};
    // Feeds the microphone in real time: 480 samples at 48 kHz are 10 ms. The counter n runs on
    // across blocks because a block holds 4.4 periods of 440 Hz; starting from zero each time
    // would put a jump in the wave every 10 ms.
    std::thread tone([&] {
        std::vector<std::int16_t> block(480);
        std::size_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            for (auto& s : block)
                s = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
            mic->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
            // Advancing a fixed point in time instead of sleeping 10 ms keeps the work in the loop
            // from adding up to drift.
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::thread pictures([&] {
        auto picture = wb::I420Buffer::create(320, 180);
        std::fill_n(picture->data(0), 320 * 180, 81);
        std::fill_n(picture->data(1), 160 * 90, 90);
        std::fill_n(picture->data(2), 160 * 90, 240);
        std::uint32_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            ++n;
            // All three values derive from n, so the receiver can check them against each other
            // without knowing which frames got through: frame 5 carries 1'000'005, 5 and {0xAB,
            // 5}. The last byte keeps the low 8 bits, so frame 256 carries 0 there.
            wb::FrameMetadata m{1'000'000 + n, n, std::vector<std::uint8_t>{0xAB, static_cast<std::uint8_t>(n)}};
            camera->on_captured_frame({picture, 0, 0, 0, m});
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    auto playout = factory.audio_device_controller();
    std::vector<std::int16_t> mono;
    // 10 ms of stereo: 480 samples for each of two channels, interleaved. The loop below keeps the
    // first channel.
    std::vector<std::int16_t> block(960);
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && !out.tone) {
        wb::pull_playout_audio(*playout, block.data(), block.size(), 48000, 2);
        for (std::size_t i = 0; i < block.size(); i += 2) mono.push_back(block[i]);
        // The tone is judged on the latest half second, 24000 samples, and again after every
        // further pull. That span holds 220 whole periods of 440 Hz and 500 of 1000 Hz, so neither
        // measurement is blurred by a cut period.
        if (mono.size() >= 24000) {
            std::vector<std::int16_t> last(mono.end() - 24000, mono.end());
            // The ratio shows that 440 Hz stands out from the rest; the absolute floor keeps near
            // silence from passing on the ratio alone.
            out.tone = goertzel_power(last, 440) > 100 * goertzel_power(last, 1000) && goertzel_power(last, 440) > 1e12;
            mono.erase(mono.begin(), mono.end() - 24000);
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    if (o.trailer) {
        // The result is not checked here: on a timeout the test sees fewer than five reads and
        // fails there.
        reads_signal.wait([&] { return out.read.size() >= 5; }, 10s);
        // Decoded frames carry the values back out of the stream.
        auto got = loop.run([&]() -> asio::awaitable<std::vector<wb::FrameMetadata>> {
            std::vector<wb::FrameMetadata> seen;
            // Frames without metadata are passed over, up to 60 frames for three that have it. The
            // camera thread must still be running here, since next() waits for pictures.
            for (int i = 0; i < 60 && seen.size() < 3; ++i) {
                auto frame = co_await stream->next();
                if (!frame) break;
                if (frame->frame_metadata) seen.push_back(*frame->frame_metadata);
            }
            co_return seen;
        }());
        out.decoded = std::move(got);
    }
    // Both threads use locals of this function by reference, and destroying a std::thread that was
    // not joined ends the process. So no return may come between starting them and these joins.
    stop = true;
    tone.join();
    pictures.join();
    if (stream) stream->close();
    {
        // The cryptors are still on and may report while the list is copied.
        std::lock_guard lock(b_audio_states.signal.mutex);
        out.audio_states = b_audio_states.seen;
    }
    // The handlers point into b_audio_states, which is declared after cryptors and so destroyed
    // before them. Without this a late report would write into a dead object.
    for (auto& c : cryptors) c.on_state_change(std::nullopt);
    a.pc.close();
    b.pc.close();
    return out;
}

bool has(const std::vector<wb::FrameCryptionState>& states, wb::FrameCryptionState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
}

}  // namespace

TEST(E2eeCall, TheSameKeyCarriesTheToneAnotherKeyCarriesNothing) {
    auto same = call({kKey, kKey, 0, false, false});
    EXPECT_TRUE(same.tone);
    EXPECT_TRUE(has(same.audio_states, wb::FrameCryptionState::Ok));
    EXPECT_FALSE(has(same.audio_states, wb::FrameCryptionState::DecryptionFailed));

    // With no tone to end it early, this call listens for the full eight seconds. Ok must be
    // missing from audio and video alike.
    auto other = call({kKey, kOtherKey, 0, false, false});
    EXPECT_FALSE(other.tone);
    EXPECT_TRUE(has(other.audio_states, wb::FrameCryptionState::DecryptionFailed));
    EXPECT_FALSE(has(other.audio_states, wb::FrameCryptionState::Ok));
}

TEST(E2eeCall, AReceiverRatchetsToASenderThatRatchetedAhead) {
    // The sender is one step ahead and the window allows two, so the receiver finds the key and
    // reports KeyRatcheted. With a window of 0, below, the same single step is out of reach.
    auto behind = call({kKey, kKey, 2, true, false});
    EXPECT_TRUE(behind.tone);
    EXPECT_TRUE(has(behind.audio_states, wb::FrameCryptionState::KeyRatcheted));

    auto no_window = call({kKey, kKey, 0, true, false});
    EXPECT_FALSE(no_window.tone);
    EXPECT_TRUE(has(no_window.audio_states, wb::FrameCryptionState::DecryptionFailed));
}

TEST(E2eeCall, TrailerValuesSetOnTheSenderAreReadOnTheReceiver) {
    struct Case {
        const char* codec;
        bool encrypted;
    };
    // VP8 and H.264 keep their headers clear for the packetizer; AV1 carries the trailer in
    // an OBU and, encrypted, stays a sequence of OBUs.
    for (const auto& [codec, encrypted] :
         {Case{"VP8", false}, Case{"VP8", true}, Case{"H264", true}, Case{"AV1", false}, Case{"AV1", true}}) {
        SCOPED_TRACE(std::string(codec) + (encrypted ? " encrypted" : " plain"));
        // An empty receiver key makes the call plain, though a sender key is still passed.
        auto got = call({kKey, encrypted ? kKey : std::vector<std::uint8_t>{}, 0, false, true, codec});
        ASSERT_GE(got.read.size(), 5u);
        for (const auto& t : got.read) {
            ASSERT_TRUE(t.frame_id.has_value());
            // Checks that timestamp and id come from the same frame, whichever frames were read.
            EXPECT_EQ(t.user_timestamp, 1'000'000u + *t.frame_id);
        }
        ASSERT_FALSE(got.decoded.empty());
        for (const auto& m : got.decoded) {
            ASSERT_TRUE(m.user_timestamp && m.frame_id && m.user_data);
            EXPECT_EQ(*m.user_timestamp, 1'000'000u + *m.frame_id);
            // The same narrowing to one byte as on the sending side, so ids above 255 still
            // compare equal.
            EXPECT_EQ(*m.user_data, (std::vector<std::uint8_t>{0xAB, static_cast<std::uint8_t>(*m.frame_id)}));
        }
    }
}

// Algorithm 1 (AES-CBC) is refused on the frame path and both data-packet paths, with a
// text that says why, and nothing is installed on the sender.
TEST(E2eeCall, AesCbcIsRefusedOnEveryPath) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, true);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc.has_value());
    auto camera = factory.create_video_source(0, 0, false);
    auto sender = pc->add_track(factory.create_video_track("cam", camera), {"a"});
    ASSERT_TRUE(sender.has_value());
    auto keys = std::make_shared<wb::KeyProvider>(wb::KeyProviderOptions{false, {7, 7}, 0, 16});
    // A valid key at the index used below, so that a refusal cannot be put down to a missing key.
    ASSERT_TRUE(keys->set_key("alice", 0, kKey));
    const std::string why = "AES-CBC encryption is refused: it is unauthenticated, and peers speak only AES-GCM";

    auto cryptor =
        wb::FrameCryptor::new_for_rtp_sender(factory, "alice", wb::EncryptionAlgorithm::AesCbc, *sender, keys);
    ASSERT_FALSE(cryptor.has_value());
    EXPECT_TRUE(cryptor.error().contains(why)) << cryptor.error();

    // Creating the packet cryptor succeeds even with this algorithm; the refusal comes from
    // encrypt and decrypt. The frame cryptor above is refused at creation.
    auto packets = wb::DataPacketCryptor::create(wb::EncryptionAlgorithm::AesCbc, keys);
    ASSERT_TRUE(packets.has_value()) << packets.error();
    auto sealed = packets->encrypt("alice", 0, {1, 2, 3});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(sealed.error().contains("Failed to encrypt data packet: " + why)) << sealed.error();
    // The IV has the proper 12 bytes, so its length cannot be the reason for the refusal.
    auto opened = packets->decrypt("alice", wb::EncryptedDataPacket{{1, 2, 3}, std::vector<std::uint8_t>(12), 0});
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().contains("Failed to decrypt data packet: " + why)) << opened.error();
    pc->close();
}
