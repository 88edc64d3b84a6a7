// The gateway's frame reader against a real websocket: while the loop that handles
// frames is busy (takes nothing), the reader gets no further ahead than its credits,
// and once the loop takes them again every frame arrives, in order, then the close.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "../src/gateway/frame_reader.hpp"

namespace gw = oru::client_core::gateway;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int frame_count = 50;
constexpr std::size_t ahead = 4;

// Sends every frame at once (small enough for the sockets' buffers to hold them all
// without the client reading), then a normal close.
struct BurstServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::promise<void> written;
    std::thread thread;

    BurstServer() {
        thread = std::thread([this] {
            try {
                websocket::stream<tcp::socket> ws(acceptor.accept());
                ws.accept();
                ws.text(true);
                // A binary message is not the client's and takes no credit.
                ws.binary(true);
                ws.write(asio::buffer(std::string("binary")));
                ws.text(true);
                for (int i = 0; i < frame_count; ++i) ws.write(asio::buffer(fmt::format("frame-{}", i)));
                written.set_value();
                ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
            } catch (const std::exception&) {
                // The client went before reading everything; its checks say what was missing.
            }
        });
    }
    ~BurstServer() { thread.join(); }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// Runs the client's runtime until a frame is in the channel (bounded), and takes it.
std::optional<gw::Incoming> next_frame(asio::io_context& io, oru::base::ChannelReceiver<gw::Incoming>& frames) {
    for (;;) {
        if (auto in = frames.try_receive()) return std::move(*in);
        io.restart();
        if (io.run_one_for(5s) == 0) return std::nullopt;
    }
}

}  // namespace

TEST(GatewayReader, ReadsNoFurtherAheadThanItsCreditsAndLosesNothingWhileTheLoopWaits) {
    BurstServer server;
    asio::io_context io;
    std::shared_ptr<gw::Socket> socket;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            oru::net::WsTarget target{.tls = false,
                                      .host = "127.0.0.1",
                                      .port = std::to_string(server.port()),
                                      .resource = "/",
                                      .host_header = "127.0.0.1"};
            oru::net::WsSettings settings{.text = true};
            auto opened = co_await oru::net::open_websocket(io.get_executor(), std::move(target), std::move(settings));
            if (opened) socket = std::move(*opened);
        },
        asio::detached);
    while (!socket && io.run_one_for(5s) > 0) {}
    ASSERT_TRUE(socket);

    auto credits = std::make_shared<oru::base::Semaphore>(ahead);
    auto [frames_in, frames] = oru::base::make_channel<gw::Incoming>();
    asio::co_spawn(io, gw::read_frames(socket, credits, std::move(frames_in)), asio::detached);
    ASSERT_EQ(server.written.get_future().wait_for(10s), std::future_status::ready);

    // The loop is busy: it holds what it took and takes nothing more. The reader fills
    // its credits, then runs out of work although the socket holds many more frames.
    std::vector<gw::Incoming> held;
    while (held.size() < ahead) {
        auto in = next_frame(io, frames);
        ASSERT_TRUE(in) << "only " << held.size() << " frames arrived";
        held.push_back(std::move(*in));
    }
    io.restart();
    while (io.poll() > 0) {}
    EXPECT_FALSE(frames.try_receive()) << "the reader got ahead of its credits";
    EXPECT_EQ(credits->available(), 0u);

    // The loop takes frames again, one at a time: every frame comes, in order, then the
    // close.
    std::vector<std::string> texts;
    for (auto& in : held) texts.push_back(in.text);
    held.clear();
    for (;;) {
        auto in = next_frame(io, frames);
        ASSERT_TRUE(in) << "the reader stalled after " << texts.size() << " frames";
        if (in->kind != gw::Incoming::Kind::text) {
            EXPECT_EQ(in->kind, gw::Incoming::Kind::closed);
            EXPECT_EQ(in->code, std::optional<std::uint16_t>(1000));
            EXPECT_EQ(in->text, "bye");
            break;
        }
        texts.push_back(std::move(in->text));
    }
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(frame_count));
    for (int i = 0; i < frame_count; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], fmt::format("frame-{}", i));

    // The close was the last message: the reader ended and gave back every credit.
    io.restart();
    while (io.poll() > 0) {}
    EXPECT_EQ(credits->available(), ahead);
}
