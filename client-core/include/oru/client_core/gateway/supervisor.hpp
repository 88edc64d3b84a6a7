#pragma once

// The gateway supervisor of one signed-in session: runs connection attempts one after
// another, waits between them with back-off, reconnects at once after the device
// slept, follows the session's control channel and hands a refused session back to
// the client core.

#include <chrono>
#include <cstdint>
#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/clock.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/gateway/connection.hpp"
#include "oru/client_core/parts/session_part.hpp"

namespace oru::client_core::gateway {

// What the supervisor does after an attempt: finish, end the session, or wait.
struct Finish {};
struct EndSession {
    model::ClientError error;
};
struct WaitThen {
    Duration delay{0};
};
using AfterAttempt = std::variant<Finish, EndSession, WaitThen>;

// The decision for an attempt's end; no end means the attempt failed unexpectedly.
// Advances or keeps the back-off and clears the resume state as the end asks.
[[nodiscard]] AfterAttempt decide_after_attempt(SessionState& state, const std::optional<ConnectionEnd>& end,
                                                const std::function<double()>& random);

// One look at the wait between attempts when its tick came.
enum class WaitTick { done, slept, again };
// `watch_wall_ms` and `watch_mono` are the marks of the last check, replaced here.
[[nodiscard]] WaitTick wait_tick(const base::Clock& clock, TimePoint deadline, std::int64_t& watch_wall_ms,
                                 TimePoint& watch_mono);

// The control channel's message as the connection reads it; a closed channel is stop.
[[nodiscard]] Control control_of(const std::expected<GatewayCommand, base::ChannelError>& received);

// Everything the supervisor needs from outside; the client core's own form is below,
// tests script their own.
class SupervisorHost {
public:
    virtual ~SupervisorHost() = default;
    virtual bool is_current_session() = 0;
    virtual void set_connection_state(model::GatewayConnectionState state) = 0;
    virtual boost::asio::awaitable<ConnectionEnd> run_attempt(SessionState& state,
                                                              base::ChannelReceiver<GatewayCommand>& control) = 0;
    virtual boost::asio::awaitable<void> session_ended(model::ClientError error) = 0;
};

boost::asio::awaitable<void> supervise_gateway(SupervisorHost& host, SessionState& state,
                                               base::ChannelReceiver<GatewayCommand>& control, const base::Clock& clock,
                                               std::function<double()> random);

// The client core's hook: starts the supervisor of a new session.
[[nodiscard]] base::TaskHandle<void> start_gateway(ClientPtr client, std::uint64_t generation, std::string gateway_url,
                                                   std::string token, base::ChannelReceiver<GatewayCommand> commands);

// Applies one dispatched event to the client (the session's generation is checked).
void apply_dispatch(Client& client, std::uint64_t generation, model::Event&& event);

// The media side of a voiceStateUpdate, p2pSignal, directSignal or voiceRoomReset,
// after the store has taken it and before the page sees it; other events do nothing.
void run_media_dispatch_steps(Client& client, const model::Event& event);

// The media side of a ready that the session's generation has just applied to the store.
void run_ready_media_steps(Client& client, std::uint64_t generation);

// The client description sent with identify.
[[nodiscard]] model::ClientInfo client_info_for(const ClientConfig& config);

}  // namespace oru::client_core::gateway
