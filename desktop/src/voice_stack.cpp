// The voice side of a client: the audio engine on the machine's devices, the device
// list, the effect player, the voice session whose rooms run on the WebRTC runtime,
// the direct-call driver beside it, and the wake-ups after sleep or a network change
// that hurry a waiting rejoin.

#include "oru/desktop/audio_engine.hpp"

#include <cstdlib>

#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/desktop/system_wake.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/driver.hpp"
#include "oru/media_engine/video/camera_engine.hpp"
#include "oru/media_engine/voice/voice_room.hpp"

namespace oru::desktop {

namespace cc = oru::client_core;

void install_voice_stack(cc::ClientHooks& hooks) {
    hooks.start_audio_engine = media_engine_starter();
    hooks.list_audio_devices = &list_machine_audio_devices;
    hooks.play_effect_once = &play_effect_on_own_thread;
    hooks.make_direct_voice_driver = &media_engine::direct::make_direct_voice_driver;
    hooks.make_p2p_driver = &media_engine::p2p::make_p2p_media;
    auto session = std::make_shared<cc::VoiceSession>(media_engine::voice::runtime_voice_room_connector());
    hooks.voice_backend = session;
    // The camera beside the voice session. Test hosts alone set the folder whose files
    // stand for test cameras.
    if (const char* folder = std::getenv("ORU_TEST_CAMERA_FOLDER"); folder && *folder)
        media_engine::video::use_test_camera_folder(folder);
    session->set_camera(std::make_shared<cc::CameraCore>(media_engine::video::make_camera_engine()));
    session->set_share(std::make_shared<cc::VoiceShare>(*session, media_engine::voice::make_room_share_media()));
    std::weak_ptr<cc::VoiceSession> weak = session;
    // Lives as long as the hooks that reach the session (the client keeps them).
    std::shared_ptr<SystemWakeWatch> wake = SystemWakeWatch::start([weak](std::string_view) {
        if (auto s = weak.lock()) s->wake_rejoin();
    });
    hooks.leave_voice_channel = [weak, wake](cc::ClientPtr client) -> boost::asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->leave_voice_channel(std::move(client));
    };
    hooks.voice_status = [weak](cc::ClientPtr client) -> model::VoiceStatus {
        if (auto s = weak.lock()) return s->voice_snapshot(client);
        return {};
    };
}

}  // namespace oru::desktop
