#pragma once

// The serving side of participant-to-participant calls: the registry of method
// handlers, running a handler in a task of its own, and serving a request that arrives
// as one packet (version 1) or as a text stream (version 2).

#include "oru/room/data_stream/incoming.hpp"
#include "oru/room/rpc/records.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace oru::room::rpc {

struct RpcInvocation {
    std::string request_id;
    std::string caller_identity;
    std::string payload;
    Duration response_timeout{0};
};

using RpcMethodHandler = std::function<boost::asio::awaitable<RpcResult>(RpcInvocation)>;

class RpcHandlerRegistry {
public:
    // One handler per exact method name; a later one replaces the earlier.
    void register_method(std::string method, RpcMethodHandler handler);
    void unregister_method(const std::string& method);
    [[nodiscard]] std::shared_ptr<const RpcMethodHandler> get(const std::string& method) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const RpcMethodHandler>> handlers_;
};

// How a handler task that did not return ended: "task 3 was cancelled", "task 3 failed:
// <its message>".
[[nodiscard]] std::string rpc_task_failure_text(std::uint64_t task_id, const std::exception_ptr& failure);

// Looks the method up (1400 when it has none), runs its handler in a task of its own
// and yields its result; a handler that throws yields 1500. The payload is handed to
// the handler, not copied: a request holds it once.
[[nodiscard]] boost::asio::awaitable<RpcResult> rpc_invoke_handler(Duration response_timeout,
                                                                   const RpcHandlerRegistry& registry,
                                                                   const std::string& caller,
                                                                   const std::string& request_id,
                                                                   const std::string& method, std::string payload);

// Where a request's acknowledgement and answers go: the identity its caller has now.
// The admission that serves a request follows a rename of its caller; once the
// identity the request arrived under has passed to another member there is none, and
// the answers are dropped rather than handed to a member who never asked.
class RpcCaller {
public:
    explicit RpcCaller(std::string identity);
    [[nodiscard]] std::optional<std::string> identity() const;
    // The room's data side closed while the request was served: nobody is answered.
    [[nodiscard]] bool closed() const;

private:
    friend class RpcRequestAdmission;
    struct Cell;
    std::shared_ptr<Cell> cell_;
};

struct RpcRequestIn {
    std::string caller_identity;
    std::string request_id;
    std::string method;
    std::string payload;
    Duration response_timeout{0};
    std::uint32_t version = 0;
    // The caller's session as the server stamped it, when it did: the request is that
    // session's, whichever other session its identity names later. And whether the room
    // held that session under another identity than the caller's when it came.
    std::optional<std::string> caller_sid;
    bool caller_sid_held_elsewhere = false;
};

// A request that arrived as one packet: acknowledged, served and answered, to
// `caller` as it is when each goes out (the first form: to the identity it came under).
boost::asio::awaitable<void> rpc_server_handle_request(std::shared_ptr<RpcTransport> transport,
                                                       std::shared_ptr<const RpcHandlerRegistry> registry,
                                                       RpcRequestIn request);
boost::asio::awaitable<void> rpc_server_handle_request(std::shared_ptr<RpcTransport> transport,
                                                       std::shared_ptr<const RpcHandlerRegistry> registry,
                                                       RpcRequestIn request, RpcCaller caller);

// Requests served at once, of both forms together: each holds its payload and a task
// until it is answered, and the server cannot tell a slow handler from a caller that
// asked for a long timeout, so a caller that floods requests is refused beyond its own
// bound. The bound of all callers together only caps the tasks of a very large room:
// sixteen callers would have to hold every place they may before a seventeenth is
// refused, so one caller, or a handful, cannot keep the others out. At this size what
// the places hold stays small: a packet request's payload is one data packet, and a
// stream request's counts in the incoming streams' total.
inline constexpr std::size_t kRpcMaxRequestsInProgressPerCaller = 16;
inline constexpr std::size_t kRpcMaxRequestsInProgress = 16 * kRpcMaxRequestsInProgressPerCaller;
// Refusals being answered at once; beyond this a request is dropped unanswered (its
// caller sees its own connection timeout).
inline constexpr std::size_t kRpcMaxRefusalsInProgress = 16;
// The data of the error a refused request is answered with.
inline constexpr std::string_view kRpcBusyData = "Too many requests in progress";

// The places for requests that are served or refused at the same time, in all and per
// caller. Copies share the same places.
class RpcRequestAdmission {
public:
    // A taken place, given back when it is destroyed.
    class Place {
    public:
        Place(Place&&) noexcept = default;
        // Gives back the place it held, if any, before it takes `other`'s.
        Place& operator=(Place&& other) noexcept;
        ~Place();
        // The caller the place's answers go to.
        [[nodiscard]] const RpcCaller& caller() const { return caller_; }

    private:
        friend class RpcRequestAdmission;
        struct State;
        Place(std::shared_ptr<State> state, RpcCaller caller, bool serving);
        std::shared_ptr<State> state_;
        RpcCaller caller_;
        bool serving_ = false;  // a serving place, or a refusal's
    };

