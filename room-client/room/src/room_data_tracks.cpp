// The room's data tracks: the local and remote managers it builds when it connects,
// the two tasks that carry their outputs to the server, the data channel and the
// program, and the engine events that feed them.

#include "oru/room/room/room.hpp"
#include "room_log.hpp"

#include "oru/room/room/data_track_transport.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace dt = data_track;
namespace re = rtc_engine;
namespace rq = proto::signal_request;

const std::shared_ptr<spdlog::logger>& session_log() {
    static const auto log = base::logger("rtc_engine::rtc_session");
    return log;
}

// A signalling output on its way to the server.
struct HeldSignal {
    proto::SignalRequest request;
    // A publish request: the data-track channel is opened first, so that the track's
    // frames have somewhere to go once the server accepts it.
    bool opens_channel = false;
};

// Sends the held signalling outputs one at a time, in the order they came, each once
// no reconnect runs; an engine that has closed swallows them.
asio::awaitable<void> send_held_signals(std::shared_ptr<DataTrackTransport> transport,
                                        dt::QueueReceiver<HeldSignal> held) {
    for (;;) {
        auto next = co_await held.receive();
        if (!next) co_return;
        if (next->opens_channel) {
            auto opening = transport->open_data_track_channel();
            if (auto opened = co_await std::move(opening); !opened && !transport->closed())
                session_log()->error("Failed to open data track publish transport: {}", opened.error().text());
        }
        auto gate = co_await transport->wait_for_reconnect_gate();
        if (!gate) continue;
        auto sending = transport->send_signal(std::move(next->request));
        co_await std::move(sending);
    }
}

// Hands a signalling output to the sender, waiting for room among the held ones.
asio::awaitable<void> hold(const dt::QueueSender<HeldSignal>& held, HeldSignal signal) {
    auto holding = held.send(std::move(signal));
    (void)co_await std::move(holding);
}

asio::awaitable<void> read_local_outputs(std::shared_ptr<DataTrackTransport> transport,
                                         dt::QueueReceiver<dt::LocalDataTrackOutput> outputs,
                                         dt::QueueSender<HeldSignal> held) {
    for (;;) {
        auto next = co_await outputs.receive();
        if (!next) co_return;
        if (auto* publish = std::get_if<dt::local_output::SfuPublishRequest>(&*next)) {
            HeldSignal signal{{}, true};
            signal.request.message.emplace<rq::PublishDataTrack>(dt::publish_request_to_proto(publish->fields));
            co_await hold(held, std::move(signal));
        } else if (auto* unpublish = std::get_if<dt::local_output::SfuUnpublishRequest>(&*next)) {
            HeldSignal signal;
            signal.request.message.emplace<rq::UnpublishDataTrack>(
                proto::UnpublishDataTrackRequest{unpublish->handle.value});
            co_await hold(held, std::move(signal));
        } else {
            auto& packets = std::get<dt::local_output::PacketsAvailable>(*next).packets;
            if (!packets.empty()) transport->enqueue_frame(std::move(packets));
        }
    }
}

asio::awaitable<void> read_remote_outputs(std::shared_ptr<EventDispatcher> dispatcher,
                                          dt::QueueReceiver<dt::RemoteDataTrackOutput> outputs,
                                          dt::QueueSender<HeldSignal> held) {
    for (;;) {
        auto next = co_await outputs.receive();
        if (!next) co_return;
        if (auto* update = std::get_if<dt::remote_output::SfuUpdateSubscription>(&*next)) {
            proto::UpdateDataSubscription subscription;
            subscription.updates.push_back(proto::Update{update->sid.text, update->subscribe, std::nullopt});
            HeldSignal signal;
            signal.request.message.emplace<rq::UpdateDataSubscription>(std::move(subscription));
            co_await hold(held, std::move(signal));
        } else if (auto* published = std::get_if<dt::remote_output::TrackPublished>(&*next)) {
            room_dispatch_event(*dispatcher, RoomEvent{ev::RemoteDataTrackPublished{std::move(published->track)}});
        } else {
            auto& gone = std::get<dt::remote_output::TrackUnpublished>(*next);
            room_dispatch_event(*dispatcher, RoomEvent{ev::RemoteDataTrackUnpublished{std::move(gone.sid.text)}});
        }
    }
}

