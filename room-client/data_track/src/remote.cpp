// The remote data-track manager, its track tasks and the subscription operation.

#include "oru/room/data_track/remote.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/proto/debug.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace oru::room::data_track {
namespace {

namespace asio = boost::asio;
using RemoteManager = RemoteDataTrackManager;

const std::shared_ptr<spdlog::logger>& remote_manager_log() {
    static const auto logger = base::logger("data_track::remote::manager");
    return logger;
}

// A peer's text in a log line: cut to a short prefix and quoted with its control
// characters escaped, so a long or crafted name cannot flood or forge lines.
std::string peer_quoted(std::string_view text) { return proto::debug_quoted(base::peer_text(text)); }

DataTrackSubscribeError subscribe_error(DataTrackSubscribeError::Kind kind, std::string message = {}) {
    return DataTrackSubscribeError{kind, std::move(message)};
}

bool same_schema(const std::shared_ptr<const DataTrackSchemaId>& a, const std::shared_ptr<const DataTrackSchemaId>& b) {
    if (!a || !b) return !a && !b;
    return a == b || *a == *b;
}

bool same_track(const DataTrackInfo& a, const DataTrackInfo& b) {
    return a.name == b.name && a.uses_e2ee == b.uses_e2ee && same_schema(a.schema, b.schema) &&
           a.frame_encoding == b.frame_encoding;
}

}  // namespace

std::string DataTrackSubscribeError::text() const {
    switch (kind) {
        case Kind::disconnected: return "disconnected";
        case Kind::invalid_options: return "invalid subscribe options";
        case Kind::timeout: return "subscription timed out";
        case Kind::internal: break;
    }
    return "internal error: " + message;
}

[[nodiscard]] std::expected<void, SendInputError> data_track_send_input(const RemoteInputSender& sender,
                                                                        RemoteDataTrackInput event) {
    if (auto* packet = std::get_if<remote_input::PacketReceived>(&event.value)) {
        auto offered = sender.packets.try_send(std::move(packet->bytes));
        if (!offered) {
            auto fault = offered.error().fault;
            return std::unexpected(
                SendInputError{"Failed to send input event", fault,
                               RemoteDataTrackInput{remote_input::PacketReceived{std::move(offered.error().value)}}});
        }
        return {};
    }
    if (sender.control.is_closed())
        return std::unexpected(SendInputError{"Failed to send input event", QueueFault::closed, std::move(event)});
    if (!sender.control.send(std::move(event)))
        return std::unexpected(SendInputError{"Failed to send input event", QueueFault::closed,
                                              RemoteDataTrackInput{remote_input::Shutdown{}}});
    return {};
}

asio::awaitable<SubscribeResult> RemoteDataTrack::subscribe(DataTrackSubscribeOptions options,
                                                            std::chrono::milliseconds timeout) const {
    using namespace asio::experimental::awaitable_operators;
    // A ring of no frames cannot exist, and the ring is allocated whole when the server
    // names the handle: both refused here, before the manager sees them.
    if (options.buffer_size == 0 || options.buffer_size > kMaxSubscribeBufferSize)
        co_return std::unexpected(subscribe_error(DataTrackSubscribeError::Kind::invalid_options));
    auto [tx, rx] = base::make_oneshot<SubscribeResult>();
    if (!data_track_send_input(inner_->input,
                               RemoteDataTrackInput{SubscribeRequest{info_->sid.get(), options, std::move(tx)}}))
        co_return std::unexpected(subscribe_error(DataTrackSubscribeError::Kind::disconnected));
    // Giving up without an answer, at the time limit or by the caller's own cancellation
    // of this wait, closes the reply slot first, so the manager finds it closed: a
    // request the server lost is then withdrawn, and the next subscribe asks again.
    // Should the answer have come meanwhile, the receiver goes with the slot and the
    // subscription, left without a subscriber, ends at the server.
    struct GiveUp {
        decltype(rx)& slot;
        const RemoteDataTrack& track;
        bool answered = false;
        ~GiveUp() {
            if (answered) return;
            { auto gone = std::move(slot); }
            (void)data_track_send_input(track.inner_->input,
                                        RemoteDataTrackInput{remote_input::SubscribeCancelled{track.info_->sid.get()}});
        }
    } give_up{rx, *this};
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(subscribe_error(DataTrackSubscribeError::Kind::timeout));
    give_up.answered = true;
    auto& reply = std::get<0>(first);
    if (!reply) co_return std::unexpected(subscribe_error(DataTrackSubscribeError::Kind::disconnected));
    co_return std::move(*reply);
}

