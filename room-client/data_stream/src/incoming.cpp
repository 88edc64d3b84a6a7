#include "oru/room/data_stream/incoming.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/select.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace oru::room::data_stream {

namespace {

const std::shared_ptr<spdlog::logger>& manager_log() {
    static const auto log = base::logger("data_stream::incoming::manager");
    return log;
}

using K = StreamError::Kind;

}  // namespace

std::uint64_t attributes_held_bytes(const StringMap& attributes) {
    std::uint64_t bytes = 0;
    for (const auto& [key, value] : attributes) bytes += kIncomingAttributeRecordBytes + key.size() + value.size();
    return bytes;
}

std::uint64_t header_held_bytes(const Header& header) {
    std::uint64_t bytes = kIncomingNoticeRecordBytes + header.stream_id.size() + header.topic.size() +
                          header.mime_type.size() + attributes_held_bytes(header.attributes);
    if (const auto* text = std::get_if<TextHeader>(&header.content_header)) {
        for (const auto& id : text->attached_stream_ids) bytes += sizeof(std::string) + id.size();
        if (text->reply_to_stream_id) bytes += text->reply_to_stream_id->size();
    } else if (const auto* file = std::get_if<ByteHeader>(&header.content_header)) {
        bytes += file->name.size();
    }
    if (header.inline_content) bytes += header.inline_content->size();
    return bytes;
}

// ---- Readers ---------------------------------------------------------------------------

boost::asio::awaitable<std::optional<ChunkItem>> ChunkSource::next() {
    auto item = co_await rx_.receive();
    if (!item) co_return std::nullopt;
    queued_->fetch_sub(1, std::memory_order_relaxed);
    // The piece is the reader's now: the room no longer holds it, so it no longer takes
    // room from other streams, however long its stream stays open.
    if (const auto* piece = std::get_if<Bytes>(&*item); piece && charge_ && !keep_taken_)
        charge_->give_back(kIncomingPieceRecordBytes + piece->size());
    co_return std::move(*item);
}

boost::asio::awaitable<std::optional<std::expected<std::string, StreamError>>> TextStreamReader::next_chunk() {
    auto item = co_await chunks.next();
    if (!item) co_return std::nullopt;
    if (auto* error = std::get_if<StreamError>(&*item)) co_return std::unexpected(std::move(*error));
    auto& bytes = std::get<Bytes>(*item);
    std::string text(bytes.begin(), bytes.end());
    if (utf8_valid_prefix(text).valid != text.size()) {
        chunks.close();  // nothing more is delivered to this reader
        co_return std::unexpected(utf8_error(text));
    }
    co_return std::move(text);
}

boost::asio::awaitable<std::optional<std::expected<Bytes, StreamError>>> ByteStreamReader::next_chunk() {
    auto item = co_await chunks.next();
    if (!item) co_return std::nullopt;
    if (auto* error = std::get_if<StreamError>(&*item)) co_return std::unexpected(std::move(*error));
    co_return std::move(std::get<Bytes>(*item));
}

boost::asio::awaitable<std::expected<std::string, StreamError>> read_stream_to_end(TextStreamReader reader) {
    reader.chunks.keep_taken_counted();
    std::string out;
    for (;;) {
        auto piece = co_await reader.next_chunk();
        if (!piece) co_return out;
        if (!*piece) co_return std::unexpected(std::move(piece->error()));
        out += **piece;
    }
}

boost::asio::awaitable<std::expected<Bytes, StreamError>> read_byte_stream_to_end(ByteStreamReader reader) {
    reader.chunks.keep_taken_counted();
    Bytes out;
    for (;;) {
        auto piece = co_await reader.next_chunk();
        if (!piece) co_return out;
        if (!*piece) co_return std::unexpected(std::move(piece->error()));
        out.insert(out.end(), (*piece)->begin(), (*piece)->end());
    }
}

// ---- The manager ---------------------------------------------------------------------

