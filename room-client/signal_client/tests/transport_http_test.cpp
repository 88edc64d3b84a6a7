// The built-in transport's HTTP requests against a loopback server that answers with
// a canned reply.

#include "oru/room/signal_client/net.hpp"

#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/region.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds both ends' view of one request, so a test can check what went over the wire as well as
// what the client made of the reply.
struct Exchange {
    std::string request;  // what the server read, head and body
    std::expected<HttpResponse, TransportError> result;
};

// One request to a server that reads the request's head (and `body_bytes` more) and
// answers `reply`, then closes.
Exchange exchange(HttpMethod method, std::optional<Bytes> body, const std::string& reply, HeaderList headers = {}) {
    // Drives only the client's coroutine; the server side uses blocking calls in a thread of its
    // own, so neither can stall the other.
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so the
    // client may connect before the server thread has reached accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::string seen;
    const std::size_t body_bytes = body ? body->size() : 0;
    // The thread captures the locals by reference, so they have to stay alive until the join
    // below.
    std::thread server([&] {
        asio::io_context server_io;
        tcp::socket peer(server_io);
        boost::system::error_code ec;
        acceptor.accept(peer, ec);
        if (ec) return;
        std::string in;
        const std::size_t head = asio::read_until(peer, asio::dynamic_buffer(in), "\r\n\r\n", ec);
        // read_until may take in more than the head, and returns the length up to and including
        // the blank line. With a head of 100 bytes, a body of 2 and 101 bytes already in the
        // buffer, exactly 1 more is read; asking for the whole body again would wait for bytes
        // that never come.
        if (!ec && in.size() < head + body_bytes)
            asio::read(peer, asio::dynamic_buffer(in), asio::transfer_exactly(head + body_bytes - in.size()), ec);
        seen = in;
        // A client that gives up at its body limit can close while a long reply is still being
        // written. With an error code the write just returns; an exception leaving this thread
        // would end the process.
        asio::write(peer, asio::buffer(reply), ec);
        peer.shutdown(tcp::socket::shutdown_both, ec);
    });
    // Nothing of the request runs yet: the coroutine waits in the context until io.run(), which
    // returns when the work is finished.
    auto future =
        asio::co_spawn(io,
                       native_http_request(method, "http://127.0.0.1:" + std::to_string(port) + "/regions?x=1",
                                           std::move(headers), std::move(body)),
                       asio::use_future);
    io.run();
    // The join comes before the result is built because the server thread writes `seen`; reading
    // it earlier would be a data race.
    server.join();
    return Exchange{seen, future.get()};
}

