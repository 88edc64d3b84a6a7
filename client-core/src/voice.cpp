// The voice side of the client: push-to-talk, the audio engine slot, the level
// stream, the media event pump, self mute and deafen, the direct share's end, the
// peer-connection driver slots, voice rooms and the voice part of handle release.

#include "oru/client_core/voice.hpp"
#include "oru/base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "oru/base/blocking_pool.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/session_support.hpp"
#include "oru/client_core/signal_body.hpp"
#include "oru/codec/voice/direct.hpp"
#include "oru/json/writer.hpp"
#include "oru/wire/gateway.hpp"
#include "voice/device_reopen.hpp"
#include "parts/media_access.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto level_period = 50ms;

// With an external engine or no voice there is no audio engine of the program's own.
bool has_own_audio_engine(const AudioBackend& backend) {
    return backend.kind == AudioBackend::Kind::Devices || backend.kind == AudioBackend::Kind::Virtual;
}

}  // namespace

bool running_on_strand(const asio::any_io_executor& executor) {
    const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
}

void check_on_strand(const asio::any_io_executor& executor, std::source_location where) {
    if (running_on_strand(executor)) return;
    base::logger("client_core::voice")
        ->critical("voice state reached off the client's strand at {}:{} ({})", where.file_name(), where.line(),
                   where.function_name());
    base::logger("client_core::voice")->flush();
    std::abort();
}

base::BlockingPool& audio_device_pool() {
    static base::BlockingPool pool("oru-audio-io", 2, 8);
    return pool;
}

std::string p2p_signal_body(m::P2pSignalKind kind, const std::optional<std::string>& data,
                            std::optional<m::P2pEndReason> reason) {
    return signal_body(kind, data, reason);
}

void prune_pending_direct_signals(std::deque<PendingDirectSignal>& list, std::chrono::steady_clock::time_point now) {
    std::erase_if(list, [&](const PendingDirectSignal& p) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - p.received_at) >= pending_direct_signal_age;
    });
}

asio::awaitable<void> close_voice_room(VoiceRoomHandle room) {
    if (!room) co_return;
    if (room.use_count() == 1) {
        // The only holder tears the session down, in this order.
        VoiceRoom value = std::move(*room);
        room.reset();
        if (auto* external = std::get_if<ExternalVoiceRoom>(&value.value)) {
            if (external->engine) external->engine->close(external->room_id);
            co_return;
        }
        auto& media = std::get<MediaVoiceRoom>(value.value);
        if (media.engine) media.engine->stop_capture_feed();
        for (const auto& task : media.tasks) task.cancel();
        if (media.room) {
            auto connection = media.room;
            auto closed = co_await connection->close();
            if (!closed) base::logger("media_engine::voice")->warn("closing voice room: {}", closed.error());
        }
        co_return;
    }
    // Others still hold the handle: the room leaves the media server, the capture link
    // and the tasks stay with the last holder.
    if (auto* media = std::get_if<MediaVoiceRoom>(&room->value)) {
        if (auto connection = media->room) {
            auto closed = co_await connection->close();
            if (!closed) base::logger("client_core::voice")->warn("closing voice room: {}", closed.error());
        }
    } else {
        const auto& external = std::get<ExternalVoiceRoom>(room->value);
        if (external.engine) external.engine->close(external.room_id);
    }
}

std::uint8_t sound_index(m::SoundEffect effect) {
    switch (effect) {
        case m::SoundEffect::deafen: return static_cast<std::uint8_t>(m::SoundEffect::mute);
        case m::SoundEffect::undeafen: return static_cast<std::uint8_t>(m::SoundEffect::unmute);
        default: return static_cast<std::uint8_t>(effect);
    }
}

std::uint8_t sound_set_number(m::SoundSet set) {
    return set == m::SoundSet::unknown ? 0 : static_cast<std::uint8_t>(set);
}

void Client::play_sound_effect(m::SoundEffect effect, std::uint8_t set) {
    if (!has_own_audio_engine(config_.audio_backend)) return;
    auto [volume, device] = preferences_.read(
        [](const Preferences& p) { return std::make_pair(p.audio.effects_volume, p.audio.output_device); });
    if (effect == m::SoundEffect::nudge) volume = 1.0F;
    if (!(volume > 0.0F)) return;  // a NaN volume plays nothing either
    const std::uint8_t sound = sound_index(effect);
    if (!media_.queue_effect(set, sound, volume) && hooks_.play_effect_once)
        hooks_.play_effect_once(set, sound, volume, std::move(device));
}

