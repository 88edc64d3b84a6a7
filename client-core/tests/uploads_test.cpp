// The attachment upload request against a loopback server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/uploads.hpp"
#include "client_support.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using oru::test::header_value;
using oru::test::RawServer;
using oru::test::reply;
using namespace std::chrono_literals;

namespace {

// Client side of an upload, driven on the test's own thread: nothing queued on io runs except
// inside upload(). The two senders and progress live as long as the Loop, so a flag sent or a
// count recorded in one upload is still there for the next on the same Loop.
struct Loop {
    // Declared first because http's initializer takes its executor; members are destroyed in
    // reverse, so http also goes before the context it was built on.
    boost::asio::io_context io;
    cc::ClientConfig config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    std::shared_ptr<cc::HttpClient> http = cc::HttpClient::build(config, io.get_executor()).value();
    oru::base::WatchSender<bool> cancel{false};
    oru::base::WatchSender<bool> ended{false};
    std::vector<std::uint64_t> progress;

    [[nodiscard]] std::expected<m::Attachment, m::ClientError> upload(const std::string& base,
                                                                      const cc::UploadRequest& request,
                                                                      cc::Duration time_base = 60s) {
        // The body, its callbacks and the caller's request all stay alive until io.run() below has
        // returned, which covers the whole run of the coroutine.
        cc::UploadBody body(
            request.data, [] { return false; },
            [this](std::uint64_t sent, std::uint64_t) { progress.push_back(sent); });
        cc::RestHandle handle{1, base, "tok", http};
        auto task = cc::upload_file(std::move(handle), request, body, cancel.subscribe(), ended.subscribe(), time_base);
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        // A run() that ends for lack of work leaves the context stopped. Without the restart, a
        // second upload on the same Loop would return from run() at once and future.get() would
        // wait forever.
        io.restart();
        io.run();
        return future.get();
    }
};

// Leaves placeholder, voice and hd_of unset, so a test sees in the query only what it adds itself.
cc::UploadRequest request_of(std::string data) {
    cc::UploadRequest r;
    r.channel_id = m::Snowflake{42};
    r.file_name = "résumé final.pdf";
    r.content_type = "application/pdf";
    r.data = std::move(data);
    r.upload_id = "u1";
    return r;
}

constexpr std::string_view attachment_json =
    R"({"id":"9","url":"/v1/attachments/9/r.pdf","filename":"r.pdf","contentType":"application/pdf","sizeBytes":150000})";

}  // namespace

TEST(UploadFile, RequestCarriesTheFileAndItsNames) {
    // Declared before the server, whose handler writes to them by reference, so that they outlive
    // it.
    std::string head, body;
    RawServer server([&](const std::string& h, const std::string& b) -> std::optional<std::string> {
        head = h;
        body = b;
        return reply(201, attachment_json);
    });
    Loop loop;
    auto request = request_of(std::string(150000, 'p'));
    request.placeholder = "a b";
    request.hd_of = m::Snowflake{8};
    auto got = loop.upload(server.url("/base"), request);
    ASSERT_TRUE(got) << m::client_error_text(got.error());
    EXPECT_EQ(got->id, m::Snowflake{9});
    EXPECT_TRUE(head.starts_with("POST /base/v1/channels/42/attachments?placeholder=a%20b&hdOf=8 HTTP/1.1\r\n"))
        << head;
    // Each é is two bytes in UTF-8, C3 A9, and each byte is escaped on its own; the space becomes
    // %20.
    EXPECT_EQ(header_value(head, "x-filename"), "r%C3%A9sum%C3%A9%20final.pdf");
    EXPECT_EQ(header_value(head, "content-type"), "application/pdf");
    EXPECT_EQ(header_value(head, "content-length"), "150000");
    EXPECT_EQ(header_value(head, "authorization"), "Bearer tok");
    EXPECT_EQ(body, request.data);
    // Progress is a running total, not the size of each piece: two pieces of 65536 make 131072,
    // and the last 18928 bytes reach 150000.
    EXPECT_EQ(loop.progress, (std::vector<std::uint64_t>{65536, 131072, 150000}));
}

