// Ready assembly, heartbeat schedule, suspension check, display profiles and sounds.

#include "oru/client_core/session_support.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "oru/wire/common.hpp"

namespace oru::client_core {

namespace m = oru::model;

// Holds the parts of session handling that work on values alone, without network or storage. A
// ReadyAssembly is created from the announced guilds, fed one event at a time, and read out as
// snapshots in announced order, with other events buffered beside them. The heartbeat and
// suspension functions take their clock from the caller, so time can be controlled from outside.
// The display profile and sound functions derive their answers from model records.
std::vector<m::GuildSnapshot> ReadyAssembly::snapshots_in_order() const {
    std::vector<m::GuildSnapshot> out;
    // A guild whose snapshot has not arrived is skipped, so the result may be shorter than the
    // order list.
    for (auto id : guild_order)
        if (auto it = received.find(id); it != received.end()) out.push_back(it->second);
    return out;
}

// Each guild starts out both in the order list and in the missing set; the order stays while the
// missing set shrinks. The deadline is only stored here, not enforced.
ReadyAssembly ready_assembly_new(m::User user, m::StatusSetting status, const std::vector<m::Guild>& guilds,
                                 std::chrono::steady_clock::time_point deadline) {
    ReadyAssembly a;
    a.user = std::move(user);
    a.status = status;
    a.deadline = deadline;
    for (const auto& g : guilds) {
        a.guild_order.push_back(g.id);
        a.missing.insert(g.id);
    }
    return a;
}

// With guilds 5 and 9 announced, snapshots arriving for 9, 12 and 5 empty the missing set and
// leave the order 5, 9, 12.
void ready_assembly_collect(ReadyAssembly& a, m::Event event) {
    if (m::event_kind(event) != m::EventKind::guildCreate) {
        a.buffered.push_back(std::move(event));
        return;
    }
    // Picking the alternative by the kind's number relies on the event variant listing its types
    // in the order of EventKind.
    auto& snapshot = std::get<static_cast<std::size_t>(m::EventKind::guildCreate)>(event);
    // Copied before the snapshot is moved into the map below.
    const auto id = snapshot.guild.id;
    a.missing.erase(id);
    if (std::find(a.guild_order.begin(), a.guild_order.end(), id) == a.guild_order.end()) a.guild_order.push_back(id);
    // A repeated snapshot replaces the earlier one, while its guild keeps its place in the order.
    a.received.insert_or_assign(id, std::move(snapshot));
}

// The first beat falls at a random point within the interval, which keeps clients that connect
// together from beating together: 40 s and a draw of 0.25 put it 10 s from now.
HeartbeatSchedule heartbeat_schedule(std::chrono::nanoseconds interval, const base::Clock& clock,
                                     base::Random& random) {
    const auto now = clock.now();
    const double r = random.unit();
    const auto first = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(interval.count()) * r));
    return HeartbeatSchedule{
        std::nullopt, std::nullopt, interval,
        now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(first, interval))};
}

// Compares how far the wall clock and the steady clock moved since the last call. With 65 s
// against 3 s it reports a suspension, as 65 exceeds 3 + 5; with 7 s against 3 s it does not.
bool suspension_check(SuspensionClock& clock, const base::Clock& now) {
    const std::int64_t wall = now.unix_millis();
    const auto steady = now.now();
    // A wall clock that was set back counts as no time passed, not as a negative span.
    const auto wall_elapsed = std::chrono::milliseconds(std::max<std::int64_t>(wall - clock.wall_ms, 0));
    const auto steady_elapsed = steady - clock.steady;
    // Both readings are renewed on every call, so one gap is reported once.
    clock.wall_ms = wall;
    clock.steady = steady;
    return wall_elapsed > steady_elapsed + std::chrono::seconds(5);
}

DisplayProfile member_display_profile(const m::User& user, const m::Member* member, const m::Guild* guild) {
    DisplayProfile p;
    // A membership of another user, or of a deleted one, is ignored entirely.
    const bool applies = member && member->user_id == user.id && !user.deleted;
    std::optional<std::string> nickname;
    if (applies) {
        nickname = member->nick;
        if (member->avatar) {
            p.avatar = fmt::format("/v1/media/member-avatars/{}/{}/{}", member->guild_id.value, member->user_id.value,
                                   *member->avatar);
            p.avatar_from_member = true;
        }
        if (member->banner) {
            p.banner = fmt::format("/v1/media/member-banners/{}/{}/{}", member->guild_id.value, member->user_id.value,
                                   *member->banner);
            p.banner_from_member = true;
        }
        // Bots get no tag; for others the member's tag comes before the user's own.
        if (!user.bot) {
            if (member->tag) {
                m::WornTag worn;
                worn.guild_id = member->guild_id;
                // Without the guild record the tag is still worn, with its guild name and icon
                // left unset.
                if (guild) {
                    worn.guild_name = guild->name;
                    worn.guild_icon = guild->icon;
                }
                worn.text = member->tag->text;
                worn.style = member->tag->style;
                p.tag = worn;
            } else if (user.tag) {
                p.tag = *user.tag;
            }
        }
    } else if (!user.deleted && !user.bot && user.tag) {
        p.tag = *user.tag;
    }
    p.name_from_member = nickname.has_value();
    // Nickname first, then display name, then username.
    p.name = nickname ? *nickname : user.display_name ? *user.display_name : user.username;
    // Fills in the account's picture only where the membership supplied none; the from_member flag
    // then stays unset.
    if (!p.avatar && user.avatar) p.avatar = fmt::format("/v1/media/avatars/{}/{}", user.id.value, *user.avatar);
    if (!p.banner && user.banner) p.banner = fmt::format("/v1/media/banners/{}/{}", user.id.value, *user.banner);
    return p;
}

bool sound_enabled(const m::Preferences& personal, m::SoundEffect effect) {
    if (effect == m::SoundEffect::nudge) return true;
    // Effects and settings are matched by wire name; an effect with no event of that name cannot
    // be switched off and always sounds.
    const auto event = oru::wire::enum_from_wire_exact<m::SoundEvent>(oru::wire::wire_name(effect));
    if (!event) return true;
    return !personal.sounds.off.contains(*event);
}

}  // namespace oru::client_core
