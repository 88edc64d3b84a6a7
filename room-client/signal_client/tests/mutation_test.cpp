// A media server's messages, mutated, over a real connection: a join answer that does
// not decode ends the connect at once with the decoder's reason; messages after the join
// that do not decode are dropped and the ones after them still arrive, in order.

#include "oru/room/signal_client/region.hpp"

#include "hostile_signal_server.hpp"

#include "../../../base/tests/mutation_support.hpp"
#include "oru/room/proto/codec.hpp"

#include "../../../base/tests/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using testing::HostileSignalServer;

proto::Bytes encoded_response(proto::SignalResponseMessage message) {
    proto::SignalResponse response;
    response.message = std::move(message);
    return proto::encode(response);
}

proto::JoinResponse rich_join() {
    auto join = testing::join_record(3);
    join.other_participants[0].tracks = {{.sid = "TR_1", .layers = {{.rid = "f"}, {.rid = "h"}}}};
    join.other_participants[1].attributes = {{"k", "v"}};
    join.ice_servers = {{.urls = {"turn:127.0.0.1:3478"}, .username = "u", .credential = "c"}};
    return join;
}

std::vector<proto::Bytes> after_join() {
    proto::ParticipantUpdate update;
    update.participants = testing::participants(4);
    update.participants[2].tracks = {{.sid = "TR_2"}};
    proto::SpeakersChanged speakers;
    speakers.speakers = {{.sid = "PA_1", .level = 0.5F, .active = true}};
    proto::SignalResponseMessage offer;
    offer.emplace<proto::signal_response::Offer>(proto::SessionDescription{.type = "offer", .sdp = "v=0\r\n"});
    proto::SignalResponseMessage moved;
    moved.emplace<proto::signal_response::Update>(std::move(update));
    proto::SignalResponseMessage spoke;
    spoke.emplace<proto::signal_response::SpeakersChanged>(std::move(speakers));
    return {encoded_response(std::move(moved)), encoded_response(std::move(spoke)), encoded_response(std::move(offer))};
}

// The last message of every round, never mutated: the connection went on to here.
proto::Bytes marker() {
    proto::SignalResponseMessage token;
    token.emplace<proto::signal_response::RefreshToken>(std::string("marker-token"));
    return encoded_response(std::move(token));
}

bool is_marker(const SignalEvent& event) {
    const auto* message = std::get_if<SignalEvent::Message>(&event.value);
    if (!message) return false;
    const auto* token = std::get_if<proto::signal_response::RefreshToken>(&message->response.message);
    return token && *token == "marker-token";
}

