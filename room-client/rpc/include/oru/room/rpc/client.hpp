#pragma once

// The calling side of participant-to-participant calls: the table of calls waiting for
// an acknowledgement or a response, the handlers that settle them, and the call itself.

#include "oru/base/channel.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/room/data_stream/incoming.hpp"
#include "oru/room/rpc/records.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <variant>

namespace oru::room::rpc {

struct PendingAck {
    std::string participant_identity;
    base::OneshotSender<std::monostate> reply;
    std::optional<base::ChannelSender<std::monostate>> departure_signal;
};

struct PendingResponse {
    std::string participant_identity;
    base::OneshotSender<RpcResult> reply;
    std::optional<base::ChannelSender<std::monostate>> departure_signal;
};

class RpcClientState {
public:
    // An answer settles a call only when it comes from the participant the call went
    // to (`sender`, the identity the server gave the packet); from anyone else it is
    // unexpected and the call waits on.
    void rpc_handle_ack(std::string request_id, const std::string& sender);
    void rpc_handle_response(std::string request_id, const std::string& sender, std::optional<std::string> payload,
                             std::optional<proto::RpcError> error);
    void rpc_handle_participant_disconnected(const std::string& identity);
    // The callee of a call is the same member under another identity: its calls now wait
    // for the answers it sends under `to`. Calls still waiting on `to` went to its
    // earlier holder, who has left it: they end now (1503), so that the renamed member
    // cannot settle them.
    void rpc_handle_participant_renamed(const std::string& from, const std::string& to);
    void rpc_fail_all_pending();
    // Completes the call of a response stream's request id with the text or the failure,
    // when `sender` is the participant the call went to.
    // Whether a call with this id waits for an answer from `sender`.
    bool awaits_response(const std::string& request_id, const std::string& sender) const;
    void settle_response_stream(const std::string& request_id, const std::string& sender,
                                std::expected<std::string, data_stream::StreamError> text);

    void add(const std::string& request_id, PendingAck ack, PendingResponse response);
    // Takes both entries of a call out (the caller gave up on it).
    void remove(const std::string& request_id);
    [[nodiscard]] std::size_t pending_acks() const;
    [[nodiscard]] std::size_t pending_responses() const;

private:
    mutable std::mutex ack_mutex_;
    std::map<std::string, PendingAck> acks_;
    mutable std::mutex response_mutex_;
    std::map<std::string, PendingResponse> responses_;
};

// A response text stream (topic "dv.rpc_response") that `sender` sent.
boost::asio::awaitable<void> rpc_client_handle_response_stream(std::shared_ptr<RpcClientState> state,
                                                               data_stream::TextStreamReader reader,
                                                               std::string sender);
// The same for a sender that may be renamed while its stream is read: `sender` tells
// the identity it has now, none once that identity names another member.
using RpcSenderNow = std::function<std::optional<std::string>()>;
boost::asio::awaitable<void> rpc_client_handle_response_stream(std::shared_ptr<RpcClientState> state,
                                                               data_stream::TextStreamReader reader,
                                                               RpcSenderNow sender);

struct PerformRpcParams {
    std::string destination_identity;
    std::string method;
    std::string payload;
    Duration connect_timeout{std::chrono::seconds(7)};    // until the acknowledgement
    Duration response_timeout{std::chrono::seconds(15)};  // from the acknowledgement to the response
};

// Calls `method` of another participant (the request as one packet) and waits for its
// result. Errors: 1402 for a payload over the limit, 1501 without acknowledgement in
// time, 1502 without response in time, 1503 when the callee leaves or the room closes,
// 1505 when the request could not be sent; or the callee's own error.
[[nodiscard]] boost::asio::awaitable<RpcResult> perform_rpc(std::shared_ptr<RpcClientState> state,
                                                            std::shared_ptr<RpcTransport> transport,
                                                            PerformRpcParams params);

}  // namespace oru::room::rpc
