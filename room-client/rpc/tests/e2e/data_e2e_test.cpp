// Data streams, calls and data tracks between two rooms through the stand-in media
// server: a compressed text stream and a large byte stream arrive intact, a sender over
// the size limit is cut off, a call to an echo method returns, an unknown method and a
// callee that leaves give their errors, a stream whose sender leaves ends at once for
// its reader, an answer from anyone but the callee is refused, and data-track frames
// pass with their timestamps, also across a resume.

#include "oru/room/room/room.hpp"

#include "fixture.hpp"
#include "test_runtime.hpp"
#include "rtc_backend.hpp"
#include "oru/base/log_limit.hpp"
#include "../../../rtc_engine/tests/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <thread>

namespace oru::room::rpc {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace ds = data_stream;
namespace rr = ::oru::room::room;
namespace rev = ::oru::room::room::room_event;
using media_server::testing::MediaServerFixture;
using namespace std::chrono_literals;
using Runtime = media_server::testing::TestRuntime;

// One joined participant as the tests hold it. next_of reads through events without checking it,
// so a Member has to come from join, which fills both fields.
struct Member {
    std::shared_ptr<rr::Room> room;
    std::optional<base::ChannelReceiver<rr::RoomEvent>> events;
};

// The server and the peer connection factory are made once and shared by the tests of the suite,
// while the runtime and the members belong to one test. Because the server outlives a test, each
// test uses a room name of its own.
class DataE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new MediaServerFixture({}, media_server::make_rtc_backend());
        factory_ = new wb::PeerConnectionFactory(wb::PeerConnectionFactory::create(false, true));
    }
    static void TearDownTestSuite() {
        // The factory goes first and the server last, the reverse of the order in which they were
        // made.
        delete factory_;
        delete server_;
    }

    // Runs also when a fatal assertion ended the test early, so rooms are closed while runtime_
    // can still drive the closing. A member that a test closed itself is closed here a second
    // time, because close leaves m.room set.
    void TearDown() override {
        for (auto& m : members_) close(m);
        members_.clear();
    }

    // Connects on the runtime and blocks the test thread until the join is decided. It returns a
    // reference, so it cannot use ASSERT; a failed join is thrown instead, which ends the test.
    Member& join(const std::string& room, const std::string& identity, rr::RoomConnectOptions options = {}) {
        auto token = server_->token(room, identity, identity);
        auto joined = runtime_.run(rr::Room::connect(server_->url(), token, std::move(options), *factory_));
        if (!joined) throw std::runtime_error("join failed: " + joined.error().text());
        // Tests keep the returned reference while they join further members. A deque leaves
        // references to its elements valid when it grows at the end; a vector could move them.
        return members_.emplace_back(Member{joined->first, std::move(joined->second)});
    }

    void close(Member& m) {
        if (!m.room) return;
        runtime_.run([](std::shared_ptr<rr::Room> r) -> asio::awaitable<void> { co_await r->close(); }(m.room));
    }

    // Reads events until one of type E satisfies `match`; nothing when none comes within
    // the bound.
    template <class E>
    std::optional<E> next_of(Member& m, const std::function<bool(const E&)>& match = {},
                             std::chrono::seconds bound = 60s) {
        // Events that are read and do not fit are gone: other types, and those of type E that
        // match turns down. A test must therefore ask for events in the order in which they
        // arrive, or a later wait swallows what an earlier one needed.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            // The cast cuts to whole seconds, so one is added back to keep the last wait from
            // being zero: with 400 ms left it gives 0 + 1 = 1 s. A wait may thus run up to a
            // second past the deadline.
            auto left =
                std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()) + 1s;
            // The bound given to run lies five seconds above the timer inside the coroutine, so a
            // quiet channel normally ends through the timer and yields an empty result.
            auto event = runtime_.run(
                [](base::ChannelReceiver<rr::RoomEvent>* rx,
                   std::chrono::seconds bound) -> asio::awaitable<std::optional<rr::RoomEvent>> {
                    using namespace asio::experimental::awaitable_operators;
                    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
                    // The operator completes with whichever side finishes first and cancels the
                    // other. Index 0 is the received event, index 1 the timer.
                    auto first = co_await (rx->receive() || timer.async_wait(asio::use_awaitable));
                    if (first.index() == 1) co_return std::nullopt;
                    auto& got = std::get<0>(first);
                    if (!got) co_return std::nullopt;
                    co_return std::move(*got);
                }(&*m.events, left),
                left + 5s);
            // Empty stands for a timer that ran out as well as for a channel that has ended; the
            // caller sees no difference between them.
            if (!event) return std::nullopt;
            // An empty match accepts the first event of type E.
            if (auto* x = std::get_if<E>(&*event); x && (!match || match(*x))) return std::move(*x);
        }
        return std::nullopt;
    }

    // Both members see each other (a stream or call needs its peer in the room).
    void meet(Member& a, const std::string& a_identity, Member& b, const std::string& b_identity) {
        // The room is asked before its events are awaited: whoever joined second may already know
        // the other, and an earlier next_of may have read past the event. In both cases waiting
        // for ParticipantConnected would only run into the bound.
        auto knows = [](Member& m, const std::string& identity) {
            return m.room->remote_participant_by_identity(identity).has_value();
        };
        if (!knows(a, b_identity)) {
            ASSERT_TRUE(next_of<rev::ParticipantConnected>(
                a, [&](const auto& e) { return e.participant.state->identity == b_identity; }));
        }
        if (!knows(b, a_identity)) {
            ASSERT_TRUE(next_of<rev::ParticipantConnected>(
                b, [&](const auto& e) { return e.participant.state->identity == a_identity; }));
        }
        // Each side's data reaches the other: both sending connections are up, so what
        // a test times is its own exchange, not the set-up of a connection.
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            // The message has its own topic, so the wait below cannot take other data for it. Both
            // directions are tried in turn, since one working direction says nothing about the
            // other.
            auto sent = runtime_.run(from->room->publish_data({'h', 'i'}, true, std::string("warm-up")));
            ASSERT_TRUE(sent) << sent.error().text();
            ASSERT_TRUE(next_of<rev::DataReceived>(
                *to, [](const auto& e) { return e.topic == std::optional<std::string>("warm-up"); }));
        }
    }

    static MediaServerFixture* server_;
    static wb::PeerConnectionFactory* factory_;
    // Declared before members_ and so destroyed after it: rooms still held there are released
    // while the runtime exists.
    Runtime runtime_;
    std::deque<Member> members_;
};

