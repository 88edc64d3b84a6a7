/*
 * Follows frames through the sending and receiving halves of a data track. The packetizer cuts a
 * payload into packets that fit the MTU and numbers them; the depacketizer collects packets by
 * frame number and hands out a frame, a drop report, or both. The pipelines wrap these two with
 * optional encryption before the cut and decryption after reassembly. Both halves keep state
 * between calls, so the order of packets and the counters left by earlier frames matter within a
 * test.
 */
#include "oru/room/data_track/pipeline.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A clock that moves only when a test changes now. The function it hands out keeps a pointer to
// this object, so the clock must outlive the packetizer and stay where it is.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    Packetizer::Clock fn() {
        return [this] { return now; };
    }
};

// Fills n bytes with a pattern that steps by 31 modulo 256, so lost or shifted bytes show up in a
// comparison. With seed 7 it runs 7, 38, 69 and so on, and passes from 255 to 30 at index 9.
SharedBytes bytes_of(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return SharedBytes(std::move(b));
}

std::vector<FrameMarker> markers(const std::vector<Packet>& packets) {
    std::vector<FrameMarker> out;
    for (const auto& p : packets) out.push_back(p.header.marker);
    return out;
}

TEST(Packetizer, CutsUnderTheMtu) {
    ManualClock clock;
    Packetizer p(Handle{5}, 100, 16000, clock.fn());
    // The sizes sit on either side of each limit. A packet has 16000 bytes less its header: 15988
    // with the plain 12 bytes, 15976 with a timestamp (24) and 15960 with both extensions (40).
    // One byte more than that starts a second packet.
    const struct {
        std::size_t size;
        Extensions ext;
        std::vector<FrameMarker> markers;
    } cases[] = {
        {15988, {}, {FrameMarker::single}},
        {15989, {}, {FrameMarker::start, FrameMarker::final_}},
        {3 * 15988, {}, {FrameMarker::start, FrameMarker::inter, FrameMarker::final_}},
        {15976, {std::nullopt, 1}, {FrameMarker::single}},
        {15977, {std::nullopt, 1}, {FrameMarker::start, FrameMarker::final_}},
        {15960, {E2eeExt{}, 1}, {FrameMarker::single}},
    };
    for (const auto& c : cases) {
        auto packets = p.packetize(bytes_of(c.size), c.ext);
        ASSERT_TRUE(packets);
        EXPECT_EQ(markers(*packets), c.markers) << c.size;
        std::size_t total = 0;
        for (const auto& pk : *packets) {
            EXPECT_LE(data_track_header_len(pk.header.extensions) + pk.payload.size(), 16000u);
            // The extensions are repeated in every packet of the frame, so the header cost is paid
            // each time and not just in the first one.
            EXPECT_EQ(pk.header.extensions, c.ext);
            total += pk.payload.size();
        }
        EXPECT_EQ(total, c.size);
    }
}

TEST(Packetizer, CountersAndTimestamps) {
    ManualClock clock;
    Packetizer p(Handle{5}, 0xFFFFFFF0u, 100, clock.fn());
    // The 200 bytes split into 88, 88 and 24, which uses sequence numbers 0 to 2.
    auto first = *p.packetize(bytes_of(200), {});  // 88 bytes per packet: 3 packets
    ASSERT_EQ(first.size(), 3u);
    auto second = *p.packetize(bytes_of(10), {});  // same instant: same timestamp
    // Sequence numbers run on across frames, while the frame number goes up once per frame.
    EXPECT_EQ(second[0].header.sequence, 3);
    EXPECT_EQ(second[0].header.frame_number, 1);
    EXPECT_EQ(second[0].header.timestamp, first[0].header.timestamp);
    EXPECT_TRUE(p.packetize(SharedBytes(), {})->empty());  // uses frame number 2
    // One second is 90000 timestamp ticks. Starting 16 below 2^32, the sum wraps to 89984.
    clock.now += 1s;
    auto later = *p.packetize(bytes_of(1), {});
    EXPECT_EQ(later[0].header.frame_number, 3);
    EXPECT_EQ(later[0].header.timestamp, 0xFFFFFFF0u + 90000u);  // wraps modulo 2^32

    // An MTU of 40 equals the header with both extensions, which leaves no room for payload, so
    // the frame is refused. Without extensions 28 bytes remain and the same packetizer goes on
    // with frame number 0.
    Packetizer tiny(Handle{1}, 0, 40, clock.fn());
    EXPECT_FALSE(tiny.packetize(bytes_of(5), {E2eeExt{}, 1}));
    EXPECT_EQ((*tiny.packetize(bytes_of(5), {}))[0].header.frame_number, 0);  // not used up
}

