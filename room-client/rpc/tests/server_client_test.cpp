#include "oru/room/rpc/client.hpp"
#include "oru/room/rpc/server.hpp"

#include "oru/base/log_limit.hpp"

#include "async_support.hpp"
#include "resident_memory.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace oru::room::rpc {
namespace {

namespace ds = data_stream;

// Records what the server publishes; can be told to fail.
struct FakeTransport final : RpcTransport {
    std::vector<proto::DataPacket> packets;
    std::vector<std::pair<std::string, ds::TextStreamOptions>> texts;
    bool fail_publish = false;
    bool fail_text = false;
    boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        if (fail_publish) co_return std::unexpected(RpcTransportError{"connection error: engine is closed"});
        packets.push_back(std::move(packet));
        co_return std::expected<void, RpcTransportError>{};
    }
    boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(
        std::string text, ds::TextStreamOptions options) override {
        if (fail_text) co_return std::unexpected(ds::StreamError::of(ds::StreamError::Kind::SendFailed));
        texts.emplace_back(std::move(text), std::move(options));
        co_return ds::TextStreamInfo{};
    }
    const proto::RpcResponse& response(std::size_t i) const {
        return std::get<proto::RpcResponse>(packets.at(i).value);
    }
};

std::shared_ptr<RpcHandlerRegistry> registry_with_handlers() {
    auto registry = std::make_shared<RpcHandlerRegistry>();
    registry->register_method("echo",
                              [](RpcInvocation inv) -> boost::asio::awaitable<RpcResult> { co_return inv.payload; });
    registry->register_method("big", [](RpcInvocation inv) -> boost::asio::awaitable<RpcResult> {
        co_return std::string(std::stoul(inv.payload), 'b');
    });
    registry->register_method("fail", [](RpcInvocation) -> boost::asio::awaitable<RpcResult> {
        co_return std::unexpected(RpcError{4242, "x", std::nullopt});
    });
    registry->register_method("throw", [](RpcInvocation) -> boost::asio::awaitable<RpcResult> {
        throw std::runtime_error("boom");
        co_return std::string();
    });
    return registry;
}

TEST(RpcServer, PacketRequests) {
    const struct {
        RpcRequestIn request;
        std::size_t kind;  // 1 payload, 2 error
        std::string payload;
        std::uint32_t code;
    } cases[] = {
        {{"alice", "r1", "echo", "hi", {}, 1}, 1, "hi", 0},
        {{"alice", "r2", "echo", "hi", {}, 2}, 2, "", 1404},
        {{"alice", "r3", "nope", "hi", {}, 1}, 2, "", 1400},
        {{"alice", "r4", "big", "15360", {}, 1}, 1, std::string(15360, 'b'), 0},
        {{"alice", "r5", "big", "15361", {}, 1}, 2, "", 1504},
        {{"alice", "r6", "big", "0", {}, 1}, 1, "", 0},
        {{"alice", "r7", "fail", "", {}, 1}, 2, "", 4242},
        {{"alice", "r8", "throw", "", {}, 1}, 2, "", 1500},
    };
    auto registry = registry_with_handlers();
    for (const auto& c : cases) {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        test::run(ioc, rpc_server_handle_request(transport, registry, c.request));
        ASSERT_EQ(transport->packets.size(), 2u) << c.request.request_id;
        EXPECT_EQ(std::get<proto::RpcAck>(transport->packets[0].value).request_id, c.request.request_id);
        EXPECT_EQ(transport->packets[1].destination_identities, std::vector<std::string>{"alice"});
        const auto& response = transport->response(1);
        ASSERT_EQ(response.value.index(), c.kind) << c.request.request_id;
        if (c.kind == 1)
            EXPECT_EQ(std::get<std::string>(response.value), c.payload);
        else
            EXPECT_EQ(std::get<proto::RpcError>(response.value).code, c.code) << c.request.request_id;
    }
}

TEST(RpcServer, AHandlerTaskThatDidNotReturnIsNamedWithHowItEnded) {
    const auto failure_of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return std::current_exception();
        }
    };
    EXPECT_EQ(rpc_task_failure_text(3, failure_of(std::runtime_error("boom"))), "task 3 failed: boom");
    EXPECT_EQ(rpc_task_failure_text(4, failure_of(boost::system::system_error(boost::asio::error::operation_aborted))),
              "task 4 was cancelled");
    EXPECT_EQ(rpc_task_failure_text(5, failure_of(7)), "task 5 failed");

    // The line a throwing handler leaves, and the next task's number is another.
    rtc_engine::LogCapture lines("rpc::server");
    auto registry = registry_with_handlers();
    for (const char* id : {"t1", "t2"}) {
        base::reset_log_limits();  // the line is limited; each task's is wanted here
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        test::run(ioc, rpc_server_handle_request(transport, registry, {"alice", id, "throw", "", {}, 1}));
    }
    const std::regex line("error RPC method handler returned an error: task ([0-9]+) failed: boom\n");
    const auto text = lines.text();
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    ASSERT_EQ(ids.size(), 2u) << text;
    EXPECT_NE(ids[0], ids[1]);
}

TEST(RpcServer, AckFailureStillServes) {
    boost::asio::io_context ioc;
    auto transport = std::make_shared<FakeTransport>();
    transport->fail_publish = true;
    test::run(ioc, rpc_server_handle_request(transport, registry_with_handlers(), {"a", "r", "echo", "x", {}, 1}));
    EXPECT_TRUE(transport->packets.empty());  // both publishes were tried and failed without a throw
}

TEST(RpcServer, StreamAttributes) {
    auto read = [](ds::StringMap map) { return read_stream_request_attributes(map); };
    for (const char* v : {"2", "02", "+2"}) EXPECT_EQ(read({{"dv.rpc_request_version", v}}).version, 2u) << v;
    for (const char* v : {"1", "3", "2.0", " 2", "", "-2"})
        EXPECT_NE(read({{"dv.rpc_request_version", v}}).version, 2u) << v;
    EXPECT_EQ(read({{"dv.rpc_request_response_timeout_ms", "+500"}}).response_timeout, Duration(500));
    EXPECT_EQ(read({{"dv.rpc_request_response_timeout_ms", "0"}}).response_timeout, Duration(0));
    for (const char* v : {"-1", "", "+", "abc", "99999999999999999999"})
        EXPECT_EQ(read({{"dv.rpc_request_response_timeout_ms", v}}).response_timeout, Duration(15000)) << v;
    EXPECT_EQ(read({}).request_id, "");
}

// A request stream as the incoming manager would hand it over.
ds::TextStreamReader request_stream(ds::StringMap attributes, std::vector<ds::ChunkItem> items) {
    auto [tx, rx] = base::make_channel<ds::ChunkItem>();
    auto queued = std::make_shared<std::atomic<std::size_t>>(items.size());
    for (auto& item : items) (void)tx.send(std::move(item));
    auto [progress_tx, progress_rx] = base::make_watch(ds::StreamProgress{});
    ds::TextStreamInfo info;
    info.attributes = ds::SharedAttributes(std::move(attributes));
    return {std::move(info), ds::ChunkSource(std::move(rx), queued), std::move(progress_rx)};
}