void Client::play_sound_if_enabled(m::SoundEffect effect) {
    const auto set = account_.sound_set_if_enabled(effect);
    if (!set) return;
    play_sound_effect(effect, sound_set_number(*set));
}

VoiceBackend& Client::voice_backend() { return media_.backend(); }

void VoiceBackend::self_mute_deaf_changed(const ClientPtr& client, bool mute, bool deaf) {
    if (auto engine = client->audio_engine()) {
        engine->set_capture_muted(mute);
        engine->set_output_muted(deaf);
    }
}

void VoiceBackend::on_local_speaking(const ClientPtr& client, bool speaking) {
    if (auto me = client->my_user_id()) client->emit({ClientEventKind::speaking, UserFlag{*me, speaking}});
}

void Client::set_push_to_talk_pressed(bool pressed) {
    // The input hook reports from its own thread.
    on_strand([pressed](Client& self) { self.media_.set_ptt_pressed(pressed); });
}

AudioEnginePtr Client::audio_engine() { return media_.engine(); }

asio::awaitable<std::expected<AudioDevices, m::ClientError>> Client::audio_device_lists() const {
    switch (config_.audio_backend.kind) {
        case AudioBackend::Kind::Devices: {
            if (!hooks_.list_audio_devices) co_return AudioDevices{};
            // Made in a statement of its own, then awaited: g++ 12 destroys a lambda
            // inside a co_await expression twice.
            auto listing = audio_device_pool().run([list = hooks_.list_audio_devices] { return list(); });
            auto listed = co_await std::move(listing);
            if (!listed) co_return std::unexpected(m::ClientError::audio(base::blocking_error_text(listed.error())));
            co_return std::move(*listed);
        }
        case AudioBackend::Kind::Virtual: {
            const AudioDevice virtual_device{"virtual", "Virtual audio", true};
            co_return AudioDevices{{virtual_device}, {virtual_device}};
        }
        default: co_return AudioDevices{};
    }
}

asio::awaitable<std::expected<AudioEnginePtr, m::ClientError>> Client::start_audio_engine(bool force_push_to_talk) {
    if (auto running = audio_engine()) co_return running;
    if (!has_own_audio_engine(config_.audio_backend))
        co_return std::unexpected(m::ClientError::audio("no audio engine with this audio backend"));
    if (!hooks_.start_audio_engine) co_return std::unexpected(m::ClientError::audio("no audio engine in this build"));
    // One start at a time: a second one waits here (awaited, so the runtime's thread
    // runs on) for the first's result and takes its engine.
    auto start_turn = co_await media_.engine_start_lock().lock();
    if (auto running = audio_engine()) co_return running;
    // A start outside a join (the microphone test, the level meter) while a grant forces
    // push-to-talk is gated by it as well: the caller's word alone would open the
    // microphone by the user's own gate until the next settings.
    force_push_to_talk = force_push_to_talk || media().session.force_push_to_talk;
    const auto asked = preferences().audio;
    auto starting = audio_device_pool().run([starter = hooks_.start_audio_engine, self = shared_from_this(),
                                             events = media_event_sender(),
                                             force_push_to_talk] { return starter(self, events, force_push_to_talk); });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(m::ClientError::audio(base::blocking_error_text(started.error())));
    if (!*started) co_return std::unexpected(std::move(started->error()));
    const bool ptt = media().voice.ptt_pressed;
    const auto prefs = preferences();
    AudioEnginePtr fresh = **started;
    const bool mic_test = media().voice.mic_test;
    fresh->set_ptt_pressed(ptt);
    fresh->set_capture_muted(prefs.self_mute || prefs.self_deaf);
    fresh->set_output_muted(prefs.self_deaf);
    fresh->set_mic_test(mic_test);
    base::logger("client_core::voice")
        ->info("audio engine started ({})",
               config_.audio_backend.kind == AudioBackend::Kind::Virtual ? "Virtual" : "Devices");
    media_.install_engine(fresh);
    start_media_event_pump();
    // Settings stored while the engine started found no engine to take them: it takes
    // them now, and opens the devices chosen meanwhile (a device that does not open is
    // told to the page; the engine runs on with the one it has).
    if (const auto stored = preferences().audio; stored != asked) {
        fresh->set_processing(stored, force_push_to_talk);
        fresh->set_gains(stored.input_gain, stored.output_volume);
        const bool input = stored.input_device != asked.input_device;
        const bool output = stored.output_device != asked.output_device;
        if ((input || output) && config_.audio_backend.kind == AudioBackend::Kind::Devices) {
            auto reopening = reopen_audio_devices(shared_from_this(), fresh, stored, input, output);
            (void)co_await std::move(reopening);
        }
    }
    co_return fresh;
}

