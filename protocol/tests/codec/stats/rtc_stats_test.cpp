/*
 * Reads whole RTC stats reports and single records, and pins the resulting values, the defaults
 * and the exact error texts. A report is an array whose elements pick a record by their `type`
 * tag; the members then go to the dictionaries that make up the record. Tests at report level call
 * the parser directly, those at record level repeat their cases over several input sources, and
 * the last ones match single keys against a dictionary without reading a record. Messages are
 * compared in full, so a change of wording or of the order of names shows up here.
 */
#include "oru/codec/stats/rtc_stats.hpp"

#include <gtest/gtest.h>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace s = oru::model::rtc_stats;
namespace d = oru::model::rtc_stats::dict;
namespace m = oru::model;
using oru::codec::parse_rtc_stats_report;

std::string report_error(std::string_view text) {
    // The marker `<read>` stands for success, so a table can list accepted and refused texts in
    // one column.
    auto r = parse_rtc_stats_report(text);
    return r ? std::string("<read>") : r.error().message;
}

template <class R>
R must_hold(const s::RtcStats& stats) {
    // An `EXPECT_` check is used because the fatal `ASSERT_` macros return without a value and do
    // not compile in a function that returns one. On a mismatch the caller gets a default `R`, so
    // `std::get` does not throw and the test goes on to its other checks.
    EXPECT_TRUE(std::holds_alternative<R>(stats)) << "alternative " << stats.index();
    return std::holds_alternative<R>(stats) ? std::get<R>(stats) : R{};
}

