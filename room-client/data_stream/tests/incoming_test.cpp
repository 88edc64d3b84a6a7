#include "oru/room/data_stream/incoming.hpp"

#include "async_support.hpp"
#include "resident_memory.hpp"
#include "oru/base/log_limit.hpp"

#include "../../rtc_engine/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace oru::room::data_stream {
namespace {

namespace in = incoming_input;
namespace ev = incoming_event;
using K = StreamError::Kind;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Fixture {
    boost::asio::io_context ioc;
    std::chrono::steady_clock::time_point now{};
    std::optional<IncomingStreamManager> manager;  // made before the events, by make()
    base::ChannelReceiver<IncomingStreamEvent> events;

    explicit Fixture(IncomingStreamLimits limits = {}) : events(make(limits)) {}

    base::ChannelReceiver<IncomingStreamEvent> make(IncomingStreamLimits limits) {
        auto [tx, rx] = base::make_channel<IncomingStreamEvent>();
        manager.emplace(std::move(tx), limits, [this] { return now; });
        return std::move(rx);
    }

    void header(std::string id, std::string sender = "alice", bool text = true,
                std::optional<std::uint64_t> total = std::nullopt, CompressionType compression = CompressionType::None,
                std::optional<Bytes> inline_content = std::nullopt, StringMap attributes = {}) {
        Header h;
        h.stream_id = std::move(id);
        h.topic = "t";
        h.total_length = total;
        h.compression = compression;
        h.inline_content = std::move(inline_content);
        h.attributes = std::move(attributes);
        if (text)
            h.content_header = TextHeader{};
        else
            h.content_header = ByteHeader{"file.bin"};
        manager->handle(in::HeaderIn{std::move(h), std::move(sender), EncryptionType::None});
    }
    void chunk(const std::string& id, std::uint64_t index, Bytes content, std::string sender = "alice",
               EncryptionType encryption = EncryptionType::None) {
        manager->handle(in::ChunkIn{Chunk{id, std::move(content), index, 0}, std::move(sender), encryption});
    }
    void trailer(const std::string& id, std::string reason = "", StringMap attributes = {},
                 std::string sender = "alice") {
        manager->handle(in::TrailerIn{Trailer{id, std::move(reason), std::move(attributes)}, std::move(sender),
                                      EncryptionType::None});
    }

    // The readers opened so far, in order; other events are counted.
    std::vector<TextStreamReader> text_readers;
    std::vector<ByteStreamReader> byte_readers;
    int closed = 0;
    std::vector<ev::HeaderReceived> headers_told;  // their copies let go of, as the other notices
    void drain() {
        for (;;) {
            auto e = events.try_receive();
            if (!e) return;
            if (auto* h = std::get_if<ev::HeaderReceived>(&*e)) {
                h->held.reset();
                headers_told.push_back(std::move(*h));
            } else if (auto* t = std::get_if<ev::TextStreamOpened>(&*e))
                text_readers.push_back(std::move(t->reader));
            else if (auto* b = std::get_if<ev::ByteStreamOpened>(&*e))
                byte_readers.push_back(std::move(b->reader));
            else if (std::holds_alternative<ev::StreamClosed>(*e))
                ++closed;
        }
    }

    // Every item the reader gets until the end: texts, or "!" and the error's text.
    std::vector<std::string> read_all(TextStreamReader& reader) {
        std::vector<std::string> out;
        for (;;) {
            auto item = test::run(ioc, reader.next_chunk());
            if (!item) return out;
            out.push_back(*item ? **item : "!" + item->error().display());
        }
    }
};

TEST(IncomingStreams, ChunksInOrderWithDuplicates) {
    Fixture f;
    f.header("s");
    f.chunk("s", 0, bytes("ab"));
    f.chunk("s", 1, bytes("c"));
    f.chunk("s", 1, bytes("X"));
    f.chunk("s", 2, bytes("d"));
    f.trailer("s", "", {{"k", "2"}});
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 1u);
    EXPECT_EQ(f.read_all(f.text_readers[0]), (std::vector<std::string>{"ab", "c", "d"}));
    EXPECT_EQ(f.text_readers[0].attributes_copy().at("k"), "2");
    EXPECT_EQ(f.text_readers[0].progress.borrow(), (StreamProgress{std::nullopt, 3, 4}));
    EXPECT_EQ(f.closed, 1);
}

TEST(IncomingStreams, StreamFailures) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> feed;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"missed chunk",
         [](Fixture& f) {
             f.header("s");
             f.chunk("s", 0, bytes("a"));
             f.chunk("s", 2, bytes("b"));
         },
         {"a", "!expected chunk index to be exactly one more than the previous"}},
        {"declared total above the limit",
         [](Fixture& f) { f.header("s", "alice", true, 101); },
         {"!stream payload exceeds maximum size"}},
        {"more than the declared total",
         [](Fixture& f) {
             f.header("s", "alice", true, 2);
             f.chunk("s", 0, bytes("abc"));
         },
         {"!read length exceeded total length specified in stream header"}},
        {"incomplete",
         [](Fixture& f) {
             f.header("s", "alice", true, 10);
             f.chunk("s", 0, bytes("12345678"));
             f.trailer("s");
         },
         {"12345678", "!stream data is incomplete"}},
        {"abnormal end",
         [](Fixture& f) {
             f.header("s");
             f.trailer("s", "x");
         },
         {"!stream closed abnormally: x"}},
        {"encryption mismatch",
         [](Fixture& f) {
             f.header("s");
             f.chunk("s", 0, bytes("a"), "alice", EncryptionType::Gcm);
         },
         {"!encryption type mismatch: expected None, received Gcm"}},
        {"sender over the limit without a declared total",
         [](Fixture& f) {
             f.header("s");
             for (int i = 0; i < 20; ++i) f.chunk("s", static_cast<std::uint64_t>(i), Bytes(30, 'z'));
         },
         {std::string(30, 'z'), std::string(30, 'z'), std::string(30, 'z'), "!stream payload exceeds maximum size"}},
    };
    for (const auto& c : cases) {
        Fixture f(IncomingStreamLimits{.max_payload = 100});
        c.feed(f);
        f.drain();
        ASSERT_EQ(f.text_readers.size(), 1u) << c.name;
        EXPECT_EQ(f.read_all(f.text_readers[0]), c.items) << c.name;
        EXPECT_EQ(f.manager->open_streams(), 0u) << c.name;
    }
}

TEST(IncomingStreams, CompressedTextKeepsCharactersWhole) {
    std::string text = "h\xC3\xA9llo w\xE2\x82\xACrld";
    auto packed = *deflate_raw(text);
    Fixture f;
    f.header("z", "alice", true, text.size(), CompressionType::DeflateRaw);
    // Feed the compressed bytes one at a time: the output splits characters anywhere.
    for (std::size_t i = 0; i < packed.size(); ++i) f.chunk("z", i, Bytes{packed[i]});
    f.trailer("z");
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 1u);
    std::string joined;
    for (const auto& piece : f.read_all(f.text_readers[0])) {
        ASSERT_NE(piece.front(), '!') << piece;
        EXPECT_EQ(utf8_valid_prefix(piece).valid, piece.size());
        joined += piece;
    }
    EXPECT_EQ(joined, text);
}

TEST(IncomingStreams, CompressedTextWithInvalidBytesFails) {
    auto packed = *deflate_raw("good\xFF\xFE more");
    Fixture f;
    f.header("z", "alice", true, std::nullopt, CompressionType::DeflateRaw);
    f.chunk("z", 0, packed);
    f.drain();
    auto items = f.read_all(f.text_readers[0]);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with("!UTF-8 decoding error: ")) << items[0];
    EXPECT_EQ(f.manager->open_streams(), 0u);
}

TEST(IncomingStreams, BytesAfterTheEndOfACompressedStreamFailItButNotInlineContent) {
    auto packed = *deflate_raw("all of it");
    // In the chunk that ends the compressed data, and in a chunk after it.
    auto tail = packed;
    tail.push_back(0x42);
    for (int later : {0, 1}) {
        SCOPED_TRACE(later);
        Fixture f;
        f.header("z", "alice", false, std::nullopt, CompressionType::DeflateRaw);
        if (later) {
            f.chunk("z", 0, packed);
            f.chunk("z", 1, Bytes{0x42});
        } else {
            f.chunk("z", 0, tail);
        }
        // Without the failure the trailer would end the stream as a whole one.
        f.trailer("z");
        f.drain();
        ASSERT_EQ(f.byte_readers.size(), 1u);
        std::optional<StreamError> failure;
        for (;;) {
            auto item = test::run(f.ioc, f.byte_readers[0].next_chunk());
            if (!item) break;
            if (!*item) {
                failure = item->error();
                break;
            }
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, K::Decompression);
        EXPECT_EQ(f.manager->open_streams(), 0u);
    }
    // Inline content is read to the end of its compressed data; what follows is not read.
    Fixture f;
    f.header("i", "alice", true, 9, CompressionType::DeflateRaw, tail);
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 1u);
    EXPECT_EQ(f.read_all(f.text_readers[0]), (std::vector<std::string>{"all of it"}));
}