void RemoteDataTrack::set_pipeline_options(RemoteDataTrackPipelineOptions options) const {
    (void)data_track_send_input(inner_->input, RemoteDataTrackInput{SetPipelineOptions{info_->sid.get(), options}});
}

RemoteInputHandle::RemoteInputHandle(RemoteInputSender sender) : guard_(std::make_shared<Guard>(std::move(sender))) {}

RemoteInputHandle::Guard::~Guard() {
    (void)data_track_send_input(sender, RemoteDataTrackInput{remote_input::Shutdown{}});
}

RemoteManagerParts data_track_remote_manager_new(std::shared_ptr<DecryptionProvider> decryption) {
    auto [control_tx, control_rx] = base::make_channel<RemoteDataTrackInput>();
    auto [packet_tx, packet_rx] = make_queue<std::vector<std::uint8_t>>(kRemoteInputCapacity);
    auto [output_tx, output_rx] = make_queue<RemoteDataTrackOutput>(kRemoteOutputCapacity);
    RemoteInputSender input{control_tx, packet_tx};
    auto manager = std::make_unique<RemoteManager>(RemoteManager{input,
                                                                 std::move(control_rx),
                                                                 std::move(packet_rx),
                                                                 std::move(output_tx),
                                                                 {},
                                                                 {},
                                                                 {},
                                                                 {},
                                                                 std::move(decryption)});
    return RemoteManagerParts{std::move(manager), input, RemoteInputHandle(input), std::move(output_rx)};
}

// ---- The track task ------------------------------------------------------------------