TEST(RtcStatsReport, ReportLevelFailuresTakeTheWholeReport) {
    // The tags stand in the exact order the message lists them, so a new kind of record has to be
    // added here at its place.
    const std::string tags =
        "one of `codec`, `inbound-rtp`, `outbound-rtp`, `remote-inbound-rtp`, `remote-outbound-rtp`, "
        "`media-source`, `media-playout`, `peer-connection`, `data-channel`, `transport`, `candidate-pair`, "
        "`local-candidate`, `remote-candidate`, `certificate`, `stream`, `track`";
    // An element may also be an array with the tag first. What follows the tag is then judged
    // alone: `["track",1]` leaves one element where none is allowed, and the `codec` and
    // `inbound-rtp` records refuse the array form however many elements follow.
    const std::vector<ErrorCase> cases = {
        {"{}", "invalid type: map, expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected internally tagged enum RtcStats"},
        {"[null]", "invalid type: null, expected internally tagged enum RtcStats"},
        {"[{}]", "missing field `type`"},
        {"[[]]", "missing field `type`"},
        {R"([{"type":"codec","type":"codec"}])", "duplicate field `type`"},
        {R"([{"type":5}])", "invalid type: integer `5`, expected variant identifier"},
        {R"([{"type":"Codec"}])", "unknown variant `Codec`, expected " + tags},
        // The tag is matched while the members are walked, before any field is read.
        {R"([{"id":5,"type":"future-kind"}])", "unknown variant `future-kind`, expected " + tags},
        {R"([["track",1]])", "invalid length 1, expected 0 elements in sequence"},
        {R"([["codec"]])", "invalid type: sequence, expected struct CodecStats"},
        {R"([["inbound-rtp",1,2]])", "invalid type: sequence, expected struct InboundRtpStats"},
        // One bad object among good ones fails the whole report.
        {R"([{"type":"codec","id":"a"},{"type":"bogus"}])", "unknown variant `bogus`, expected " + tags},
        {R"([{"type":"codec","id":"a"},{"type":"transport","iceRole":null}])",
         "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_error(c.doc), c.message) << c.doc;
    // Text after the closing bracket is refused. Only the failure is pinned here, not its wording.
    EXPECT_NE(report_error("[] x"), "<read>");
    // 127 levels, the report's own array the first, are read; 128 are not.
    const auto nested = [](int depth) {
        // The report's array and the object take two levels, so depth 127 adds 125 nested arrays
        // and depth 128 adds 126. The depth must be at least 2, as a negative count would turn
        // into a huge string length. The key `x` belongs to no dictionary, which shows that the
        // limit also holds for values that are dropped.
        return R"([{"type":"codec","x":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}]";
    };
    EXPECT_EQ(report_error(nested(127)), "<read>");
    EXPECT_EQ(report_error(nested(128)), "recursion limit exceeded");
    EXPECT_NE(report_error(""), "<read>");
}

TEST(RtcStatsReport, ErrorsCarryTheirPlaceInTheText) {
    auto tag = parse_rtc_stats_report("[\n{\"type\":7}]");
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().line, 2u);
    // A field's error is reported at the end of its object, not at the start.
    auto field = parse_rtc_stats_report("[{\"type\":\"codec\",\n\"clockRate\":-1}]");
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(field.error().line, 2u);
}

TEST(RtcStatsReport, ReadsEachObjectInOrderIntoItsRecord) {
    // The second object has its tag last, so members that come before the tag must be kept until
    // the record is known. Keys that differ in case or by a suffix, such as `SSRC` and `mid2`,
    // must leave the real fields alone.
    auto report = parse_rtc_stats_report(R"( [
        {"type":"codec","id":"C1","timestamp":1700,"payloadType":111,"transportId":"T1","mimeType":"audio/opus",
         "clockRate":48000,"channels":2,"sdpFmtpLine":"minptime=10","ssrc":9},
        {"id":"I1","timestamp":-1,"ssrc":4294967295,"kind":"audio","transportId":"T1","codecId":"C1",
         "packetsReceived":18446744073709551615,"packetsLost":-3,"jitter":0,"framesPerSecond":30,
         "totalPausesDuration":1.5,"framesReceived":4294967296,"powerEfficientDecoder":true,"SSRC":1,
         "mid":"0","mid2":1,"type":"inbound-rtp"},
        ["track"],
        {"type":"track","id":"x","id":"y","nested":{"type":"codec"}}
    ] )");
    // Fatal, because the lines below index into the report and would read past its end if it were
    // missing or short.
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->size(), 4u);

    const auto codec = must_hold<s::CodecStats>((*report)[0]);
    EXPECT_EQ(codec.base, (d::RtcStatsBase{"C1", 1700}));
    // The object's `ssrc` has no field in this record and is dropped without an error.
    EXPECT_EQ(codec.codec, (d::CodecStats{111, "T1", "audio/opus", 48000, 2, "minptime=10"}));

    const auto in = must_hold<s::InboundRtpStats>((*report)[1]);
    EXPECT_EQ(in.base, (d::RtcStatsBase{"I1", -1}));
    // 4294967295 is the largest u32 and must arrive unchanged.
    EXPECT_EQ(in.rtp_stream, (d::RtpStreamStats{4294967295u, "audio", "T1", "C1"}));
    // The received count is the largest u64, which a double could not hold exactly, so it must not
    // pass through one. The lost count is signed and may be negative, and the integer 0 is
    // accepted for the floating-point jitter.
    EXPECT_EQ(in.received, (d::ReceivedRtpStreamStats{UINT64_MAX, -3, 0.0}));
    EXPECT_EQ(in.inbound.frames_per_second, 30.0);
    // The text spells this key `totalPausesDuration`; it is a second spelling of the same field.
    EXPECT_EQ(in.inbound.total_pause_duration, 1.5);
    // 4294967296 is 2 to the 32nd, one more than a 32-bit counter can hold.
    EXPECT_EQ(in.inbound.frames_received, 4294967296u);
    EXPECT_TRUE(in.inbound.power_efficient_decoder);
    EXPECT_EQ(in.inbound.mid, "0");
    // A number missing from the text reads as zero, not as an error.
    EXPECT_EQ(in.inbound.frame_width, 0u);

    EXPECT_TRUE(std::holds_alternative<s::Track>((*report)[2]));
    // This record has no fields, so the repeated `id` is no duplicate, and the inner `type`
    // belongs to another object and does not count as a second tag.
    EXPECT_TRUE(std::holds_alternative<s::Track>((*report)[3]));
}