MediaServerFixture* DataE2e::server_ = nullptr;
wb::PeerConnectionFactory* DataE2e::factory_ = nullptr;

std::string varied_text(std::size_t size) {
    std::string out;
    std::uint32_t x = 1;
    while (out.size() < size) {
        x = x * 1103515245 + 12345;
        out += "line " + std::to_string(x % 1000) + " caf\xC3\xA9 \xE2\x82\xAC\n";
    }
    // The cut can land inside a character, and the loop after it drops trailing bytes until the
    // whole string is valid UTF-8. If two bytes of the three-byte sign remain, both go, so the
    // result can be slightly shorter than size.
    out.resize(size);
    while (ds::utf8_valid_prefix(out).valid != out.size()) out.pop_back();
    return out;
}

TEST_F(DataE2e, CompressedTextStreamArrivesIntact) {
    auto& a = join("text", "t1");
    auto& b = join("text", "t2");
    meet(a, "t1", b, "t2");
    // 200 * 1024 asks for 204800 bytes; the checks below compare with text.size(), which allows
    // for a character dropped at the end.
    const auto text = varied_text(200 * 1024);
    ds::TextStreamOptions options;
    options.topic = "notes";
    options.attributes = {{"kind", "log"}};
    auto sent = runtime_.run(a.room->data()->send_text(text, options));
    ASSERT_TRUE(sent) << sent.error().display();

    // The header is reported first, and says the content travels compressed: the
    // receiver told the server it takes raw DEFLATE.
    auto header = next_of<rev::StreamHeaderReceived>(b);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->participant_identity, "t1");
    EXPECT_EQ(header->header.topic, "notes");
    EXPECT_EQ(header->header.compression, ds::CompressionType::DeflateRaw);

    // Has to come after the wait for the header: asked for first, it would have read past
    // StreamHeaderReceived and dropped it.
    auto opened = next_of<rev::IncomingTextStream>(b);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->topic, "notes");
    EXPECT_EQ(opened->participant_identity, "t1");
    auto reader = opened->reader->take();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(opened->reader->take()) << "a reader is handed out once";
    // The announced length counts the text before compression, not the bytes that travelled.
    EXPECT_EQ(reader->info.total_length, text.size());
    EXPECT_EQ(reader->attributes_copy().at("kind"), "log");
    auto got = runtime_.run(ds::read_stream_to_end(std::move(*reader)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, text);
}