TEST(IncomingStreams, InflationStopsAtTheLimit) {
    auto bomb = *deflate_raw(std::string(4 * 1024 * 1024, '\0'));  // a few kilobytes that inflate to 4 MiB
    ASSERT_LT(bomb.size(), 15000u);
    for (bool inline_content : {false, true}) {
        Fixture f(IncomingStreamLimits{.max_payload = 64 * 1024});
        if (inline_content) {
            f.header("b", "alice", false, std::nullopt, CompressionType::DeflateRaw, bomb);
        } else {
            f.header("b", "alice", false, std::nullopt, CompressionType::DeflateRaw);
            f.chunk("b", 0, bomb);
        }
        f.drain();
        ASSERT_EQ(f.byte_readers.size(), 1u);
        auto item = test::run(f.ioc, f.byte_readers[0].next_chunk());
        ASSERT_TRUE(item && !*item);
        EXPECT_EQ(item->error().kind, K::PayloadTooLarge);
    }
}

TEST(IncomingStreams, InlineContent) {
    Fixture f;
    f.header("i", "alice", true, 5, CompressionType::DeflateRaw, *deflate_raw("hello"));
    f.header("e", "alice", true, 0, CompressionType::None, Bytes{});
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 2u);
    EXPECT_EQ(f.read_all(f.text_readers[0]), (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(f.read_all(f.text_readers[1]).empty());
    EXPECT_EQ(f.text_readers[1].progress.borrow(), (StreamProgress{0, 0, 0}));
    EXPECT_EQ(f.manager->open_streams(), 0u);
}

TEST(IncomingStreams, HeadersThatOpenNothing) {
    Fixture f(IncomingStreamLimits{.max_open_streams_per_sender = 2});
    f.header("u", "alice", true, std::nullopt, CompressionType::Unrecognized);
    Header bare;
    bare.stream_id = "none";
    f.manager->handle(in::HeaderIn{bare, "alice", EncryptionType::None});
    f.header("a");
    f.header("a", "bob");  // the id is taken, whoever sends it
    f.header("b");
    f.header("c");         // a third open stream from alice is refused
    f.header("d", "bob");  // bob has his own allowance
    f.header("i", "alice", true, std::nullopt, CompressionType::None, Bytes{'h', 'i'});  // inline: opens and closes
    f.drain();
    EXPECT_EQ(f.text_readers.size(), 4u);
    EXPECT_EQ(f.manager->open_streams(), 3u);
    // Every header is told, whole (inline content too), also those that opened nothing.
    std::vector<std::string> told;
    for (const auto& h : f.headers_told) told.push_back(h.header.stream_id + " from " + h.sender);
    EXPECT_EQ(told, (std::vector<std::string>{"u from alice", "none from alice", "a from alice", "a from bob",
                                              "b from alice", "c from alice", "d from bob", "i from alice"}));
    ASSERT_EQ(f.headers_told.size(), 8u);
    EXPECT_EQ(f.headers_told[7].header.inline_content, (Bytes{'h', 'i'}));
}

TEST(IncomingStreams, UnreadPiecesAreBounded) {
    Fixture f(IncomingStreamLimits{.max_queued_pieces = 8});
    f.header("q");
    for (std::uint64_t i = 0; i < 100; ++i) f.chunk("q", i, {});
    f.drain();
    EXPECT_EQ(f.manager->open_streams(), 0u);
    auto items = f.read_all(f.text_readers[0]);
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items.back(), "!stream closed abnormally: too many pieces wait for the reader");
}

// The error of a stream refused because what incoming streams hold unread, in all or
// from its sender, has no room for its next piece.
const std::string kRoomFull = "!stream closed abnormally: incoming streams hold too much unread data";
const std::string kSenderFull = "!stream closed abnormally: the sender's streams hold too much unread data";

// What every byte reader that nobody has read yet holds: its bytes, and how many of
// them ended because the total had no room left.
struct Held {
    std::uint64_t bytes = 0;
    int too_large = 0;
};
Held read_every_byte_reader(Fixture& f) {
    Held out;
    for (auto& reader : f.byte_readers) {
        for (;;) {
            auto item = test::run(f.ioc, reader.next_chunk());
            if (!item) break;
            if (*item) {
                out.bytes += (*item)->size();
            } else {
                out.too_large += "!" + item->error().display() == kRoomFull;
                break;
            }
        }
    }
    return out;
}

TEST(IncomingStreams, AFloodFromManySendersHoldsNoMoreThanTheTotalBound) {
    constexpr std::uint64_t bound = 1024 * 1024;
    const Bytes piece(64 * 1024, 0x5a);
    auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
    struct Case {
        const char* name;
        std::function<void(Fixture&)> flood;
    };
    const Case cases[] = {
        {"plain chunks from sixteen senders",
         [&](Fixture& f) {
             for (int sender = 0; sender < 16; ++sender)
                 for (int n = 0; n < 2; ++n) {
                     const auto id = "s" + std::to_string(sender) + "-" + std::to_string(n);
                     f.header(id, "p" + std::to_string(sender), false);
                     for (std::uint64_t i = 0; i < 8; ++i) f.chunk(id, i, piece, "p" + std::to_string(sender));
                 }
         }},
        {"compressed pieces that inflate to far more than they weigh",
         [&](Fixture& f) {
             auto packed = *deflate_raw(zeros(50 * 256 * 1024));
             f.header("z", "alice", false, std::nullopt, CompressionType::DeflateRaw);
             const auto step = packed.size() / 50 + 1;
             for (std::size_t at = 0, i = 0; at < packed.size(); at += step, ++i)
                 f.chunk("z", i,
                         Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at),
                               packed.begin() + static_cast<std::ptrdiff_t>(std::min(packed.size(), at + step))));
         }},
        {"inline bombs, each closed at once",
         [&](Fixture& f) {
             auto bomb = *deflate_raw(zeros(512 * 1024));
             for (int i = 0; i < 20; ++i)
                 f.header("i" + std::to_string(i), "alice", false, std::nullopt, CompressionType::DeflateRaw, bomb);
         }},
    };
    for (const auto& c : cases) {
        Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
        c.flood(f);
        f.drain();
        EXPECT_LE(f.manager->held_bytes(), bound) << c.name;
        f.manager->abort_all("flood over");  // the readers then end after what they hold
        auto held = read_every_byte_reader(f);
        EXPECT_LE(held.bytes, bound) << c.name;
        EXPECT_GE(held.too_large, 1) << c.name;
        // Readers that are done give their share back: a new stream is served again.
        f.byte_readers.clear();
        EXPECT_EQ(f.manager->held_bytes(), 0u) << c.name;
        f.header("after", "carol", false);
        f.chunk("after", 0, piece, "carol");
        f.trailer("after", "", {}, "carol");
        f.drain();
        auto again = read_every_byte_reader(f);
        EXPECT_EQ(again.bytes, piece.size()) << c.name;
        EXPECT_EQ(again.too_large, 0) << c.name;
    }
}

using oru::test::reset_resident_peak;
using oru::test::resident_mib;

