// What the room and the server report: reconnecting and drops, who speaks, the
// connection numbers (graded and reported), and the user's own voice states from the
// gateway (moderator moves and disconnects, another device, server mute).

#include "oru/client_core/voice_session.hpp"

#include <fmt/format.h>

#include "oru/base/float_text.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/codec/voice/stats.hpp"
#include "oru/json/writer.hpp"
#include "oru/wire/common.hpp"
#include "../parts/media_access.hpp"
#include "voice_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t deferred_limit = 16;

VoiceHealthGrade sample_grade(float rtt, float loss) {
    if (rtt > 300 || loss > 12) return VoiceHealthGrade::poor;
    if (loss > 5 || rtt > 150) return VoiceHealthGrade::fair;
    return VoiceHealthGrade::good;
}

// An optional number as the log lines show it: "None" or "Some(12.5)".
std::string optional_number(std::optional<float> value) {
    if (!value) return "None";
    auto text = base::format_float_plain(*value);
    if (text.find_first_of(".Ni") == std::string::npos) text += ".0";
    return "Some(" + text + ")";
}

std::string stream_line(const m::StreamInStats& in, const std::string& label) {
    return fmt::format(
        "stream in {}: {:.1f} fps, {}x{}, {:.0f} kbps, loss {:.1f} %, {} dropped, {} freezes ({:.0f} ms), jitter "
        "{:.0f} ms, "
        "buffer {:.0f} ms",
        label, in.fps, in.width, in.height, in.kbps, in.loss_pct, in.dropped, in.freezes, in.freeze_ms, in.jitter_ms,
        in.buffer_ms);
}

// The process's count of samples that were candidates for the log.
std::atomic<std::uint32_t> stats_log_counter{0};

}  // namespace

namespace {

// The user a camera identity belongs to: a phone's camera joins as its own
// participant, "{id}#cam".
std::optional<m::Snowflake> camera_user(std::string_view identity) {
    constexpr std::string_view phone_suffix = "#cam";
    const bool phone = identity.size() >= phone_suffix.size() + 1 && identity.ends_with(phone_suffix);
    return m::parse_snowflake(phone ? identity.substr(0, identity.size() - phone_suffix.size()) : identity);
}

// The user's camera as the page shows it: the desktop's when it has one, else the
// phone's, paused when that one's track is muted.
m::RoomCamera camera_record(m::Snowflake user, const RoomCameras& cameras) {
    m::RoomCamera out{user, false, std::nullopt, false};
    auto found = cameras.find(user.value);
    if (found == cameras.end() || found->second.empty()) return out;
    const auto& identities = found->second;
    auto desktop = identities.find(std::to_string(user.value));
    const auto shown = desktop != identities.end() ? desktop : identities.begin();
    out.live = true;
    out.source = desktop != identities.end() ? m::CameraSource::desktop : m::CameraSource::phone;
    out.paused = shown->second;
    return out;
}

}  // namespace

std::optional<m::RoomCamera> apply_room_camera(RoomCameras& cameras, std::string_view identity, bool published) {
    const auto id = camera_user(identity);
    if (!id) return std::nullopt;
    auto& identities = cameras[id->value];
    const auto before = camera_record(*id, cameras);
    bool changed = false;
    if (published) {
        auto [it, added] = identities.try_emplace(std::string(identity), false);
        changed = added;
        // Published again: a new track, not paused unless the room says so.
        if (!added) it->second = false;
    } else if (auto it = identities.find(identity); it != identities.end()) {
        identities.erase(it);
        changed = true;
    }
    if (identities.empty()) cameras.erase(id->value);
    auto after = camera_record(*id, cameras);
    if (!changed && after == before) return std::nullopt;
    return after;
}

std::optional<m::RoomCamera> apply_room_camera_muted(RoomCameras& cameras, std::string_view identity, bool muted) {
    const auto id = camera_user(identity);
    if (!id) return std::nullopt;
    auto found = cameras.find(id->value);
    if (found == cameras.end()) return std::nullopt;
    auto it = found->second.find(identity);
    if (it == found->second.end()) return std::nullopt;
    const auto before = camera_record(*id, cameras);
    it->second = muted;
    auto after = camera_record(*id, cameras);
    if (after == before) return std::nullopt;
    return after;
}