// A byte stream as a sender builds it: header, chunks, trailer, published in order.
asio::awaitable<bool> send_bytes(std::shared_ptr<rtc_engine::RtcEngine> engine, std::string id, ds::Bytes bytes,
                                 bool declare_length) {
    // The packets go straight to the engine, which lets a test leave the length out. The same id
    // is put into header, chunks and trailer, which is what ties them together at the receiver.
    ds::Header header;
    header.stream_id = id;
    header.topic = "files";
    header.mime_type = "application/octet-stream";
    // Without this the header carries no total length, and the size shows only as chunks are
    // counted.
    if (declare_length) header.total_length = bytes.size();
    header.content_header = ds::ByteHeader{"blob.bin"};
    header.attributes = {{"sha", "x"}};
    std::vector<proto::DataPacket> packets;
    packets.push_back(ds::header_packet_new(ds::header_to_proto(std::move(header)), {}));
    ds::byte_chunk_packets(packets, bytes, ds::kStreamChunkSize, 0, id, {});
    packets.push_back(ds::trailer_packet_new(id, std::nullopt, std::nullopt, {}));
    for (auto& packet : packets) {
        auto op = engine->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
        // Each packet is awaited before the next is handed over, which keeps the order. The first
        // failure ends the sending, and the remaining packets, the trailer among them, are not
        // sent.
        if (!co_await std::move(op)) co_return false;
    }
    co_return true;
}

TEST_F(DataE2e, LargeByteStreamArrivesWithItsHeader) {
    auto& a = join("bytes", "b1");
    auto& b = join("bytes", "b2");
    meet(a, "b1", b, "b2");
    ds::Bytes bytes(5 * 1000 * 1000);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1 = 1793, cut to 1. Chunks that changed places would therefore show in the
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // The stream has been handed over completely before the receiver's reader is taken, so nothing
    // consumes it meanwhile.
    ASSERT_TRUE(runtime_.run(send_bytes(a.room->engine(), "five-mb", bytes, true), 120s));
    auto opened = next_of<rev::IncomingByteStream>(b);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->topic, "files");
    EXPECT_EQ(opened->participant_identity, "b1");
    auto reader = opened->reader->take();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->info.name, "blob.bin");
    EXPECT_EQ(reader->info.mime_type, "application/octet-stream");
    EXPECT_EQ(reader->info.total_length, bytes.size());
    EXPECT_EQ(reader->attributes_copy().at("sha"), "x");
    auto got = runtime_.run(ds::read_byte_stream_to_end(std::move(*reader)), 120s);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == bytes);
}

// Reads a byte stream piece by piece: the bytes that reached the reader, and the error
// that ended it.
asio::awaitable<std::pair<std::size_t, std::optional<ds::StreamError>>> drain(ds::ByteStreamReader reader) {
    // Counts what was delivered before the end, so a caller can check how much came through even
    // when the stream fails.
    std::size_t bytes = 0;
    for (;;) {
        auto piece = co_await reader.next_chunk();
        // The result has two layers: an empty optional is the regular end of the stream, and an
        // engaged one holds either a piece or the error that ended it.
        if (!piece) co_return std::pair{bytes, std::optional<ds::StreamError>{}};
        if (!*piece) co_return std::pair{bytes, std::optional<ds::StreamError>{piece->error()}};
        bytes += (*piece)->size();
    }
}