TEST(RpcServer, StreamRequests) {
    auto registry = registry_with_handlers();
    ds::StringMap attrs{{"dv.rpc_request_id", "q"}, {"dv.rpc_request_method", "echo"}, {"dv.rpc_request_version", "2"}};
    {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        test::run(ioc, rpc_server_handle_stream_request(request_stream(attrs, {ds::Bytes{'a', 'b'}, ds::Bytes{'c'}}),
                                                        "bob", registry, transport));
        ASSERT_EQ(transport->packets.size(), 1u);  // the acknowledgement only
        ASSERT_EQ(transport->texts.size(), 1u);
        EXPECT_EQ(transport->texts[0].first, "abc");
        EXPECT_EQ(transport->texts[0].second.topic, "dv.rpc_response");
        EXPECT_EQ(transport->texts[0].second.attributes, (ds::StringMap{{"dv.rpc_request_id", "q"}}));
        EXPECT_EQ(transport->texts[0].second.destination_identities, std::vector<std::string>{"bob"});
    }
    {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        test::run(ioc, rpc_server_handle_stream_request(
                           request_stream(attrs, {ds::Bytes{'a'}, ds::StreamError::abnormal_end("gone")}), "bob",
                           registry, transport));
        ASSERT_EQ(transport->packets.size(), 2u);
        auto error = std::get<proto::RpcError>(transport->response(1).value);
        EXPECT_EQ(error.code, 1500u);
        EXPECT_EQ(error.data, "Failed to read request stream: stream closed abnormally: gone");
    }
    {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        transport->fail_text = true;
        test::run(
            ioc, rpc_server_handle_stream_request(request_stream(attrs, {ds::Bytes{'a'}}), "bob", registry, transport));
        auto error = std::get<proto::RpcError>(transport->response(1).value);
        EXPECT_EQ(error.code, 1505u);
        EXPECT_EQ(error.data, "unable to send packet");
    }
    {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<FakeTransport>();
        auto v1 = attrs;
        v1["dv.rpc_request_version"] = "1";
        test::run(ioc, rpc_server_handle_stream_request(request_stream(v1, {}), "bob", registry, transport));
        EXPECT_EQ(std::get<proto::RpcError>(transport->response(1).value).code, 1404u);
        EXPECT_TRUE(transport->texts.empty());
    }
}

// A fellow member's requests that fail, a thousand of each kind, write one line of
// each kind rather than one per request, and what the member chose is cut short in it.
TEST(RpcServer, AFloodOfFailingRequestsWritesOneShortLineOfEachKind) {
    const auto registry = registry_with_handlers();
    const std::string long_reason(30000, 'r');
    const ds::StringMap echo{
        {"dv.rpc_request_id", "q"}, {"dv.rpc_request_method", "echo"}, {"dv.rpc_request_version", "2"}};
    auto unserved = echo;
    unserved["dv.rpc_request_method"] = "nope";
    using Request = std::function<boost::asio::awaitable<void>(std::shared_ptr<FakeTransport>)>;
    const struct {
        const char* what;
        std::vector<const char*> lines;  // the kinds of line it writes
        bool fail_publish;
        bool fail_text;
        Request request;
    } cases[] = {
        {"a packet request whose acknowledgement and answer cannot be published",
         {"Failed to publish RPC ACK: ", "Failed to publish RPC response: "},
         true,
         false,
         [&](auto t) {
             return rpc_server_handle_request(t, registry, {"alice", "r", "echo", "x", {}, 1});
         }},
        {"a handler that throws",
         {"RPC method handler returned an error: "},
         false,
         false,
         [&](auto t) {
             return rpc_server_handle_request(t, registry, {"alice", "r", "throw", "", {}, 1});
         }},
        {"a request stream that ends abnormally with a long reason",
         {"Failed to read RPC v2 request stream: "},
         false,
         false,
         [&](auto t) {
             return rpc_server_handle_stream_request(
                 request_stream(echo, {ds::Bytes{'a'}, ds::StreamError::abnormal_end(long_reason)}), "bob", registry,
                 t);
         }},
        {"an answer stream that cannot be sent",
         {"Failed to send RPC v2 response stream: "},
         false,
         true,
         [&](auto t) {
             return rpc_server_handle_stream_request(request_stream(echo, {ds::Bytes{'a'}}), "bob", registry, t);
         }},
        {"an error answer that cannot be published",
         {"Failed to publish RPC error response: "},
         true,
         false,
         [&](auto t) { return rpc_server_handle_stream_request(request_stream(unserved, {}), "bob", registry, t); }},
    };
    for (const auto& c : cases) {
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::server");
        for (int i = 0; i < 1000; ++i) {
            boost::asio::io_context ioc;
            auto transport = std::make_shared<FakeTransport>();
            transport->fail_publish = c.fail_publish;
            transport->fail_text = c.fail_text;
            test::run(ioc, c.request(transport));
        }
        for (const auto* line : c.lines) EXPECT_EQ(lines.count(line), 1u) << c.what << ": " << line;
        EXPECT_LT(lines.text().size(), 250u * c.lines.size()) << c.what << ": " << lines.text().substr(0, 1000);
    }
}

TEST(RpcServer, AStreamRequestForAnUnservedMethodIsAnsweredWithoutReadingIt) {
    boost::asio::io_context ioc;
    auto transport = std::make_shared<FakeTransport>();
    // A stream whose sender never finishes it: reading it would wait for good.
    auto [tx, rx] = base::make_channel<ds::ChunkItem>();
    (void)tx.send(ds::Bytes(1024, 'x'));
    auto [progress_tx, progress_rx] = base::make_watch(ds::StreamProgress{});
    ds::TextStreamInfo info;
    info.attributes = ds::SharedAttributes(
        ds::StringMap{{"dv.rpc_request_id", "q"}, {"dv.rpc_request_method", "nope"}, {"dv.rpc_request_version", "2"}});
    ds::TextStreamReader reader{std::move(info),
                                ds::ChunkSource(std::move(rx), std::make_shared<std::atomic<std::size_t>>(1)),
                                std::move(progress_rx)};
    test::run(ioc, rpc_server_handle_stream_request(std::move(reader), "bob", registry_with_handlers(), transport));
    ASSERT_EQ(transport->packets.size(), 2u);
    EXPECT_EQ(std::get<proto::RpcError>(transport->response(1).value).code, 1400u);
    EXPECT_TRUE(tx.is_closed());  // the reader was released
}

// Holds every packet until opened, as over a congested data channel; all of them wait
// on one timer (a flood of waiters that poll would take the test's time, not the
// server's memory).
struct GatedTransport final : RpcTransport {
    explicit GatedTransport(boost::asio::io_context& ioc) : gate(ioc, boost::asio::steady_timer::time_point::max()) {}
    FakeTransport record;
    boost::asio::steady_timer gate;
    bool held = true;
    void open() {
        held = false;
        gate.cancel();
    }
    boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        if (held) {
            boost::system::error_code ignored;
            co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
        auto op = record.publish(std::move(packet));
        co_return co_await std::move(op);
    }
    boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(
        std::string text, ds::TextStreamOptions options) override {
        auto op = record.send_text(std::move(text), std::move(options));
        co_return co_await std::move(op);
    }
};

// Completes once every request task has ended.
boost::asio::awaitable<void> all_places_free(RpcRequestAdmission places) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (places.serving() > 0 || places.refusing() > 0) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