    RpcRequestAdmission();
    // A place to serve a request of `caller` (its identity, and its session as the
    // server stamped it, when it did), when one is free in all and for that identity;
    // none once the admission is closed.
    [[nodiscard]] std::optional<Place> try_serve(data_stream::SenderSession caller) const;
    // A place to answer a refusal to `caller`, also after the close.
    [[nodiscard]] std::optional<Place> try_refuse(data_stream::SenderSession caller) const;
    // A change in the room's records, followed in every caller by
    // `data_stream::session_after`: a caller now known under another identity has the
    // answers of its requests in progress go to that identity, and they count against
    // its bound there; one that is no longer who holds its identity (it left, or the
    // identity passed to a session that did not send it) has its answers go to nobody,
    // and its places go on counting against that identity until its requests end.
    void session_changed(data_stream::SessionChange change) const;
    // `sender`, followed from now through every change until the last holder lets it go:
    // a request marked with it when it comes can be placed later under the identity its
    // caller has by then, however many changes came in between. What the admission
    // keeps of it goes with it.
    [[nodiscard]] std::shared_ptr<const data_stream::FollowedSender> follow(data_stream::SenderSession sender) const;
    // A stream request's place, taken for who its followed caller is now: `caller` is
    // that, none when it is nobody now, and then no place is taken and nobody is
    // answered.
    struct StreamPlace {
        std::optional<data_stream::SenderSession> caller;
        std::optional<Place> place;
    };
    [[nodiscard]] StreamPlace try_serve_followed(const data_stream::FollowedSender& caller) const;
    // The identity a followed sender has now; none as above.
    [[nodiscard]] std::optional<std::string> identity_of(const data_stream::FollowedSender& sender) const;
    // The room's data side closed: the requests still served are answered to nobody,
    // and none is served any more (see `rpc_server_answer_closed`).
    void close() const;
    [[nodiscard]] bool closed() const;
    [[nodiscard]] std::size_t serving() const;
    [[nodiscard]] std::size_t refusing() const;

private:
    // Takes a serving place, the state's lock held.
    [[nodiscard]] std::optional<Place> serve_locked(data_stream::SenderSession caller) const;
    std::shared_ptr<Place::State> state_;
};

// A request that came after the room's data side closed is served no more: it is
// answered at once with error 1503 (the recipient is disconnecting), so that its caller
// need not wait for its timeout. The room sends this only while the engine still hands
// it packets; a place for refusals bounds how many are answered at once. One without a
// request id is dropped: no caller waits on it.
void rpc_server_answer_closed(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                              std::shared_ptr<RpcTransport> transport, data_stream::SenderSession caller,
                              std::string request_id);

// Starts the task that serves `request` when a place is free; otherwise answers it
// with error 1500 and `kRpcBusyData` (without an acknowledgement), or 1503 once the
// data side closed, or drops it when even the refusals are all taken.
void rpc_server_admit_request(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                              std::shared_ptr<RpcTransport> transport,
                              std::shared_ptr<const RpcHandlerRegistry> registry, RpcRequestIn request);

// The same for a request that arrived as a text stream: served by the task below while
// its place is held, otherwise refused as above and its stream released unread. Its
// stream opens after the header went through the incoming streams, so a change of the
// room's members can come in between: `followed`, its caller as the admission followed
// it from when the header came, places it under who its caller is now; with none it is
// placed as it is. A stream whose caller is nobody now is dropped unanswered, before or
// after the close. `caller` is its sender as the server stamped its header.
void rpc_server_admit_stream_request(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                                     data_stream::TextStreamReader reader, data_stream::SenderSession caller,
                                     std::shared_ptr<const RpcHandlerRegistry> registry,
                                     std::shared_ptr<RpcTransport> transport,
                                     std::shared_ptr<const data_stream::FollowedSender> followed);

// A request that arrived as a text stream on the request topic. The bytes its payload
// took stay counted in the incoming streams' total until its answer is out, so what
// requests in progress hold is bounded with every other stream.
boost::asio::awaitable<void> rpc_server_handle_stream_request(data_stream::TextStreamReader reader, std::string caller,
                                                              std::shared_ptr<const RpcHandlerRegistry> registry,
                                                              std::shared_ptr<RpcTransport> transport);
boost::asio::awaitable<void> rpc_server_handle_stream_request(data_stream::TextStreamReader reader, RpcCaller caller,
                                                              std::shared_ptr<const RpcHandlerRegistry> registry,
                                                              std::shared_ptr<RpcTransport> transport);

// The request attributes of a stream request, with the defaults for absent or
// unreadable values.
struct StreamRequestAttributes {
    std::string request_id;
    std::string method;
    Duration response_timeout{15000};
    std::uint32_t version = 0;
};
StreamRequestAttributes read_stream_request_attributes(const data_stream::StringMap& attributes);

}  // namespace oru::room::rpc