TEST_F(DataE2e, SenderOverTheLimitIsCutOff) {
    constexpr std::size_t limit = 256 * 1024;
    auto& a = join("limit", "l1");
    rr::RoomConnectOptions options;
    // The limit is an option of the receiving room only; the sender joins with the defaults.
    options.incoming_stream_max_payload = limit;
    auto& b = join("limit", "l2", options);
    meet(a, "l1", b, "l2");
    // Undeclared length: the receiver finds out only as the chunks come.
    ds::Bytes bytes(1024 * 1024, 0x42);
    // Four times the limit: 1048576 bytes against 262144. The sending itself is expected to
    // succeed, since the refusal happens at the receiver and shows up in its reader.
    ASSERT_TRUE(runtime_.run(send_bytes(a.room->engine(), "too-big", bytes, false), 120s));
    auto opened = next_of<rev::IncomingByteStream>(b);
    ASSERT_TRUE(opened);
    auto [received, error] = runtime_.run(drain(std::move(*opened->reader->take())), 60s);
    ASSERT_TRUE(error) << "the stream ended without an error after " << received << " bytes";
    EXPECT_EQ(error->display(), "stream payload exceeds maximum size");
    // What the receiver held for the stream stayed under the limit: the rest was dropped.
    EXPECT_LE(received, limit);

    // The same sender's next stream within the limit still arrives.
    ds::Bytes small(10000, 0x17);
    // Sent by the same member to the same receiver, so a refusal that stuck to the sender or to
    // the room, and not just to the one stream, would show here.
    ASSERT_TRUE(runtime_.run(send_bytes(a.room->engine(), "small", small, true), 60s));
    auto again = next_of<rev::IncomingByteStream>(b);
    ASSERT_TRUE(again);
    auto got = runtime_.run(ds::read_byte_stream_to_end(std::move(*again->reader->take())), 60s);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == small);
}

// A sender that leaves in the middle of a stream: its reader ends at the departure with
// the sender's error, not when the stream has been idle long enough.
TEST_F(DataE2e, AStreamWhoseSenderLeavesMidwayEndsForItsReaderAtTheDeparture) {
    auto& a = join("gone", "g1");
    auto& b = join("gone", "g2");
    meet(a, "g1", b, "g2");
    ds::Header header;
    header.stream_id = "unfinished";
    header.topic = "files";
    header.content_header = ds::ByteHeader{"part.bin"};
    std::vector<proto::DataPacket> packets;
    packets.push_back(ds::header_packet_new(ds::header_to_proto(std::move(header)), {}));
    // Header and chunks only: with no trailer and no declared length, nothing tells the receiver
    // that these 1000 bytes were the whole content.
    ds::byte_chunk_packets(packets, ds::Bytes(1000, 0x33), ds::kStreamChunkSize, 0, "unfinished", {});
    auto sent = runtime_.run([](std::shared_ptr<rtc_engine::RtcEngine> engine,
                                std::vector<proto::DataPacket> packets) -> asio::awaitable<bool> {
        for (auto& packet : packets) {
            auto op = engine->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
            if (!co_await std::move(op)) co_return false;
        }
        co_return true;
    }(a.room->engine(), std::move(packets)));
    ASSERT_TRUE(sent);
    auto opened = next_of<rev::IncomingByteStream>(b);
    ASSERT_TRUE(opened);
    auto reader = opened->reader->take();
    ASSERT_TRUE(reader);
    // Reading the first piece before the departure makes sure that the stream is open and under
    // way at the receiver when its sender goes.
    auto first = runtime_.run(reader->next_chunk());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size(), 1000u);

    // The promise is shared between the test and the coroutine, so it still exists for the
    // coroutine if a failed assertion makes the test return first.
    auto rest = std::make_shared<std::promise<std::pair<std::size_t, std::optional<ds::StreamError>>>>();
    auto rest_future = rest->get_future();
    // Spawned and not passed to run, which would block this thread: the read has to be pending
    // while the test closes the sender. Reader and promise are parameters and live in the
    // coroutine's frame; captures would sit in the temporary lambda, which is gone after this
    // statement.
    asio::co_spawn(
        runtime_.io(),
        [](ds::ByteStreamReader reader, decltype(rest) out) -> asio::awaitable<void> {
            out->set_value(co_await drain(std::move(reader)));
        }(std::move(*reader), rest),
        asio::detached);
    const auto left = std::chrono::steady_clock::now();
    close(a);
    ASSERT_EQ(rest_future.wait_for(30s), std::future_status::ready) << "the reader still waits after its sender left";
    // The clock started before close, so the time spent closing counts too. An end that comes
    // within the 30 s wait can still be too late here.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 25s);
    auto [more, error] = rest_future.get();
    // The 1000 bytes were taken by the earlier next_chunk, so drain finds no further data, just
    // the error.
    EXPECT_EQ(more, 0u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(),
              "stream closed abnormally: Participant g1 unexpectedly disconnected in the middle of sending data");
}

