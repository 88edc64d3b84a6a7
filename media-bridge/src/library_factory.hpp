// The library's peer connection factory, made with task queues that keep the
// program's own scheduling class.
#pragma once

#include <memory>

#include "api/audio/audio_mixer.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/field_trials_view.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/thread.h"
#include "thread_class.hpp"

namespace oru::media_bridge {

// Task queues whose threads run in the ordinary time-sharing class. The library's
// own queues put every thread they start in a real-time class whenever the process
// may use one (run as root, or by a user with a real-time allowance): a software
// encoder or decoder looping there holds its core against everything else in the
// session — the window, the sound server, other programs — and on a machine with few
// cores freezes it. Only the audio engine's own thread asks for real time, through
// the session's real-time service, within the limits that service sets.
[[nodiscard]] std::unique_ptr<webrtc::TaskQueueFactory> make_ordinary_task_queue_factory();

// What the library's one-call factory makes from the same parts, with the queues
// above in place of its own.
struct LibraryFactoryParts {
    rtc::Thread* network_thread = nullptr;
    rtc::Thread* worker_thread = nullptr;
    rtc::Thread* signaling_thread = nullptr;
    rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device;
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> audio_encoders;
    rtc::scoped_refptr<webrtc::AudioDecoderFactory> audio_decoders;
    std::unique_ptr<webrtc::VideoEncoderFactory> video_encoders;
    std::unique_ptr<webrtc::VideoDecoderFactory> video_decoders;
    rtc::scoped_refptr<webrtc::AudioMixer> audio_mixer;            // the library's when null
    rtc::scoped_refptr<webrtc::AudioProcessing> audio_processing;  // the library's when null
    std::unique_ptr<webrtc::FieldTrialsView> field_trials;         // the process-wide ones when null
    // The queues, when the caller made them already (an audio device that needs one
    // before the factory exists); made here otherwise.
    std::unique_ptr<webrtc::TaskQueueFactory> task_queues;
};
[[nodiscard]] rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> create_library_factory(
    LibraryFactoryParts parts);

}  // namespace oru::media_bridge