TEST(RpcServer, APlaceAssignedOverAnotherGivesTheOtherBack) {
    RpcRequestAdmission admission;
    std::optional<RpcRequestAdmission::Place> place;
    // More rounds than one caller's bound: each place taken over gives the one before back.
    for (std::size_t round = 0; round < kRpcMaxRequestsInProgressPerCaller + 4; ++round) {
        place = admission.try_serve({"ann", "PA_a"});
        ASSERT_TRUE(place) << "round " << round;
        EXPECT_EQ(admission.serving(), 1U);
    }
    auto refusal = admission.try_refuse({"bob", "PA_b"});
    ASSERT_TRUE(refusal);
    *place = std::move(*refusal);
    EXPECT_EQ(admission.serving(), 0U);
    EXPECT_EQ(admission.refusing(), 1U);
    place.reset();
    EXPECT_EQ(admission.refusing(), 0U);
}

TEST(RpcServer, AFloodOfPacketRequestsIsServedOnlyAsFarAsItsPlacesGo) {
    boost::asio::io_context ioc;
    auto transport = std::make_shared<GatedTransport>(ioc);
    auto registry = registry_with_handlers();
    RpcRequestAdmission admission;
    const auto flood = [&](const std::string& caller, int count) {
        for (int i = 0; i < count; ++i)
            rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                                     {caller, caller + std::to_string(i), "echo", std::string(1000, 'p'), {}, 1});
        test::settle(ioc);
    };
    // One caller gets no more than its share, so another is still served while it floods.
    flood("mallory", 2000);
    EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgressPerCaller);
    EXPECT_EQ(admission.refusing(), kRpcMaxRefusalsInProgress);
    flood("alice", 1);
    EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgressPerCaller + 1);
    // Many callers together get no more than all the places.
    for (int c = 0; c < 16; ++c) flood("sybil" + std::to_string(c), 100);
    EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgress);
    transport->open();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    std::map<std::string, std::size_t> served;
    std::size_t served_in_all = 0, busy = 0;
    for (const auto& packet : transport->record.packets) {
        const auto* response = std::get_if<proto::RpcResponse>(&packet.value);
        if (!response) continue;
        if (std::holds_alternative<std::string>(response->value)) {
            ++served[packet.destination_identities.at(0)];
            ++served_in_all;
        }
        if (const auto* error = std::get_if<proto::RpcError>(&response->value)) {
            EXPECT_EQ(error->code, 1500u);
            EXPECT_EQ(error->data, kRpcBusyData);
            ++busy;
        }
    }
    EXPECT_EQ(served["mallory"], kRpcMaxRequestsInProgressPerCaller);
    EXPECT_EQ(served["alice"], 1u);
    EXPECT_EQ(served_in_all, kRpcMaxRequestsInProgress);
    EXPECT_EQ(busy, kRpcMaxRefusalsInProgress);
    // Once the flood has passed, a request is served again.
    rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                             {"alice", "late", "echo", "hi", {}, 1});
    settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    EXPECT_EQ(std::get<std::string>(transport->record.response(transport->record.packets.size() - 1).value), "hi");
}

// Four callers hold every place they may with requests to a handler that answers only
// when told: a fifth caller's request, and a stream request of a sixth, are still
// acknowledged and answered.
TEST(RpcServer, CallersAtTheirBoundOnASlowHandlerDoNotKeepOthersOut) {
    boost::asio::io_context ioc;
    auto transport = std::make_shared<FakeTransport>();
    auto registry = registry_with_handlers();
    boost::asio::steady_timer release(ioc, boost::asio::steady_timer::time_point::max());
    registry->register_method("slow", [&release](RpcInvocation inv) -> boost::asio::awaitable<RpcResult> {
        boost::system::error_code ignored;
        co_await release.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_return inv.payload;
    });
    RpcRequestAdmission admission;
    for (int c = 0; c < 4; ++c)
        for (std::size_t i = 0; i <= kRpcMaxRequestsInProgressPerCaller; ++i) {
            const auto caller = "hog" + std::to_string(c);
            rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                                     {caller, caller + "-" + std::to_string(i), "slow", "p", {}, 1});
        }
    test::settle(ioc);
    ASSERT_EQ(admission.serving(), 4 * kRpcMaxRequestsInProgressPerCaller);
    // Each hog's request beyond its bound is refused as busy.
    std::size_t busy = 0;
    for (const auto& packet : transport->packets)
        if (const auto* response = std::get_if<proto::RpcResponse>(&packet.value))
            if (const auto* error = std::get_if<proto::RpcError>(&response->value))
                busy += error->code == 1500u && error->data == kRpcBusyData;
    EXPECT_EQ(busy, 4u);

    const auto answer_to = [&](const std::string& id) -> const proto::RpcResponse* {
        for (const auto& packet : transport->packets)
            if (const auto* response = std::get_if<proto::RpcResponse>(&packet.value))
                if (response->request_id == id) return response;
        return nullptr;
    };
    rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                             {"alice", "alice-1", "echo", "hi", {}, 1});
    auto [tx, rx] = base::make_channel<ds::ChunkItem>();
    (void)tx.send(ds::Bytes{'y', 'o'});
    tx.close();
    auto [progress_tx, progress_rx] = base::make_watch(ds::StreamProgress{});
    ds::TextStreamInfo info;
    info.attributes = ds::SharedAttributes(ds::StringMap{
        {"dv.rpc_request_id", "bob-1"}, {"dv.rpc_request_method", "echo"}, {"dv.rpc_request_version", "2"}});
    rpc_server_admit_stream_request(
        ioc.get_executor(), admission,
        ds::TextStreamReader{std::move(info),
                             ds::ChunkSource(std::move(rx), std::make_shared<std::atomic<std::size_t>>(1)),
                             std::move(progress_rx)},
        {"bob", std::nullopt, false}, registry, transport, nullptr);
    test::settle(ioc);
    const auto* alice = answer_to("alice-1");
    ASSERT_NE(alice, nullptr) << "the fifth caller was kept out";
    EXPECT_EQ(std::get<std::string>(alice->value), "hi");
    ASSERT_EQ(transport->texts.size(), 1u) << "the stream caller was kept out";
    EXPECT_EQ(transport->texts[0].first, "yo");
    release.cancel();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    EXPECT_EQ(std::get<std::string>(answer_to("hog0-0")->value), "p");
}

// What the server sent, in order: "ack <id> <to>", "answer <id> <to> <payload or code>"
// and "text <id> <to> <text>".
std::vector<std::string> sent_lines(const FakeTransport& transport) {
    std::vector<std::string> out;
    const auto to = [](const std::vector<std::string>& identities) {
        std::string joined;
        for (const auto& identity : identities) joined += (joined.empty() ? "" : ",") + identity;
        return joined;
    };
    for (const auto& packet : transport.packets) {
        if (const auto* ack = std::get_if<proto::RpcAck>(&packet.value))
            out.push_back("ack " + ack->request_id + " " + to(packet.destination_identities));
        if (const auto* response = std::get_if<proto::RpcResponse>(&packet.value)) {
            const auto* payload = std::get_if<std::string>(&response->value);
            const auto* error = std::get_if<proto::RpcError>(&response->value);
            out.push_back("answer " + response->request_id + " " + to(packet.destination_identities) + " " +
                          (payload ? *payload
                           : error ? std::to_string(error->code)
                                   : "?"));
        }
    }
    for (const auto& [text, options] : transport.texts)
        out.push_back("text " + options.attributes.at("dv.rpc_request_id") + " " + to(options.destination_identities) +
                      " " + text);
    return out;
}

