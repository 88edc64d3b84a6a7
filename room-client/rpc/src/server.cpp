#include "oru/room/rpc/server.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

namespace oru::room::rpc {

namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto log = base::logger("rpc::server");
    return log;
}

// A decimal unsigned number of at most `max`, after at most one leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

boost::asio::awaitable<RpcResult> rpc_run_handler_task(std::shared_ptr<const RpcMethodHandler> handler,
                                                       RpcInvocation invocation) {
    auto op = (*handler)(std::move(invocation));
    co_return co_await std::move(op);
}

// The acknowledgement and the answer go to the identity the caller has when each goes
// out. A caller whose identity passed to another member gets nothing: that member never
// asked.
std::optional<std::string> reply_to(const RpcCaller& caller, const std::string& request_id) {
    auto identity = caller.identity();
    // Closing the room's data side said once for all its requests that none is answered.
    if (!identity && !caller.closed())
        ORU_LOG_LIMITED(server_log(), spdlog::level::info,
                        "Dropped the reply to RPC request {}: its caller's identity now names another participant",
                        base::peer_text(request_id));
    return identity;
}

boost::asio::awaitable<std::expected<void, RpcTransportError>> ack_caller(RpcTransport& transport,
                                                                          const RpcCaller& caller,
                                                                          const std::string& request_id) {
    auto to = reply_to(caller, request_id);
    if (!to) co_return std::expected<void, RpcTransportError>{};
    auto op = publish_rpc_ack(transport, *to, request_id);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, RpcTransportError>> answer_caller(RpcTransport& transport,
                                                                             const RpcCaller& caller,
                                                                             const std::string& request_id,
                                                                             const RpcResult& response) {
    auto to = reply_to(caller, request_id);
    if (!to) co_return std::expected<void, RpcTransportError>{};
    auto op = publish_rpc_response(transport, *to, request_id, response);
    co_return co_await std::move(op);
}

// Each of these keeps its place in its frame, so the place is free again once it ends.
boost::asio::awaitable<void> serve_holding(RpcRequestAdmission::Place place, std::shared_ptr<RpcTransport> transport,
                                           std::shared_ptr<const RpcHandlerRegistry> registry, RpcRequestIn request) {
    auto serving =
        rpc_server_handle_request(std::move(transport), std::move(registry), std::move(request), place.caller());
    co_await std::move(serving);
}

boost::asio::awaitable<void> serve_stream_holding(RpcRequestAdmission::Place place,
                                                  data_stream::TextStreamReader reader,
                                                  std::shared_ptr<const RpcHandlerRegistry> registry,
                                                  std::shared_ptr<RpcTransport> transport) {
    auto serving =
        rpc_server_handle_stream_request(std::move(reader), place.caller(), std::move(registry), std::move(transport));
    co_await std::move(serving);
}

boost::asio::awaitable<void> refuse_holding(RpcRequestAdmission::Place place, std::shared_ptr<RpcTransport> transport,
                                            std::string request_id, RpcError error) {
    RpcResult refused = std::unexpected(std::move(error));
    auto sent = co_await answer_caller(*transport, place.caller(), request_id, refused);
    if (!sent)
        ORU_LOG_LIMITED(server_log(), spdlog::level::debug, "Failed to publish the refusal of RPC request {}: {}",
                        base::peer_text(request_id), base::peer_text(sent.error().debug()));
}

// Answers a request that is not served with `error`, while a place for refusals is free.
void answer_refused(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                    std::shared_ptr<RpcTransport> transport, data_stream::SenderSession caller, std::string request_id,
                    RpcError error) {
    if (auto place = admission.try_refuse(std::move(caller)))
        boost::asio::co_spawn(
            executor, refuse_holding(std::move(*place), std::move(transport), std::move(request_id), std::move(error)),
            boost::asio::detached);
}

// Answers a request that found no place.
void refuse(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
            std::shared_ptr<RpcTransport> transport, data_stream::SenderSession caller, std::string request_id) {
    ORU_LOG_LIMITED(server_log(), spdlog::level::warn, "RPC request {} from {} refused: {} requests in progress",
                    base::peer_text(request_id), base::peer_text(caller.identity), admission.serving());
    answer_refused(executor, admission, std::move(transport), std::move(caller), std::move(request_id),
                   rpc_builtin_error(RpcCode::ApplicationError, std::string(kRpcBusyData)));
}

}  // namespace