TEST_F(DataE2e, ACallToAnEchoMethodReturnsItsPayload) {
    auto& a = join("echo", "e1");
    auto& b = join("echo", "e2");
    meet(a, "e1", b, "e2");
    // The handler fills this before it answers, so once perform_rpc has returned its result, the
    // value is there to be read.
    std::optional<RpcInvocation> seen;
    b.room->data()->registry().register_method("echo", [&seen](RpcInvocation call) -> asio::awaitable<RpcResult> {
        seen = call;
        co_return "echo: " + call.payload;
    });
    // The payload holds a two-byte character, six bytes in all, so the round trip also covers text
    // beyond ASCII.
    auto result = runtime_.run(a.room->data()->perform_rpc(PerformRpcParams{"e2", "echo", "h\xC3\xA9llo", 10s, 10s}));
    ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
    EXPECT_EQ(*result, "echo: h\xC3\xA9llo");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->caller_identity, "e1");
    EXPECT_EQ(seen->response_timeout, 10s);
    // The entry kept for the call is gone once its answer has been taken.
    EXPECT_EQ(a.room->data()->rpc_state()->pending_responses(), 0u);

    // The handler's own error reaches the caller as it was raised.
    b.room->data()->registry().register_method("fail", [](RpcInvocation) -> asio::awaitable<RpcResult> {
        co_return std::unexpected(rpc_error_new(42, "no luck", "details"));
    });
    auto failed = runtime_.run(a.room->data()->perform_rpc(PerformRpcParams{"e2", "fail", "", 10s, 10s}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (RpcError{42, "no luck", "details"}));
}

TEST_F(DataE2e, ACallToAnUnregisteredMethodFailsWithMethodNotSupported) {
    auto& a = join("unknown", "u1");
    auto& b = join("unknown", "u2");
    meet(a, "u1", b, "u2");
    auto result = runtime_.run(a.room->data()->perform_rpc(PerformRpcParams{"u2", "nobody-home", "x", 10s, 10s}));
    ASSERT_FALSE(result);
    // The callee's answer, as it crossed the wire: absent data arrives as empty data.
    EXPECT_EQ(result.error(), (RpcError{1400, "Method not supported at destination", ""}));
}

TEST_F(DataE2e, TheCalleeLeavingMidCallFailsTheCall) {
    auto& a = join("leave", "v1");
    auto& b = join("leave", "v2");
    meet(a, "v1", b, "v2");
    // The handler holds the call until the test lets it go: the callee leaves first.
    auto entered = std::make_shared<std::promise<void>>();
    // With the latest possible expiry the timer does not run out during a test; it serves as a
    // gate that only cancel opens.
    auto release = std::make_shared<asio::steady_timer>(runtime_.io(), asio::steady_timer::time_point::max());
    b.room->data()->registry().register_method("hold", [entered, release](RpcInvocation) -> asio::awaitable<RpcResult> {
        // A promise can be set once, and a second set_value would throw, so this handler is good
        // for a single call.
        entered->set_value();
        boost::system::error_code ec;
        // Cancelling ends the wait with an error code. Redirected into ec it does not throw, and
        // the handler goes on to its return value.
        co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return "late";
    });
    auto entered_future = entered->get_future();
    auto call = std::make_shared<std::promise<RpcResult>>();
    auto call_future = call->get_future();
    // The call runs beside the test, because perform_rpc completes only when the call is settled
    // and the test still has to close the callee in between.
    asio::co_spawn(
        runtime_.io(),
        [](std::shared_ptr<rr::Room> room, std::shared_ptr<std::promise<RpcResult>> out) -> asio::awaitable<void> {
            auto op = room->data()->perform_rpc(PerformRpcParams{"v2", "hold", "", 10s, 30s});
            out->set_value(co_await std::move(op));
        }(a.room, call),
        asio::detached);
    // Leaving before the request has arrived would test a different case, so the departure waits
    // until the handler is running.
    ASSERT_EQ(entered_future.wait_for(30s), std::future_status::ready) << "the call never reached the callee";
    const auto left = std::chrono::steady_clock::now();
    close(b);
    ASSERT_EQ(call_future.wait_for(30s), std::future_status::ready) << "the call did not end when the callee left";
    // Stays below the 30 s given in the call's parameters, so a call that merely timed out fails
    // this check.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 25s)
        << "the call ended by its own time limit, not by the departure";
    auto result = call_future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), rpc_builtin_error(RpcCode::RecipientDisconnected));
    // Lets a handler that still waits come to its end. The cancel is posted because a timer may
    // not be used from two threads at once, and the handler waits on it from the runtime.
    asio::post(runtime_.io(), [release] { release->cancel(); });
}