namespace {

asio::awaitable<void> data_track_remote_track_task(RemoteDataTrackPipeline pipeline,
                                                   std::shared_ptr<const DataTrackInfo> info,
                                                   base::WatchReceiver<bool> published, QueueReceiver<Packet> packets,
                                                   FanOutSender<DataTrackFrame> frames,
                                                   base::ChannelSender<RemoteDataTrackInput> input) {
    using namespace asio::experimental::awaitable_operators;
    remote_manager_log()->debug("Track task started: name={}", peer_quoted(info->name));
    bool packets_open = true;
    while (published.borrow_and_update()) {
        // Looked at in this order when several are ready: the publication, the
        // subscribers, then a packet. None of the waits takes anything.
        if (frames.receiver_count() == 0) {
            (void)input.send(RemoteDataTrackInput{UnsubscribeRequest{info->sid.get()}});
            break;
        }
        if (auto packet = packets.try_receive()) {
            if (auto frame = data_track_remote_pipeline(pipeline, std::move(*packet))) {
                if (auto sent = frames.send(std::move(*frame)); !sent)
                    remote_manager_log()->debug("Cannot send frame to subscribers: {}",
                                                queue_fault_text(QueueFault::closed));
            }
            continue;
        }
        if (packets_open && packets.finished()) packets_open = false;
        if (packets_open) {
            auto woke = co_await (published.changed() || frames.no_receivers() || packets.ready());
            if (woke.index() == 0 && !std::get<0>(woke)) break;  // the manager is gone
        } else {
            auto woke = co_await (published.changed() || frames.no_receivers());
            if (woke.index() == 0 && !std::get<0>(woke)) break;
        }
    }
    remote_manager_log()->debug("Track task ended: name={}", peer_quoted(info->name));
}

// Waits for room in the output queue. Callers name the event first: a temporary in
// the awaiting expression is not safe with this compiler's coroutines.
asio::awaitable<void> output(RemoteManager& m, RemoteDataTrackOutput event) {
    auto op = m.output_tx.send(std::move(event));
    (void)co_await std::move(op);
}

asio::awaitable<void> on_subscribe(RemoteManager& m, SubscribeRequest request) {
    auto it = m.descriptors.find(request.sid);
    if (it == m.descriptors.end()) {
        (void)std::move(request.result_tx)
            .send(std::unexpected(
                subscribe_error(DataTrackSubscribeError::Kind::internal, "Cannot subscribe to unknown track")));
        co_return;
    }
    auto& subscription = it->second.subscription;
    if (std::holds_alternative<RemoteManager::None>(subscription)) {
        {
            RemoteDataTrackOutput event = remote_output::SfuUpdateSubscription{request.sid, true};
            co_await output(m, std::move(event));
        }
        // Only this task changes the table, so the entry is still there after the wait.
        std::vector<base::OneshotSender<SubscribeResult>> waiters;
        waiters.push_back(std::move(request.result_tx));
        subscription =
            RemoteManager::Pending{std::max<std::size_t>(request.options.buffer_size, 1), std::move(waiters)};
    } else if (auto* pending = std::get_if<RemoteManager::Pending>(&subscription)) {
        pending->waiters.push_back(std::move(request.result_tx));
    } else {
        auto& active = std::get<RemoteManager::Active>(subscription);
        (void)std::move(request.result_tx).send(active.frame_tx.subscribe());
    }
}

// Forgets the reply slots of subscribers that gave up; a track nobody waits for any
// more is no longer asked for, so a request the server lost is not waited on for ever.
asio::awaitable<void> on_subscribe_cancelled(RemoteManager& m, const DataTrackSid& sid) {
    auto it = m.descriptors.find(sid);
    if (it == m.descriptors.end()) co_return;
    // Active or None: a late answer or the last subscriber's leaving has settled it.
    auto* pending = std::get_if<RemoteManager::Pending>(&it->second.subscription);
    if (!pending) co_return;
    std::erase_if(pending->waiters, [](const base::OneshotSender<SubscribeResult>& w) { return w.is_closed(); });
    if (!pending->waiters.empty()) co_return;
    it->second.subscription = RemoteManager::None{};
    {
        RemoteDataTrackOutput event = remote_output::SfuUpdateSubscription{sid, false};
        co_await output(m, std::move(event));
    }
}

// Routes `handle` to `sid` alone: a track that held the handle before no longer holds
// it, so that track's end cannot take the mapping from the track that now has it.
void map_handle(RemoteManager& m, Handle handle, const DataTrackSid& sid) {
    if (auto held = m.handle_sids.find(handle); held != m.handle_sids.end() && held->second != sid) {
        if (auto old = m.descriptors.find(held->second); old != m.descriptors.end())
            if (auto* active = std::get_if<RemoteManager::Active>(&old->second.subscription);
                active && active->handle == handle)
                active->handle.reset();
    }
    m.handle_sids.insert_or_assign(handle, sid);
}

// Takes a track's handle out of the routing, when it still routes to that track.
void unmap_handle(RemoteManager& m, const RemoteManager::Active& active, const DataTrackSid& sid) {
    if (!active.handle) return;
    if (auto held = m.handle_sids.find(*active.handle); held != m.handle_sids.end() && held->second == sid)
        m.handle_sids.erase(held);
}

asio::awaitable<void> on_unsubscribe(RemoteManager& m, const DataTrackSid& sid) {
    auto it = m.descriptors.find(sid);
    if (it == m.descriptors.end()) co_return;
    auto* active = std::get_if<RemoteManager::Active>(&it->second.subscription);
    if (!active) {
        remote_manager_log()->warn("Unexpected state");
        co_return;
    }
    unmap_handle(m, *active, sid);
    it->second.subscription = RemoteManager::None{};
    {
        RemoteDataTrackOutput event = remote_output::SfuUpdateSubscription{sid, false};
        co_await output(m, std::move(event));
    }
}

void on_subscriber_handles(RemoteManager& m, const asio::any_io_executor& executor, SfuSubscriberHandles handles) {
    for (auto& [handle, sid] : handles.mapping) {
        auto it = m.descriptors.find(sid);
        if (it == m.descriptors.end()) {
            ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn, "Unknown track: {}", base::peer_text(sid.text));
            continue;
        }
        auto& d = it->second;
        if (std::holds_alternative<RemoteManager::None>(d.subscription)) {
            ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn, "No subscription for {}",
                            base::peer_text(sid.text));
            continue;
        }
        if (auto* active = std::get_if<RemoteManager::Active>(&d.subscription)) {
            unmap_handle(m, *active, sid);
            active->handle = handle;
            map_handle(m, handle, sid);
            continue;
        }
        auto waiters = std::move(std::get<RemoteManager::Pending>(d.subscription).waiters);
        const auto capacity = std::get<RemoteManager::Pending>(d.subscription).buffer_size;
        auto [packet_tx, packet_rx] = make_queue<Packet>(kRemotePacketQueueCapacity);
        auto [frame_tx, first_receiver] = make_fan_out<DataTrackFrame>(capacity);
        auto provider = d.info->uses_e2ee ? m.decryption : nullptr;
        RemoteDataTrackPipeline pipeline{Depacketizer{}, d.publisher_identity, d.pipeline_options, std::move(provider)};
        auto task =
            base::spawn(executor, data_track_remote_track_task(std::move(pipeline), d.info, d.published->subscribe(),
                                                               std::move(packet_rx), frame_tx, m.input_tx.control));
        d.subscription = RemoteManager::Active{handle, std::move(packet_tx), frame_tx};
        std::erase_if(m.track_tasks, [](const base::TaskHandle<void>& t) { return t.is_finished(); });
        m.track_tasks.push_back(std::move(task));
        map_handle(m, handle, sid);
        for (auto& waiter : waiters) (void)std::move(waiter).send(frame_tx.subscribe());
        // The first receiver goes last, so the ring has a subscriber until every
        // waiter has one of its own.
    }
}

