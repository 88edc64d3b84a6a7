// libFuzzer target of what fellow participants send as data (run by hand, not part of
// the tests): the input is a run of messages, each a data-track packet or a data packet
// from one of three senders, fed to one depacketizer and one incoming-stream manager as
// the room would, or a received video frame whose packet trailer is read. Nothing may
// crash, hang or grow without bound:
//   - the depacketizer keeps at most its partial-frame bound, and a frame it hands out
//     is no larger than the packets a frame may take;
//   - the manager keeps at most its open streams per sender, and what all streams hold
//     stays within the total bound;
//   - a frame's trailer is only ever taken off its end.
// Message layout: one byte of kind (its low three bits), sender (the next two) and
// encryption type (the top three), two bytes of length (big-endian), then the message's
// bytes.

#include "oru/room/data_stream/incoming.hpp"
#include "oru/room/data_track/packet.hpp"
#include "oru/room/data_track/pipeline.hpp"
#include "oru/room/proto/codec.hpp"

#include "packet_trailer_format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

namespace ds = oru::room::data_stream;
namespace dt = oru::room::data_track;
namespace proto = oru::room::proto;

constexpr std::size_t kPartialFrames = 4;
constexpr std::size_t kSenders = 3;
constexpr std::size_t kReadersKept = 8;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

ds::IncomingStreamLimits limits() {
    ds::IncomingStreamLimits out;
    out.max_payload = 1 << 20;
    out.max_open_streams_per_sender = 8;
    out.max_queued_pieces = 64;
    out.max_held_bytes = 4 << 20;
    return out;
}

struct Room {
    dt::Depacketizer depacketizer;
    std::optional<ds::IncomingStreamManager> manager;
    oru::base::ChannelReceiver<ds::IncomingStreamEvent> events;
    // A few readers stay held, as an application that reads slowly would hold them.
    std::deque<std::variant<ds::TextStreamReader, ds::ByteStreamReader>> readers;

    Room() : events(make()) {}
    oru::base::ChannelReceiver<ds::IncomingStreamEvent> make() {
        auto [tx, rx] = oru::base::make_channel<ds::IncomingStreamEvent>();
        manager.emplace(std::move(tx), limits(), [] { return std::chrono::steady_clock::time_point{}; });
        return std::move(rx);
    }

    void drain() {
        for (;;) {
            auto event = events.try_receive();
            if (!event) return;
            if (auto* text = std::get_if<ds::incoming_event::TextStreamOpened>(&*event))
                readers.emplace_back(std::move(text->reader));
            else if (auto* bytes = std::get_if<ds::incoming_event::ByteStreamOpened>(&*event))
                readers.emplace_back(std::move(bytes->reader));
            while (readers.size() > kReadersKept) readers.pop_front();
        }
    }

    void track_packet(std::span<const std::uint8_t> bytes) {
        auto packet =
            dt::data_track_parse_packet(dt::SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        if (!packet) return;
        auto result = depacketizer.depacketize(std::move(*packet), kPartialFrames);
        check(depacketizer.partial_frames() <= kPartialFrames, "partial frames within their bound");
        if (result.frame)
            check(result.frame->payload.size() <= dt::Depacketizer::kMaxPacketsPerFrame * 65535,
                  "a frame within the packets a frame may take");
    }

    void data_packet(std::span<const std::uint8_t> bytes, const std::string& sender, ds::EncryptionType encryption) {
        auto packet = proto::decode<proto::DataPacket>(bytes);
        if (!packet) return;
        namespace in = ds::incoming_input;
        if (auto* header = std::get_if<proto::Header>(&packet->value))
            manager->handle(in::HeaderIn{ds::header_from_proto(std::move(*header)), sender, encryption});
        else if (auto* chunk = std::get_if<proto::Chunk>(&packet->value))
            manager->handle(in::ChunkIn{ds::chunk_from_proto(std::move(*chunk)), sender, encryption});
        else if (auto* trailer = std::get_if<proto::Trailer>(&packet->value))
            manager->handle(in::TrailerIn{ds::trailer_from_proto(std::move(*trailer)), sender, encryption});
        else
            return;
        drain();
        check(manager->open_streams() <= kSenders * limits().max_open_streams_per_sender,
              "open streams within their bound per sender");
        check(manager->held_bytes() <= limits().max_held_bytes, "held bytes within the total");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Room room;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t tag = data[at];
        const std::size_t length =
            std::min<std::size_t>((std::size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        const std::span<const std::uint8_t> message(data + at + 3, length);
        at += 3 + length;
        const std::string sender = "p" + std::to_string((tag >> 3) % kSenders);
        const auto encryption = static_cast<ds::EncryptionType>((tag >> 5) % 3);
        switch (tag & 7) {
            case 0: room.track_packet(message); break;
            case 2: room.manager->handle(ds::incoming_input::ParticipantDisconnected{sender}); break;
            case 3: room.readers.clear(); break;
            case 4:
            case 5: {
                auto [payload, trailer] = oru::media_bridge::StripTrailer(message, (tag & 7) == 5);
                if (trailer && (tag & 7) == 4)
                    check(
                        payload.size() < message.size() && std::equal(payload.begin(), payload.end(), message.begin()),
                        "a trailer is taken off the frame's end");
                if (!trailer) check(payload.size() == message.size(), "a frame without a trailer stays whole");
                break;
            }
            default: room.data_packet(message, sender, encryption); break;
        }
    }
    room.manager->handle(ds::incoming_input::Shutdown{});
    room.drain();
    check(room.manager->open_streams() == 0, "no stream open after the shutdown");
    return 0;
}