struct IncomingStreamManager::OpenStream {
    std::optional<std::uint64_t> total_length;
    std::uint64_t next_chunk_index = 0;
    std::uint64_t bytes_received = 0;
    std::optional<std::uint64_t> last_chunk_index;
    // Who sent it, as the server stamped its header and the room's records have changed it
    // since: the identity it is credited to is also the one its pieces count under.
    SenderSession sender;
    std::string topic;
    std::unique_ptr<RawInflater> decoder;
    Bytes pending_utf8;
    std::uint64_t decompressed_total = 0;
    base::ChannelSender<ChunkItem> chunk_tx;
    std::shared_ptr<std::atomic<std::size_t>> queued;
    std::shared_ptr<StreamCharge> charge;
    base::WatchSender<StreamProgress> progress;
    SharedAttributes attributes;
    bool is_text = false;
    EncryptionType encryption = EncryptionType::None;
    std::chrono::steady_clock::time_point last_activity;
};

struct IncomingStreamManager::Impl {
    Impl(base::ChannelSender<IncomingStreamEvent> events_in, IncomingStreamLimits limits_in, Clock clock_in)
        : events(std::move(events_in)), limits(limits_in), clock(std::move(clock_in)) {}

    base::ChannelSender<IncomingStreamEvent> events;
    IncomingStreamLimits limits;
    Clock clock;
    std::unordered_map<std::string, OpenStream> streams;
    std::shared_ptr<std::atomic<std::uint64_t>> held = std::make_shared<std::atomic<std::uint64_t>>(0);
    // What each sender's streams and notices hold, for the senders that hold anything.
    // An identity may hold more than one share: a member renamed onto an identity its
    // own streams are already open under brings its old share along, and each share
    // stays where the pieces charged to it count. What the identity holds is their sum.
    using Share = std::shared_ptr<std::atomic<std::uint64_t>>;
    std::unordered_map<std::string, std::vector<Share>> shares;

    [[nodiscard]] static bool unused(const Share& share) { return share.use_count() == 1; }
    [[nodiscard]] const Share& share_of(const std::string& sender) {
        if (auto it = shares.find(sender); it != shares.end() && !it->second.empty()) return it->second.front();
        // A share only this table refers to counts nothing: its sender holds nothing.
        for (auto it = shares.begin(); it != shares.end();) {
            std::erase_if(it->second, unused);
            it = it->second.empty() ? shares.erase(it) : std::next(it);
        }
        auto& held_by = shares[sender];
        held_by.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
        return held_by.back();
    }
    [[nodiscard]] std::uint64_t total_room() const {
        const auto now = held->load(std::memory_order_relaxed);
        return now >= limits.max_held_bytes ? 0 : limits.max_held_bytes - now;
    }
    [[nodiscard]] std::uint64_t sender_room(const std::string& sender) const {
        const auto now = sender_held(sender);
        return now >= limits.max_held_bytes_per_sender ? 0 : limits.max_held_bytes_per_sender - now;
    }
    [[nodiscard]] std::uint64_t sender_held(const std::string& sender) const {
        auto it = shares.find(sender);
        if (it == shares.end()) return 0;
        std::uint64_t sum = 0;
        for (const auto& share : it->second) sum += share->load(std::memory_order_relaxed);
        return sum;
    }
    // What `sender` may take of the total: what lies below its reserve, or, holding
    // little, up to that little, so that senders who each stop at their share cannot
    // together leave nothing for the others (see kIncomingStreamsReserveDivisor).
    [[nodiscard]] std::uint64_t shared_room(const std::string& sender) const {
        const auto reserve = limits.max_held_bytes / kIncomingStreamsReserveDivisor;
        const auto little = limits.max_held_bytes / kIncomingStreamsLittleDivisor;
        const auto now = held->load(std::memory_order_relaxed);
        const auto below_reserve = now + reserve >= limits.max_held_bytes ? 0 : limits.max_held_bytes - reserve - now;
        const auto own = sender_held(sender);
        const auto within_little = own >= little ? 0 : little - own;
        return std::min(total_room(), std::max(below_reserve, within_little));
    }
    // What the streams of `sender` may still take: within the total and its share.
    [[nodiscard]] std::uint64_t room_left(const std::string& sender) const {
        return std::min(shared_room(sender), sender_room(sender));
    }
    [[nodiscard]] std::shared_ptr<StreamCharge> new_charge(const std::string& sender) {
        return std::make_shared<StreamCharge>(held, share_of(sender));
    }
    // A renamed sender keeps its share: what its streams under the old identity still
    // hold (pieces their readers keep) counts under the new one. What the new identity
    // held before was its earlier holder's, who has left: that stays in the total alone,
    // unless streams of the sender's own stay open under the new identity (`keep_to`).
    // Their pieces count there, and may share a count with the earlier holder's, which
    // then go on counting against the sender until their readers let them go.
    void rename_share(const std::string& from, const std::string& to, bool keep_to) {
        if (from == to) return;
        auto moved = shares.extract(from);
        if (!keep_to) shares.erase(to);
        if (!moved) return;
        std::erase_if(moved.mapped(), unused);
        if (moved.mapped().empty()) return;
        auto& held_by = shares[to];
        for (auto& share : moved.mapped()) held_by.push_back(std::move(share));
    }

