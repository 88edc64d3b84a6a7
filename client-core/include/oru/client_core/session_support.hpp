#pragma once

// Pieces the gateway connection and the display code take from the client core: the
// assembly of a ready with its guild snapshots, the heartbeat schedule, the suspension
// check, and the display profile of a member.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "oru/base/clock.hpp"
#include "oru/base/random.hpp"
#include "oru/model/account/preferences.hpp"
#include "oru/model/account/user.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::client_core {

// A ready and the guild snapshots that follow it, gathered until every announced guild
// arrived or the deadline passed; other events wait in arrival order.
struct ReadyAssembly {
    model::User user;
    std::vector<model::DmChannel> dms;
    std::vector<model::Relationship> relationships;
    std::vector<model::ReadState> read_states;
    std::vector<model::Snowflake> guild_order;
    std::vector<model::Event> buffered;
    std::chrono::steady_clock::time_point deadline;
    std::unordered_set<model::Snowflake> missing;
    std::map<model::Snowflake, model::GuildSnapshot> received;
    model::StatusSetting status = model::StatusSetting::online;

    [[nodiscard]] bool complete() const { return missing.empty(); }
    // The received snapshots in guild order.
    [[nodiscard]] std::vector<model::GuildSnapshot> snapshots_in_order() const;
};

[[nodiscard]] ReadyAssembly ready_assembly_new(model::User user, model::StatusSetting status,
                                               const std::vector<model::Guild>& guilds,
                                               std::chrono::steady_clock::time_point deadline);
void ready_assembly_collect(ReadyAssembly& assembly, model::Event event);

struct HeartbeatSchedule {
    std::optional<std::chrono::steady_clock::time_point> last_sent;
    std::optional<std::chrono::steady_clock::time_point> check_deadline;
    std::chrono::nanoseconds interval{};
    std::chrono::steady_clock::time_point next_due;
};

// The first beat after a random fraction of the interval.
[[nodiscard]] HeartbeatSchedule heartbeat_schedule(std::chrono::nanoseconds interval, const base::Clock& clock,
                                                   base::Random& random);

// The last readings of the wall clock and the monotonic clock.
struct SuspensionClock {
    std::int64_t wall_ms = 0;
    std::chrono::steady_clock::time_point steady{};
};

// True when the wall clock moved more than 5 s further than the monotonic clock since
// the last check (the machine slept); a wall clock that went back counts as no time.
[[nodiscard]] bool suspension_check(SuspensionClock& clock, const base::Clock& now);

struct DisplayProfile {
    std::string name;
    std::optional<std::string> avatar;
    std::optional<std::string> banner;
    std::optional<model::WornTag> tag;
    bool name_from_member = false;
    bool avatar_from_member = false;
    bool banner_from_member = false;
    friend bool operator==(const DisplayProfile&, const DisplayProfile&) = default;
};

// How a user shows in a guild: the member record's nickname, pictures and tag when it
// is the user's own record, the user's otherwise.
[[nodiscard]] DisplayProfile member_display_profile(const model::User& user, const model::Member* member,
                                                    const model::Guild* guild = nullptr);

// Whether a sound effect plays with the user's personal settings: a nudge always does.
[[nodiscard]] bool sound_enabled(const model::Preferences& personal, model::SoundEffect effect);

}  // namespace oru::client_core
