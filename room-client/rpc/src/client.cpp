/*
 * Makes calls to other participants and matches what comes back to them. A call registers one
 * entry awaiting the acknowledgement and one awaiting the response under a fresh id, publishes its
 * request, then sleeps on a single event channel and a timer. Incoming packets, response streams,
 * departures and renames act on those entries from outside, under two mutexes that are never held
 * together. Completing or dropping an entry is what wakes the call. An entry must exist before its
 * request is published, since a reply with no matching entry is logged and discarded.
 */
#include "oru/room/rpc/client.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/select.hpp"
#include "oru/room/data_stream/records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace oru::room::rpc {

namespace {

// The logger is made on first use and kept for the life of the process, so the reference stays
// valid.
const std::shared_ptr<spdlog::logger>& client_log() {
    static const auto log = base::logger("rpc::client");
    return log;
}

}  // namespace

// An entry already held under the same id is replaced, which drops its reply sender and ends that
// wait without a value.
void RpcClientState::add(const std::string& request_id, PendingAck ack, PendingResponse response) {
    {
        std::lock_guard lock(ack_mutex_);
        acks_.insert_or_assign(request_id, std::move(ack));
    }
    std::lock_guard lock(response_mutex_);
    responses_.insert_or_assign(request_id, std::move(response));
}

// Whichever entries are left go; an id with none is a no-op, so a call can use this after its
// acknowledgement or response was already taken out. Both locals are declared ahead of the locks
// and so are destroyed after them: dropping the reply senders and departure signals, which wakes
// the call's waits, happens with no mutex held.
void RpcClientState::remove(const std::string& request_id) {
    std::optional<PendingAck> ack;
    std::optional<PendingResponse> response;
    {
        std::lock_guard lock(ack_mutex_);
        if (auto node = acks_.extract(request_id)) ack = std::move(node.mapped());
    }
    std::lock_guard lock(response_mutex_);
    if (auto node = responses_.extract(request_id)) response = std::move(node.mapped());
}

std::size_t RpcClientState::pending_acks() const {
    std::lock_guard lock(ack_mutex_);
    return acks_.size();
}

std::size_t RpcClientState::pending_responses() const {
    std::lock_guard lock(response_mutex_);
    return responses_.size();
}

void RpcClientState::rpc_handle_ack(std::string request_id, const std::string& sender) {
    std::lock_guard lock(ack_mutex_);
    auto it = acks_.find(request_id);
    // The id alone is not enough: an acknowledgement from anyone but the callee leaves the entry
    // in place for the real one. A second acknowledgement from the callee finds no entry and is
    // logged the same way.
    if (it == acks_.end() || it->second.participant_identity != sender) {
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "Ack received for unexpected RPC request: {}",
                        base::peer_text(request_id));
        return;
    }
    auto node = acks_.extract(it);
    (void)std::move(node.mapped().reply).send(std::monostate{});
}

// Completes a call answered by packet. Extracting the entry lets just one response through;
// repeats and answers from other senders are logged and dropped.
void RpcClientState::rpc_handle_response(std::string request_id, const std::string& sender,
                                         std::optional<std::string> payload, std::optional<proto::RpcError> error) {
    std::lock_guard lock(response_mutex_);
    auto it = responses_.find(request_id);
    if (it == responses_.end() || it->second.participant_identity != sender) {
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "Response received for unexpected RPC request: {}",
                        base::peer_text(request_id));
        return;
    }
    auto node = responses_.extract(it);
    // An error wins over a payload when both are present, and a response with neither counts as
    // success with an empty string.
    RpcResult outcome = error ? RpcResult(std::unexpected(rpc_error_from_protocol(std::move(*error))))
                              : RpcResult(payload.value_or(""));
    (void)std::move(node.mapped().reply).send(std::move(outcome));
}

