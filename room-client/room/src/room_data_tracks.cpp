// The room's data tracks: the local and remote managers it builds when it connects,
// the two tasks that carry their outputs to the server, the data channel and the
// program, and the engine events that feed them.

#include "oru/room/room/room.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include <utility>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace dt = data_track;
namespace re = rtc_engine;
namespace rq = proto::signal_request;

const std::shared_ptr<spdlog::logger>& room_log() {
    static const auto log = base::logger("room");
    return log;
}

const std::shared_ptr<spdlog::logger>& session_log() {
    static const auto log = base::logger("rtc_engine::rtc_session");
    return log;
}

asio::awaitable<void> send_signal(const std::shared_ptr<re::RtcEngine>& engine, proto::SignalRequest request) {
    auto sending = engine->send_request_direct(std::move(request));
    co_await std::move(sending);
}

// The local manager's outputs, one at a time: publish and unpublish requests to the
// server, a frame's packets to the session's data-track channel. An engine that has
// gone swallows them.
asio::awaitable<void> local_data_track_output_task(std::weak_ptr<re::RtcEngine> weak,
                                                   dt::QueueReceiver<dt::LocalDataTrackOutput> outputs) {
    for (;;) {
        auto next = co_await outputs.receive();
        if (!next) co_return;
        auto engine = weak.lock();
        if (!engine || engine->closed()) continue;
        auto session = engine->session();
        if (!session) continue;
        if (auto* publish = std::get_if<dt::local_output::SfuPublishRequest>(&*next)) {
            // The frames go on the data-track channel: that is the one to wait for.
            auto ensuring = re::ensure_publisher_channel(session, session->data_track_dc);
            if (auto ready = co_await std::move(ensuring); !ready)
                session_log()->error("Failed to open data track publish transport: {}", ready.error().text());
            proto::SignalRequest request;
            request.message.emplace<rq::PublishDataTrack>(dt::publish_request_to_proto(publish->fields));
            co_await send_signal(engine, std::move(request));
        } else if (auto* unpublish = std::get_if<dt::local_output::SfuUnpublishRequest>(&*next)) {
            proto::SignalRequest request;
            request.message.emplace<rq::UnpublishDataTrack>(proto::UnpublishDataTrackRequest{unpublish->handle.value});
            co_await send_signal(engine, std::move(request));
        } else {
            auto& packets = std::get<dt::local_output::PacketsAvailable>(*next).packets;
            if (!packets.empty()) re::dc_sender_enqueue_logged(*session->data_track_queue, std::move(packets));
        }
    }
}

// The remote manager's outputs: subscription changes to the server, and the coming
// and going of remote data tracks to the program.
asio::awaitable<void> remote_data_track_output_task(std::weak_ptr<re::RtcEngine> weak,
                                                    std::shared_ptr<EventDispatcher> dispatcher,
                                                    dt::QueueReceiver<dt::RemoteDataTrackOutput> outputs) {
    for (;;) {
        auto next = co_await outputs.receive();
        if (!next) co_return;
        if (auto* update = std::get_if<dt::remote_output::SfuUpdateSubscription>(&*next)) {
            auto engine = weak.lock();
            if (!engine || engine->closed()) continue;
            proto::UpdateDataSubscription subscription;
            subscription.updates.push_back(proto::Update{update->sid.text, update->subscribe, std::nullopt});
            proto::SignalRequest request;
            request.message.emplace<rq::UpdateDataSubscription>(std::move(subscription));
            co_await send_signal(engine, std::move(request));
        } else if (auto* published = std::get_if<dt::remote_output::TrackPublished>(&*next)) {
            room_dispatch_event(*dispatcher, RoomEvent{ev::RemoteDataTrackPublished{std::move(published->track)}});
        } else {
            auto& gone = std::get<dt::remote_output::TrackUnpublished>(*next);
            room_dispatch_event(*dispatcher, RoomEvent{ev::RemoteDataTrackUnpublished{std::move(gone.sid.text)}});
        }
    }
}

}  // namespace

