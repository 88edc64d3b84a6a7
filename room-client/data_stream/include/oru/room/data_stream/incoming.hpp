#pragma once

// Incoming data streams: one manager per room opens a stream on its header, checks its
// chunks' order, inflates compressed streams, hands the data to the stream's reader and
// closes the stream on its trailer, on an error, when its sender leaves, when it has been
// idle too long, or at shutdown. A peer cannot make it hold unbounded data: the streams
// open per sender and the pieces queued for a reader are capped, and so are the bytes
// that all senders' streams together, and each sender's, hold unread.

#include "oru/base/channel.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/data_stream/records.hpp"
#include "oru/room/data_stream/sender_session.hpp"

#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <unordered_map>

namespace oru::room::data_stream {

// The largest incoming stream when the room sets none. A stream's size does not decide
// what the room holds: its pieces count until its reader takes them, and a reader
// that keeps them all (reading to the end) keeps them counted, so memory is bounded
// by the held bytes below whatever the size.
inline constexpr std::uint64_t kDefaultIncomingStreamMaxPayload = 5'000'000'000;
// The bytes that the streams of all senders together may hold (pieces delivered that
// their readers have not taken, or took to keep counted, the headers of streams open
// or not yet let go of, and the copies in chunk notices not yet let go of, and of
// trailers); a piece that would go beyond fails its stream, a header opens none, a
// notice is not sent.
inline constexpr std::uint64_t kDefaultIncomingStreamsMaxHeldBytes = 64 * 1024 * 1024;
// The part of that total one sender's streams and notices may hold. A sender whose
// data nobody reads (or who keeps streams open that a reader reads to the end) stops
// at a quarter of the total, so at least three quarters stay for everyone else. A
// quarter still leaves a reader room to fall seconds behind a fast sender, or to read
// whole a stream of some 16 MB.
inline constexpr std::uint64_t kDefaultIncomingStreamsMaxHeldBytesPerSender = kDefaultIncomingStreamsMaxHeldBytes / 4;
// Several senders at their share would still fill the total together (four at a
// quarter each). So the last eighth of the total is kept for senders that hold little:
// past that line a sender may take more only while it holds at most a sixty-fourth of
// the total (1 MiB of the default), enough for ordinary streams and notices. It then
// takes some four senders at their share and eight more at that little to leave
// nothing for the others, where four were enough.
inline constexpr std::uint64_t kIncomingStreamsReserveDivisor = 8;
inline constexpr std::uint64_t kIncomingStreamsLittleDivisor = 64;

// The reasons a stream fails with when the manager cannot hold its next piece: not
// the stream's own size, but what is held unread around it.
inline constexpr std::string_view kIncomingStreamsFullReason = "incoming streams hold too much unread data";
inline constexpr std::string_view kIncomingSenderFullReason = "the sender's streams hold too much unread data";
inline constexpr std::string_view kIncomingReaderBehindReason = "too many pieces wait for the reader";

// What each counted item takes besides its texts and data, so that a flood of empty
// ones cannot hold many times the total while counting next to nothing: a notice is
// one event record (about 300 bytes) with its share of the count; a stream also holds
// its reader's channels, its information record and its entry in the table (about
// 2 KiB in all, measured); a piece holds its place in its reader's queue; an attribute
// its entry in its map.
inline constexpr std::uint64_t kIncomingNoticeRecordBytes = 512;
inline constexpr std::uint64_t kIncomingStreamRecordBytes = 2048;
inline constexpr std::uint64_t kIncomingPieceRecordBytes = 64;
inline constexpr std::uint64_t kIncomingAttributeRecordBytes = 96;

struct IncomingStreamLimits {
    std::uint64_t max_payload = kDefaultIncomingStreamMaxPayload;
    std::size_t max_open_streams_per_sender = 64;
    std::size_t max_queued_pieces = 4096;  // pieces a reader has not taken yet
    std::uint64_t max_held_bytes = kDefaultIncomingStreamsMaxHeldBytes;
    std::uint64_t max_held_bytes_per_sender = kDefaultIncomingStreamsMaxHeldBytesPerSender;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

struct StreamProgress {
    std::optional<std::uint64_t> total_length;
    std::uint64_t chunk_count = 0;
    std::uint64_t bytes_received = 0;
    friend bool operator==(const StreamProgress&, const StreamProgress&) = default;
};

using ChunkItem = std::variant<Bytes, StreamError>;

// Bytes held on a sender's behalf, counted in the total of all streams and in the
// sender's share of it until every holder is done with them: the header of one stream
// and the pieces it delivered that its reader has not taken (the manager and the
// stream's reader hold them), or the copy of one chunk in a chunk notice (whoever
// holds the notice), or of a trailer's reason and attributes in a trailer notice, or of
// a stream's header in a header notice.
class StreamCharge {
public:
    explicit StreamCharge(std::shared_ptr<std::atomic<std::uint64_t>> total,
                          std::shared_ptr<std::atomic<std::uint64_t>> sender = nullptr)
        : total_(std::move(total)), sender_(std::move(sender)) {}
    StreamCharge(const StreamCharge&) = delete;
    StreamCharge& operator=(const StreamCharge&) = delete;
    ~StreamCharge() { subtract(bytes_.load(std::memory_order_relaxed)); }
    // Only the manager adds; a reader gives back what it took, from its own thread.
    void add(std::uint64_t bytes) {
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
        total_->fetch_add(bytes, std::memory_order_relaxed);
        if (sender_) sender_->fetch_add(bytes, std::memory_order_relaxed);
    }
    void give_back(std::uint64_t bytes) {
        bytes_.fetch_sub(bytes, std::memory_order_relaxed);
        subtract(bytes);
    }

private:
    void subtract(std::uint64_t bytes) {
        total_->fetch_sub(bytes, std::memory_order_relaxed);
        if (sender_) sender_->fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::shared_ptr<std::atomic<std::uint64_t>> total_;
    std::shared_ptr<std::atomic<std::uint64_t>> sender_;  // the sender's share; none when made by hand
    std::atomic<std::uint64_t> bytes_{0};
};

// What a copy of a stream's header holds: its texts, its attributes and its inline
// content, which a sender fills up to what a packet carries, and the record it is
// held in.
[[nodiscard]] std::uint64_t header_held_bytes(const Header& header);
// What a map of attributes holds: its texts and its entries.
[[nodiscard]] std::uint64_t attributes_held_bytes(const StringMap& attributes);

// The receiving side of a stream's pieces; counts what is queued so the manager can
// bound it. A piece taken is no longer counted in what the streams hold, unless the
// holder keeps the pieces it takes (reading to the end): those stay counted until the
// stream and its reader are let go of.
class ChunkSource {
public:
    ChunkSource(base::ChannelReceiver<ChunkItem> rx, std::shared_ptr<std::atomic<std::size_t>> queued,
                std::shared_ptr<StreamCharge> charge = nullptr)
        : rx_(std::move(rx)), queued_(std::move(queued)), charge_(std::move(charge)) {}
    // The next piece or error; nothing at the end of the stream.
    [[nodiscard]] boost::asio::awaitable<std::optional<ChunkItem>> next();
    void close() { rx_.close(); }
    void keep_taken_counted() { keep_taken_ = true; }
    // The count of what the stream delivered, for a holder that keeps the data past
    // the reader (none for a source made by hand).
    [[nodiscard]] std::shared_ptr<StreamCharge> charge() const { return charge_; }

private:
    base::ChannelReceiver<ChunkItem> rx_;
    std::shared_ptr<std::atomic<std::size_t>> queued_;
    std::shared_ptr<StreamCharge> charge_;
    bool keep_taken_ = false;
};

struct TextStreamReader {
    TextStreamInfo info;
    ChunkSource chunks;
    base::WatchReceiver<StreamProgress> progress;