TEST(RtcStatsReport, AKeyGoesToTheFirstDictionaryOfItsRecordThatListsIt) {
    // The dictionaries of a record share one flat object, so several of them may list the same
    // key. Each element here holds keys that could be taken by the wrong dictionary or by none.
    auto report = parse_rtc_stats_report(R"([
        {"type":"stream","id":"s1","streamIdentifier":"m"},
        {"type":"remote-inbound-rtp","packetsSent":5,"packetsReceived":6,"localId":"L","roundTripTime":1},
        {"type":"remote-outbound-rtp","packetsSent":5,"localId":"L","remoteTimestamp":12},
        {"type":"local-candidate","port":-1,"priority":2130706431,"networkType":""},
        {"type":"remote-candidate","port":-1,"priority":2130706431,"networkType":""},
        {"type":"media-source","kind":"audio","audioLevel":0.5},
        {"type":"media-playout","kind":"audio"}
    ])");
    ASSERT_TRUE(report) << report.error().text();
    // The base dictionary takes "id" first: the stream's own id stays empty.
    const auto stream = must_hold<s::StreamStats>((*report)[0]);
    EXPECT_EQ(stream.base.id, "s1");
    // `streamIdentifier` is listed by the stream dictionary alone, so it still arrives there
    // although `id` went to the base.
    EXPECT_EQ(stream.stream, (d::StreamStats{"", "m"}));
    // A record without the sent dictionary ignores "packetsSent".
    const auto remote_in = must_hold<s::RemoteInboundRtpStats>((*report)[1]);
    EXPECT_EQ(remote_in.received.packets_received, 6u);
    EXPECT_EQ(remote_in.remote_inbound.local_id, "L");
    EXPECT_EQ(remote_in.remote_inbound.round_trip_time, 1.0);
    const auto remote_out = must_hold<s::RemoteOutboundRtpStats>((*report)[2]);
    // The same `packetsSent` that the record above ignored is kept here, because this record does
    // have the sent dictionary.
    EXPECT_EQ(remote_out.sent.packets_sent, 5u);
    EXPECT_EQ(remote_out.remote_outbound.remote_timestamp, 12.0);
    // Two kinds made up alike stay apart.
    const auto local = must_hold<s::LocalCandidateStats>((*report)[3]);
    const auto remote = must_hold<s::RemoteCandidateStats>((*report)[4]);
    EXPECT_EQ(local.candidate, remote.candidate);
    EXPECT_EQ(local.candidate.port, -1);
    // An empty text in the input gives a present but empty value, which stays distinct from a key
    // that was left out.
    EXPECT_EQ(local.candidate.network_type, std::optional<std::string>(""));
    const auto source = must_hold<s::MediaSourceStats>((*report)[5]);
    EXPECT_EQ(source.media_source.kind, "audio");
    EXPECT_EQ(source.audio_source.audio_level, 0.5);
    // Only audio members were given, so the video dictionary of the same record keeps its
    // defaults.
    EXPECT_EQ(source.video_source, d::VideoSourceStats{});
    EXPECT_EQ(must_hold<s::MediaPlayoutStats>((*report)[6]).audio_playout.kind, "audio");
}

TEST(RtcStatsRecord, DefaultsOfAnObjectWithOnlyItsTag) {
    // A record read by its own type needs no tag, so `{}` is a complete input. The loop makes sure
    // the defaults do not depend on the source the record is read from.
    for (const auto src : sources) {
        const auto transport = must_read<s::TransportStats>("{}", src);
        // The roles have a default enumerator for a missing key, whereas the two states below are
        // optional and stay empty.
        EXPECT_EQ(transport.transport.ice_role, m::IceRole::unknown);
        EXPECT_EQ(transport.transport.dtls_role, m::DtlsRole::unknown);
        EXPECT_FALSE(transport.transport.dtls_state);
        EXPECT_FALSE(transport.transport.ice_state);
        const auto out = must_read<s::OutboundRtpStats>("{}", src);
        EXPECT_EQ(out.outbound, d::OutboundRtpStreamStats{});
        EXPECT_EQ(out.outbound.quality_limitation_reason, m::QualityLimitationReason::none);
        EXPECT_FALSE(must_read<s::LocalCandidateStats>("{}", src).candidate.network_type);
        // For an optional state an explicit null means the same as leaving the key out. The roles,
        // which are not optional, refuse null.
        EXPECT_FALSE(must_read<s::DataChannelStats>(R"({"state":null})", src).channel.state);
    }
}