    // What a stream fails with when what is held unread leaves no room for its next
    // piece; the line says which bound it met.
    [[nodiscard]] StreamError over_budget(const std::string& id, const std::string& sender) {
        const bool own_share = sender_room(sender) < shared_room(sender);
        if (own_share)
            ORU_LOG_LIMITED(manager_log(), spdlog::level::warn,
                            "Stream '{}' from {} refused: its streams already hold {} bytes, at most {}",
                            base::peer_text(id), base::peer_text(sender), sender_held(sender),
                            limits.max_held_bytes_per_sender);
        else
            ORU_LOG_LIMITED(manager_log(), spdlog::level::warn,
                            "Stream '{}' from {} refused: incoming streams already hold {} bytes, at most {}",
                            base::peer_text(id), base::peer_text(sender), held->load(), limits.max_held_bytes);
        return StreamError::abnormal_end(
            std::string(own_share ? kIncomingSenderFullReason : kIncomingStreamsFullReason));
    }

    void emit(IncomingStreamEvent event) { (void)events.send(std::move(event)); }

    std::optional<std::string> topic_of(const std::string& id) const {
        auto it = streams.find(id);
        if (it == streams.end()) return std::nullopt;
        return it->second.topic;
    }

    OpenStream* open_for(const std::string& id, const std::string& sender) {
        auto it = streams.find(id);
        if (it == streams.end() || it->second.sender.identity != sender) return nullptr;
        return &it->second;
    }

    void close_stream(const std::string& id, std::optional<StreamError> error) {
        auto it = streams.find(id);
        if (it == streams.end()) return;
        auto stream = std::move(it->second);
        streams.erase(it);
        if (error) (void)stream.chunk_tx.send(std::move(*error));
        emit(incoming_event::StreamClosed{id, stream.sender.identity, stream.topic});
    }

    // Hands one piece to the reader; false when the stream ended here.
    bool deliver(const std::string& id, OpenStream& stream, Bytes piece) {
        if (stream.queued->load(std::memory_order_relaxed) >= limits.max_queued_pieces) {
            close_stream(id, StreamError::abnormal_end(std::string(kIncomingReaderBehindReason)));
            return false;
        }
        const auto weight = kIncomingPieceRecordBytes + piece.size();
        if (weight > room_left(stream.sender.identity)) {
            close_stream(id, over_budget(id, stream.sender.identity));
            return false;
        }
        stream.charge->add(weight);
        stream.queued->fetch_add(1, std::memory_order_relaxed);
        if (!stream.chunk_tx.send(std::move(piece))) {
            stream.queued->fetch_sub(1, std::memory_order_relaxed);
            close_stream(id, std::nullopt);  // the reader is gone
            return false;
        }
        return true;
    }

    void publish_progress(OpenStream& stream) {
        if (stream.progress.receiver_count() == 0) return;
        stream.progress.send({stream.total_length, stream.next_chunk_index, stream.bytes_received});
    }