std::string rpc_task_failure_text(std::uint64_t task_id, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return fmt::format("task {} was cancelled", task_id);
        return fmt::format("task {} failed: {}", task_id, e.what());
    } catch (const std::exception& e) {
        return fmt::format("task {} failed: {}", task_id, e.what());
    } catch (...) {}
    return fmt::format("task {} failed", task_id);
}

void RpcHandlerRegistry::register_method(std::string method, RpcMethodHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.insert_or_assign(std::move(method), std::make_shared<const RpcMethodHandler>(std::move(handler)));
}

void RpcHandlerRegistry::unregister_method(const std::string& method) {
    std::lock_guard lock(mutex_);
    handlers_.erase(method);
}

std::shared_ptr<const RpcMethodHandler> RpcHandlerRegistry::get(const std::string& method) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(method);
    return it == handlers_.end() ? nullptr : it->second;
}

boost::asio::awaitable<RpcResult> rpc_invoke_handler(Duration response_timeout, const RpcHandlerRegistry& registry,
                                                     const std::string& caller, const std::string& request_id,
                                                     const std::string& method, std::string payload) {
    auto handler = registry.get(method);
    if (!handler) co_return std::unexpected(rpc_builtin_error(RpcCode::MethodNotSupported));
    RpcInvocation invocation{request_id, caller, std::move(payload), response_timeout};
    // Numbers the handler tasks, so that the failure line names the one that ended.
    static std::atomic<std::uint64_t> tasks{0};
    const std::uint64_t task_id = ++tasks;
    auto executor = co_await boost::asio::this_coro::executor;
    auto [failure, result] =
        co_await boost::asio::co_spawn(executor, rpc_run_handler_task(std::move(handler), std::move(invocation)),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failure) {
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "RPC method handler returned an error: {}",
                        base::peer_text(rpc_task_failure_text(task_id, failure)));
        co_return std::unexpected(rpc_builtin_error(RpcCode::ApplicationError));
    }
    co_return std::move(result);
}

boost::asio::awaitable<void> rpc_server_handle_request(std::shared_ptr<RpcTransport> transport,
                                                       std::shared_ptr<const RpcHandlerRegistry> registry,
                                                       RpcRequestIn request) {
    RpcCaller caller(request.caller_identity);
    auto serving =
        rpc_server_handle_request(std::move(transport), std::move(registry), std::move(request), std::move(caller));
    co_await std::move(serving);
}

boost::asio::awaitable<void> rpc_server_handle_request(std::shared_ptr<RpcTransport> transport,
                                                       std::shared_ptr<const RpcHandlerRegistry> registry,
                                                       RpcRequestIn request, RpcCaller caller) {
    auto acked = co_await ack_caller(*transport, caller, request.request_id);
    if (!acked)
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to publish RPC ACK: {}",
                        base::peer_text(acked.error().debug()));
    RpcResult response = std::unexpected(rpc_builtin_error(RpcCode::UnsupportedRpcVersion));
    if (request.version == 1) {
        auto op = rpc_invoke_handler(request.response_timeout, *registry, request.caller_identity, request.request_id,
                                     request.method, std::move(request.payload));
        response = co_await std::move(op);
    }
    if (response && response->size() > kRpcMaxPayloadBytes)
        response = std::unexpected(rpc_builtin_error(RpcCode::ResponsePayloadTooLarge));
    auto sent = co_await answer_caller(*transport, caller, request.request_id, response);
    if (!sent)
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to publish RPC response: {}",
                        base::peer_text(sent.error().debug()));
}