// One sender keeps streams open (nothing ends them while it sends within the idle
// time) carrying more than the whole total, and every piece is read as it comes: what
// the reader took no longer counts, so another participant's stream still arrives.
TEST(IncomingStreams, PiecesTakenByTheReaderNoLongerCountAgainstOtherSenders) {
    Fixture f;
    const Bytes piece(15'000, 0x5a);
    constexpr int kStreams = 5;
    for (int n = 0; n < kStreams; ++n) f.header("m" + std::to_string(n), "mallory", false);
    f.drain();
    ASSERT_EQ(f.byte_readers.size(), static_cast<std::size_t>(kStreams));
    std::uint64_t read = 0;
    for (std::uint64_t i = 0; i < 900; ++i)
        for (int n = 0; n < kStreams; ++n) {
            f.chunk("m" + std::to_string(n), i, piece, "mallory");
            f.drain();
            auto item = test::run(f.ioc, f.byte_readers[static_cast<std::size_t>(n)].next_chunk());
            ASSERT_TRUE(item && *item) << "stream " << n << " piece " << i;
            read += (*item)->size();
        }
    EXPECT_GT(read, kDefaultIncomingStreamsMaxHeldBytes);
    EXPECT_EQ(f.manager->open_streams(), static_cast<std::size_t>(kStreams));
    EXPECT_LT(f.manager->held_bytes(), 64u * 1024);  // the five headers, nothing of the data

    f.header("a", "alice", false, 150'000);
    for (std::uint64_t i = 0; i < 10; ++i) f.chunk("a", i, piece, "alice");
    f.trailer("a", "", {}, "alice");
    f.drain();
    ASSERT_EQ(f.byte_readers.size(), static_cast<std::size_t>(kStreams) + 1);
    auto whole = test::run(f.ioc, read_byte_stream_to_end(std::move(f.byte_readers.back())));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->size(), 150'000u);
}

// Nobody reads: each sender stops at its share of the total, with a reason that says
// so, and the others keep the rest. A stream that the total alone has no room for says
// that instead; pieces read give the room back.
TEST(IncomingStreams, ASenderWhoseDataNobodyReadsStopsAtItsShare) {
    constexpr std::uint64_t share = 256 * 1024, bound = 320 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound, .max_held_bytes_per_sender = share});
    const Bytes piece(64 * 1024, 0x5a);
    // Sends `count` pieces on a new stream, the room taking its events as they come;
    // the reader is left unread. Each chunk's notice counts too until the room takes it,
    // so a sender with room for four pieces can send two.
    const auto send = [&](const std::string& id, const std::string& sender, int count) {
        f.header(id, sender, false);
        for (int i = 0; i < count; ++i) {
            f.chunk(id, static_cast<std::uint64_t>(i), piece, sender);
            f.drain();
        }
        return f.byte_readers.size() - 1;
    };
    const auto items = [&](std::size_t reader) {
        std::vector<std::string> out;
        while (auto item = test::run(f.ioc, f.byte_readers[reader].next_chunk()))
            out.push_back(*item ? std::to_string((*item)->size()) : "!" + item->error().display());
        return out;
    };
    const auto mallory = send("m", "mallory", 8);
    EXPECT_LE(f.manager->held_bytes(), share);
    const auto extra = send("m2", "mallory", 1);  // her next stream finds her share full too
    const auto bob = send("b", "bob", 8);         // the total leaves him less than his share
    EXPECT_LE(f.manager->held_bytes(), bound);

    f.header("a", "alice", false, 1000);
    f.chunk("a", 0, Bytes(1000, 1), "alice");
    f.trailer("a", "", {}, "alice");
    f.drain();
    const auto alice = f.byte_readers.size() - 1;

    const std::vector<std::string> two{"65536", "65536"};
    EXPECT_EQ(items(mallory), (std::vector<std::string>{"65536", "65536", kSenderFull}));
    EXPECT_EQ(items(extra), (std::vector<std::string>{kSenderFull}));
    EXPECT_EQ(items(bob), (std::vector<std::string>{"65536", kRoomFull})) << "bob had less than his share";
    EXPECT_EQ(items(alice), (std::vector<std::string>{"1000"}));
    // Read, the pieces no longer count: mallory's new stream is served in full.
    const auto again = send("m3", "mallory", 2);
    f.trailer("m3", "", {}, "mallory");
    EXPECT_EQ(items(again), two);
}

// Senders that each stop at their share could still fill the total together with data
// nobody reads. The last eighth is kept for senders that hold little: past five such
// senders a sixth participant's ordinary stream still opens and is read, while a sender
// holding more than a little is held at the line.
TEST(IncomingStreams, SendersAtTheirShareTogetherLeaveRoomForOneWhoHoldsLittle) {
    constexpr std::uint64_t bound = 4 * 1024 * 1024, share = bound / 4;
    constexpr std::uint64_t line = bound - bound / 8, little = bound / 64;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound, .max_held_bytes_per_sender = share});
    const auto items = [&](ByteStreamReader& reader) {
        std::vector<std::string> out;
        while (auto item = test::run(f.ioc, reader.next_chunk()))
            out.push_back(*item ? std::to_string((*item)->size()) : "!" + item->error().display());
        return out;
    };
    // Each sends more than its share in pieces nobody reads, the room taking its events.
    const auto flood = [&](const std::string& who, const std::string& id) {
        f.header(id, who, false);
        for (std::uint64_t i = 0; i < share / (8 * 1024) + 8; ++i) {
            f.chunk(id, i, Bytes(8 * 1024, 0x5a), who);
            f.drain();
        }
    };
    for (int m = 0; m < 5; ++m) flood("mallory" + std::to_string(m), "m" + std::to_string(m));
    EXPECT_GT(f.manager->held_bytes(), line - 16 * 1024) << "the senders filled the total up to the line";
    EXPECT_LE(f.manager->held_bytes(), line + little);

    f.header("a", "alice", false, 16 * 1024);
    f.chunk("a", 0, Bytes(16 * 1024, 1), "alice");
    f.trailer("a", "", {}, "alice");
    f.drain();
    ASSERT_FALSE(f.byte_readers.empty());
    EXPECT_EQ(f.byte_readers.back().info.id, "a");
    EXPECT_EQ(items(f.byte_readers.back()), std::vector<std::string>{"16384"});
    // The first three stop at their share; mallory3, short of hers, and mallory4 stop
    // at the line.
    const auto last = [&](std::size_t reader) { return items(f.byte_readers[reader]).back(); };
    EXPECT_EQ(last(0), kSenderFull);
    EXPECT_EQ(last(3), kRoomFull);
    EXPECT_EQ(last(4), kRoomFull);
}

// Every piece a byte reader gets until its stream ends: sizes, or the error's text.
std::vector<std::string> byte_items(Fixture& f, ByteStreamReader& reader) {
    std::vector<std::string> out;
    while (auto item = test::run(f.ioc, reader.next_chunk()))
        out.push_back(*item ? std::to_string((*item)->size()) : "!" + item->error().display());
    return out;
}

// Eleven senders flood the room in turn with data nobody reads, the most any order
// lets them hold: the first three stop at their share, the fourth at the reserve's
// line, and the next seven at the little each may take past it. A newcomer still finds
// room for an ordinary stream. (A sender that holds its little below the line has
// none past it, so an order that starts with the small ones holds less.)
TEST(IncomingStreams, ElevenFloodingSendersLeaveANewcomerRoomForAStream) {
    constexpr std::uint64_t bound = 1024 * 1024, share = bound / 4, little = bound / 64;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound, .max_held_bytes_per_sender = share});
    // Three streams each, opened first while their headers find room, filled with pieces
    // as large as still fit, down to a byte.
    const auto flood = [&](const std::string& who) {
        const std::uint64_t sizes[] = {8192, 512, 1};
        for (int s = 0; s < 3; ++s) f.header(who + std::to_string(s), who, false);
        f.drain();
        for (int s = 0; s < 3; ++s) {
            const int closed = f.closed;
            for (std::uint64_t i = 0; f.closed == closed && i < share; ++i) {
                f.chunk(who + std::to_string(s), i, Bytes(sizes[s], 'm'), who);
                f.drain();
            }
        }
    };
    for (int m = 0; m < 11; ++m) flood("mallory" + std::to_string(m));
    EXPECT_GE(f.manager->held_bytes(), bound - little - 2048) << "the floods took all they could";

    const auto opened = f.byte_readers.size();
    f.header("a", "alice", false, 4096);
    f.chunk("a", 0, Bytes(4096, 1), "alice");
    f.trailer("a", "", {}, "alice");
    f.drain();
    ASSERT_EQ(f.byte_readers.size(), opened + 1);
    EXPECT_EQ(f.byte_readers.back().info.id, "a");
    EXPECT_EQ(byte_items(f, f.byte_readers.back()), std::vector<std::string>{"4096"});
}

