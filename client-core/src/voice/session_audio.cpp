// What the microphone and the speakers do: the user's mute and deafen together with
// the server's, the audio settings with the forced push-to-talk rule, the microphone
// test, per-user volumes, and the own voice state told to the server.

#include "oru/client_core/voice_session.hpp"

#include "device_reopen.hpp"

#include <cmath>

#include <fmt/format.h>

#include "oru/base/blocking_pool.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/rest.hpp"
#include "../parts/media_access.hpp"
#include "voice_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

float finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

asio::awaitable<void> send_own_state(RestHandle handle, m::Snowflake guild_id, m::VoiceStatePatch patch) {
    // The reply's record is not used: the gateway's event brings the same state.
    const auto token = handle.token;
    auto sent = co_await update_own_voice_state(std::move(handle), guild_id, std::move(patch));
    if (!sent)
        voice_log()->debug("voice: updating own voice state failed: {}", server_error_for_log(sent.error(), token));
}

// The change runs on its own, and a leave or a kick right behind the server's mute
// may let go of the session's room meanwhile: the change holds the room until it ends.
asio::awaitable<void> change_held_microphone(std::shared_ptr<RoomConnection> room, RoomConnection::Microphone wanted,
                                             bool resubscribe) {
    co_await room->change_microphone(wanted, resubscribe);
}

// The microphone is held muted by the user's own switches or by the service's mute or
// deafen of her voice state.
bool capture_held_muted(const Preferences& prefs, std::pair<bool, bool> server) {
    return prefs.self_mute || prefs.self_deaf || server.first || server.second;
}

}  // namespace

model::AudioSettings clean_audio_settings(model::AudioSettings s) {
    s.input_gain = std::clamp(finite_or(s.input_gain, 1.0F), 0.0F, 4.0F);
    s.output_volume = std::clamp(finite_or(s.output_volume, 1.0F), 0.0F, 2.0F);
    s.effects_volume = std::clamp(finite_or(s.effects_volume, 0.6F), 0.0F, 1.0F);
    if (s.input_device && s.input_device->empty()) s.input_device.reset();
    if (s.output_device && s.output_device->empty()) s.output_device.reset();
    if (auto* manual = std::get_if<m::GateManual>(&s.gate))
        manual->threshold_db = std::clamp(finite_or(manual->threshold_db, -50.0F), -100.0F, 0.0F);
    return s;
}

void VoiceSession::apply_effective_mute(const ClientPtr& client) {
    const auto prefs = client->preferences();
    const auto& s = session_state();
    const auto server = s.server_mute.value_or(std::pair{false, false});
    const auto room = s.voice_room;
    const bool capture_muted = capture_held_muted(prefs, server);
    const bool output_muted = prefs.self_deaf || server.second;
    if (const auto& engine = voice_media(*client).engine) {
        engine->set_capture_muted(capture_muted);
        engine->set_output_muted(output_muted);
    }
    if (room) {
        room_set_muted(room, capture_muted);
        room_set_deafened(room, output_muted);
    }
    sync_direct_media_state(client);
}

void VoiceSession::own_track_reported(const ClientPtr& client, OwnTrack track, bool muted) {
    // A report of a mute is the room following us; only an unmute can disagree.
    if (muted) return;
    const auto& s = session_state();
    if (!s.voice_room) return;
    const bool microphone = track == OwnTrack::microphone;
    const bool held = microphone
                          ? capture_held_muted(client->preferences(), s.server_mute.value_or(std::pair{false, false}))
                          : camera_ && camera_->camera_held_paused();
    if (!held) return;
    // The media server unmuted our track while it is held muted here: the capture still
    // sends silence (the paused camera no pictures), but the server and the others
    // would show it on until the next switch. The track is muted again as a switch
    // would. A server that keeps unmuting would fill the log.
    ORU_LOG_LIMITED(voice_log(), spdlog::level::info,
                    "voice: the room unmuted our {} while it is held {}; muting it again",
                    microphone ? "microphone" : "camera", microphone ? "muted" : "paused");
    if (microphone)
        room_set_muted(s.voice_room, true);
    else
        camera_->pause_camera_track_again();
}

void VoiceSession::self_mute_deaf_changed(const ClientPtr& client, bool mute, bool deaf) {
    apply_effective_mute(client);
    const auto& s = session_state();
    if (s.connection_state != m::VoiceConnectionState::connected || !s.channel) return;
    push_own_voice_state(client, s.channel->first, mute, deaf);
}

void VoiceSession::push_own_voice_state(const ClientPtr& client, m::Snowflake guild_id, bool self_mute,
                                        bool self_deaf) {
    auto handle = client->session_rest_handle();
    if (!handle) return;
    // A channel the store did not know, whose grant named no guild either, is held
    // with guild 0: there is no guild to tell, and the switches stay as they are here.
    if (guild_id == m::Snowflake{}) {
        voice_log()->info("voice: own voice state not sent: the channel has no guild");
        return;
    }
    const auto connection = session_state().connection_id;
    m::VoiceStatePatch patch{.self_mute = self_mute, .self_deaf = self_deaf, .connection_id = connection};
    spawn(client, send_own_state(std::move(*handle), guild_id, std::move(patch)), "updating the own voice state");
}

