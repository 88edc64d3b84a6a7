#include "oru/desktop/bridge_effects.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "oru/desktop/inline_view.hpp"
#include "oru/json/value.hpp"

namespace oru::desktop {

namespace cc = client_core;

TrayChecks tray_checks_for_voice(const model::VoiceStatus& voice) {
    return {voice.self_mute && !voice.self_deaf, voice.self_deaf};
}

void connect_viewer_surfaces(BridgeSurfaces& s, std::shared_ptr<Viewers> viewers,
                             std::function<std::optional<model::Snowflake>()> signed_in_user) {
    s.close_viewer = [viewers](model::Snowflake user) {
        if (auto host = viewers->host()) (void)host->close(user.value);  // none open is no error
    };
    s.release_inline_stream = [viewers](model::Snowflake user) {
        if (const auto& tiles = viewers->inline_view()) tiles->release_stream(user);
    };
    s.signed_in_user = std::move(signed_in_user);
    s.remove_own_camera_tile = [viewers](model::Snowflake user) {
        const auto& tiles = viewers->inline_view();
        if (!tiles) return;
        const VideoKey key{user, true};
        // Looked for under the view's lock, taken away after it (removing takes it).
        const bool own = tiles->with_shared([&](const InlineShared& shared) {
            return std::ranges::any_of(shared.sources,
                                       [&](const InlineSource& source) { return source.key == key && source.mirror; });
        });
        if (own) tiles->remove(key);
    };
    s.hide_inline_view = [viewers] {
        if (const auto& tiles = viewers->inline_view()) tiles->hide();
    };
}

void apply_event_side_effects(const cc::ClientEvent& event, const BridgeSurfaces& s) {
    switch (event.kind) {
        case cc::ClientEventKind::watching:
            if (const auto* f = std::get_if<cc::UserFlag>(&event.payload); f && !f->value) {
                if (s.close_viewer) s.close_viewer(f->user_id);
                if (s.release_inline_stream) s.release_inline_stream(f->user_id);
            }
            break;
        case cc::ClientEventKind::cameraState:
            if (const auto* raw = std::get_if<cc::RawJson>(&event.payload); raw && s.remove_own_camera_tile) {
                auto state = json::Value::parse(raw->text);
                auto flag = [&](std::string_view key) {
                    const json::Value* v = state && state->is_object() ? state->find(key) : nullptr;
                    return v && v->kind() == json::Value::Kind::boolean && v->as_bool();
                };
                if (state && state->is_object() && !flag("on") && !flag("preview")) {
                    if (auto me = s.signed_in_user ? s.signed_in_user() : std::nullopt) s.remove_own_camera_tile(*me);
                }
            }
            break;
        case cc::ClientEventKind::connection:
            // Offline is where every sign-out ends, whoever decided it; a dropped
            // gateway reconnects through other states.
            if (const auto* c = std::get_if<model::ConnectionStatus>(&event.payload);
                c && c->state == model::GatewayConnectionState::offline && s.hide_inline_view)
                s.hide_inline_view();
            break;
        case cc::ClientEventKind::gateway:
            if (const auto* e = std::get_if<model::Event>(&event.payload);
                e && model::event_kind(*e) == model::EventKind::channelUpdate && s.rename_channel) {
                const auto& channel = std::get<static_cast<std::size_t>(model::EventKind::channelUpdate)>(*e);
                s.rename_channel(channel.id, channel.name);
            }
            break;
        case cc::ClientEventKind::readState:
            if (const auto* r = std::get_if<model::ReadState>(&event.payload);
                r && r->unread_count == 0 && r->mention_count == 0 && s.remove_notifications)
                s.remove_notifications(std::to_string(r->channel_id.value));
            break;
        case cc::ClientEventKind::voice:
            if (const auto* v = std::get_if<model::VoiceStatus>(&event.payload)) {
                if (s.overlay) s.overlay->voice_update(*v);
                if (s.set_tray_checks) s.set_tray_checks(tray_checks_for_voice(*v));
                if (s.tray_voice) s.tray_voice(*v);
            }
            break;
        case cc::ClientEventKind::speaking:
            if (const auto* f = std::get_if<cc::UserFlag>(&event.payload)) {
                if (s.overlay) s.overlay->send_overlay_speaking(f->user_id, f->value);
                if (s.tray_speaking) s.tray_speaking(f->user_id, f->value);
            }
            break;
        case cc::ClientEventKind::notification:
            if (const auto* n = std::get_if<cc::DesktopNotification>(&event.payload); n && s.notify_when_away)
                s.notify_when_away(*n);
            break;
        default: break;
    }
}

}  // namespace oru::desktop