void on_packet(RemoteManager& m, std::vector<std::uint8_t> bytes) {
    // A frame is reassembled from up to a bound of packets: packets past the size a
    // sender cuts them to would let one peer's partial frames hold many times the
    // memory a frame can take.
    if (bytes.size() > kMaxPacketBytes) {
        ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn,
                        "Dropping a packet of {} bytes, more than the {} a packet may hold", bytes.size(),
                        kMaxPacketBytes);
        return;
    }
    auto packet = data_track_parse_packet(SharedBytes(std::move(bytes)));
    if (!packet) {
        ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::err, "Failed to deserialize packet: {}",
                        packet.error().text());
        return;
    }
    const auto handle = packet->header.track_handle;
    auto sid = m.handle_sids.find(handle);
    if (sid == m.handle_sids.end()) {
        ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn, "Unknown subscriber handle {}", handle_text(handle));
        return;
    }
    auto it = m.descriptors.find(sid->second);
    if (it == m.descriptors.end()) {
        ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn, "Missing descriptor for track {}",
                        base::peer_text(sid->second.text));
        return;
    }
    auto* active = std::get_if<RemoteManager::Active>(&it->second.subscription);
    if (!active) {
        ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn, "Received packet for track {} without subscription",
                        base::peer_text(sid->second.text));
        return;
    }
    if (auto offered = active->packet_tx.try_send(std::move(*packet)); !offered)
        remote_manager_log()->debug("Cannot send packet to track pipeline: {}",
                                    queue_fault_text(offered.error().fault));
}

// Ends a track's publication: its task sees it and stops; subscribers read what was
// sent and then the end.
void unpublish(RemoteManager::Descriptor& d) {
    if (d.published->receiver_count() > 0) d.published->send(false);
}

// The table and its index change together, here alone.
void add_track(RemoteManager& m, const DataTrackSid& sid, RemoteManager::Descriptor d) {
    m.by_publisher[*d.publisher_identity][d.info->pub_handle].insert(sid);
    m.descriptors.emplace(sid, std::move(d));
}

RemoteManager::Descriptor take_track(RemoteManager& m, std::map<DataTrackSid, RemoteManager::Descriptor>::iterator it) {
    const auto sid = it->first;
    auto d = std::move(it->second);
    m.descriptors.erase(it);
    if (auto publisher = m.by_publisher.find(*d.publisher_identity); publisher != m.by_publisher.end()) {
        if (auto same = publisher->second.find(d.info->pub_handle); same != publisher->second.end()) {
            same->second.erase(sid);
            if (same->second.empty()) publisher->second.erase(same);
        }
        if (publisher->second.empty()) m.by_publisher.erase(publisher);
    }
    return d;
}

