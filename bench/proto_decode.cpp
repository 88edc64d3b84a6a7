// Decoding a realistic stream of signalling responses: a join answer with 50
// participants, participant updates, speaker changes and trickle candidates. The same
// bytes are decoded by libprotobuf's code generated from room.proto in the same run.

#include "oru/room/proto/codec.hpp"
#include "room.pb.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace proto = oru::room::proto;

// The fixed seed makes the ids, and so the frame sizes, repeat from run to run. All draws share
// this one generator, so a new call to sid shifts every id drawn after it.
std::mt19937 rng(7);

// The number is not padded: it has one to nine digits, so ids differ in length as well as in
// content.
std::string sid(const char* prefix) { return prefix + std::to_string(rng() % 1000000000); }

proto::TrackInfo track(bool video) {
    proto::TrackInfo t{.sid = sid("TR_"),
                       .type = video ? 1 : 0,
                       .name = video ? "camera" : "microphone",
                       .source = video ? 1 : 2,
                       .mime_type = video ? "video/VP8" : "audio/opus",
                       .mid = "1",
                       .stream = "camera",
                       .version = proto::TimedVersion{.unix_micro = 1734000000000000, .ticks = 3}};
    if (video) {
        t.width = 1280;
        t.height = 720;
        t.simulcast = true;
        // Each step doubles the size and bitrate: q = 0, 1, 2 gives 320x180, 640x360 and 1280x720
        // at 150000, 300000 and 600000, with rids "q", "h" and "f". The last layer matches the
        // track's own width and height.
        for (int q = 0; q < 3; ++q) {
            t.layers.push_back({.quality = q,
                                .width = 320u << q,
                                .height = 180u << q,
                                .bitrate = 150000u << q,
                                .ssrc = static_cast<std::uint32_t>(rng()),
                                .rid = std::string(1, "qhf"[q])});
        }
        // The codec entry takes a copy of the layers, so it must follow the loop; before it, the
        // copy would be empty.
        t.codecs.push_back({.mime_type = "video/VP8", .mid = "1", .cid = sid("cid_"), .layers = t.layers});
    } else {
        t.audio_features = {1, 3, 4};
    }
    return t;
}

proto::ParticipantInfo participant(int i) {
    proto::ParticipantInfo p{
        .sid = sid("PA_"),
        .identity = "user-" + std::to_string(i),
        .state = 2,
        .metadata = R"({"avatar":"https://cdn.example/a.png","color":"#3355ff"})",
        .joined_at = 1734000000,
        .joined_at_ms = 1734000000123,
        .name = "User " + std::to_string(i),
        .version = 4,
        .permission =
            proto::ParticipantPermission{
                .can_subscribe = true, .can_publish = true, .can_publish_data = true, .can_publish_sources = {1, 2, 3}},
        .region = "eu-central",
        .is_publisher = true,
        .attributes = {{"role", "member"}},
        .client_protocol = 1,
        .capabilities = {1, 2}};
    p.tracks.push_back(track(false));
    // Even numbers carry a video track beside the audio one, so participants come in two sizes: of
    // 0 to 50, 26 have both tracks and 25 have audio only.
    if (i % 2 == 0) p.tracks.push_back(track(true));
    return p;
}

// Builds one join frame, then 200 rounds of one update, one speaker change and four trickles: 1 +
// 200 * 6 = 1201 frames. Each frame holds one encoded message and no length prefix, since the
// string's size marks its end.
std::vector<std::string> make_stream() {
    std::vector<std::string> frames;
    auto add = [&](const proto::SignalResponse& r) {
        const auto b = proto::encode(r);
        frames.emplace_back(b.begin(), b.end());
    };
    proto::SignalResponse join;
    // The reference points into join.message, so everything below fills the message in place
    // before add encodes it.
    auto& j = join.message.emplace<proto::signal_response::Join>();
    j.room = proto::Room{.sid = sid("RM_"),
                         .name = "standup",
                         .empty_timeout = 300,
                         .max_participants = 100,
                         .creation_time = 1734000000,
                         .turn_password = "secret",
                         .num_participants = 51};
    j.participant = participant(0);
    // With participant 0 as the joining one, these 50 bring the total to the 51 set in
    // num_participants.
    for (int i = 1; i <= 50; ++i) j.other_participants.push_back(participant(i));
    j.ice_servers = {{.urls = {"turn:turn.example:443?transport=tcp", "turns:turn.example:443"},
                      .username = "u",
                      .credential = "c"}};
    j.server_version = "1.8.0";
    j.ping_timeout = 15;
    j.ping_interval = 5;
    add(join);
    for (int round = 0; round < 200; ++round) {
        proto::SignalResponse update;
        // The identities wrap at 50, so user-0 to user-49 each appear four times, with newly drawn
        // ids each time.
        update.message.emplace<proto::signal_response::Update>().participants = {participant(round % 50)};
        add(update);
        proto::SignalResponse speakers;
        auto& s = speakers.message.emplace<proto::signal_response::SpeakersChanged>();
        for (int k = 0; k < 3; ++k) {
            s.speakers.push_back({.sid = sid("PA_"), .level = 0.1f * static_cast<float>(k + 1), .active = true});
        }
        add(speakers);
        for (int c = 0; c < 4; ++c) {
            proto::SignalResponse trickle;
            trickle.message.emplace<proto::signal_response::Trickle>(proto::TrickleRequest{
                .candidate_init =
                    R"({"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 )" + std::to_string(40000 + c) +
                    R"( typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag sXk3 network-cost 999","sdpMid":"0","sdpMLineIndex":0})",
                .target = c % 2});
            add(trickle);
        }
    }
    return frames;
}

// The frames are built on the first call and then kept until exit, so both benchmarks read the
// same bytes and callers may hold the reference.
const std::vector<std::string>& stream() {
    static const auto frames = make_stream();
    return frames;
}

std::int64_t stream_bytes() {
    std::int64_t n = 0;
    for (const auto& f : stream()) n += static_cast<std::int64_t>(f.size());
    return n;
}

// One iteration decodes the whole stream, so the reported time is for 1201 frames. The strings
// hold raw bytes, hence the cast to the unsigned type the decoder reads.
void BM_OurDecoder(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& f : stream()) {
            auto r = proto::decode_SignalResponse(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
            if (!r) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(state.iterations() * stream_bytes());
}

void BM_Libprotobuf(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& f : stream()) {
            // The message is constructed and destroyed for each frame, as the result is in the
            // other loop, so neither side reuses storage from an earlier frame.
            oru::room::wire::SignalResponse r;
            if (!r.ParseFromArray(f.data(), static_cast<int>(f.size()))) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(r);
        }
    }
    // Both benchmarks count the encoded size as the bytes processed, which makes their throughput
    // figures directly comparable.
    state.SetBytesProcessed(state.iterations() * stream_bytes());
}

}  // namespace

BENCHMARK(BM_OurDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libprotobuf)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