void Client::stop_audio_engine() {
    if (media_.engine_needed()) return;
    AudioEnginePtr released = media_.take_engine();
    if (!released) return;
    base::logger("client_core::voice")->info("audio engine stopped");
    released.reset();  // stops the engine
}

void Client::stop_voice_runtime() {
    auto& voice = media().voice;
    voice.mic_test = false;
    voice.levels_subscribed = false;
    voice.ptt_pressed = false;
    if (auto task = std::exchange(voice.levels_task, std::nullopt)) task->cancel();
    stop_audio_engine();
}

asio::awaitable<std::expected<void, m::ClientError>> Client::toggle_audio_levels(bool on) {
    if (!on) {
        // Ended now, not at its next tick: a stream turned on again within that tick
        // would find the old task still running beside the new one.
        auto& voice = media().voice;
        voice.levels_subscribed = false;
        if (auto task = std::exchange(voice.levels_task, std::nullopt)) task->cancel();
        stop_audio_engine();
        co_return std::expected<void, m::ClientError>{};
    }
    media().voice.levels_subscribed = true;
    if (auto engine = co_await start_audio_engine(); !engine) {
        media().voice.levels_subscribed = false;
        co_return std::unexpected(std::move(engine.error()));
    }
    // The stream may have been turned off while the engine started.
    if (!media().voice.levels_subscribed) {
        stop_audio_engine();
        co_return std::expected<void, m::ClientError>{};
    }
    const auto& levels_task = media().voice.levels_task;
    const bool running = levels_task && !levels_task->is_finished();
    if (running) co_return std::expected<void, m::ClientError>{};
    std::weak_ptr<Client> weak = weak_from_this();
    auto task = base::spawn(executor_, audio_levels_task(std::move(weak)));
    auto replaced = std::exchange(media().voice.levels_task, std::move(task));
    if (replaced) replaced->cancel();  // a second start raced this one
    co_return std::expected<void, m::ClientError>{};
}

asio::awaitable<void> audio_levels_task(std::weak_ptr<Client> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            auto client = weak.lock();
            if (!client) co_return;
            const bool subscribed = voice_media(*client).voice.levels_subscribed;
            if (!subscribed) co_return;
            if (const auto& engine = voice_media(*client).engine)
                client->emit({ClientEventKind::audioLevels, engine->levels()});
        }
        // Missed ticks are skipped: the next tick is the next multiple of the period.
        next += level_period;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next += ((now - next) / level_period + 1) * level_period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

MediaEventSender Client::media_event_sender() { return media_.event_sender(); }

void Client::start_media_event_pump() {
    auto receiver = media_.take_event_receiver();
    if (!receiver) return;
    std::weak_ptr<Client> weak = weak_from_this();
    (void)base::spawn_detached(executor_, media_event_pump(std::move(weak), std::move(*receiver)), "client_core::voice",
                               "the media event pump");
}

asio::awaitable<void> media_event_pump(std::weak_ptr<Client> weak, base::ChannelReceiver<MediaEvent> events) {
    for (;;) {
        auto next = co_await events.receive();
        if (!next) break;
        auto client = weak.lock();
        if (!client) break;
        client->handle_media_event(*next);
    }
    events.close();
}