// The first track (in sid order) that `identity` publishes under `pub_handle`.
std::map<DataTrackSid, RemoteManager::Descriptor>::iterator track_under(RemoteManager& m, const std::string& identity,
                                                                        Handle pub_handle) {
    auto publisher = m.by_publisher.find(identity);
    if (publisher == m.by_publisher.end()) return m.descriptors.end();
    auto same = publisher->second.find(pub_handle);
    if (same == publisher->second.end() || same->second.empty()) return m.descriptors.end();
    ++*m.tracks_visited;
    return m.descriptors.find(*same->second.begin());
}

asio::awaitable<void> on_publication_updates(RemoteManager& m, SfuPublicationUpdates updates) {
    if (updates.updates.empty()) co_return;
    std::map<std::string, std::set<DataTrackSid>> seen;
    for (auto& [identity, infos] : updates.updates) {
        auto& seen_here = seen[identity];
        for (auto& info : infos) {
            const auto sid = info.sid.get();
            seen_here.insert(sid);
            ++*m.tracks_visited;
            if (m.descriptors.contains(sid)) continue;
            auto same = track_under(m, identity, info.pub_handle);
            if (same != m.descriptors.end()) {
                if (same_track(*same->second.info, info)) {
                    const auto old_sid = same->first;
                    remote_manager_log()->debug("SID reassigned: {} -> {}", peer_quoted(old_sid.text),
                                                peer_quoted(sid.text));
                    auto d = take_track(m, same);
                    d.info->sid.set(sid);
                    const bool wanted = !std::holds_alternative<RemoteManager::None>(d.subscription);
                    if (auto* active = std::get_if<RemoteManager::Active>(&d.subscription); active && active->handle)
                        m.handle_sids.insert_or_assign(*active->handle, sid);
                    add_track(m, sid, std::move(d));
                    if (wanted) {
                        RemoteDataTrackOutput event = remote_output::SfuUpdateSubscription{sid, true};
                        co_await output(m, std::move(event));
                    }
                    continue;
                }
                ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::warn,
                                "Info mismatch for {}, treating as new publication", base::peer_text(same->first.text));
            }
            if (m.descriptors.contains(sid)) {
                ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::err, "Existing descriptor for track {}",
                                base::peer_text(sid.text));
                continue;
            }
            RemoteManager::Descriptor d{RemoteManager::None{}, std::make_shared<DataTrackInfo>(std::move(info)),
                                        std::make_shared<const std::string>(identity),
                                        std::make_shared<base::WatchSender<bool>>(true),
                                        std::make_shared<std::atomic<std::size_t>>(1)};
            RemoteDataTrack track(d.info, std::make_shared<RemoteDataTrack::Inner>(RemoteDataTrack::Inner{
                                              d.publisher_identity, d.published->subscribe(), m.input_tx}));
            add_track(m, sid, std::move(d));
            {
                RemoteDataTrackOutput event = remote_output::TrackPublished{std::move(track)};
                co_await output(m, std::move(event));
            }
        }
    }
    // What each listed publisher no longer lists, from that publisher's own tracks.
    for (const auto& [identity, seen_here] : seen) {
        std::vector<DataTrackSid> gone;
        if (auto publisher = m.by_publisher.find(identity); publisher != m.by_publisher.end())
            for (const auto& [pub_handle, sids] : publisher->second)
                for (const auto& sid : sids) {
                    ++*m.tracks_visited;
                    if (!seen_here.contains(sid)) gone.push_back(sid);
                }
        std::ranges::sort(gone);
        for (const auto& sid : gone) {
            auto it = m.descriptors.find(sid);
            if (it == m.descriptors.end()) {
                ORU_LOG_LIMITED(remote_manager_log(), spdlog::level::err, "Unknown track {}",
                                base::peer_text(sid.text));
                continue;
            }
            auto d = take_track(m, it);
            if (auto* active = std::get_if<RemoteManager::Active>(&d.subscription)) unmap_handle(m, *active, sid);
            unpublish(d);
            {
                RemoteDataTrackOutput event = remote_output::TrackUnpublished{sid};
                co_await output(m, std::move(event));
            }
        }
    }
}