// A handler that answers its payload once `release` is cancelled.
void register_slow(RpcHandlerRegistry& registry, boost::asio::steady_timer& release) {
    registry.register_method("slow", [&release](RpcInvocation inv) -> boost::asio::awaitable<RpcResult> {
        boost::system::error_code ignored;
        co_await release.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_return inv.payload;
    });
}

// A server whose "slow" handler holds each request in progress until `release` is
// cancelled.
struct SlowServer {
    SlowServer() { register_slow(*registry, release); }

    boost::asio::io_context ioc;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<RpcHandlerRegistry> registry = registry_with_handlers();
    boost::asio::steady_timer release{ioc, boost::asio::steady_timer::time_point::max()};
    RpcRequestAdmission admission;
};

// Ann's request packet a1 and request stream a2 and bob's packet b1, each held in
// progress by the slow handler.
struct RequestsInProgress : ::testing::Test, SlowServer {
    RequestsInProgress() {
        rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {"ann", "a1", "slow", "p", {}, 1});
        rpc_server_admit_stream_request(
            ioc.get_executor(), admission,
            request_stream(
                {{"dv.rpc_request_id", "a2"}, {"dv.rpc_request_method", "slow"}, {"dv.rpc_request_version", "2"}},
                {ds::Bytes{'y', 'o'}}),
            {"ann", std::nullopt, false}, registry, transport, nullptr);
        rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {"bob", "b1", "slow", "q", {}, 1});
        test::settle(ioc);
    }
};

// Ann's and bob's requests are in progress when an update swaps their identities, as
// the room applies it: bob's member leaves, ann's is renamed "bob", and bob's member
// comes back as a new "ann". Ann's requests, a packet and a stream, are answered to
// her as "bob"; bob's go to nobody, since either identity now names another member.
TEST_F(RequestsInProgress, FollowTheirCallersRenameAndGoToNoOtherMember) {
    EXPECT_EQ(sent_lines(*transport), (std::vector<std::string>{"ack a1 ann", "ack a2 ann", "ack b1 bob"}));

    admission.session_changed(ds::SessionChange::renamed("ann", "bob", std::nullopt));
    release.cancel();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    EXPECT_EQ(sent_lines(*transport), (std::vector<std::string>{"ack a1 ann", "ack a2 ann", "ack b1 bob",
                                                                "answer a1 bob p", "text a2 bob yo"}));
}

// Ann's requests, a packet and a stream, are in progress when she leaves: they are
// answered to nobody, also once a new member holds "ann", whose own requests are
// answered to it; bob's request goes on.
TEST_F(RequestsInProgress, OfACallerThatLeftAreAnsweredToNobody) {
    admission.session_changed(ds::SessionChange::departed("ann", std::nullopt));
    for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller - 3; ++i)
        rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                                 {"ann", "n" + std::to_string(i), "slow", "n", {}, 1});
    rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {"ann", "n-last", "echo", "x", {}, 1});
    test::settle(ioc);
    release.cancel();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    std::vector<std::string> answers;
    for (const auto& line : sent_lines(*transport))
        if (line.starts_with("answer ") || line.starts_with("text ")) answers.push_back(line);
    std::ranges::sort(answers);
    std::vector<std::string> expected{"answer b1 bob q", "answer n-last ann x"};
    for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller - 3; ++i)
        expected.push_back("answer n" + std::to_string(i) + " ann n");
    std::ranges::sort(expected);
    EXPECT_EQ(answers, expected);
}

// Requests in progress when the room's data side closes are answered to nobody, with one
// line for all of them. A request that comes after the close, as a packet or as a
// stream, is not served: its caller is answered at once with 1503, and need not wait
// for its timeout.
TEST_F(RequestsInProgress, AreNotAnsweredOnceTheRoomsDataSideClosed) {
    rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
    admission.close();
    rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {"ann", "late", "echo", "x", {}, 1});
    rpc_server_admit_stream_request(
        ioc.get_executor(), admission,
        request_stream(
            {{"dv.rpc_request_id", "late-s"}, {"dv.rpc_request_method", "echo"}, {"dv.rpc_request_version", "2"}},
            {ds::Bytes{'y', 'o'}}),
        {"cat", "PA_c", false}, registry, transport, admission.follow({"cat", "PA_c", false}));
    test::settle(ioc);
    EXPECT_EQ(sent_lines(*transport), (std::vector<std::string>{"ack a1 ann", "ack a2 ann", "ack b1 bob",
                                                                "answer late ann 1503", "answer late-s cat 1503"}));
    release.cancel();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    EXPECT_EQ(transport->packets.size(), 5u) << "nothing more once the requests in progress end";
    EXPECT_TRUE(transport->texts.empty());
    EXPECT_EQ(lines.count("The room's data side closed with 3 RPC requests in progress"), 1u) << lines.text();
    EXPECT_EQ(lines.count("Dropped the reply"), 0u) << lines.text();
    EXPECT_EQ(lines.count("refused"), 0u) << lines.text();
}

// A request stream whose header came before a change of the room's members, and whose
// stream the dispatch finds once the data side closed, is refused to whoever its sender
// is now, as it would be served: to its new identity after a rename, to nobody once its
// session left, also when a new session holds its identity. A request with no id is
// answered to nobody after the close, as a packet, a stream or a header alone.
TEST(RpcServer, ARequestAfterTheCloseIsRefusedToItsSenderAsItIsNow) {
    using Change = ds::SessionChange;
    const auto v2 = [](std::string id) {
        return ds::StringMap{
            {"dv.rpc_request_id", std::move(id)}, {"dv.rpc_request_method", "echo"}, {"dv.rpc_request_version", "2"}};
    };
    const struct {
        const char* what;
        std::function<void(const RpcRequestAdmission&)> since_header;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing changed", [](const RpcRequestAdmission&) {}, {"answer s cat 1503"}},
        {"its session was renamed",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::renamed("cat", "cleo", "PA_c")); },
         {"answer s cleo 1503"}},
        {"its session left",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::departed("cat", "PA_c")); },
         {}},
        {"its session left and a new one took its identity",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::departed("cat", "PA_c"));
             a.session_changed(Change::joined("cat", "PA_n"));
         },
         {}},
        {"another session of its identity left",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::departed("cat", "PA_o")); },
         {"answer s cat 1503"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowServer server;
        const auto mark = server.admission.follow({"cat", "PA_c", false});
        c.since_header(server.admission);
        server.admission.close();
        rpc_server_admit_stream_request(server.ioc.get_executor(), server.admission, request_stream(v2("s"), {}),
                                        {"cat", "PA_c", false}, server.registry, server.transport, mark);
        test::settle(server.ioc);
        EXPECT_EQ(sent_lines(*server.transport), c.lines);
        EXPECT_TRUE(server.transport->texts.empty());
    }

    SlowServer server;
    server.admission.close();
    rpc_server_admit_request(server.ioc.get_executor(), server.admission, server.transport, server.registry,
                             {"ann", "", "echo", "x", {}, 1});
    rpc_server_admit_stream_request(server.ioc.get_executor(), server.admission, request_stream(v2(""), {}),
                                    {"ann", "PA_a", false}, server.registry, server.transport,
                                    server.admission.follow({"ann", "PA_a", false}));
    rpc_server_answer_closed(server.ioc.get_executor(), server.admission, server.transport, {"ann", "PA_a", false}, "");
    test::settle(server.ioc);
    EXPECT_TRUE(server.transport->packets.empty());
}

