// Uploads and attachment fetches.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "oru/base/atomic_file.hpp"
#include "oru/client_core/transfers.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "raw_server.hpp"

#include <condition_variable>
#include <fmt/format.h>

namespace cc = oru::client_core;
namespace m = oru::model;
namespace fs = std::filesystem;
using oru::test::ClientHarness;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::test_user;

// The accepted form is URL-safe base64 that decodes to 1 to 64 bytes. Four characters carry three
// bytes, so 86 characters give 64 bytes and still pass, while 87 give 65 and fail. Plus and slash
// belong to the standard alphabet, not the URL-safe one, and are refused. Padding is optional but
// has to bring the length to a multiple of 4.
TEST(Uploads, PlaceholderForm) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"", false},                    // 0 bytes
        {"AQ", true},                   // 1 byte
        {"AQ==", true},                 // 1 byte, padded
        {"AQ=", false},                 // padding without a multiple of 4
        {"A", false},                   // a length that leaves 1
        {std::string(86, 'A'), true},   // 64 bytes
        {std::string(87, 'A'), false},  // 65 bytes
        {"ab+c", false},
        {"ab/c", false},
        {"AQ===", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::is_thumbhash_placeholder(c.text), c.ok) << c.text;
}

TEST(Uploads, ProgressSteps) {
    struct Case {
        // Size of the body and the number of progress reports it must cause. 1048576 bytes in 16
        // reports is one per 65536 bytes, while 10485760 bytes in 80 reports is one per 131072, so
        // the step is not the same for all sizes.
        std::size_t size;
        int events;
    } cases[] = {{0, 0}, {100, 1}, {1048576, 16}, {10485760, 80}};
    for (const auto& c : cases) {
        const std::string data(c.size, 'x');
        int events = 0;
        std::uint64_t last = 0;
        cc::UploadBody body(
            data, [] { return false; },
            [&](std::uint64_t sent, std::uint64_t total) {
                ++events;
                last = sent;
                EXPECT_EQ(total, c.size);
            });
        std::size_t got = 0;
        for (;;) {
            auto chunk = body.next();
            ASSERT_TRUE(chunk);
            // An empty chunk marks the end of the body. A body of size 0 yields it on the first
            // call, which is why that case expects no reports.
            if (chunk->empty()) break;
            EXPECT_LE(chunk->size(), cc::UploadBody::chunk_size);
            got += chunk->size();
        }
        EXPECT_EQ(got, c.size);
        EXPECT_EQ(events, c.events) << c.size;
        // The final report must equal the full size, otherwise a progress display would stop short
        // of the end. With an empty body nothing is reported and there is no last value to check.
        if (c.size > 0) {
            EXPECT_EQ(last, c.size);
        }
    }
    // The cancel check is asked again on each call to next(), so flipping the flag between two
    // calls stops the body midway. The stopped call returns an error rather than an empty chunk,
    // so it cannot be mistaken for a finished upload, and it adds no progress report.
    bool cancelled = false;
    const std::string data(200000, 'x');
    int events = 0;
    cc::UploadBody body(
        data, [&] { return cancelled; }, [&](std::uint64_t, std::uint64_t) { ++events; });
    ASSERT_TRUE(body.next());
    cancelled = true;
    auto stopped = body.next();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(m::client_error_text(stopped.error()), "network error: upload cancelled");
    EXPECT_EQ(events, 1);
}

TEST(Uploads, RegistryKeepsEarlyCancelsAndForgetsThem) {
    // The registry reads its time through a lambda that refers to this variable, so the test moves
    // the clock by assigning to it and never sleeps.
    auto now = std::chrono::steady_clock::time_point{};
    cc::UploadRegistry registry([&] { return now; });
    // The return value says whether a registered upload was hit. False here does not mean the
    // request is lost: the id is remembered for an upload that registers shortly after.
    EXPECT_FALSE(registry.cancel("u1"));  // nobody holds it yet
    {
        auto guard = registry.register_upload("u1");
        EXPECT_TRUE(guard.cancelled());  // an upload started within the minute stops at once
    }
    EXPECT_FALSE(registry.cancel("u2"));
    // Exactly 60 seconds is already too old, so this pins the boundary: an early cancel counts
    // only while less than a minute has passed.
    now += std::chrono::seconds(60);
    auto later = registry.register_upload("u2");
    EXPECT_FALSE(later.cancelled());  // the old cancel was forgotten
    // Two live guards may share one id, and a single cancel reaches both.
    auto same = registry.register_upload("u2");
    EXPECT_TRUE(registry.cancel("u2"));
    EXPECT_TRUE(later.cancelled() && same.cancelled());
    // An empty id means the upload cannot be addressed. Cancelling the empty id finds nothing even
    // while such an upload is registered, so unnamed uploads are not stopped together by accident.
    auto unnamed = registry.register_upload("");
    EXPECT_FALSE(registry.cancel(""));
    EXPECT_FALSE(unnamed.cancelled());
}