// Around the line of the reserve, to the byte. A sender holding more than a
// sixty-fourth of the total may take it up to the line and not a byte past; one
// holding less may go on past it while it holds at most that sixty-fourth; and one
// stopped at the line may take more again once the others' pieces are read back under
// it.
TEST(IncomingStreams, TheReserveLineHoldsToTheByte) {
    constexpr std::uint64_t bound = 1024 * 1024, share = bound / 4;
    constexpr std::uint64_t line = bound - bound / 8, little = bound / 64;
    constexpr std::uint64_t piece = kIncomingPieceRecordBytes;
    struct Room {
        Fixture f{IncomingStreamLimits{.max_held_bytes = bound, .max_held_bytes_per_sender = share}};
        std::uint64_t next_index[5] = {};
        // Pat holds more than the little with a piece nobody reads (reader 0); four
        // fillers (readers 1 to 4), each below its share, hold the total up to `target`.
        explicit Room(std::uint64_t target) {
            f.header("p", "pat", false);
            f.chunk("p", 0, Bytes(20000, 'p'), "pat");
            for (int i = 1; i <= 4; ++i) f.header("f" + std::to_string(i), "filler" + std::to_string(i), false);
            f.drain();
            for (int i = 1; f.manager->held_bytes() < target; i = i % 4 + 1) {
                const auto left = target - f.manager->held_bytes();
                // Each piece's notice is told (and let go of) with room for the piece, or
                // finds no room and is not told, so the total lands on the target.
                const auto size = left >= 32768 ? 8192 : left >= 3 * (1024 + piece) ? 1024 : left - piece;
                if (!send("f" + std::to_string(i), "filler" + std::to_string(i), i, size)) {
                    ADD_FAILURE() << "a filler's piece found no room at " << f.manager->held_bytes();
                    return;
                }
            }
        }
        // True when the stream took the piece, false when it ended on it.
        bool send(const std::string& id, const std::string& sender, int stream, std::uint64_t size) {
            const int closed = f.closed;
            f.chunk(id, next_index[stream]++, Bytes(size, 'x'), sender);
            f.drain();
            return f.closed == closed;
        }
    };
    {
        SCOPED_TRACE("a sender above the little, at the line and one byte either side");
        for (const auto& [over, taken] : std::vector<std::pair<int, bool>>{{-1, true}, {0, true}, {1, false}}) {
            SCOPED_TRACE(over);
            Room room(line - 10000);
            ASSERT_EQ(room.f.manager->held_bytes(), line - 10000);
            room.next_index[0] = 1;
            EXPECT_EQ(room.send("p", "pat", 0, 10000 - piece + over), taken);
            EXPECT_EQ(room.f.manager->held_bytes(), taken ? line + over : line - 10000);
            if (!taken) {
                EXPECT_EQ(byte_items(room.f, room.f.byte_readers[0]).back(), kRoomFull);
            }
        }
    }
    {
        SCOPED_TRACE("a sender holding little, past the line, up to the little and one byte over");
        for (const auto& [over, taken] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}}) {
            SCOPED_TRACE(over);
            Room room(line);
            ASSERT_EQ(room.f.manager->held_bytes(), line);
            room.f.header("s", "sam", false);
            room.f.drain();
            ASSERT_EQ(room.f.byte_readers.size(), 6u) << "sam's header found room past the line";
            const auto own = room.f.manager->held_bytes() - line;
            EXPECT_EQ(room.send("s", "sam", 0, little - own - piece + over), taken);
            if (taken) {
                // Holding exactly the little, it takes nothing more.
                EXPECT_EQ(room.f.manager->held_bytes(), line + little);
                EXPECT_FALSE(room.send("s", "sam", 0, 1));
            }
            EXPECT_EQ(byte_items(room.f, room.f.byte_readers[5]).back(), kRoomFull);
        }
    }
    {
        SCOPED_TRACE("a sender stopped at the line, once pieces are read back under it");
        Room room(line);
        room.next_index[0] = 1;
        EXPECT_FALSE(room.send("p", "pat", 0, 1));
        // Two of filler1's pieces are read.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::run(room.f.ioc, room.f.byte_readers[1].next_chunk()));
        const auto read_back = line - room.f.manager->held_bytes();
        ASSERT_GE(read_back, 2 * 8192u);
        room.f.header("p2", "pat", false);
        room.f.drain();
        ASSERT_EQ(room.f.byte_readers.size(), 6u) << "pat's new stream found room under the line";
        const auto left = line - room.f.manager->held_bytes();
        room.next_index[0] = 0;
        EXPECT_TRUE(room.send("p2", "pat", 0, left - piece)) << "a piece up to the line";
        EXPECT_EQ(room.f.manager->held_bytes(), line);
        EXPECT_FALSE(room.send("p2", "pat", 0, 1)) << "and not a byte past it";
    }
}

// A renamed sender keeps one share: what its streams under the old identity still hold
// counts under the new one until the reader lets it go, while the old identity starts
// afresh for whoever holds it next.
TEST(IncomingStreams, ARenamedSenderKeepsOneShare) {
    constexpr std::uint64_t share = 64 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = 1 << 20, .max_held_bytes_per_sender = share});
    f.header("a", "ann", false);
    for (std::uint64_t i = 0; i < 6; ++i) {
        f.chunk("a", i, Bytes(8 * 1024, 1), "ann");
        f.drain();
    }
    ASSERT_EQ(f.byte_readers.size(), 1u);
    f.manager->handle(in::ParticipantDisconnected{"ann", "anna"});
    const auto stream = [&](const std::string& id, const std::string& sender) {
        f.header(id, sender, false);
        f.chunk(id, 0, Bytes(8 * 1024, 2), sender);
        f.trailer(id, "", {}, sender);
        f.drain();
        return byte_items(f, f.byte_readers.back());
    };
    EXPECT_EQ(stream("b", "anna"), std::vector<std::string>{kSenderFull}) << "a second share under the new identity";
    EXPECT_EQ(stream("c", "ann"), std::vector<std::string>{"8192"}) << "the old identity's holder is another member";
    // Once the old stream's pieces are read, the member has its share again.
    EXPECT_EQ(byte_items(f, f.byte_readers[0]).size(), 7u);
    EXPECT_EQ(stream("d", "anna"), std::vector<std::string>{"8192"});
}

// A stream that another session sent under the renamed member's old identity (one
// that replaces it, its record not come yet) goes on under that identity, and so does
// the count of what it holds: it stops at that identity's share, and the renamed
// member's new streams do not pay for it.
TEST(IncomingStreams, AStreamKeptUnderTheOldIdentityKeepsItsShareThere) {
    constexpr std::uint64_t share = 64 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = 1 << 20, .max_held_bytes_per_sender = share});
    const auto open = [&](const std::string& id, const std::string& sid) {
        Header h;
        h.stream_id = id;
        h.topic = "t";
        h.content_header = ByteHeader{"file.bin"};
        f.manager->handle(in::HeaderIn{std::move(h), "ann", EncryptionType::None, nullptr, sid});
    };
    open("own", "PA_a");
    open("replacing", "PA_n");
    for (std::uint64_t i = 0; i < 6; ++i) {
        f.chunk("replacing", i, Bytes(8 * 1024, 1), "ann");
        f.drain();
    }
    ASSERT_EQ(f.byte_readers.size(), 2u);
    ASSERT_EQ(f.manager->open_streams(), 2u);
    f.manager->handle(in::ParticipantDisconnected{"ann", "anna", "PA_a"});
    EXPECT_EQ(byte_items(f, f.byte_readers[0]),
              std::vector<std::string>{
                  "!stream closed abnormally: Participant ann changed its identity to anna in the middle of sending "
                  "data"});

    f.header("new", "anna", false);
    f.chunk("new", 0, Bytes(8 * 1024, 2), "anna");
    f.trailer("new", "", {}, "anna");
    f.drain();
    EXPECT_EQ(byte_items(f, f.byte_readers.back()), std::vector<std::string>{"8192"})
        << "the renamed member holds nothing of the kept stream";

    // Its next piece, with the chunk's notice, goes beyond its share: what it held before
    // the rename still counts there.
    for (std::uint64_t i = 6; i < 8; ++i) {
        f.chunk("replacing", i, Bytes(8 * 1024, 1), "ann");
        f.drain();
    }
    f.trailer("replacing", "", {}, "ann");
    std::vector<std::string> kept(6, "8192");
    kept.push_back(kSenderFull);
    EXPECT_EQ(byte_items(f, f.byte_readers[1]), kept) << "the kept stream still counts against its own share";
}