// A rename, a departure or a session's first record is that of one session, known by
// its sid: it concerns the requests taken under its identity from that session, or
// from no known one. A request of another session of the same identity (one that came
// to replace it before its record) keeps its identity; under a new identity only the
// renamed session's own requests are its. A request stamped with a session held under
// another identity lasts while both that session and the identity it is credited to
// stay, unless the session's record then names that identity. A stream request still on
// its way follows the same rule.
TEST(RpcServer, ARenameOrDepartureConcernsOnlyTheRequestsOfItsSession) {
    struct Request {
        std::string id, caller;
        std::optional<std::string> sid;
        std::optional<std::string> answered_to;
        bool sid_held_elsewhere = false;
    };
    using Change = ds::SessionChange;
    const struct {
        const char* what;
        std::function<void(const RpcRequestAdmission&)> change;
        std::vector<Request> requests;
    } cases[] = {
        {"ann's session PA_a leaves",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::departed("ann", "PA_a")); },
         {{"own", "ann", "PA_a", std::nullopt},
          {"replacing", "ann", "PA_c", "ann"},
          {"unstamped", "ann", std::nullopt, std::nullopt},
          {"other", "bob", "PA_b", "bob"},
          // PA_z is held as zed.
          {"held elsewhere", "ann", "PA_z", std::nullopt, true}}},
        {"zed's session PA_z leaves",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::departed("zed", "PA_z")); },
         {{"held elsewhere", "ann", "PA_z", std::nullopt, true},
          {"zed's own", "zed", "PA_z", std::nullopt},
          {"ann's own", "ann", "PA_a", "ann"}}},
        {"PA_z is renamed from zed to zoe",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::renamed("zed", "zoe", "PA_z")); },
         {{"sent as zoe before the record", "zoe", "PA_z", "zoe", true},
          {"zed's own", "zed", "PA_z", "zoe"},
          {"held elsewhere", "ann", "PA_z", "ann", true}}},
        {"PA_z is renamed from zed to zoe, then ann's PA_a leaves",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::renamed("zed", "zoe", "PA_z"));
             a.session_changed(Change::departed("ann", "PA_a"));
         },
         {{"held elsewhere", "ann", "PA_z", std::nullopt, true},
          {"sent as zoe before the record", "zoe", "PA_z", "zoe", true}}},
        {"PA_z is renamed from zed to zoe, then to zara",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::renamed("zed", "zoe", "PA_z"));
             a.session_changed(Change::renamed("zoe", "zara", "PA_z"));
         },
         {{"sent as zoe before the record", "zoe", "PA_z", "zara", true},
          {"held elsewhere", "ann", "PA_z", "ann", true}}},
        {"the first record of PA_u names carol, then ann's PA_a leaves",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::joined("carol", "PA_u"));
             a.session_changed(Change::departed("ann", "PA_a"));
         },
         {{"of PA_u", "ann", "PA_u", std::nullopt}, {"replacing", "ann", "PA_c", "ann"}}},
        {"the first record of PA_u names carol, then PA_u leaves",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::joined("carol", "PA_u"));
             a.session_changed(Change::departed("carol", "PA_u"));
         },
         {{"of PA_u", "ann", "PA_u", std::nullopt}, {"ann's own", "ann", "PA_a", "ann"}}},
        {"ann's PA_a leaves and PA_c's first record names ann",
         [](const RpcRequestAdmission& a) {
             a.session_changed(Change::departed("ann", "PA_a"));
             a.session_changed(Change::joined("ann", "PA_c"));
         },
         {{"replacing", "ann", "PA_c", "ann"},
          {"of another unseen session", "ann", "PA_u", std::nullopt},
          {"held elsewhere", "ann", "PA_z", std::nullopt, true}}},
        {"cara's first record, PA_k, when nobody held cara",
         [](const RpcRequestAdmission& a) { a.session_changed(Change::joined("cara", "PA_k")); },
         {{"held elsewhere", "cara", "PA_z", std::nullopt, true},
          {"unstamped", "cara", std::nullopt, "cara"},
          {"of PA_k", "cara", "PA_k", "cara"}}},
        {"ann leaves, her session not known",
         [](const RpcRequestAdmission& a) { a.session_changed(ds::SessionChange::departed("ann", std::nullopt)); },
         {{"own", "ann", "PA_a", std::nullopt}, {"replacing", "ann", "PA_c", std::nullopt}}},
        {"PA_a is renamed anna",
         [](const RpcRequestAdmission& a) { a.session_changed(ds::SessionChange::renamed("ann", "anna", "PA_a")); },
         {{"own", "ann", "PA_a", "anna"},
          {"replacing", "ann", "PA_c", "ann"},
          {"unstamped", "ann", std::nullopt, "anna"},
          {"sent after the rename", "anna", "PA_a", "anna"},
          {"earlier holder", "anna", "PA_x", std::nullopt},
          {"earlier holder unstamped", "anna", std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowServer server;
        auto& [ioc, transport, registry, release, admission] = server;
        for (const auto& r : c.requests)
            rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                                     {r.caller, r.id, "slow", "p", {}, 1, r.sid, r.sid_held_elsewhere});
        test::settle(ioc);
        std::vector<std::shared_ptr<const ds::FollowedSender>> followed;
        for (const auto& r : c.requests) followed.push_back(admission.follow({r.caller, r.sid, r.sid_held_elsewhere}));
        c.change(admission);
        release.cancel();
        auto settled = test::start(ioc, all_places_free(admission));
        test::drive(ioc, settled);
        std::vector<std::string> answers, expected;
        for (const auto& line : sent_lines(*transport))
            if (line.starts_with("answer ")) answers.push_back(line);
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const auto& r = c.requests[i];
            if (r.answered_to) expected.push_back("answer " + r.id + " " + *r.answered_to + " p");
            EXPECT_EQ(admission.identity_of(*followed[i]), r.answered_to) << r.id;
        }
        std::ranges::sort(answers);
        std::ranges::sort(expected);
        EXPECT_EQ(answers, expected);
    }
}