TEST(Uploads, FourthWaitsForASlotAndCanBeCancelled) {
    // Shared by the upload hook and the test thread, so the counters change only under the mutex.
    // `running` is the number of uploads inside the hook and `most` is the highest value it ever
    // reached.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int most = 0;
    } gate;
    auto release = std::make_shared<oru::base::Notify>();
    ClientHarness h([&](cc::ClientConfig&) {});
    // Rebuild the client with an upload layer that holds each request until released.
    auto config = cc::client_config_in("Oru", h.data, h.credentials);
    cc::ClientHooks hooks;
    // The hook refers to `gate` on this test's stack, so the client must be gone before the test
    // returns. `release` is captured as a shared pointer and keeps itself alive.
    hooks.upload_file =
        [&gate, release](
            cc::RestHandle, const cc::UploadRequest& r, cc::UploadBody& body, oru::base::WatchReceiver<bool>,
            oru::base::WatchReceiver<bool>) -> boost::asio::awaitable<std::expected<m::Attachment, m::ClientError>> {
        {
            // The lock is confined to its own block so that it is released before the coroutine
            // suspends below. Held across co_await, it would block the test thread waiting on the
            // same mutex.
            std::lock_guard lock(gate.mutex);
            gate.most = std::max(gate.most, ++gate.running);
        }
        gate.changed.notify_all();
        while (true) {
            auto chunk = body.next();
            if (!chunk) co_return std::unexpected(chunk.error());
            if (chunk->empty()) break;
        }
        co_await release->notified();
        {
            std::lock_guard lock(gate.mutex);
            --gate.running;
        }
        m::Attachment a;
        a.filename = r.file_name;
        co_return a;
    };
    auto client = cc::Client::create(config, h.io.get_executor(), hooks).value();
    // The session is started on the client's own executor, and get() blocks until that has run, so
    // the uploads below find a signed-in client.
    boost::asio::post(client->executor(), boost::asio::use_future([&] {
                          client->begin_session("http://127.0.0.1:9", "t", test_user(1, "ada"));
                      }))
        .get();
    std::vector<std::future<std::expected<m::Attachment, m::ClientError>>> uploads;
    for (int i = 0; i < 4; ++i) {
        cc::UploadRequest r;
        r.file_name = fmt::format("f{}", i);
        r.upload_id = fmt::format("up{}", i);
        r.data = "abc";
        uploads.push_back(boost::asio::co_spawn(client->executor(), client->run_upload(r), boost::asio::use_future));
    }
    // Three hold the slots; the fourth, still waiting, is cancelled.
    {
        std::unique_lock lock(gate.mutex);
        // Waiting for three running hooks ensures that the slots are taken before the cancel is
        // sent. The timeout turns a stuck upload into a failed test instead of a hang.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.running == 3; }));
    }
    // True shows that an upload is registered under its id while it still waits for a slot, not
    // only once it runs.
    EXPECT_TRUE(client->cancel_upload_by_id("up3"));
    ASSERT_EQ(uploads[3].wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(uploads[3].get().error(), m::ClientError::cancelled());
    for (int i = 0; i < 3; ++i) boost::asio::post(h.io, [release] { release->notify_waiters(); });
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(uploads[i].wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(uploads[i].get().value().filename, fmt::format("f{}", i));
    }
    // All four futures have completed, so no hook is still changing the counter. A peak of 3 also
    // proves that the cancelled upload never entered the hook.
    EXPECT_EQ(gate.most, 3);
    boost::asio::co_spawn(client->executor(), client->shutdown(), boost::asio::use_future).wait();
    boost::asio::post(client->executor(), boost::asio::use_future([&] { client.reset(); })).get();
}