// The answer holds only for the moment of asking: the entry can be gone by the time a stream has
// been read, so `settle_response_stream` looks it up again.
bool RpcClientState::awaits_response(const std::string& request_id, const std::string& sender) const {
    std::lock_guard lock(response_mutex_);
    auto it = responses_.find(request_id);
    return it != responses_.end() && it->second.participant_identity == sender;
}

// Ends the call with the stream's text, or with an application error when reading failed. A failed
// read uses up the entry too, so the call ends at once and does not run into its timeout. With no
// matching entry, a failed read returns quietly, its failure having been logged by the reader,
// while a complete text is logged as unexpected.
void RpcClientState::settle_response_stream(const std::string& request_id, const std::string& sender,
                                            std::expected<std::string, data_stream::StreamError> text) {
    std::lock_guard lock(response_mutex_);
    auto it = responses_.find(request_id);
    decltype(responses_)::node_type node;
    if (it != responses_.end() && it->second.participant_identity == sender) node = responses_.extract(it);
    if (!text) {
        if (node)
            (void)std::move(node.mapped().reply)
                .send(std::unexpected(rpc_builtin_error(RpcCode::ApplicationError,
                                                        "Failed to read response stream: " + text.error().display())));
        return;
    }
    if (!node) {
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "Response stream received for unexpected RPC request: {}",
                        base::peer_text(request_id));
        return;
    }
    (void)std::move(node.mapped().reply).send(std::move(*text));
}

// Only the departure signals are dropped here; the entries stay, so a response handled before the
// call wakes can still complete it. The call's departure wait ends when the last copy of its
// signal goes: both for a call not yet acknowledged, just the response entry's for one whose
// acknowledgement was already taken.
void RpcClientState::rpc_handle_participant_disconnected(const std::string& identity) {
    {
        std::lock_guard lock(ack_mutex_);
        for (auto& [_, entry] : acks_)
            if (entry.participant_identity == identity) entry.departure_signal.reset();
    }
    std::lock_guard lock(response_mutex_);
    for (auto& [_, entry] : responses_)
        if (entry.participant_identity == identity) entry.departure_signal.reset();
}

void RpcClientState::rpc_handle_participant_renamed(const std::string& from, const std::string& to) {
    // Without this return, a rename to the same name would treat every call to that participant as
    // stale and end it.
    if (from == to) return;
    // Taken out under the locks, let go of after them: a call ends outside them.
    std::vector<PendingAck> stale_acks;
    std::vector<PendingResponse> stale_responses;
    {
        std::lock_guard lock(ack_mutex_);
        for (auto it = acks_.begin(); it != acks_.end();) {
            // Entries already under the new name were addressed to its previous holder, so they
            // are taken out and not merged with the renamed ones. For a rename from "bob" to
            // "carol", a pending call to "carol" ends as disconnected and one to "bob" now expects
            // its answer from "carol". The `it++` moves on before the extraction invalidates the
            // element's iterator.
            if (it->second.participant_identity == to) {
                stale_acks.push_back(std::move(acks_.extract(it++).mapped()));
                continue;
            }
            if (it->second.participant_identity == from) it->second.participant_identity = to;
            ++it;
        }
    }
    {
        std::lock_guard lock(response_mutex_);
        for (auto it = responses_.begin(); it != responses_.end();) {
            if (it->second.participant_identity == to) {
                stale_responses.push_back(std::move(responses_.extract(it++).mapped()));
                continue;
            }
            if (it->second.participant_identity == from) it->second.participant_identity = to;
            ++it;
        }
    }
    for (auto& entry : stale_responses)
        (void)std::move(entry.reply).send(std::unexpected(rpc_builtin_error(RpcCode::RecipientDisconnected)));
}

// Ends every pending call as disconnected. The maps are swapped out under their locks and finished
// outside them, leaving the state empty and usable for later calls.
void RpcClientState::rpc_fail_all_pending() {
    std::map<std::string, PendingAck> acks;
    {
        std::lock_guard lock(ack_mutex_);
        acks.swap(acks_);
    }
    acks.clear();
    std::map<std::string, PendingResponse> responses;
    {
        std::lock_guard lock(response_mutex_);
        responses.swap(responses_);
    }
    for (auto& [_, entry] : responses)
        (void)std::move(entry.reply).send(std::unexpected(rpc_builtin_error(RpcCode::RecipientDisconnected)));
}