void attribute_streams(m::VoiceStatsSample& sample, const StreamUserLookup& watched) {
    for (auto& in : sample.streams_in) {
        auto user = watched ? watched(in.stream_key) : std::nullopt;
        in.user_id = user ? std::optional<std::string>(std::to_string(user->value)) : std::nullopt;
    }
}

StreamUserLookup watched_stream_users(const std::map<m::Snowflake, std::shared_ptr<FrameSource>>& watched) {
    std::map<std::string, m::Snowflake, std::less<>> keys;
    for (const auto& [user, source] : watched)
        if (source)
            if (auto key = source->stream_key(); !key.empty()) keys.emplace(std::move(key), user);
    return [keys = std::move(keys)](std::string_view key) -> std::optional<m::Snowflake> {
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
}

std::vector<std::string> stats_log_lines(const m::VoiceStatsSample& sample, const StreamUserLookup& cameras,
                                         std::atomic<std::uint32_t>& counter) {
    if (!sample.share_out && sample.streams_in.empty()) {
        counter = 0;
        return {};
    }
    const auto n = counter.fetch_add(1);
    if (n % 30 != 0) return {};
    std::vector<std::string> lines;
    if (const auto& out = sample.share_out) {
        lines.push_back(
            fmt::format("share out: {:.1f} fps sent, {:.1f} encoded, {}x{}, {} layer(s), {:.0f}/{:.0f} kbps, limited "
                        "by {}, encoder {}, "
                        "{} huge frames, {} nacks, {} plis, rtt {} ms, loss {:.1f} %",
                        out->fps, out->encoded_fps, out->width, out->height, out->layers, out->kbps, out->target_kbps,
                        out->limitation, out->encoder, out->huge_frames, out->nacks, out->plis,
                        optional_number(sample.rtt_ms), sample.loss_out_pct));
    }
    for (const auto& in : sample.streams_in) {
        std::string label = "?";
        if (in.user_id)
            label = *in.user_id;
        else if (auto camera = cameras ? cameras(in.stream_key) : std::nullopt)
            label = fmt::format("{} (camera)", camera->value);
        lines.push_back(stream_line(in, label));
    }
    return lines;
}

bool history_covers(const StatsWindow& window, StatsWindow::Clock::time_point now, std::chrono::seconds span) {
    const auto limit = span + 2s;
    // A grade stamped ahead of `now` (a clock step) counts as fresh, never as negative age.
    auto age = [&](std::size_t i) {
        return std::max(now - window.health_history[i].first, StatsWindow::Clock::duration{});
    };
    std::size_t index = 0;
    for (; index < window.health_history.size(); ++index)
        if (age(index) <= limit) break;
    if (index == window.health_history.size()) return false;
    const auto count = window.health_history.size() - index;
    return count >= 2 && age(index) + 2s >= span;
}

VoiceHealthGrade grade_voice_health(StatsWindow& window, float rtt, float loss, StatsWindow::Clock::time_point now) {
    const auto grade = sample_grade(rtt, loss);
    window.health_history.emplace_back(now, grade);
    while (!window.health_history.empty() && now - window.health_history.front().first > 30s)
        window.health_history.pop_front();
    auto recent = [&](std::chrono::seconds span) {
        std::vector<VoiceHealthGrade> out;
        for (const auto& [at, g] : window.health_history)
            if (now - at <= span) out.push_back(g);
        return out;
    };
    if (window.health != VoiceHealthGrade::poor && history_covers(window, now, 10s)) {
        const auto grades = recent(10s);
        if (!grades.empty()) {
            const auto n = static_cast<double>(grades.size());
            const auto poor = static_cast<double>(std::count(grades.begin(), grades.end(), VoiceHealthGrade::poor));
            const auto not_good = static_cast<double>(grades.size()) -
                                  static_cast<double>(std::count(grades.begin(), grades.end(), VoiceHealthGrade::good));
            if (poor / n >= 0.7) {
                window.health = VoiceHealthGrade::poor;
                return window.health;
            }
            if (window.health == VoiceHealthGrade::good && not_good / n >= 0.7) {
                window.health = VoiceHealthGrade::fair;
                return window.health;
            }
        }
    }
    if (window.health != VoiceHealthGrade::good && history_covers(window, now, 5s)) {
        const auto grades = recent(5s);
        if (!grades.empty()) {
            const bool all_better =
                std::all_of(grades.begin(), grades.end(), [&](VoiceHealthGrade g) { return g < window.health; });
            if (all_better) window.health = *std::max_element(grades.begin(), grades.end());
        }
    }
    return window.health;
}

std::optional<StatsReport> aggregate_voice_stats(StatsWindow& window, std::uint64_t generation,
                                                 const StatsSample& sample, StatsWindow::Clock::time_point now) {
    if (window.window_generation != generation) {
        window.reset();
        window.window_generation = generation;
    }
    if (sample.rtt_ms) {
        float loss = std::max(sample.loss_in_pct, sample.loss_out_pct);
        if (std::isnan(sample.loss_in_pct))
            loss = sample.loss_out_pct;
        else if (std::isnan(sample.loss_out_pct))
            loss = sample.loss_in_pct;
        grade_voice_health(window, *sample.rtt_ms, loss, now);
    }
    window.pending_samples.push_back(sample);
    if (window.reporting_stopped) {
        window.pending_samples.clear();
        return std::nullopt;
    }
    if (window.last_report && now - *window.last_report < 4500ms) return std::nullopt;
    window.last_report = now;
    auto samples = std::exchange(window.pending_samples, {});
    StatsReport report;
    double rtt_sum = 0;
    std::size_t rtt_count = 0;
    for (const auto& s : samples) {
        if (s.rtt_ms) {
            rtt_sum += *s.rtt_ms;
            ++rtt_count;
        }
        report.loss_in_pct += s.loss_in_pct;
        report.loss_out_pct += s.loss_out_pct;
        report.jitter_ms += s.jitter_ms;
    }
    if (rtt_count) report.rtt_ms = rtt_sum / static_cast<double>(rtt_count);
    if (!samples.empty()) {
        const auto n = static_cast<double>(samples.size());
        report.loss_in_pct /= n;
        report.loss_out_pct /= n;
        report.jitter_ms /= n;
    }
    report.health = window.health;
    return report;
}

std::string voice_stats_report_body(const StatsReport& report, std::optional<m::Snowflake> connection_id) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("rttMs");
    if (report.rtt_ms && std::isfinite(*report.rtt_ms))
        w.f64(*report.rtt_ms);
    else
        w.null();
    w.key("lossInPct");
    w.f64(report.loss_in_pct);
    w.key("lossOutPct");
    w.f64(report.loss_out_pct);
    w.key("jitterMs");
    w.f64(report.jitter_ms);
    w.key("health");
    w.string(wire::wire_name(static_cast<m::VoiceHealth>(report.health)));
    if (connection_id) {
        w.key("connectionId");
        w.decimal_string(connection_id->value);
    }
    w.end_object();
    return out;
}

