/*
 * Sends a text as a data stream, either whole inside its header packet or as a header, numbered
 * chunks and a trailer. outgoing_send_text asks the directory what the recipients support,
 * compresses where that helps, measures the header and picks one of the two forms. It passes all
 * packets of the stream as one batch into the manager's channel and waits for a one-shot reply.
 * outgoing_packet_task consumes such batches one at a time, publishes their packets in order and
 * answers each batch with success or failure.
 */
#include "oru/room/data_stream/outgoing.hpp"

#include "oru/room/proto/codec.hpp"

#include <algorithm>

namespace oru::room::data_stream {

// The answer holds for the group as a whole: one recipient at protocol 1 or lower turns both
// features off, and one without the raw deflate capability turns off compression alone. Empty
// destinations stand for the directory's remote participants. If that list is empty too, both
// features stay on.
RecipientSupport recipient_support(const ParticipantDirectory& directory,
                                   const std::vector<std::string>& destinations) {
    auto recipients = destinations.empty() ? directory.remote_participant_identities() : destinations;
    RecipientSupport out{true, true};
    for (const auto& r : recipients) {
        if (directory.participant_client_protocol(r) <= 1) {
            out.protocol = false;
            break;
        }
    }
    if (!out.protocol) return {false, false};
    for (const auto& r : recipients) {
        auto caps = directory.participant_capabilities(r);
        if (std::find(caps.begin(), caps.end(), kCapCompressionDeflateRaw) == caps.end()) {
            out.compression = false;
            break;
        }
    }
    return out;
}

Header text_stream_header_new(const TextStreamOptions& options, std::string stream_id, std::uint64_t total_length,
                              std::optional<Bytes> inline_content, CompressionType compression) {
    Header h;
    h.stream_id = std::move(stream_id);
    h.total_length = total_length;
    h.inline_content = std::move(inline_content);
    h.compression = compression;
    h.topic = options.topic;
    h.attributes = options.attributes;
    h.mime_type = std::string(kTextMimeType);
    h.timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    TextHeader text;
    text.attached_stream_ids = options.attached_stream_ids;
    text.reply_to_stream_id = options.reply_to_stream_id;
    // Options left unset become definite values here, so a receiver sees version 0, not generated,
    // and Create.
    text.version = options.version.value_or(0);
    text.generated = options.generated.value_or(false);
    text.operation_type = options.operation_type.value_or(OperationType::Create);
    h.content_header = std::move(text);
    return h;
}

proto::DataPacket header_packet_new(proto::Header header, std::vector<std::string> destinations) {
    proto::DataPacket p;
    p.value = std::move(header);
    p.destination_identities = std::move(destinations);
    return p;
}

proto::DataPacket chunk_packet_new(const std::string& stream_id, std::uint64_t chunk_index, Bytes content,
                                   const std::vector<std::string>& destinations) {
    proto::DataPacket p;
    p.value = proto::Chunk{stream_id, chunk_index, std::move(content), 0, std::nullopt};
    p.destination_identities = destinations;
    return p;
}

// A missing reason goes out as an empty string; outgoing_send_text ends its chunked streams that
// way.
proto::DataPacket trailer_packet_new(const std::string& stream_id, std::optional<std::string> reason,
                                     std::optional<StringMap> attributes,
                                     const std::vector<std::string>& destinations) {
    proto::DataPacket p;
    p.value = proto::Trailer{stream_id, reason.value_or(""), attributes.value_or(StringMap{})};
    p.destination_identities = destinations;
    return p;
}

// Appends to out, so packets already there keep their place. 25 bytes with a chunk_size of 10
// become pieces of 10, 10 and 5, numbered from first_index; empty input adds nothing. chunk_size
// must be above zero, or the loop would not advance.
void byte_chunk_packets(std::vector<proto::DataPacket>& out, std::span<const std::uint8_t> bytes,
                        std::size_t chunk_size, std::uint64_t first_index, const std::string& stream_id,
                        const std::vector<std::string>& destinations) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
        auto piece = bytes.subspan(at, std::min(chunk_size, bytes.size() - at));
        out.push_back(chunk_packet_new(stream_id, first_index++, Bytes(piece.begin(), piece.end()), destinations));
    }
}

// Adds up the field lengths instead of encoding: the header may carry the whole inline
// content, which would otherwise be copied and encoded only to be measured.
std::size_t header_packet_len(const proto::Header& header, const std::vector<std::string>& destinations) {
    const auto varint_len = [](std::size_t n) {
        std::size_t bytes = 1;
        // Seven bits fit in each byte: 127 takes one byte, 128 takes two.
        for (; n >= 0x80; n >>= 7) ++bytes;
        return bytes;
    };
    const std::size_t body = proto::encoded_len(header);
    // The same packet around an empty header counts that header as its tag and a
    // one-byte length of zero.
    const std::size_t shell = proto::encoded_len(header_packet_new(proto::Header{}, destinations));
    // Swaps the one-byte zero length for the real one. A body of 300 bytes needs a two-byte
    // length, so the sum is shell - 1 + 2 + 300.
    return shell - 1 + varint_len(body) + body;
}

bool stream_header_fits_inline(const proto::Header& header, const std::vector<std::string>& destinations) {
    return header_packet_len(header, destinations) <= kMaxHeaderPacketBytes;
}

