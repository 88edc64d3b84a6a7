#pragma once

// The signed-in session: its slot and generation number, the count of session changes
// and the turn they take, the shared HTTP client and the gateway connection's state.
// It is reached on the client's strand, so the slot and the connection state take no
// lock; only the HTTP client has one (see `http_mutex_`). The part's tasks run on the
// client's executor.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "oru/base/async_mutex.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/client_core/http.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::client_core {

// A message for the session's gateway task.
struct GatewayCommand {
    enum class Kind : std::uint8_t { Stop, Status, Idle };
    Kind kind = Kind::Stop;
    model::StatusSetting status = model::StatusSetting::online;
    bool idle = false;
};

struct SignedInSession {
    std::uint64_t generation = 0;
    std::string server_url;
    std::string token;  // secret
    base::WatchSender<bool> stop{false};
    RestHandle rest;  // the session's REST handle (its generation included)
    std::optional<base::ChannelSender<GatewayCommand>> gateway_commands;
    std::optional<base::TaskHandle<void>> gateway_task;

    // Sends when the channel is still open; a closed channel sends nothing.
    void send_gateway_command(GatewayCommand command) const;
};

class SessionPart {
public:
    explicit SessionPart(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

    // Read on every gateway event.
    bool is_current(std::uint64_t generation) const { return generation != 0 && current_generation_ == generation; }
    std::shared_ptr<SignedInSession> current() const;
    std::optional<std::uint64_t> current_generation() const;
    std::optional<std::string> server_url() const;
    [[nodiscard]] std::expected<RestHandle, model::ClientError> rest_handle() const;
    std::optional<RestHandle> rest_handle_for(std::uint64_t generation) const;
    [[nodiscard]] std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, model::ClientError> upload_handle()
        const;
    // To the signed-in session's gateway task, when there is one.
    void send_gateway_command(GatewayCommand command) const;

    std::shared_ptr<HttpClient> http() const;
    // The signed-in session's requests use it from now on too.
    void replace_http(std::shared_ptr<HttpClient> fresh);

    // A new generation number; counts a session change.
    std::uint64_t next_generation();
    std::uint64_t generation_counter() const { return generation_.load(); }
    std::uint64_t changes() const { return changes_.load(); }
    void count_change() { ++changes_; }
    // Sign-ins, sign-outs and restores take turns on it.
    base::AsyncMutex& change_turn() { return change_turn_; }

    // Puts the session in the slot; the one it replaced, if any.
    std::shared_ptr<SignedInSession> install(std::shared_ptr<SignedInSession> session);
    // Empties the slot when it holds `generation` (any session when none is given).
    std::shared_ptr<SignedInSession> take(std::optional<std::uint64_t> generation);

    model::ConnectionStatus connection() const;
    // For the session of `generation` only; true when the state changed.
    bool set_connection(std::uint64_t generation, model::ConnectionStatus status);
    void set_offline();

private:
    // The one lock left: the desktop shell's updater takes the HTTP client on the main
    // thread while it sets up, and a gateway reconnect may replace it on the strand then.
    mutable std::mutex http_mutex_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<SignedInSession> session_;
    model::ConnectionStatus connection_;
    std::uint64_t current_generation_ = 0;  // 0: none
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> changes_{0};
    base::AsyncMutex change_turn_;
};

}  // namespace oru::client_core