// `identity` and `closed` are written under the admission's lock and the cell's own,
// and read under the cell's own; the rest only under the admission's lock.
struct RpcCaller::Cell {
    mutable std::mutex mutex;
    std::optional<std::string> identity;
    bool closed = false;
    // Set when the admission takes the caller: its sender as the server stamped it, which
    // then follows the room's records (its identity is the key it is held under), and
    // whether it holds a serving place (or a refusal's).
    data_stream::SenderSession sender;
    bool serving = false;
    // The identity a serving place counts against. It moves with a rename of the
    // caller, and stays when the caller's session leaves or its identity passes to
    // another session: whoever holds the identity next is almost always the same member
    // come back, and is held to the identity's one bound until these requests end.
    std::string charged;
};

RpcCaller::RpcCaller(std::string identity) : cell_(std::make_shared<Cell>()) { cell_->identity = std::move(identity); }

std::optional<std::string> RpcCaller::identity() const {
    if (!cell_) return std::nullopt;
    std::lock_guard lock(cell_->mutex);
    return cell_->identity;
}

bool RpcCaller::closed() const {
    if (!cell_) return false;
    std::lock_guard lock(cell_->mutex);
    return cell_->closed;
}

struct RpcRequestAdmission::Place::State {
    std::mutex mutex;
    std::size_t serving = 0;
    std::size_t refusing = 0;
    // Serving places by the identity they count against (`Cell::charged`).
    std::map<std::string, std::size_t, std::less<>> per_caller;
    // The callers of every place, serving or refusing, by that identity; a caller whose
    // identity passed to another member is in neither.
    std::multimap<std::string, std::shared_ptr<RpcCaller::Cell>, std::less<>> callers;
    // The senders followed for what they sent that is not placed yet, as long as
    // somebody holds them, by the identity each has now and by its stamped session: a
    // change of the room's records can concern only those, so it visits no other.
    // `followed_entries` counts the entries of both; `followed_live` the followed
    // senders somebody holds, kept by the senders themselves.
    using FollowedIndex = std::unordered_map<std::string, std::vector<std::weak_ptr<data_stream::FollowedSender>>>;
    FollowedIndex followed_by_identity;
    FollowedIndex followed_by_sid;
    std::size_t followed_entries = 0;
    std::shared_ptr<std::atomic<std::size_t>> followed_live = std::make_shared<std::atomic<std::size_t>>(0);
    bool closed = false;

    void index_followed_locked(const std::shared_ptr<data_stream::FollowedSender>& sender) {
        const auto& now = *sender->now();
        followed_by_identity[now.identity].push_back(sender);
        ++followed_entries;
        if (now.sid) {
            followed_by_sid[*now.sid].push_back(sender);
            ++followed_entries;
        }
    }

    // Drops from `bucket` the senders nobody holds or that no change concerns any
    // more, and, in the identity index, those now under another identity, which are
    // added to `moved`.
    void settle_followed_locked(FollowedIndex& index, FollowedIndex::iterator bucket,
                                std::vector<std::shared_ptr<data_stream::FollowedSender>>* moved) {
        followed_entries -= std::erase_if(bucket->second, [&](const auto& weak) {
            auto sender = weak.lock();
            if (!sender || !sender->now()) return true;
            if (!moved || sender->now()->identity == bucket->first) return false;
            moved->push_back(std::move(sender));
            return true;
        });
        if (bucket->second.empty()) index.erase(bucket);
    }

    // Keeps only the followed senders somebody still holds and a change may concern.
    void sweep_followed_locked() {
        for (auto* index : {&followed_by_identity, &followed_by_sid})
            for (auto it = index->begin(); it != index->end();) settle_followed_locked(*index, it++, nullptr);
    }

