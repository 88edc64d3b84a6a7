// Arbitrary and mutated bytes: decoding never crashes, and whatever decodes writes
// bytes that decode again to the same bytes.

#include "test_util.hpp"

#include <random>

namespace oru::room::proto {
namespace {

// Checks one input against one record type: it may be refused with a reason, but if it is
// accepted, its encoding must decode and encode to itself. The tests below call it on damaged
// copies of real records, which get deep into nested readers, and on short random strings, which
// mostly strain keys and lengths. Every input goes to several record types.
template <class R>
void stable(const Bytes& input) {
    const auto first = decode<R>(input);
    if (!first) {
        EXPECT_FALSE(first.error().description.empty());
        return;
    }
    // The bytes may differ from the input, since unknown fields are dropped, so the comparison
    // starts from this first encoding.
    const Bytes bytes = encode(*first);
    const auto second = decode<R>(bytes);
    ASSERT_TRUE(second) << second.error().text() << " for " << test::to_hex(input);
    // Bytes are compared and not records, because damaged input can hold a NaN, which never equals
    // itself.
    EXPECT_EQ(encode(*second), bytes) << test::to_hex(input);
    (void)text_form(*second);
}

TEST(Robustness, MutatedRecordsDecodeOrFailCleanly) {
    SignalResponse join;
    auto& j = join.message.emplace<signal_response::Join>();
    j.room = Room{.name = "r", .enabled_codecs = {{.mime = "audio/opus"}}};
    j.participant = ParticipantInfo{.sid = "PA_1",
                                    .tracks = {{.sid = "TR_1", .layers = {{.rid = "f"}}}},
                                    .attributes = {{"k", "v"}},
                                    .capabilities = {1, 2}};
    j.ice_servers = {{.urls = {"turn:x"}, .credential = "c"}};
    DataPacket header{.value = Header{.stream_id = "s",
                                      .total_length = 3,
                                      .attributes = {{"a", "b"}},
                                      .content_header = TextHeader{.attached_stream_ids = {"x"}}}};
    DataPacket metrics{.value =
                           MetricsBatch{.time_series = {{.samples = {{.normalized_timestamp = Timestamp{1, 2}}}}}}};
    // Three seeds with nested records, maps, packed lists and a oneof, so that edits hit lengths
    // at many depths.
    const Bytes seeds[] = {encode(join), encode(header), encode(metrics)};

    // A fixed seed repeats the same inputs on every run.
    std::mt19937 rng(1234);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 3000; ++round) {
        Bytes b = seeds[pick(std::size(seeds))];
        const int edits = 1 + static_cast<int>(pick(4));
        // An erase can remove the last byte, and pick needs at least one to choose from, so the
        // loop ends on an empty buffer.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            switch (pick(4)) {
                case 0: b[pick(b.size())] = static_cast<std::uint8_t>(pick(256)); break;
                case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size()))); break;
                case 2:
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())),
                             static_cast<std::uint8_t>(pick(256)));
                    break;
                // The new size lies between 1 and the present one, so this cuts the tail or
                // changes nothing.
                default: b.resize(pick(b.size()) + 1); break;
            }
        }
        stable<SignalResponse>(b);
        stable<DataPacket>(b);
        stable<EncryptedPacketPayload>(b);
    }
    for (int round = 0; round < 2000; ++round) {
        // 0 to 39 bytes, the empty buffer included.
        Bytes b(pick(40));
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(256));
        stable<SignalResponse>(b);
        stable<DataPacket>(b);
        stable<SyncState>(b);
    }
}

}  // namespace
}  // namespace oru::room::proto
