#include "oru/room/data_stream/outgoing.hpp"

#include "async_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace oru::room::data_stream {
namespace {

namespace asio = boost::asio;

// Remote participants by identity: client protocol and capabilities.
struct Directory final : ParticipantDirectory {
    std::map<std::string, std::pair<std::int32_t, std::vector<std::uint8_t>>> participants;
    // An identity that is not in the map reads as protocol 0, and below as having no capabilities.
    // The "destination has left" case relies on this: "gone" is looked up here and the stream
    // falls back to plain chunks.
    std::int32_t participant_client_protocol(const std::string& identity) const override {
        auto it = participants.find(identity);
        return it == participants.end() ? 0 : it->second.first;
    }
    std::vector<std::uint8_t> participant_capabilities(const std::string& identity) const override {
        auto it = participants.find(identity);
        return it == participants.end() ? std::vector<std::uint8_t>{} : it->second.second;
    }
    std::vector<std::string> remote_participant_identities() const override {
        std::vector<std::string> out;
        for (const auto& [identity, _] : participants) out.push_back(identity);
        return out;
    }
};

std::shared_ptr<Directory> directory_of(
    std::map<std::string, std::pair<std::int32_t, std::vector<std::uint8_t>>> participants) {
    auto d = std::make_shared<Directory>();
    d->participants = std::move(participants);
    return d;
}

const std::vector<std::uint8_t> kDeflate{kCapCompressionDeflateRaw};

TextStreamOptions on_topic(std::string topic) {
    TextStreamOptions options;
    options.topic = std::move(topic);
    return options;
}

// One send against a packet task that records the batch and answers `reply` (none:
// the task drops the batch unanswered).
struct Sent {
    std::expected<TextStreamInfo, StreamError> result;
    std::vector<proto::DataPacket> packets;
};

// The taker waits for a batch, so this suits only sends that get as far as queuing one: the
// manager owns the sending half and keeps the channel open. A send refused earlier, like the
// oversized header in Failures, needs its own channel.
Sent send(std::shared_ptr<const ParticipantDirectory> directory, std::string_view text, TextStreamOptions options,
          std::optional<bool> reply = true) {
    asio::io_context ioc;
    auto [tx, rx] = base::make_channel<PacketBatch>();
    OutgoingStreamManager manager{std::move(tx), std::move(directory)};
    auto sending = test::start(ioc, outgoing_send_text(manager, text, std::move(options)));
    // The expected needs some value before the send has finished; this one is overwritten below
    // before anything is returned. `out` also has to exist before the taker starts, as the taker
    // writes into its packets.
    Sent out{std::unexpected(StreamError::of(StreamError::Kind::Internal)), {}};
    // The lambda captures nothing and takes what it needs as parameters. The closure is a
    // temporary that dies at the end of this statement, while parameters live on in the coroutine
    // frame; captures would dangle once the coroutine resumed.
    auto taking = test::start(ioc,
                              [](base::ChannelReceiver<PacketBatch>& batches, std::optional<bool> reply,
                                 std::vector<proto::DataPacket>& packets) -> asio::awaitable<void> {
                                  auto batch = co_await batches.receive();
                                  if (!batch) co_return;
                                  packets = std::move(batch->packets);
                                  // With no reply chosen, the batch goes out of scope with its
                                  // reply half unused, which is how the sender comes to see a
                                  // dropped batch.
                                  if (reply) (void)std::move(batch->reply).send(*reply);
                              }(rx, reply, out.packets));
    // The send cannot finish before its batch is answered or dropped, so the taker is driven to
    // its end first.
    test::drive(ioc, taking);
    out.result = test::drive(ioc, sending);
    return out;
}

// std::get throws when the packet holds another kind, so a packet out of place fails the test. The
// reference points into the packet, which must outlive it.
const proto::Header& header_of(const proto::DataPacket& p) { return std::get<proto::Header>(p.value); }
const proto::Chunk& chunk_of(const proto::DataPacket& p) { return std::get<proto::Chunk>(p.value); }

std::string inflate(const Bytes& compressed) {
    RawInflater inflater;
    Bytes out;
    // An EXPECT, since the ASSERT macros return void and cannot be used here. After a failure the
    // partial output is still returned, and the caller's comparison runs on it.
    EXPECT_TRUE(inflater.feed(compressed, out, 1 << 24));
    return std::string(out.begin(), out.end());
}

// The stream's shape for each kind of recipient set: one inline header, or header,
// chunks and trailer; compressed or not.
struct ShapeCase {
    const char* name;
    std::map<std::string, std::pair<std::int32_t, std::vector<std::uint8_t>>> participants;
    // Empty means the whole room. When names are given, only those participants count towards the
    // choice of shape.
    std::vector<std::string> destinations;
    std::string text;
    // Unset leaves the choice to the sender; false forbids compression even where every recipient
    // could take it.
    std::optional<bool> compress;
    std::vector<std::string> attached;
    bool inline_packet;
    CompressionType compression;
    // An empty list in a chunked case means a header and a trailer with nothing between, as for
    // the empty text sent to protocol 1.
    std::vector<std::size_t> chunk_sizes;  // chunked streams only
};

TEST(OutgoingSendText, TheStreamTakesTheShapeItsRecipientsAllow) {
    const std::string letters(100000, 'a');
    // Neighbouring rows differ in what decides the shape. Protocol 1 rows advertise deflate and
    // still get plain chunks, so the capability alone is not enough. Protocol 2 rows go inline
    // unless a stream id is attached, and one recipient without deflate turns compression off for
    // all. In an empty room nobody limits the choice, so 100000 letters go compressed in one
    // packet.
    const std::vector<ShapeCase> cases = {
        {"empty text, protocol 2", {{"b", {2, {}}}}, {}, "", {}, {}, true, CompressionType::None, {}},
        {"empty text, protocol 1", {{"b", {1, {}}}}, {}, "", {}, {}, false, CompressionType::None, {}},
        {"15000 letters, protocol 1",
         {{"b", {1, kDeflate}}},
         {},
         std::string(15000, 'x'),
         {},
         {},
         false,
         CompressionType::None,
         {15000}},
        {"15001 letters, protocol 1",
         {{"b", {1, kDeflate}}},
         {},
         std::string(15001, 'x'),
         {},
         {},
         false,
         CompressionType::None,
         {15000, 1}},
        {"attached stream id", {{"b", {2, {}}}}, {}, "short", {}, {"other"}, false, CompressionType::None, {5}},
        {"one recipient without deflate",
         {{"b", {2, kDeflate}}, {"c", {2, {}}}},
         {},
         letters.substr(0, 1000),
         {},
         {},
         true,
         CompressionType::None,
         {}},
        {"repeated letters, all take deflate",
         {{"b", {2, kDeflate}}},
         {},
         letters,
         {},
         {},
         true,
         CompressionType::DeflateRaw,
         {}},
        {"compress false",
         {{"b", {2, kDeflate}}},
         {},
         letters.substr(0, 5000),
         false,
         {},
         true,
         CompressionType::None,
         {}},
        {"no gain from compressing", {{"b", {2, kDeflate}}}, {}, "q7", {}, {}, true, CompressionType::None, {}},
        {"nobody in the room", {}, {}, letters, {}, {}, true, CompressionType::DeflateRaw, {}},
        {"destination has left",
         {{"b", {2, kDeflate}}},
         {"gone"},
         letters.substr(0, 20000),
         {},
         {},
         false,
         CompressionType::None,
         {15000, 5000}},
        {"destination named, others ignored",
         {{"b", {2, kDeflate}}, {"c", {1, {}}}},
         {"b"},
         letters,
         {},
         {},
         true,
         CompressionType::DeflateRaw,
         {}},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message. A failed ASSERT below ends the whole test, so
        // later rows are then not tried.
        SCOPED_TRACE(c.name);
        TextStreamOptions options;
        options.topic = "t";
        options.destination_identities = c.destinations;
        options.compress = c.compress;
        options.attached_stream_ids = c.attached;
        auto sent = send(directory_of(c.participants), c.text, options);
        ASSERT_TRUE(sent.result) << sent.result.error().display();
        ASSERT_FALSE(sent.packets.empty());
        const auto& header = header_of(sent.packets.front());
        // The length is that of the original text even when compressed: 100000 for the repeated
        // letters, however few bytes are carried.
        EXPECT_EQ(header.total_length, c.text.size());
        EXPECT_EQ(header.compression, static_cast<std::int32_t>(c.compression));
        EXPECT_EQ(header.mime_type, "text/plain");
        for (const auto& p : sent.packets) EXPECT_EQ(p.destination_identities, c.destinations);
        if (c.inline_packet) {
            ASSERT_EQ(sent.packets.size(), 1u);
            ASSERT_TRUE(header.inline_content);
            Bytes content = *header.inline_content;
            EXPECT_EQ(c.compression == CompressionType::DeflateRaw ? inflate(content)
                                                                   : std::string(content.begin(), content.end()),
                      c.text);
            if (c.compression == CompressionType::DeflateRaw) {
                EXPECT_LT(content.size(), c.text.size());
            }
        } else {
            EXPECT_FALSE(header.inline_content);
            // The two extra packets are the header and the trailer: chunk sizes {15000, 1} make
            // four packets, with chunk i at position i + 1.
            ASSERT_EQ(sent.packets.size(), c.chunk_sizes.size() + 2);
            std::string joined;
            for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
                const auto& chunk = chunk_of(sent.packets[i + 1]);
                EXPECT_EQ(chunk.chunk_index, i);
                EXPECT_EQ(chunk.stream_id, header.stream_id);
                EXPECT_EQ(chunk.content.size(), c.chunk_sizes[i]);
                joined.append(chunk.content.begin(), chunk.content.end());
            }
            EXPECT_EQ(joined, c.text);
            const auto& trailer = std::get<proto::Trailer>(sent.packets.back().value);
            EXPECT_EQ(trailer.stream_id, header.stream_id);
            EXPECT_EQ(trailer.reason, "");
        }
        EXPECT_EQ(sent.result->id, header.stream_id);
        EXPECT_EQ(sent.result->total_length, c.text.size());
    }
}