// Serves a sender whose identity is fixed: it is never nobody, and a rename during the read is not
// followed.
boost::asio::awaitable<void> rpc_client_handle_response_stream(std::shared_ptr<RpcClientState> state,
                                                               data_stream::TextStreamReader reader,
                                                               std::string sender) {
    auto handling = rpc_client_handle_response_stream(std::move(state), std::move(reader),
                                                      RpcSenderNow([sender] { return std::optional(sender); }));
    co_await std::move(handling);
}

boost::asio::awaitable<void> rpc_client_handle_response_stream(std::shared_ptr<RpcClientState> state,
                                                               data_stream::TextStreamReader reader,
                                                               RpcSenderNow sender) {
    auto attributes = reader.attributes_copy();
    auto it = attributes.find(std::string(kAttrRequestId));
    std::string request_id = it == attributes.end() ? std::string() : it->second;
    if (request_id.empty()) {
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "RPC v2 response stream missing request_id attribute");
        co_return;
    }
    // An answer nobody waits for is let go at its header: read whole first, a stream
    // that any participant can send under a made-up id would be held in full for
    // nothing. A call's entry is made before its request goes, so none comes later.
    const auto from = sender();
    if (!from || !state->awaits_response(request_id, *from)) {
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "Response stream received for unexpected RPC request: {}",
                        base::peer_text(request_id));
        co_return;
    }
    auto text = co_await data_stream::read_stream_to_end(std::move(reader));
    if (!text)
        ORU_LOG_LIMITED(client_log(), spdlog::level::err, "Failed to read RPC v2 response stream: {}",
                        base::peer_text(text.error().debug()));
    // The call followed its callee if it was renamed meanwhile (its stream was then cut
    // short, and the call ends now with that failure).
    const auto now = sender();
    if (!now) co_return;
    // The identity is asked for again after the read because a rename rewrites the entry's
    // identity as well; the one taken at the header would no longer match.
    state->settle_response_stream(request_id, *now, std::move(text));
}

namespace {

namespace call_event {
// `ok` is false when the acknowledgement entry was dropped without a reply, as on a rename or a
// removal.
struct Acked {
    bool ok = false;
};
// Two layers of failure: the outer one means the reply sender was dropped unanswered, the inner
// one is an error the call was ended with.
struct Answered {
    std::expected<RpcResult, base::OneshotError> outcome;
};
struct Departed {};
}  // namespace call_event
using CallEvent = std::variant<call_event::Acked, call_event::Answered, call_event::Departed>;

}  // namespace