    void on_header(incoming_input::HeaderIn in) {
        auto& header = in.header;
        // Every header is told, as it came (inline content and all), also one that opens
        // no stream; only one whose copy would go beyond what may be held is not.
        const auto notice_bytes = header_held_bytes(header) + in.sender.size();
        Header told = header;
        const auto tell_alone = [&] {
            if (auto copy = charge_notice(notice_bytes, "The header", told.stream_id, in.sender))
                emit(incoming_event::HeaderReceived{std::move(told), in.sender, std::move(copy)});
        };
        if (header.compression == CompressionType::Unrecognized) {
            ORU_LOG_LIMITED(manager_log(), spdlog::level::warn,
                            "Stream '{}' received with an unrecognized compression type, dropping",
                            base::peer_text(header.stream_id));
            return tell_alone();
        }
        auto inline_content = std::exchange(header.inline_content, std::nullopt);
        const auto compression = header.compression;
        // The header's own bytes count with the stream's pieces, for as long as the
        // stream or its reader holds them (its inline content, taken out above, counts
        // with the data delivered).
        const auto kept = kIncomingStreamRecordBytes + header_held_bytes(header);
        auto info = stream_info_from_header(std::move(header), in.encryption);
        if (!info) {
            ORU_LOG_LIMITED(manager_log(), spdlog::level::err, "Invalid header: {}",
                            base::peer_text(info.error().display()));
            return tell_alone();
        }
        const bool is_text = std::holds_alternative<TextStreamInfo>(*info);
        const auto& id = is_text ? std::get<TextStreamInfo>(*info).id : std::get<ByteStreamInfo>(*info).id;
        const auto total =
            is_text ? std::get<TextStreamInfo>(*info).total_length : std::get<ByteStreamInfo>(*info).total_length;
        const auto topic = is_text ? std::get<TextStreamInfo>(*info).topic : std::get<ByteStreamInfo>(*info).topic;
        const auto attributes =
            is_text ? std::get<TextStreamInfo>(*info).attributes : std::get<ByteStreamInfo>(*info).attributes;
        if (streams.contains(id)) {
            ORU_LOG_LIMITED(manager_log(), spdlog::level::err, "Stream '{}' already open", base::peer_text(id));
            return tell_alone();
        }
        if (!inline_content) {
            std::size_t open_from_sender = 0;
            for (const auto& [_, s] : streams) open_from_sender += s.sender.identity == in.sender;
            if (open_from_sender >= limits.max_open_streams_per_sender) {
                ORU_LOG_LIMITED(manager_log(), spdlog::level::err,
                                "Stream '{}' refused: {} already has {} streams open", base::peer_text(id),
                                base::peer_text(in.sender), open_from_sender);
                return tell_alone();
            }
        }
        if (kept > room_left(in.sender)) {
            (void)over_budget(id, in.sender);
            return tell_alone();
        }
        const std::string stream_id = id;
        auto [chunk_tx, chunk_rx] = base::make_channel<ChunkItem>();
        auto queued = std::make_shared<std::atomic<std::size_t>>(0);
        auto charge = new_charge(in.sender);
        charge->add(kept);
        std::uint64_t taken = kept;  // what the stream holds so far
        auto [progress_tx, progress_rx] = base::make_watch(StreamProgress{total, 0, 0});
        ChunkSource source(std::move(chunk_rx), queued, charge);
        const bool too_large = total && *total > limits.max_payload;
        std::optional<std::expected<Bytes, StreamError>> inline_output;
        if (inline_content && !too_large) {
            // Inline streams close at once, so no count of open streams bounds them:
            // what they hold counts against the total like any other stream's pieces.
            const auto room = room_left(in.sender);
            const auto limit =
                std::min(limits.max_payload, room > kIncomingPieceRecordBytes ? room - kIncomingPieceRecordBytes : 0);
            std::expected<Bytes, StreamError> output = Bytes{};
            if (compression == CompressionType::DeflateRaw) {
                RawInflater inflater;
                auto fed = inflater.feed(*inline_content, *output, limit);
                if (!fed)
                    output = std::unexpected(StreamError::of(
                        fed.error() == RawInflater::Fault::over_limit ? K::PayloadTooLarge : K::Decompression));
            } else if (inline_content->size() > limit) {
                output = std::unexpected(StreamError::of(K::PayloadTooLarge));
            } else {
                output = std::move(*inline_content);
            }
            if (!output && limit < limits.max_payload && output.error().kind == K::PayloadTooLarge)
                output = std::unexpected(over_budget(stream_id, in.sender));
            if (output && !output->empty()) {
                charge->add(kIncomingPieceRecordBytes + output->size());
                taken += kIncomingPieceRecordBytes + output->size();
            }
            inline_output = std::move(output);
        }
        // Content sent as it came is the same bytes in the header's copy and in the piece
        // delivered: the copy shares the piece's count instead of counting them again, and
        // the piece stays counted, once taken, until the copy is let go of too.
        const bool copy_shares_piece =
            inline_output && *inline_output && !(*inline_output)->empty() && compression == CompressionType::None;
        const auto copy_bytes = copy_shares_piece ? notice_bytes - told.inline_content->size() : notice_bytes;
        // A stream is told by its header first: one whose header cannot be told beside it
        // opens not at all, so that no reader or chunk of it comes before its header. The
        // header may still be told alone, once what the stream took is given back.
        auto copy = charge_notice(copy_bytes, "The header", stream_id, in.sender);
        if (!copy) {
            charge->give_back(taken);
            return tell_alone();
        }
        if (copy_shares_piece) {
            source.keep_taken_counted();
            struct Held {
                std::shared_ptr<StreamCharge> copy, piece;
            };
            auto both = std::make_shared<Held>(Held{std::move(copy), charge});
            copy = std::shared_ptr<StreamCharge>(both, both->copy.get());
        }
        emit(incoming_event::HeaderReceived{std::move(told), in.sender, std::move(copy)});
        if (is_text)
            emit(incoming_event::TextStreamOpened{
                {std::move(std::get<TextStreamInfo>(*info)), std::move(source), std::move(progress_rx)},
                in.sender,
                std::move(in.sender_mark),
                in.sender_sid,
                in.sender_sid_held_elsewhere});
        else
            emit(incoming_event::ByteStreamOpened{
                {std::move(std::get<ByteStreamInfo>(*info)), std::move(source), std::move(progress_rx)}, in.sender});

        if (too_large) {
            (void)chunk_tx.send(StreamError::of(K::PayloadTooLarge));
            emit(incoming_event::StreamClosed{stream_id, in.sender, topic});
            return;
        }
        if (inline_output) {
            auto& output = *inline_output;
            if (!output) {
                (void)chunk_tx.send(output.error());
            } else {
                progress_tx.send({total, 0, output->size()});
                if (!output->empty()) {
                    queued->fetch_add(1);
                    (void)chunk_tx.send(std::move(*output));
                }
            }
            emit(incoming_event::StreamClosed{stream_id, in.sender, topic});
            return;
        }
        OpenStream stream{
            .total_length = total,
            .sender = {in.sender, in.sender_sid, in.sender_sid_held_elsewhere},
            .topic = topic,
            .decoder = compression == CompressionType::DeflateRaw ? std::make_unique<RawInflater>() : nullptr,
            .chunk_tx = std::move(chunk_tx),
            .queued = std::move(queued),
            .charge = std::move(charge),
            .progress = std::move(progress_tx),
            .attributes = attributes,
            .is_text = is_text,
            .encryption = in.encryption,
            .last_activity = clock()};
        streams.emplace(stream_id, std::move(stream));
    }

