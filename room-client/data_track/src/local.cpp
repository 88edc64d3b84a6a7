// The local data-track manager, its track tasks and the publish operation.

#include "oru/room/data_track/local.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace oru::room::data_track {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& local_manager_log() {
    static const auto logger = base::logger("data_track::local::manager");
    return logger;
}

// For the kinds that carry neither a schema reason nor a message; invalid_schema and internal
// errors are built by hand where they arise.
PublishError publish_error(PublishError::Kind kind) { return PublishError{kind, {}, {}}; }

}  // namespace

std::string_view push_fault_text(PushFault fault) {
    switch (fault) {
        case PushFault::full: return queue_fault_text(QueueFault::full);
        case PushFault::closed: return queue_fault_text(QueueFault::closed);
        case PushFault::too_large: break;
    }
    return "frame too large";
}

// Queues a frame for the track task without waiting. A refused frame travels back inside the
// Refusal, so the caller can retry or reuse it. Size is tested before the queue, so an oversized
// frame reports too_large even when the queue is full or closed.
std::expected<void, Refused<DataTrackFrame, PushFault>> LocalDataTrack::try_push(DataTrackFrame frame) const {
    using Refusal = Refused<DataTrackFrame, PushFault>;
    Extensions extensions;
    extensions.user_timestamp = frame.user_timestamp;
    // Only the presence of the extension counts here, because it lengthens the header of each
    // packet; the real key index and iv are filled in once the frame is encrypted. With a user
    // timestamp as well, the header is 40 bytes instead of 12.
    if (inner_->encrypted) extensions.e2ee = E2eeExt{};
    const auto most = data_track_max_frame_payload(extensions);
    const auto added = inner_->encryption_added_bytes;
    // The payload limit is lowered by what encryption may add. Both values are unsigned, so the
    // comparison keeps the subtraction from wrapping to a huge limit when the provider adds more
    // than a frame can hold.
    if (frame.payload.size() > (most > added ? most - added : 0))
        return std::unexpected(Refusal{PushFault::too_large, std::move(frame)});
    auto queued = inner_->frames.try_send(std::move(frame));
    if (!queued)
        return std::unexpected(Refusal{queued.error().fault == QueueFault::full ? PushFault::full : PushFault::closed,
                                       std::move(queued.error().value)});
    return {};
}

// The sender lives in a shared guard, so shutdown is tied to the last owner of that guard and not
// to one particular input object.
LocalManagerInput::LocalManagerInput(base::ChannelSender<LocalDataTrackInput> sender)
    : guard_(std::make_shared<Guard>(std::move(sender))) {}

// Runs when the last owner lets go. The result is ignored because a manager that has already ended
// has closed its receiver and needs no notice.
LocalManagerInput::Guard::~Guard() { (void)sender.send(local_input::Shutdown{}); }

[[nodiscard]] std::expected<void, InputError> data_track_manager_input(const LocalManagerInput& input,
                                                                       LocalDataTrackInput event) {
    if (!input.sender().send(std::move(event)))
        return std::unexpected(InputError{"Failed to handle input event", QueueFault::closed});
    return {};
}

// Checks that the schema encoding fits the frame encoding, before a handle is spent or the server
// is asked. A schema without a frame encoding is refused; neither of the two is fine.
[[nodiscard]] std::expected<void, InvalidSchemaReason> data_track_check_encodings(const DataTrackOptions& options) {
    using F = FrameEncodingKind;
    using S = SchemaEncodingKind;
    const auto& schema = options.schema;
    if (!options.frame_encoding) {
        if (schema) return std::unexpected(InvalidSchemaReason::missing_frame_encoding);
        return {};
    }
    const auto frame = options.frame_encoding->kind;
    // For frame encodings that cannot do without a schema: a missing one and one of the wrong kind
    // give different reasons. For example, cdr with a protobuf schema is incompatible, while cdr
    // with no schema is missing_schema_id.
    auto needs = [&](std::initializer_list<S> allowed) -> std::expected<void, InvalidSchemaReason> {
        if (!schema) return std::unexpected(InvalidSchemaReason::missing_schema_id);
        for (auto kind : allowed)
            if (schema->encoding.kind == kind) return {};
        return std::unexpected(InvalidSchemaReason::incompatible);
    };
    switch (frame) {
        case F::ros1: return needs({S::ros1_msg});
        case F::cdr: return needs({S::ros2_msg, S::ros2_idl, S::omg_idl});
        case F::protobuf: return needs({S::protobuf});
        case F::flatbuffer: return needs({S::flatbuffer});
        // These two take no schema at all, so even one of a known kind is refused.
        case F::cbor:
        case F::msgpack:
            if (schema) return std::unexpected(InvalidSchemaReason::incompatible);
            return {};
        // Here the schema is optional, but if present it must be json_schema.
        case F::json:
            if (schema && schema->encoding.kind != S::json_schema)
                return std::unexpected(InvalidSchemaReason::incompatible);
            return {};
        // Nothing is known about how these pair up, so they pass with or without a schema.
        case F::other:
        case F::custom: return {};
    }
    return {};
}