void VoiceSession::handle_session_event(const ClientPtr& client, const MediaSessionEvent& message) {
    const auto generation = session_state().connection_generation;
    if (generation != message.generation) {
        voice_log()->debug("voice: dropped an event of an earlier connection ({}, now {})", message.generation,
                           generation);
        return;
    }
    auto room_camera = [&](const std::string& identity, bool published) {
        auto change = apply_room_camera(session_state().room_cameras, identity, published);
        if (!change) return;
        // A member may turn its camera on and off as often as it likes.
        ORU_LOG_LIMITED(voice_log(), spdlog::level::info, "voice: {}'s camera {} in the room",
                        base::peer_text(identity), published ? "is" : "is no longer");
        client->emit({ClientEventKind::roomCamera, RawJson{json::to_text(*change)}});
    };
    // A paused camera stays in the room with its track muted: the others show the
    // member's face in its place, not a picture that stands still.
    auto room_camera_muted = [&](const std::string& identity, bool muted) {
        auto change = apply_room_camera_muted(session_state().room_cameras, identity, muted);
        if (!change) return;
        voice_log()->debug("voice: {}'s camera is {} in the room", base::peer_text(identity),
                           muted ? "paused" : "running again");
        client->emit({ClientEventKind::roomCamera, RawJson{json::to_text(*change)}});
    };
    std::visit(
        [&](const auto& event) {
            using E = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<E, room_media::Reconnecting>) {
                auto& s = session_state();
                // A connected session had told the service every change so far.
                if (s.connection_state == m::VoiceConnectionState::connected) {
                    const auto prefs = client->preferences();
                    s.self_told_before_reconnect = std::pair{prefs.self_mute || prefs.self_deaf, prefs.self_deaf};
                }
                s.connection_state = m::VoiceConnectionState::reconnecting;
                if (!s.reconnecting_since) s.reconnecting_since = std::chrono::steady_clock::now();
                emit_voice_state(client);
            } else if constexpr (std::is_same_v<E, room_media::Reconnected>) {
                auto& s = session_state();
                s.connection_state = m::VoiceConnectionState::connected;
                s.reconnecting_since.reset();
                const auto told = std::exchange(s.self_told_before_reconnect, std::nullopt);
                // What the gateway brought meanwhile (a server mute or deafen, a record the
                // service rebuilt with other switches, as a ready skipped while reconnecting
                // holds) was only stored: the gateway does not send it again.
                const bool pushed = check_own_record(client);
                // Changes made while reconnecting were applied here only; the record may
                // not show yet what was told before.
                if (!pushed && told && s.channel)
                    tell_self_state_chosen_since(client, s.channel->first, {told->first, told->second});
                // The resumed connection's senders may have lost the share's limits.
                if (share_)
                    if (auto running = share_->running()) running->apply_ceilings();
                emit_voice_state(client);
            } else if constexpr (std::is_same_v<E, room_media::Disconnected>) {
                spawn(client, rejoin_voice(client, message.generation, event.reason), "rejoining voice");
            } else if constexpr (std::is_same_v<E, room_media::ParticipantLeft>) {
                const auto id = m::parse_snowflake(event.identity);
                if (id && share_) share_->stream_ended(client, *id);
                set_remote_speaking(client, event.identity, false);
                // A sharer who leaves takes the stream along, whether or not its end was
                // announced first (an external engine may not announce it).
                if (id && (session_state().live_streams.erase(id->value) > 0))
                    client->emit({ClientEventKind::stream, UserFlag{*id, false}});
                // A participant that leaves takes its camera along, announced or not.
                room_camera(event.identity, false);
            } else if constexpr (std::is_same_v<E, room_media::CameraPublished>) {
                room_camera(event.identity, true);
            } else if constexpr (std::is_same_v<E, room_media::CameraUnpublished>) {
                room_camera(event.identity, false);
            } else if constexpr (std::is_same_v<E, room_media::MicrophoneMuted> ||
                                 std::is_same_v<E, room_media::CameraMuted>) {
                const auto id = m::parse_snowflake(event.identity);
                constexpr auto track =
                    std::is_same_v<E, room_media::MicrophoneMuted> ? OwnTrack::microphone : OwnTrack::camera;
                if (auto me = client->my_user_id(); id && me && *me == *id)
                    own_track_reported(client, track, event.muted);
                if constexpr (std::is_same_v<E, room_media::CameraMuted>)
                    room_camera_muted(event.identity, event.muted);
            } else if constexpr (std::is_same_v<E, room_media::RemoteSpeaking>) {
                set_remote_speaking(client, event.identity, event.speaking);
            } else if constexpr (std::is_same_v<E, room_media::StreamPublished>) {
                auto id = m::parse_snowflake(event.identity);
                if (!id) return;
                session_state().live_streams.insert(id->value);
                client->emit({ClientEventKind::stream, UserFlag{*id, true}});
            } else if constexpr (std::is_same_v<E, room_media::StreamUnpublished>) {
                auto id = m::parse_snowflake(event.identity);
                if (!id) return;
                // The watch goes first: "watching" false comes before "stream" false.
                if (share_) share_->stream_ended(client, *id);
                // Told every time: the page may know of a stream this session never saw start.
                session_state().live_streams.erase(id->value);
                client->emit({ClientEventKind::stream, UserFlag{*id, false}});
            } else if constexpr (std::is_same_v<E, room_media::Stats>) {
                auto sample = event.sample;
                // Each watched stream is named by the key its picture is received
                // under; received cameras and streams no watch knows go out without a
                // user (the log labels them "?").
                auto [watched, cameras] =
                    std::make_pair(watched_stream_users(voice_media(*client).voice.watched_streams),
                                   watched_stream_users(voice_media(*client).voice.remote_cameras));
                attribute_streams(sample, watched);
                if (voice_log()->should_log(spdlog::level::info)) {
                    for (const auto& line : stats_log_lines(sample, cameras, stats_log_counter))
                        voice_log()->info("{}", line);
                } else {
                    (void)stats_log_lines(sample, cameras, stats_log_counter);
                }
                sample_voice_stats(client, sample);
                client->emit({ClientEventKind::voiceStats, RawJson{json::to_text(sample)}});
            }
        },
        message.event);
}