    // Tells `change` to the followed senders it may concern: those under the identity it
    // leaves or goes to, and those of its session, whatever identity they are under.
    void follow_change_locked(const data_stream::SessionChange& change) {
        const std::pair<FollowedIndex*, const std::string*> keys[] = {
            {&followed_by_identity, &change.identity},
            {&followed_by_identity, change.to ? &*change.to : nullptr},
            {&followed_by_sid, change.sid ? &*change.sid : nullptr}};
        std::vector<std::shared_ptr<data_stream::FollowedSender>> concerned;
        for (const auto& [index, name] : keys) {
            if (!name) continue;
            if (auto bucket = index->find(*name); bucket != index->end())
                for (const auto& weak : bucket->second)
                    if (auto sender = weak.lock(); sender && sender->now()) concerned.push_back(std::move(sender));
        }
        // One under its identity and of the change's session is told once.
        std::ranges::sort(concerned);
        const auto repeated = std::ranges::unique(concerned);
        concerned.erase(repeated.begin(), repeated.end());
        for (const auto& sender : concerned) sender->follow(change);
        std::vector<std::shared_ptr<data_stream::FollowedSender>> moved;
        for (const auto& [index, name] : keys) {
            if (!name) continue;
            if (auto bucket = index->find(*name); bucket != index->end())
                settle_followed_locked(*index, bucket, index == &followed_by_identity ? &moved : nullptr);
        }
        for (const auto& sender : moved) {
            followed_by_identity[sender->now()->identity].push_back(sender);
            ++followed_entries;
        }
    }

    void uncharge_locked(const std::string& identity) {
        if (auto count = per_caller.find(identity); count != per_caller.end() && --count->second == 0)
            per_caller.erase(count);
    }

    // Follows `change` in every caller it concerns.
    void apply_change_locked(data_stream::SessionChange change) {
        std::vector<std::pair<std::string, std::shared_ptr<RpcCaller::Cell>>> moved;
        for (auto it = callers.begin(); it != callers.end();) {
            auto& held = *it->second;
            auto after = data_stream::session_after(held.sender, change);
            if (after && after->identity == it->first) {
                held.sender = std::move(*after);
                ++it;
                continue;
            }
            std::optional<std::string> now;
            if (after) {
                now = after->identity;
                held.sender = std::move(*after);
            }
            auto cell = std::move(it->second);
            // A caller gone from its identity leaves its places counted there.
            if (cell->serving && now) {
                uncharge_locked(cell->charged);
                cell->charged = *now;
            }
            {
                std::lock_guard lock(cell->mutex);
                cell->identity = now;
            }
            it = callers.erase(it);
            if (now) moved.emplace_back(std::move(*now), std::move(cell));
        }
        for (auto& [identity, cell] : moved) {
            if (cell->serving) ++per_caller[identity];
            callers.emplace(std::move(identity), std::move(cell));
        }
        follow_change_locked(change);
    }
};

RpcRequestAdmission::Place::Place(std::shared_ptr<State> state, RpcCaller caller, bool serving)
    : state_(std::move(state)), caller_(std::move(caller)), serving_(serving) {}

RpcRequestAdmission::Place::~Place() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    const auto identity = caller_.identity();
    if (identity) {
        auto [first, last] = state_->callers.equal_range(*identity);
        for (auto it = first; it != last; ++it)
            if (it->second == caller_.cell_) {
                state_->callers.erase(it);
                break;
            }
    }
    if (!serving_) {
        --state_->refusing;
        return;
    }
    --state_->serving;
    state_->uncharge_locked(caller_.cell_->charged);
}

RpcRequestAdmission::Place& RpcRequestAdmission::Place::operator=(Place&& other) noexcept {
    if (this == &other) return *this;
    { const Place given_back(std::move(*this)); }
    state_ = std::move(other.state_);
    caller_ = std::move(other.caller_);
    serving_ = other.serving_;
    return *this;
}

RpcRequestAdmission::RpcRequestAdmission() : state_(std::make_shared<Place::State>()) {}

std::optional<RpcRequestAdmission::Place> RpcRequestAdmission::try_serve(data_stream::SenderSession caller) const {
    std::lock_guard lock(state_->mutex);
    return serve_locked(std::move(caller));
}

