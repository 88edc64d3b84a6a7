// The rules of direct-call media: the candidate record both ends exchange, the Opus
// rewriting of the local SDP, the per-pair bitrate cap, the pair's connection
// configuration and its playback gain.

#include <gtest/gtest.h>

#include <limits>

#include "oru/media_engine/direct/direct_voice.hpp"

namespace md = oru::media_engine::direct;

namespace {

// Only the candidate is required. The other two fields may be absent or null, unknown keys such as
// "extra" are passed over whatever they hold, and the array form takes the fields by position and
// may stop after the first.
TEST(CandidateRecord, ReadsTheObjectAndArrayFormsAndRefusesWhatItMust) {
    struct Case {
        const char* text;
        // What the text must parse to; nullopt marks a row that must be refused.
        std::optional<md::CandidateInit> read;
        // Looked for anywhere inside the message, so the wording around it is free to change.
        const char* error = "";
    };
    // The index is a signed 32-bit number: -1 is read, while 2147483648, one past the largest, and
    // 1.5 are refused rather than wrapped or cut. Text after the closing brace is refused as well.
    const Case cases[] = {
        {R"({"candidate":"c"})", md::CandidateInit{"c", std::nullopt, std::nullopt}},
        {R"({"sdpMLineIndex":-1,"candidate":"c","sdpMid":"0","extra":[1,{"a":2}]})", md::CandidateInit{"c", "0", -1}},
        {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})", md::CandidateInit{"c", std::nullopt, std::nullopt}},
        {R"(["x"])", md::CandidateInit{"x", std::nullopt, std::nullopt}},
        {R"(["x","1",2])", md::CandidateInit{"x", "1", 2}},
        {R"({"sdpMid":"0"})", std::nullopt, "missing field `candidate`"},
        {R"({"candidate":"a","candidate":"b"})", std::nullopt, "duplicate field `candidate`"},
        {R"({"candidate":"c","sdpMLineIndex":2147483648})", std::nullopt, ""},
        {R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt, ""},
        {R"([])", std::nullopt, "struct CandidateInit with 3 elements"},
        {R"("c")", std::nullopt, ""},
        {R"({"candidate":"c"} x)", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto read = md::candidate_from_json(c.text);
        if (c.read) {
            // ASSERT leaves the test here, so the next line never reads a record that was not
            // parsed.
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
        }
    }
}

// The whole text is compared, which fixes the order of the keys and the lack of spaces, and shows
// that a field without a value is written as null, not dropped.
TEST(CandidateRecord, WritesEveryKeyAndReadsBackTheSame) {
    EXPECT_EQ(md::candidate_to_json({"c", std::nullopt, std::nullopt}),
              R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})");
    EXPECT_EQ(md::candidate_to_json({"candidate:1 1 udp", "0", 0}),
              R"({"candidate":"candidate:1 1 udp","sdpMid":"0","sdpMLineIndex":0})");
    // Covers a quote and a backslash, which JSON must escape, the lowest 32-bit index, and each
    // optional field set without the other.
    for (const auto& record : {md::CandidateInit{"a\"b\\c", "audio", std::numeric_limits<std::int32_t>::min()},
                               md::CandidateInit{"", std::nullopt, 7}, md::CandidateInit{"x", "", std::nullopt}}) {
        auto back = md::candidate_from_json(md::candidate_to_json(record));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }
}

// The codec name is in capitals, so finding it must not depend on case. The red line's parameters
// mention 111 but belong to payload 63, and the video section behind shows whether an insertion
// lands in the right section.
constexpr const char* sdp =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=fmtp:63 111/111\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

TEST(OpusRewrite, AddsOnlyMissingParametersAndAPtimeBeforeTheNextSection) {
    EXPECT_EQ(md::opus_payload_types(sdp), std::vector<std::string>{"111"});
    // The useinbandfec=1 already present is not added twice, only usedtx=1 is appended, and the
    // ptime line comes after the last audio line instead of at the end of the text.
    EXPECT_EQ(md::opus_fmtp(sdp, false),
              "v=0\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
              "a=rtpmap:111 OPUS/48000/2\r\n"
              "a=rtpmap:63 red/48000/2\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1\r\n"
              "a=fmtp:63 111/111\r\n"
              "a=ptime:10\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
              "a=rtpmap:96 VP8/90000\r\n");
    // With stereo asked for, both stereo parameters follow the ones added without it.
    const auto stereo = md::opus_fmtp(sdp, true);
    EXPECT_NE(stereo.find("a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=1;sprop-stereo=1\r\n"),
              std::string::npos);
}