    // The whole characters of a compressed text stream's new bytes; an invalid sequence
    // fails the stream (waiting for more bytes cannot mend it).
    [[nodiscard]] std::expected<Bytes, StreamError> text_piece(OpenStream& stream, Bytes bytes) {
        auto& pending = stream.pending_utf8;
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        std::string_view view(reinterpret_cast<const char*>(pending.data()), pending.size());
        auto prefix = utf8_valid_prefix(view);
        if (prefix.valid != pending.size() && !prefix.incomplete_tail) return std::unexpected(utf8_error(view));
        Bytes piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(prefix.valid));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(prefix.valid));
        return piece;
    }

    // Every chunk and trailer is told with a copy of it, also one of a stream that is not
    // open, and so is the header of every stream that opens; the copy counts against the
    // total and its sender's share, and one that would go beyond either is not told
    // (nothing is returned then).
    std::shared_ptr<StreamCharge> charge_notice(std::uint64_t bytes, const char* what, const std::string& id,
                                                const std::string& sender) {
        if (bytes > room_left(sender)) {
            ORU_LOG_LIMITED(manager_log(), spdlog::level::warn,
                            "{} of stream '{}' from {} not told: incoming streams already hold {} bytes, at most {} "
                            "in all and {} from one sender",
                            what, base::peer_text(id), base::peer_text(sender), held->load(), limits.max_held_bytes,
                            limits.max_held_bytes_per_sender);
            return nullptr;
        }
        auto copy = new_charge(sender);
        copy->add(bytes);
        return copy;
    }

    // A notice counts every text it holds, not only the data: a chunk without content
    // under a long id, or repeated to a stream with a long topic, holds those texts.
    void notice_chunk(const Chunk& chunk, const std::string& sender) {
        auto topic = topic_of(chunk.stream_id);
        const std::uint64_t bytes = kIncomingNoticeRecordBytes + chunk.stream_id.size() + chunk.content.size() +
                                    sender.size() + (topic ? topic->size() : 0);
        if (auto copy = charge_notice(bytes, "A chunk", chunk.stream_id, sender))
            emit(incoming_event::ChunkReceived{chunk, sender, std::move(topic), std::move(copy)});
    }

    void notice_trailer(const Trailer& trailer, const std::string& sender) {
        auto topic = topic_of(trailer.stream_id);
        const std::uint64_t bytes = kIncomingNoticeRecordBytes + trailer.stream_id.size() + trailer.reason.size() +
                                    sender.size() + (topic ? topic->size() : 0) +
                                    attributes_held_bytes(trailer.attributes);
        if (auto copy = charge_notice(bytes, "A trailer", trailer.stream_id, sender))
            emit(incoming_event::TrailerReceived{trailer, sender, std::move(topic), std::move(copy)});
    }

    void on_chunk(incoming_input::ChunkIn in) {
        auto& chunk = in.chunk;
        notice_chunk(chunk, in.sender);
        auto* stream = open_for(chunk.stream_id, in.sender);
        if (!stream) return;
        const auto id = chunk.stream_id;
        stream->last_activity = clock();
        if (in.encryption != stream->encryption)
            return close_stream(id, StreamError::mismatch(stream->encryption, in.encryption));
        if (!stream->decoder) {
            if (chunk.chunk_index < stream->next_chunk_index) {
                ORU_LOG_LIMITED(manager_log(), spdlog::level::warn, "Dropping duplicate chunk {} for stream '{}'",
                                chunk.chunk_index, base::peer_text(id));
                return;
            }
            if (chunk.chunk_index > stream->next_chunk_index) return close_stream(id, StreamError::of(K::MissedChunk));
            stream->next_chunk_index = chunk.chunk_index + 1;
            stream->bytes_received += chunk.content.size();
            if (stream->bytes_received > limits.max_payload)
                return close_stream(id, StreamError::of(K::PayloadTooLarge));
            if (stream->total_length && stream->bytes_received > *stream->total_length)
                return close_stream(id, StreamError::of(K::LengthExceeded));
            if (!deliver(id, *stream, std::move(chunk.content))) return;
            publish_progress(*stream);
            return;
        }
        if (stream->last_chunk_index && chunk.chunk_index <= *stream->last_chunk_index) {
            ORU_LOG_LIMITED(manager_log(), spdlog::level::warn,
                            "Dropping duplicate chunk {} for compressed stream '{}'", chunk.chunk_index,
                            base::peer_text(id));
            return;
        }
        const std::uint64_t expected = stream->last_chunk_index ? *stream->last_chunk_index + 1 : 0;
        if (chunk.chunk_index != expected) return close_stream(id, StreamError::of(K::MissedChunk));
        stream->last_chunk_index = chunk.chunk_index;
        Bytes output;
        // A compressed piece counts by what it inflates to: inflating stops where the
        // stream's own limit or what may be held unread would be passed.
        const auto own_room = limits.max_payload - std::min(limits.max_payload, stream->decompressed_total);
        const auto room = std::min(own_room, room_left(stream->sender.identity));
        auto fed = stream->decoder->feed(chunk.content, output, room);
        if (!fed) {
            const bool over = fed.error() == RawInflater::Fault::over_limit;
            if (over && room < own_room) return close_stream(id, over_budget(id, stream->sender.identity));
            return close_stream(id, StreamError::of(over ? K::PayloadTooLarge : K::Decompression));
        }
        // A chunk that goes on past the end of the compressed data is no part of it.
        if (stream->decoder->refused_input()) return close_stream(id, StreamError::of(K::Decompression));
        stream->decompressed_total += output.size();
        const auto count = output.size();
        Bytes piece;
        if (stream->is_text) {
            auto text = text_piece(*stream, std::move(output));
            if (!text) return close_stream(id, std::move(text.error()));
            piece = std::move(*text);
        } else {
            piece = std::move(output);
        }
        stream->bytes_received += count;
        if (stream->total_length && stream->bytes_received > *stream->total_length)
            return close_stream(id, StreamError::of(K::LengthExceeded));
        if (!piece.empty() && !deliver(id, *stream, std::move(piece))) return;
        publish_progress(*stream);
    }

    void on_trailer(incoming_input::TrailerIn in) {
        auto& trailer = in.trailer;
        notice_trailer(trailer, in.sender);
        auto* stream = open_for(trailer.stream_id, in.sender);
        if (!stream) return;
        const auto id = trailer.stream_id;
        if (in.encryption != stream->encryption)
            return close_stream(id, StreamError::mismatch(stream->encryption, in.encryption));
        // The trailer's attributes join the stream's, which its reader keeps: they count
        // with the stream, and ones that would go beyond the total fail it.
        const auto merged = attributes_held_bytes(trailer.attributes);
        if (merged > room_left(stream->sender.identity))
            return close_stream(id, over_budget(id, stream->sender.identity));
        stream->charge->add(merged);
        stream->attributes.merge(trailer.attributes);
        if (stream->total_length && stream->bytes_received < *stream->total_length)
            return close_stream(id, StreamError::of(K::Incomplete));
        if (trailer.reason.empty()) return close_stream(id, std::nullopt);
        close_stream(id, StreamError::abnormal_end(trailer.reason));
    }

    // A stream whose sender, after the change, is no longer who holds its identity ends,
    // saying that its sender left, or, when its own session was renamed, the rename.
    void follow(const SessionChange& change) {
        std::vector<std::pair<std::string, std::string>> ended;
        for (auto& [id, s] : streams) {
            auto after = session_after(s.sender, change);
            if (after && after->identity == s.sender.identity) {
                s.sender = std::move(*after);
                continue;
            }
            ended.emplace_back(id, after ? "Participant " + s.sender.identity + " changed its identity to " +
                                               after->identity + " in the middle of sending data"
                                         : "Participant " + s.sender.identity +
                                               " unexpectedly disconnected in the middle of sending data");
        }
        for (auto& [id, reason] : ended) close_stream(id, StreamError::abnormal_end(std::move(reason)));
        if (change.kind != SessionChange::Kind::renamed) return;
        // A stream still open under the old identity is another session's (one that
        // replaces the renamed member, its record not come yet): its pieces count in the
        // old identity's share, and go on counting there, so the share stays with it.
        // What the renamed member's ended streams still hold then counts there too, until
        // their readers let it go.
        const auto open_under = [&](const std::string& identity) {
            return std::ranges::any_of(streams,
                                       [&](const auto& entry) { return entry.second.sender.identity == identity; });
        };
        // Streams still open under the new identity are the renamed member's own, sent
        // under it before its record: any other session's there has just ended.
        const bool kept_under_new = open_under(*change.to);
        if (!open_under(change.identity))
            rename_share(change.identity, *change.to, kept_under_new);
        else if (!kept_under_new)
            shares.erase(*change.to);  // the earlier holder's, as above
    }

    void abort_where(const std::string& reason, const std::function<bool(const OpenStream&)>& which) {
        std::vector<std::string> ids;
        for (const auto& [id, s] : streams)
            if (which(s)) ids.push_back(id);
        for (const auto& id : ids) close_stream(id, StreamError::abnormal_end(reason));
    }
};

