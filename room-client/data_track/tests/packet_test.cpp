/*
 * Pins the byte layout of a data-track packet from both directions. Hand-built bytes go through
 * the parser to fix which inputs are refused, with the exact error text, and which shapes are
 * accepted. Fixed packets go through the serializer to fix its exact output. The round trip at the
 * end shows that the two agree, while the literal bytes catch a layout mistake that both would
 * share.
 */
#include "oru/room/data_track/packet.hpp"
#include "oru/room/data_track/pipeline.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the fixed 12-byte header. In the first byte the top three bits are the version, the next
// two the frame marker, and 0x04 announces an extension block, so 0x18 is version 0 with the
// single marker and 0x1C is the same plus extensions. The numbers are big-endian: handle, sequence
// 3, frame number 4, timestamp 5.
Bytes header12(std::uint8_t b0, std::uint16_t handle = 0x0102) {
    return {b0, 0, static_cast<std::uint8_t>(handle >> 8), static_cast<std::uint8_t>(handle), 0, 3, 0, 4, 0, 0, 0, 5};
}

TEST(PacketParse, Errors) {
    auto with = [](Bytes head, Bytes tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The 0xF8 row has handle 0 as well and still reports the version, so the version is checked
    // before the handle. In the row with W = 1 the block needs 4 * (1 + 1) = 8 bytes, but only 7
    // follow the header. The last row has its full 12-byte block, yet its element claims 200 value
    // bytes and overruns it.
    const struct {
        Bytes bytes;
        const char* error;
    } cases[] = {
        {Bytes(11, 0), "too short to contain a valid header"},
        {header12(0x20), "unsupported version 1"},
        {header12(0xF8, 0), "unsupported version 7"},
        {header12(0x18, 0), "invalid track handle: 0x0 is reserved"},
        {header12(0x1C), "extension word indicator is missing"},
        {with(header12(0x1C), {0}), "extension word indicator is missing"},
        {with(header12(0x1C), {0, 1, 0, 0, 0, 0, 0}), "header exceeds total packet length"},
        {with(header12(0x1C), {0, 2, 9, 200, 0, 0, 0, 0, 0, 0, 0, 0}), "extension with tag 9 is malformed"},
    };
    for (const auto& c : cases) {
        auto r = data_track_parse_packet(SharedBytes(c.bytes));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(PacketParse, AcceptedShapes) {
    auto single = data_track_parse_packet(SharedBytes(header12(0x18)));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->header.marker, FrameMarker::single);
    EXPECT_TRUE(single->payload.empty());
    EXPECT_EQ(single->header.track_handle.value, 0x0102);
    EXPECT_EQ(single->header.sequence, 3);
    EXPECT_EQ(single->header.frame_number, 4);
    EXPECT_EQ(single->header.timestamp, 5u);

    // Reserved byte and the low bits change nothing.
    auto noisy = header12(0x1B);
    noisy[1] = 0xAA;
    EXPECT_EQ(data_track_parse_packet(SharedBytes(noisy))->header, single->header);

    // W = 0: a two-byte block of padding, payload from byte 16.
    auto w0 = header12(0x1C);
    w0.insert(w0.end(), {0, 0, 0, 0, 'p'});
    auto parsed = data_track_parse_packet(SharedBytes(w0));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.extensions, Extensions{});
    EXPECT_EQ(parsed->payload.to_vector(), Bytes{'p'});

    // W = 1 with six zero bytes: no extensions, empty payload.
    auto w1 = header12(0x1C);
    w1.insert(w1.end(), {0, 1, 0, 0, 0, 0, 0, 0});
    parsed = data_track_parse_packet(SharedBytes(w1));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->payload.empty());

    // An unknown element that fits is skipped.
    auto skip = header12(0x1C);
    // W = 2 makes a 12-byte block, W's own two bytes included. The element with tag 9 takes 2 + 3
    // bytes, and the last five zeros are padding.
    skip.insert(skip.end(), {0, 2, 9, 3, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(data_track_parse_packet(SharedBytes(skip))->header.extensions, Extensions{});
}

TEST(PacketParse, E2eeElementLengths) {
    // Parses a packet with one E2EE element: tag 1, the length, key index 7, then len - 1 IV bytes
    // counting up from 1. The length covers key index and IV, so 13 is the exact fit and the two
    // calls below try one less and one more.
    auto block = [](std::uint8_t len) {
        auto bytes = header12(0x1C);
        Bytes elements{1, len, 7};
        for (int i = 0; i < len - 1; ++i) elements.push_back(static_cast<std::uint8_t>(i + 1));
        while ((elements.size() + 2) % 4) elements.push_back(0);
        // W is the block's size in four-byte words, less one. With len 14 there are 16 element
        // bytes, padded to 18; with W's own two that makes 20, so W is 4.
        const auto w = static_cast<std::uint16_t>((elements.size() + 2) / 4 - 1);
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w));
        bytes.insert(bytes.end(), elements.begin(), elements.end());
        return data_track_parse_packet(SharedBytes(bytes));
    };
    // A short element is left out, but the packet itself still parses.
    EXPECT_FALSE(block(12)->header.extensions.e2ee);
    // The thirteenth IV byte is surplus and ignored; the first twelve are still read.
    auto long_one = block(14);
    ASSERT_TRUE(long_one->header.extensions.e2ee);
    EXPECT_EQ(long_one->header.extensions.e2ee->key_index, 7);
    EXPECT_EQ(long_one->header.extensions.e2ee->iv[0], 1);
    EXPECT_EQ(long_one->header.extensions.e2ee->iv[11], 12);
}