TEST(TransportHttp, RequestAndReply) {
    // The two authorization headers differ only in the case of their names, to show that names are
    // matched without regard to case. In the reply the z ends the \xff escape; a hex digit in its
    // place would be taken as part of it.
    auto got = exchange(HttpMethod::Post, Bytes{'h', 'i'},
                        "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Bin: a\xffz\r\nContent-Length: "
                        "5\r\n\r\nhello",
                        {{"Authorization", "Bearer t"}, {"authorization", "Bearer u"}});
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.result) << got.result.error().text();
    EXPECT_EQ(got.result->status, 201);
    // Names in lower case, values that are not printable text left out.
    const HeaderList expected{{"content-type", "text/plain"}, {"content-length", "5"}};
    EXPECT_EQ(got.result->headers, expected);
    EXPECT_EQ(got.result->body, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(got.request.starts_with("POST /regions?x=1 HTTP/1.1\r\n")) << got.request;
    // The port differs from run to run, so the check stops at the colon.
    EXPECT_NE(got.request.find("Host: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(got.request.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(got.request.find("Content-Length: 2\r\n"), std::string::npos);
    // A later header of one name replaces an earlier one.
    EXPECT_NE(got.request.find("authorization: Bearer u\r\n"), std::string::npos) << got.request;
    EXPECT_EQ(got.request.find("Bearer t"), std::string::npos);
    EXPECT_TRUE(got.request.ends_with("\r\n\r\nhi"));
}

TEST(TransportHttp, ErrorRepliesAreResponsesAndBrokenOnesAreFailures) {
    // One byte over 16 MiB, 16777217, and only announced: the reply that uses it sends no body, so
    // the refusal has to come from the header alone.
    const std::string big = std::to_string(16 * 1024 * 1024 + 1);
    // Chunk sizes are written in hex: 100000 is 0x100000, or 1048576 bytes, one MiB. Sixteen
    // chunks therefore land exactly on the 16 MiB limit and the seventeenth goes over it, with no
    // length announced beforehand.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    std::string chunked_over = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked_over += chunk;
    chunked_over += "0\r\n\r\n";
    std::string chunked_at_limit = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 16; ++i) chunked_at_limit += chunk;
    chunked_at_limit += "0\r\n\r\n";
    struct Case {
        std::string name;
        std::string reply;
        std::optional<std::uint16_t> status;  // none: a failure with `error`
        std::string error;
        // Compared only when `status` is set, so the failing cases leave it out.
        std::size_t body = 0;
    };
    // The expected texts differ by stage: the cases that fail before any body is read say
    // "transport connection error", those that fail within the body say "transport error".
    const std::vector<Case> cases{
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404, "", 2},
        {"body until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "", 13},
        {"announced past the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + big + "\r\n\r\n", std::nullopt,
         "transport connection error: body limit exceeded"},
        {"chunks past the limit", chunked_over, std::nullopt, "transport error: body limit exceeded"},
        {"chunks up to the limit", chunked_at_limit, 200, "", 16 * 1024 * 1024},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt,
         "transport error: partial message"},
        {"no reply", "", std::nullopt, "transport connection error: end of stream"},
    };
    for (const auto& c : cases) {
        auto got = exchange(HttpMethod::Get, std::nullopt, c.reply);
        if (c.status) {
            ASSERT_TRUE(got.result) << c.name << ": " << got.result.error().text();
            EXPECT_EQ(got.result->status, *c.status) << c.name;
            EXPECT_EQ(got.result->body.size(), c.body) << c.name;
        } else {
            // Has to be fatal, since the next line calls error(), which needs a result without a
            // value.
            ASSERT_FALSE(got.result) << c.name;
            EXPECT_EQ(got.result.error().text(), c.error) << c.name;
        }
        // A GET carries no body and no length.
        EXPECT_EQ(got.request.find("Content-Length"), std::string::npos) << c.name;
    }
}

// No server is started here, so the expected texts must come from checking the url and the
// headers; an attempt to connect would fail with another text.
TEST(TransportHttp, TargetsItCannotReachAreRefusedFirst) {
    asio::io_context io;
    struct Case {
        std::string url;
        HeaderList headers;
        std::string error;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1/", {}, "transport connection error: unsupported scheme: ws"},
        {"http://127.0.0.1/", {{"X-A", "line\r\nInjected: yes"}}, "transport error: bad header value"},
        {"http://127.0.0.1/", {{"Bad Name", "v"}}, "transport error: bad header name"},
    };
    for (const auto& c : cases) {
        auto future =
            asio::co_spawn(io, native_http_request(HttpMethod::Get, c.url, c.headers, std::nullopt), asio::use_future);
        // A context that has run out of work stays stopped. Without the restart, run() would
        // return at once from the second case on, and future.get() would wait forever.
        io.restart();
        io.run();
        auto got = future.get();
        ASSERT_FALSE(got) << c.url;
        EXPECT_EQ(got.error().text(), c.error) << c.url;
    }
}

