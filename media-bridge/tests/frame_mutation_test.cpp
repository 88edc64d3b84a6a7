// What another member of a room puts in its media frames, mutated: a sealed frame's tail
// reads or is refused, a frame that does not open is refused, one that opens is the frame
// that was sealed, and a frame's trailer strips or is left alone; none of it reads past
// the frame, takes long or allocates out of proportion to the frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../base/tests/mutation_support.hpp"
#include "../src/frame_crypto.hpp"
#include "../src/packet_trailer_format.hpp"

namespace {

namespace fm_crypto = oru::media_bridge::crypto;
namespace fm_bridge = oru::media_bridge;
using FmBytes = std::vector<std::uint8_t>;

FmBytes fm_key() { return fm_crypto::derive_key(FmBytes{7, 7, 7}, FmBytes{3}); }

// A temporal delimiter, a sequence header and a frame OBU, as an AV1 encoder writes them.
FmBytes fm_av1_unit() {
    FmBytes unit = {0x12, 0x00, 0x0A, 0x02, 0xAA, 0xBB, 0x32, 0x40};
    for (int i = 0; i < 0x40; ++i) unit.push_back(static_cast<std::uint8_t>(i * 13));
    return unit;
}

struct FmPlain {
    const char* name;
    fm_crypto::Codec codec;
    bool key_frame;
    FmBytes frame;
};

std::vector<FmPlain> fm_plain_frames() {
    FmBytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
    h264.resize(h264.size() + 300, 0);
    FmBytes vp8(200);
    for (std::size_t i = 0; i < vp8.size(); ++i) vp8[i] = static_cast<std::uint8_t>(i * 7);
    return {
        {"audio", fm_crypto::Codec::Other, false, FmBytes(60, 0x11)},
        {"vp8 key frame", fm_crypto::Codec::Vp8, true, vp8},
        {"vp8 delta frame", fm_crypto::Codec::Vp8, false, vp8},
        {"h264 key frame", fm_crypto::Codec::H264, true, h264},
        {"av1 unit", fm_crypto::Codec::Av1, true, fm_av1_unit()},
    };
}

TEST(FrameMutation, MutatedSealedFramesAreRefusedOrOpenToWhatWasSealed) {
    const auto key = fm_key();
    struct Sealed {
        FmBytes plain;
        FmBytes sealed;
        bool av1;
    };
    std::vector<Sealed> corpus;
    for (const auto& p : fm_plain_frames()) {
        const auto layout = fm_crypto::layout_for(p.codec, p.key_frame, p.frame);
        auto sealed = fm_crypto::encrypt_frame(p.frame, layout, key, 5);
        // The frames as sealed open: the mutations start from frames that work.
        const auto tail = fm_crypto::read_tail(sealed);
        ASSERT_TRUE(tail) << p.name;
        ASSERT_EQ(fm_crypto::decrypt_frame(sealed, *tail, key), p.frame) << p.name;
        corpus.push_back({p.frame, std::move(sealed), layout.av1});
    }

    oru::test::Mutator mutate(oru::test::mutation_seed(4711));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    std::size_t longest = 0;
    int refused = 0;
    const int rounds = oru::test::mutation_rounds(20000);
    for (int round = 0; round < rounds; ++round) {
        const auto& seed = corpus[mutate.pick(corpus.size())];
        const auto frame = mutate.binary(seed.sealed, 3);
        longest = std::max(longest, frame.size());
        slowest.time([&] {
            const auto tail = fm_crypto::read_tail(frame);
            if (!tail) {
                ++refused;
                return;
            }
            const auto plain = fm_crypto::decrypt_frame(frame, *tail, key);
            if (!plain) {
                ++refused;
                return;
            }
            // Only an untouched body opens. An AV1 unit's temporal delimiters are no part
            // of what is sealed (the network may drop or add them), so one may come
            // back with more or fewer of them, never longer than what arrived.
            if (seed.av1) {
                EXPECT_LE(plain->size(), frame.size());
            } else {
                EXPECT_EQ(*plain, seed.plain);
            }
        });
    }
    // Most mutations break the frame; a few (a cut of nothing, a flip undone) leave it whole.
    EXPECT_GT(refused, rounds / 2);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), std::max<std::size_t>(8 * longest, 1 << 16));
    }
}

TEST(FrameMutation, MutatedTrailersStripOrLeaveTheFrameAlone) {
    fm_bridge::TrailerMetadata metadata;
    metadata.user_timestamp = 1'700'000'000'000'000ull;
    metadata.frame_id = 42;
    metadata.user_data = {'h', 'e', 'l', 'l', 'o'};
    struct Seed {
        FmBytes framed;
        bool av1;
    };
    std::vector<Seed> corpus;
    FmBytes payload(120);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    for (const bool av1 : {false, true}) {
        const FmBytes body = av1 ? fm_av1_unit() : payload;
        auto framed = fm_bridge::AppendTrailer(body, metadata, av1);
        const auto [stripped, read] =
            av1 ? fm_bridge::ExtractAv1Trailer(framed) : fm_bridge::StripTrailer(framed, false);
        ASSERT_TRUE(read) << av1;
        ASSERT_EQ(read->user_data, metadata.user_data) << av1;
        corpus.push_back({std::move(framed), av1});
    }

    oru::test::Mutator mutate(oru::test::mutation_seed(4712));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    std::size_t longest = 0;
    int read_some = 0;
    const int rounds = oru::test::mutation_rounds(20000);
    for (int round = 0; round < rounds; ++round) {
        const auto& seed = corpus[mutate.pick(corpus.size())];
        const auto frame = mutate.binary(seed.framed, 3);
        longest = std::max(longest, frame.size());
        slowest.time([&] {
            const auto [stripped, read] =
                seed.av1 ? fm_bridge::ExtractAv1Trailer(frame) : fm_bridge::StripTrailer(frame, false);
            if (!read) {
                // A frame without a trailer that reads is handed on as it came.
                EXPECT_EQ(stripped, frame);
                return;
            }
            ++read_some;
            // What was read came out of the frame: nothing is made up beyond its bytes.
            EXPECT_LE(stripped.size() + read->user_data.size(), frame.size());
            // The trailer block alone reads the same.
            if (!seed.av1) {
                const auto block = fm_bridge::ParseTrailer(fm_bridge::ByteView(frame).subspan(stripped.size()));
                ASSERT_TRUE(block);
                EXPECT_EQ(*block, *read);
            }
        });
    }
    EXPECT_GT(read_some, 0);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), std::max<std::size_t>(8 * longest, 1 << 16));
    }
}

}  // namespace