TEST(OpusRewrite, KeepsAPtimeAndAValueAlreadyThereAndEndsAnAudioSectionAtTheEnd) {
    // Bare line feeds, a ptime ahead of the fmtp line and no line ending at the very end.
    const std::string with_ptime = "m=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\na=ptime:20\na=fmtp:111 stereo=0";
    // The stereo=0 already there wins over the stereo asked for, yet sprop-stereo, which was
    // missing, is still added. The ptime of 20 stays the only one, and the last line gains the
    // ending it lacked.
    EXPECT_EQ(md::opus_fmtp(with_ptime, true),
              "m=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\na=ptime:20\n"
              "a=fmtp:111 stereo=0;usedtx=1;useinbandfec=1;sprop-stereo=1\r\n");
    const std::string last = "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n";
    // Without an fmtp line none is made up; the section gets its ptime at the end of the text, as
    // no other section follows.
    EXPECT_EQ(md::opus_fmtp(last, false), last + "a=ptime:10\r\n");
    // No audio section, so not even a ptime is added.
    EXPECT_EQ(md::opus_fmtp("v=0\r\n", false), "v=0\r\n");
}

TEST(DirectRules, BitrateCapConfigurationAndGain) {
    // Up to 7 the rate passes whole, although 600000 / 7 would be less. From 8 on the pairs share
    // 600000: 600000 / 8 = 75000, 600000 / 10 = 60000, 600000 / 25 = 24000. The share stops
    // falling at 24000, however large the count.
    EXPECT_EQ(md::pair_bitrate_cap(96000, 7), 96000u);
    EXPECT_EQ(md::pair_bitrate_cap(96000, 8), 75000u);
    EXPECT_EQ(md::pair_bitrate_cap(96000, 10), 60000u);
    EXPECT_EQ(md::pair_bitrate_cap(96000, 25), 24000u);
    EXPECT_EQ(md::pair_bitrate_cap(96000, 1000000), 24000u);
    // The share only caps: 64000 is below 75000 and is not raised to it.
    EXPECT_EQ(md::pair_bitrate_cap(64000, 8), 64000u);

    // A relay without its password, or an address of no known form, would make the
    // library refuse the whole configuration: those servers are left out, the rest kept.
    oru::model::IceServer server{{"stun:a", "turn:b"}, "u", "p"};
    oru::model::IceServer no_password{{"turn:c"}, "u", std::nullopt};
    oru::model::IceServer unreadable{{"stun:..."}, std::nullopt, std::nullopt};
    // The usable server stands between the two that are dropped, so neither stopping at the first
    // bad one nor keeping the list's head would pass. The second argument selects the jitter
    // buffer's bounds, compared with those for 0 below.
    auto stable = md::pair_rtc_configuration({no_password, server, unreadable}, 2);
    ASSERT_EQ(stable.ice_servers.size(), 1u);
    EXPECT_EQ(stable.ice_servers[0].urls, server.urls);
    EXPECT_EQ(stable.ice_servers[0].username, "u");
    EXPECT_EQ(stable.ice_servers[0].password, "p");
    EXPECT_EQ(stable.continual_gathering_policy, oru::webrtc_binding::ContinualGatheringPolicy::GatherOnce);
    EXPECT_EQ(stable.audio_jitter_buffer_max_packets, 200);
    EXPECT_EQ(stable.audio_jitter_buffer_min_delay_ms, 80);
    auto low = md::pair_rtc_configuration({}, 0);
    EXPECT_EQ(low.audio_jitter_buffer_max_packets, 50);
    EXPECT_EQ(low.audio_jitter_buffer_min_delay_ms, 0);

    // No gain set means 1, and one above 1 is passed on uncut. Either flag alone silences the pair
    // whatever its gain.
    EXPECT_EQ(md::direct_pair_gain(true, false, std::nullopt), 1.0F);
    EXPECT_EQ(md::direct_pair_gain(true, false, 1.5F), 1.5F);
    EXPECT_EQ(md::direct_pair_gain(false, false, 1.5F), 0.0F);
    EXPECT_EQ(md::direct_pair_gain(true, true, 1.5F), 0.0F);
}

// A grant that lists thousands of ICE servers gives each pair only the first sixteen,
// in the grant's order: every server is gathered from, so the whole list would keep
// the library busy for minutes.
TEST(DirectRules, APairIsGivenOnlyTheFirstSixteenIceServersOfALongList) {
    // One below the bound, the bound, one above it, and a list far too long.
    for (const std::size_t listed : {15u, 16u, 17u, 10000u}) {
        std::vector<oru::model::IceServer> servers;
        for (std::size_t i = 0; i < listed; ++i)
            servers.push_back({{"turn:t" + std::to_string(i) + ".example:3478"}, "u", "p"});
        const auto config = md::pair_rtc_configuration(servers, 0);
        ASSERT_EQ(config.ice_servers.size(), std::min<std::size_t>(listed, 16)) << listed;
        // Each server has its own address, so this shows that the first ones were kept and in
        // order, not just that the number is right.
        for (std::size_t i = 0; i < config.ice_servers.size(); ++i)
            EXPECT_EQ(config.ice_servers[i].urls, servers[i].urls) << listed << " " << i;
    }
    // A server over its own bounds (a credential of megabytes, hundreds of addresses) is
    // left out, and the next ones take its place.
    std::vector<oru::model::IceServer> servers(20, {{"turn:t.example:3478"}, "u", "p"});
    // One megabyte (1048576 characters), against one character for the others.
    servers[0].credential = std::string(1 << 20, 'p');
    servers[1].urls.assign(500, "turn:t.example:3478");
    const auto config = md::pair_rtc_configuration(servers, 0);
    // 20 listed less 2 refused leaves 18, cut to 16. Cutting to sixteen before checking the
    // servers would leave only 14.
    ASSERT_EQ(config.ice_servers.size(), 16u);
    for (const auto& s : config.ice_servers) {
        EXPECT_EQ(s.password, "p");
        EXPECT_EQ(s.urls.size(), 1u);
    }
}

}  // namespace