TEST(UploadFile, ControlCharactersInNamesAreRefusedBeforeAnyRequest) {
    RawServer server([](const std::string&, const std::string&) -> std::optional<std::string> {
        return reply(201, attachment_json);
    });
    Loop loop;
    // The last name gives its length, 3, because a plain literal would end at the zero byte and
    // leave just "a". 0x7f is there as the control character that lies above the printable range.
    struct Case {
        std::string content_type;
        std::string file_name;
        std::string field;
    } cases[] = {
        {"text/plain\r\nX-Injected: 1", "a.txt", "contentType"},
        {"text/plain", "a\nb.txt", "filename"},
        {"text/plain\x7f", "a.txt", "contentType"},
        {"text/plain", std::string("a\0b", 3), "filename"},
    };
    for (const auto& c : cases) {
        auto request = request_of("x");
        request.content_type = c.content_type;
        request.file_name = c.file_name;
        auto got = loop.upload(server.url(""), request);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), cc::field_error(c.field, "must not contain control characters"));
    }
    // The server would answer 201 to anything, so the count shows that the refusals came from the
    // client itself.
    EXPECT_EQ(server.requests(), 0);
}

TEST(UploadFile, RepliesAndTheTimeLimitGiveTheirErrors) {
    // Read by the handler at each request, so assigning it chooses the reply to the next upload.
    std::string answer;
    RawServer server([&](const std::string&, const std::string&) -> std::optional<std::string> {
        if (answer.empty()) return std::nullopt;  // silent
        return answer;
    });
    Loop loop;
    answer = reply(200, "{not json");
    EXPECT_EQ(loop.upload(server.url(""), request_of("abc")).error().kind(), m::ClientErrorKind::Protocol);
    answer = reply(413, R"({"code":41300,"message":"Payload Too Large"})");
    EXPECT_EQ(loop.upload(server.url(""), request_of("abc")).error().api()->code(), 41300u);
    answer.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.upload(server.url(""), request_of("abc"), 200ms).error(), m::ClientError::timeout());
    // Far below the default base of 60s, so a pass means that the 200ms given here was the limit
    // applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(UploadFile, CancelAndSignOutDropTheRequestAtOnce) {
    RawServer server([](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; });
    for (bool cancel : {true, false}) {
        // A new Loop for each pass, so the flag sent in the first is not still set in the second.
        Loop loop;
        // Armed before the upload starts, but its handler can only run once upload() runs the
        // context, so the flag changes while the request is waiting on the silent server.
        boost::asio::steady_timer later(loop.io, 50ms);
        later.async_wait([&](auto) { (cancel ? loop.cancel : loop.ended).send(true); });
        const auto start = std::chrono::steady_clock::now();
        auto got = loop.upload(server.url(""), request_of("abc"));
        EXPECT_EQ(got.error(), cancel ? m::ClientError::cancelled() : m::ClientError::signed_out());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(UploadFile, TimeLimitAndQuery) {
    EXPECT_EQ(cc::upload_time_limit(0), 60s);
    EXPECT_EQ(cc::upload_time_limit(65535), 60s);
    // One second more for each full 65536 bytes, rounded down: 65535 adds none, and 10 MiB is 160
    // such pieces, giving 60 + 160 = 220s.
    EXPECT_EQ(cc::upload_time_limit(65536), 61s);
    EXPECT_EQ(cc::upload_time_limit(10u << 20), 220s);
    auto r = request_of("");
    // With no optional field set there is not even a "?". The file name and content type travel as
    // headers, so they are absent here.
    EXPECT_EQ(cc::attachment_upload_query(r), "");
    r.voice = {{1500, "AB/c"}};
    r.hd_of = m::Snowflake{77};
    EXPECT_EQ(cc::attachment_upload_query(r), "?voiceDurationMs=1500&voiceWaveform=AB%2Fc&hdOf=77");
}
