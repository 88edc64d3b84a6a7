/*
 * Checks the bytes of a metadata trailer added to media payloads, from building it to taking it
 * off again. Tables of worked bytes go through the builder and the parser, and stripping must then
 * give back the original payload. Plain payloads carry the trailer as their last bytes, while AV1
 * payloads carry it inside a metadata OBU. Reports of dropped user data arrive through an
 * installed sink in one file-level list, which is emptied before each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/packet_trailer_format.hpp"

using namespace oru::media_bridge;

namespace {

// Two hex digits make one byte, and spaces may stand only between bytes: "FD FB" gives 253 and
// 251. Text with no hex digit where a byte should start makes std::stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> warnings;
void record_warning(const std::string& line) { warnings.push_back(line); }

}  // namespace

TEST(TrailerFormat, WorkedExamplesBuildAndParseBack) {
    struct Case {
        std::uint64_t user_timestamp;
        std::uint32_t frame_id;
        Bytes user_data;
        Bytes trailer;
    };
    // An entry is kind, length and value, and every byte before the closing 4C 4B 54 53 is stored
    // XOR 0xFF. In the first row FD FB is kind 2 with length 4, FF FF FF FE is the big-endian
    // value 1, and F4 is 11, the size of the whole trailer: 6 for the entry, 1 for this length
    // byte and 4 for the magic.
    const std::vector<Case> cases = {
        {0, 1, {}, hex("FD FB FF FF FF FE F4 4C 4B 54 53")},
        {1, 0, {}, hex("FE F7 FF FF FF FF FF FF FF FE F0 4C 4B 54 53")},
        {0, 0, text("abc"), hex("FC FC 9E 9D 9C F5 4C 4B 54 53")},
        {0x0102030405060708, 7, text("abc"),
         hex("FE F7 FE FD FC FB FA F9 F8 F7 FD FB FF FF FF F8 FC FC 9E 9D 9C E5 4C 4B 54 53")},
        {0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trailer.size());
        EXPECT_EQ(BuildTrailerPayload(c.user_timestamp, c.frame_id, c.user_data), c.trailer);
        const Bytes payload = {1, 2, 3};
        // Zero numbers and empty user data get no entry in the trailer. The parser gives them back
        // as 0 or empty, so the record still compares equal.
        const TrailerMetadata record{c.user_timestamp, c.frame_id, 0, c.user_data};
        auto sent = AppendTrailer(payload, record, false);
        Bytes expected = payload;
        expected.insert(expected.end(), c.trailer.begin(), c.trailer.end());
        EXPECT_EQ(sent, expected);
        auto [back, found] = StripTrailer(sent, false);
        EXPECT_EQ(back, payload);
        if (c.trailer.empty()) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, record);
        }
    }
}

TEST(TrailerFormat, UserDataBudgetKeepsWhatFitsAndDropsTheRestWhole) {
    set_trailer_warning_sink(record_warning);
    struct Case {
        std::uint64_t user_timestamp;
        std::uint32_t frame_id;
        std::size_t data;
        std::size_t trailer;  // bytes
        const char* warning;  // nullptr: none
    };
    // One length byte caps the trailer at 255. Length and magic take 5 and the user data entry's
    // own header 2, which leaves 248; a timestamp entry costs 10 more and a frame id entry 6 more,
    // so 232 remain with both. One byte over drops only the user data, and the rest still goes
    // out: 10 + 6 + 5 = 21.
    const std::vector<Case> cases = {
        {0, 0, 248, 255, nullptr},
        {0, 0, 249, 0,
         "BuildTrailerPayload dropping user_data: 249 bytes exceeds remaining trailer budget (248 bytes)"},
        {5, 6, 232, 255, nullptr},
        {5, 6, 233, 21,
         "BuildTrailerPayload dropping user_data: 233 bytes exceeds remaining trailer budget (232 bytes)"},
        {5, 0, 239, 15,
         "BuildTrailerPayload dropping user_data: 239 bytes exceeds remaining trailer budget (238 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // The list outlives a case, so a warning from the row before would otherwise count against
        // this one.
        warnings.clear();
        const Bytes data(c.data, 0x41);
        auto trailer = BuildTrailerPayload(c.user_timestamp, c.frame_id, data);
        ASSERT_EQ(trailer.size(), c.trailer);
        if (c.trailer == 255) {
            EXPECT_EQ(trailer[250], 0x00);  // 255 XOR 0xFF
        }
        if (c.warning) {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        if (!trailer.empty()) {
            auto parsed = ParseTrailer(trailer);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->user_timestamp, c.user_timestamp);
            EXPECT_EQ(parsed->frame_id, c.frame_id);
            EXPECT_EQ(parsed->user_data, c.warning ? Bytes{} : data);
        }
    }
    set_trailer_warning_sink(nullptr);
}

TEST(TrailerFormat, ParserAcceptsForeignEntriesAndRefusesBadBlocks) {
    struct Case {
        const char* name;
        Bytes block;
        std::optional<TrailerMetadata> record;
    };
    // Unknown kinds are stepped over by their length: F0 FF is kind 15 with length 0, and the
    // frame id behind it is still read. An empty user data entry is enough for a record, but
    // unknown kinds alone are not. In the row whose length byte lies, F5 says 10 while the block
    // has 11 bytes.
    const std::vector<Case> cases = {
        // Another peer may send a frame id of 0: it is accepted.
        {"frame id 0", hex("FD FB FF FF FF FF F4 4C 4B 54 53"), TrailerMetadata{0, 0, 0, {}}},
        {"second frame id wins", hex("FD FB FF FF FF FE FD FB FF FF FF FD EE 4C 4B 54 53"),
         TrailerMetadata{0, 2, 0, {}}},
        {"unknown kinds only", hex("F0 FD 00 00 EF FF F4 4C 4B 54 53"), std::nullopt},
        {"timestamp entry of 4 bytes", hex("FE FB FF FF FF FE F4 4C 4B 54 53"), std::nullopt},
        {"unknown kind then frame id", hex("F0 FF FD FB FF FF FF FE F2 4C 4B 54 53"), TrailerMetadata{0, 1, 0, {}}},
        {"empty user data entry", hex("FC FF F8 4C 4B 54 53"), TrailerMetadata{0, 0, 0, {}}},
        {"entry runs past the area", hex("FD FA FF FF FF FE F4 4C 4B 54 53"), std::nullopt},
        {"length byte lies", hex("FD FB FF FF FF FE F5 4C 4B 54 53"), std::nullopt},
        {"no magic", hex("FD FB FF FF FF FE F4 4C 4B 54 54"), std::nullopt},
        {"only length and magic", hex("FA 4C 4B 54 53"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseTrailer(c.block), c.record);
        // A frame whose trailer does not parse keeps every byte.
        Bytes frame = {9, 9};
        frame.insert(frame.end(), c.block.begin(), c.block.end());
        auto [out, found] = StripTrailer(frame, false);
        EXPECT_EQ(found, c.record);
        if (!c.record) {
            EXPECT_EQ(out, frame);
        }
        if (c.record) {
            EXPECT_EQ(out, (Bytes{9, 9}));
        }
    }
}

// Media data can end in these four bytes without carrying a trailer, so the length byte and the
// entries must fit as well before anything is cut off.
TEST(TrailerFormat, PayloadsEndingInTheMagicByChancePassUnchanged) {
    const std::vector<Bytes> payloads = {
        hex("4C 4B 54 53"),              // shorter than 5
        hex("01 FB 4C 4B 54 53"),        // length 4: below 5
        hex("01 F0 4C 4B 54 53"),        // length 15: above the payload
        hex("00 00 00 FA 4C 4B 54 53"),  // length 5: no entries
    };
    for (const auto& p : payloads) {
        auto [out, found] = StripTrailer(p, false);
        EXPECT_EQ(out, p);
        EXPECT_FALSE(found.has_value());
    }
}

TEST(TrailerFormat, Av1TrailerGoesAfterTheLeadingSequenceHeaders) {
    const Bytes trailer = hex("FD FB FF FF FF FE F4 4C 4B 54 53");
    // 2A is the header of a metadata OBU with a size field, 0C its size and 1F the metadata type
    // 31. The size counts the type byte and the 11 trailer bytes, giving 12, but not the header or
    // itself.
    EXPECT_EQ(BuildAv1TrailerObu(trailer), hex("2A 0C 1F FD FB FF FF FF FE F4 4C 4B 54 53"));

    const Bytes td = hex("12 00");              // temporal delimiter
    const Bytes seq = hex("0A 02 AA BB");       // sequence header, 2 bytes
    const Bytes frame = hex("32 03 01 02 03");  // frame OBU
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::size_t offset;
    };
    // The offset is the end of the last leading sequence header: 2 + 4 + 4 = 10 in the third row.
    // A delimiter is stepped over but does not move the offset by itself. A malformed OBU met on
    // the walk gives 0, even after a good sequence header.
    const std::vector<Case> cases = {
        {"frame first", frame, 0},
        {"sequence header first", cat({seq, frame}), 4},
        {"delimiter and two sequence headers", cat({td, seq, seq, frame}), 10},
        {"delimiter only before the frame", cat({td, frame}), 0},
        {"forbidden bit", cat({hex("8A 02 AA BB"), frame}), 0},
        {"size past the end", hex("0A 09 AA"), 0},
        {"size never ends", hex("0A 80 80 80 80 80 80 80 80 01"), 0},
        {"extension header cut off", hex("0E"), 0},
        {"sequence header without size runs to the end", hex("08 AA BB"), 3},
        {"malformed OBU after a sequence header", cat({seq, hex("8A")}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindAv1InsertOffset(c.payload), c.offset);
    }

    const auto obu = BuildAv1TrailerObu(trailer);
    EXPECT_EQ(InsertAv1Trailer({}, trailer), obu);
    const auto with_seq = cat({seq, frame});
    const auto sent = InsertAv1Trailer(with_seq, trailer);
    EXPECT_EQ(sent, cat({seq, obu, frame}));
    // The trailer OBU now sits before the frame, so the last bytes hold no magic; passing true
    // makes the strip search the OBUs instead.
    auto [back, found] = StripTrailer(sent, true);
    EXPECT_EQ(back, with_seq);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->frame_id, 1u);
}

TEST(TrailerFormat, Av1ExtractionSkipsOtherMetadataAndMalformedWalks) {
    const Bytes trailer = hex("FD FB FF FF FF FE F4 4C 4B 54 53");
    const Bytes frame = hex("32 03 01 02 03");
    const Bytes other_metadata = hex("2A 03 04 AA BB");            // metadata type 4
    const Bytes bad_trailer_obu = hex("2A 06 1F 01 02 03 04 05");  // type 31, no trailer inside
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto obu = BuildAv1TrailerObu(trailer);

    // Metadata type 31 alone does not end the search: when its content does not parse, that OBU
    // stays in the payload and the walk goes on to the valid one.
    auto [kept, found] = ExtractAv1Trailer(cat({other_metadata, bad_trailer_obu, frame, obu}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->frame_id, 1u);
    EXPECT_EQ(kept, cat({other_metadata, bad_trailer_obu, frame}));

    // Only metadata type 31 holds the trailer: a valid trailer block under another
    // metadata type is someone else's metadata and stays in the payload, unread.
    const std::pair<const char*, Bytes> others[] = {
        {"type 4", cat({hex("2A 0C 04"), trailer})},
        {"type 159, whose low seven bits are 31", cat({hex("2A 0D 9F 01"), trailer})},
    };
    // The type is a LEB128 number, so 9F 01 is 31 + 1 * 128 = 159. Reading just the low bits of
    // its first byte would mistake it for 31.
    for (const auto& [name, other] : others) {
        SCOPED_TRACE(name);
        const auto alone = cat({other, frame});
        auto [unchanged, not_read] = ExtractAv1Trailer(alone);
        EXPECT_FALSE(not_read.has_value());
        EXPECT_EQ(unchanged, alone);
        // With the real trailer after it, the real one is taken and the other stays.
        auto [rest, real] = ExtractAv1Trailer(cat({other, frame, BuildAv1TrailerObu(BuildTrailerPayload(0, 7, {}))}));
        ASSERT_TRUE(real.has_value());
        EXPECT_EQ(real->frame_id, 7u);
        EXPECT_EQ(rest, alone);
    }

    // A malformed OBU before the trailer ends the walk: nothing is taken out.
    const auto broken = cat({hex("8A 00"), obu});
    auto [same, none] = ExtractAv1Trailer(broken);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(same, broken);

    // A trailer OBU whose payload reaches 128 bytes carries a two-byte size.
    const auto big = BuildTrailerPayload(0, 0, Bytes(125, 0x10));
    // 125 data bytes, 2 for the entry header and 5 for length and magic make 132. The metadata
    // type brings the OBU size to 133, above the 127 that one LEB128 byte can hold.
    ASSERT_EQ(big.size(), 132u);
    const auto big_obu = BuildAv1TrailerObu(big);
    EXPECT_EQ(big_obu[0], 0x2A);
    EXPECT_EQ(big_obu[1], 0x85);  // 133 = 0x85: low 7 bits 0x05 with the continuation bit
    EXPECT_EQ(big_obu[2], 0x01);
    EXPECT_EQ(big_obu[3], 0x1F);
    auto [empty, big_found] = ExtractAv1Trailer(InsertAv1Trailer(frame, big));
    ASSERT_TRUE(big_found.has_value());
    EXPECT_EQ(big_found->user_data, Bytes(125, 0x10));
    EXPECT_EQ(empty, frame);
}

// The second name has a media prefix, lower-case letters and a trailing x, so an exact comparison
// with AV1 would miss it.
TEST(TrailerFormat, Av1IsTheNegotiatedCodecNameInAnyCase) {
    EXPECT_TRUE(IsAv1Codec("AV1"));
    EXPECT_TRUE(IsAv1Codec("video/av1x"));
    EXPECT_FALSE(IsAv1Codec("H264"));
    EXPECT_FALSE(IsAv1Codec("VP8"));
}