class EngineDataTrackTransport final : public DataTrackTransport {
public:
    explicit EngineDataTrackTransport(std::weak_ptr<re::RtcEngine> engine) : engine_(std::move(engine)) {}

    asio::awaitable<std::expected<base::AsyncRwLock::ReadGuard, re::EngineError>> wait_for_reconnect_gate() override {
        auto engine = engine_.lock();
        if (!engine) co_return std::unexpected(re::EngineError::connection("engine is closed"));
        co_return co_await engine->wait_for_reconnect_gate();
    }

    asio::awaitable<std::expected<void, re::EngineError>> open_data_track_channel() override {
        std::shared_ptr<re::RtcSession> session;
        {
            auto gate = co_await wait_for_reconnect_gate();
            if (!gate) co_return std::unexpected(std::move(gate.error()));
            if (auto engine = engine_.lock()) session = engine->session();
        }
        if (!session) co_return std::unexpected(re::EngineError::connection("engine is closed"));
        co_return co_await re::ensure_publisher_channel(session, session->data_track_dc);
    }

    asio::awaitable<void> send_signal(proto::SignalRequest request) override {
        auto engine = engine_.lock();
        if (!engine) co_return;
        auto sending = engine->send_request_direct(std::move(request));
        co_await std::move(sending);
    }

    void enqueue_frame(std::vector<std::vector<std::uint8_t>> packets) override {
        auto engine = engine_.lock();
        if (!engine || engine->closed()) return;
        if (auto session = engine->session())
            re::dc_sender_enqueue_logged(*session->data_track_queue, std::move(packets));
    }

    bool closed() const override {
        auto engine = engine_.lock();
        return !engine || engine->closed();
    }

private:
    std::weak_ptr<re::RtcEngine> engine_;
};

}  // namespace

std::shared_ptr<DataTrackTransport> engine_data_track_transport(std::weak_ptr<re::RtcEngine> engine) {
    return std::make_shared<EngineDataTrackTransport>(std::move(engine));
}

asio::awaitable<void> local_data_track_output_task(std::shared_ptr<DataTrackTransport> transport,
                                                   dt::QueueReceiver<dt::LocalDataTrackOutput> outputs) {
    using namespace asio::experimental::awaitable_operators;
    auto [held_tx, held_rx] = dt::make_queue<HeldSignal>(dt::kManagerQueueCapacity);
    // The reader's end of the held queue goes with it, so the sender ends after it.
    auto reading = read_local_outputs(transport, std::move(outputs), std::move(held_tx));
    auto sending = send_held_signals(transport, std::move(held_rx));
    co_await (std::move(reading) && std::move(sending));
}

asio::awaitable<void> remote_data_track_output_task(std::shared_ptr<DataTrackTransport> transport,
                                                    std::shared_ptr<EventDispatcher> dispatcher,
                                                    dt::QueueReceiver<dt::RemoteDataTrackOutput> outputs) {
    using namespace asio::experimental::awaitable_operators;
    auto [held_tx, held_rx] = dt::make_queue<HeldSignal>(dt::kManagerQueueCapacity);
    auto reading = read_remote_outputs(std::move(dispatcher), std::move(outputs), std::move(held_tx));
    auto sending = send_held_signals(std::move(transport), std::move(held_rx));
    co_await (std::move(reading) && std::move(sending));
}