// Makes a packet for handle 1 with timestamp 0 and no extensions. Note the order of the arguments:
// frame number first, then sequence number.
Packet packet(FrameMarker marker, std::uint16_t frame, std::uint16_t sequence, Bytes payload = {'x'}) {
    Packet p;
    p.header = {marker, Handle{1}, sequence, frame, 0, {}};
    p.payload = SharedBytes(std::move(payload));
    return p;
}

TEST(Depacketizer, ReassemblesAcrossWrap) {
    Depacketizer d;
    // The sequence runs 65535, 0, 1, so the packets must be ordered by distance from the start and
    // not by plain value.
    EXPECT_FALSE(d.depacketize(packet(FrameMarker::start, 1, 65535, {'a'}), 1).frame);
    EXPECT_FALSE(d.depacketize(packet(FrameMarker::inter, 1, 0, {'b'}), 1).frame);
    auto done = d.depacketize(packet(FrameMarker::final_, 1, 1, {'c'}), 1);
    ASSERT_TRUE(done.frame);
    EXPECT_EQ(done.frame->payload.to_vector(), (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(done.drop);
    EXPECT_EQ(d.partial_frames(), 0u);
}

TEST(Depacketizer, OutOfOrderAndDuplicates) {
    Depacketizer d;
    d.depacketize(packet(FrameMarker::start, 7, 10, {'1'}), 1);
    d.depacketize(packet(FrameMarker::inter, 7, 12, {'3'}), 1);
    d.depacketize(packet(FrameMarker::inter, 7, 11, {'x'}), 1);
    d.depacketize(packet(FrameMarker::inter, 7, 11, {'2'}), 1);  // the latest copy wins
    // The final packet fixes the length: 13 - 10 + 1 = 4 packets, all present by now although 12
    // came before 11.
    auto done = d.depacketize(packet(FrameMarker::final_, 7, 13, {'4'}), 1);
    ASSERT_TRUE(done.frame);
    EXPECT_EQ(done.frame->payload.to_vector(), (Bytes{'1', '2', '3', '4'}));
}

TEST(Depacketizer, DropReports) {
    struct Step {
        FrameMarker marker;
        std::uint16_t frame, sequence;
    };
    // A final packet settles its frame at once, complete or not. From 10 to 14 makes 5 packets, of
    // which 2 came. A final at 5 after a start at 10 is read as a wrap: 5 - 10 is 65531 modulo
    // 65536, plus one makes 65532. With a limit of 1, a packet that opens another frame pushes the
    // held one out, and a single packet then yields its own frame together with the drop report.
    const struct {
        const char* name;
        std::size_t limit;
        std::vector<Step> steps;
        const char* last_drop;
        bool last_has_frame;
    } cases[] = {
        {"missing middle",
         1,
         {{FrameMarker::start, 1, 10}, {FrameMarker::final_, 1, 14}},
         "Frame 1 dropped: incomplete (2/5)",
         false},
        {"final before start in wrap order",
         1,
         {{FrameMarker::start, 1, 10}, {FrameMarker::final_, 1, 5}},
         "Frame 1 dropped: incomplete (2/65532)",
         false},
        {"start lost", 1, {{FrameMarker::final_, 4, 3}}, "Frame 4 dropped: unknown frame", false},
        {"new start interrupts",
         1,
         {{FrameMarker::start, 1, 0}, {FrameMarker::start, 2, 1}},
         "Frame 1 dropped: interrupted by new frame 2",
         false},
        {"single interrupts and is delivered",
         1,
         {{FrameMarker::start, 1, 0}, {FrameMarker::single, 2, 1}},
         "Frame 1 dropped: interrupted by new frame 2",
         true},
    };
    for (const auto& c : cases) {
        Depacketizer d;
        DepacketizeResult last;
        // Only the result of the last step is kept, so each case must put the packet that causes
        // the drop at its end.
        for (const auto& s : c.steps) last = d.depacketize(packet(s.marker, s.frame, s.sequence), c.limit);
        ASSERT_TRUE(last.drop) << c.name;
        EXPECT_EQ(last.drop->text(), c.last_drop) << c.name;
        EXPECT_EQ(last.frame.has_value(), c.last_has_frame) << c.name;
    }
}

TEST(Depacketizer, LimitsHoldMemory) {
    Depacketizer d;
    d.depacketize(packet(FrameMarker::start, 1, 0), 3);
    d.depacketize(packet(FrameMarker::start, 2, 100), 3);
    // Reaching the limit drops nothing; the fourth open frame pushes out the oldest.
    EXPECT_FALSE(d.depacketize(packet(FrameMarker::start, 3, 200), 3).drop);
    EXPECT_EQ(d.partial_frames(), 3u);
    EXPECT_EQ(d.depacketize(packet(FrameMarker::start, 4, 300), 3).drop->text(),
              "Frame 1 dropped: interrupted by new frame 4");

    Depacketizer big;
    big.depacketize(packet(FrameMarker::start, 9, 0), 1);
    // The start and 127 more packets fill the 128 a frame may hold.
    for (std::uint16_t s = 1; s < 128; ++s) EXPECT_FALSE(big.depacketize(packet(FrameMarker::inter, 9, s), 1).drop);
    // The packet that finds the buffer full discards the whole frame, so the final packet after it
    // belongs to no known frame.
    EXPECT_EQ(big.depacketize(packet(FrameMarker::inter, 9, 128), 1).drop->text(), "Frame 9 dropped: buffer full");
    EXPECT_EQ(big.depacketize(packet(FrameMarker::final_, 9, 129), 1).drop->text(), "Frame 9 dropped: unknown frame");
    EXPECT_EQ(big.partial_frames(), 0u);
}

TEST(Depacketizer, RestartedFrameIsSilent) {
    Depacketizer d;
    d.depacketize(packet(FrameMarker::start, 1, 0, {'o'}), 2);
    // A second start with the same frame number throws away what was collected and begins again at
    // sequence 10. The limit of 2 rules out eviction as the cause, and no drop is reported.
    EXPECT_FALSE(d.depacketize(packet(FrameMarker::start, 1, 10, {'n'}), 2).drop);
    auto done = d.depacketize(packet(FrameMarker::final_, 1, 11, {'w'}), 2);
    ASSERT_TRUE(done.frame);
    EXPECT_EQ(done.frame->payload.to_vector(), (Bytes{'n', 'w'}));
}

struct FakeCrypto final : EncryptionProvider, DecryptionProvider {
    bool fail_encrypt = false;
    bool fail_decrypt = false;
    [[nodiscard]] std::expected<EncryptedPayload, std::string> encrypt(SharedBytes payload) override {
        if (fail_encrypt) return std::unexpected(std::string("no key"));
        Bytes out = payload.to_vector();
        for (auto& b : out) b ^= 0x5A;
        out.push_back(0xEE);  // a tag makes the cipher text longer
        return EncryptedPayload{SharedBytes(std::move(out)), {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 3};
    }
    [[nodiscard]] std::expected<SharedBytes, std::string> decrypt(EncryptedPayload payload, std::string) override {
        // Another key index fails as well, so a decrypted frame proves that the index travelled
        // with the packets.
        if (fail_decrypt || payload.key_index != 3) return std::unexpected(std::string("bad"));
        Bytes out = payload.payload.to_vector();
        out.pop_back();
        for (auto& b : out) b ^= 0x5A;
        return SharedBytes(std::move(out));
    }
    std::string debug() const override { return "FakeCrypto"; }
};

// Sends one frame from local to remote and returns the last frame the remote completed, or nothing
// if it refused or dropped it.
std::optional<DataTrackFrame> carry(LocalDataTrackPipeline& local, RemoteDataTrackPipeline& remote,
                                    DataTrackFrame frame) {
    auto packets = data_track_local_pipeline(local, std::move(frame));
    EXPECT_TRUE(packets);
    std::optional<DataTrackFrame> out;
    for (auto& p : *packets) {
        // Going through bytes and back makes sure that what the receiver needs is really on the
        // wire and not just in the Packet object.
        auto parsed = data_track_parse_packet(SharedBytes(data_track_serialize_packet(p)));
        EXPECT_TRUE(parsed);
        if (auto f = data_track_remote_pipeline(remote, std::move(*parsed))) out = std::move(f);
    }
    return out;
}

// An encrypted track of the tests' publisher.
DataTrackInfo encrypted_track() {
    return {.sid = "DTR_e",
            .pub_handle = {2},
            .name = "t",
            .uses_e2ee = true,
            .schema = nullptr,
            .frame_encoding = std::nullopt};
}

TEST(Pipelines, EncryptedFramesCarryTimestamps) {
    auto crypto = std::make_shared<FakeCrypto>();
    const DataTrackInfo info = encrypted_track();
    LocalDataTrackPipeline local(info, crypto);
    auto options = std::make_shared<std::atomic<std::size_t>>(1);
    RemoteDataTrackPipeline remote{{}, std::make_shared<const std::string>("alice"), options, crypto};

    auto payload = bytes_of(40000, 7);
    auto packets = data_track_local_pipeline(local, {payload, std::nullopt});
    ASSERT_TRUE(packets);
    // The E2EE parameters are in each packet's header, not in the first one alone.
    for (const auto& p : *packets) {
        ASSERT_TRUE(p.header.extensions.e2ee);
        EXPECT_EQ(p.header.extensions.e2ee->key_index, 3);
        EXPECT_FALSE(p.header.extensions.user_timestamp);
    }
    // The MTU of 16000 less a 32-byte header with the E2EE element.
    EXPECT_EQ((*packets)[0].payload.size(), 15968u);

    // This is the sender's second frame; the first never reached the remote. The timestamp travels
    // in the packet header, outside the encrypted payload, and comes back on the frame.
    auto got = carry(local, remote, {payload, 5});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->user_timestamp, 5u);
}

TEST(Pipelines, EncryptionFailures) {
    auto crypto = std::make_shared<FakeCrypto>();
    DataTrackInfo info{.sid = "DTR_e",
                       .pub_handle = {2},
                       .name = "",
                       .uses_e2ee = true,
                       .schema = nullptr,
                       .frame_encoding = std::nullopt};
    LocalDataTrackPipeline local(info, crypto);
    crypto->fail_encrypt = true;
    auto failed = data_track_local_pipeline(local, {bytes_of(3), std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Encryption failed: no key");
    crypto->fail_encrypt = false;
    // Encryption comes before packetizing, so the failed frame took no frame number and this one
    // is still 0.
    EXPECT_EQ((*data_track_local_pipeline(local, {bytes_of(3), std::nullopt}))[0].header.frame_number, 0);

    // A receiver that decrypts refuses a frame without encryption parameters.
    RemoteDataTrackPipeline remote{
        {}, std::make_shared<const std::string>("a"), std::make_shared<std::atomic<std::size_t>>(1), crypto};
    EXPECT_FALSE(data_track_remote_pipeline(remote, packet(FrameMarker::single, 1, 1, {'z'})));
    crypto->fail_decrypt = true;
    EXPECT_FALSE(carry(local, remote, {bytes_of(3), std::nullopt}));

    // A receiver without a provider hands the cipher text on.
    RemoteDataTrackPipeline plain{{}, nullptr, std::make_shared<std::atomic<std::size_t>>(1), nullptr};
    auto raw = carry(local, plain, {bytes_of(3), std::nullopt});
    ASSERT_TRUE(raw);
    // Three payload bytes plus the one that encryption appended, which shows that nothing was
    // decrypted.
    EXPECT_EQ(raw->payload.size(), 4u);

    // A track that does not use encryption never encrypts.
    DataTrackInfo clear{.sid = "DTR_c",
                        .pub_handle = {3},
                        .name = "",
                        .uses_e2ee = false,
                        .schema = nullptr,
                        .frame_encoding = std::nullopt};
    LocalDataTrackPipeline unencrypted(clear, crypto);
    // The provider is present here, so it is uses_e2ee that decides.
    EXPECT_FALSE((*data_track_local_pipeline(unencrypted, {bytes_of(3), std::nullopt}))[0].header.extensions.e2ee);
}

// What encryption adds can take a frame past the 128 packets a receiver reassembles:
// such a frame is refused whole, and the next frame takes its frame number.
TEST(Pipelines, AFrameEncryptionTakesPastWhatAReceiverReassemblesIsNotSent) {
    auto crypto = std::make_shared<FakeCrypto>();
    const DataTrackInfo info = encrypted_track();
    LocalDataTrackPipeline local(info, crypto);
    // The limit counts bytes after encryption: 128 packets of 15968 bytes, or 2043904.
    const auto largest = data_track_max_frame_payload(Extensions{E2eeExt{}, std::nullopt});
    EXPECT_EQ(largest, 128u * 15968u);

    auto over = data_track_local_pipeline(local, {bytes_of(largest), std::nullopt});  // one byte more sealed
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, LocalPipelineError::Kind::frame_too_large);
    EXPECT_EQ(over.error().text(), "Frame is too large to send");

    // One byte less leaves room for the appended byte, so the cipher text fills exactly 128
    // packets.
    auto payload = bytes_of(largest - 1, 3);
    auto packets = data_track_local_pipeline(local, {payload, std::nullopt});
    ASSERT_TRUE(packets);
    EXPECT_EQ(packets->size(), Depacketizer::kMaxPacketsPerFrame);
    EXPECT_EQ(packets->front().header.frame_number, 0) << "the refused frame used no frame number";
    auto options = std::make_shared<std::atomic<std::size_t>>(1);
    RemoteDataTrackPipeline remote{{}, std::make_shared<const std::string>("alice"), options, crypto};
    // The frame must also pass the receiver, whose own packet limit is the reason for refusing
    // larger ones at the sender.
    std::optional<DataTrackFrame> got;
    for (auto& p : *packets)
        if (auto f = data_track_remote_pipeline(remote, std::move(p))) got = std::move(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, payload);
}

TEST(Pipelines, PartialFrameLimitChangesAtTheNextPacket) {
    // The limit is shared with the pipeline through this atomic, so a later store reaches it
    // without rebuilding it.
    auto options = std::make_shared<std::atomic<std::size_t>>(1);
    RemoteDataTrackPipeline remote{{}, nullptr, options, nullptr};
    data_track_remote_pipeline(remote, packet(FrameMarker::start, 1, 0, {'a'}));
    options->store(3);
    // Under the old limit of 1 this start would have pushed out frame 1.
    data_track_remote_pipeline(remote, packet(FrameMarker::start, 2, 10, {'b'}));
    data_track_remote_pipeline(remote, packet(FrameMarker::start, 3, 20, {'c'}));
    EXPECT_EQ(remote.depacketizer.partial_frames(), 3u);
    // Frame 1 can still be completed while 2 and 3 stay open, since packets are matched by frame
    // number.
    auto first = data_track_remote_pipeline(remote, packet(FrameMarker::final_, 1, 1, {'A'}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.to_vector(), (Bytes{'a', 'A'}));
}

}  // namespace
}  // namespace oru::room::data_track
