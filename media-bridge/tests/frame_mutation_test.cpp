// What another member of a room puts in its media frames, mutated: a sealed frame's tail
// reads or is refused, a frame that does not open is refused, one that opens is the frame
// that was sealed, and a frame's trailer strips or is left alone; none of it reads past
// the frame, takes long or allocates out of proportion to the frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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

// An AV1 unit's OBUs up to the first malformed one (a forbidden bit, a cut extension
// or size field, a size past the end); one without a size field runs to the end. Kept
// apart from the bridge's readers, so that what they answer is checked against it.
struct FmObu {
    int type;
    std::size_t begin, payload, end;
};
struct FmObus {
    std::vector<FmObu> obus;
    bool whole = true;
};
FmObus fm_obus(const FmBytes& unit) {
    FmObus out;
    std::size_t at = 0;
    while (at < unit.size()) {
        const auto header = unit[at];
        FmObu o{(header >> 3) & 0x0F, at, at + ((header & 0x04) ? 2 : 1), unit.size()};
        bool good = (header & 0x80) == 0 && o.payload <= unit.size();
        if (good && (header & 0x02)) {
            std::uint64_t size = 0;
            bool ended = false;
            for (int i = 0; i < 8 && o.payload < unit.size() && !ended; ++i) {
                const auto b = unit[o.payload++];
                size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
                ended = (b & 0x80) == 0;
            }
            good = ended && size <= unit.size() - o.payload;
            if (good) o.end = o.payload + static_cast<std::size_t>(size);
        }
        if (!good) {
            out.whole = false;
            break;
        }
        out.obus.push_back(o);
        at = o.end;
    }
    return out;
}

// The unit without its temporal delimiters, which the network may drop or add; none
// when it is no OBU sequence.
std::optional<FmBytes> fm_without_delimiters(const FmBytes& unit) {
    const auto read = fm_obus(unit);
    if (!read.whole) return std::nullopt;
    FmBytes out;
    for (const auto& o : read.obus)
        if (o.type != 2)
            out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(o.begin),
                       unit.begin() + static_cast<std::ptrdiff_t>(o.end));
    return out;
}

// Whether `stripped` is `frame` with one whole metadata OBU cut out, one that ends in
// the trailer that was read.
bool fm_is_frame_without_trailer_obu(const FmBytes& frame, const FmBytes& stripped,
                                     const fm_bridge::TrailerMetadata& read) {
    for (const auto& o : fm_obus(frame).obus) {
        if (o.type != 5 || o.end - o.payload < 5) continue;
        FmBytes rest(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(o.begin));
        rest.insert(rest.end(), frame.begin() + static_cast<std::ptrdiff_t>(o.end), frame.end());
        const std::size_t length = frame[o.end - 5] ^ 0xFF;
        if (rest != stripped || length > o.end - o.payload) continue;
        const auto block = fm_bridge::ParseTrailer(fm_bridge::ByteView(frame).subspan(o.end - length, length));
        if (block && *block == read) return true;
    }
    return false;
}

// Feeds mutations of the corpus's frames to `check`, which says whether the frame read;
// none reads past the frame, takes long or allocates out of proportion to it. Answers
// how many read.
template <class Seed, class Check>
int fm_mutate(std::uint32_t fixed_seed, const std::vector<Seed>& corpus, const Check& check) {
    oru::test::Mutator mutate(oru::test::mutation_seed(fixed_seed));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    std::size_t longest = 0;
    int read = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(20000); round < rounds; ++round) {
        const auto& seed = corpus[mutate.pick(corpus.size())];
        const auto frame = mutate.binary(seed.frame, 3);
        longest = std::max(longest, frame.size());
        slowest.time([&] { read += check(seed, frame) ? 1 : 0; });
    }
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), std::max<std::size_t>(8 * longest, 1 << 16));
    }
    return read;
}

TEST(FrameMutation, MutatedSealedFramesAreRefusedOrOpenToWhatWasSealed) {
    const auto key = fm_key();
    struct Sealed {
        FmBytes plain;
        FmBytes frame;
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

    const int rounds = oru::test::mutation_rounds(20000);
    int av1_opened = 0;
    const int opened = fm_mutate(4711, corpus, [&](const Sealed& seed, const FmBytes& frame) {
        const auto tail = fm_crypto::read_tail(frame);
        if (!tail) return false;
        const auto plain = fm_crypto::decrypt_frame(frame, *tail, key);
        if (!plain) return false;
        // Only an untouched body opens. An AV1 unit's temporal delimiters are no part of
        // what is sealed, so the unit may come back with more or fewer of them.
        if (seed.av1) {
            ++av1_opened;
            const auto got = fm_without_delimiters(*plain);
            EXPECT_TRUE(got) << "opened to no OBU sequence";
            if (got) {
                EXPECT_EQ(*got, fm_without_delimiters(seed.plain));
            }
        } else {
            EXPECT_EQ(*plain, seed.plain);
        }
        return true;
    });
    // Most mutations break the frame; a few (a cut of nothing, a flip undone) leave it whole.
    EXPECT_LT(opened, rounds / 2);
    // Some AV1 units open (with their delimiters rewritten), so their check is reached.
    EXPECT_GT(av1_opened, 0);
}

TEST(FrameMutation, MutatedTrailersStripOrLeaveTheFrameAlone) {
    fm_bridge::TrailerMetadata metadata;
    metadata.user_timestamp = 1'700'000'000'000'000ull;
    metadata.frame_id = 42;
    metadata.user_data = {'h', 'e', 'l', 'l', 'o'};
    struct Framed {
        FmBytes frame;
        bool av1;
    };
    std::vector<Framed> corpus;
    FmBytes payload(120);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    for (const bool av1 : {false, true}) {
        const FmBytes body = av1 ? fm_av1_unit() : payload;
        auto framed = fm_bridge::AppendTrailer(body, metadata, av1);
        const auto [stripped, read] =
            av1 ? fm_bridge::ExtractAv1Trailer(framed) : fm_bridge::StripTrailer(framed, false);
        ASSERT_TRUE(read) << av1;
        ASSERT_EQ(read->user_data, metadata.user_data) << av1;
        ASSERT_EQ(stripped, body) << av1;
        corpus.push_back({std::move(framed), av1});
    }

    int av1_read = 0;
    const int read_some = fm_mutate(4712, corpus, [&](const Framed& seed, const FmBytes& frame) {
        const auto [stripped, read] =
            seed.av1 ? fm_bridge::ExtractAv1Trailer(frame) : fm_bridge::StripTrailer(frame, false);
        if (!read) {
            // A frame without a trailer that reads is handed on as it came.
            EXPECT_EQ(stripped, frame);
            return false;
        }
        if (seed.av1) {
            ++av1_read;
            EXPECT_TRUE(fm_is_frame_without_trailer_obu(frame, stripped, *read));
        } else {
            // The trailer is the frame's end, and the block alone reads the same.
            EXPECT_LE(stripped.size(), frame.size());
            EXPECT_TRUE(std::equal(stripped.begin(), stripped.end(), frame.begin()));
            const auto block = fm_bridge::ParseTrailer(fm_bridge::ByteView(frame).subspan(stripped.size()));
            EXPECT_TRUE(block);
            if (block) {
                EXPECT_EQ(*block, *read);
            }
        }
        return true;
    });
    EXPECT_GT(read_some, av1_read);
    EXPECT_GT(av1_read, 0);
}

}  // namespace