// A member's own stream sent under the identity it is renamed onto, before its record,
// goes on after the rename and goes on counting in that identity's share, beside what
// its streams under the old identity still hold: a new stream of the member stops at
// one share in all, whichever of its old identity's streams the rename ends or keeps.
// Once the pieces are read, the member has its whole share again.
TEST(IncomingStreams, ARenamedMembersStreamsOpenUnderItsNewIdentityKeepTheirShare) {
    constexpr std::uint64_t share = 64 * 1024;
    constexpr std::size_t piece = 8 * 1024;
    const struct {
        const char* what;
        std::uint64_t own_pieces;    // of its stream under the old identity, ended by the rename
        std::uint64_t early_pieces;  // of its stream under the new identity, kept
        bool replacing;              // another session's stream stays under the old identity
        std::vector<std::string> second;
    } cases[] = {
        // Four pieces held leave room for one more beside the second stream's header.
        {"only its early stream", 0, 4, false, {"8192", kSenderFull}},
        {"its early stream and its old identity's", 2, 2, false, {"8192", kSenderFull}},
        // What the ended stream holds, its header too, counts with the stream kept under
        // the old identity: one piece more than with its header here.
        {"another session keeps the old identity", 3, 4, true, {"8192", "8192", kSenderFull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(IncomingStreamLimits{.max_held_bytes = 1 << 20, .max_held_bytes_per_sender = share});
        const auto open = [&](const std::string& id, const std::string& sender, const std::string& sid,
                              bool held_elsewhere) {
            Header h;
            h.stream_id = id;
            h.topic = "t";
            h.content_header = ByteHeader{"file.bin"};
            f.manager->handle(in::HeaderIn{std::move(h), sender, EncryptionType::None, nullptr, sid, held_elsewhere});
        };
        const auto fill = [&](const std::string& id, const std::string& sender, std::uint64_t pieces) {
            for (std::uint64_t i = 0; i < pieces; ++i) {
                f.chunk(id, i, Bytes(piece, 1), sender);
                f.drain();
            }
        };
        // PA_a is held as ann; its early stream is stamped anna.
        open("own", "ann", "PA_a", false);
        open("early", "anna", "PA_a", true);
        if (c.replacing) open("replacing", "ann", "PA_n", false);
        fill("own", "ann", c.own_pieces);
        fill("early", "anna", c.early_pieces);
        f.drain();
        ASSERT_EQ(f.byte_readers.size(), c.replacing ? 3u : 2u);

        f.manager->handle(in::ParticipantDisconnected{"ann", "anna", "PA_a"});
        ASSERT_EQ(f.manager->open_streams(), c.replacing ? 2u : 1u) << "its early stream goes on";

        f.header("second", "anna", false);
        fill("second", "anna", 6);
        f.trailer("second", "", {}, "anna");
        f.drain();
        EXPECT_EQ(byte_items(f, f.byte_readers.back()), c.second);

        // Its old identity's ended stream and its early one are read.
        (void)byte_items(f, f.byte_readers[0]);
        for (std::uint64_t i = 0; i < c.early_pieces; ++i)
            ASSERT_TRUE(test::run(f.ioc, f.byte_readers[1].next_chunk()));
        f.header("third", "anna", false);
        fill("third", "anna", 4);
        f.trailer("third", "", {}, "anna");
        f.drain();
        EXPECT_EQ(byte_items(f, f.byte_readers.back()), std::vector<std::string>(4, "8192"))
            << "nothing read stays counted";
    }
}

// A member that leaves and comes back under the same identity, again and again, each
// time with data nobody reads, is held to the one share of that identity until its
// readers let go: a reconnecting member cannot take the room's whole bound from the
// others.
TEST(IncomingStreams, AMemberComingBackUnderItsIdentityWithItsDataUnreadKeepsToOneShare) {
    constexpr std::uint64_t share = 64 * 1024, bound = 1 << 20;
    constexpr std::size_t piece = 8 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound, .max_held_bytes_per_sender = share});
    const auto open = [&](const std::string& id, const std::string& sender, const std::string& sid, int pieces) {
        Header h;
        h.stream_id = id;
        h.topic = "t";
        h.content_header = ByteHeader{"file.bin"};
        f.manager->handle(in::HeaderIn{std::move(h), sender, EncryptionType::None, nullptr, sid});
        for (int i = 0; i < pieces; ++i) {
            f.chunk(id, static_cast<std::uint64_t>(i), Bytes(piece, 1), sender);
            f.drain();
        }
    };
    for (int round = 0; round < 8; ++round) {
        const auto sid = "PA_" + std::to_string(round);
        if (round > 0) f.manager->handle(in::ParticipantJoined{"mallory", sid});
        open("s" + std::to_string(round), "mallory", sid, 8);
        f.trailer("s" + std::to_string(round), "", {}, "mallory");
        f.drain();
        EXPECT_LE(f.manager->held_bytes(), share) << "round " << round;
        f.manager->handle(in::ParticipantDisconnected{"mallory", std::nullopt, sid});
        f.drain();
    }
    std::vector<std::vector<std::string>> mallory;
    for (auto& reader : f.byte_readers) mallory.push_back(byte_items(f, reader));
    ASSERT_FALSE(mallory.empty());
    EXPECT_EQ(mallory.front(), (std::vector<std::string>{"8192", "8192", "8192", "8192", "8192", "8192", kSenderFull}));
    for (std::size_t i = 1; i < mallory.size(); ++i)
        EXPECT_EQ(mallory[i], std::vector<std::string>{kSenderFull})
            << "a later comer finds the identity's share taken";
    open("b", "bob", "PA_b", 6);
    f.trailer("b", "", {}, "bob");
    f.drain();
    ASSERT_EQ(f.byte_readers.back().info.id, "b");
    EXPECT_EQ(byte_items(f, f.byte_readers.back()), std::vector<std::string>(6, "8192"))
        << "another member keeps its whole share";
}

// Inline content sent as it came is one set of bytes told twice, in the header's copy
// and as the stream's piece: it counts once against its sender's share, and stays
// counted until both the copy and the reader are let go of.
TEST(IncomingStreams, InlineContentCountsOnceAgainstItsSendersShare) {
    constexpr std::uint64_t share = 64 * 1024;
    struct Case {
        std::size_t size;
        std::string item;  // the piece's size, or the error
    };
    const std::vector<Case> cases{
        {10 * 1024, "10240"}, {16 * 1024, "16384"}, {24 * 1024, "24576"}, {28 * 1024, kSenderFull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Fixture f(IncomingStreamLimits{.max_held_bytes = 1 << 20, .max_held_bytes_per_sender = share});
        // Half the share is held by pieces nobody reads.
        f.header("fill", "mallory", false);
        for (std::uint64_t i = 0; i < 2; ++i) {
            f.chunk("fill", i, Bytes(16 * 1024, 1), "mallory");
            f.drain();
        }
        const auto before = f.manager->held_bytes();
        f.header("i", "mallory", false, std::nullopt, CompressionType::None, Bytes(c.size, 'x'));
        std::optional<ev::HeaderReceived> told;  // kept, as by an application that lags
        std::optional<ByteStreamReader> reader;
        while (auto e = f.events.try_receive()) {
            if (auto* h = std::get_if<ev::HeaderReceived>(&*e)) told = std::move(*h);
            if (auto* b = std::get_if<ev::ByteStreamOpened>(&*e)) reader = std::move(b->reader);
        }
        const bool fits = c.item != kSenderFull;
        // The header is told, whole, also when its copy finds no room beside its stream.
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->header.inline_content, Bytes(c.size, 'x'));
        // A stream whose header cannot be told beside it does not open.
        ASSERT_EQ(reader.has_value(), fits);
        if (!fits) {
            told.reset();
            EXPECT_EQ(f.manager->held_bytes(), before) << "nothing of the stream that did not open stays held";
            continue;
        }
        std::vector<std::string> items;
        while (auto item = test::run(f.ioc, reader->next_chunk()))
            items.push_back(*item ? std::to_string((*item)->size()) : "!" + item->error().display());
        EXPECT_EQ(items, std::vector<std::string>{c.item});
        EXPECT_GE(f.manager->held_bytes(), before + c.size) << "taken, the content is still in the copy";
        reader.reset();
        EXPECT_GE(f.manager->held_bytes(), before + c.size) << "the reader gone, the copy still holds it";
        told.reset();
        reader.reset();
        EXPECT_EQ(f.manager->held_bytes(), before);
    }
}

// A reader that gathers the whole stream keeps every piece, so what it took stays
// counted and the sender's share bounds it; one that lets each piece go reads it all.
TEST(IncomingStreams, PiecesGatheredToTheEndStayCounted) {
    constexpr std::uint64_t share = 256 * 1024;
    const Bytes piece(64 * 1024, 0x5a);
    for (bool to_end : {true, false}) {
        SCOPED_TRACE(to_end ? "read to the end" : "piece by piece");
        Fixture f(IncomingStreamLimits{.max_held_bytes_per_sender = share});
        f.header("s", "carol", false);
        f.drain();
        ASSERT_EQ(f.byte_readers.size(), 1u);
        std::optional<std::future<std::expected<Bytes, StreamError>>> whole;
        std::uint64_t taken = 0;
        if (to_end) whole = test::start(f.ioc, read_byte_stream_to_end(std::move(f.byte_readers[0])));
        for (std::uint64_t i = 0; i < 8; ++i) {
            f.chunk("s", i, piece, "carol");
            f.drain();
            if (to_end) {
                test::settle(f.ioc);
                continue;
            }
            auto item = test::run(f.ioc, f.byte_readers[0].next_chunk());
            ASSERT_TRUE(item && *item) << i;
            taken += (*item)->size();
        }
        f.trailer("s", "", {}, "carol");
        f.drain();
        if (!to_end) {
            EXPECT_EQ(taken, 8 * piece.size());
            continue;
        }
        auto result = test::drive(f.ioc, *whole);
        ASSERT_FALSE(result);
        EXPECT_EQ("!" + result.error().display(), kSenderFull);
        EXPECT_EQ(f.manager->held_bytes(), 0u);
    }
}