    // The next piece as text, a StreamError, or nothing at the end.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::expected<std::string, StreamError>>> next_chunk();
    [[nodiscard]] StringMap attributes_copy() const { return info.attributes.copy(); }
};

struct ByteStreamReader {
    ByteStreamInfo info;
    ChunkSource chunks;
    base::WatchReceiver<StreamProgress> progress;

    [[nodiscard]] boost::asio::awaitable<std::optional<std::expected<Bytes, StreamError>>> next_chunk();
    [[nodiscard]] StringMap attributes_copy() const { return info.attributes.copy(); }
};

// The whole remaining content as one text, or the first error. What they gather stays
// counted in what the streams hold until the reader is let go of.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, StreamError>> read_stream_to_end(
    TextStreamReader reader);
[[nodiscard]] boost::asio::awaitable<std::expected<Bytes, StreamError>> read_byte_stream_to_end(
    ByteStreamReader reader);

namespace incoming_input {
struct HeaderIn {
    Header header;
    std::string sender;
    EncryptionType encryption = EncryptionType::None;
    // The caller's own follow of the sender from when the header came, handed on with
    // the stream it opens: it lets the caller tell which holder of the sender's identity
    // sent it.
    std::shared_ptr<const FollowedSender> sender_mark;
    // The sender's session as the server stamped it, when it did, and whether the room
    // held that session under another identity than `sender` then.
    std::optional<std::string> sender_sid;
    bool sender_sid_held_elsewhere = false;
};
struct ChunkIn {
    Chunk chunk;
    std::string sender;
    EncryptionType encryption = EncryptionType::None;
};
struct TrailerIn {
    Trailer trailer;
    std::string sender;
    EncryptionType encryption = EncryptionType::None;
};
struct ParticipantDisconnected {
    std::string identity;
    // The identity the same member goes on under, when it left only this one: its
    // streams opened under this one end at once, saying so.
    std::optional<std::string> renamed_to;
    // The member's session, when known: a stream that another session of the same
    // identity opened (one that came to replace it, before its record) goes on.
    std::optional<std::string> sid;
    // A known session renamed onto the identity by the record that ends this member (its
    // rename is the next input): a stream it opened under the identity before that record
    // goes on.
    std::optional<std::string> successor;
};
// The first record of a session: a stream it opened before, stamped under another
// identity, lasts only while that identity and the session stay; a stream of its
// identity that another session opened ends.
struct ParticipantJoined {
    std::string identity;
    std::string sid;
};
struct Shutdown {};
}  // namespace incoming_input

using IncomingStreamInput =
    std::variant<incoming_input::HeaderIn, incoming_input::ChunkIn, incoming_input::TrailerIn,
                 incoming_input::ParticipantDisconnected, incoming_input::ParticipantJoined, incoming_input::Shutdown>;

namespace incoming_event {
struct TextStreamOpened {
    TextStreamReader reader;
    std::string sender;
    std::shared_ptr<const FollowedSender> sender_mark;
    std::optional<std::string> sender_sid;
    bool sender_sid_held_elsewhere = false;
};
struct ByteStreamOpened {
    ByteStreamReader reader;
    std::string sender;
};
struct StreamClosed {
    std::string stream_id, sender, topic;
};
// A stream's header as it came, told before the stream itself; also for a header that
// opens no stream.
struct HeaderReceived {
    Header header;
    std::string sender;
    std::shared_ptr<StreamCharge> held;  // as a chunk notice's, for the header's texts and inline content
};
struct ChunkReceived {
    Chunk chunk;
    std::string sender;
    std::optional<std::string> topic;
    // Counts the copy of the chunk against the total until the notice's last holder
    // lets it go; pass it on with the chunk.
    std::shared_ptr<StreamCharge> held;
};
struct TrailerReceived {
    Trailer trailer;
    std::string sender;
    std::optional<std::string> topic;
    std::shared_ptr<StreamCharge> held;  // as a chunk notice's, for the trailer's reason and attributes
};
}  // namespace incoming_event

using IncomingStreamEvent =
    std::variant<incoming_event::TextStreamOpened, incoming_event::ByteStreamOpened, incoming_event::StreamClosed,
                 incoming_event::ChunkReceived, incoming_event::TrailerReceived, incoming_event::HeaderReceived>;
static_assert(sizeof(IncomingStreamEvent) <= kIncomingNoticeRecordBytes, "a notice weighs at least its record");
static_assert(sizeof(ChunkItem) <= kIncomingPieceRecordBytes, "a piece weighs at least its record");

// The manager's state; the task below owns it. `handle` takes one input to its end.
class IncomingStreamManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    IncomingStreamManager(base::ChannelSender<IncomingStreamEvent> events, IncomingStreamLimits limits,
                          Clock clock = {});
    ~IncomingStreamManager();
    IncomingStreamManager(IncomingStreamManager&&) noexcept;