void Room::start_data_tracks(std::vector<proto::ParticipantInfo> others) {
    // Data tracks are sealed through the room's encryption manager when it has settings.
    std::shared_ptr<dt::EncryptionProvider> encryption;
    std::shared_ptr<dt::DecryptionProvider> decryption;
    if (e2ee_ && e2ee_->enabled()) {
        encryption = std::make_shared<DataTrackEncryptionProvider>(e2ee_, local_.state->identity);
        decryption = std::make_shared<DataTrackDecryptionProvider>(e2ee_);
    }
    auto local = dt::data_track_local_manager_new(std::move(encryption));
    local_tracks_.emplace(std::move(local.input));
    auto remote = dt::data_track_remote_manager_new(std::move(decryption));
    remote_tracks_.emplace(std::move(remote.handle));
    // Each manager before the task that reads its outputs: that one ends after it.
    std::vector<RoomTask> tasks;
    auto start = [&](asio::awaitable<void> task, std::string what) {
        auto handle = base::spawn_detached(executor_, std::move(task), "room", what);
        tasks.push_back(RoomTask{std::move(handle), std::move(what)});
    };
    start(dt::data_track_local_manager_run(std::move(local.manager)), "local data-track manager");
    start(local_data_track_output_task(engine_, std::move(local.outputs)), "data-track publish transport");
    start(dt::data_track_remote_task(std::move(remote.manager)), "remote data-track manager");
    start(remote_data_track_output_task(engine_, dispatcher_, std::move(remote.outputs)),
          "data-track subscribe transport");
    {
        std::lock_guard lock(mutex_);
        room_tasks_ = std::move(tasks);
    }
    // The first publication update of a connection: everyone the join named.
    forward_publication_updates(std::move(others), std::nullopt);
}

void Room::forward_publication_updates(std::vector<proto::ParticipantInfo> participants,
                                       const std::optional<std::string>& skip) {
    if (!remote_tracks_) return;
    // A participant that left publishes nothing any more, whatever its last record
    // still lists: its tracks end for their subscribers.
    for (auto& participant : participants)
        if (participant.state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected))
            participant.data_tracks.clear();
    auto updates = dt::data_track_remote_updates_from_participants(participants, skip);
    if (!updates) {
        ORU_LOG_LIMITED(room_log(), spdlog::level::err, "failed to read the data tracks of a participant update: {}",
                        base::peer_text(updates.error().message));
        return;
    }
    (void)dt::data_track_send_input(remote_tracks_->sender(),
                                    dt::RemoteDataTrackInput{dt::SfuPublicationUpdates{std::move(*updates)}});
}

bool Room::on_data_track_event(re::EngineEvent& event) {
    if (auto* local = std::get_if<re::se::LocalDataTrackInput>(&event.value)) {
        if (local_tracks_) (void)dt::data_track_manager_input(*local_tracks_, std::move(local->input));
        return true;
    }
    if (auto* remote = std::get_if<re::se::RemoteDataTrackInput>(&event.value)) {
        if (remote_tracks_) (void)dt::data_track_send_input(remote_tracks_->sender(), std::move(remote->input));
        return true;
    }
    return false;
}

void Room::data_tracks_restarted() {
    if (local_tracks_) (void)dt::data_track_manager_input(*local_tracks_, dt::local_input::RepublishTracks{});
    if (remote_tracks_)
        (void)dt::data_track_send_input(remote_tracks_->sender(),
                                        dt::RemoteDataTrackInput{dt::remote_input::ResendSubscriptionUpdates{}});
}

void Room::stop_data_tracks() {
    if (local_tracks_) (void)dt::data_track_manager_input(*local_tracks_, dt::local_input::Shutdown{});
    if (remote_tracks_)
        (void)dt::data_track_send_input(remote_tracks_->sender(),
                                        dt::RemoteDataTrackInput{dt::remote_input::Shutdown{}});
}

asio::awaitable<void> Room::join_room_tasks() {
    std::vector<RoomTask> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks = std::exchange(room_tasks_, {});
    }
    const auto bound = options_.timings.close_task_bound;
    for (auto& [task, what] : tasks) {
        auto joining = base::join_or_cancel(std::move(task), bound);
        if (!co_await std::move(joining))
            room_log()->warn("the {} did not end within {} ms of the close; cancelled", what, bound.count());
    }
}

asio::awaitable<dt::PublishResult> Room::publish_data_track(dt::DataTrackOptions options) {
    if (!local_tracks_) co_return std::unexpected(dt::PublishError{dt::PublishError::Kind::disconnected, {}, {}});
    auto publishing = dt::publish_data_track(*local_tracks_, std::move(options), options_.timings.publish_timeout);
    co_return co_await std::move(publishing);
}

asio::awaitable<std::vector<std::shared_ptr<const dt::DataTrackInfo>>> Room::published_data_tracks() {
    if (!local_tracks_) co_return std::vector<std::shared_ptr<const dt::DataTrackInfo>>{};
    auto querying = dt::query_published_data_tracks(*local_tracks_);
    co_return co_await std::move(querying);
}

}  // namespace oru::room::room