void Room::start_data_tracks(std::vector<proto::ParticipantInfo> others) {
    // Data tracks are sealed only when the room's data is: under the media-only option
    // their frames go in the clear, as the peers in such a room send and read them.
    std::shared_ptr<dt::EncryptionProvider> encryption;
    std::shared_ptr<dt::DecryptionProvider> decryption;
    if (e2ee_ && e2ee_->data_channel_encryption_enabled()) {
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
    auto transport = engine_data_track_transport(engine_);
    start(local_data_track_output_task(transport, std::move(local.outputs)), "data-track publish transport");
    start(dt::data_track_remote_task(std::move(remote.manager)), "remote data-track manager");
    start(remote_data_track_output_task(std::move(transport), dispatcher_, std::move(remote.outputs)),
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
    // still lists: its tracks end for their subscribers. The departures go first, as an
    // update of their own: within one update a track another record names stays with
    // the member the table holds it under, and then ends with that member's departure,
    // so a renamed member's tracks (or one that moves to another member) would end and
    // never be announced again.
    // A departure also takes the place of what the same batch listed earlier under that
    // identity (a member renamed away and back in one batch): read from the last record
    // back, a record is kept only when no departure of its identity comes after it.
    std::vector<proto::ParticipantInfo> departed;
    std::vector<proto::ParticipantInfo> present;
    std::set<std::string, std::less<>> departs_later;
    for (auto participant = participants.rbegin(); participant != participants.rend(); ++participant) {
        if (participant->state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected)) {
            departs_later.insert(participant->identity);
            participant->data_tracks.clear();
            departed.push_back(std::move(*participant));
        } else if (!departs_later.contains(participant->identity)) {
            present.push_back(std::move(*participant));
        }
    }
    std::ranges::reverse(departed);
    std::ranges::reverse(present);
    for (auto* batch : {&departed, &present}) {
        if (batch->empty()) continue;
        auto updates = dt::data_track_remote_updates_from_participants(*batch, skip);
        if (!updates) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::err,
                            "failed to read the data tracks of a participant update: {}",
                            base::peer_text(updates.error().message));
            return;
        }
        (void)dt::data_track_send_input(remote_tracks_->sender(),
                                        dt::RemoteDataTrackInput{dt::SfuPublicationUpdates{std::move(*updates)}});
    }
}

void Room::end_data_tracks_of(const std::vector<std::string>& identities) {
    if (identities.empty()) return;
    std::vector<proto::ParticipantInfo> gone(identities.size());
    for (std::size_t i = 0; i < identities.size(); ++i) gone[i].identity = identities[i];
    forward_publication_updates(std::move(gone), std::nullopt);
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

asio::awaitable<void> Room::join_room_tasks(rtc_engine::CloseDeadline deadline) {
    std::vector<RoomTask> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks = std::exchange(room_tasks_, {});
    }
    // Each task waits up to the deadline, and one still running then is cancelled. The
    // cancelled ones share one short grace past the deadline to end, not one each: with
    // many tasks a grace per task would add up to seconds past the close's bound.
    constexpr std::chrono::milliseconds grace{200};
    const auto grace_end = deadline + grace;
    for (auto& [task, what] : tasks) {
        const auto bound = std::min(options_.timings.close_task_bound, rtc_engine::close_time_left(deadline));
        auto ended = co_await task.join_for(bound);
        if (ended || ended.error().kind != base::TaskError::Kind::timed_out) continue;
        task.cancel();
        const auto after_cancel = std::min(options_.timings.close_task_bound, rtc_engine::close_time_left(grace_end));
        auto stopped = co_await task.join_for(after_cancel);
        if (!stopped && stopped.error().kind == base::TaskError::Kind::timed_out)
            room_log()->warn("the {} did not end within {} ms of its cancel; left behind", what, after_cancel.count());
        else
            room_log()->warn("the {} did not end within {} ms of the close; cancelled", what, bound.count());
    }
}

asio::awaitable<dt::PublishResult> Room::publish_data_track(dt::DataTrackOptions options) {
    if (!local_tracks_) co_return std::unexpected(dt::PublishError{dt::PublishError::Kind::disconnected, {}, {}});
    auto publishing = dt::publish_data_track(*local_tracks_, std::move(options), options_.timings.publish_timeout);
    co_return co_await std::move(publishing);
}

asio::awaitable<std::vector<std::shared_ptr<const dt::DataTrackInfo>>> Room::data_tracks_for_sync() {
    using namespace asio::experimental::awaitable_operators;
    const auto limit = options_.data_track_query_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto querying = published_data_tracks();
    auto first = co_await (std::move(querying) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    room_log()->warn("the published data tracks were not listed within {} ms; the state sync goes without them",
                     limit.count());
    co_return std::vector<std::shared_ptr<const dt::DataTrackInfo>>{};
}

asio::awaitable<std::vector<std::shared_ptr<const dt::DataTrackInfo>>> Room::published_data_tracks() {
    if (!local_tracks_) co_return std::vector<std::shared_ptr<const dt::DataTrackInfo>>{};
    auto querying = dt::query_published_data_tracks(*local_tracks_);
    co_return co_await std::move(querying);
}

}  // namespace oru::room::room
