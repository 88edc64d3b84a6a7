/*
 * Checks the data-stream helpers through their results alone: text chunking, stream ids,
 * conversion between wire and in-memory headers, error texts, UTF-8 prefix scanning and raw
 * deflate. Each test builds its own inputs, so none depends on another or on their order. ASSERT
 * guards the checks that later lines rely on, such as a size before an index, while EXPECT lets
 * the rest of a test go on.
 */
#include "oru/room/data_stream/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <regex>

namespace oru::room::data_stream {
namespace {

// Drains the chunker until next() yields nothing and copies each chunk into its own string, so
// results can be compared after the chunker is gone.
std::vector<std::string> chunks_of(std::string_view text, std::size_t size) {
    std::vector<std::string> out;
    Utf8Chunks chunks(text, size);
    while (auto c = chunks.next()) out.emplace_back(*c);
    return out;
}

TEST(Utf8Chunks, NeverSplitsACharacter) {
    // The last character takes three bytes. After "abc" only one byte of the four is left, so the
    // chunk ends at 3 bytes instead of taking a part of it.
    EXPECT_EQ(chunks_of("abc\xE2\x82\xAC", 4), (std::vector<std::string>{"abc", "\xE2\x82\xAC"}));
    EXPECT_TRUE(chunks_of("", 15000).empty());
    EXPECT_EQ(chunks_of(std::string(15000, 'a'), 15000).size(), 1u);
    auto two = chunks_of(std::string(15001, 'a'), 15000);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "a");
    // 14999 + 2 is 15001 bytes, and a cut at 15000 would fall inside the two-byte character. The
    // first chunk therefore stops one byte short of the limit.
    auto split = chunks_of(std::string(14999, 'a') + "\xC3\xA9", 15000);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].size(), 14999u);
    EXPECT_EQ(split[1], "\xC3\xA9");
}

TEST(Utf8Chunks, AChunkSizeBelowFourIsRefused) {
    // A UTF-8 character can take four bytes, so a smaller limit might never fit one. Size 3 is
    // refused although this particular text would fit: the check looks at the size, not the text.
    for (std::size_t size : {0u, 1u, 3u}) {
        try {
            Utf8Chunks chunks("\xE2\x82\xAC", size);
            ADD_FAILURE() << "chunk size " << size << " was taken";
        } catch (const std::invalid_argument& refused) {
            EXPECT_STREQ(refused.what(), "chunk_size must be at least 4 due to utf8 encoding rules");
        }
    }
}

TEST(StreamId, Version4Form) {
    // The fixed 4 is the UUID version, and [89ab] holds the variant, whose top two bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto a = stream_id_new();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, stream_id_new());
}

TEST(StreamRecords, WireConversions) {
    proto::Header wire;
    wire.stream_id = "s";
    wire.compression = 7;
    wire.encryption_type = 1;
    wire.content_header = proto::TextHeader{4, 2, "", {"a"}, true};
    auto header = header_from_proto(wire);
    EXPECT_EQ(header.compression, CompressionType::Unrecognized);
    auto& text = std::get<TextHeader>(header.content_header);
    EXPECT_EQ(text.operation_type, OperationType::Create);
    EXPECT_FALSE(text.reply_to_stream_id);
    auto back = header_to_proto(header);
    // The round trip loses information: the unknown compression 7 is written back as 0, and so is
    // encryption type 1.
    EXPECT_EQ(back.compression, 0);
    EXPECT_EQ(back.encryption_type, 0);
    EXPECT_EQ(std::get<proto::TextHeader>(back.content_header).reply_to_stream_id, "");

    EXPECT_EQ(text_header_from_proto({3, 0, "r", {}, false}).operation_type, OperationType::Reaction);
    // Numbers outside the known operations fall back to Create, as -1 does here and 4 does above,
    // while 3 maps to Reaction.
    EXPECT_EQ(text_header_from_proto({-1, 0, "r", {}, false}).operation_type, OperationType::Create);
    EXPECT_EQ(text_header_from_proto({3, 0, "r", {}, false}).reply_to_stream_id, "r");
}

