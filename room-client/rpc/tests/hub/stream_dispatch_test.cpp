// The room's dispatch of incoming streams: the two RPC topics go to the RPC layer,
// everything else to the application.

#include "oru/room/rpc/room_data.hpp"

#include "async_support.hpp"

#include "resident_memory.hpp"
#include "../../../rtc_engine/tests/log_capture.hpp"

#include "oru/base/log_limit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace oru::room::rpc {
namespace {

namespace asio = boost::asio;
namespace ds = data_stream;
namespace in = ds::incoming_input;
namespace out = room_data_event;

struct FakeTransport final : RpcTransport {
    std::vector<proto::DataPacket> packets;
    std::vector<std::string> texts;  // the response streams sent, by request id
    std::vector<std::string> sent;   // every answer: "ack|text|error <request id> <to>"
    asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        std::string kind, id;
        if (const auto* ack = std::get_if<proto::RpcAck>(&packet.value)) kind = "ack", id = ack->request_id;
        if (const auto* response = std::get_if<proto::RpcResponse>(&packet.value))
            kind = "error", id = response->request_id;
        if (!kind.empty())
            sent.push_back(fmt::format("{} {} {}", kind, id, fmt::join(packet.destination_identities, ",")));
        packets.push_back(std::move(packet));
        co_return std::expected<void, RpcTransportError>{};
    }
    asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(
        std::string, ds::TextStreamOptions options) override {
        texts.push_back(options.attributes[std::string(kAttrRequestId)]);
        sent.push_back(fmt::format("text {} {}", texts.back(), fmt::join(options.destination_identities, ",")));
        co_return ds::TextStreamInfo{};
    }
    // The error answers, by request id.
    std::map<std::string, proto::RpcError> errors() const {
        std::map<std::string, proto::RpcError> out;
        for (const auto& packet : packets)
            if (const auto* response = std::get_if<proto::RpcResponse>(&packet.value))
                if (const auto* error = std::get_if<proto::RpcError>(&response->value))
                    out.emplace(response->request_id, *error);
        return out;
    }
    std::size_t acks() const {
        std::size_t n = 0;
        for (const auto& packet : packets) n += std::holds_alternative<proto::RpcAck>(packet.value);
        return n;
    }
};

ds::Header header(std::string id, std::string topic, bool text) {
    ds::Header h;
    h.stream_id = std::move(id);
    h.topic = std::move(topic);
    if (text)
        h.content_header = ds::TextHeader{};
    else
        h.content_header = ds::ByteHeader{"f"};
    return h;
}