IncomingStreamManager::IncomingStreamManager(base::ChannelSender<IncomingStreamEvent> events,
                                             IncomingStreamLimits limits, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(events), limits,
                                   clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))) {
}
IncomingStreamManager::~IncomingStreamManager() = default;
IncomingStreamManager::IncomingStreamManager(IncomingStreamManager&&) noexcept = default;

bool IncomingStreamManager::handle(IncomingStreamInput input) {
    namespace in = incoming_input;
    if (auto* h = std::get_if<in::HeaderIn>(&input))
        impl_->on_header(std::move(*h));
    else if (auto* c = std::get_if<in::ChunkIn>(&input))
        impl_->on_chunk(std::move(*c));
    else if (auto* t = std::get_if<in::TrailerIn>(&input))
        impl_->on_trailer(std::move(*t));
    else if (auto* p = std::get_if<in::ParticipantDisconnected>(&input))
        impl_->follow(p->renamed_to ? SessionChange::renamed(p->identity, *p->renamed_to, p->sid)
                                    : SessionChange::departed(p->identity, p->sid, p->successor));
    else if (auto* j = std::get_if<in::ParticipantJoined>(&input))
        impl_->follow(SessionChange::joined(j->identity, j->sid));
    else {
        abort_all("Data stream connection closed");
        return false;
    }
    return true;
}