// A server that answers once with `reply` on a loopback port, for as long as it lives.
struct OneReply {
    asio::io_context io;
    // Declared before `server` because members are built in that order: the thread uses the
    // acceptor as soon as it starts. Listening begins here, so host() can be used right after
    // construction.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread server;
    explicit OneReply(std::string reply)
        : server([this, reply = std::move(reply)] {
              // The executor only ties the socket to a context; the calls below all block, so
              // nobody has to run `io`.
              tcp::socket peer(acceptor.get_executor());
              boost::system::error_code ec;
              acceptor.accept(peer, ec);
              if (ec) return;
              std::string in;
              // Reads up to the end of the head and does not wait for a request body, as the
              // requests made here need none.
              asio::read_until(peer, asio::dynamic_buffer(in), "\r\n\r\n", ec);
              asio::write(peer, asio::buffer(reply), ec);
              peer.shutdown(tcp::socket::shutdown_both, ec);
          }) {}
    ~OneReply() {
        boost::system::error_code ec;
        acceptor.close(ec);
        // Destroying a thread that is still joinable would terminate the program, and the thread
        // uses members through `this`.
        server.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// A server that answers a validate or a region request with a megabyte of its own
// text: the error keeps a short prefix of it and its length, whichever way it came.
TEST(ServerChosenText, AnErrorKeepsOnlyAShortPrefixOfAHugeReplyBody) {
    const std::string huge(1000000, 'v');
    const auto reply = [&](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    using Fetch = std::function<std::optional<SignalError>(const std::string& host)>;
    // Both fetchers run their request to its end on a context of their own and return the error,
    // if there was one, so the loop below can treat them alike.
    const Fetch validate = [](const std::string& host) {
        asio::io_context io;
        auto future = asio::co_spawn(io, signal_validate("ws://" + host + "/rtc", "t", std::chrono::seconds(10)),
                                     asio::use_future);
        io.run();
        return future.get();
    };
    const Fetch regions = [](const std::string& host) -> std::optional<SignalError> {
        asio::io_context io;
        auto future = asio::co_spawn(
            io, fetch_region_urls(*lookup_http_client(), "http://" + host + "/settings/regions", {}), asio::use_future);
        io.run();
        auto got = future.get();
        // Success becomes an empty optional, which the loop's ASSERT_TRUE then reports as a
        // missing error.
        if (got) return std::nullopt;
        return got.error();
    };
    // Each `starts` ends in a few v's, to prove that the beginning of the server's text is kept
    // and not dropped altogether. The last case is well-formed JSON with a string under "regions",
    // so it fails on its shape, not on its status.
    const struct {
        const char* what;
        std::string reply;
        Fetch fetch;
        std::string starts;
    } cases[] = {
        {"a validate refusal", reply("400 Bad Request", huge), validate, "client error: 400 Bad Request - vvv"},
        {"a validate failure", reply("503 Service Unavailable", huge), validate,
         "server error: 503 Service Unavailable - vvv"},
        {"a region refusal", reply("403 Forbidden", huge), regions, "client error: 403 Forbidden - vvv"},
        {"a region document of the wrong shape", reply("200 OK", "{\"regions\":\"" + huge + "\"}"), regions,
         "failed to retrieve region info: invalid type: string \"vvv"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, since a OneReply accepts a single connection.
        OneReply server(c.reply);
        auto error = c.fetch(server.host());
        ASSERT_TRUE(error) << c.what;
        const auto text = error->text();
        EXPECT_TRUE(text.starts_with(c.starts)) << c.what << ": " << text.substr(0, 200);
        // The reply bodies hold a million bytes or more, so staying under 400 shows the cut; the
        // debug form is held to the same bound, as it could carry the body too.
        EXPECT_LT(text.size(), 400u) << c.what << ": " << text.substr(0, 400);
        EXPECT_LT(error->debug().size(), 400u) << c.what;
        // Its length says how much was left out.
        EXPECT_NE(text.find(" bytes)"), std::string::npos) << c.what << ": " << text.substr(0, 400);
    }
    // A short reason stays whole.
    OneReply server(reply("401 Unauthorized", "no permissions to access the room"));
    auto error = validate(server.host());
    ASSERT_TRUE(error);
    // Compared in full, unlike the cases above, so a length note added to an uncut reason would
    // fail here.
    EXPECT_EQ(error->text(), "client error: 401 Unauthorized - no permissions to access the room");
}

}  // namespace
}  // namespace oru::room::signal_client