// Builds the manager and both of its ends without starting it; the caller has to run
// data_track_local_manager_run. The manager keeps two senders to its own input: one is copied into
// track tasks, the other is shared and handed to forwarders as a weak pointer. Braced initialisers
// are evaluated left to right, and the original sender is moved into the returned input only after
// both copies exist.
LocalManagerParts data_track_local_manager_new(std::shared_ptr<EncryptionProvider> encryption) {
    auto [input_tx, input_rx] = base::make_channel<LocalDataTrackInput>();
    auto [output_tx, output_rx] = make_queue<LocalDataTrackOutput>(kManagerQueueCapacity);
    auto manager = std::make_unique<LocalDataTrackManager>(
        LocalDataTrackManager{input_tx,
                              std::make_shared<const base::ChannelSender<LocalDataTrackInput>>(input_tx),
                              std::move(input_rx),
                              std::move(output_tx),
                              {},
                              {},
                              std::move(encryption),
                              0});
    return LocalManagerParts{std::move(manager), LocalManagerInput(std::move(input_tx)), std::move(output_rx)};
}

// ---- The track task ---------------------------------------------------------------------

namespace {

// Turns one frame into serialized packets and offers them as a single event, so a full output
// queue loses the whole frame and not part of it. It uses try_send and does not wait: shut_down
// joins the track tasks and counts on them not blocking on output.
void data_track_local_process(LocalDataTrackPipeline& pipeline, const QueueSender<LocalDataTrackOutput>& output,
                              DataTrackFrame frame) {
    auto packets = data_track_local_pipeline(pipeline, std::move(frame));
    if (!packets) {
        local_manager_log()->debug("Process failed: {}", packets.error().text());
        return;
    }
    auto buffers = data_track_serialize_packets(std::move(*packets));
    if (auto sent = output.try_send(local_output::PacketsAvailable{std::move(buffers)}); !sent)
        local_manager_log()->debug("Cannot send packets to transport: {}", queue_fault_text(sent.error().fault));
}

// Runs for the life of one publication. Each turn takes at most one frame or waits, then reads the
// state again, so an Unpublished state is acted on after one frame at most, even with more frames
// queued.
asio::awaitable<void> data_track_local_task(std::shared_ptr<const DataTrackInfo> info, LocalDataTrackPipeline pipeline,
                                            QueueReceiver<DataTrackFrame> frames,
                                            base::WatchReceiver<PublishState> state_rx,
                                            base::ChannelSender<LocalDataTrackInput> input,
                                            QueueSender<LocalDataTrackOutput> output) {
    using namespace asio::experimental::awaitable_operators;
    const auto sid = info->sid.get().text;
    local_manager_log()->debug("Track task started: sid={}", sid);
    auto state = state_rx.borrow_and_update();
    bool frames_open = true;
    while (state != PublishState::Unpublished) {
        if (auto frame = frames.try_receive()) {
            // While the track is being republished, frames are still taken from the queue and
            // thrown away, so stale ones do not go out after the new publication is confirmed.
            if (state != PublishState::Republishing) data_track_local_process(pipeline, output, std::move(*frame));
        } else if (frames_open && frames.finished()) {
            // The frame queue is done, but the publication is not: the task stays and from now on
            // waits for state changes alone.
            frames_open = false;
        } else {
            // Neither wait takes anything, so losing the race loses nothing.
            if (frames_open)
                (void)co_await (state_rx.changed() || frames.ready());
            else if (!co_await state_rx.changed())
                break;  // every writer gone: the publication cannot go on
        }
        state = state_rx.borrow_and_update();
    }
    // The control lane never fills, so this notice cannot hold up a manager that is
    // shutting down and waiting for this task.
    (void)input.send(local_input::UnpublishRequest{info->pub_handle});
    local_manager_log()->debug("Track task ended: sid={}", sid);
}

}  // namespace