// A third participant answers a pending call in the callee's place, once claiming to be
// the callee and once as itself: neither answer settles the call, each is logged, and
// the callee's own answer settles it afterwards.
TEST_F(DataE2e, AnAnswerFromAnyoneButTheCalleeDoesNotSettleTheCall) {
    auto& a = join("forge", "f1");
    auto& b = join("forge", "f2");
    auto& m = join("forge", "f3");
    meet(a, "f1", b, "f2");
    // All three joined before the first meet, which may already have read past the arrival of f3
    // in a's events. meet then finds f3 through the room itself.
    meet(a, "f1", m, "f3");
    auto entered = std::make_shared<std::promise<std::string>>();
    auto release = std::make_shared<asio::steady_timer>(runtime_.io(), asio::steady_timer::time_point::max());
    b.room->data()->registry().register_method(
        "hold", [entered, release](RpcInvocation call) -> asio::awaitable<RpcResult> {
            // Hands the id of the pending request to the test: a forged answer has to carry it to
            // be about this call at all.
            entered->set_value(call.request_id);
            boost::system::error_code ec;
            co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return "from the callee";
        });
    auto entered_future = entered->get_future();
    auto call = std::make_shared<std::promise<RpcResult>>();
    auto call_future = call->get_future();
    asio::co_spawn(
        runtime_.io(),
        [](std::shared_ptr<rr::Room> room, std::shared_ptr<std::promise<RpcResult>> out) -> asio::awaitable<void> {
            auto op = room->data()->perform_rpc(PerformRpcParams{"f2", "hold", "", 10s, 60s});
            out->set_value(co_await std::move(op));
        }(a.room, call),
        asio::detached);
    ASSERT_EQ(entered_future.wait_for(30s), std::future_status::ready) << "the call never reached the callee";
    const auto request_id = entered_future.get();

    auto callee = a.room->remote_participant_by_identity("f2");
    ASSERT_TRUE(callee);
    // The forged packet that claims to be the callee carries this sid along with the identity.
    const auto callee_sid = callee->state->sid;
    rtc_engine::LogCapture log("rpc::client");
    // The text includes the request id, so only refusals that concern this call are counted.
    const auto unexpected = "Response received for unexpected RPC request: " + request_id;
    // Sends an answer with the right request id to f1 from the third member's engine. The flag
    // works in two places: it fills in the callee's identity and sid, and it is the last argument
    // of publish_data, which the other direct senders here leave false.
    auto forge = [&](bool claim_callee) {
        proto::DataPacket packet;
        packet.kind = 0;
        packet.destination_identities = {"f1"};
        packet.value = proto::RpcResponse{request_id, std::string("forged")};
        if (claim_callee) {
            packet.participant_identity = "f2";
            packet.participant_sid = callee_sid;
        }
        auto sent = runtime_.run([](std::shared_ptr<rtc_engine::RtcEngine> engine, proto::DataPacket packet,
                                    bool keep) -> asio::awaitable<std::expected<void, rtc_engine::EngineError>> {
            co_return co_await engine->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, keep);
        }(m.room->engine(), std::move(packet), claim_callee));
        ASSERT_TRUE(sent) << sent.error().text();
    };
    for (bool claim_callee : {true, false}) {
        SCOPED_TRACE(claim_callee);
        base::reset_log_limits();  // the second refusal is written at once too
        // Each round compares with the count just before its own packet: the first refusal takes
        // it from 0 to 1, the second from 1 to 2.
        const auto before = log.count(unexpected);
        forge(claim_callee);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The line is written by the runtime while this thread waits, so the count is polled until
        // it changes or 30 s have passed.
        while (log.count(unexpected) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(log.count(unexpected), before + 1) << "the forged answer was not refused";
        // A wait of zero only looks at the state. It means something because the refusal has been
        // logged by now: the answer has been handled, and is not merely still on its way.
        EXPECT_NE(call_future.wait_for(0s), std::future_status::ready) << "a forged answer settled the call";
        // The refused answer must leave the entry in place, or the callee's own answer would find
        // no call to settle.
        EXPECT_EQ(a.room->data()->rpc_state()->pending_responses(), 1u);
    }

    asio::post(runtime_.io(), [release] { release->cancel(); });
    ASSERT_EQ(call_future.wait_for(30s), std::future_status::ready) << "the callee's answer did not settle the call";
    auto result = call_future.get();
    ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
    EXPECT_EQ(*result, "from the callee");
    EXPECT_EQ(a.room->data()->rpc_state()->pending_responses(), 0u);
}