std::optional<RpcRequestAdmission::Place> RpcRequestAdmission::serve_locked(data_stream::SenderSession caller) const {
    if (state_->closed || state_->serving >= kRpcMaxRequestsInProgress) return std::nullopt;
    auto it = state_->per_caller.find(caller.identity);
    if (it != state_->per_caller.end() && it->second >= kRpcMaxRequestsInProgressPerCaller) return std::nullopt;
    ++state_->serving;
    ++state_->per_caller[caller.identity];
    RpcCaller followed(caller.identity);
    followed.cell_->serving = true;
    followed.cell_->charged = caller.identity;
    state_->callers.emplace(caller.identity, followed.cell_);
    followed.cell_->sender = std::move(caller);
    return Place(state_, std::move(followed), true);
}

namespace {

// A followed sender that counts itself among those somebody holds while it lives.
struct CountedFollow {
    CountedFollow(data_stream::SenderSession sender, std::shared_ptr<std::atomic<std::size_t>> live)
        : followed(std::move(sender)), live(std::move(live)) {
        this->live->fetch_add(1, std::memory_order_relaxed);
    }
    ~CountedFollow() { live->fetch_sub(1, std::memory_order_relaxed); }
    CountedFollow(const CountedFollow&) = delete;
    CountedFollow& operator=(const CountedFollow&) = delete;

    data_stream::FollowedSender followed;
    std::shared_ptr<std::atomic<std::size_t>> live;
};

}  // namespace

std::shared_ptr<const data_stream::FollowedSender> RpcRequestAdmission::follow(
    data_stream::SenderSession sender) const {
    auto counted = std::make_shared<CountedFollow>(std::move(sender), state_->followed_live);
    std::shared_ptr<data_stream::FollowedSender> followed(counted, &counted->followed);
    std::lock_guard lock(state_->mutex);
    // Those let go of leave at a change that concerns them, and all at once here once
    // they may outnumber the entries of those still held (at most two each): what is
    // kept stays within four entries for each sender held.
    if (state_->followed_entries >= 4 * state_->followed_live->load(std::memory_order_relaxed) + 16)
        state_->sweep_followed_locked();
    state_->index_followed_locked(followed);
    return followed;
}

RpcRequestAdmission::StreamPlace RpcRequestAdmission::try_serve_followed(
    const data_stream::FollowedSender& caller) const {
    std::lock_guard lock(state_->mutex);
    StreamPlace out;
    out.caller = caller.now();
    if (out.caller) out.place = serve_locked(*out.caller);
    return out;
}

std::optional<std::string> RpcRequestAdmission::identity_of(const data_stream::FollowedSender& sender) const {
    std::lock_guard lock(state_->mutex);
    const auto& now = sender.now();
    if (!now) return std::nullopt;
    return now->identity;
}

std::optional<RpcRequestAdmission::Place> RpcRequestAdmission::try_refuse(data_stream::SenderSession caller) const {
    std::lock_guard lock(state_->mutex);
    if (state_->refusing >= kRpcMaxRefusalsInProgress) return std::nullopt;
    ++state_->refusing;
    RpcCaller followed(caller.identity);
    state_->callers.emplace(caller.identity, followed.cell_);
    followed.cell_->sender = std::move(caller);
    return Place(state_, std::move(followed), false);
}

void RpcRequestAdmission::session_changed(data_stream::SessionChange change) const {
    if (change.to && *change.to == change.identity) return;
    std::lock_guard lock(state_->mutex);
    state_->apply_change_locked(std::move(change));
}

void RpcRequestAdmission::close() const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    const auto unanswered = state_->callers.size();
    for (auto& [identity, cell] : state_->callers) {
        std::lock_guard hold(cell->mutex);
        cell->identity.reset();
        cell->closed = true;
    }
    state_->callers.clear();
    state_->per_caller.clear();
    if (unanswered > 0)
        server_log()->info("The room's data side closed with {} RPC requests in progress: they are not answered",
                           unanswered);
}

bool RpcRequestAdmission::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t RpcRequestAdmission::serving() const {
    std::lock_guard lock(state_->mutex);
    return state_->serving;
}