void IncomingStreamManager::abort_all(const std::string& reason) {
    impl_->abort_where(reason, [](const OpenStream&) { return true; });
}

void IncomingStreamManager::expire_idle() {
    const auto now = impl_->clock();
    const auto limit = impl_->limits.idle_timeout;
    std::vector<std::string> idle;
    for (const auto& [id, s] : impl_->streams)
        if (now - s.last_activity >= limit) idle.push_back(id);
    for (const auto& id : idle) {
        ORU_LOG_LIMITED(manager_log(), spdlog::level::warn, "Stream '{}' timed out waiting for data",
                        base::peer_text(id));
        impl_->close_stream(id, StreamError::of(K::Incomplete));
    }
}

std::optional<std::chrono::steady_clock::time_point> IncomingStreamManager::next_expiry() const {
    std::optional<std::chrono::steady_clock::time_point> out;
    for (const auto& [_, s] : impl_->streams) {
        auto at = s.last_activity + impl_->limits.idle_timeout;
        if (!out || at < *out) out = at;
    }
    return out;
}

std::size_t IncomingStreamManager::open_streams() const { return impl_->streams.size(); }

std::uint64_t IncomingStreamManager::held_bytes() const { return impl_->held->load(std::memory_order_relaxed); }

IncomingStreamParts incoming_stream_manager_new(std::optional<std::uint64_t> max_payload, IncomingStreamLimits limits) {
    if (max_payload) limits.max_payload = *max_payload;
    auto [event_tx, event_rx] = base::make_channel<IncomingStreamEvent>();
    auto [input_tx, input_rx] = base::make_channel<IncomingStreamInput>();
    return {IncomingStreamManager(std::move(event_tx), limits), std::move(input_tx), std::move(input_rx),
            std::move(event_rx)};
}

boost::asio::awaitable<void> data_stream_incoming_task(IncomingStreamManager manager,
                                                       base::ChannelReceiver<IncomingStreamInput> input) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto expiry = manager.next_expiry();
        timer.expires_at(expiry ? *expiry : std::chrono::steady_clock::now() + std::chrono::hours(24));
        auto next = co_await base::receive_until(input, timer);
        if (next.index() == base::Selected<IncomingStreamInput>::timed_out) {
            manager.expire_idle();
            continue;
        }
        auto value = next.take_first();
        if (!value) break;
        if (!manager.handle(std::move(*value))) co_return;
    }
    manager.abort_all("Data stream connection closed");
}

[[nodiscard]] std::expected<void, StreamError> data_stream_incoming_send(
    const base::ChannelSender<IncomingStreamInput>& input, IncomingStreamInput message) {
    if (!input.send(std::move(message))) return std::unexpected(StreamError::of(K::Internal));
    return {};
}

}  // namespace oru::room::data_stream