struct KindCase {
    std::string record;  // the tag
    std::string members;
    std::string message;  // "<read>" when it reads
};

// Value kinds, enumerations and maps, the same from every source.
TEST(RtcStatsRecord, ValueKindsAcceptAndRefuseAlikeFromEverySource) {
    // `invalid value` means the right kind of number but out of range, and `invalid type` means
    // another kind. One more than the largest u64 no longer fits an integer and is read as a
    // float, so `packetsReceived` reports a wrong type there, while 4294967296 for `ssrc` reports
    // a wrong value. A whole float such as 1280.0 is not taken as an integer, and `-0` counts as
    // the float -0.0.
    const std::vector<KindCase> cases = {
        {"inbound-rtp", R"("ssrc":4294967295)", "<read>"},
        {"inbound-rtp", R"("ssrc":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {"inbound-rtp", R"("ssrc":-1)", "invalid value: integer `-1`, expected u32"},
        {"inbound-rtp", R"("frameWidth":1280.0)", "invalid type: floating point `1280.0`, expected u32"},
        {"inbound-rtp", R"("audioLevel":null)", "invalid type: null, expected f64"},
        {"inbound-rtp", R"("mid":null)", "invalid type: null, expected a string"},
        {"inbound-rtp", R"("mid":[])", "invalid type: sequence, expected a string"},
        {"inbound-rtp", R"("powerEfficientDecoder":"true")", "invalid type: string \"true\", expected a boolean"},
        {"inbound-rtp", R"("packetsReceived":18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"inbound-rtp", R"("packetsReceived":-0)", "invalid type: floating point `-0.0`, expected u64"},
        {"codec", R"("timestamp":1.5)", "invalid type: floating point `1.5`, expected i64"},
        {"codec", R"("timestamp":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
        {"codec", R"("id":5)", "invalid type: integer `5`, expected a string"},
        {"codec", R"("channels":true)", "invalid type: boolean `true`, expected u32"},
        {"outbound-rtp", R"("framesSent":4294967296,"bytesSent":4294967296)",
         "invalid value: integer `4294967296`, expected u32"},
        {"outbound-rtp", R"("qualityLimitationReason":"Bandwidth")",
         "unknown variant `Bandwidth`, expected one of `none`, `cpu`, `bandwidth`, `other`"},
        {"outbound-rtp", R"("qualityLimitationReason":null)", "invalid type: null, expected string or map"},
        {"outbound-rtp", R"("qualityLimitationDurations":{"cpu":"1"})", "invalid type: string \"1\", expected f64"},
        {"outbound-rtp", R"("qualityLimitationDurations":[])", "invalid type: sequence, expected a map"},
        {"remote-inbound-rtp", R"("roundTripTimeMeasurements":-1)", "invalid value: integer `-1`, expected u64"},
        {"transport", R"("iceRole":"Controlling")",
         "unknown variant `Controlling`, expected one of `unknown`, `controlling`, `controlled`"},
        {"transport", R"("dtlsRole":null)", "invalid type: null, expected string or map"},
        {"transport", R"("iceState":null)", "<read>"},
        {"transport", R"("iceRole":{})", "invalid value: map, expected map with a single key"},
        {"transport", R"("iceRole":{"controlling":null,"controlled":null})",
         "invalid value: map, expected map with a single key"},
        {"candidate-pair", R"("state":"inProgress")",
         "unknown variant `inProgress`, expected one of `frozen`, `waiting`, `in-progress`, `failed`, `succeeded`"},
        {"candidate-pair", R"("nominated":1)", "invalid type: integer `1`, expected a boolean"},
        {"candidate-pair", R"("packetsDiscardedOnSend":4294967296)",
         "invalid value: integer `4294967296`, expected u32"},
        {"local-candidate", R"("priority":2147483648)", "invalid value: integer `2147483648`, expected i32"},
        {"local-candidate", R"("relayProtocol":{"tcp":1})", "invalid type: integer `1`, expected unit"},
        {"local-candidate", R"("relayProtocol":"TLS")", "unknown variant `TLS`, expected one of `udp`, `tcp`, `tls`"},
        {"data-channel", R"("state":3)", "invalid type: integer `3`, expected string or map"},
        {"data-channel", R"("state":"Open")",
         "unknown variant `Open`, expected one of `connecting`, `open`, `closing`, `closed`"},
        {"data-channel", R"("label":null)", "invalid type: null, expected a string"},
        {"data-channel", R"("messagesSent":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {"media-source", R"("width":1280.0)", "invalid type: floating point `1280.0`, expected u32"},
        // Dictionaries are read in the record's order: the stream dictionary's error
        // comes before the inbound one's, though its member comes later.
        {"inbound-rtp", R"("mid":5,"ssrc":"x")", "invalid type: string \"x\", expected u32"},
        // Keys of no dictionary of the record are dropped whatever they hold.
        {"codec", R"("framesDecoded":"x","Label":null,"SSRC":[],"ssrc":{})", "<read>"},
    };
    for (const auto src : sources) {
        for (const auto& c : cases) {
            // Puts the tag in front of the members: `codec` with `"id":5` becomes
            // `{"type":"codec","id":5}`. Reading it as `s::RtcStats` sends each case through the
            // choice of record as well as through its fields.
            const std::string doc = R"({"type":")" + c.record + "\"," + c.members + "}";
            EXPECT_EQ(message_of<s::RtcStats>(src, doc), c.message) << source_name(src) << ": " << doc;
        }
    }
}

TEST(RtcStatsRecord, EnumerationsMapsAndTextsReadTheirValues) {
    const auto pair = must_read<s::CandidatePairStats>(R"({"state":"in-progress","currentRoundTripTime":0.012})");
    // The text has a hyphen where the enumerator has a capital letter, so the name must come from
    // the list of texts and not from the identifier.
    EXPECT_EQ(pair.candidate_pair.state, m::IceCandidatePairState::inProgress);
    EXPECT_EQ(pair.candidate_pair.current_round_trip_time, 0.012);
    for (const auto* form :
         {R"({"relayProtocol":{"tcp":null},"tcpType":"so"})", R"({"relayProtocol":{"tcp":{}},"tcpType":"so"})"}) {
        // An enumeration may be written as a map with one entry. Its value has to be empty, and
        // both ways of writing that, null and `{}`, must give the same enumerator.
        const auto c = must_read<s::LocalCandidateStats>(form, Source::content);
        EXPECT_EQ(c.candidate.relay_protocol, m::IceServerTransportProtocol::tcp) << form;
        EXPECT_EQ(c.candidate.tcp_type, m::IceTcpCandidateType::so);
    }
    // `cpu` appears twice in the durations. That object is a map with free keys and not a record
    // with fixed fields, so the repeat is no error and the later value replaces the earlier one.
    const auto out = must_read<s::OutboundRtpStats>(
        R"({"qualityLimitationReason":"bandwidth","targetBitrate":300000,"scalabilityMode":"L1T3",
            "qualityLimitationDurations":{"none":12.5,"cpu":0,"bandwidth":1,"other":0,"cpu":2}})");
    EXPECT_EQ(out.outbound.quality_limitation_reason, m::QualityLimitationReason::bandwidth);
    // The text holds the integer 300000, which a floating-point field accepts.
    EXPECT_EQ(out.outbound.target_bitrate, 300000.0);
    EXPECT_EQ(out.outbound.scalability_mode, "L1T3");
    // `cpu` was 0 first and 2 afterwards, so 2.0 is expected. The map has no order, so only its
    // entries are compared.
    const std::unordered_map<std::string, double> durations = {
        {"none", 12.5}, {"cpu", 2.0}, {"bandwidth", 1.0}, {"other", 0.0}};
    EXPECT_EQ(out.outbound.quality_limitation_durations, durations);
    // A key written with an escape is the key it decodes to.
    EXPECT_EQ(must_read<s::DataChannelStats>(R"({"la\u0062el":"chat","dataChannelIdentifier":-1})").channel.label,
              "chat");
}

TEST(RtcStatsRecord, ARepeatedFieldFailsNamingItsOwnKey) {
    // The repeat itself is the error, even when both values are equal. A field counts as seen once
    // its key has been read, so a null in front does not allow a second value.
    const std::vector<ErrorCase> cases = {
        {R"({"label":"a","label":"a"})", "duplicate field `label`"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        // The first member's bad value is found before the repeat.
        {R"({"id":5,"id":"b"})", "invalid type: integer `5`, expected a string"},
        {R"({"state":null,"state":"open"})", "duplicate field `state`"},
    };
    for (const auto src : {Source::text, Source::content}) expect_errors<s::DataChannelStats>(cases, src);
    // Both spellings fill one field, so using the two together is a repeat. Either order gives the
    // same message, which names the field's main spelling and not the key that came second.
    for (const auto* doc : {R"({"totalPausesDuration":1,"totalPauseDuration":2})",
                            R"({"totalPauseDuration":1,"totalPausesDuration":2})"}) {
        EXPECT_EQ(message_of<s::InboundRtpStats>(doc), "duplicate field `totalPauseDuration`");
    }
    // The freeze duration also has two spellings, with the same rule.
    EXPECT_EQ(message_of<s::InboundRtpStats>(R"({"totalFreezesDuration":1,"totalFreezeDuration":2})"),
              "duplicate field `totalFreezeDuration`");
    // Unknown keys may repeat.
    EXPECT_EQ(message_of<s::DataChannelStats>(R"({"x":1,"x":2})"), "<read>");
}

TEST(RtcStatsRecord, WrittenFlatAndReadBack) {
    s::InboundRtpStats in;
    in.base = {"I1", 5};
    in.rtp_stream.ssrc = 7;
    in.received.packets_lost = -2;
    in.inbound.total_pause_duration = 0.5;
    const std::string text = round_trip(in);
    // The dictionaries are written one after another into a single object, the base first and the
    // stream dictionary next, with no nesting. The trailing comma in the searched text shows that
    // more members follow.
    EXPECT_NE(text.find(R"("id":"I1","timestamp":5,"ssrc":7,)"), std::string::npos) << text;
    s::RtcStats stream = s::StreamStats{{"s1", 0}, {"", "m"}};
    // The stream dictionary's own empty `id` is not written. A second `id` next to the base's
    // would make the key appear twice in one object.
    EXPECT_EQ(json::to_text(stream), R"({"type":"stream","id":"s1","timestamp":0,"streamIdentifier":"m"})");
    // The comparison holds because the stream's own id was empty: on reading, `id` goes to the
    // base alone, so an own id could not come back.
    EXPECT_EQ(must_read<s::RtcStats>(json::to_text(stream), Source::value), stream);
}

// ---- Key matching over buffered content -------------------------------------------

template <class D>
std::string field_of(json::Content key) {
    // There are three outcomes: an error when the key is of a kind that cannot name a field, an
    // empty optional when it names no field of `D`, and the field's number otherwise. That is why
    // the number is reached through two dereferences.
    auto r = oru::codec::stats_field_from_buffered<D>(std::move(key));
    if (!r) return r.error().message;
    return *r ? std::to_string(**r) : "none";
}

TEST(StatsKeyMatching, NamesNumbersAndOtherKinds) {
    using json::Content;
    // Numbers count from zero within one dictionary, so `id` is 0 both for the base and for the
    // stream dictionary, while the RTP stream dictionary does not list it.
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::string("id")), "0");
    EXPECT_EQ(field_of<d::StreamStats>(Content::string("id")), "0");
    EXPECT_EQ(field_of<d::RtpStreamStats>(Content::string("id")), "none");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::string("Id")), "none");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::string("id ")), "none");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::borrowed("timestamp")), "1");
    EXPECT_EQ(field_of<d::StreamStats>(Content::string("streamIdentifier")), "1");
    // The second spellings of the pause and freeze durations have no numbers of their own; they
    // give the number of the field they fill.
    EXPECT_EQ(field_of<d::InboundRtpStreamStats>(Content::string("totalPausesDuration")), "15");
    EXPECT_EQ(field_of<d::InboundRtpStreamStats>(Content::string("totalFreezesDuration")), "17");
    // 52 is the last number of a dictionary with 53 fields.
    EXPECT_EQ(field_of<d::InboundRtpStreamStats>(Content::string("fecSsrc")), "52");
    EXPECT_EQ(field_of<d::TransportStats>(Content::string("dtlsRole")), "13");
    // An unsigned number is taken as the field's position. One past the end, here 2 for a
    // dictionary of two fields, is an unknown key and not an error.
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::u64(1)), "1");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::u64(2)), "none");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content()), "invalid type: null, expected field identifier");
    // A negative number is a wrong kind of key, unlike an unsigned one that is merely too large.
    // The float 1.0 is refused as well, although it equals a valid position.
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::i64(-1)), "invalid type: integer `-1`, expected field identifier");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::f64(1.0)),
              "invalid type: floating point `1.0`, expected field identifier");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::boolean(true)),
              "invalid type: boolean `true`, expected field identifier");
    EXPECT_EQ(field_of<d::RtcStatsBase>(Content::sequence()), "invalid type: sequence, expected field identifier");
}