TEST(RoomStreamDispatch, RpcTopicsGoToTheRpcLayerAndEverythingElseToTheApplication) {
    asio::io_context ioc;
    auto parts = ds::incoming_stream_manager_new(std::nullopt);
    auto [app_tx, app_rx] = base::make_channel<RoomDataEvent>();
    auto transport = std::make_shared<FakeTransport>();
    auto state = std::make_shared<RpcClientState>();
    auto task = test::start(ioc, room_incoming_stream_task(std::move(parts.events), parts.input, std::move(app_tx),
                                                           std::make_shared<RpcHandlerRegistry>(), transport, state));
    std::optional<ds::IncomingStreamManager> manager(std::move(parts.manager));
    auto feed_header = [&](std::string id, std::string topic, bool text, ds::StringMap attributes = {}) {
        auto h = header(std::move(id), std::move(topic), text);
        h.attributes = std::move(attributes);
        manager->handle(in::HeaderIn{std::move(h), "alice", ds::EncryptionType::None});
    };
    // A request stream: served (acknowledged, then answered 1400 for want of a
    // handler), never shown to the application.
    feed_header("req", "dv.rpc_request", true,
                {{"dv.rpc_request_id", "r1"}, {"dv.rpc_request_method", "m"}, {"dv.rpc_request_version", "2"}});
    manager->handle(in::ChunkIn{ds::Chunk{"req", {'x'}, 0, 0}, "alice", ds::EncryptionType::None});
    manager->handle(in::TrailerIn{ds::Trailer{"req", "", {}}, "alice", ds::EncryptionType::None});
    // Topics that only look like the RPC topics are ordinary streams.
    feed_header("near", "dv.rpc_requestX", true);
    feed_header("upper", "DV.RPC_REQUEST", true);
    // A byte stream on an RPC topic is dropped; one on another topic is shown, and so
    // are its chunks.
    feed_header("bytes-rpc", "dv.rpc_response", false);
    feed_header("bytes", "files", false);
    manager->handle(in::ChunkIn{ds::Chunk{"bytes", {1, 2}, 0, 0}, "alice", ds::EncryptionType::None});
    // The ordinary stream's trailer reaches the application whole: its reason, its
    // attributes and its sender.
    manager->handle(in::TrailerIn{ds::Trailer{"bytes", "done", {{"k", "v"}}}, "alice", ds::EncryptionType::None});
    // A chunk of a stream the manager does not know has no topic: it is shown.
    manager->handle(in::ChunkIn{ds::Chunk{"unknown", {3}, 0, 0}, "alice", ds::EncryptionType::None});

    test::settle(ioc);
    std::vector<std::string> shown;
    for (;;) {
        auto e = app_rx.try_receive();
        if (!e) break;
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, out::IncomingTextStream>)
                    shown.push_back("text " + v.topic);
                else if constexpr (std::is_same_v<V, out::IncomingByteStream>)
                    shown.push_back("bytes " + v.topic);
                else if constexpr (std::is_same_v<V, out::ChunkReceived>)
                    shown.push_back("chunk " + v.chunk.stream_id);
                else if constexpr (std::is_same_v<V, out::TrailerReceived>)
                    shown.push_back(fmt::format("trailer {} {} {} from {}", v.trailer.stream_id, v.trailer.reason,
                                                v.trailer.attributes, v.participant_identity));
                else
                    shown.push_back("header " + v.header.topic);
            },
            *e);
    }
    EXPECT_EQ(shown,
              (std::vector<std::string>{"header dv.rpc_requestX", "text dv.rpc_requestX", "header DV.RPC_REQUEST",
                                        "text DV.RPC_REQUEST", "header files", "bytes files", "chunk bytes",
                                        "trailer bytes done {\"k\": \"v\"} from alice", "chunk unknown"}));

    ASSERT_EQ(transport->packets.size(), 2u) << "one request task: its acknowledgement and its answer";
    EXPECT_EQ(std::get<proto::RpcAck>(transport->packets[0].value).request_id, "r1");
    const auto& answer = std::get<proto::RpcResponse>(transport->packets[1].value);
    EXPECT_EQ(std::get<proto::RpcError>(answer.value).code, 1400u);
    EXPECT_EQ(transport->packets[1].destination_identities, std::vector<std::string>{"alice"});

    // When the manager's events end, the task ends and tells the manager to stop.
    manager.reset();
    test::drive(ioc, task);
    bool shutdown = false;
    for (;;) {
        auto input = parts.input_rx.try_receive();
        if (!input) break;
        shutdown = shutdown || std::holds_alternative<in::Shutdown>(*input);
    }
    EXPECT_TRUE(shutdown);
}

// The dispatch with a real manager, fed by hand, and a registry whose "hang" method
// answers only once the gate opens and whose "echo" answers at once.
struct ServedRequests {
    explicit ServedRequests(ds::IncomingStreamLimits limits = {}) {
        auto parts = ds::incoming_stream_manager_new(std::nullopt, limits);
        auto [app_tx, app_rx] = base::make_channel<RoomDataEvent>();
        application.emplace(std::move(app_rx));
        input_rx.emplace(std::move(parts.input_rx));
        auto registry = std::make_shared<RpcHandlerRegistry>();
        registry->register_method("hang", [gate = gate](RpcInvocation inv) -> asio::awaitable<RpcResult> {
            boost::system::error_code ignored;
            if (!gate->open) co_await gate->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return std::to_string(inv.payload.size());
        });
        registry->register_method("echo",
                                  [](RpcInvocation inv) -> asio::awaitable<RpcResult> { co_return inv.payload; });
        task = test::start(ioc, room_incoming_stream_task(std::move(parts.events), parts.input, std::move(app_tx),
                                                          std::move(registry), transport, calls, admission));
        manager.emplace(std::move(parts.manager));
    }
    ~ServedRequests() {
        open_gate();
        manager.reset();
        test::drive(ioc, task);
    }