void Client::handle_media_event(const MediaEvent& event) {
    if (const auto* speaking = std::get_if<MediaSpeaking>(&event)) {
        voice_backend().on_local_speaking(shared_from_this(), speaking->speaking);
    } else if (const auto* error = std::get_if<MediaDeviceError>(&event)) {
        emit({ClientEventKind::deviceError, DeviceError{error->input, error->message}});
    } else if (const auto* recovered = std::get_if<MediaDeviceRecovered>(&event)) {
        emit({ClientEventKind::deviceRecovered, DeviceRecovered{recovered->input}});
    } else if (const auto* session = std::get_if<MediaSessionEvent>(&event)) {
        voice_backend().on_media_session_event(shared_from_this(), *session);
    } else if (const auto* external = std::get_if<MediaExternalEvent>(&event)) {
        voice_backend().on_external_voice_event(shared_from_this(), *external);
    }
}

void Client::apply_self_mute_deaf(SelfFlag kind, bool value) {
    bool mute = false;
    bool deaf = false;
    update_preferences([&](Preferences& p) {
        if (kind == SelfFlag::mute) {
            p.self_mute = value;
            if (!value) p.self_deaf = false;
        } else {
            p.self_deaf = value;
        }
        mute = p.self_mute || p.self_deaf;
        deaf = p.self_deaf;
    });
    // Only the backend hands the engine the values: one that knows a server mute must
    // not have the switches alone reach the engine first, or the capture of a
    // server-muted user is live for a moment.
    voice_backend().self_mute_deaf_changed(shared_from_this(), mute, deaf);
    emit({ClientEventKind::voice, voice_status()});
}

void Client::stop_local_share(std::optional<m::P2pEndReason> reason) {
    ++media().share_generation;
    end_share_refusals(*this);
    auto taken = std::exchange(media().local_share, std::nullopt);
    if (!taken) return;
    emit({ClientEventKind::p2pShare, RawJson{codec::write_p2p_share_event_data({std::nullopt, reason})}});
    auto driver = media().p2p_driver;
    if (driver) driver->share_update(std::nullopt, reason);
    voice_backend().local_share_stopped(shared_from_this());
}

void Client::publish_p2p_share(const DirectShareState& state) {
    emit({ClientEventKind::p2pShare, RawJson{codec::write_p2p_share_event_data({state, std::nullopt})}});
    auto listener = media().p2p_share_listener;
    if (listener && *listener) (*listener)(state);
}

void Client::set_p2p_share_listener(P2pShareListener listener) {
    auto fresh = listener ? std::make_shared<const P2pShareListener>(std::move(listener)) : nullptr;
    auto previous = std::exchange(media().p2p_share_listener, std::move(fresh));
    // The old listener goes after the slot is set: it may hold what registers listeners.
}

void Client::install_own_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver) {
    auto& own = media().own_p2p_driver;
    if (own) return;
    own = driver;
    install_p2p_driver(std::move(driver));
}

void Client::install_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver) { media().p2p_driver.swap(driver); }

std::shared_ptr<PeerConnectionDriver> Client::own_p2p_driver_if_installed() {
    auto own = media().own_p2p_driver;
    if (!own) return nullptr;
    auto installed = media().p2p_driver;
    if (installed != own) return nullptr;
    return own;
}

void Client::set_away_flag(bool away) {
    auto& voice = media().voice;
    if (voice.away == away) return;
    voice.away = away;
    if (!voice.watched_streams.empty()) voice_backend().sync_watched_streams(shared_from_this());
}

bool Client::away_flag() { return media().voice.away; }

void Client::refuse_p2p_watch(Snowflake session_id) {
    // The engine refuses from a thread of its own. The refusal takes its turn on the
    // strand with the share's other refusals, under their one bound.
    on_strand([session_id](Client& self) { refuse_share_viewer(self.shared_from_this(), session_id); });
}

void Client::release_voice() {
    auto room = media_.release_voice();
    if (room) {
        if (auto* external = std::get_if<ExternalVoiceRoom>(&room->value)) {
            if (external->engine) external->engine->close(external->room_id);
            room.reset();
        } else {
            (void)base::spawn_detached(executor_, close_voice_room(std::move(room)), "client_core::voice",
                                       "closing the voice room");
        }
    }
    AudioEnginePtr engine = media_.release_engine();
    engine.reset();
}

}  // namespace oru::client_core