TEST(StreamRecords, InfoFromHeader) {
    Header h;
    h.stream_id = "id";
    h.timestamp = -1;
    // The content header still has its default value, which gives an error. The same header
    // converts once a TextHeader is assigned.
    EXPECT_EQ(stream_info_from_header(h, EncryptionType::None).error().display(), "incoming header was invalid");
    h.content_header = TextHeader{};
    auto info = stream_info_from_header(h, EncryptionType::Gcm);
    ASSERT_TRUE(info);
    auto& text = std::get<TextStreamInfo>(*info);
    EXPECT_EQ(text.timestamp.time_since_epoch().count(), -1);
    EXPECT_EQ(text.encryption_type, EncryptionType::Gcm);
    // A timestamp this large does not come through as a date: the result lies near the current
    // time. The one-minute tolerance covers the gap between the two clock readings. The small
    // negative value above is kept as it is.
    h.timestamp = std::numeric_limits<std::int64_t>::max();
    auto now = std::chrono::system_clock::now();
    auto far = std::get<TextStreamInfo>(*stream_info_from_header(h, EncryptionType::None)).timestamp;
    EXPECT_LT(std::chrono::abs(far - std::chrono::time_point_cast<std::chrono::milliseconds>(now)),
              std::chrono::minutes(1));
}

TEST(StreamError, DisplayAndDebug) {
    EXPECT_EQ(StreamError::mismatch(EncryptionType::Gcm, EncryptionType::None).display(),
              "encryption type mismatch: expected Gcm, received None");
    EXPECT_EQ(StreamError::mismatch(EncryptionType::Gcm, EncryptionType::None).debug(),
              "EncryptionTypeMismatch { expected: Gcm, received: None }");
    EXPECT_EQ(StreamError::abnormal_end("x").display(), "stream closed abnormally: x");
    EXPECT_EQ(StreamError::abnormal_end("x").debug(), "AbnormalEnd(\"x\")");
    EXPECT_EQ(StreamError::of(StreamError::Kind::PayloadTooLarge).debug(), "PayloadTooLarge");
    // The index counts from zero: "ab" fills 0 and 1, so the bad byte is at 2.
    EXPECT_EQ(utf8_error("ab\xFF").display(), "UTF-8 decoding error: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Utf8Prefix, TellsIncompleteFromInvalid) {
    // `valid` counts the leading bytes that form whole characters. `incomplete` is true only when
    // more input could still finish the tail: E2 82 waits for a third byte, whereas E2 28 is
    // already wrong because 28 cannot continue a character.
    const struct {
        std::string bytes;
        std::size_t valid;
        bool incomplete;
    } cases[] = {
        {"abc", 3, false},          {"ab\xE2\x82", 2, true}, {"ab\xE2\x28\xA1", 2, false},
        {"\xED\xA0\x80", 0, false},  // a surrogate
        {"\xC0\xAF", 0, false},      // overlong
        {"\xF0\x9F\x98", 0, true},
    };
    for (const auto& c : cases) {
        auto p = utf8_valid_prefix(c.bytes);
        EXPECT_EQ(p.valid, c.valid) << c.bytes;
        EXPECT_EQ(p.incomplete_tail, c.incomplete) << c.bytes;
    }
}

TEST(RawDeflate, RoundTripAndLimits) {
    std::string text(100000, 'a');
    auto packed = deflate_raw(text);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), 1000u);
    RawInflater inflater;
    Bytes out;
    // The limit equals the exact output size, so reaching it is allowed and only going past it
    // fails.
    ASSERT_TRUE(inflater.feed(*packed, out, text.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), text);

    // The same bytes under a smaller limit stop early instead of growing without bound.
    RawInflater capped;
    Bytes small;
    auto over = capped.feed(*packed, small, 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), RawInflater::Fault::over_limit);
    // The output may pass the limit by up to 16384 bytes before the fault is returned, and what
    // was written stays in the buffer.
    EXPECT_LE(small.size(), 1000u + 16384u);

    RawInflater broken;
    Bytes junk;
    // In the first byte the two block-type bits are 11, which deflate reserves, so decoding fails
    // at the first block header.
    Bytes bad{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(broken.feed(bad, junk, 1000));
}

}  // namespace
}  // namespace oru::room::data_stream
