// A room's connect whose join answer names another member by a sid the room cannot
// take: the stand-in media server never sends one, so the answer goes through a relay
// of the test's that rewrites it on the way, and everything else passes unchanged.

#include "oru/room/room/room.hpp"

#include "oru/room/proto/signal.hpp"

#include "../../../../base/tests/net/loopback_server.hpp"
#include "fixture.hpp"
#include "rtc_backend.hpp"
#include "test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace wb = webrtc_binding;
using media_server::testing::MediaServerFixture;
using namespace std::chrono_literals;

// Relays one signalling connection at a time to the server on `upstream`, with the
// join answer passed through `rewrite` first.
class JoinRewritingRelay final : public net::testing::LoopbackServer {
public:
    JoinRewritingRelay(unsigned short upstream, std::function<void(proto::JoinResponse&)> rewrite)
        : upstream_(upstream), rewrite_(std::move(rewrite)) {
        start();
    }
    ~JoinRewritingRelay() {
        // A client that never closes (the fault the test looks for) would keep its
        // connection, and with it the accepting thread, for good: the test ends it.
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            if (serving_) serving_->stop();
        }
        stop();
    }
    std::string url() const { return "http://127.0.0.1:" + port_text(); }

private:
    using Socket = asio::ip::tcp::socket;

    void serve(Socket peer) override {
        asio::io_context io;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            serving_ = &io;
        }
        struct Served {
            JoinRewritingRelay& relay;
            ~Served() {
                std::lock_guard lock(relay.mutex_);
                relay.serving_ = nullptr;
            }
        } served{*this};
        websocket::stream<Socket> down(Socket(io, asio::ip::tcp::v4(), peer.release()));
        websocket::stream<Socket> up(io);
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> upgrade;
        beast::http::read(down.next_layer(), buffer, upgrade, ec);
        if (ec || !websocket::is_upgrade(upgrade)) return;
        up.next_layer().connect({asio::ip::make_address("127.0.0.1"), upstream_}, ec);
        if (ec) return;
        const std::string authorization(upgrade[beast::http::field::authorization]);
        up.set_option(websocket::stream_base::decorator(
            [&](websocket::request_type& request) { request.set(beast::http::field::authorization, authorization); }));
        up.handshake("127.0.0.1:" + std::to_string(upstream_), upgrade.target(), ec);
        if (ec) return;
        down.accept(upgrade, ec);
        if (ec) return;
        up.binary(true);
        down.binary(true);
        const auto end = [&] {
            boost::system::error_code ignored;
            down.next_layer().close(ignored);
            up.next_layer().close(ignored);
        };
        asio::co_spawn(io, relay(down, up, false), [&](std::exception_ptr) { end(); });
        asio::co_spawn(io, relay(up, down, true), [&](std::exception_ptr) { end(); });
        io.run();
    }

    asio::awaitable<void> relay(websocket::stream<Socket>& from, websocket::stream<Socket>& to, bool answers) {
        for (;;) {
            beast::flat_buffer message;
            co_await from.async_read(message, asio::use_awaitable);
            const auto* data = static_cast<const std::uint8_t*>(message.cdata().data());
            proto::Bytes bytes(data, data + message.size());
            if (answers) {
                auto response = proto::decode_SignalResponse(bytes);
                if (response) {
                    if (auto* join = std::get_if<proto::signal_response::Join>(&response->message)) {
                        rewrite_(*join);
                        bytes = proto::encode(*response);
                    }
                }
            }
            co_await to.async_write(asio::buffer(bytes), asio::use_awaitable);
        }
    }

    unsigned short upstream_;
    std::function<void(proto::JoinResponse&)> rewrite_;
    std::mutex mutex_;
    bool closing_ = false;
    asio::io_context* serving_ = nullptr;  // the connection being relayed, if any
};

// A member in the join answer under a sid the room cannot name it by: the connect
// ends without a room and leaves the server, as when the answer names no room.
TEST(RoomJoinAnswer, AnotherMemberUnderAnInvalidSidEndsTheConnectWithoutARoom) {
    media_server::ServerConfig config;
    // A client whose connection drops without a leave stays listed for this long, far
    // past the check's wait: only a leave lets the joiner go in time.
    config.departure_timeout = 120s;
    MediaServerFixture server(config, media_server::make_rtc_backend());
    const auto factory = wb::PeerConnectionFactory::create(false, true);
    media_server::testing::TestRuntime runtime;
    const auto connect = [&](const std::string& url, const std::string& room, const std::string& identity) {
        return runtime.run(Room::connect(url, server.token(room, identity), {}, factory));
    };
    const auto close = [&](const std::shared_ptr<Room>& room) {
        runtime.run([](std::shared_ptr<Room> r) -> asio::awaitable<void> { (void)co_await r->close(); }(room));
    };
    const struct {
        const char* sid;
        bool builds;
    } cases[] = {{"PA_relayed", true}, {"", false}, {"PA", false}, {"XX_relayed", false}, {"pa_relayed", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the sid \"") + c.sid + "\"");
        const auto room = "join-sid-" + std::to_string(n);
        const auto joiner = "joiner-" + std::to_string(n++);
        auto present = connect(server.url(), room, "present");
        ASSERT_TRUE(present) << present.error().text();
        JoinRewritingRelay relay(server.port(), [&](proto::JoinResponse& join) {
            EXPECT_EQ(join.other_participants.size(), 1u);
            if (!join.other_participants.empty()) join.other_participants[0].sid = c.sid;
        });
        auto joined = connect(relay.url(), room, joiner);
        if (joined) {
            // The relay passes everything else on as it came.
            EXPECT_TRUE(c.builds) << "a room was built";
            auto member = joined->first->remote_participant_by_identity("present");
            EXPECT_TRUE(member && member->state->sid == c.sid);
            close(joined->first);
        } else {
            EXPECT_FALSE(c.builds) << joined.error().text();
            EXPECT_EQ(joined.error().text(), "room failure: the join response names a participant with an invalid sid");
            // The engine the room did not take was closed with a leave: the server no
            // longer holds the member it joined.
            EXPECT_TRUE(server.wait_for([&](const json::Value&) { return server.participant(joiner).is_null(); }));
            bool left = false;
            const auto requests = server.control_get("requests");
            for (const auto& line : requests.as_array())
                left = left || (line.as_string().starts_with(joiner + ": ") &&
                                line.as_string().find("LeaveRequest") != std::string::npos);
            EXPECT_TRUE(left) << "the joiner's connection ended without a leave";
        }
        close(present->first);
    }
}

}  // namespace
}  // namespace oru::room::room