void VoiceSession::apply_server_voice_state(const ClientPtr& client, m::Snowflake channel_id, bool server_mute,
                                            bool server_deaf) {
    const std::pair<bool, bool> fresh{server_mute, server_deaf};
    auto& s = session_state();
    const auto old = std::exchange(s.server_mute, fresh);
    const auto room = s.voice_room;
    if (old && *old == fresh) return;
    const bool changed = old || fresh != std::pair{false, false};
    if (changed) {
        voice_log()->info("voice: server mute {} deafen {}", server_mute, server_deaf);
        apply_effective_mute(client);
    }
    if (auto connection = room_connection(room)) {
        const auto permissions =
            client->with_store([&](Store& store) { return store.my_channel_permissions(channel_id); });
        auto wanted = RoomConnection::Microphone::no_change;
        if (server_mute)
            wanted = RoomConnection::Microphone::unpublished;
        else if (permissions && permissions->has(m::Permission::SPEAK))
            wanted = RoomConnection::Microphone::published;
        const bool resubscribe = old && old->second && !server_deaf;
        spawn(client, change_held_microphone(std::move(connection), wanted, resubscribe), "changing the microphone");
    }
    if (changed) emit_voice_state(client);
}

void VoiceSession::user_volume_changed(const ClientPtr& client, m::Snowflake user_id, bool stream, float volume) {
    auto room = session_state().voice_room;
    if (room) room_set_user_volume(room, std::to_string(user_id.value), stream, volume);
    // A direct call plays the user's voice at the same gain.
    if (!stream && direct_call_channel(*client))
        if (auto driver = direct_voice_driver(*client)) driver->set_peer_volume(user_id, volume);
    // A stream watched peer to peer plays at the stream volume.
    if (stream)
        if (auto p2p = voice_media(*client).p2p_driver) p2p->set_user_volume(user_id, volume);
}

void VoiceSession::sync_watched_streams(const ClientPtr& client) {
    if (share_) share_->sync_watched_streams(client);
}

void VoiceSession::drop_watched_stream(const ClientPtr& client, m::Snowflake sharer_id, bool watching) {
    if (share_) share_->mark_stream_watched(client, sharer_id, watching);
}

void VoiceSession::local_share_stopped(const ClientPtr& client) {
    if (!share_) return;
    auto running = share_->running();
    if (!running || !running->settings().direct) return;
    // Asked again once the voice lock is held: a share operation holding it now may
    // still end or replace this share.
    (void)base::spawn_detached(client->executor(), share_->end_direct_share_the_server_ended(client, running),
                               "client_core::voice", "ending a direct share the service ended");
}

void VoiceSession::push_engine_settings(const ClientPtr& client) {
    const auto settings = client->audio_settings();
    const bool force = session_state().force_push_to_talk;
    if (const auto& engine = voice_media(*client).engine) engine->set_processing(settings, force);
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceSession::apply_audio_settings(ClientPtr client,
                                                                                        m::AudioSettings settings) {
    settings = clean_audio_settings(std::move(settings));
    m::AudioSettings old;
    client->update_preferences([&](Preferences& p) {
        old = p.audio;
        p.audio = settings;
    });
    if (settings.jitter_mode != old.jitter_mode) {
        auto room = session_state().voice_room;
        if (auto connection = room_connection(room))
            connection->set_jitter_mode(static_cast<std::uint8_t>(settings.jitter_mode));
        if (auto driver = direct_voice_driver(*client))
            driver->set_jitter_mode(static_cast<std::uint8_t>(settings.jitter_mode));
    }
    const bool force = session_state().force_push_to_talk;
    auto engine = voice_media(*client).engine;
    if (engine) {
        engine->set_processing(settings, force);
        engine->set_gains(settings.input_gain, settings.output_volume);
    }
    const bool input = settings.input_device != old.input_device;
    const bool output = settings.output_device != old.output_device;
    if (!engine || client->config().audio_backend.kind != AudioBackend::Kind::Devices || (!input && !output))
        co_return std::expected<void, m::ClientError>{};
    auto reopening = reopen_audio_devices(client, std::move(engine), std::move(settings), input, output);
    co_return co_await std::move(reopening);
}

asio::awaitable<std::expected<void, m::ClientError>> reopen_audio_devices(ClientPtr client, AudioEnginePtr engine,
                                                                          m::AudioSettings settings, bool input,
                                                                          bool output) {
    // Asked for before the first wait, so the reopens follow the order their settings
    // were stored in.
    auto turn = co_await client->audio_device_lock().lock();
    // The device opens wait on the sound server (seconds when it stops answering).
    using Failure = std::optional<std::pair<bool, std::string>>;
    auto reopening = audio_device_pool().run(
        [engine, input, output, in = settings.input_device, out = settings.output_device]() -> Failure {
            if (input)
                if (auto reopened = engine->reopen_input(in); !reopened) return std::pair{true, reopened.error()};
            if (output)
                if (auto reopened = engine->reopen_output(out); !reopened) return std::pair{false, reopened.error()};
            return std::nullopt;
        });
    auto reopened = co_await std::move(reopening);
    engine.reset();
    if (!reopened) co_return std::unexpected(m::ClientError::audio(base::blocking_error_text(reopened.error())));
    if (const auto& failed = *reopened) {
        client->emit({ClientEventKind::deviceError, DeviceError{failed->first, failed->second}});
        co_return std::unexpected(m::ClientError::audio(failed->second));
    }
    co_return std::expected<void, m::ClientError>{};
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceSession::toggle_mic_test(ClientPtr client, bool on) {
    voice_media(*client).voice.mic_test = on;
    if (on) {
        if (auto started = co_await client->start_audio_engine(); !started) {
            voice_media(*client).voice.mic_test = false;
            co_return std::unexpected(std::move(started.error()));
        }
        // The test may have been turned off while the engine started.
        on = voice_media(*client).voice.mic_test;
    }
    if (const auto& engine = voice_media(*client).engine) engine->set_mic_test(on);
    if (!on) client->stop_audio_engine();
    co_return std::expected<void, m::ClientError>{};
}

}  // namespace oru::client_core