TEST(OutgoingSendText, ACompressedStreamTooBigToGoInlineIsChunkedFromTheCompressedBytes) {
    // Text that compresses, but not under one packet: pseudo-random lines.
    std::string text;
    std::uint32_t x = 7;
    while (text.size() < 300000) {
        // Unsigned arithmetic wraps modulo 2^32, so every run builds the same text, beginning
        // "3429651764 ". Ten such digits carry about 33 bits in 11 bytes: deflate gains something,
        // but stays far above one packet for 300000 bytes.
        x = x * 1103515245 + 12345;
        text += std::to_string(x) + " ";
    }
    auto sent = send(directory_of({{"b", {2, kDeflate}}}), text, on_topic("t"));
    ASSERT_TRUE(sent.result);
    const auto& header = header_of(sent.packets.front());
    ASSERT_EQ(header.compression, static_cast<std::int32_t>(CompressionType::DeflateRaw));
    EXPECT_FALSE(header.inline_content);
    Bytes compressed;
    for (std::size_t i = 1; i + 1 < sent.packets.size(); ++i) {
        const auto& chunk = chunk_of(sent.packets[i]);
        EXPECT_EQ(chunk.chunk_index, i - 1);
        // Only the last chunk may be short. With five packets the chunks are 1 to 3, and the full
        // size is required of 1 and 2.
        if (i + 2 < sent.packets.size()) {
            EXPECT_EQ(chunk.content.size(), kStreamChunkSize);
        }
        compressed.insert(compressed.end(), chunk.content.begin(), chunk.content.end());
    }
    EXPECT_LT(compressed.size(), text.size());
    // The chunks are slices of one deflate stream, so they are joined before inflating; a single
    // chunk need not inflate on its own.
    EXPECT_EQ(inflate(compressed), text);
}

