// Catching up the cached channels after a fresh identify, against a loopback server
// that serves each channel's missed messages page by page.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include "client_support.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;

namespace catch_up_test {

using oru::test::ClientHarness;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::test_user;
using Kind = cc::ClientEventKind;
using Lines = std::vector<std::string>;

m::Message message(std::uint64_t id, std::uint64_t channel, std::uint64_t author = 2,
                   std::optional<std::string> nonce = std::nullopt) {
    m::Message msg;
    msg.id = m::Snowflake{id};
    msg.channel_id = m::Snowflake{channel};
    msg.author_id = m::Snowflake{author};
    msg.content = "missed";
    msg.nonce = std::move(nonce);
    return msg;
}

// A page of the messages `from` to `to` (both included), newest first.
std::string page(std::uint64_t channel, std::uint64_t from, std::uint64_t to) {
    std::string out = "[";
    for (std::uint64_t id = to; id >= from && id != 0; --id) {
        if (out.size() > 1) out += ',';
        out += oru::json::to_text(message(id, channel));
    }
    return out + "]";
}

// A guild of its own holding the text channel, so that its messages may be cached.
void put_channel(cc::Store& s, std::uint64_t channel) {
    m::GuildSnapshot g;
    g.guild.id = m::Snowflake{1000 + channel};
    m::Channel text;
    text.id = m::Snowflake{channel};
    text.guild_id = g.guild.id;
    g.channels.push_back(text);
    s.put_guild(g);
}

// The service: each GET of a channel's messages is noted ("channel after limit") and
// answered by the test's function of channel and `after`.
struct History {
    using Answer = std::function<std::optional<std::string>(std::uint64_t channel, std::uint64_t after)>;
    std::mutex mutex;
    Lines asked;
    Answer answer;
    RawServer server{[this](const std::string& head, const std::string&) -> std::optional<std::string> {
        static const std::regex get(R"(^GET /v1/channels/(\d+)/messages\?after=(\d+)&limit=(\d+) HTTP)");
        std::smatch found;
        if (!std::regex_search(head, found, get)) {
            if (head.find("/messages") != std::string::npos) ADD_FAILURE() << "unexpected request " << head;
            return reply(204, "");
        }
        Answer now;
        {
            std::lock_guard lock(mutex);
            asked.push_back(found[1].str() + " " + found[2].str() + " " + found[3].str());
            now = answer;
        }
        return now(std::stoull(found[1].str()), std::stoull(found[2].str()));
    }};
    Lines taken() {
        std::lock_guard lock(mutex);
        return std::exchange(asked, {});
    }
    // Under the lock the server's thread reads it under.
    void set(Answer now) {
        std::lock_guard lock(mutex);
        answer = std::move(now);
    }
};

struct CatchUp : ::testing::Test {
    History history;
    ClientHarness h;
    std::uint64_t generation = 0;

    CatchUp() {
        h.sign_in(history.server.url(""), "t", test_user(1, "me"));
        generation = h.client->generation_counter();
    }
    // A cached channel whose newest message is `newest` (an empty cache without one).
    void cache(std::uint64_t channel, std::optional<std::uint64_t> newest) {
        h.on_strand([&] {
            h.client->with_store([&](cc::Store& s) {
                put_channel(s, channel);
                s.ensure_channel_cache(m::Snowflake{channel});
                if (newest) (void)s.insert_message(message(*newest, channel));
            });
        });
    }
    // The cached messages' count, none when the channel is no longer cached.
    std::optional<std::size_t> cached(std::uint64_t channel) {
        return h.on_strand([&] {
            return h.client->with_store([&](cc::Store& s) -> std::optional<std::size_t> {
                auto it = s.channel_messages.find(m::Snowflake{channel});
                if (it == s.channel_messages.end()) return std::nullopt;
                return it->second.messages.size();
            });
        });
    }
    void catch_up() {
        h.run([g = generation](cc::ClientPtr c) { return cc::catch_up_channels(std::move(c), g); });
    }
    // The messageCreate events queued so far, by channel.
    std::map<std::uint64_t, int> created() {
        std::map<std::uint64_t, int> out;
        for (const auto& e : h.drain()) {
            if (e.kind != Kind::gateway) continue;
            const auto text = cc::serialize_client_event(e).value();
            static const std::regex create(R"re("t":"messageCreate".*"channelId":"(\d+)")re");
            std::smatch found;
            if (std::regex_search(text, found, create)) ++out[std::stoull(found[1].str())];
        }
        return out;
    }
};

// Pages of 100 after the newest cached message until a short one; a channel with an
// empty cache asks nothing and is dropped, as it has no point to catch up from.
TEST_F(CatchUp, PagesAfterTheNewestCachedMessageUntilAShortPage) {
    history.set([](std::uint64_t channel, std::uint64_t after) -> std::optional<std::string> {
        if (channel == 5 && after == 100) return reply(200, page(5, 101, 200));
        if (channel == 5 && after == 200) return reply(200, page(5, 201, 230));
        return reply(200, "[]");
    });
    cache(5, 100);
    cache(7, std::nullopt);
    (void)h.drain();
    catch_up();
    EXPECT_EQ(history.taken(), (Lines{"5 100 100", "5 200 100"}));
    EXPECT_EQ(created(), (std::map<std::uint64_t, int>{{5, 130}}));
    EXPECT_EQ(cached(5), 131u);
    EXPECT_EQ(cached(7), std::nullopt);
}

// A channel still full after five pages missed too much: its cache goes rather than
// keep a hole, and no sixth page is asked for.
TEST_F(CatchUp, FiveFullPagesDropTheCache) {
    history.set([](std::uint64_t channel, std::uint64_t after) -> std::optional<std::string> {
        return reply(200, page(channel, after + 1, after + 100));
    });
    cache(8, 800);
    (void)h.drain();
    catch_up();
    EXPECT_EQ(history.taken(), (Lines{"8 800 100", "8 900 100", "8 1000 100", "8 1100 100", "8 1200 100"}));
    EXPECT_EQ(created(), (std::map<std::uint64_t, int>{{8, 500}}));
    EXPECT_EQ(cached(8), std::nullopt);
}

// A page that fails after a good one: what came is kept in the events, the cache goes
// (it has a hole now), the failure is logged and the next channel is still caught up.
TEST_F(CatchUp, AFailureAfterAGoodPageDropsTheCacheAndIsLogged) {
    struct Case {
        const char* name;
        std::string failure;
        const char* logged;
    };
    const Case cases[] = {
        {"error reply", reply(500, R"({"code":50000,"message":"try later"})"), "internal server error"},
        {"unreadable page", reply(200, "<html>"), "unexpected server response: expected value at line 1 column 1"},
        {"connection ended", std::string(RawServer::hang_up), "network error: end of stream"},
    };
    auto logger = oru::base::logger("client_core::client");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        sink->set_pattern("%l %v");
        logger->sinks().push_back(sink);
        history.set([failure = c.failure](std::uint64_t channel, std::uint64_t after) -> std::optional<std::string> {
            if (channel == 6 && after == 600) return reply(200, page(6, 601, 700));
            if (channel == 6) return failure;
            return reply(200, page(channel, after + 1, after + 2));
        });
        cache(6, 600);
        cache(9, 900);
        (void)h.drain();
        catch_up();
        std::erase(logger->sinks(), sink);
        auto asked = history.taken();
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (Lines{"6 600 100", "6 700 100", "9 900 100"}));
        EXPECT_EQ(created(), (std::map<std::uint64_t, int>{{6, 100}, {9, 2}}));
        EXPECT_EQ(cached(6), std::nullopt);
        EXPECT_EQ(cached(9), 3u);
        Lines failures;
        for (const auto& line : sink->last_formatted())
            if (line.find("catching up") != std::string::npos)
                failures.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        EXPECT_EQ(failures, Lines{std::string("info catching up channel 6 failed: ") + c.logged});
        h.on_strand([&] { h.client->with_store([](cc::Store& s) { s.drop_channel_cache(m::Snowflake{9}); }); });
    }
}