    // One request stream: its header, one chunk of `size` bytes and its trailer.
    // Marked, as the room marks it, with the changes of members when its header comes.
    void request(const std::string& caller, const std::string& id, const std::string& method, std::size_t size,
                 bool marked = false) {
        auto h = header(id, std::string(kRequestTopic), true);
        h.attributes = {
            {std::string(kAttrRequestId), id}, {std::string(kAttrMethod), method}, {std::string(kAttrVersion), "2"}};
        std::shared_ptr<const ds::FollowedSender> mark;
        if (marked) mark = admission.follow({caller, std::nullopt, false});
        manager->handle(in::HeaderIn{std::move(h), caller, ds::EncryptionType::None, mark});
        manager->handle(in::ChunkIn{ds::Chunk{id, ds::Bytes(size, 'p'), 0, 0}, caller, ds::EncryptionType::None});
        manager->handle(in::TrailerIn{ds::Trailer{id, "", {}}, caller, ds::EncryptionType::None});
    }
    // A whole response stream to call `id`, marked as `request` marks it.
    void response(const std::string& sender, const std::string& id, const std::string& text) {
        auto h = header("answer-" + id, std::string(kResponseTopic), true);
        h.attributes = {{std::string(kAttrRequestId), id}};
        manager->handle(in::HeaderIn{std::move(h), sender, ds::EncryptionType::None,
                                     admission.follow({sender, std::nullopt, false})});
        manager->handle(in::ChunkIn{ds::Chunk{"answer-" + id, ds::Bytes(text.begin(), text.end()), 0, 0}, sender,
                                    ds::EncryptionType::None});
        manager->handle(in::TrailerIn{ds::Trailer{"answer-" + id, "", {}}, sender, ds::EncryptionType::None});
    }
    // A call to `to` waiting for its answer.
    base::OneshotReceiver<RpcResult> call(const std::string& id, const std::string& to) {
        auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
        auto [tx, rx] = base::make_oneshot<RpcResult>();
        calls->add(id, {to, std::move(ack_tx), std::nullopt}, {to, std::move(tx), std::nullopt});
        return std::move(rx);
    }
    void open_gate() {
        gate->open = true;
        gate->timer.cancel();
    }