asio::awaitable<void> shut_down(RemoteManager& m) {
    auto table = std::exchange(m.descriptors, {});
    m.by_publisher.clear();
    for (auto& [sid, d] : table) {
        unpublish(d);
        if (auto* pending = std::get_if<RemoteManager::Pending>(&d.subscription)) {
            for (auto& waiter : pending->waiters)
                (void)std::move(waiter).send(
                    std::unexpected(subscribe_error(DataTrackSubscribeError::Kind::disconnected)));
        }
    }
    // Every track task ends at the change of its publication, this one or an earlier
    // one that took its track out of the table; nothing it does waits on this manager,
    // so each wait is bounded by one packet's processing.
    auto tasks = std::exchange(m.track_tasks, {});
    for (auto& task : tasks) {
        auto joining = task.join();
        (void)co_await std::move(joining);
    }
    m.control_rx.close();
    m.packet_rx.close();
    m.handle_sids.clear();
    // Its own senders last: nothing can feed the manager any more.
    auto own = std::move(m.input_tx);
}

}  // namespace

asio::awaitable<void> data_track_remote_task(std::unique_ptr<RemoteDataTrackManager> manager) {
    using namespace asio::experimental::awaitable_operators;
    auto& m = *manager;
    auto executor = co_await asio::this_coro::executor;
    remote_manager_log()->debug("Task started");
    for (;;) {
        // Control inputs first: they are few, and a burst of packets must not delay
        // the subscription that makes them useful.
        std::optional<RemoteDataTrackInput> next;
        if (auto control = m.control_rx.try_receive())
            next = std::move(*control);
        else if (auto packet = m.packet_rx.try_receive())
            next = RemoteDataTrackInput{remote_input::PacketReceived{std::move(*packet)}};
        else if (control.error() != base::ChannelError::empty)
            break;  // every sender gone
        if (!next) {
            (void)co_await (m.control_rx.ready() || m.packet_rx.ready());
            continue;
        }
        auto& v = next->value;
        if (std::holds_alternative<remote_input::Shutdown>(v)) break;
        if (auto* subscribe = std::get_if<SubscribeRequest>(&v))
            co_await on_subscribe(m, std::move(*subscribe));
        else if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&v))
            co_await on_unsubscribe(m, unsubscribe->sid);
        else if (auto* cancelled = std::get_if<remote_input::SubscribeCancelled>(&v))
            co_await on_subscribe_cancelled(m, cancelled->sid);
        else if (auto* updates = std::get_if<SfuPublicationUpdates>(&v))
            co_await on_publication_updates(m, std::move(*updates));
        else if (auto* handles = std::get_if<SfuSubscriberHandles>(&v))
            on_subscriber_handles(m, executor, std::move(*handles));
        else if (auto* options = std::get_if<SetPipelineOptions>(&v)) {
            if (auto it = m.descriptors.find(options->sid); it != m.descriptors.end())
                it->second.pipeline_options->store(options->options.max_partial_frames, std::memory_order_relaxed);
            else
                remote_manager_log()->warn("Unknown track {}, cannot set pipeline options",
                                           peer_quoted(options->sid.text));
        } else if (auto* packet = std::get_if<remote_input::PacketReceived>(&v)) {
            on_packet(m, std::move(packet->bytes));
        } else if (std::holds_alternative<remote_input::ResendSubscriptionUpdates>(v)) {
            std::vector<DataTrackSid> wanted;
            for (const auto& [sid, d] : m.descriptors)
                if (!std::holds_alternative<RemoteManager::None>(d.subscription)) wanted.push_back(sid);
            for (auto& sid : wanted) {
                RemoteDataTrackOutput event = remote_output::SfuUpdateSubscription{std::move(sid), true};
                co_await output(m, std::move(event));
            }
        }
    }
    co_await shut_down(m);
    remote_manager_log()->debug("Task ended");
}

}  // namespace oru::room::data_track