void VoiceSession::set_remote_speaking(const ClientPtr& client, const std::string& identity, bool speaking) {
    auto id = m::parse_snowflake(identity);
    if (!id) return;
    if (auto me = client->my_user_id(); me && *me == *id) return;
    auto& speaking_users = session_state().speaking_users;
    const bool changed = speaking ? speaking_users.insert(id->value).second : speaking_users.erase(id->value) > 0;
    if (changed) client->emit({ClientEventKind::speaking, UserFlag{*id, speaking}});
}

void VoiceSession::sample_voice_stats(const ClientPtr& client, const m::VoiceStatsSample& record) {
    struct Due {
        StatsReport report;
        m::Snowflake channel_id;
        std::optional<m::Snowflake> connection_id;
        std::uint64_t generation = 0;
    };
    auto& s = session_state();
    if (!s.channel || s.connection_state != m::VoiceConnectionState::connected) {
        s.stats_window.reset();
        return;
    }
    StatsSample sample{record.rtt_ms, record.loss_in_pct, record.loss_out_pct, record.jitter_ms};
    auto report =
        aggregate_voice_stats(s.stats_window, s.connection_generation, sample, std::chrono::steady_clock::now());
    if (!report) return;
    const auto due = Due{*report, s.channel->second, s.connection_id, s.connection_generation};
    auto handle = client->session_rest_handle();
    if (!handle) return;
    spawn(client,
          report_voice_stats(client, std::move(*handle), due.channel_id, due.connection_id, due.generation, due.report),
          "reporting connection numbers");
}

