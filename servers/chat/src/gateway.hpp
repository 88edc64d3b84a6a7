#pragma once

// The gateway's sessions and the fan-out of dispatches. A session outlives its
// websocket connection for a while so that a client can resume it: each keeps its
// own sequence numbers and a bounded buffer of the dispatches it was sent.

#include "oru/model/common/ids.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace oru::chat {

class App;
class GatewayConnection;

struct GatewaySession {
    std::string id;
    model::Snowflake user_id;
    std::string token_hash;
    std::uint64_t seq = 0;
    std::deque<std::pair<std::uint64_t, std::string>> buffer;  // dispatch frames by seq
    std::size_t buffer_bytes = 0;
    std::weak_ptr<GatewayConnection> connection;
    std::chrono::steady_clock::time_point created_at{};
    std::chrono::steady_clock::time_point detached_at{};
    bool ended = false;  // no longer held by the hub: nothing more is kept for it
};

// What the gateway holds, for test mode's controls.
struct GatewayStats {
    std::size_t sessions = 0;
    std::size_t connections = 0;
    std::size_t resume_bytes = 0;
    std::uint64_t dropped_behind = 0;  // connections dropped for not reading
};

class GatewayHub {
public:
    explicit GatewayHub(App& app) : app_(app) {}
    ~GatewayHub();
    App& app() { return app_; }

    // Sends the event to every session of the given users, each with its next
    // sequence number. `d` is the record's JSON text.
    void dispatch(const std::vector<model::Snowflake>& users, std::string_view event, std::string_view d);
    void dispatch_to(GatewaySession& session, std::string_view event, std::string_view d);
    // Sends the event to the user's sessions of one sign-in only (one device).
    void dispatch_to_sign_in(model::Snowflake user, std::string_view token_hash, std::string_view event,
                             std::string_view d);

    // Test controls: close every socket without a close frame; close every socket
    // with a close code.
    void drop_all();
    void close_all(std::uint16_t code, std::string reason = {});
    // Ends the sessions of revoked tokens (close 4004).
    void revoke_token(std::string_view token_hash);

    std::shared_ptr<GatewaySession> create_session(model::Snowflake user, std::string token_hash);
    std::shared_ptr<GatewaySession> find_session(std::string_view id);

    // Presence: a user is online while one of their sessions has a live connection,
    // shown as their chosen status (invisible shows offline).
    void session_went_live(model::Snowflake user);
    void session_went_away(model::Snowflake user);
    void set_presence(model::Snowflake user, std::optional<bool> idle, std::optional<std::string> status);
    // The user's presence as others see it: "online", "idle", "doNotDisturb" or "offline".
    std::string_view shown_status(model::Snowflake user) const;
    std::uint64_t presence_version(model::Snowflake user) const;
    std::uint64_t presence_clock() const { return presence_clock_; }
    // Tells the audience how the user shows now (nothing while offline): for those who
    // have just come to share a guild with the user, whom no change would reach.
    void introduce_presence(model::Snowflake user, std::vector<model::Snowflake> audience);

    void attach(const std::shared_ptr<GatewayConnection>& c) { live_[c.get()] = c; }
    void detach(GatewayConnection* c) { live_.erase(c); }

    GatewayStats stats() const;
    void count_dropped_behind() { ++dropped_behind_; }

private:
    using SessionMap = std::unordered_map<std::string, std::shared_ptr<GatewaySession>>;
    void expire_detached();
    SessionMap::iterator forget(SessionMap::iterator it);
    void make_room_for_session(model::Snowflake user);
    void shrink_resume_memory();
    std::size_t resume_bytes_ = 0;
    std::uint64_t dropped_behind_ = 0;
    void publish_presence(model::Snowflake user, std::string_view before);
    std::string presence_json(model::Snowflake user) const;
    struct Presence {
        int live = 0;
        bool idle = false;
        std::string status = "online";
        std::uint64_t version = 0;
    };
    std::unordered_map<model::Snowflake, Presence> presence_;
    std::uint64_t presence_clock_ = 0;
    App& app_;
    SessionMap sessions_;
    std::unordered_map<GatewayConnection*, std::weak_ptr<GatewayConnection>> live_;
};

}  // namespace oru::chat