TEST(OutgoingSendText, NoChunkSplitsACharacter) {
    // Byte 15000 falls inside a three-byte character.
    std::string text(14999, 'a');
    text += "\xE2\x82\xAC";
    text += "tail";
    auto sent = send(directory_of({{"b", {1, {}}}}), text, on_topic("t"));
    ASSERT_TRUE(sent.result);
    ASSERT_EQ(sent.packets.size(), 4u);
    EXPECT_EQ(chunk_of(sent.packets[1]).content.size(), 14999u);
    // The character takes bytes 14999 to 15001, so the first chunk stops at 14999 and the whole
    // character moves on: 3 bytes plus the 4 of "tail".
    EXPECT_EQ(chunk_of(sent.packets[2]).content.size(), 7u);
}

TEST(OutgoingSendText, TheOptionsReachTheHeaderAndTheSenderEveryPacket) {
    TextStreamOptions options;
    options.topic = "chat";
    options.id = "fixed-id";
    options.reply_to_stream_id = "earlier";
    options.attached_stream_ids = {"a1"};
    options.version = 3;
    options.generated = true;
    options.operation_type = OperationType::Update;
    options.attributes = {{"k", "v"}};
    options.sender_identity = "agent";
    auto sent = send(directory_of({{"b", {2, kDeflate}}}), "hello", options);
    ASSERT_TRUE(sent.result);
    // Header, one chunk and trailer: the attached stream id keeps even "hello" from going inline.
    ASSERT_EQ(sent.packets.size(), 3u);
    for (const auto& p : sent.packets) EXPECT_EQ(p.participant_identity, "agent");
    const auto& header = header_of(sent.packets.front());
    EXPECT_EQ(header.stream_id, "fixed-id");
    EXPECT_EQ(header.topic, "chat");
    EXPECT_EQ(header.attributes.at("k"), "v");
    EXPECT_GT(header.timestamp, 1600000000000);  // milliseconds since the epoch
    ASSERT_TRUE(std::holds_alternative<proto::TextHeader>(header.content_header));
    const auto& text = std::get<proto::TextHeader>(header.content_header);
    EXPECT_EQ(text.operation_type, static_cast<std::int32_t>(OperationType::Update));
    EXPECT_EQ(text.version, 3);
    EXPECT_EQ(text.reply_to_stream_id, "earlier");
    EXPECT_EQ(text.attached_stream_ids, std::vector<std::string>{"a1"});
    EXPECT_TRUE(text.generated);
    EXPECT_EQ(sent.result->id, "fixed-id");
    EXPECT_EQ(sent.result->topic, "chat");

    // Without a sender identity the packets name none: the engine fills in its own.
    auto plain = send(directory_of({}), "hello", on_topic("t"));
    ASSERT_TRUE(plain.result);
    for (const auto& p : plain.packets) EXPECT_EQ(p.participant_identity, "");
}