    std::shared_ptr<RpcClientState> calls = std::make_shared<RpcClientState>();
    struct Gate {
        explicit Gate(asio::io_context& ioc) : timer(ioc, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool open = false;
    };
    asio::io_context ioc;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    RpcRequestAdmission admission;
    std::optional<base::ChannelReceiver<RoomDataEvent>> application;
    std::optional<base::ChannelReceiver<ds::IncomingStreamInput>> input_rx;
    std::optional<ds::IncomingStreamManager> manager;
    std::future<void> task;
};

// A caller that opens more requests than its places to a method that does not answer:
// the rest are refused as busy, what the served ones hold stays in the incoming total
// until they are answered, and another caller is still served.
TEST(RoomStreamRequests, ACallerOverItsPlacesIsRefusedAndWhatTheServedHoldIsCountedUntilTheyAreAnswered) {
    ServedRequests served;
    constexpr std::size_t payload = 64 * 1024;
    constexpr std::size_t flood = 40;
    for (std::size_t i = 0; i < flood; ++i) {
        served.request("mallory", "m" + std::to_string(i), "hang", payload);
        test::settle(served.ioc);
    }
    served.request("alice", "a", "hang", payload);
    test::settle(served.ioc);
    const auto errors = served.transport->errors();
    EXPECT_EQ(served.transport->acks(), kRpcMaxRequestsInProgressPerCaller + 1);
    EXPECT_EQ(errors.size(), flood - kRpcMaxRequestsInProgressPerCaller);
    for (const auto& [id, error] : errors) {
        EXPECT_TRUE(id.starts_with("m")) << id;
        EXPECT_EQ(error.code, 1500u) << id;
        EXPECT_EQ(error.data, kRpcBusyData) << id;
    }
    EXPECT_FALSE(errors.contains("a"));
    // The payloads, and the headers of their streams with the records they are held in.
    EXPECT_GE(served.manager->held_bytes(), (kRpcMaxRequestsInProgressPerCaller + 1) * payload);
    EXPECT_LE(served.manager->held_bytes(), (kRpcMaxRequestsInProgressPerCaller + 1) * (payload + 4096));

    served.open_gate();
    test::settle(served.ioc);
    EXPECT_EQ(served.transport->texts.size(), kRpcMaxRequestsInProgressPerCaller + 1);
    EXPECT_EQ(served.manager->held_bytes(), 0u);
    EXPECT_EQ(served.admission.serving(), 0u);
    // With its places free again, the caller is served again.
    served.request("mallory", "late", "echo", payload);
    test::settle(served.ioc);
    EXPECT_EQ(served.transport->texts.back(), "late");
}

// The requests in progress hold their payloads within the total of all incoming
// streams: once they fill it, a further request's stream is refused while it is read,
// and once they are answered there is room again.
// Request streams already through the incoming streams when their callers swap
// identities (ann is renamed bob; bob's earlier holder left it) are placed only after
// the rename: ann's is answered under "bob", the earlier bob's goes to nobody, and one
// sent under "ann" after the rename is its new holder's.
TEST(RoomStreamRequests, AStreamRequestInFlightAtARenameIsAnsweredToTheRenamedCallerOnly) {
    ServedRequests served;
    served.request("ann", "r1", "echo", 3, true);
    served.request("bob", "r2", "echo", 3, true);
    served.manager->handle(in::ParticipantDisconnected{"ann", "bob"});
    served.admission.session_changed(ds::SessionChange::renamed("ann", "bob", std::nullopt));
    served.request("ann", "r3", "echo", 3, true);
    test::settle(served.ioc);
    auto sent = served.transport->sent;
    std::ranges::sort(sent);
    EXPECT_EQ(sent, (std::vector<std::string>{"ack r1 bob", "ack r3 ann", "text r1 bob", "text r3 ann"}));
    EXPECT_EQ(served.admission.serving(), 0u);
}

// A request stream already through the incoming streams when its caller leaves goes to
// nobody, also once a new member holds the caller's identity; that member's own
// request is answered to it.
TEST(RoomStreamRequests, AStreamRequestInFlightAtItsCallersDepartureIsAnsweredToNobody) {
    ServedRequests served;
    served.request("ann", "r1", "echo", 3, true);
    served.manager->handle(in::ParticipantDisconnected{"ann"});
    served.admission.session_changed(ds::SessionChange::departed("ann", std::nullopt));
    served.request("ann", "r2", "echo", 3, true);
    test::settle(served.ioc);
    auto sent = served.transport->sent;
    std::ranges::sort(sent);
    EXPECT_EQ(sent, (std::vector<std::string>{"ack r2 ann", "text r2 ann"}));
    EXPECT_EQ(served.admission.serving(), 0u);
}

// A response stream already through the incoming streams when its sender is renamed
// settles the call that followed the sender to its new identity, and one the rename
// cuts short ends that call at once; one of the earlier holder of that identity, who
// has left it, settles nothing and is let go unread.
TEST(RoomStreamRequests, AResponseStreamInFlightAtARenameSettlesTheCallThatFollowedItsSender) {
    ServedRequests served;
    auto to_ann = served.call("c1", "ann");
    auto to_new_bob = served.call("c2", "bob");
    auto cut_short = served.call("c3", "ann");
    // ann's answer to c3 is being read at the rename, and the rename cuts its stream.
    auto h = header("answer-c3", std::string(kResponseTopic), true);
    h.attributes = {{std::string(kAttrRequestId), "c3"}};
    served.manager->handle(in::HeaderIn{std::move(h), "ann", ds::EncryptionType::None,
                                        served.admission.follow({"ann", std::nullopt, false})});
    test::settle(served.ioc);
    // These two are whole, and not yet through the dispatch, at the rename.
    served.response("ann", "c1", "from ann");
    served.response("bob", "c2", "from the earlier bob");
    // ann becomes bob, as the room tells each part.
    served.manager->handle(in::ParticipantDisconnected{"ann", "bob"});
    served.admission.session_changed(ds::SessionChange::renamed("ann", "bob", std::nullopt));
    served.calls->rpc_handle_participant_renamed("ann", "bob");
    auto ann_answer = test::start(served.ioc, to_ann.receive());
    auto bob_answer = test::start(served.ioc, to_new_bob.receive());
    test::settle(served.ioc);
    ASSERT_EQ(ann_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call is settled";
    auto answered = ann_answer.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, RpcResult("from ann"));
    ASSERT_EQ(bob_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto stale = bob_answer.get();
    ASSERT_TRUE(stale);
    ASSERT_FALSE(*stale);
    EXPECT_EQ(stale->error().code, 1503u);
    // The call whose answer was cut ends now, not at its time-out.
    auto cut = test::start(served.ioc, cut_short.receive());
    test::settle(served.ioc);
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto failed = cut.get();
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().code, 1500u);
    EXPECT_EQ(failed->error().data,
              "Failed to read response stream: stream closed abnormally: Participant ann changed its identity to "
              "bob in the middle of sending data");
    EXPECT_EQ(served.calls->pending_responses(), 0u);
}

// A request stream marked when its header came is placed under who its caller is when
// the dispatch finds it, however many changes of the room's members came in between (a
// large room's one update may list thousands): the caller's own among them decide.
TEST(RoomStreamRequests, AStreamRequestIsPlacedByItsCallersChangesHoweverManyOthersCameBetween) {
    constexpr int others = 3000;
    const auto many_others = [](const RpcRequestAdmission& admission) {
        for (int i = 0; i < others; ++i)
            admission.session_changed(i % 2
                                          ? ds::SessionChange::departed(fmt::format("x{}", i), fmt::format("PA_x{}", i))
                                          : ds::SessionChange::joined(fmt::format("x{}", i), fmt::format("PA_x{}", i)));
    };
    const struct {
        const char* what;
        std::function<void(const RpcRequestAdmission&)> own;  // the caller's own change, amid the others
        std::vector<std::string> sent;
    } cases[] = {
        {"none of its own", [](const RpcRequestAdmission&) {}, {"ack r ann", "text r ann"}},
        {"it was renamed",
         [](const RpcRequestAdmission& a) { a.session_changed(ds::SessionChange::renamed("ann", "anna", "PA_a")); },
         {"ack r anna", "text r anna"}},
        {"it left",
         [](const RpcRequestAdmission& a) { a.session_changed(ds::SessionChange::departed("ann", "PA_a")); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServedRequests served;
        auto h = header("r", std::string(kRequestTopic), true);
        h.attributes = {
            {std::string(kAttrRequestId), "r"}, {std::string(kAttrMethod), "echo"}, {std::string(kAttrVersion), "2"}};
        served.manager->handle(in::HeaderIn{std::move(h), "ann", ds::EncryptionType::None,
                                            served.admission.follow({"ann", "PA_a", false}), "PA_a"});
        served.manager->handle(in::TrailerIn{ds::Trailer{"r", "", {}}, "ann", ds::EncryptionType::None});
        many_others(served.admission);
        c.own(served.admission);
        many_others(served.admission);
        test::settle(served.ioc);
        auto sent = served.transport->sent;
        std::ranges::sort(sent);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(served.admission.serving(), 0u);
    }
}

// So is a response stream: it settles the call that waits on its sender however many
// changes of other members came while it was on its way.
TEST(RoomStreamRequests, AResponseStreamSettlesItsCallHoweverManyChangesOfOthersCameBetween) {
    ServedRequests served;
    auto to_ann = served.call("c1", "ann");
    served.response("ann", "c1", "from ann");
    for (int i = 0; i < 3000; ++i)
        served.admission.session_changed(
            ds::SessionChange::renamed(fmt::format("x{}", i), fmt::format("y{}", i), fmt::format("PA_x{}", i)));
    auto answer = test::start(served.ioc, to_ann.receive());
    test::settle(served.ioc);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call is settled";
    auto answered = answer.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, RpcResult("from ann"));
}

TEST(RoomStreamRequests, PayloadsHeldByRequestsInProgressCountAgainstTheIncomingTotal) {
    ds::IncomingStreamLimits limits;
    limits.max_held_bytes = 1024 * 1024;
    ServedRequests served(limits);
    // Four fit; the fifth does not, with the copy of its chunk that its notice holds
    // while the chunk is taken, below the part of the total kept for senders that hold
    // little.
    constexpr std::size_t payload = 170 * 1024;
    for (const char* caller : {"b1", "b2", "b3", "b4", "b5"}) {
        served.request(caller, caller, "hang", payload);
        test::settle(served.ioc);
    }
    EXPECT_LE(served.manager->held_bytes(), limits.max_held_bytes);
    const auto errors = served.transport->errors();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors.contains("b5"));
    EXPECT_EQ(errors.at("b5").code, 1500u);
    EXPECT_TRUE(errors.at("b5").data.starts_with("Failed to read request stream: ")) << errors.at("b5").data;

    served.open_gate();
    test::settle(served.ioc);
    EXPECT_EQ(served.transport->texts, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
    // The trailer of the refused stream came after its stream had closed: its notice
    // went to the application, and holds its id and sender until the application takes it.
    while (served.application->try_receive()) {}
    EXPECT_EQ(served.manager->held_bytes(), 0u);
    served.request("b5", "again", "echo", payload);
    test::settle(served.ioc);
    EXPECT_EQ(served.transport->texts.back(), "again");
}

// A finished request lets go of all it held: after 20,000 echo requests of the largest
// packet payload the incoming streams hold what they held before, and every place is free.
TEST(RoomStreamRequests, TwentyThousandEchoRequestsLeaveNothingHeld) {
    ServedRequests served;
    const double before = oru::test::resident_mib("VmRSS");
    constexpr std::size_t requests = 20'000;
    for (std::size_t i = 0; i < requests; ++i) {
        served.request("caller" + std::to_string(i % 4), "e" + std::to_string(i), "echo", kRpcMaxPayloadBytes);
        if (i % 32 == 31) test::settle(served.ioc);
    }
    test::settle(served.ioc);
    const double after = oru::test::resident_mib("VmRSS");
    std::printf(
        "[figure] %zu stream echo requests of %zu bytes: %zu answered, %llu bytes held after, resident "
        "memory %.1f MiB before and %.1f MiB after\n",
        requests, kRpcMaxPayloadBytes, served.transport->texts.size(),
        static_cast<unsigned long long>(served.manager->held_bytes()), before, after);
    EXPECT_EQ(served.transport->texts.size(), requests);
    EXPECT_TRUE(served.transport->errors().empty());
    EXPECT_EQ(served.manager->held_bytes(), 0u);
    EXPECT_EQ(served.admission.serving(), 0u);
}

struct NoParticipants final : ds::ParticipantDirectory {
    std::int32_t participant_client_protocol(const std::string&) const override { return 0; }
    std::vector<std::uint8_t> participant_capabilities(const std::string&) const override { return {}; }
    std::vector<std::string> remote_participant_identities() const override { return {}; }
};

// The copy of each stream header told to the application counts against the incoming
// total until the application lets it go, like the copies of chunks and trailers: a
// sender that sends only headers with the largest attributes, and whose events the
// application has not taken yet, makes it hold no more than the bound. Once the
// application lets them go, headers are told again.
TEST(RoomStreamHeaders, HeaderNoticesCountAgainstTheIncomingTotalUntilTheApplicationLetsThemGo) {
    asio::io_context ioc;
    auto [engine_tx, engine_rx] = base::make_channel<rtc_engine::EngineEvent>();
    auto engine =
        std::make_shared<rtc_engine::RtcEngine>(ioc.get_executor(), std::move(engine_tx), rtc_engine::EngineTimings{});
    RoomData::Options options;
    options.limits.max_held_bytes = 1024 * 1024;
    auto data = RoomData::start(engine, std::make_shared<NoParticipants>(), options);
    constexpr std::size_t attribute_bytes = 32 * 1024;
    const auto send_header = [&](const std::string& id) {
        proto::Header h;
        h.stream_id = id;
        h.topic = "chat";
        h.attributes["a"] = std::string(attribute_bytes, 'a');
        h.content_header = proto::TextHeader{};
        rtc_engine::EngineEvent event{rtc_engine::se::DataStreamHeader{std::move(h), "mallory", {}}};
        EXPECT_TRUE(data->handle_engine_event(event, false));
    };
    const auto take_headers = [&](std::vector<RoomDataEvent>& kept) {
        std::size_t headers = 0;
        for (;;) {
            auto e = data->events().try_receive();
            if (!e) break;
            headers += std::holds_alternative<out::HeaderReceived>(*e);
            kept.push_back(std::move(*e));
        }
        return headers;
    };
    constexpr std::size_t sent = 200;
    for (std::size_t i = 0; i < sent; ++i) send_header("s" + std::to_string(i));
    test::settle(ioc);
    std::vector<RoomDataEvent> kept;
    const auto told = take_headers(kept);
    std::printf("[figure] %zu stream headers of %zu bytes of attributes: %zu told while the application holds them\n",
                sent, attribute_bytes, told);
    EXPECT_GT(told, 0u);
    EXPECT_LE(told * attribute_bytes, options.limits.max_held_bytes);

    kept.clear();
    send_header("later");
    test::settle(ioc);
    EXPECT_EQ(take_headers(kept), 1u) << "the copies let go of make room again";
    data->close();
    for (auto& [task, what] : data->take_tasks()) (void)oru::test::run(ioc, task.join_for(std::chrono::seconds(2)));
}

// The header copies of one sender that the application has not let go of stop at her
// share, like her streams and her other notices, so another participant's stream still
// opens and is told. A header the manager refuses (an id already open) is told too,
// and its copy counts in her share like any other.
TEST(RoomStreamHeaders, OneSendersHeldHeaderNoticesStopAtHerShare) {
    constexpr std::size_t attribute_bytes = 32 * 1024;
    struct Case {
        const char* name;
        bool one_id;  // every header repeats the same stream id
    };
    for (const auto& c : {Case{"one id repeated", true}, Case{"a new id each time", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        auto [engine_tx, engine_rx] = base::make_channel<rtc_engine::EngineEvent>();
        auto engine = std::make_shared<rtc_engine::RtcEngine>(ioc.get_executor(), std::move(engine_tx),
                                                              rtc_engine::EngineTimings{});
        RoomData::Options options;
        options.limits.max_held_bytes = 1024 * 1024;
        options.limits.max_held_bytes_per_sender = 256 * 1024;
        auto data = RoomData::start(engine, std::make_shared<NoParticipants>(), options);
        const auto send_header = [&](const std::string& id, const std::string& who, std::size_t attribute) {
            proto::Header h;
            h.stream_id = id;
            h.topic = "chat";
            h.attributes["a"] = std::string(attribute, 'a');
            h.content_header = proto::TextHeader{};
            rtc_engine::EngineEvent event{rtc_engine::se::DataStreamHeader{std::move(h), who, {}}};
            EXPECT_TRUE(data->handle_engine_event(event, false));
        };
        // The application is slow: it keeps every event it has taken.
        std::vector<RoomDataEvent> kept;
        const auto take = [&](const std::string& who) {
            std::size_t headers = 0, opened = 0;
            while (auto e = data->events().try_receive()) {
                if (auto* h = std::get_if<out::HeaderReceived>(&*e)) headers += h->participant_identity == who;
                if (auto* t = std::get_if<out::IncomingTextStream>(&*e)) opened += t->participant_identity == who;
                kept.push_back(std::move(*e));
            }
            return std::pair{headers, opened};
        };
        for (int i = 0; i < 200; ++i)
            send_header(c.one_id ? std::string("m") : "m" + std::to_string(i), "mallory", attribute_bytes);
        test::settle(ioc);
        const auto [mallory_told, mallory_opened] = take("mallory");
        // Every stream that opens is told first; headers are told until their copies
        // and her streams fill her share.
        EXPECT_GE(mallory_told, mallory_opened);
        if (c.one_id) {
            EXPECT_EQ(mallory_opened, 1u);
            EXPECT_GT(mallory_told, 1u) << "a header refused as already open is still told";
        }
        EXPECT_GT(mallory_opened, 0u);
        EXPECT_LT(mallory_told, 200u);
        EXPECT_LE(mallory_told * attribute_bytes, options.limits.max_held_bytes_per_sender);

        send_header("a1", "alice", 16 * 1024);
        test::settle(ioc);
        EXPECT_EQ(take("alice"), std::pair(std::size_t{1}, std::size_t{1})) << "alice's stream opens and is told";
        kept.clear();
        data->close();
        for (auto& [task, what] : data->take_tasks()) (void)oru::test::run(ioc, task.join_for(std::chrono::seconds(2)));
    }
}

// A header that comes once the data side closed is answered at once only when it would
// have opened a request stream: a text stream on the request topic, with a request id
// to answer. A byte stream there, or one whose compression is not known, opens none and
// is let go of unanswered, as before the close. (The unconnected engine fails to send
// the answer, and says so.)
TEST(RoomDataTasks, AfterTheCloseOnlyARequestStreamsHeaderIsAnswered) {
    asio::io_context ioc;
    auto [engine_tx, engine_rx] = base::make_channel<rtc_engine::EngineEvent>();
    auto engine =
        std::make_shared<rtc_engine::RtcEngine>(ioc.get_executor(), std::move(engine_tx), rtc_engine::EngineTimings{});
    auto data = RoomData::start(engine, std::make_shared<NoParticipants>(), {});
    data->close();
    const struct {
        const char* id;
        std::variant<std::monostate, proto::TextHeader, proto::ByteHeader> content;
        std::int32_t compression;
        bool answered;
    } cases[] = {
        {"text", proto::TextHeader{}, 0, true},      {"deflated", proto::TextHeader{}, 1, true},
        {"bytes", proto::ByteHeader{"f"}, 0, false}, {"unknown-compression", proto::TextHeader{}, 7, false},
        {"", proto::TextHeader{}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
        proto::Header h;
        h.stream_id = std::string("s-") + c.id;
        h.topic = std::string(kRequestTopic);
        h.content_header = c.content;
        h.compression = c.compression;
        if (*c.id) h.attributes[std::string(kAttrRequestId)] = c.id;
        h.attributes[std::string(kAttrMethod)] = "echo";
        h.attributes[std::string(kAttrVersion)] = "2";
        rtc_engine::EngineEvent event{rtc_engine::se::DataStreamHeader{std::move(h), "ann", {}, "PA_a"}};
        EXPECT_TRUE(data->handle_engine_event(event, false));
        test::settle(ioc);
        EXPECT_EQ(lines.count("Failed to publish the refusal"), c.answered ? 1u : 0u) << lines.text();
        if (c.answered) {
            EXPECT_EQ(lines.count(fmt::format("refusal of RPC request {}:", c.id)), 1u) << lines.text();
        }
    }
    for (auto& [task, what] : data->take_tasks()) (void)oru::test::run(ioc, task.join_for(std::chrono::seconds(2)));
}

// The plumbing's tasks are handed to its owner, and each of them ends once it is closed:
// an owner that awaits them after its close leaves none running.
TEST(RoomDataTasks, EveryTaskIsHandedOverAndEndsAfterTheClose) {
    asio::io_context ioc;
    auto [engine_tx, engine_rx] = base::make_channel<rtc_engine::EngineEvent>();
    auto engine =
        std::make_shared<rtc_engine::RtcEngine>(ioc.get_executor(), std::move(engine_tx), rtc_engine::EngineTimings{});
    auto data = RoomData::start(engine, std::make_shared<NoParticipants>(), {});
    auto tasks = data->take_tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_TRUE(data->take_tasks().empty());
    ioc.run_for(std::chrono::milliseconds(50));
    for (const auto& [task, what] : tasks) EXPECT_FALSE(task.is_finished()) << what;
    data->close();
    for (auto& [task, what] : tasks) {
        auto joined = oru::test::run(ioc, task.join_for(std::chrono::seconds(2)));
        EXPECT_TRUE(joined.has_value()) << what;
    }
}

}  // namespace
}  // namespace oru::room::rpc