std::size_t RpcRequestAdmission::refusing() const {
    std::lock_guard lock(state_->mutex);
    return state_->refusing;
}

void rpc_server_answer_closed(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                              std::shared_ptr<RpcTransport> transport, data_stream::SenderSession caller,
                              std::string request_id) {
    // No caller waits on a request without an id: an answer to it would settle nothing.
    if (request_id.empty()) return;
    answer_refused(executor, admission, std::move(transport), std::move(caller), std::move(request_id),
                   rpc_builtin_error(RpcCode::RecipientDisconnected));
}

void rpc_server_admit_request(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                              std::shared_ptr<RpcTransport> transport,
                              std::shared_ptr<const RpcHandlerRegistry> registry, RpcRequestIn request) {
    data_stream::SenderSession caller{request.caller_identity, request.caller_sid, request.caller_sid_held_elsewhere};
    if (auto place = admission.try_serve(caller)) {
        boost::asio::co_spawn(
            executor, serve_holding(std::move(*place), std::move(transport), std::move(registry), std::move(request)),
            boost::asio::detached);
        return;
    }
    // No place is taken once the data side closed: that, not a busy server, is the answer.
    if (admission.closed())
        return rpc_server_answer_closed(executor, admission, std::move(transport), std::move(caller),
                                        std::move(request.request_id));
    refuse(executor, admission, std::move(transport), std::move(caller), std::move(request.request_id));
}

void rpc_server_admit_stream_request(const boost::asio::any_io_executor& executor, const RpcRequestAdmission& admission,
                                     data_stream::TextStreamReader reader, data_stream::SenderSession caller,
                                     std::shared_ptr<const RpcHandlerRegistry> registry,
                                     std::shared_ptr<RpcTransport> transport,
                                     std::shared_ptr<const data_stream::FollowedSender> followed) {
    std::optional<RpcRequestAdmission::Place> place;
    if (followed) {
        // Who its sender is now decides whether anybody is answered, also once the data
        // side closed: a refusal goes to that sender as any answer would.
        auto placed = admission.try_serve_followed(*followed);
        if (!placed.caller) {
            // Its sender is no longer known by that identity, and whoever holds it now
            // did not ask: nobody is answered.
            ORU_LOG_LIMITED(server_log(), spdlog::level::warn,
                            "Dropping RPC request stream from '{}': its sender left or was renamed since it arrived",
                            base::peer_text(caller.identity));
            { auto released = std::move(reader); }
            return;
        }
        caller = std::move(*placed.caller);
        place = std::move(placed.place);
    } else {
        place = admission.try_serve(caller);
    }
    if (place) {
        boost::asio::co_spawn(
            executor,
            serve_stream_holding(std::move(*place), std::move(reader), std::move(registry), std::move(transport)),
            boost::asio::detached);
        return;
    }
    auto request_id = read_stream_request_attributes(reader.attributes_copy()).request_id;
    { auto released = std::move(reader); }  // unread: the manager stops taking its pieces
    if (admission.closed())
        return rpc_server_answer_closed(executor, admission, std::move(transport), std::move(caller),
                                        std::move(request_id));
    refuse(executor, admission, std::move(transport), std::move(caller), std::move(request_id));
}

StreamRequestAttributes read_stream_request_attributes(const data_stream::StringMap& attributes) {
    StreamRequestAttributes out;
    auto find = [&](std::string_view key) -> const std::string* {
        auto it = attributes.find(std::string(key));
        return it == attributes.end() ? nullptr : &it->second;
    };
    if (auto* id = find(kAttrRequestId)) out.request_id = *id;
    if (auto* method = find(kAttrMethod)) out.method = *method;
    if (auto* timeout = find(kAttrTimeout)) {
        if (auto ms = parse_unsigned(*timeout, std::numeric_limits<std::uint64_t>::max())) {
            // Durations beyond what milliseconds hold are capped; nobody waits that long.
            out.response_timeout = Duration(
                static_cast<Duration::rep>(std::min<std::uint64_t>(*ms, std::numeric_limits<Duration::rep>::max())));
        }
    }
    if (auto* version = find(kAttrVersion))
        if (auto v = parse_unsigned(*version, std::numeric_limits<std::uint32_t>::max()))
            out.version = static_cast<std::uint32_t>(*v);
    return out;
}