// Senders followed amid many others, and many let go, through a long run of the room's
// changes among a few identities and sessions (so that renames onto held identities,
// sessions held elsewhere and replacing sessions all come up): each is then who the
// rule makes it after every one of those changes, as if it alone had been told them all.
TEST(RpcServer, AFollowedSenderIsWhoEveryChangeMakesItAmidManyOthers) {
    using Change = ds::SessionChange;
    std::mt19937 random(4511);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto identity = [&] { return std::string(1, static_cast<char>('a' + pick(6))); };
    const auto sid = [&]() -> std::optional<std::string> {
        if (pick(5) == 0) return std::nullopt;
        return "PA_" + std::to_string(pick(8));
    };
    RpcRequestAdmission admission;
    struct Kept {
        std::shared_ptr<const ds::FollowedSender> followed;
        ds::FollowedSender alone;
    };
    std::vector<Kept> kept;
    const auto check = [&](int step) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& alone = kept[i].alone.now();
            ASSERT_EQ(admission.identity_of(*kept[i].followed),
                      alone ? std::optional<std::string>(alone->identity) : std::nullopt)
                << "sender " << i << " at step " << step;
        }
    };
    for (int step = 0; step < 20000; ++step) {
        const int what = pick(10);
        if (what < 5) {
            const ds::SenderSession sender{identity(), sid(), pick(4) == 0};
            auto followed = admission.follow(sender);
            if (what == 0 && kept.size() < 400) kept.push_back({std::move(followed), ds::FollowedSender(sender)});
        } else if (what == 5 && !kept.empty()) {
            kept.erase(kept.begin() + pick(static_cast<int>(kept.size())));
        } else {
            Change change;
            const int kind = pick(3);
            if (kind == 0) change = Change::joined(identity(), "PA_" + std::to_string(pick(8)));
            if (kind == 1) {
                auto from = identity();
                auto to = identity();
                while (to == from) to = identity();
                change = Change::renamed(std::move(from), std::move(to), sid());
            }
            if (kind == 2) change = Change::departed(identity(), sid(), pick(3) == 0 ? sid() : std::nullopt);
            admission.session_changed(change);
            for (auto& k : kept) k.alone.follow(change);
        }
        if (step % 1000 == 999) check(step);
    }
    check(20000);
}

// A renamed caller's places count against its bound under its new identity, and no
// longer under the old one, which may now be another member's.
TEST(RpcServer, ARenamedCallersPlacesCountUnderItsNewIdentity) {
    SlowServer server;
    auto& [ioc, transport, registry, release, admission] = server;
    const auto admit = [&](const std::string& caller, const std::string& id, const std::string& method) {
        rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {caller, id, method, "x", {}, 1});
        test::settle(ioc);
    };
    const auto answer_of = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& line : sent_lines(*transport))
            if (line.starts_with("answer " + id + " ")) out.push_back(line);
        return out;
    };
    for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller; ++i) admit("ann", "a" + std::to_string(i), "slow");
    admission.session_changed(ds::SessionChange::renamed("ann", "bob", std::nullopt));
    admit("bob", "b-more", "echo");
    EXPECT_EQ(answer_of("b-more"), std::vector<std::string>{"answer b-more bob 1500"}) << "bob holds ann's places";
    admit("ann", "a-new", "echo");
    EXPECT_EQ(answer_of("a-new"), std::vector<std::string>{"answer a-new ann x"}) << "ann's places went with her";

    // Once they are given back, bob has all its places again.
    release.cancel();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    release.expires_at(boost::asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller; ++i) admit("bob", "b" + std::to_string(i), "slow");
    EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgressPerCaller);
    EXPECT_EQ(admission.refusing(), 0u);
    release.cancel();
    settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
}

// A member whose session no longer holds its identity while its requests are still
// served, however that happens, comes back (or is followed) under that identity: its
// requests in progress go on counting there, so the comer gets only what they leave of
// the one bound, round after round, and the whole bound once they end. Another caller
// is still served throughout.
TEST(RpcServer, ACallerComingBackUnderItsIdentityIsHeldToItsOneBound) {
    using Change = ds::SessionChange;
    const struct {
        const char* what;
        std::function<void(const RpcRequestAdmission&, const std::string&, const std::string&)> hand_over;
    } cases[] = {
        {"left and came back",
         [](const RpcRequestAdmission& a, const std::string& was, const std::string& now) {
             a.session_changed(Change::departed("ann", was));
             a.session_changed(Change::joined("ann", now));
         }},
        {"replaced by a new session", [](const RpcRequestAdmission& a, const std::string&,
                                         const std::string& now) { a.session_changed(Change::joined("ann", now)); }},
        {"left, and another member was renamed onto the identity",
         [](const RpcRequestAdmission& a, const std::string& was, const std::string& now) {
             a.session_changed(Change::departed("ann", was));
             a.session_changed(Change::renamed("zed-" + now, "ann", now));
         }},
    };
    constexpr std::size_t held = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowServer server;
        auto& [ioc, transport, registry, release, admission] = server;
        const auto admit = [&](const std::string& sid, const std::string& id, const std::string& method) {
            rpc_server_admit_request(ioc.get_executor(), admission, transport, registry,
                                     {"ann", id, method, "x", {}, 1, sid, false});
            test::settle(ioc);
        };
        for (std::size_t i = 0; i < held; ++i) admit("PA_0", "first" + std::to_string(i), "slow");
        for (int round = 1; round <= 3; ++round) {
            const auto sid = "PA_" + std::to_string(round);
            c.hand_over(admission, "PA_" + std::to_string(round - 1), sid);
            for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller; ++i)
                admit(sid, "r" + std::to_string(round) + "-" + std::to_string(i), "slow");
            EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgressPerCaller) << "round " << round;
        }
        rpc_server_admit_request(ioc.get_executor(), admission, transport, registry, {"bob", "b", "echo", "y", {}, 1});
        test::settle(ioc);
        std::map<std::string, std::size_t> answers;  // "<to> <payload or code>"
        for (const auto& line : sent_lines(*transport))
            if (line.starts_with("answer ")) ++answers[line.substr(line.find(' ', 7) + 1)];
        EXPECT_EQ(answers,
                  (std::map<std::string, std::size_t>{{"ann 1500", 3 * kRpcMaxRequestsInProgressPerCaller -
                                                                       (kRpcMaxRequestsInProgressPerCaller - held)},
                                                      {"bob y", 1}}));

        // Once every request in progress has ended, the member under the identity now
        // has the whole bound.
        release.cancel();
        auto settled = test::start(ioc, all_places_free(admission));
        test::drive(ioc, settled);
        release.expires_at(boost::asio::steady_timer::time_point::max());
        for (std::size_t i = 0; i < kRpcMaxRequestsInProgressPerCaller; ++i)
            admit("PA_3", "last" + std::to_string(i), "slow");
        EXPECT_EQ(admission.serving(), kRpcMaxRequestsInProgressPerCaller);
        EXPECT_EQ(admission.refusing(), 0u);
        release.cancel();
        settled = test::start(ioc, all_places_free(admission));
        test::drive(ioc, settled);
    }
}

using oru::test::reset_resident_peak;
using oru::test::resident_mib;

// 20,000 echo requests of the largest payload while the answers cannot go out: what
// the flood holds is what the served and refused places hold, not the flood's size.
TEST(RpcServer, AFloodOfLargeEchoRequestsHoldsOnlyWhatItsPlacesHold) {
    boost::asio::io_context ioc;
    auto transport = std::make_shared<GatedTransport>(ioc);
    auto registry = registry_with_handlers();
    RpcRequestAdmission admission;
    const double before = resident_mib("VmRSS");
    reset_resident_peak();
    for (int i = 0; i < 20'000; ++i) {
        rpc_server_admit_request(
            ioc.get_executor(), admission, transport, registry,
            {"mallory", "r" + std::to_string(i), "echo", std::string(kRpcMaxPayloadBytes, 'p'), {}, 1});
        if (i % 1000 == 999) test::settle(ioc);
    }
    test::settle(ioc);
    const double held = resident_mib("VmRSS");
    transport->open();
    auto settled = test::start(ioc, all_places_free(admission));
    test::drive(ioc, settled);
    const double peak = resident_mib("VmHWM");
    std::printf(
        "[figure] 20,000 echo requests of %zu bytes: resident memory %.1f MiB while they wait, %.1f MiB at "
        "its peak (%.1f MiB before), %zu answers sent\n",
        kRpcMaxPayloadBytes, held, peak, before, transport->record.packets.size());
    if (peak >= 0) {
        EXPECT_LT(peak - before, 150.0) << "MiB taken by the flood";
    }
    // Every place is free again once the answers have gone out.
    EXPECT_EQ(admission.serving(), 0u);
    EXPECT_EQ(admission.refusing(), 0u);
}

