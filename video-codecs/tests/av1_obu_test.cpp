#include "oru/video_codecs/av1_obu.hpp"

#include <gtest/gtest.h>

namespace oru::video_codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// OBU headers with a size field: type << 3 | 2.
const Bytes kDelimiter = {0x12, 0x00};
const Bytes kSequence = {0x0A, 0x03, 0xAA, 0xBB, 0xCC};
const Bytes kFrame = {0x32, 0x02, 0x11, 0x22};
const Bytes kPadding = {0x7A, 0x01, 0x00};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes ivf_frame(const Bytes& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    Bytes out = {static_cast<std::uint8_t>(size),
                 static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 24),
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One temporal unit of one frame unit in Annex B form; OBUs keep their size fields.
Bytes annexb(std::initializer_list<Bytes> obus) {
    Bytes frame;
    for (const auto& obu : obus) {
        frame.push_back(static_cast<std::uint8_t>(obu.size()));
        frame.insert(frame.end(), obu.begin(), obu.end());
    }
    Bytes unit = {static_cast<std::uint8_t>(frame.size())};
    unit.insert(unit.end(), frame.begin(), frame.end());
    Bytes out = {static_cast<std::uint8_t>(unit.size())};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST(Av1Normalize, BringsEveryFramingToPackedObus) {
    const Bytes packed = join({kSequence, kFrame});
    Bytes ivf_file(32, 0);
    std::copy_n("DKIF", 4, ivf_file.begin());
    Bytes short_annexb = annexb({kSequence, kFrame});
    short_annexb[0] += 1;  // the temporal unit size claims one byte more than there is
    Bytes off_by_one_ivf = ivf_frame(packed);
    off_by_one_ivf[0] -= 1;
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    const Case cases[] = {
        {"delimiter dropped", join({kDelimiter, kSequence, kFrame}), packed},
        {"padding dropped", join({kSequence, kPadding, kFrame}), packed},
        {"already packed", packed, packed},
        {"ivf frame header", ivf_frame(join({kDelimiter, kSequence, kFrame})), packed},
        {"ivf file and frame", join({ivf_file, ivf_frame(packed)}), packed},
        {"bare ivf file header", ivf_file, {}},
        {"ivf size one short is kept", off_by_one_ivf, off_by_one_ivf},
        {"annex b", annexb({kDelimiter, kSequence, kFrame}), packed},
        {"annex b size one short is not annex b", short_annexb, short_annexb},
    };
    for (const auto& c : cases) {
        Bytes unit = c.input;
        normalize_av1_access_unit(unit);
        EXPECT_EQ(unit, c.expected) << c.name;
    }
}

TEST(Av1Parse, SizeFieldsAndMalformedData) {
    // Without a size field the OBU runs to the end.
    const Bytes unsized = {0x30, 0x01, 0x02, 0x03};
    auto obus = parse_av1_obus(unsized.data(), unsized.size());
    ASSERT_EQ(obus.size(), 1U);
    EXPECT_EQ(obus[0].size, 4U);
    EXPECT_FALSE(obus[0].has_size_field);

    // A nine-byte size whose last byte ends the value is read; a continuation on the ninth is not.
    Bytes nine = {0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xEE};
    obus = parse_av1_obus(nine.data(), nine.size());
    ASSERT_EQ(obus.size(), 1U);
    EXPECT_EQ(obus[0].size, 11U);
    nine[9] = 0x80;
    EXPECT_TRUE(parse_av1_obus(nine.data(), nine.size()).empty());

    // A size beyond the data spoils everything found before it.
    const Bytes overrun = join({kSequence, {0x32, 0x09, 0x00}});
    EXPECT_TRUE(parse_av1_obus(overrun.data(), overrun.size()).empty());
    EXPECT_FALSE(has_av1_obus(overrun.data(), overrun.size()));
    EXPECT_FALSE(has_av1_obus(kDelimiter.data(), kDelimiter.size()));  // nothing packetizable
    // An extension flag on the last byte is malformed.
    const Bytes extension = {0x36};
    EXPECT_TRUE(parse_av1_obus(extension.data(), extension.size()).empty());
}

TEST(Av1SequenceHeader, IsFoundAndPutInFrontOfKeyFramesWithoutOne) {
    const Bytes with_header = join({kDelimiter, kSequence, kFrame});
    Bytes header = {0x99};
    ASSERT_TRUE(find_av1_sequence_header(with_header.data(), with_header.size(), &header));
    EXPECT_EQ(header, kSequence);
    Bytes untouched = {0x99};
    EXPECT_FALSE(find_av1_sequence_header(kFrame.data(), kFrame.size(), &untouched));
    EXPECT_EQ(untouched, Bytes{0x99});

    Bytes frame = kFrame;
    prepend_av1_sequence_header(frame, header);
    EXPECT_EQ(frame, join({kSequence, kFrame}));
    prepend_av1_sequence_header(frame, header);  // already there
    EXPECT_EQ(frame, join({kSequence, kFrame}));
}

}  // namespace
}  // namespace oru::video_codecs