// Joins the parts of a new publication: the info record shared by task, table and user, the frame
// queue, and the state writer through which the task is told to pause or stop. It registers the
// track in the manager, so it must run within the manager's own event handling.
LocalDataTrack data_track_local_create_track(LocalDataTrackManager& manager, const asio::any_io_executor& executor,
                                             DataTrackInfo record) {
    auto info = std::make_shared<DataTrackInfo>(std::move(record));
    auto provider = info->uses_e2ee ? manager.encryption : nullptr;
    const bool encrypted = provider != nullptr;
    // Asked for before the provider is moved into the pipeline on the next line; try_push needs
    // the number to leave room for encryption.
    const std::size_t added = encrypted ? provider->max_added_bytes() : 0;
    LocalDataTrackPipeline pipeline(*info, std::move(provider));
    auto [frame_tx, frame_rx] = make_queue<DataTrackFrame>(kLocalFrameQueueCapacity);
    // The manager's table, its task list and the user's track share this one writer; the task
    // holds only a reader.
    auto writer = std::make_shared<base::WatchSender<PublishState>>(PublishState::Published);
    auto reader = writer->subscribe();
    auto task = base::spawn(executor, data_track_local_task(info, std::move(pipeline), std::move(frame_rx),
                                                            std::move(reader), manager.input_tx, manager.output_tx));
    const auto handle = info->pub_handle;
    // The caller has already taken the pending entry out, so this puts the active one in its place
    // under the handle in the record.
    manager.descriptors.insert_or_assign(handle, LocalDataTrackManager::Active{info, writer});
    // Tracks whose tasks have ended leave nothing behind.
    std::erase_if(manager.tracks, [](const LocalDataTrackManager::Track& t) { return t.task.is_finished(); });
    // Kept apart from the descriptors because an entry can leave that table before its task has
    // ended, and shutdown still has to join the task.
    manager.tracks.push_back(LocalDataTrackManager::Track{writer, std::move(task)});
    return LocalDataTrack(info, std::make_shared<LocalDataTrack::Inner>(std::move(frame_tx), writer, encrypted, added));
}

// ---- The manager ------------------------------------------------------------------------

namespace {

using LocalManager = LocalDataTrackManager;

// Waits for room in the output queue. Callers name the event first: a temporary in
// the awaiting expression is not safe with this compiler's coroutines.
asio::awaitable<void> emit(LocalManager& m, LocalDataTrackOutput event) {
    // While this waits, the manager takes no further input, so a slow reader of the output holds
    // back the whole manager. A failed send is ignored.
    auto op = m.output_tx.send(std::move(event));
    (void)co_await std::move(op);
}

// Forgets a handle and tells its track task to stop. An unknown handle is normal: when the manager
// ends a track, the task sends its own UnpublishRequest afterwards, and that one finds nothing.
void remove_descriptor(LocalManager& m, Handle handle) {
    auto it = m.descriptors.find(handle);
    if (it == m.descriptors.end()) return;
    auto descriptor = std::move(it->second);
    m.descriptors.erase(it);
    if (auto* active = std::get_if<LocalManager::Active>(&descriptor)) {
        // Written only on a real change, so watchers are not woken for a state they already have.
        if (active->state->borrow() != PublishState::Unpublished) active->state->send(PublishState::Unpublished);
    }
    // A pending request's slot closes with the descriptor.
}

// Rebuilds the request from the stored record. The handle stays the same, so the server's new
// answer finds the existing entry.
PublishRequestFields request_fields(const DataTrackInfo& info) {
    return PublishRequestFields{info.pub_handle, info.name, info.uses_e2ee, info.schema, info.frame_encoding};
}

// Stands between the manager and a requester: hands the manager's answer on, and tells
// the manager when the requester gives up first, so that a request the server never
// answers does not stay pending for the life of the room.
asio::awaitable<void> publish_forwarder(base::OneshotReceiver<PublishResult> answer,
                                        base::OneshotSender<PublishResult> requester,
                                        std::weak_ptr<const base::ChannelSender<LocalDataTrackInput>> input,
                                        Handle handle) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (answer.receive() || requester.closed());
    // Index 0 is the manager's side of the race; an empty answer there means that the pending
    // entry was destroyed without a result.
    if (first.index() == 0) {
        auto& got = std::get<0>(first);
        if (got) {
            (void)std::move(requester).send(std::move(*got));
            co_return;
        }
        // The manager let go of the request without an answer: only the requester's
        // end is left to wait for.
        auto gone = requester.closed();
        co_await std::move(gone);
    }
    // Only a manager that still holds its sender hears of it; after its shutdown
    // there is no table left to clean.
    if (auto live = input.lock()) (void)live->send(local_input::PublishCancelled{handle});
}

