// What other members send as stream packets, mutated: every packet decodes or is refused,
// the manager never holds more than its bounds whatever the headers' lengths say, and
// once the room goes everything it held is let go.

#include "oru/room/data_stream/incoming.hpp"

#include "mutation_support.hpp"
#include "oru/room/proto/codec.hpp"

#include <gtest/gtest.h>

#include <map>

namespace oru::room::data_stream {
namespace {

namespace in = incoming_input;
namespace ev = incoming_event;

proto::Bytes packet_of(proto::DataPacketValue value, std::string sender = "alice") {
    proto::DataPacket packet;
    packet.value = std::move(value);
    packet.participant_identity = std::move(sender);
    return proto::encode(packet);
}

proto::Bytes text_of(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

// Three streams as a sender writes them: a text stream in two chunks, a compressed byte
// stream, and an inline compressed text.
std::vector<proto::Bytes> conversation() {
    std::vector<proto::Bytes> out;
    proto::Header text{.stream_id = "s1", .topic = "chat", .mime_type = "text/plain", .total_length = 11};
    text.attributes = {{"k", "v"}};
    text.content_header = proto::TextHeader{.attached_stream_ids = {"s2"}};
    out.push_back(packet_of(text));
    out.push_back(packet_of(proto::Chunk{.stream_id = "s1", .chunk_index = 0, .content = text_of("hello ")}));
    out.push_back(packet_of(proto::Chunk{.stream_id = "s1", .chunk_index = 1, .content = text_of("world")}));
    out.push_back(packet_of(proto::Trailer{.stream_id = "s1", .reason = "", .attributes = {{"done", "1"}}}));

    const std::string body(3000, 'a');
    auto deflated = deflate_raw(body);
    EXPECT_TRUE(deflated);
    proto::Header file{.stream_id = "s2", .topic = "files", .total_length = body.size()};
    file.content_header = proto::ByteHeader{.name = "a.txt"};
    file.compression = 1;
    out.push_back(packet_of(file, "bob"));
    const auto half = deflated->size() / 2;
    out.push_back(packet_of(
        proto::Chunk{.stream_id = "s2", .chunk_index = 0, .content = {deflated->begin(), deflated->begin() + half}},
        "bob"));
    out.push_back(packet_of(
        proto::Chunk{.stream_id = "s2", .chunk_index = 1, .content = {deflated->begin() + half, deflated->end()}},
        "bob"));
    out.push_back(packet_of(proto::Trailer{.stream_id = "s2"}, "bob"));

    proto::Header inline_text{.stream_id = "s3", .topic = "chat"};
    inline_text.content_header = proto::TextHeader{};
    inline_text.compression = 1;
    inline_text.inline_content = *deflated;
    out.push_back(packet_of(inline_text));
    return out;
}

// More streams from one sender than it may hold open, each with a small chunk, and inline
// streams, which close at once and so count only against the total: without its bounds
// the manager would hold twice the total and keep every one of these streams open.
std::vector<proto::Bytes> flood() {
    std::vector<proto::Bytes> out;
    const std::string big(300, 'f');
    for (int i = 0; i < 16; ++i) {
        const auto id = "f" + std::to_string(i);
        proto::Header header{.stream_id = id, .topic = "flood"};
        header.content_header = proto::TextHeader{};
        out.push_back(packet_of(header, "carol"));
        out.push_back(packet_of(proto::Chunk{.stream_id = id, .chunk_index = 0, .content = text_of(big)}, "carol"));
    }
    for (int i = 0; i < 8; ++i) {
        proto::Header header{.stream_id = "g" + std::to_string(i), .topic = "flood"};
        header.content_header = proto::TextHeader{};
        header.inline_content = text_of(std::string(3000, 'g'));
        out.push_back(packet_of(header, "carol"));
    }
    return out;
}

struct Room {
    explicit Room(IncomingStreamLimits limits) : limits(limits), events(make(limits)) {}

    base::ChannelReceiver<IncomingStreamEvent> make(IncomingStreamLimits l) {
        auto [tx, rx] = base::make_channel<IncomingStreamEvent>();
        manager.emplace(std::move(tx), l, [this] { return now; });
        return std::move(rx);
    }

    // One packet as the room hands it on: decoded, and its stream record given to the manager.
    void receive(const proto::Bytes& bytes) {
        auto packet = proto::decode<proto::DataPacket>(bytes);
        if (!packet) {
            EXPECT_FALSE(packet.error().description.empty());
            return;
        }
        const auto& sender = packet->participant_identity;
        if (auto* h = std::get_if<proto::Header>(&packet->value)) {
            if (!h->inline_content) ++headers_from[sender];
            manager->handle(in::HeaderIn{header_from_proto(std::move(*h)), sender, EncryptionType::None});
        } else if (auto* c = std::get_if<proto::Chunk>(&packet->value))
            manager->handle(in::ChunkIn{chunk_from_proto(std::move(*c)), sender, EncryptionType::None});
        else if (auto* t = std::get_if<proto::Trailer>(&packet->value))
            manager->handle(in::TrailerIn{trailer_from_proto(std::move(*t)), sender, EncryptionType::None});
        // Readers that never read keep what was delivered to them: the worst case.
        while (auto e = events.try_receive()) {
            if (auto* t = std::get_if<ev::TextStreamOpened>(&*e))
                kept.push_back(std::move(t->reader.chunks));
            else if (auto* b = std::get_if<ev::ByteStreamOpened>(&*e))
                kept.push_back(std::move(b->reader.chunks));
            else if (auto* c = std::get_if<ev::ChunkReceived>(&*e))
                notices.push_back(std::move(c->held));
            else if (auto* h = std::get_if<ev::HeaderReceived>(&*e))
                notices.push_back(std::move(h->held));
        }
        now += std::chrono::seconds(1);
    }

    // The most streams the senders seen so far may hold open together: each its headers
    // that open one, up to the limit.
    std::size_t open_allowed() const {
        std::size_t n = 0;
        for (const auto& [_, headers] : headers_from) n += std::min(headers, limits.max_open_streams_per_sender);
        return n;
    }

    IncomingStreamLimits limits;
    std::chrono::steady_clock::time_point now{};
    std::optional<IncomingStreamManager> manager;
    base::ChannelReceiver<IncomingStreamEvent> events;
    std::vector<ChunkSource> kept;
    std::vector<std::shared_ptr<StreamCharge>> notices;
    std::map<std::string, std::size_t> headers_from;
};

TEST(DataStreamMutation, MutatedPacketsStayWithinTheBoundsAndLeaveNothingHeld) {
    IncomingStreamLimits limits;
    limits.max_payload = 4096;
    limits.max_held_bytes = 48 * 1024;
    limits.max_open_streams_per_sender = 4;
    limits.max_queued_pieces = 16;
    const auto valid = conversation();
    auto flooded = valid;
    for (auto& p : flood()) flooded.push_back(std::move(p));

    // The unmutated conversation is read whole: the mutations start from packets that work.
    {
        Room room(limits);
        for (const auto& p : valid) room.receive(p);
        EXPECT_EQ(room.manager->open_streams(), 0u);
        EXPECT_EQ(room.kept.size(), 3u);
    }
    // Unmutated, the flood already meets both bounds (the held bytes that of one
    // sender, below the part of the total kept for senders that hold little).
    {
        Room room(limits);
        for (const auto& p : flooded) room.receive(p);
        EXPECT_EQ(room.manager->open_streams(), limits.max_open_streams_per_sender);
        EXPECT_GT(room.manager->held_bytes(),
                  limits.max_held_bytes - limits.max_held_bytes / kIncomingStreamsReserveDivisor - 4096);
        EXPECT_LE(room.manager->held_bytes(), limits.max_held_bytes);
    }

    test::Mutator mutate(20270101);
    test::SlowestInput slowest;
    test::LargestAllocation largest;
    for (int round = 0; round < 3000; ++round) {
        Room room(limits);
        for (const auto& original : round % 3 == 0 ? flooded : valid) {
            const int copies = mutate.chance(10) ? 2 : 1;  // a packet repeated
            for (int i = 0; i < copies; ++i) {
                const auto bytes = mutate.chance(30) ? mutate.binary(original) : original;
                slowest.time([&] { room.receive(bytes); });
                ASSERT_LE(room.manager->held_bytes(), limits.max_held_bytes) << "round " << round;
                ASSERT_LE(room.manager->open_streams(), room.open_allowed()) << "round " << round;
            }
        }
        room.manager->handle(in::Shutdown{});
        room.kept.clear();
        room.notices.clear();
        while (room.events.try_receive()) {}
        EXPECT_EQ(room.manager->held_bytes(), 0u) << "round " << round;
    }
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(500));
    if (largest.bytes() >= 0) {
        EXPECT_LT(largest.bytes(), 4 << 20);
    }
}

}  // namespace
}  // namespace oru::room::data_stream