TEST(Fetches, LimitsStatusesAndRefreshedAddresses) {
    const std::string exact(1000, 'x');
    std::atomic<int> refreshes{0};
    // Filled in only after the server exists, because its address is not known earlier. The
    // lambdas refer to this variable and read it when a request arrives.
    std::string server_base;
    // Message 900 in channel 5 with attachment 77 at `path` on the test server.
    auto message_900 = [&](std::string_view path) {
        m::Message msg;
        msg.id = m::Snowflake{900};
        msg.channel_id = m::Snowflake{5};
        m::Attachment a;
        a.id = m::Snowflake{77};
        a.url = server_base + std::string(path);
        msg.attachments.push_back(a);
        return msg;
    };
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("GET /v1/attachments/77/old"))
            return reply(403, R"({"code":40300,"message":"forbidden"})");
        if (head.starts_with("GET /v1/attachments/77/new")) return reply(200, "fresh");
        if (head.starts_with("GET /v1/attachments/78/")) return reply(403, R"({"code":40300,"message":"forbidden"})");
        // Asking for one message after 899 is how message 900 itself is fetched again. The answer
        // carries the same attachment id with a new address.
        if (head.starts_with("GET /v1/channels/5/messages?after=899&limit=1")) {
            ++refreshes;
            return reply(200, "[" + oru::json::to_text(message_900("/v1/attachments/77/new")) + "]");
        }
        if (head.starts_with("GET /exact")) return reply(200, exact);
        if (head.starts_with("GET /missing")) return reply(404, "gone");
        return reply(500, "");
    });
    server_base = server.url("");
    ClientHarness h;
    auto run_fetch = [&](std::string url, std::uint64_t limit) {
        return h.run([&](cc::ClientPtr c) { return c->fetch_limited(url, std::chrono::seconds(5), limit, "too big"); });
    };
    EXPECT_EQ(run_fetch(server.url("/exact"), 1000).value().size(), 1000u);
    // The limit is inclusive: a body of 1000 bytes passes with a limit of 1000 and fails with 999.
    // The caller's text becomes the end of the error message.
    EXPECT_EQ(m::client_error_text(run_fetch(server.url("/exact"), 999).error()),
              "unexpected server response: too big");
    // The body "gone" holds no error code, so the code comes from the status: 404 gives 40400.
    EXPECT_EQ(run_fetch(server.url("/missing"), 10).error().api()->code(), 40400u);

    auto preview = [&](std::string url) {
        return h.run([&](cc::ClientPtr c) { return c->attachment_preview(url, 100); });
    };
    EXPECT_EQ(preview("/v1/attachments/77/old").error(), m::ClientError::not_signed_in());
    h.on_strand([&] { return h.client->begin_session(server_base, "t", test_user(1, "ada")); });
    h.put_one_channel_guild();
    h.on_strand([&] {
        return h.client->with_store([&](cc::Store& s) {
            s.insert_message(message_900("/v1/attachments/77/old"));
            return 0;
        });
    });
    // The path matches a cached attachment, but the host differs, so the path alone is not enough
    // to be accepted.
    EXPECT_EQ(m::client_error_text(preview("https://elsewhere.example/v1/attachments/77/old").error()),
              "unexpected server response: not an attachment of this server");
    // The old address answers 403, the cached message 900 is found to hold attachment 77, the
    // message is fetched again, and the preview is then read from the new address.
    EXPECT_EQ(preview("/v1/attachments/77/old").value(), "fresh");
    EXPECT_EQ(refreshes, 1);
    // The refreshed address must also replace the one in the store, so that later previews do not
    // start from the refused one.
    EXPECT_EQ(h.on_strand([&] {
        return h.client->with_store(
            [](cc::Store& s) { return *s.cached_message(m::Snowflake{5}, m::Snowflake{900})->attachments[0].url; });
    }),
              server_base + "/v1/attachments/77/new");
    // No cached message holds attachment 78: Forbidden without a refresh.
    EXPECT_EQ(preview("/v1/attachments/78/x").error().api()->code(), 40300u);
    EXPECT_EQ(refreshes, 1);
}