TEST(OutgoingSendText, TheInlineLimitIsTheEncodedPacketLength) {
    // Grow the text until the one-packet form crosses 15000 encoded bytes: the last
    // length that fits goes inline, one more byte goes as chunks.
    auto directory = directory_of({{"b", {2, {}}}});
    auto options = on_topic("t");
    options.id = "fixed";
    std::size_t fits = 0;
    for (std::size_t n = 14900; n < 15000; ++n) {
        auto header = text_stream_header_new(options, "fixed", n, Bytes(n, 'z'), CompressionType::None);
        // Throughout this range the length prefixes stay two bytes long, so each letter adds
        // exactly one encoded byte. That is why the last length that fits must meet the limit
        // exactly, as checked below.
        if (header_packet_len(header_to_proto(header), {}) <= kMaxHeaderPacketBytes) fits = n;
    }
    ASSERT_GT(fits, 0u);
    auto header = text_stream_header_new(options, "fixed", fits, Bytes(fits, 'z'), CompressionType::None);
    EXPECT_EQ(header_packet_len(header_to_proto(header), {}), kMaxHeaderPacketBytes);
    EXPECT_EQ(send(directory, std::string(fits, 'z'), options).packets.size(), 1u);
    EXPECT_GT(send(directory, std::string(fits + 1, 'z'), options).packets.size(), 1u);
}

TEST(OutgoingSendText, TheCountedHeaderLengthIsTheEncodedOne) {
    // Around each step of the length prefixes (127/128, 16383/16384 bytes), with and
    // without destinations and attributes.
    auto options = on_topic("t");
    options.id = "fixed";
    for (std::size_t n : {0u, 1u, 100u, 127u, 128u, 129u, 16200u, 16383u, 16384u, 16385u}) {
        for (const auto& destinations : {std::vector<std::string>{}, std::vector<std::string>{"b", "a long name"}}) {
            auto header = text_stream_header_new(options, "fixed", n, Bytes(n, 'z'), CompressionType::None);
            auto wire = header_to_proto(header);
            // The attribute's length varies too, from an empty value (n of 0 or 16200) to 185
            // bytes (n of 16385), so its own prefixes change size as well.
            wire.attributes["k"] = std::string(n % 300, 'v');
            EXPECT_EQ(header_packet_len(wire, destinations),
                      proto::encode_DataPacket(header_packet_new(wire, destinations)).first.size())
                << n << " bytes, " << destinations.size() << " destinations";
        }
    }
}