boost::asio::awaitable<void> rpc_server_handle_stream_request(data_stream::TextStreamReader reader, std::string caller,
                                                              std::shared_ptr<const RpcHandlerRegistry> registry,
                                                              std::shared_ptr<RpcTransport> transport) {
    RpcCaller followed(std::move(caller));
    auto serving = rpc_server_handle_stream_request(std::move(reader), std::move(followed), std::move(registry),
                                                    std::move(transport));
    co_await std::move(serving);
}

boost::asio::awaitable<void> rpc_server_handle_stream_request(data_stream::TextStreamReader reader, RpcCaller caller,
                                                              std::shared_ptr<const RpcHandlerRegistry> registry,
                                                              std::shared_ptr<RpcTransport> transport) {
    auto attributes = read_stream_request_attributes(reader.attributes_copy());
    // The handler is told the identity its caller had when the request came.
    const auto arrived_as = caller.identity().value_or(std::string());
    auto acked = co_await ack_caller(*transport, caller, attributes.request_id);
    if (!acked)
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to publish RPC ACK: {}",
                        base::peer_text(acked.error().debug()));
    if (attributes.version != 2) {
        (void)co_await answer_caller(*transport, caller, attributes.request_id,
                                     std::unexpected(rpc_builtin_error(RpcCode::UnsupportedRpcVersion)));
        co_return;
    }
    // The payload is read only for a method that is served: a request for any other
    // is answered at once and its stream released unread.
    if (!registry->get(attributes.method)) {
        RpcResult unsupported = std::unexpected(rpc_builtin_error(RpcCode::MethodNotSupported));
        auto sent = co_await answer_caller(*transport, caller, attributes.request_id, unsupported);
        if (!sent)
            ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to publish RPC error response: {}",
                            base::peer_text(sent.error().debug()));
        co_return;
    }
    // What the payload took stays counted until the answer is out, so a handler that
    // takes its time holds its request's bytes within the total of all streams.
    const auto held = reader.chunks.charge();
    auto payload = co_await data_stream::read_stream_to_end(std::move(reader));
    if (!payload) {
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to read RPC v2 request stream: {}",
                        base::peer_text(payload.error().debug()));
        (void)co_await answer_caller(
            *transport, caller, attributes.request_id,
            std::unexpected(rpc_builtin_error(RpcCode::ApplicationError,
                                              "Failed to read request stream: " + payload.error().display())));
        co_return;
    }
    auto op = rpc_invoke_handler(attributes.response_timeout, *registry, arrived_as, attributes.request_id,
                                 attributes.method, std::move(*payload));
    auto result = co_await std::move(op);
    if (!result) {
        auto sent = co_await answer_caller(*transport, caller, attributes.request_id, result);
        if (!sent)
            ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to publish RPC error response: {}",
                            base::peer_text(sent.error().debug()));
        co_return;
    }
    auto to = reply_to(caller, attributes.request_id);
    if (!to) co_return;
    data_stream::TextStreamOptions options;
    options.topic = std::string(kResponseTopic);
    options.attributes = {{std::string(kAttrRequestId), attributes.request_id}};
    options.destination_identities = {std::move(*to)};
    auto sent = co_await transport->send_text(std::move(*result), std::move(options));
    if (!sent) {
        ORU_LOG_LIMITED(server_log(), spdlog::level::err, "Failed to send RPC v2 response stream: {}",
                        base::peer_text(sent.error().debug()));
        (void)co_await answer_caller(*transport, caller, attributes.request_id,
                                     std::unexpected(rpc_builtin_error(RpcCode::SendFailed, sent.error().display())));
    }
}

}  // namespace oru::room::rpc