// The server's packets delivered straight to a client state, as two rooms would.
struct Loopback final : RpcTransport {
    std::shared_ptr<RpcClientState> caller_state;
    std::shared_ptr<RpcHandlerRegistry> registry;
    std::shared_ptr<Loopback> back;  // the callee's transport, answering the caller
    bool silent = false;             // the callee never answers
    bool ack_only = false;           // the callee acknowledges and then never answers
    boost::asio::any_io_executor executor;

    boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        if (auto* request = std::get_if<proto::RpcRequest>(&packet.value)) {
            if (ack_only) back->caller_state->rpc_handle_ack(request->id, "callee");
            if (!silent && !ack_only)
                boost::asio::co_spawn(
                    executor,
                    rpc_server_handle_request(
                        back, registry,
                        {"caller", request->id, request->method, request->payload, {}, request->version}),
                    boost::asio::detached);
        } else if (auto* ack = std::get_if<proto::RpcAck>(&packet.value)) {
            caller_state->rpc_handle_ack(ack->request_id, "callee");
        } else if (auto* response = std::get_if<proto::RpcResponse>(&packet.value)) {
            std::optional<std::string> payload;
            std::optional<proto::RpcError> error;
            if (auto* p = std::get_if<std::string>(&response->value)) payload = *p;
            if (auto* e = std::get_if<proto::RpcError>(&response->value)) error = *e;
            caller_state->rpc_handle_response(response->request_id, "callee", payload, error);
        }
        co_return std::expected<void, RpcTransportError>{};
    }
    boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(
        std::string, ds::TextStreamOptions) override {
        co_return std::unexpected(ds::StreamError::of(ds::StreamError::Kind::Internal));
    }
};

struct CallFixture {
    boost::asio::io_context ioc;
    std::shared_ptr<RpcClientState> state = std::make_shared<RpcClientState>();
    std::shared_ptr<Loopback> to_callee = std::make_shared<Loopback>();
    CallFixture() {
        auto to_caller = std::make_shared<Loopback>();
        to_caller->caller_state = state;
        to_callee->registry = registry_with_handlers();
        to_callee->back = to_caller;
        to_callee->executor = ioc.get_executor();
    }
    RpcResult call(std::string method, std::string payload, Duration connect = std::chrono::seconds(10)) {
        return test::run(
            ioc, perform_rpc(state, to_callee,
                             {"callee", std::move(method), std::move(payload), connect, std::chrono::seconds(10)}));
    }
};

TEST(RpcCall, EchoAndErrors) {
    CallFixture f;
    EXPECT_EQ(f.call("echo", "ping"), RpcResult("ping"));
    EXPECT_EQ(f.call("nope", "x").error().code, 1400u);
    EXPECT_EQ(f.call("echo", std::string(15361, 'x')).error().code, 1402u);
    EXPECT_EQ(f.state->pending_acks() + f.state->pending_responses(), 0u);

    f.to_callee->silent = true;
    EXPECT_EQ(f.call("echo", "x", Duration(20)).error().code, 1501u);
    EXPECT_EQ(f.state->pending_acks() + f.state->pending_responses(), 0u);
}

// A callee that acknowledges and then never answers: the call ends after its response
// time with 1502, not its connection time's 1501, and leaves nothing pending.
TEST(RpcCall, AnAcknowledgedCallWithoutAnAnswerEndsAfterItsResponseTime) {
    CallFixture f;
    f.to_callee->ack_only = true;
    const auto started = std::chrono::steady_clock::now();
    auto result =
        test::run(f.ioc, perform_rpc(f.state, f.to_callee, {"callee", "echo", "x", Duration(20), Duration(200)}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 1502u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, Duration(200));
    EXPECT_EQ(f.state->pending_acks() + f.state->pending_responses(), 0u);
}

TEST(RpcCall, CalleeLeavingAndRoomClosing) {
    for (bool room_closes : {false, true}) {
        CallFixture f;
        f.to_callee->silent = true;
        auto future = test::start(
            f.ioc, perform_rpc(f.state, f.to_callee,
                               {"callee", "echo", "x", std::chrono::seconds(10), std::chrono::seconds(10)}));
        test::settle(f.ioc);
        ASSERT_EQ(f.state->pending_responses(), 1u);
        if (room_closes)
            f.state->rpc_fail_all_pending();
        else
            f.state->rpc_handle_participant_disconnected("callee");
        auto result = test::drive(f.ioc, future);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (RpcError{1503, "Recipient disconnected", std::nullopt}));
        EXPECT_EQ(f.state->pending_acks() + f.state->pending_responses(), 0u);
    }
}

TEST(RpcClientState, UnexpectedAndMixedAnswers) {
    RpcClientState state;
    state.rpc_handle_ack("none", "p");  // logged, nothing changes
    auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
    auto [tx, rx] = base::make_oneshot<RpcResult>();
    state.add("id", {"p", std::move(ack_tx), std::nullopt}, {"p", std::move(tx), std::nullopt});
    state.rpc_handle_response("id", "p", std::string("payload"), proto::RpcError{7, std::string(300, 'm'), ""});
    boost::asio::io_context ioc;
    auto got = test::run(ioc, rx.receive());
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);  // the error wins
    EXPECT_EQ(got->error().message.size(), 256u);
    EXPECT_EQ(got->error().data, std::optional<std::string>(""));
    EXPECT_EQ(state.pending_acks(), 1u);  // the acknowledgement entry is not touched
}