namespace {

// Internal means the batch was not accepted or its reply side went away without an answer;
// SendFailed means the task tried to publish and a packet failed.
boost::asio::awaitable<std::expected<void, StreamError>> send_batch(const OutgoingStreamManager& manager,
                                                                    std::vector<proto::DataPacket> packets) {
    auto [reply_tx, reply_rx] = base::make_oneshot<bool>();
    if (!manager.packets.send(PacketBatch{std::move(packets), std::move(reply_tx)}))
        co_return std::unexpected(StreamError::of(StreamError::Kind::Internal));
    auto reply = co_await reply_rx.receive();
    if (!reply) co_return std::unexpected(StreamError::of(StreamError::Kind::Internal));
    if (!*reply) co_return std::unexpected(StreamError::of(StreamError::Kind::SendFailed));
    co_return std::expected<void, StreamError>{};
}

}  // namespace

// The manager is held by reference and the text as a view, so both must stay alive until the
// awaited call has finished.
boost::asio::awaitable<std::expected<TextStreamInfo, StreamError>> outgoing_send_text(
    const OutgoingStreamManager& manager, std::string_view text, TextStreamOptions options) {
    auto stream_id = options.id ? *options.id : stream_id_new();
    auto support = recipient_support(*manager.directory, options.destination_identities);
    std::optional<Bytes> compressed;
    // An unset compress option allows compression; only an explicit false forbids it.
    if (support.compression && options.compress != false) {
        auto deflated = deflate_raw(text, 6);
        // A failed deflate falls back to plain text, and so does a result that is not smaller.
        // Empty text therefore stays uncompressed.
        if (deflated && deflated->size() < text.size()) compressed = std::move(*deflated);
    }
    const bool is_compressed = compressed.has_value();
    Bytes content = is_compressed ? std::move(*compressed) : Bytes(text.begin(), text.end());
    // The length given is that of the original text, even when the content is deflated. The
    // content is copied into the header because the chunked path below may still need it.
    auto header = text_stream_header_new(options, stream_id, text.size(), content,
                                         is_compressed ? CompressionType::DeflateRaw : CompressionType::None);
    const auto& destinations = options.destination_identities;

    // A text with attached streams takes the chunked form, however short it is.
    if (support.protocol && options.attached_stream_ids.empty()) {
        auto wire = header_to_proto(header);
        if (stream_header_fits_inline(wire, destinations)) {
            auto packet = header_packet_new(std::move(wire), destinations);
            packet.participant_identity = options.sender_identity.value_or("");
            std::vector<proto::DataPacket> batch;
            batch.push_back(std::move(packet));
            auto sent = co_await send_batch(manager, std::move(batch));
            if (!sent) co_return std::unexpected(sent.error());
            auto text_header = std::get<TextHeader>(header.content_header);
            header.inline_content.reset();
            co_return text_stream_info_new(std::move(header), std::move(text_header), EncryptionType::None);
        }
    }
    // The content now travels in chunks, so it must leave the header before the header is measured
    // again. A header that is still too large, for instance through long attributes or many
    // destinations, cannot be split and fails before anything is sent.
    header.inline_content.reset();
    auto wire = header_to_proto(header);
    if (!stream_header_fits_inline(wire, destinations))
        co_return std::unexpected(StreamError::of(StreamError::Kind::HeaderTooLarge));
    auto info = text_stream_info_new(header, std::get<TextHeader>(header.content_header), EncryptionType::None);

    std::vector<proto::DataPacket> batch;
    batch.push_back(header_packet_new(std::move(wire), destinations));
    if (is_compressed) {
        // Deflated bytes have no character boundaries to respect and may be cut anywhere, while
        // the plain text below is cut between characters.
        byte_chunk_packets(batch, content, kStreamChunkSize, 0, stream_id, destinations);
    } else {
        Utf8Chunks chunks(text, kStreamChunkSize);
        std::uint64_t index = 0;
        while (auto chunk = chunks.next())
            batch.push_back(chunk_packet_new(stream_id, index++, Bytes(chunk->begin(), chunk->end()), destinations));
    }
    batch.push_back(trailer_packet_new(stream_id, std::nullopt, std::nullopt, destinations));
    if (options.sender_identity)
        for (auto& p : batch) p.participant_identity = *options.sender_identity;
    auto sent = co_await send_batch(manager, std::move(batch));
    if (!sent) co_return std::unexpected(sent.error());
    co_return info;
}

// Runs until the channel yields no more batches. After a failed packet the rest of its batch is
// dropped, trailer included, and the loop goes on with the next batch.
boost::asio::awaitable<void> outgoing_packet_task(base::ChannelReceiver<PacketBatch> batches, PublishPacket publish) {
    for (;;) {
        auto batch = co_await batches.receive();
        if (!batch) co_return;
        bool ok = true;
        for (auto& packet : batch->packets) {
            // Must be read before the packet is moved into publish. A packet that already names a
            // participant asks publish to keep that identity.
            const bool keep = !packet.participant_identity.empty();
            auto op = publish(std::move(packet), keep);
            if (!co_await std::move(op)) {
                ok = false;
                break;
            }
        }
        (void)std::move(batch->reply).send(ok);
    }
}

}  // namespace oru::room::data_stream