asio::awaitable<void> VoiceSession::report_voice_stats(std::weak_ptr<Client> weak, RestHandle handle,
                                                       m::Snowflake channel_id,
                                                       std::optional<m::Snowflake> connection_id,
                                                       std::uint64_t generation, StatsReport report) {
    const auto token = handle.token;
    auto sent =
        co_await rest_send(std::move(handle), "PUT", fmt::format("/v1/channels/{}/voice/stats", channel_id.value),
                           voice_stats_report_body(report, connection_id));
    if (sent) co_return;
    const auto* api = sent.error().api();
    if (api && api->code() >= 40400 && api->code() <= 40599) {
        voice_log()->info("voice: this server takes no connection numbers; not reporting them");
        if (weak.lock()) {
            if (auto& window = session_state().stats_window; window.window_generation == generation) {
                window.reporting_stopped = true;
                window.pending_samples.clear();
            }
        }
        co_return;
    }
    voice_log()->debug("voice: reporting connection numbers failed: {}", server_error_for_log(sent.error(), token));
}

void VoiceSession::on_voice_state_update(const ClientPtr& client, const m::VoiceState& state) {
    const auto me = client->my_user_id();
    if (me && state.user_id != *me && share_) share_->member_voice_state_changed(client, state.user_id);
    if (!me || state.user_id != *me) return;
    enum class Class { mine, none, other };
    struct Snapshot {
        std::optional<GuildChannel> channel;
        m::VoiceConnectionState connection_state{};
        std::optional<m::Snowflake> connection_id;
        std::optional<GuildChannel> target;
        std::uint64_t join_generation = 0;
        Class kind = Class::none;
    };
    if (state.device != m::VoiceDevice::desktop) return;
    auto& s = session_state();
    const Class kind = !state.connection_id                              ? Class::none
                       : s.is_own_connection(state.connection_id->value) ? Class::mine
                                                                         : Class::other;
    // An earlier connection of this device is the one a rejoin replaced: the service may
    // still list it, and a moderator's mute, unmute or move of it is not the current one's.
    // A moderator's disconnect of it in another guild is still this device's, and told.
    if (kind == Class::mine && s.connection_id && state.connection_id != s.connection_id) {
        const bool elsewhere = !s.channel || state.guild_id != s.channel->first;
        if (state.moved_by && !state.channel_id && elsewhere && me && *state.moved_by != *me)
            client->emit({ClientEventKind::voiceNotice,
                          m::VoiceNotice{m::VoiceNoticeDisconnected{state.guild_id, *state.moved_by}}});
        return;
    }
    if (kind == Class::other && s.join_pending) {
        if (s.deferred_voice_states.size() < deferred_limit) s.deferred_voice_states.push_back(state);
        return;
    }
    const Snapshot snap{s.channel, s.connection_state, s.connection_id, s.target_channel, s.join_generation, kind};

    if (snap.kind == Class::other) {
        // Only a newer connection in a channel, not a moderator's doing, takes over.
        const bool newer = snap.connection_id && state.channel_id && !state.moved_by &&
                           state.connection_id->value > snap.connection_id->value;
        if (!newer) return;
        bool take_over =
            snap.channel && (state.guild_id != snap.channel->first || *state.channel_id != snap.channel->second ||
                             snap.connection_state == m::VoiceConnectionState::reconnecting);
        // A direct call cannot be shared with the other device: joining its channel there
        // takes the call over.
        if (!take_over) {
            const auto call = direct_call_channel(*client);
            take_over = call && call->first == state.guild_id && call->second == *state.channel_id;
        }
        if (take_over) {
            client->emit({ClientEventKind::voiceNotice, m::VoiceNotice{m::VoiceNoticeOtherDevice{}}});
            spawn(client, leave_for_other_device(client, snap.join_generation), "leaving for the other device");
        }
        return;
    }

    if (state.moved_by) {
        const bool by_me = *state.moved_by == *me;
        if (snap.channel && state.guild_id == snap.channel->first) {
            if (state.channel_id && *state.channel_id != snap.channel->second) {
                if (!by_me)
                    client->emit(
                        {ClientEventKind::voiceNotice,
                         m::VoiceNotice{m::VoiceNoticeMoved{state.guild_id, *state.channel_id, *state.moved_by}}});
                spawn(client, follow_moderator_move(client, *state.channel_id), "following a moderator move");
                return;
            }
            if (!state.channel_id) {
                if (!by_me)
                    client->emit({ClientEventKind::voiceNotice,
                                  m::VoiceNotice{m::VoiceNoticeDisconnected{state.guild_id, *state.moved_by}}});
                spawn(client, follow_moderator_move(client, std::nullopt), "following a moderator disconnect");
                return;
            }
        } else if (!state.channel_id && !by_me) {
            const bool notice =
                snap.kind == Class::mine || (!snap.channel && snap.target && snap.target->first == state.guild_id);
            if (notice)
                client->emit({ClientEventKind::voiceNotice,
                              m::VoiceNotice{m::VoiceNoticeDisconnected{state.guild_id, *state.moved_by}}});
        }
    }

    if (snap.connection_state != m::VoiceConnectionState::connected || !snap.channel) return;
    // The server reports this very connection in no channel while its direct call runs:
    // the direct room was lost, unless the channel is switching its path (then the
    // switch joins again).
    if (!state.channel_id && snap.kind == Class::mine && snap.connection_id &&
        state.connection_id == snap.connection_id) {
        const auto call = direct_call_channel(*client);
        if (call && *call == *snap.channel && !path_change_pending(*client, call->first, call->second)) {
            note_direct_voice_drop(*client, call->first, call->second);
            const auto generation = session_state().connection_generation;
            spawn(client, rejoin_voice(client, generation, "DirectRoomLost"), "rejoining a lost direct room");
        }
        return;
    }
    if (!state.channel_id || *state.channel_id != snap.channel->second) return;
    if (snap.kind == Class::mine && share_) share_->check_server_share(state.streaming);
    apply_server_voice_state(client, snap.channel->second, state.server_mute, state.server_deaf);
    restate_self_state_if_differs(client, state);
}