// A fellow participant that sends answers nobody asked for, each with a 30 KB id,
// gets one short line per kind of answer, not one (of 30 KB) per answer.
// A response stream is read only for a call that waits for its sender's answer: one under
// an id nobody asked, or from another participant than the callee, is let go at its
// header, before any of its data, while the callee's own stream is read to its end.
TEST(RpcClientState, AResponseStreamNobodyWaitsForIsLetGoAtItsHeader) {
    const struct {
        const char* what;
        const char* id;
        const char* sender;
        bool read;
    } cases[] = {
        {"an id never asked", "made-up", "bob", false},
        {"the call's id from another participant", "id", "mallory", false},
        {"the callee's answer", "id", "bob", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::client");
        boost::asio::io_context ioc;
        auto state = std::make_shared<RpcClientState>();
        auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
        auto [tx, rx] = base::make_oneshot<RpcResult>();
        state->add("id", {"bob", std::move(ack_tx), std::nullopt}, {"bob", std::move(tx), std::nullopt});
        // A stream whose end has not come: its sender keeps it open.
        auto [chunks_tx, chunks_rx] = base::make_channel<ds::ChunkItem>();
        auto queued = std::make_shared<std::atomic<std::size_t>>(1);
        (void)chunks_tx.send(ds::Bytes{'h', 'i'});
        auto [progress_tx, progress_rx] = base::make_watch(ds::StreamProgress{});
        ds::TextStreamInfo info;
        info.attributes = ds::SharedAttributes(ds::StringMap{{"dv.rpc_request_id", c.id}});
        ds::TextStreamReader reader{std::move(info), ds::ChunkSource(std::move(chunks_rx), queued),
                                    std::move(progress_rx)};
        auto handling = test::start(ioc, rpc_client_handle_response_stream(state, std::move(reader), c.sender));
        test::settle(ioc);
        EXPECT_EQ(handling.wait_for(std::chrono::seconds(0)) == std::future_status::ready, !c.read);
        EXPECT_EQ(lines.count("Response stream received for unexpected RPC request: "), c.read ? 0u : 1u)
            << lines.text();
        EXPECT_EQ(state->pending_responses(), 1u);
        {
            auto ending = std::move(chunks_tx);  // the stream ends
        }
        test::drive(ioc, handling);
        EXPECT_EQ(state->pending_responses(), c.read ? 0u : 1u);
        if (c.read) {
            auto got = test::run(ioc, rx.receive());
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(**got, "hi");
        }
    }
}

TEST(RpcClientState, AFloodOfUnsolicitedAnswersWritesOneShortLineOfEachKind) {
    base::reset_log_limits();
    rtc_engine::LogCapture lines("rpc::client");
    RpcClientState state;
    for (int i = 0; i < 2000; ++i) {
        const auto id = std::string(30000, 'i') + std::to_string(i);
        state.rpc_handle_response(id, "p", std::string("payload"), std::nullopt);
        state.rpc_handle_ack(id, "p");
    }
    EXPECT_EQ(lines.count("Response received for unexpected RPC request: "), 1u);
    EXPECT_EQ(lines.count("Ack received for unexpected RPC request: "), 1u);
    EXPECT_LT(lines.text().size(), 600u) << lines.text().substr(0, 1000);
}

// Only the participant a call went to can settle it: an acknowledgement, a response
// packet or a response stream with the call's id from anyone else is unexpected, and
// the callee's own answer still settles the call afterwards.
TEST(RpcClientState, AnswersFromAnotherParticipantLeaveTheCallWaiting) {
    enum class Form { ack, response, stream, failed_stream };
    for (auto form : {Form::ack, Form::response, Form::stream, Form::failed_stream}) {
        SCOPED_TRACE(static_cast<int>(form));
        boost::asio::io_context ioc;
        auto state = std::make_shared<RpcClientState>();
        auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
        auto [tx, rx] = base::make_oneshot<RpcResult>();
        state->add("id", {"bob", std::move(ack_tx), std::nullopt}, {"bob", std::move(tx), std::nullopt});
        auto answer = [&](const std::string& sender, const std::string& text) {
            switch (form) {
                case Form::ack: state->rpc_handle_ack("id", sender); break;
                case Form::response: state->rpc_handle_response("id", sender, text, std::nullopt); break;
                case Form::stream:
                    test::run(
                        ioc,
                        rpc_client_handle_response_stream(
                            state, request_stream({{"dv.rpc_request_id", "id"}}, {ds::Bytes(text.begin(), text.end())}),
                            sender));
                    break;
                case Form::failed_stream:
                    test::run(
                        ioc,
                        rpc_client_handle_response_stream(
                            state, request_stream({{"dv.rpc_request_id", "id"}}, {ds::StreamError::abnormal_end(text)}),
                            sender));
                    break;
            }
        };
        answer("mallory", "forged");
        EXPECT_EQ(state->pending_acks(), 1u);
        EXPECT_EQ(state->pending_responses(), 1u);
        answer("bob", "real");
        if (form == Form::ack) {
            EXPECT_EQ(state->pending_acks(), 0u);
            EXPECT_TRUE(test::run(ioc, ack_rx.receive()));
            continue;
        }
        EXPECT_EQ(state->pending_responses(), 0u);
        auto got = test::run(ioc, rx.receive());
        ASSERT_TRUE(got);
        if (form == Form::failed_stream) {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().data, "Failed to read response stream: stream closed abnormally: real");
        } else {
            EXPECT_EQ(*got, RpcResult("real"));
        }
    }
}

// A callee renamed is still the callee: its calls wait for the answers it sends under
// the new identity, and answers under the old one, which nobody holds now, settle
// nothing. A call still waiting on the new identity went to that identity's earlier
// holder, who has left it: it ends at once with 1503, and the renamed member's answer
// does not settle it.
TEST(RpcClientState, ACallFollowsItsCalleesRename) {
    boost::asio::io_context ioc;
    RpcClientState state;
    struct Call {
        base::OneshotReceiver<std::monostate> ack;
        base::OneshotReceiver<RpcResult> response;
    };
    const auto add = [&](const std::string& id, const std::string& to) {
        auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
        auto [tx, rx] = base::make_oneshot<RpcResult>();
        state.add(id, {to, std::move(ack_tx), std::nullopt}, {to, std::move(tx), std::nullopt});
        return Call{std::move(ack_rx), std::move(rx)};
    };
    auto to_ann = add("a", "ann");
    auto to_earlier_anna = add("b", "anna");
    auto to_cal = add("c", "cal");
    state.rpc_handle_participant_renamed("ann", "anna");

    auto stale = test::run(ioc, to_earlier_anna.response.receive());
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, RpcResult(std::unexpected(RpcError{1503, "Recipient disconnected", std::nullopt})));
    EXPECT_FALSE(test::run(ioc, to_earlier_anna.ack.receive())) << "closed unfulfilled";
    state.rpc_handle_response("b", "anna", std::string("not its call"), std::nullopt);

    state.rpc_handle_ack("a", "ann");
    state.rpc_handle_response("a", "ann", std::string("old identity"), std::nullopt);
    EXPECT_EQ(state.pending_acks(), 2u);
    EXPECT_EQ(state.pending_responses(), 2u);
    state.rpc_handle_ack("a", "anna");
    state.rpc_handle_response("a", "anna", std::string("renamed"), std::nullopt);
    EXPECT_TRUE(test::run(ioc, to_ann.ack.receive()));
    auto answered = test::run(ioc, to_ann.response.receive());
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, RpcResult("renamed"));
    EXPECT_EQ(state.pending_acks() + state.pending_responses(), 2u) << "the call to cal waits on";
}

TEST(RpcClientState, ResponseStreams) {
    boost::asio::io_context ioc;
    auto state = std::make_shared<RpcClientState>();
    auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
    auto [tx, rx] = base::make_oneshot<RpcResult>();
    state->add("id", {"p", std::move(ack_tx), std::nullopt}, {"p", std::move(tx), std::nullopt});
    std::string long_text(40000, 'L');
    test::run(ioc, rpc_client_handle_response_stream(state, request_stream({{"dv.rpc_request_id", ""}}, {}), "p"));
    EXPECT_EQ(state->pending_responses(), 1u);  // an empty id is not read
    test::run(ioc,
              rpc_client_handle_response_stream(
                  state, request_stream({{"dv.rpc_request_id", "id"}}, {ds::Bytes(long_text.begin(), long_text.end())}),
                  "p"));
    auto got = test::run(ioc, rx.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, long_text);
}

}  // namespace
}  // namespace oru::room::rpc