// Validates the request, allots a handle, records it as pending and asks the server. The result
// comes later through on_publish_response; only the early refusals are answered from here.
asio::awaitable<void> on_publish_request(LocalManager& m, local_input::PublishRequest request) {
    if (auto checked = data_track_check_encodings(request.options); !checked) {
        (void)std::move(request.result_tx)
            .send(std::unexpected(PublishError{PublishError::Kind::invalid_schema, checked.error(), {}}));
        co_return;
    }
    // Handles count up from 1 and are not reused, since 0 is invalid on the wire and the field has
    // 16 bits. With next_handle at 65534 this request gets 65535; the one after is refused instead
    // of wrapping to 0. Requests that fail or time out at a later step use up a handle too.
    if (m.next_handle == 65535) {
        (void)std::move(request.result_tx).send(std::unexpected(publish_error(PublishError::Kind::limit_reached)));
        co_return;
    }
    const Handle handle{++m.next_handle};
    // Must be tested before the emplace below, which would leave an existing entry as it is and
    // drop the new reply slot.
    if (m.descriptors.contains(handle)) {
        (void)std::move(request.result_tx)
            .send(std::unexpected(
                PublishError{PublishError::Kind::internal, {}, "Descriptor for handle already exists"}));
        co_return;
    }
    // A second reply slot, between manager and forwarder. The requester's own slot goes to the
    // forwarder, which can then watch for it closing while the manager does other work.
    auto [answer_tx, answer_rx] = base::make_oneshot<PublishResult>();
    m.descriptors.emplace(handle, LocalManager::Pending{std::move(answer_tx)});
    auto executor = co_await asio::this_coro::executor;
    (void)base::spawn_detached(
        executor, publish_forwarder(std::move(answer_rx), std::move(request.result_tx), m.forwarder_input, handle),
        "data_track::local::manager", "publish forwarder");
    // Encryption follows from the manager having a provider; the caller's options have no say in
    // it.
    const bool e2ee = m.encryption != nullptr;
    auto& options = request.options;
    LocalDataTrackOutput event = local_output::SfuPublishRequest{PublishRequestFields{
        handle, std::move(options.name), e2ee, std::move(options.schema), std::move(options.frame_encoding)}};
    co_await emit(m, std::move(event));
}