TEST(PacketSerialize, ExactBytes) {
    Packet p;
    p.header = {FrameMarker::single, Handle{0x0102}, 3, 4, 5, {}};
    p.payload = SharedBytes(Bytes{'a', 'b', 'c'});
    EXPECT_EQ(data_track_serialize_packet(p), (Bytes{0x18, 0, 1, 2, 0, 3, 0, 4, 0, 0, 0, 5, 'a', 'b', 'c'}));

    p.header.extensions.user_timestamp = 1;
    auto with_ts = data_track_serialize_packet(p);
    EXPECT_EQ(with_ts,
              (Bytes{0x1C, 0, 1, 2, 0, 3, 0, 4, 0, 0, 0, 5, 0, 2, 2, 8, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 'c'}));

    p.header.extensions.e2ee = E2eeExt{9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    auto both = data_track_serialize_packet(p);
    // 12 header bytes, 2 for W, 15 for the E2EE element, 10 for the timestamp element, 1 of
    // padding and 3 of payload.
    ASSERT_EQ(both.size(), 43u);
    EXPECT_EQ(both[13], 6);  // W
    EXPECT_EQ(both[14], 1);  // E2EE element first
    EXPECT_EQ(both[29], 2);  // then the user timestamp
    EXPECT_EQ(both[39], 0);  // one padding byte
}

TEST(PacketSerialize, HeaderLengths) {
    Extensions e;
    EXPECT_EQ(data_track_header_len(e), 12u);
    e.user_timestamp = 1;
    EXPECT_EQ(data_track_header_len(e), 24u);
    e.e2ee = E2eeExt{};
    EXPECT_EQ(data_track_header_len(e), 40u);
    // E2EE alone ends at 12 + 2 + 15 = 29, which is padded to 32.
    e.user_timestamp.reset();
    EXPECT_EQ(data_track_header_len(e), 32u);
}

TEST(PacketSerialize, RoundTrips) {
    const FrameMarker markers[] = {FrameMarker::start, FrameMarker::inter, FrameMarker::final_, FrameMarker::single};
    std::uint16_t n = 1;
    for (auto marker : markers) {
        // Bit 0 of ext adds the timestamp and bit 1 the E2EE element, so each marker meets all
        // four combinations.
        for (int ext = 0; ext < 4; ++ext) {
            Packet p;
            // n runs from 1 to 16, which keeps the handle clear of the reserved 0 and gives each
            // packet its own field values and payload length.
            p.header = {marker,
                        Handle{static_cast<std::uint16_t>(0xFFFF - n)},
                        static_cast<std::uint16_t>(n * 7),
                        static_cast<std::uint16_t>(n * 13),
                        0xDEADBEEF + n,
                        {}};
            if (ext & 1) p.header.extensions.user_timestamp = 0x0102030405060708ull * n;
            if (ext & 2)
                p.header.extensions.e2ee =
                    E2eeExt{static_cast<std::uint8_t>(n), {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
            p.payload = SharedBytes(Bytes(n, static_cast<std::uint8_t>(n)));
            auto parsed = data_track_parse_packet(SharedBytes(data_track_serialize_packet(p)));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->header, p.header);
            EXPECT_EQ(parsed->payload, p.payload);
            ++n;
        }
    }
}

}  // namespace
}  // namespace oru::room::data_track