// A join answer around `body` (a join record's bytes, whatever they hold), with the
// message's own key and a length that fits: a decoder reading it stops, if at all,
// inside the join. `after` follows in the same message.
proto::Bytes join_around(const proto::Bytes& body, const proto::Bytes& after) {
    proto::Bytes out{0x0a};  // field 1 (the join), length-delimited
    for (auto n = body.size();; n >>= 7) {
        if (n < 0x80) {
            out.push_back(static_cast<std::uint8_t>(n));
            break;
        }
        out.push_back(static_cast<std::uint8_t>(n | 0x80));
    }
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

TEST(SignalMutation, MutatedServerMessagesEndTheConnectClearlyOrAreDroppedWhileTheRestArrive) {
    const auto join = testing::join_answer(rich_join());
    const auto join_body = proto::encode(rich_join());
    ASSERT_EQ(join_around(join_body, {}), join);
    const auto rest = after_join();
    test::Mutator mutate(2222);
    int joined = 0, refused = 0, refused_inside = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        // Every sixth round mutates only the join's record, inside a sound envelope and
        // followed by an update: if the record does not decode, the decoder stopped in
        // the join, wherever the mutation made it read on to. Other rounds with a
        // mutated join mutate the whole message, envelope included, so what the server
        // meant it to be is not known.
        const bool mutate_whole_join = round % 6 == 3;
        const bool mutate_join_inside = round % 6 == 0;
        std::optional<bool> inside_decodes;
        std::vector<proto::Bytes> sent;
        if (mutate_join_inside) {
            const auto body = mutate.binary(join_body, 2);
            inside_decodes = proto::decode<proto::JoinResponse>(body).has_value();
            sent.push_back(join_around(body, rest[0]));
        } else {
            sent.push_back(mutate_whole_join ? mutate.binary(join, 2) : join);
        }
        for (const auto& m : rest) sent.push_back(mutate.chance(60) ? mutate.binary(m) : m);
        sent.push_back(marker());
        const bool join_decodes = [&] {
            auto decoded = proto::decode<proto::SignalResponse>(sent[0]);
            return decoded && decoded->message.index() == proto::signal_response::Join;
        }();

        HostileSignalServer server(sent);
        asio::io_context io;
        SignalOptions options;
        options.timings.join_wait = std::chrono::milliseconds(2000);
        const auto start = std::chrono::steady_clock::now();
        std::optional<SignalError> failure;
        auto connected = oru::test::run(io, [&]() -> asio::awaitable<std::optional<SignalClientConnected>> {
            auto result = co_await signal_client_connect(server.url(), "token", options);
            if (!result) {
                EXPECT_FALSE(result.error().text().empty());
                failure = std::move(result.error());
                co_return std::nullopt;
            }
            co_return std::move(*result);
        }());
        const auto took = std::chrono::steady_clock::now() - start;
        if (inside_decodes) {
            // The join decodes only if its record does, and then the update after it
            // replaces it in the same message: the join is never answered.
            EXPECT_FALSE(connected);
            ASSERT_TRUE(failure);
            if (*inside_decodes) {
                EXPECT_TRUE(std::holds_alternative<signal_error::Timeout>(failure->value)) << failure->debug();
            } else {
                ++refused_inside;
                // A join answer that did not decode ends the connect at once, with the
                // decoder's reason.
                EXPECT_TRUE(std::holds_alternative<signal_error::ProtoParse>(failure->value)) << failure->debug();
                EXPECT_LT(took, std::chrono::milliseconds(1000));
            }
            continue;
        }
        if (!connected) {
            ++refused;
            EXPECT_FALSE(join_decodes) << "a join answer that decodes was refused";
            EXPECT_TRUE(mutate_whole_join) << "a sound join answer was refused";
            // A refusal after a mutated envelope either names the decoder's reason or
            // leaves the join unanswered to its time limit.
            ASSERT_TRUE(failure);
            EXPECT_TRUE(std::holds_alternative<signal_error::ProtoParse>(failure->value) ||
                        std::holds_alternative<signal_error::Timeout>(failure->value))
                << failure->debug();
            EXPECT_LT(took, options.timings.join_wait + std::chrono::seconds(2));
            continue;
        }
        ++joined;
        EXPECT_TRUE(join_decodes);
        // Whatever came between, the marker arrives on the same connection.
        auto reached = oru::test::run(io, [&]() -> asio::awaitable<std::optional<bool>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
            for (;;) {
                auto next = co_await (connected->events.receive() || timer.async_wait(asio::use_awaitable));
                if (next.index() == 1 || !std::get<0>(next)) co_return false;
                if (is_marker(*std::get<0>(next))) co_return true;
            }
        }());
        EXPECT_TRUE(reached && *reached);
        oru::test::run(io, signal_close(*connected->client));
    }
    EXPECT_GT(joined, 50);
    EXPECT_GT(refused, 5);
    EXPECT_GT(refused_inside, 10);
}

// Inputs that showed it: a join answer the decoder stops inside, followed by more bytes,
// ended the connect only at the join's time limit, as "failed to receive" and not with
// the decoder's reason.
TEST(SignalMutation, AJoinAnswerBadInsideEndsTheConnectAtOnceWhateverFollowsIt) {
    const auto update = after_join()[0];
    const struct {
        const char* what;
        proto::Bytes (*answer)();
        std::string_view reason;  // in the error's text
    } cases[] = {
        {"a bad field in the join",
         [] {
             auto join = rich_join();
             join.room->name = "NAMEHERE";
             auto bytes = testing::join_answer(std::move(join));
             const std::string_view name = "NAMEHERE";
             *std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) = 0xff;  // not UTF-8
             return bytes;
         },
         "Room.name"},
        // The record's last varint runs on past the record's own length: the decoder
        // stops inside the join, before any of its fields names itself.
        {"a join overrunning its own length",
         [] {
             proto::SignalResponseMessage join;
             join.emplace<proto::signal_response::Join>().ping_interval = 5;
             auto bytes = encoded_response(std::move(join));
             EXPECT_EQ(bytes.back(), 5);
             bytes.back() = 0x85;
             return bytes;
         },
         "delimited length exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = c.answer();
        bytes.insert(bytes.end(), update.begin(), update.end());

        HostileSignalServer server({bytes, marker()});
        asio::io_context io;
        SignalOptions options;
        const auto start = std::chrono::steady_clock::now();
        auto error = oru::test::run(io, [&]() -> asio::awaitable<std::optional<SignalError>> {
            auto result = co_await signal_client_connect(server.url(), "token", options);
            if (result) co_return std::nullopt;
            co_return std::move(result.error());
        }());
        ASSERT_TRUE(error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_TRUE(std::holds_alternative<signal_error::ProtoParse>(error->value)) << error->debug();
        EXPECT_NE(error->text().find(c.reason), std::string::npos) << error->text();
    }
}

}  // namespace
}  // namespace oru::room::signal_client