TEST(Fetches, DownloadsStreamIntoTheFolderWithALimit) {
    const std::string body(300000, 'z');
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("GET /v1/attachments/refused"))
            return reply(403, R"({"code":40300,"message":"forbidden"})");
        if (!head.starts_with("GET /v1/attachments/")) return reply(500, "");
        return reply(200, body);
    });
    ClientHarness h;
    const fs::path folder = h.data / "downloads";
    fs::create_directories(folder);
    auto download_url = [&](std::string url, std::uint64_t limit) {
        return h.run([&](cc::ClientPtr c) { return c->download_attachment(url, folder, "photo.jpg", limit); });
    };
    auto download = [&](std::string path, std::uint64_t limit) {
        return download_url(server.url("/v1/attachments" + path), limit);
    };
    EXPECT_EQ(download("/a", 1 << 20).error(), m::ClientError::not_signed_in());
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    // Only attachments of the signed-in server are fetched, whatever the address says.
    const int before = server.requests();
    // The cases are a foreign host, a path on the right host outside the attachments, and two
    // paths that begin correctly but climb out through dot segments, one of them percent-encoded
    // in mixed case.
    for (const std::string& other :
         {std::string("https://elsewhere.example/v1/attachments/a"), server.url("/v1/users/@me"),
          server.url("/v1/attachments/../users/@me"), server.url("/v1/attachments/%2e%2E/x")})
        EXPECT_EQ(m::client_error_text(download_url(other, 1 << 20).error()),
                  "unexpected server response: not an attachment of this server")
            << other;
    // An unchanged count shows that the address is refused before any request reaches this server.
    EXPECT_EQ(server.requests(), before);
    auto first = download("/a", 1 << 20);
    ASSERT_TRUE(first) << m::client_error_text(first.error());
    EXPECT_EQ(*first, folder / "photo.jpg");
    EXPECT_EQ(oru::base::read_file(*first).value(), body);
    // A name already in use gets a number before its extension, and the earlier file is kept.
    EXPECT_EQ(download("/a", 1 << 20).value(), folder / "photo (2).jpg");
    // The body has 300000 bytes, far over this limit of 1000, so the download fails.
    EXPECT_FALSE(download("/a", 1000));
    EXPECT_EQ(download("/refused", 1 << 20).error().api()->code(), 40300u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // nothing half-written or temporary is left
}

// The session's token goes only with REST requests: an attachment preview, a download
// and a picture fetch carry none, so an address that names an attachment (or a picture
// elsewhere) never takes the token along.
TEST(Fetches, CarryNoToken) {
    const std::string token = "sess-7c2b-secret";
    std::mutex mutex;
    std::vector<std::string> heads;
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        heads.push_back(head);
        return reply(200, "bytes");
    });
    ClientHarness h;
    const fs::path folder = h.data / "downloads";
    fs::create_directories(folder);
    // The session has to exist first: without a token to leak, its absence from the requests would
    // prove nothing.
    h.on_strand([&] { return h.client->begin_session(server.url(""), token, test_user(1, "ada")); });
    const std::string address = server.url("/v1/attachments/5/a.bin");
    EXPECT_EQ(h.run([&](cc::ClientPtr c) { return c->attachment_preview(address, 100); }).value(), "bytes");
    EXPECT_TRUE(h.run([&](cc::ClientPtr c) { return c->download_attachment(address, folder, "a.bin", 100); }));
    EXPECT_EQ(h.run([&](cc::ClientPtr c) {
                   return c->fetch_limited(server.url("/pictures/p.png"), std::chrono::seconds(5), 100, "too big");
               }).value(),
              "bytes");
    std::lock_guard lock(mutex);
    // Each of the three calls must have reached the server, otherwise the loop below could pass
    // without checking anything.
    ASSERT_EQ(heads.size(), 3u);
    for (const auto& head : heads) {
        // Header names are case-insensitive in HTTP, so the name is searched in a lowercase copy.
        // The token is searched in the untouched text, where its case is preserved.
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("authorization"), std::string::npos) << head;
        EXPECT_EQ(head.find(token), std::string::npos) << head;
    }
}
