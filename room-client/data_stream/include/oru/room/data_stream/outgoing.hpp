#pragma once

// Outgoing text streams: a whole text goes out as one header packet with the content
// inline, or as a header, chunks and a trailer; compressed with raw DEFLATE when every
// recipient accepts it. The packets of a stream travel as one batch to the room's packet
// task, which publishes them in order.

#include "oru/base/channel.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/room/data_stream/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace oru::room::data_stream {

inline constexpr std::uint8_t kCapCompressionDeflateRaw = 2;

// What the room knows about the remote participants.
class ParticipantDirectory {
public:
    virtual ~ParticipantDirectory() = default;
    virtual std::int32_t participant_client_protocol(const std::string& identity) const = 0;
    virtual std::vector<std::uint8_t> participant_capabilities(const std::string& identity) const = 0;
    virtual std::vector<std::string> remote_participant_identities() const = 0;
};

struct TextStreamOptions {
    std::string topic;
    std::vector<std::string> destination_identities;
    std::vector<std::string> attached_stream_ids;
    std::optional<std::string> id;
    std::optional<std::string> reply_to_stream_id;
    std::optional<std::string> sender_identity;
    std::optional<std::int32_t> version;
    StringMap attributes;
    std::optional<bool> generated;
    std::optional<bool> compress;
    std::optional<OperationType> operation_type;
};

// One stream's packets, and where the room's packet task says whether they all went.
struct PacketBatch {
    std::vector<proto::DataPacket> packets;
    base::OneshotSender<bool> reply;
};

struct OutgoingStreamManager {
    base::ChannelSender<PacketBatch> packets;
    std::shared_ptr<const ParticipantDirectory> directory;
};

[[nodiscard]] boost::asio::awaitable<std::expected<TextStreamInfo, StreamError>> outgoing_send_text(
    const OutgoingStreamManager& manager, std::string_view text, TextStreamOptions options);

// The pieces of a send, usable on their own.
struct RecipientSupport {
    bool protocol = false;     // every recipient speaks client protocol above 1
    bool compression = false;  // ... and accepts raw DEFLATE
};
RecipientSupport recipient_support(const ParticipantDirectory& directory, const std::vector<std::string>& destinations);
Header text_stream_header_new(const TextStreamOptions& options, std::string stream_id, std::uint64_t total_length,
                              std::optional<Bytes> inline_content, CompressionType compression);
// The encoded length of the DataPacket that carries `header` to `destinations`.
std::size_t header_packet_len(const proto::Header& header, const std::vector<std::string>& destinations);
bool stream_header_fits_inline(const proto::Header& header, const std::vector<std::string>& destinations);
proto::DataPacket header_packet_new(proto::Header header, std::vector<std::string> destinations);
proto::DataPacket chunk_packet_new(const std::string& stream_id, std::uint64_t chunk_index, Bytes content,
                                   const std::vector<std::string>& destinations);
proto::DataPacket trailer_packet_new(const std::string& stream_id, std::optional<std::string> reason,
                                     std::optional<StringMap> attributes, const std::vector<std::string>& destinations);
void byte_chunk_packets(std::vector<proto::DataPacket>& out, std::span<const std::uint8_t> bytes,
                        std::size_t chunk_size, std::uint64_t first_index, const std::string& stream_id,
                        const std::vector<std::string>& destinations);

// The room's packet task: publishes each batch's packets in order (kind reliable; the
// packet's own sender kept when it names one) and replies once per batch.
using PublishPacket = std::function<boost::asio::awaitable<bool>(proto::DataPacket packet, bool keep_sender)>;
boost::asio::awaitable<void> outgoing_packet_task(base::ChannelReceiver<PacketBatch> batches, PublishPacket publish);

}  // namespace oru::room::data_stream