// Handles the server's verdict on a first publish or a republish. What it means depends on the
// entry: none means cancelled, Pending means a new track, and Active is expected only while
// Republishing.
asio::awaitable<void> on_publish_response(LocalManager& m, SfuPublishResponse response) {
    auto it = m.descriptors.find(response.handle);
    if (it == m.descriptors.end()) {
        // Cancelled meanwhile: whatever the server made of it goes away again.
        LocalDataTrackOutput event = local_output::SfuUnpublishRequest{response.handle};
        co_await emit(m, std::move(event));
        co_return;
    }
    // The entry leaves the table first, so each path that keeps the track must put one back:
    // create_track does so for a new track, the emplace calls below for an existing one.
    auto descriptor = std::move(it->second);
    m.descriptors.erase(it);
    if (auto* pending = std::get_if<LocalManager::Pending>(&descriptor)) {
        // The receiving end belongs to the forwarder, which drops it when it finishes. This covers
        // a cancellation whose notice is still waiting in the input channel.
        if (pending->result_tx.is_closed()) {
            // The requester gave up: a track the server accepted anyway is withdrawn.
            if (std::holds_alternative<DataTrackInfo>(response.result)) {
                LocalDataTrackOutput event = local_output::SfuUnpublishRequest{response.handle};
                co_await emit(m, std::move(event));
            }
            co_return;
        }
        if (auto* info = std::get_if<DataTrackInfo>(&response.result)) {
            auto executor = co_await asio::this_coro::executor;
            // The track is registered and its task started before the requester gets it, so frames
            // can be pushed at once.
            auto track = data_track_local_create_track(m, executor, std::move(*info));
            (void)std::move(pending->result_tx).send(std::move(track));
        } else {
            (void)std::move(pending->result_tx).send(std::unexpected(std::get<PublishError>(response.result)));
        }
        co_return;
    }
    auto& active = std::get<LocalManager::Active>(descriptor);
    if (active.state->borrow() != PublishState::Republishing) {
        // The server may answer as often as it likes for a track already published.
        ORU_LOG_LIMITED(local_manager_log(), spdlog::level::warn, "Track {} already active",
                        handle_text(response.handle));
        // Puts the entry back unchanged; without this a repeated answer would make the manager
        // forget a live track.
        m.descriptors.emplace(response.handle, std::move(descriptor));
        co_return;
    }
    // The entry taken out above stays out, so later queries no longer list this track.
    if (std::holds_alternative<PublishError>(response.result)) {
        ORU_LOG_LIMITED(local_manager_log(), spdlog::level::warn, "Republish failed for track {}",
                        handle_text(response.handle));
        co_return;
    }
    local_manager_log()->debug("Track {} republished", handle_text(response.handle));
    // The sid is replaced before the state changes, so a watcher woken by Published already reads
    // the new one. The record is shared, and the user's track sees the change as well.
    active.info->sid.set(data_track_info_sid(std::get<DataTrackInfo>(response.result)));
    active.state->send(PublishState::Published);
    m.descriptors.emplace(response.handle, std::move(descriptor));
}

// Used when publications must be made anew. Pending requests fail as disconnected, while active
// tracks keep their handle, task and frame queue and are requested again from the server.
asio::awaitable<void> on_republish(LocalManager& m) {
    auto old = std::exchange(m.descriptors, {});
    for (auto& [handle, descriptor] : old) {
        if (auto* pending = std::get_if<LocalManager::Pending>(&descriptor)) {
            (void)std::move(pending->result_tx).send(std::unexpected(publish_error(PublishError::Kind::disconnected)));
            continue;
        }
        auto& active = std::get<LocalManager::Active>(descriptor);
        // Set before the request goes out: on_publish_response accepts an answer for an active
        // track only in this state, and the task discards frames meanwhile.
        active.state->send(PublishState::Republishing);
        LocalDataTrackOutput event = local_output::SfuPublishRequest{request_fields(*active.info)};
        co_await emit(m, std::move(event));
        // Putting the entry back after the wait is fine, because the manager handles one event at
        // a time and cannot look at the server's answer before this function returns.
        m.descriptors.emplace(handle, std::move(descriptor));
    }
}

// Fails open requests first, then stops and joins the tasks, and closes the input last, so the
// final UnpublishRequest of each task still has a channel to go to. Those notices are not
// processed any more.
asio::awaitable<void> shut_down(LocalManager& m) {
    auto table = std::exchange(m.descriptors, {});
    for (auto& [handle, descriptor] : table) {
        if (auto* pending = std::get_if<LocalManager::Pending>(&descriptor))
            (void)std::move(pending->result_tx).send(std::unexpected(publish_error(PublishError::Kind::disconnected)));
    }
    // Every track task ends with the manager, whether the table still names its
    // track or not: a task left running would keep the output queue open, and with it
    // whoever reads it. Nothing a track task does waits on this manager, so each join
    // is bounded by one frame's processing.
    auto tracks = std::exchange(m.tracks, {});
    for (auto& track : tracks) {
        // All that ends a waiting task is this state, so it has to be written before the join.
        if (track.state->borrow() != PublishState::Unpublished) track.state->send(PublishState::Unpublished);
        auto joining = track.task.join();
        (void)co_await std::move(joining);
    }
    m.input_rx.close();
    // Its own senders last: nothing can feed the manager any more.
    auto own = std::move(m.input_tx);
    auto forwarders = std::move(m.forwarder_input);
}

}  // namespace