bool VoiceSession::restate_self_state_if_differs(const ClientPtr& client, const m::VoiceState& state) {
    const auto prefs = client->preferences();
    const bool mute = prefs.self_mute || prefs.self_deaf;
    if (state.self_mute == mute && state.self_deaf == prefs.self_deaf) return false;
    push_own_voice_state(client, state.guild_id, mute, prefs.self_deaf);
    return true;
}

bool VoiceSession::check_own_record(const ClientPtr& client, bool this_connection_only) {
    const auto& s = session_state();
    // A join or switch under way, or a room reconnecting, looks at the record once it is done.
    if (s.connection_state != m::VoiceConnectionState::connected || !s.channel) return false;
    const auto channel_id = s.channel->second;
    auto state = own_voice_record(client, *s.channel, this_connection_only);
    if (!state) return false;
    // What a moderator gave or took while the gateway was away (a server mute, a
    // deafen) is in the record too, as the share the service still shows.
    if (state->connection_id && share_) share_->check_server_share(state->streaming);
    apply_server_voice_state(client, channel_id, state->server_mute, state->server_deaf);
    return restate_self_state_if_differs(client, *state);
}

void VoiceSession::on_ready_applied(const ClientPtr& client) {
    // A new gateway session follows a lost one, and the service may have lost this
    // connection's switches with it: one that restarted lists the connection again from
    // its media server with both off, and tells no one who was not connected then. So
    // the own record of the current channel is checked as an event of it would be.
    (void)check_own_record(client);
}

