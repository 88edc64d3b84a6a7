// Data streams between two engines through the stand-in media server: a compressed
// text stream and a large byte stream arrive intact, and a sender over the size limit
// is cut off.

#include "oru/room/rpc/room_data.hpp"

#include "fixture.hpp"
#include "test_runtime.hpp"
#include "rtc_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace oru::room::rpc {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace ds = data_stream;
using media_server::testing::MediaServerFixture;
using namespace std::chrono_literals;
using Runtime = media_server::testing::TestRuntime;

// Every participant speaks the newest protocol and accepts compressed streams.
struct Directory final : ds::ParticipantDirectory {
    std::string other;
    std::int32_t participant_client_protocol(const std::string&) const override { return 2; }
    std::vector<std::uint8_t> participant_capabilities(const std::string&) const override { return {ds::kCapCompressionDeflateRaw}; }
    std::vector<std::string> remote_participant_identities() const override { return {other}; }
};

struct Side {
    std::shared_ptr<rtc_engine::RtcEngine> engine;
    std::shared_ptr<RoomData> data;
};

class DataE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new MediaServerFixture({}, media_server::make_rtc_backend());
        factory_ = new wb::PeerConnectionFactory(wb::PeerConnectionFactory::create(false, true));
    }
    static void TearDownTestSuite() {
        delete factory_;
        delete server_;
    }

    // Joins and feeds the engine's data events to the room's data plumbing, as the
    // room does; a participant that leaves is reported.
    Side join(const std::string& room, const std::string& identity, const std::string& other, RoomData::Options options = {}) {
        auto token = server_->token(room, identity, identity);
        auto joined = runtime_.run(rtc_engine::RtcEngine::connect(server_->url(), token, rtc_engine::EngineOptions{}, *factory_));
        if (!joined) throw std::runtime_error("join failed: " + joined.error().text());
        auto directory = std::make_shared<Directory>();
        directory->other = other;
        auto data = RoomData::start(joined->first, directory, options);
        asio::co_spawn(runtime_.io(),
                       [](base::ChannelReceiver<rtc_engine::EngineEvent> events, std::weak_ptr<RoomData> weak) -> asio::awaitable<void> {
                           for (;;) {
                               auto event = co_await events.receive();
                               if (!event) co_return;
                               auto data = weak.lock();
                               if (!data) co_return;
                               if (auto* update = std::get_if<rtc_engine::se::ParticipantUpdate>(&event->value)) {
                                   for (const auto& p : update->updates)
                                       if (p.state == 3) data->participant_disconnected(p.identity);  // disconnected
                                   continue;
                               }
                               data->handle_engine_event(*event);
                           }
                       }(std::move(joined->second), data),
                       asio::detached);
        sides_.push_back({joined->first, data});
        return sides_.back();
    }

    void close(Side& side) {
        runtime_.run([](Side s) -> asio::awaitable<void> {
            s.data->close();
            co_await s.engine->close(proto::DisconnectReason::ClientInitiated);
        }(side));
    }

    void TearDown() override {
        for (auto& side : sides_)
            if (!side.engine->closed()) close(side);
        sides_.clear();
    }

    RoomDataEvent next_event(Side& side) {
        auto event = runtime_.run(side.data->events().receive(), 60s);
        if (!event) throw std::runtime_error("the room's data events ended");
        return std::move(*event);
    }

    template <class T>
    T next_of(Side& side) {
        for (;;) {
            auto event = next_event(side);
            if (auto* wanted = std::get_if<T>(&event)) return std::move(*wanted);
        }
    }

    static MediaServerFixture* server_;
    static wb::PeerConnectionFactory* factory_;
    Runtime runtime_;
    std::vector<Side> sides_;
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
    out.resize(size);
    while (ds::utf8_valid_prefix(out).valid != out.size()) out.pop_back();
    return out;
}

TEST_F(DataE2e, CompressedTextStreamArrivesIntact) {
    auto a = join("text", "t1", "t2");
    auto b = join("text", "t2", "t1");
    const auto text = varied_text(200 * 1024);
    ds::TextStreamOptions options;
    options.topic = "notes";
    options.attributes = {{"kind", "log"}};
    auto sent = runtime_.run(a.data->send_text(text, options));
    ASSERT_TRUE(sent) << sent.error().display();

    auto opened = next_of<room_data_event::IncomingTextStream>(b);
    EXPECT_EQ(opened.topic, "notes");
    EXPECT_EQ(opened.participant_identity, "t1");
    auto reader = std::move(**opened.reader);
    EXPECT_EQ(reader.info.total_length, text.size());
    EXPECT_EQ(reader.attributes_copy().at("kind"), "log");
    auto got = runtime_.run(ds::read_stream_to_end(std::move(reader)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, text);
}

// A byte stream as a sender builds it: header, chunks, trailer, published in order.
asio::awaitable<bool> send_bytes(std::shared_ptr<rtc_engine::RtcEngine> engine, std::string id, ds::Bytes bytes, bool declare_length) {
    ds::Header header;
    header.stream_id = id;
    header.topic = "files";
    header.mime_type = "application/octet-stream";
    if (declare_length) header.total_length = bytes.size();
    header.content_header = ds::ByteHeader{"blob.bin"};
    header.attributes = {{"sha", "x"}};
    std::vector<proto::DataPacket> packets;
    packets.push_back(ds::header_packet_new(ds::header_to_proto(std::move(header)), {}));
    ds::byte_chunk_packets(packets, bytes, ds::kStreamChunkSize, 0, id, {});
    packets.push_back(ds::trailer_packet_new(id, std::nullopt, std::nullopt, {}));
    for (auto& packet : packets) {
        auto op = engine->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
        if (!co_await std::move(op)) co_return false;
    }
    co_return true;
}

TEST_F(DataE2e, LargeByteStreamArrivesWithItsHeader) {
    auto a = join("bytes", "b1", "b2");
    auto b = join("bytes", "b2", "b1");
    ds::Bytes bytes(5 * 1000 * 1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(runtime_.run(send_bytes(a.engine, "five-mb", bytes, true), 120s));
    auto opened = next_of<room_data_event::IncomingByteStream>(b);
    auto reader = std::move(**opened.reader);
    EXPECT_EQ(reader.info.name, "blob.bin");
    EXPECT_EQ(reader.info.mime_type, "application/octet-stream");
    EXPECT_EQ(reader.info.total_length, bytes.size());
    auto got = runtime_.run(ds::read_byte_stream_to_end(std::move(reader)), 120s);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == bytes);
}

TEST_F(DataE2e, SenderOverTheLimitIsCutOff) {
    auto a = join("limit", "l1", "l2");
    auto b = join("limit", "l2", "l1", RoomData::Options{.incoming_stream_max_payload = 256 * 1024, .limits = {}});
    ds::Bytes bytes(1024 * 1024, 0x42);
    ASSERT_TRUE(runtime_.run(send_bytes(a.engine, "too-big", bytes, false), 120s));
    auto opened = next_of<room_data_event::IncomingByteStream>(b);
    auto got = runtime_.run(ds::read_byte_stream_to_end(std::move(**opened.reader)), 60s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "stream payload exceeds maximum size");
}

}  // namespace
}  // namespace oru::room::rpc