namespace dt = data_track;

// One frame read with a bound: nothing when none came in time.
asio::awaitable<std::optional<dt::DataTrackFrame>> read_frame(dt::FanOutReceiver<dt::DataTrackFrame>* rx,
                                                              std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    // One timer bounds the whole read. A lag report starts a new wait on the same timer, whose
    // expiry does not move, so a run of reports cannot stretch the bound.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    for (;;) {
        auto first = co_await (rx->receive() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::nullopt;
        // Three outcomes are told apart here: an empty optional for the end, an inner result
        // without a value for a lag report, and a frame.
        auto& got = std::get<0>(first);
        if (!got) co_return std::nullopt;  // the stream ended
        if (*got) co_return std::move(**got);
        // A lag report: read on.
    }
}

// Sends frame `n` (payload n, timestamp 1000 + n) until the subscriber has it: the
// data-track channel is lossy and the sender keeps only its newest frame, so a frame
// may be lost; it is sent again, a bounded number of times.
std::optional<dt::DataTrackFrame> pass_frame(Runtime& runtime, const dt::LocalDataTrack& track,
                                             dt::FanOutReceiver<dt::DataTrackFrame>& rx, std::uint8_t n) {
    // When nothing arrives, 20 attempts of 500 ms make about ten seconds. If the stream has ended,
    // each read returns at once and the attempts are used up quickly.
    for (int attempt = 0; attempt < 20; ++attempt) {
        (void)track.try_push(dt::DataTrackFrame{dt::SharedBytes(std::vector<std::uint8_t>{n, 0x5A}), 1000u + n});
        for (;;) {
            auto got = runtime.run(read_frame(&rx, std::chrono::milliseconds(500)));
            if (!got) break;
            auto bytes = got->payload.to_vector();
            // Frame 1 sent twice can leave a copy behind that the call for frame 2 reads first.
            // Its first payload byte is 1 and not 2, so it is skipped without using up an attempt.
            if (!bytes.empty() && bytes[0] == n) return got;
            // An earlier frame sent again arrived late: read on.
        }
    }
    return std::nullopt;
}

// One who joins after a data track was published learns of it from its join.
TEST_F(DataE2e, OneWhoJoinsLaterIsToldOfTheDataTracksPublishedBefore) {
    auto& a = join("late-tracks", "d1");
    auto published = runtime_.run(a.room->publish_data_track(dt::DataTrackOptions{"pose", nullptr, std::nullopt}));
    ASSERT_TRUE(published);
    // The handle is kept until the end of the test, because letting go of it would unpublish the
    // track.
    std::optional<dt::LocalDataTrack> track(std::move(*published));
    auto& b = join("late-tracks", "d2");
    ASSERT_TRUE(b.room->remote_participant_by_identity("d1"));
    // There is no meet in this test: its waits read past events of other types and could drop this
    // announcement.
    auto announced = next_of<rev::RemoteDataTrackPublished>(b, {}, 20s);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->track.info().sid.get().text, track->info().sid.get().text);
    EXPECT_EQ(announced->track.publisher_identity(), "d1");
}

