/*
 * Assembles a peer connection factory from the caller's parts and fills the gaps with defaults.
 * The task queues made here come from the library's default factory, but each one first runs a
 * task that moves its own thread to the ordinary scheduling class. create_library_factory sets up
 * queues and field trials first, as the event log and the media engine borrow raw pointers to
 * them, and hands everything over in its last step.
 */
#include "library_factory.hpp"

#include <pthread.h>
#include <sched.h>

#include <utility>

#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "call/call_factory.h"
#include "media/engine/webrtc_media_engine.h"

namespace oru::media_bridge {

namespace {

class OrdinaryTaskQueueFactory final : public webrtc::TaskQueueFactory {
public:
    OrdinaryTaskQueueFactory() : queues_(webrtc::CreateDefaultTaskQueueFactory()) {}

    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                     Priority priority) const override {
        auto queue = queues_->CreateTaskQueue(name, priority);
        // The queue's thread has set its class before it runs its first task, and this
        // task is first: nothing its creator posts runs before it.
        queue->PostTask([] { make_this_thread_ordinary(); });
        return queue;
    }

private:
    std::unique_ptr<webrtc::TaskQueueFactory> queues_;
};

}  // namespace

void make_this_thread_ordinary() {
    // Zero-initialised because SCHED_OTHER takes no priority but 0 on Linux. The call acts on the
    // calling thread alone, which is why it has to run as a task on the queue it is meant for.
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
}

std::unique_ptr<webrtc::TaskQueueFactory> make_ordinary_task_queue_factory() {
    return std::make_unique<OrdinaryTaskQueueFactory>();
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> create_library_factory(LibraryFactoryParts parts) {
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = parts.network_thread;
    dependencies.worker_thread = parts.worker_thread;
    dependencies.signaling_thread = parts.signaling_thread;
    // Queues the caller brings are used as they are, without the wrapper that changes the
    // scheduling class.
    dependencies.task_queue_factory =
        parts.task_queues ? std::move(parts.task_queues) : make_ordinary_task_queue_factory();
    dependencies.call_factory = webrtc::CreateCallFactory();
    // Needs task_queue_factory to be set already. The borrowed pointer stays good when
    // dependencies is moved below, since moving a unique_ptr leaves the object where it is.
    dependencies.event_log_factory =
        std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
    dependencies.trials =
        parts.field_trials ? std::move(parts.field_trials) : std::make_unique<webrtc::FieldTrialBasedConfig>();
    // The sockets come from the network thread's own socket server; without that thread the field
    // keeps its default.
    if (parts.network_thread) dependencies.socket_factory = parts.network_thread->socketserver();

    cricket::MediaEngineDependencies media;
    media.task_queue_factory = dependencies.task_queue_factory.get();
    media.adm = std::move(parts.audio_device);
    media.audio_encoder_factory = std::move(parts.audio_encoders);
    media.audio_decoder_factory = std::move(parts.audio_decoders);
    media.audio_processing =
        parts.audio_processing ? std::move(parts.audio_processing) : webrtc::AudioProcessingBuilder().Create();
    // May be null, unlike audio processing, for which a default is built just above.
    media.audio_mixer = std::move(parts.audio_mixer);
    media.video_encoder_factory = std::move(parts.video_encoders);
    media.video_decoder_factory = std::move(parts.video_decoders);
    media.trials = dependencies.trials.get();
    // Must come before dependencies is moved from, because the engine's queues and trials are
    // borrowed from it.
    dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
    return webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
}

}  // namespace oru::media_bridge