    // False after Shutdown.
    bool handle(IncomingStreamInput input);
    // Closes every stream that has had no header, chunk or trailer for the idle time.
    void expire_idle();
    // When the next stream would become idle; nothing when none is open.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_expiry() const;
    void abort_all(const std::string& reason);
    [[nodiscard]] std::size_t open_streams() const;
    // The bytes that all streams hold now.
    [[nodiscard]] std::uint64_t held_bytes() const;

private:
    struct OpenStream;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct IncomingStreamParts {
    IncomingStreamManager manager;
    base::ChannelSender<IncomingStreamInput> input;
    base::ChannelReceiver<IncomingStreamInput> input_rx;
    base::ChannelReceiver<IncomingStreamEvent> events;
};

// The room option `incoming_stream_max_payload` goes in `max_payload` (5,000,000,000
// bytes when unset).
IncomingStreamParts incoming_stream_manager_new(std::optional<std::uint64_t> max_payload,
                                                IncomingStreamLimits limits = {});

// The manager's task: one input at a time until Shutdown or the end of its input.
boost::asio::awaitable<void> data_stream_incoming_task(IncomingStreamManager manager,
                                                       base::ChannelReceiver<IncomingStreamInput> input);

// Offers one input; "internal error" once the task has ended.
[[nodiscard]] std::expected<void, StreamError> data_stream_incoming_send(
    const base::ChannelSender<IncomingStreamInput>& input, IncomingStreamInput message);

}  // namespace oru::room::data_stream