TEST_F(DataE2e, DataTrackFramesPassWithTheirTimestampsAlsoAcrossAResume) {
    auto& a = join("tracks", "d1");
    auto& b = join("tracks", "d2");
    meet(a, "d1", b, "d2");
    auto published = runtime_.run(a.room->publish_data_track(dt::DataTrackOptions{"pose", nullptr, std::nullopt}));
    ASSERT_TRUE(published);
    // Held in an optional so that the test can release the handle at a chosen moment further down.
    std::optional<dt::LocalDataTrack> track(std::move(*published));
    // Copied out now, since the check after the release still needs it when the handle no longer
    // exists.
    const auto sid = track->info().sid.get().text;
    EXPECT_TRUE(sid.starts_with("DTR_"));

    auto announced = next_of<rev::RemoteDataTrackPublished>(b);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->track.info().sid.get().text, sid);
    EXPECT_EQ(announced->track.info().name, "pose");
    EXPECT_EQ(announced->track.publisher_identity(), "d1");
    auto subscribed =
        runtime_.run([](dt::RemoteDataTrack track) -> asio::awaitable<std::optional<dt::SubscribeResult>> {
            const dt::DataTrackSubscribeOptions options{16};
            co_return co_await track.subscribe(options);
        }(announced->track));
    // Two layers again: the outer one says whether there is a result at all, the inner one whether
    // subscribing succeeded. The message looks at the error only when the outer one is there.
    ASSERT_TRUE(subscribed && *subscribed) << (subscribed ? (*subscribed).error().text() : "");
    // Refers into subscribed, which therefore has to stay in place for as long as frames are read.
    auto& rx = **subscribed;

    for (std::uint8_t n = 1; n <= 5; ++n) {
        auto frame = pass_frame(runtime_, *track, rx, n);
        ASSERT_TRUE(frame) << "frame " << int(n) << " never arrived";
        // Frame 3, for example, must bring 1003. The timestamp is checked apart from the payload
        // because pass_frame selects by the payload alone.
        EXPECT_EQ(frame->user_timestamp, std::optional<std::uint64_t>(1000u + n));
        EXPECT_EQ(frame->payload.to_vector(), (std::vector<std::uint8_t>{n, 0x5A}));
    }

    // The publisher's connection drops and resumes: the track and the subscription
    // carry on.
    server_->control("inject", R"({"identity":"d1","action":"drop"})");
    ASSERT_TRUE(next_of<rev::Reconnecting>(a));
    // Sending goes on only after the resume is reported, so the frames below measure the restored
    // connection and not the gap.
    ASSERT_TRUE(next_of<rev::Reconnected>(a));
    // The same track handle and the same receiver are used as before the drop, with no new publish
    // or subscribe in between.
    for (std::uint8_t n = 6; n <= 10; ++n) {
        auto frame = pass_frame(runtime_, *track, rx, n);
        ASSERT_TRUE(frame) << "frame " << int(n) << " never arrived after the resume";
        EXPECT_EQ(frame->user_timestamp, std::optional<std::uint64_t>(1000u + n));
    }
    EXPECT_TRUE(track->is_published());
    EXPECT_TRUE(announced->track.is_published());

    // Releasing the publisher's handle unpublishes the track at the subscriber.
    track.reset();
    auto gone = next_of<rev::RemoteDataTrackUnpublished>(b);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->sid, sid);

    // A publisher that leaves takes its tracks along.
    auto second = runtime_.run(a.room->publish_data_track(dt::DataTrackOptions{"second", nullptr, std::nullopt}));
    ASSERT_TRUE(second);
    auto second_announced = next_of<rev::RemoteDataTrackPublished>(b);
    ASSERT_TRUE(second_announced);
    // The handle in second is still held here, so the track can only go because its publisher
    // leaves, unlike the first one, which went with its handle.
    close(a);
    auto left = next_of<rev::RemoteDataTrackUnpublished>(b);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->sid, second->info().sid.get().text);
    // The subscriber's own handle has to reflect the departure too, not just the event.
    EXPECT_FALSE(second_announced->track.is_published());
}

}  // namespace
}  // namespace oru::room::rpc
