// What a decode builds is bounded whatever the sender writes: a list longer than its
// bound, or lists that together take more than the budget, refuse the message before
// the rest is built, and an honest message of the largest room still decodes.

#include "test_util.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The heap this binary holds and the most it held since the last reset, so that a test
// can tell what a decode built on its way to a refusal.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

std::size_t reset_peak() {
    const auto now = live_bytes.load();
    peak_bytes = now;
    return now;
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const auto now = live_bytes += malloc_usable_size(p);
    auto peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace oru::room::proto {
namespace {

void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_field(Bytes& out, std::uint32_t number, const Bytes& body) {
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// The key of the update variant in a server message, taken from the encoder.
std::uint32_t update_field_number() {
    SignalResponse probe;
    probe.message.emplace<signal_response::Update>();
    const Bytes bytes = encode(probe);
    EXPECT_FALSE(bytes.empty());
    return bytes.empty() ? 0 : bytes[0] >> 3;
}

// A server update of `count` participant records, each of `record` bytes, built on the
// wire without building the records.
Bytes update_of(std::size_t count, const Bytes& record) {
    Bytes body;
    body.reserve(count * (record.size() + 3));
    for (std::size_t i = 0; i < count; ++i) put_field(body, 1, record);
    Bytes out;
    put_field(out, update_field_number(), body);
    return out;
}

Bytes empty_tracks(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) put_field(out, 4, {});
    return out;
}

const std::vector<ParticipantInfo>& participants_of(const SignalResponse& r) {
    return std::get<signal_response::Update>(r.message).participants;
}

TEST(DecodeBounds, AFloodOfEmptyParticipantsIsRefusedBeforeItIsBuilt) {
    // Two bytes each on the wire, about 400 each decoded: 200,000 would be 80 MB.
    const Bytes wire = update_of(200000, {});
    ASSERT_LT(wire.size(), 512u * 1024);
    const auto before = reset_peak();
    const auto decoded = decode_SignalResponse(wire);
    const auto built = peak_bytes.load() - before;
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().text().find("more than the 10000 elements accepted"), std::string::npos)
        << decoded.error().text();
    EXPECT_NE(decoded.error().text().find("participants"), std::string::npos) << decoded.error().text();
    // At most the 10,000 records of the bound were built, about 4 MB, with the list's
    // last step of growth; the whole would have been 80 MB and more.
    EXPECT_LT(built, 12u * 1024 * 1024) << built;
}

TEST(DecodeBounds, ListsThatTogetherPassTheBudgetAreRefused) {
    // 10,000 participants within their bounds, 64 empty tracks each: 1.3 MB on the wire,
    // 210 MB of track records if built.
    const Bytes wire = update_of(10000, empty_tracks(64));
    const auto before = reset_peak();
    const auto decoded = decode_SignalResponse(wire);
    const auto built = peak_bytes.load() - before;
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().text().find("bytes accepted"), std::string::npos) << decoded.error().text();
    EXPECT_LT(built, max_decoded_list_bytes + 16u * 1024 * 1024) << built;
}

TEST(DecodeBounds, EachBoundIsTakenUpToItsLimit) {
    struct Case {
        const char* what;
        std::size_t participants;
        std::size_t tracks;
        bool decodes;
    };
    const Case cases[] = {
        {"the most participants", max_listed_participants, 0, true},
        {"one participant more", max_listed_participants + 1, 0, false},
        {"the most tracks", 1, max_listed_tracks, true},
        {"one track more", 1, max_listed_tracks + 1, false},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_SignalResponse(update_of(c.participants, empty_tracks(c.tracks)));
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.what;
        if (decoded) {
            ASSERT_EQ(participants_of(*decoded).size(), c.participants) << c.what;
            EXPECT_EQ(participants_of(*decoded).front().tracks.size(), c.tracks) << c.what;
        }
    }
}

// The speakers and connection-quality lists name the room's participants: as many as a
// room may hold decode, one more is refused (a million would each cost the room a lookup).
TEST(DecodeBounds, SpeakerAndQualityListsStopAtTheLargestRoom) {
    struct Case {
        const char* what;
        std::size_t entries;
        bool decodes;
    };
    const Case cases[] = {
        {"as many as the largest room", max_listed_participants, true},
        {"one more", max_listed_participants + 1, false},
    };
    for (const auto& c : cases) {
        SignalResponse speakers;
        speakers.message.emplace<signal_response::SpeakersChanged>().speakers.assign(c.entries,
                                                                                     SpeakerInfo{"PA_x", 0.5f, true});
        SignalResponse quality;
        quality.message.emplace<signal_response::ConnectionQuality>().updates.assign(
            c.entries, ConnectionQualityInfo{"PA_x", 1, 1});
        for (const auto* message : {&speakers, &quality}) {
            const auto decoded = decode_SignalResponse(encode(*message));
            ASSERT_EQ(decoded.has_value(), c.decodes) << c.what;
            if (decoded)
                EXPECT_TRUE(*decoded == *message) << c.what;
            else
                EXPECT_NE(decoded.error().text().find("more than the 10000 elements accepted"), std::string::npos)
                    << decoded.error().text();
        }
    }
}

TEST(DecodeBounds, AnHonestUpdateOfTheLargestRoomDecodes) {
    // Every member publishing simulcast video in two codecs and audio: more than a real
    // room of this size carries.
    TrackInfo video{.sid = "TR_video",
                    .name = "camera",
                    .layers = {{.rid = "q"}, {.rid = "h"}, {.rid = "f"}},
                    .mime_type = "video/vp8",
                    .codecs = {{.mime_type = "video/vp8", .layers = {{.rid = "q"}, {.rid = "h"}, {.rid = "f"}}},
                               {.mime_type = "video/av1", .layers = {{.rid = "q"}, {.rid = "h"}, {.rid = "f"}}}}};
    TrackInfo audio{.sid = "TR_audio", .name = "microphone", .mime_type = "audio/opus"};
    SignalResponse message;
    auto& update = message.message.emplace<signal_response::Update>();
    for (std::size_t i = 0; i < max_listed_participants; ++i) {
        update.participants.push_back(ParticipantInfo{.sid = "PA_" + std::to_string(i),
                                                      .identity = "member-" + std::to_string(i),
                                                      .tracks = {video, audio},
                                                      .attributes = {{"role", "speaker"}}});
    }
    const auto decoded = decode_SignalResponse(encode(message));
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_EQ(participants_of(*decoded).size(), max_listed_participants);
    EXPECT_EQ(participants_of(*decoded).back().tracks.at(0).codecs.at(1).layers.size(), 3u);
    EXPECT_EQ(participants_of(*decoded).back().identity, "member-9999");
}

}  // namespace
}  // namespace oru::room::proto