boost::asio::awaitable<RpcResult> perform_rpc(std::shared_ptr<RpcClientState> state,
                                              std::shared_ptr<RpcTransport> transport, PerformRpcParams params) {
    // A payload of exactly the limit is still sent; a larger one fails before anything is
    // registered.
    if (params.payload.size() > kRpcMaxPayloadBytes)
        co_return std::unexpected(rpc_builtin_error(RpcCode::RequestPayloadTooLarge));
    auto executor = co_await boost::asio::this_coro::executor;
    const auto id = data_stream::stream_id_new();
    auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
    auto [response_tx, response_rx] = base::make_oneshot<RpcResult>();
    auto [departure_tx, departure_rx] = base::make_channel<std::monostate>();
    auto [events_tx, events_rx] = base::make_channel<CallEvent>();
    // Each entry carries a copy of the departure sender. The call's own copy is let go right
    // after, or the channel would never close and a departure would go unnoticed.
    state->add(id, PendingAck{params.destination_identity, std::move(ack_tx), departure_tx},
               PendingResponse{params.destination_identity, std::move(response_tx), departure_tx});
    { auto drop = std::move(departure_tx); }

    // Each wait feeds one channel, so that none of their outcomes can be lost to a race.
    boost::asio::co_spawn(
        executor,
        [](base::OneshotReceiver<std::monostate> rx,
           base::ChannelSender<CallEvent> tx) -> boost::asio::awaitable<void> {
            auto got = co_await rx.receive();
            (void)tx.send(call_event::Acked{got.has_value()});
        }(std::move(ack_rx), events_tx),
        boost::asio::detached);
    boost::asio::co_spawn(
        executor,
        [](base::OneshotReceiver<RpcResult> rx, base::ChannelSender<CallEvent> tx) -> boost::asio::awaitable<void> {
            auto got = co_await rx.receive();
            (void)tx.send(call_event::Answered{std::move(got)});
        }(std::move(response_rx), events_tx),
        boost::asio::detached);
    boost::asio::co_spawn(
        executor,
        [](base::ChannelReceiver<std::monostate> rx,
           base::ChannelSender<CallEvent> tx) -> boost::asio::awaitable<void> {
            // Nothing is sent on this channel; its closing is the signal.
            co_await rx.ready();
            (void)tx.send(call_event::Departed{});
        }(std::move(departure_rx), events_tx),
        boost::asio::detached);
    { auto drop = std::move(events_tx); }

    proto::DataPacket packet;
    packet.destination_identities = {params.destination_identity};
    packet.value = proto::RpcRequest{
        id, params.method, params.payload, static_cast<std::uint32_t>(params.response_timeout.count()), 1, {}};
    auto sent = co_await transport->publish(std::move(packet));
    // The request never went out, so the entries are removed here, which also lets the three
    // waiting tasks finish.
    if (!sent) {
        state->remove(id);
        co_return std::unexpected(rpc_builtin_error(RpcCode::SendFailed, sent.error().text));
    }

    boost::asio::steady_timer timer(executor);
    // The connect timeout runs from the end of the publish, and the first acknowledgement replaces
    // it with the full response timeout. With 7 s and 15 s, an acknowledgement at 2 s moves the
    // deadline to 17 s.
    timer.expires_after(params.connect_timeout);
    bool acked = false;
    for (;;) {
        auto next = co_await base::receive_until(events_rx, timer);
        if (next.index() == base::Selected<CallEvent>::timed_out) {
            state->remove(id);
            co_return std::unexpected(rpc_builtin_error(acked ? RpcCode::ResponseTimeout : RpcCode::ConnectionTimeout));
        }
        auto event = next.take_first();
        if (!event) co_return std::unexpected(rpc_builtin_error(RpcCode::RecipientDisconnected));
        if (auto* ack = std::get_if<call_event::Acked>(&*event)) {
            // A failed acknowledgement changes nothing: the response or departure event decides
            // the call.
            if (ack->ok && !acked) {
                acked = true;
                timer.expires_after(params.response_timeout);
            }
            continue;
        }
        // A response is accepted even when no acknowledgement came before it.
        if (auto* answered = std::get_if<call_event::Answered>(&*event)) {
            state->remove(id);
            if (answered->outcome) co_return std::move(*answered->outcome);
            co_return std::unexpected(rpc_builtin_error(RpcCode::RecipientDisconnected));
        }
        // The callee left (or both entries are gone): a response that came first still wins.
        state->remove(id);
        // Taking the response entry out can also drop the last departure signal, so the departure
        // event may be queued ahead of the answer. The removal above drops any reply sender still
        // unanswered, so the response task reports in either case and this loop ends without a
        // timer.
        for (;;) {
            auto rest = co_await events_rx.receive();
            if (!rest) break;
            if (auto* answered = std::get_if<call_event::Answered>(&*rest); answered && answered->outcome)
                co_return std::move(*answered->outcome);
            if (std::holds_alternative<call_event::Answered>(*rest)) break;
        }
        co_return std::unexpected(rpc_builtin_error(RpcCode::RecipientDisconnected));
    }
}

}  // namespace oru::room::rpc