void VoiceSession::on_guild_snapshot_applied(const ClientPtr& client, m::Snowflake guild_id) {
    // The ready found no record of a guild that was not there yet: its snapshot holds it.
    const auto& s = session_state();
    if (s.channel && s.channel->first == guild_id) (void)check_own_record(client);
}

asio::awaitable<void> VoiceSession::follow_moderator_move(ClientPtr client, std::optional<m::Snowflake> moved_to) {
    if (!moved_to) {
        voice_log()->info("voice: disconnected by a moderator");
        co_await leave_voice_channel(client);
        co_return;
    }
    voice_log()->info("voice: moved to channel {} by a moderator", moved_to->value);
    const auto token = request_token(*client);
    auto switched = co_await switch_voice_channel(client, *moved_to, false);
    if (!switched)
        voice_log()->warn("voice: following a move failed: {}", server_error_for_log(switched.error(), token));
    else if (switched->other_device)
        voice_log()->warn("voice: a move into our other device's room");
}

asio::awaitable<void> VoiceSession::leave_for_other_device(ClientPtr client, std::uint64_t join_generation) {
    auto guard = co_await preempting_turn();
    if (!guard || session_state().join_generation != join_generation) co_return;
    voice_log()->info("voice: the account joined voice on another device; leaving");
    co_await leave_voice_body(client);
}

}  // namespace oru::client_core