// The session ends while a page is on its way: the page is dropped and nothing more is
// asked for or changed, also in what is cached after the session.
TEST_F(CatchUp, ASignOutBetweenPagesStopsIt) {
    std::promise<void> first;
    auto asked_first = first.get_future();
    std::promise<void> go_on;
    auto signed_out = go_on.get_future().share();
    history.set([&](std::uint64_t channel, std::uint64_t after) -> std::optional<std::string> {
        if (after == 100) {
            first.set_value();
            signed_out.wait();
        }
        return reply(200, page(channel, after + 1, after + 100));
    });
    cache(5, 100);
    (void)h.drain();
    auto done = boost::asio::co_spawn(h.client->executor(), cc::catch_up_channels(h.client, generation),
                                      boost::asio::use_future);
    ASSERT_EQ(asked_first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    h.run([](cc::ClientPtr c) { return c->sign_out(std::nullopt, false, false); });
    cache(5, 50);  // what the store holds after the session, untouched by the old catch-up
    const auto kept = cached(5);
    go_on.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    EXPECT_EQ(history.taken(), (Lines{"5 100 100"}));
    EXPECT_TRUE(created().empty());
    EXPECT_EQ(cached(5), kept);
}

// An own message still waiting for the service's reply comes back in a page: its send
// is settled (one ack) as an echo would settle it.
TEST(CatchUpOutbox, OwnMessagesWaitingForTheirReplyAreSettled) {
    std::mutex mutex;
    std::string nonce;
    std::promise<void> posted;
    auto sent = posted.get_future();
    ClientHarness sender;
    RawServer service([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/channels/5/messages ")) {
            std::lock_guard lock(mutex);
            auto at = body.find("\"nonce\":\"");
            if (at != std::string::npos) nonce = body.substr(at + 9, body.find('"', at + 9) - at - 9);
            posted.set_value();
            return std::nullopt;  // the reply never comes
        }
        if (head.starts_with("GET /v1/channels/5/messages?after=100&limit=100 ")) {
            std::lock_guard lock(mutex);
            auto own = message(101, 5, 1, nonce);
            return reply(200, "[" + oru::json::to_text(own) + "," + oru::json::to_text(message(102, 5)) + "]");
        }
        return reply(204, "");
    });
    sender.sign_in(service.url(""), "t", test_user(1, "me"));
    sender.on_strand([&] {
        sender.client->with_store([&](cc::Store& s) {
            put_channel(s, 5);
            s.ensure_channel_cache(m::Snowflake{5});
            (void)s.insert_message(message(100, 5));
        });
    });
    const auto queued = sender.on_strand([&] {
        return sender.client->queue_message(m::Snowflake{5},
                                            cc::MessageDraft{std::string("hi"), {}, {}, false, false, {}, {}});
    });
    ASSERT_TRUE(queued);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto g = sender.client->generation_counter();
    sender.run([g](cc::ClientPtr c) { return cc::catch_up_channels(std::move(c), g); });
    auto ack = sender.wait_for(Kind::messageAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<cc::MessageAck>(ack->payload).nonce, queued.value());
    EXPECT_FALSE(sender.wait_for(Kind::messageAck, std::chrono::milliseconds(200))) << "a second ack";
    EXPECT_EQ(
        sender.on_strand([&] { return sender.client->with_outbox([](cc::Outbox& o) { return o.failed.size(); }); }),
        0u);
}

}  // namespace catch_up_test