// One sender opens as many streams as it may, each of 15 MB in chunks of 15 KB, and
// nobody reads them: the reader holds the total bound, not the sum of the streams.
TEST(IncomingStreams, SixtyFourLargeStreamsFromOneSenderHoldNoMoreThanTheTotalBound) {
    Fixture f;
    const Bytes piece(15'000, 0x5a);
    const double before = resident_mib("VmRSS");
    reset_resident_peak();
    std::uint64_t most_held = 0;
    for (int n = 0; n < 64; ++n) {
        const auto id = "m" + std::to_string(n);
        f.header(id, "mallory", false, 15'000'000);
        for (std::uint64_t i = 0; i < 1000; ++i) {
            f.chunk(id, i, piece, "mallory");
            if (i % 100 == 99) f.drain();  // as the room takes its events, the readers left unread
        }
        f.trailer(id, "", {}, "mallory");
        most_held = std::max(most_held, f.manager->held_bytes());
    }
    f.drain();
    const double peak = resident_mib("VmHWM");
    std::printf(
        "[figure] 64 streams of 15 MB from one sender: at most %.1f MiB held by the streams, resident "
        "memory %.1f MiB at its peak (%.1f MiB before)\n",
        static_cast<double>(most_held) / (1024 * 1024), peak, before);
    EXPECT_LE(most_held, kDefaultIncomingStreamsMaxHeldBytes);
    if (peak >= 0) {
        EXPECT_LT(peak - before, 150.0) << "MiB taken by the flood";
    }
    // The readers the application drops give all of it back.
    f.byte_readers.clear();
    EXPECT_EQ(f.manager->held_bytes(), 0u);
}

// Every chunk is told to the room with a copy of it, also a chunk of a stream that is
// not open, and the room may take its events late: the copies count against the total
// with the readers' pieces, a chunk whose copy would pass it is not told, and the
// count goes back as the room lets the notices go.
TEST(IncomingStreams, ChunkNoticesCountAgainstTheTotalBound) {
    constexpr std::uint64_t bound = 1024 * 1024;
    const Bytes piece(64 * 1024, 0x5a);
    struct Case {
        const char* name;
        bool open;  // the chunks' stream is open (its reader unread) or was never opened
    };
    for (const auto& c : {Case{"a stream never opened", false}, Case{"an open stream nobody reads", true}}) {
        Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
        if (c.open) f.header("s", "mallory", false);
        for (std::uint64_t i = 0; i < 64; ++i) f.chunk("s", i, piece, "mallory");  // 4 MiB of chunks
        std::vector<ev::ChunkReceived> notices;
        std::uint64_t noticed = 0;
        std::optional<ByteStreamReader> reader;
        while (auto e = f.events.try_receive()) {
            if (auto* n = std::get_if<ev::ChunkReceived>(&*e)) {
                // The data and the texts the notice holds with it, in its record.
                noticed += kIncomingNoticeRecordBytes + n->chunk.content.size() + n->chunk.stream_id.size() +
                           n->sender.size() + n->topic.value_or("").size();
                notices.push_back(std::move(*n));
            } else if (auto* b = std::get_if<ev::ByteStreamOpened>(&*e)) {
                reader.emplace(std::move(b->reader));
            }
        }
        EXPECT_GE(notices.size(), 1u) << c.name;
        EXPECT_LT(notices.size(), 64u) << c.name;
        EXPECT_LE(f.manager->held_bytes(), bound) << c.name;
        EXPECT_GE(f.manager->held_bytes(), noticed) << c.name;
        if (!c.open) {
            EXPECT_EQ(f.manager->held_bytes(), noticed) << c.name;
        }
        notices.clear();
        reader.reset();
        EXPECT_EQ(f.manager->held_bytes(), 0u) << c.name;
        // Once let go of, the room is told of chunks again.
        f.chunk("later", 0, piece, "mallory");
        auto e = f.events.try_receive();
        ASSERT_TRUE(e && std::holds_alternative<ev::ChunkReceived>(*e)) << c.name;
        EXPECT_EQ(std::get<ev::ChunkReceived>(*e).chunk.content.size(), piece.size()) << c.name;
        EXPECT_EQ(f.manager->held_bytes(), kIncomingNoticeRecordBytes + piece.size() +
                                               std::string_view("later").size() + std::string_view("mallory").size())
            << c.name;
    }
}

// Trailers are told with a copy too (their reason and attributes, up to what a packet
// carries): those copies count likewise.
TEST(IncomingStreams, TrailerNoticesCountAgainstTheTotalBound) {
    constexpr std::uint64_t bound = 1024 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
    const StringMap attributes{{"k", std::string(60'000, 'a')}};
    for (int i = 0; i < 64; ++i) f.trailer("none-" + std::to_string(i), "", attributes, "mallory");
    std::vector<ev::TrailerReceived> notices;
    while (auto e = f.events.try_receive())
        if (auto* n = std::get_if<ev::TrailerReceived>(&*e)) notices.push_back(std::move(*n));
    // Each notice holds its attribute, its id ("none-" and a number) and its sender, in
    // its record.
    constexpr std::uint64_t attribute = kIncomingAttributeRecordBytes + 60'001;
    std::uint64_t noticed = 0;
    for (const auto& n : notices)
        noticed += kIncomingNoticeRecordBytes + attribute + n.trailer.stream_id.size() + n.sender.size();
    EXPECT_GE(notices.size(), 1u);
    EXPECT_LT(notices.size(), 64u);
    EXPECT_EQ(f.manager->held_bytes(), noticed);
    EXPECT_LE(noticed, bound);
    // The next one would not have fitted below the part of the total kept for senders
    // that hold little.
    EXPECT_GT(noticed + kIncomingNoticeRecordBytes + attribute + 14, bound - bound / kIncomingStreamsReserveDivisor);
    notices.clear();
    EXPECT_EQ(f.manager->held_bytes(), 0u);
    f.trailer("later", "gone", {}, "mallory");
    auto e = f.events.try_receive();
    ASSERT_TRUE(e && std::holds_alternative<ev::TrailerReceived>(*e));
    EXPECT_EQ(std::get<ev::TrailerReceived>(*e).trailer.reason, "gone");
}

// Open streams keep their headers: many senders that each open streams with the
// largest attributes a packet carries, and never finish them, hold no more than the
// total bound, and once the streams are done with the room opens new ones again.
TEST(IncomingStreams, TheHeadersOfOpenStreamsCountAgainstTheTotalBound) {
    constexpr std::uint64_t bound = 1024 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
    const StringMap attributes{{"k", std::string(60'000, 'a')}};
    constexpr int senders = 100;
    for (int i = 0; i < senders; ++i)
        f.header("s" + std::to_string(i), "sender" + std::to_string(i), true, std::nullopt, CompressionType::None,
                 std::nullopt, attributes);
    f.drain();
    EXPECT_GE(f.text_readers.size(), 1u);
    EXPECT_LT(f.text_readers.size(), static_cast<std::size_t>(senders));
    EXPECT_LE(f.manager->held_bytes(), bound);
    EXPECT_GE(f.manager->held_bytes(), f.text_readers.size() * 60'001);
    for (int i = 0; i < senders; ++i) f.trailer("s" + std::to_string(i), "", {}, "sender" + std::to_string(i));
    f.text_readers.clear();
    f.drain();
    EXPECT_EQ(f.manager->held_bytes(), 0u);
    f.header("later", "sender0", true, std::nullopt, CompressionType::None, std::nullopt, attributes);
    f.drain();
    EXPECT_EQ(f.text_readers.size(), 1u);
}

// A sender sends 20,000 chunks of 15 KB of streams it never opened (300 MB), and the
// room takes its events only after the flood: what the notices hold stays within the
// total bound.
TEST(IncomingStreams, AFloodOfChunksOfStreamsNeverOpenedHoldsNoMoreThanTheTotalBound) {
    Fixture f;
    const Bytes piece(15'000, 0x5a);
    const double before = resident_mib("VmRSS");
    reset_resident_peak();
    for (std::uint64_t i = 0; i < 20'000; ++i) f.chunk("none-" + std::to_string(i % 64), i, piece, "mallory");
    const auto most_held = f.manager->held_bytes();
    std::uint64_t noticed = 0;
    while (auto e = f.events.try_receive())
        if (auto* n = std::get_if<ev::ChunkReceived>(&*e)) noticed += n->chunk.content.size();
    const double peak = resident_mib("VmHWM");
    std::printf(
        "[figure] 20,000 chunks of 15 KB of streams never opened, taken after the flood: %.1f MiB in the "
        "notices, resident memory %.1f MiB at its peak (%.1f MiB before)\n",
        static_cast<double>(noticed) / (1024 * 1024), peak, before);
    EXPECT_LE(noticed, kDefaultIncomingStreamsMaxHeldBytes);
    EXPECT_LE(most_held, kDefaultIncomingStreamsMaxHeldBytes);
    if (peak >= 0) {
        EXPECT_LT(peak - before, 150.0) << "MiB taken by the flood";
    }
    EXPECT_EQ(f.manager->held_bytes(), 0u);
}

// What a notice holds besides the data counts too: its stream id, the topic of its
// stream and its sender. Chunks without content under 15 KB ids (of streams never
// opened, or repeated to an open stream with a 15 KB topic) and trailers under 15 KB
// ids, taken only after the flood, hold no more than the total bound.
TEST(IncomingStreams, NoticesWithoutDataCountWhatTheirTextsHold) {
    constexpr std::uint64_t bound = 1024 * 1024;
    enum class Flood { chunks_never_opened, duplicates_to_an_open_stream, trailers_never_opened };
    for (auto flood : {Flood::chunks_never_opened, Flood::duplicates_to_an_open_stream, Flood::trailers_never_opened}) {
        SCOPED_TRACE(static_cast<int>(flood));
        Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
        const std::string big(15'000, 'i');
        if (flood == Flood::duplicates_to_an_open_stream) {
            Header h;
            h.stream_id = "s";
            h.topic = big;
            h.content_header = TextHeader{};
            f.manager->handle(in::HeaderIn{std::move(h), "mallory", EncryptionType::None});
            f.chunk("s", 0, {}, "mallory");
        }
        for (int i = 0; i < 2'000; ++i) {  // 30 MB of texts
            const auto id = big + std::to_string(i);
            if (flood == Flood::chunks_never_opened) f.chunk(id, 0, {}, "mallory");
            if (flood == Flood::duplicates_to_an_open_stream) f.chunk("s", 0, {}, "mallory");
            if (flood == Flood::trailers_never_opened) f.trailer(id, "", {}, "mallory");
        }
        std::vector<IncomingStreamEvent> notices;
        std::uint64_t texts = 0;
        while (auto e = f.events.try_receive()) {
            if (auto* n = std::get_if<ev::ChunkReceived>(&*e))
                texts += n->chunk.stream_id.size() + n->topic.value_or("").size();
            else if (auto* t = std::get_if<ev::TrailerReceived>(&*e))
                texts += t->trailer.stream_id.size();
            else
                continue;
            notices.push_back(std::move(*e));
        }
        EXPECT_GE(notices.size(), 1u);
        EXPECT_LE(texts, bound);
        EXPECT_LE(f.manager->held_bytes(), bound);
        notices.clear();
        if (flood == Flood::duplicates_to_an_open_stream) f.trailer("s", "", {}, "mallory");
        f.drain();
        f.text_readers.clear();
        EXPECT_EQ(f.manager->held_bytes(), 0u);
    }
}

// Empty items still take their records: a chunk or trailer notice without texts, an
// inline stream without content (its reader waiting in the events), an empty piece
// queued for a reader nobody reads. Floods of them, taken only afterwards, hold no more
// records than the total bound has room for.
TEST(IncomingStreams, FloodsOfEmptyItemsAreWeighedByTheRecordsTheyTake) {
    constexpr std::uint64_t bound = 256 * 1024;
    constexpr int flood = 20'000;
    struct Case {
        const char* name;
        std::function<void(Fixture&, int)> send;
        std::uint64_t record;  // what each admitted item takes at least
    };
    const Case cases[] = {
        {"chunk notices", [](Fixture& f, int) { f.chunk("", 0, {}, "m"); }, sizeof(IncomingStreamEvent)},
        {"trailer notices", [](Fixture& f, int) { f.trailer("", "", {}, "m"); }, sizeof(IncomingStreamEvent)},
        {"inline streams",
         [](Fixture& f, int) {
             Header h;
             h.content_header = TextHeader{};
             h.inline_content = Bytes{};
             f.manager->handle(in::HeaderIn{std::move(h), "m", EncryptionType::None});
         },
         sizeof(IncomingStreamEvent) + sizeof(TextStreamInfo)},
        {"pieces of one stream",
         [](Fixture& f, int i) {
             if (i == 0) f.header("p", "m");
             f.chunk("p", static_cast<std::uint64_t>(i), {}, "m");
         },
         sizeof(ChunkItem)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(IncomingStreamLimits{.max_queued_pieces = flood, .max_held_bytes = bound});
        std::vector<IncomingStreamEvent> kept;  // what the room has not taken yet
        for (int i = 0; i < flood; ++i) {
            c.send(f, i);
            // Pieces are held by their reader, not by the notices of their chunks.
            if (c.record == sizeof(ChunkItem)) {
                while (auto e = f.events.try_receive())
                    if (auto* t = std::get_if<ev::TextStreamOpened>(&*e))
                        f.text_readers.push_back(std::move(t->reader));
            }
        }
        std::size_t admitted = 0;
        while (auto e = f.events.try_receive()) {
            admitted += !std::holds_alternative<ev::StreamClosed>(*e);
            kept.push_back(std::move(*e));
        }
        if (c.record == sizeof(ChunkItem)) {
            ASSERT_EQ(f.text_readers.size(), 1u);
            auto items = f.read_all(f.text_readers[0]);
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.back(), kRoomFull);
            admitted = items.size() - 1;
        }
        EXPECT_GE(admitted, 1u);
        EXPECT_LE(admitted * c.record, bound) << admitted << " records of " << c.record << " bytes";
        EXPECT_LE(f.manager->held_bytes(), bound);
        kept.clear();
        f.text_readers.clear();
        EXPECT_EQ(f.manager->held_bytes(), 0u);
    }
}

// The same at the default bound, measured: 300,000 inline streams without content whose
// readers wait in the events (about 2 KiB each) stay within about the total bound.
TEST(IncomingStreams, AFloodOfEmptyInlineStreamsHoldsAboutTheTotalBound) {
    const double before = resident_mib("VmRSS");
    if (before < 0) GTEST_SKIP() << "resident memory is not measured in this build";
    Fixture f;
    reset_resident_peak();
    for (int i = 0; i < 300'000; ++i) {
        Header h;
        h.content_header = TextHeader{};
        h.inline_content = Bytes{};
        f.manager->handle(in::HeaderIn{std::move(h), "m", EncryptionType::None});
    }
    const auto most_held = f.manager->held_bytes();
    const double peak = resident_mib("VmHWM");
    std::printf(
        "[figure] 300,000 empty inline streams, taken after the flood: resident memory %.1f MiB at its peak "
        "(%.1f MiB before)\n",
        peak, before);
    EXPECT_LE(most_held, kDefaultIncomingStreamsMaxHeldBytes);
    EXPECT_LT(peak - before, 150.0) << "MiB taken by the flood";
    f.drain();
    f.text_readers.clear();
    EXPECT_EQ(f.manager->held_bytes(), 0u);
}

// A trailer's attributes join those its stream's reader keeps: they count with the
// stream until the reader is let go of, and ones the total has no room for fail it.
TEST(IncomingStreams, ATrailersAttributesCountWithItsStream) {
    constexpr std::uint64_t bound = 1024 * 1024;
    const StringMap big{{"k", std::string(300'000, 'a')}};
    Fixture f(IncomingStreamLimits{.max_held_bytes = bound});
    f.header("s", "m");
    f.drain();
    const auto opened = f.manager->held_bytes();
    f.trailer("s", "", big, "m");
    f.drain();  // the trailer's notice is let go of here
    ASSERT_EQ(f.text_readers.size(), 1u);
    EXPECT_EQ(f.text_readers[0].attributes_copy(), big);
    EXPECT_GE(f.manager->held_bytes(), opened + 300'001);
    EXPECT_LE(f.manager->held_bytes(), bound);

    // Two more whose trailers the total cannot take beside the first: the last fails.
    f.header("t", "m");
    f.header("u", "m");
    f.trailer("t", "", big, "m");
    f.trailer("u", "", big, "m");
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 3u);
    EXPECT_TRUE(f.read_all(f.text_readers[1]).empty());
    EXPECT_EQ(f.read_all(f.text_readers[2]), (std::vector<std::string>{kRoomFull}));
    EXPECT_TRUE(f.text_readers[2].attributes_copy().empty());
    EXPECT_LE(f.manager->held_bytes(), bound);
    f.text_readers.clear();
    EXPECT_EQ(f.manager->held_bytes(), 0u);
}

// A sender that opens the same stream again and again, under a 30 KB id, gets one
// short line, not one (of 30 KB) per header.
TEST(IncomingStreams, AFloodOfDuplicateHeadersWritesOneShortLine) {
    base::reset_log_limits();
    rtc_engine::LogCapture lines("data_stream::incoming::manager");
    Fixture f;
    const auto id = std::string(30000, 's');
    for (int i = 0; i < 2000; ++i) f.header(id);
    f.drain();
    EXPECT_EQ(f.text_readers.size(), 1u);
    EXPECT_EQ(lines.count("' already open"), 1u) << lines.text().substr(0, 1000);
    EXPECT_LT(lines.text().size(), 600u) << lines.text().substr(0, 1000);
}

// A stream is told by its header first. A header whose copy finds no room beside its
// stream opens no stream: no reader comes, its chunks reach nobody and only their
// notices are told, as for any stream not open, and nothing it took stays held; the
// header is still told when its copy fits alone. A smaller header of the same sender
// then opens its stream, header first.
TEST(IncomingStreams, AStreamWhoseHeaderCannotBeToldDoesNotOpen) {
    constexpr std::uint64_t share = 64 * 1024;
    Fixture f(IncomingStreamLimits{.max_held_bytes = 1 << 20, .max_held_bytes_per_sender = share});
    const auto kinds = [&] {
        std::vector<std::string> out;
        while (auto e = f.events.try_receive()) {
            if (std::holds_alternative<ev::HeaderReceived>(*e))
                out.emplace_back("header");
            else if (std::holds_alternative<ev::ByteStreamOpened>(*e))
                out.emplace_back("opened");
            else if (auto* c = std::get_if<ev::ChunkReceived>(&*e))
                out.emplace_back(c->topic ? "chunk of " + *c->topic : "chunk");
            else if (std::holds_alternative<ev::StreamClosed>(*e))
                out.emplace_back("closed");
        }
        return out;
    };
    // Its record fits the sender's share, and so does the copy alone; the two together
    // do not. The header is told, and its stream does not open.
    const StringMap large{{"k", std::string(40'000, 'a')}};
    f.header("big", "bob", false, std::nullopt, CompressionType::None, std::nullopt, large);
    f.chunk("big", 0, bytes("hi"), "bob");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"header", "chunk"}));
    EXPECT_EQ(f.manager->open_streams(), 0u);
    EXPECT_EQ(f.manager->held_bytes(), 0u);
    // A copy beyond the share on its own is not told either.
    const StringMap huge{{"k", std::string(share, 'a')}};
    f.header("huge", "bob", false, std::nullopt, CompressionType::None, std::nullopt, huge);
    EXPECT_TRUE(kinds().empty());
    EXPECT_EQ(f.manager->held_bytes(), 0u);

    f.header("small", "bob", false);
    f.chunk("small", 0, bytes("hi"), "bob");
    f.trailer("small", "", {}, "bob");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"header", "opened", "chunk of t", "closed"}));
}

// A change in the room's records ends the streams whose sender it shows is no longer
// who holds their identity: a stream is its stamped session's, so another session of
// the identity (one that replaces it, before its record) goes on; a stream stamped with
// a session held under another identity lasts while both that session and the identity
// stay, unless the session's record then names the identity (also one that takes the
// identity from another session by the same record).
TEST(IncomingStreams, ARecordEndsTheStreamsOfSessionsNoLongerHoldingTheirIdentity) {
    struct Open {
        const char* id;
        const char* sender;
        std::optional<std::string> sid;
        bool sid_held_elsewhere = false;
    };
    // The room holds PA_a as ann and PA_z as zed; PA_c and PA_u are sessions it has not
    // seen yet.
    const std::vector<Open> streams{
        {"own", "ann", "PA_a"},
        {"replacing", "ann", "PA_c"},
        {"unseen", "ann", "PA_u"},
        {"unstamped", "ann", std::nullopt},
        {"held elsewhere", "ann", "PA_z", true},
        {"sent as zoe before the record", "zoe", "PA_z", true},
        {"zed's own", "zed", "PA_z"},
    };
    const auto left = [](const std::string& who) {
        return "!stream closed abnormally: Participant " + who +
               " unexpectedly disconnected in the middle of sending data";
    };
    const struct {
        const char* what;
        std::vector<IncomingStreamInput> changes;
        std::map<std::string, std::string> ended;  // by stream, what its reader gets; the rest go on
    } cases[] = {
        {"ann's PA_a leaves",
         {in::ParticipantDisconnected{"ann", std::nullopt, "PA_a"}},
         {{"own", left("ann")}, {"unstamped", left("ann")}, {"held elsewhere", left("ann")}}},
        {"zed's PA_z leaves",
         {in::ParticipantDisconnected{"zed", std::nullopt, "PA_z"}},
         {{"held elsewhere", left("ann")}, {"sent as zoe before the record", left("zoe")}, {"zed's own", left("zed")}}},
        {"PA_z is renamed from zed to zoe",
         {in::ParticipantDisconnected{"zed", "zoe", "PA_z"}},
         {{"zed's own",
           "!stream closed abnormally: Participant zed changed its identity to zoe in the middle of sending data"}}},
        {"the first record of PA_u names carol, then ann's PA_a leaves",
         {in::ParticipantJoined{"carol", "PA_u"}, in::ParticipantDisconnected{"ann", std::nullopt, "PA_a"}},
         {{"own", left("ann")}, {"unseen", left("ann")}, {"unstamped", left("ann")}, {"held elsewhere", left("ann")}}},
        {"PA_z is renamed from zed onto ann, whose PA_a its record replaces",
         {in::ParticipantDisconnected{"ann", std::nullopt, "PA_a", "PA_z"},
          in::ParticipantDisconnected{"zed", "ann", "PA_z"}},
         {{"own", left("ann")},
          {"replacing", left("ann")},
          {"unseen", left("ann")},
          {"unstamped", left("ann")},
          {"zed's own",
           "!stream closed abnormally: Participant zed changed its identity to ann in the middle of sending data"}}},
        {"ann's PA_a leaves and PA_c's first record names ann",
         {in::ParticipantDisconnected{"ann", std::nullopt, "PA_a"}, in::ParticipantJoined{"ann", "PA_c"}},
         {{"own", left("ann")}, {"unseen", left("ann")}, {"unstamped", left("ann")}, {"held elsewhere", left("ann")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        for (const auto& open : streams) {
            Header h;
            h.stream_id = open.id;
            h.topic = "t";
            h.content_header = TextHeader{};
            f.manager->handle(in::HeaderIn{std::move(h), open.sender, EncryptionType::None, nullptr, open.sid,
                                           open.sid_held_elsewhere});
        }
        for (const auto& change : c.changes) f.manager->handle(change);
        f.drain();
        ASSERT_EQ(f.text_readers.size(), streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const auto& open = streams[i];
            f.chunk(open.id, 0, bytes("x"), open.sender);
            auto item = test::run(f.ioc, f.text_readers[i].next_chunk());
            ASSERT_TRUE(item) << open.id;
            const auto got = *item ? **item : "!" + item->error().display();
            const auto ended = c.ended.find(open.id);
            EXPECT_EQ(got, ended == c.ended.end() ? "x" : ended->second) << open.id;
        }
    }
}

TEST(IncomingStreams, ReaderGoneFinishesTheStream) {
    Fixture f;
    f.header("r");
    f.drain();
    f.text_readers.clear();
    f.chunk("r", 0, bytes("a"));
    EXPECT_EQ(f.manager->open_streams(), 0u);
}

TEST(IncomingStreams, SenderLeavingAndIdleStreams) {
    Fixture f(IncomingStreamLimits{.idle_timeout = std::chrono::seconds(30)});
    f.header("a1");
    f.header("a2");
    f.header("b1", "bob");
    f.chunk("b1", 0, bytes("x"), "alice");  // not bob's stream: changes nothing
    f.manager->handle(in::ParticipantDisconnected{"alice"});
    f.drain();
    ASSERT_EQ(f.text_readers.size(), 3u);
    EXPECT_EQ(
        f.read_all(f.text_readers[0]),
        (std::vector<std::string>{
            "!stream closed abnormally: Participant alice unexpectedly disconnected in the middle of sending data"}));
    EXPECT_EQ(f.manager->open_streams(), 1u);

    f.now += std::chrono::seconds(29);
    f.manager->expire_idle();
    EXPECT_EQ(f.manager->open_streams(), 1u);
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(f.manager->next_expiry(), f.now);
    f.manager->expire_idle();
    EXPECT_EQ(f.manager->open_streams(), 0u);
    EXPECT_EQ(f.read_all(f.text_readers[2]), (std::vector<std::string>{"!stream data is incomplete"}));
}

TEST(IncomingStreams, TaskEndsOnShutdownAndAbortsStreams) {
    boost::asio::io_context ioc;
    auto parts = incoming_stream_manager_new(std::nullopt);
    auto task = test::start(ioc, data_stream_incoming_task(std::move(parts.manager), std::move(parts.input_rx)));
    Header h;
    h.stream_id = "s";
    h.content_header = TextHeader{};
    ASSERT_TRUE(data_stream_incoming_send(parts.input, in::HeaderIn{h, "alice", EncryptionType::None}));
    ASSERT_TRUE(data_stream_incoming_send(parts.input, in::Shutdown{}));
    test::drive(ioc, task);
    auto told = parts.events.try_receive();
    ASSERT_TRUE(told);
    EXPECT_TRUE(std::holds_alternative<ev::HeaderReceived>(*told)) << "the header is told before its stream";
    auto opened = parts.events.try_receive();
    ASSERT_TRUE(opened);
    auto reader = std::move(std::get<ev::TextStreamOpened>(*opened).reader);
    auto text = test::run(ioc, read_stream_to_end(std::move(reader)));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "stream closed abnormally: Data stream connection closed");
    EXPECT_EQ(data_stream_incoming_send(parts.input, in::Shutdown{}).error().display(), "internal error");
}

}  // namespace
}  // namespace oru::room::data_stream