namespace {

// Builds one pair's numbers. Latency is set only together with the round trip and lies 20 above
// it, so a mix-up of the two means would show.
oru::media_engine::voice::MediaStats pair_stats(std::optional<float> rtt, float loss_in, float loss_out, float jitter,
                                                float buffer, float in_kbps, float out_kbps) {
    oru::media_engine::voice::MediaStats s;
    s.rtt_ms = rtt;
    if (rtt) s.estimated_latency_ms = *rtt + 20;
    s.loss_in_pct = loss_in;
    s.loss_out_pct = loss_out;
    s.jitter_ms = jitter;
    s.jitter_buffer_ms = buffer;
    s.in_kbps = in_kbps;
    s.out_kbps = out_kbps;
    return s;
}

}  // namespace

// The call's numbers: each pair listed by peer whatever the order it came in, round
// trip and latency the mean of the pairs that have one, loss and jitter the mean of
// all, the rates the sum.
TEST(CombinePairSummaries, PairsByPeerMeansAndSums) {
    // Peer ids sort as text: "100", "3", "30", where numbers would give 3, 30, 100. The input is
    // in neither order.
    std::vector<md::PairSummary> entries{
        {"30", pair_stats(std::nullopt, 3, 6, 9, 12, 100, 200)},
        {"100", pair_stats(40, 0, 0, 3, 0, 50, 60)},
        {"3", pair_stats(20, 6, 3, 0, 6, 10, 20)},
    };
    const auto s = md::combine_pair_summaries(std::move(entries), 4);
    ASSERT_TRUE(s.rtt_ms);
    // (40 + 20) / 2: the pair without a round trip is left out of the divisor too, else this would
    // be 20.
    EXPECT_FLOAT_EQ(*s.rtt_ms, 30.0F);
    ASSERT_TRUE(s.estimated_latency_ms);
    EXPECT_FLOAT_EQ(*s.estimated_latency_ms, 50.0F);
    // Here all three pairs count: (3 + 0 + 6) / 3 = 3, and for the jitter (9 + 3 + 0) / 3 = 4.
    EXPECT_FLOAT_EQ(s.loss_in_pct, 3.0F);
    EXPECT_FLOAT_EQ(s.loss_out_pct, 3.0F);
    EXPECT_FLOAT_EQ(s.jitter_ms, 4.0F);
    EXPECT_FLOAT_EQ(s.jitter_buffer_ms, 6.0F);
    // 100 + 50 + 10 coming in; 200 + 60 + 20 = 280 going out.
    EXPECT_FLOAT_EQ(s.in_kbps, 160.0F);
    EXPECT_FLOAT_EQ(s.out_kbps, 280.0F);
    EXPECT_FALSE(s.share_out);
    EXPECT_TRUE(s.streams_in.empty());
    ASSERT_TRUE(s.direct);
    EXPECT_EQ(s.direct->total, 4u) << "the call's pair count, also those that gave no statistics";
    // Per pair the last number is the outgoing rate; the incoming one appears only in the sum.
    const std::vector<oru::model::DirectPairStats> pairs{
        {"100", 40.0F, 0, 0, 3, 60},
        {"3", 20.0F, 6, 3, 0, 20},
        {"30", std::nullopt, 3, 6, 9, 200},
    };
    EXPECT_EQ(s.direct->pairs, pairs);
}

// A mean over no pairs must not become 0 / 0, a NaN that would equal nothing. Round trip and
// latency stay unset, since a 0 would read as a measured value.
TEST(CombinePairSummaries, NoPairGivesZerosAndNoRoundTrip) {
    const auto s = md::combine_pair_summaries({}, 0);
    EXPECT_FALSE(s.rtt_ms);
    EXPECT_FALSE(s.estimated_latency_ms);
    EXPECT_EQ(s.loss_in_pct, 0);
    EXPECT_EQ(s.jitter_ms, 0);
    EXPECT_EQ(s.in_kbps, 0);
    ASSERT_TRUE(s.direct);
    EXPECT_TRUE(s.direct->pairs.empty());
    EXPECT_EQ(s.direct->total, 0u);
}