// Each dictionary has its number of fields: the last number names a field, the next
// one names none.
template <class D>
void expect_field_count(std::size_t n, const char* name) {
    // With n = 2 the key 1 must give "1" and the key 2 must give "none". n has to be at least 1,
    // since n - 1 would wrap around for zero.
    EXPECT_EQ(field_of<D>(json::Content::u64(n - 1)), std::to_string(n - 1)) << name;
    EXPECT_EQ(field_of<D>(json::Content::u64(n)), "none") << name;
}

TEST(StatsKeyMatching, EveryDictionaryHasItsFieldCount) {
    // Adding or removing a field changes the count expected here. The name is passed as text only
    // to tell which dictionary failed, because the helper's failure line is the same for each of
    // them.
    expect_field_count<d::RtcStatsBase>(2, "RtcStatsBase");
    expect_field_count<d::CodecStats>(6, "CodecStats");
    expect_field_count<d::RtpStreamStats>(4, "RtpStreamStats");
    expect_field_count<d::ReceivedRtpStreamStats>(3, "ReceivedRtpStreamStats");
    expect_field_count<d::InboundRtpStreamStats>(53, "InboundRtpStreamStats");
    expect_field_count<d::SentRtpStreamStats>(2, "SentRtpStreamStats");
    expect_field_count<d::OutboundRtpStreamStats>(30, "OutboundRtpStreamStats");
    expect_field_count<d::RemoteInboundRtpStreamStats>(5, "RemoteInboundRtpStreamStats");
    expect_field_count<d::RemoteOutboundRtpStreamStats>(6, "RemoteOutboundRtpStreamStats");
    expect_field_count<d::MediaSourceStats>(2, "MediaSourceStats");
    expect_field_count<d::AudioSourceStats>(9, "AudioSourceStats");
    expect_field_count<d::VideoSourceStats>(4, "VideoSourceStats");
    expect_field_count<d::AudioPlayoutStats>(6, "AudioPlayoutStats");
    expect_field_count<d::PeerConnectionStats>(2, "PeerConnectionStats");
    expect_field_count<d::DataChannelStats>(8, "DataChannelStats");
    expect_field_count<d::TransportStats>(16, "TransportStats");
    expect_field_count<d::CandidatePairStats>(22, "CandidatePairStats");
    expect_field_count<d::IceCandidateStats>(14, "IceCandidateStats");
    expect_field_count<d::CertificateStats>(4, "CertificateStats");
    expect_field_count<d::StreamStats>(2, "StreamStats");
}

}  // namespace