TEST(OutgoingSendText, Failures) {
    // A header that cannot fit one packet even without content: nothing is sent.
    auto huge = on_topic(std::string(16000, 't'));
    asio::io_context ioc;
    auto [tx, rx] = base::make_channel<PacketBatch>();
    OutgoingStreamManager manager{tx, directory_of({})};
    auto too_large = test::run(ioc, outgoing_send_text(manager, "x", huge));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, StreamError::Kind::HeaderTooLarge);
    // The error is empty rather than closed because `tx` and the manager's copy of it are both
    // still alive.
    EXPECT_EQ(rx.try_receive().error(), base::ChannelError::empty);

    // The packet task reports a failed packet.
    auto failed = send(directory_of({}), "x", on_topic("t"), false);
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().kind, StreamError::Kind::SendFailed);

    // The task drops the batch without a reply, or is gone altogether.
    auto dropped = send(directory_of({}), "x", on_topic("t"), std::nullopt);
    ASSERT_FALSE(dropped.result);
    EXPECT_EQ(dropped.result.error().kind, StreamError::Kind::Internal);
    {
        // The receiver is moved into an inner block and destroyed at its closing brace, so the
        // send finds a channel with nobody at the other end.
        auto [gone_tx, gone_rx] = base::make_channel<PacketBatch>();
        { auto dead = std::move(gone_rx); }
        OutgoingStreamManager orphan{gone_tx, directory_of({})};
        auto internal = test::run(ioc, outgoing_send_text(orphan, "x", on_topic("t")));
        ASSERT_FALSE(internal);
        EXPECT_EQ(internal.error().kind, StreamError::Kind::Internal);
    }
}

TEST(OutgoingPacketTask, PublishesInOrderAndStopsAtTheFirstFailure) {
    asio::io_context ioc;
    auto [tx, rx] = base::make_channel<PacketBatch>();
    std::vector<std::pair<std::string, bool>> published;  // chunk stream id, keep-sender flag
    PublishPacket publish = [&](proto::DataPacket packet, bool keep) -> asio::awaitable<bool> {
        const auto& id = std::get<proto::Chunk>(packet.value).stream_id;
        // Recorded before the answer is given, so the failing packet shows up in the list too.
        published.emplace_back(id, keep);
        co_return id != "fail";
    };
    auto task = test::start(ioc, outgoing_packet_task(std::move(rx), publish));
    auto batch = [](std::vector<std::string> ids, std::string sender) {
        std::vector<proto::DataPacket> packets;
        for (auto& id : ids) {
            packets.push_back(chunk_packet_new(id, 0, {}, {}));
            packets.back().participant_identity = sender;
        }
        return packets;
    };
    // Queues one batch and waits for its reply; nullopt would mean that the task dropped the reply
    // half unanswered.
    auto outcome = [&](std::vector<proto::DataPacket> packets) {
        auto [reply_tx, reply_rx] = base::make_oneshot<bool>();
        EXPECT_TRUE(tx.send(PacketBatch{std::move(packets), std::move(reply_tx)}));
        auto got = test::run(ioc, [](base::OneshotReceiver<bool> r) -> asio::awaitable<std::optional<bool>> {
            auto v = co_await r.receive();
            if (!v) co_return std::nullopt;
            co_return *v;
        }(std::move(reply_rx)));
        return got;
    };
    // An empty batch counts as a success and publishes nothing.
    EXPECT_EQ(outcome({}), std::optional<bool>(true));
    EXPECT_EQ(outcome(batch({"a", "fail", "c"}, "")), std::optional<bool>(false));
    // A failure ends only its own batch: "c" is skipped, yet the task goes on to publish "d". The
    // flag is true there because that packet already names a sender.
    EXPECT_EQ(outcome(batch({"d"}, "someone")), std::optional<bool>(true));
    EXPECT_EQ(published, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"fail", false}, {"d", true}}));
    // The task runs until its channel closes, so this has to come before driving it to the end.
    tx.close();
    test::drive(ioc, task);
}

}  // namespace
}  // namespace oru::room::data_stream