// The manager's event loop. The coroutine owns the manager, and each event is handled to its end
// before the next is received, so the handlers change the tables without locks. A closed channel
// and a Shutdown event both lead to shut_down.
asio::awaitable<void> data_track_local_manager_run(std::unique_ptr<LocalDataTrackManager> manager) {
    auto& m = *manager;
    local_manager_log()->debug("Task started");
    for (;;) {
        auto next = co_await m.input_rx.receive();
        if (!next) break;
        local_manager_log()->debug("Input event: {}", debug(*next));
        if (std::holds_alternative<local_input::Shutdown>(*next)) break;
        if (auto* request = std::get_if<local_input::PublishRequest>(&*next)) {
            co_await on_publish_request(m, std::move(*request));
        } else if (auto* cancelled = std::get_if<local_input::PublishCancelled>(&*next)) {
            // The entry can already be gone, for instance when on_republish answered the request
            // first. After the erase, a late answer from the server finds no entry and is met with
            // an unpublish request.
            if (!m.descriptors.contains(cancelled->handle))
                local_manager_log()->warn("No descriptor for {}", handle_text(cancelled->handle));
            else
                m.descriptors.erase(cancelled->handle);  // no state write: the track task keeps its state
        } else if (auto* query = std::get_if<local_input::QueryPublished>(&*next)) {
            std::vector<std::shared_ptr<const DataTrackInfo>> published;
            // Pending requests are left out; tracks that are being republished are still listed.
            for (const auto& [handle, descriptor] : m.descriptors)
                if (const auto* active = std::get_if<LocalManager::Active>(&descriptor))
                    published.push_back(active->info);
            (void)std::move(query->result_tx).send(std::move(published));
        } else if (auto* unpublish = std::get_if<local_input::UnpublishRequest>(&*next)) {
            // The server is told even if no entry was found, as the notice may come from a task
            // whose entry was removed earlier.
            remove_descriptor(m, unpublish->handle);
            LocalDataTrackOutput event = local_output::SfuUnpublishRequest{unpublish->handle};
            co_await emit(m, std::move(event));
        } else if (auto* response = std::get_if<SfuPublishResponse>(&*next)) {
            co_await on_publish_response(m, std::move(*response));
        } else if (auto* gone = std::get_if<SfuUnpublishResponse>(&*next)) {
            // The server ended the track. This stops the task, whose closing notice then comes
            // back through the UnpublishRequest branch.
            remove_descriptor(m, gone->handle);
        } else if (std::holds_alternative<local_input::RepublishTracks>(*next)) {
            co_await on_republish(m);
        }
    }
    co_await shut_down(m);
    local_manager_log()->debug("Task ended");
}

// Sends the request and waits for the result or the timeout, whichever is first. The input is held
// by reference, so it must outlive the awaited call.
asio::awaitable<PublishResult> publish_data_track(const LocalManagerInput& input, DataTrackOptions options,
                                                  std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = base::make_oneshot<PublishResult>();
    if (!data_track_manager_input(input, local_input::PublishRequest{std::move(options), std::move(tx)}))
        co_return std::unexpected(publish_error(PublishError::Kind::disconnected));
    // The clock starts once the request is queued, so the time it spends waiting in the manager's
    // input counts towards the timeout.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        // Giving up closes the reply slot; the manager is told and drops the request,
        // and unpublishes what the server may still accept.
        co_return std::unexpected(publish_error(PublishError::Kind::timeout));
    }
    auto& reply = std::get<0>(first);
    // An empty reply means the slot was dropped without a result, which callers see as a
    // disconnect.
    if (!reply) co_return std::unexpected(publish_error(PublishError::Kind::disconnected));
    co_return std::move(*reply);
}

// Has no timeout of its own. An empty list can mean that nothing is published or that the manager
// has gone; callers cannot tell the two apart.
asio::awaitable<std::vector<std::shared_ptr<const DataTrackInfo>>> query_published_data_tracks(
    const LocalManagerInput& input) {
    auto [tx, rx] = base::make_oneshot<std::vector<std::shared_ptr<const DataTrackInfo>>>();
    using List = std::vector<std::shared_ptr<const DataTrackInfo>>;
    if (!data_track_manager_input(input, local_input::QueryPublished{std::move(tx)})) co_return List{};
    auto reply = co_await rx.receive();
    if (!reply) co_return List{};
    co_return std::move(*reply);
}

}  // namespace oru::room::data_track
