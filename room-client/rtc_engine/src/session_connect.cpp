#include "session_internal.hpp"

#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"

#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/debug.hpp"
#include "oru/room/signal_client/region.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

// A session's connect: the join, the transports and their channels wired to the
// session's tasks, and the waits for the connections to come up.

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
using session_detail::Ok;
const auto& rtc_events_log = session_detail::events_log;

// The signalling of a connect that goes no further past its join: the leave first
// (bounded by the close grace), so that the server lets the member go at once rather
// than keep it as a lost connection until its departure timeout, then the close. A
// connect cut off by a close keeps to that close's deadline too.
asio::awaitable<void> leave_joined_signalling(std::shared_ptr<signal_client::SignalClient> client) {
    using namespace asio::experimental::awaitable_operators;
    const auto& options = client->inner()->options;
    const auto bound = [&] { return signal_client::cut_bound(options.cut_deadline, options.timings.close_grace); };
    asio::steady_timer limit(co_await asio::this_coro::executor, bound());
    auto leaving = client->send(signal_client::leave_request(proto::DisconnectReason::ClientInitiated));
    (void)co_await (std::move(leaving) || limit.async_wait(asio::use_awaitable));
    auto closing = signal_client::signal_close(*client, bound());
    co_await std::move(closing);
}

// Each event the library reports on its own threads goes to the session only while the
// session's loop lives: a room dropped without its close keeps these handlers past it.
void forward_transport_events(PeerTransport& transport, const LibraryEvents& rtc_tx, const InboundData& data) {
    auto target = transport.target();
    const auto& pc = transport.peer_connection();
    const auto send = [](const LibraryEvents& tx, RtcEvent event) {
        tx.with([&](const base::ChannelSender<RtcEvent>& sender) { (void)sender.send(std::move(event)); });
    };
    pc.on_ice_candidate([rtc_tx, target, send](wb::IceCandidate c) {
        send(rtc_tx, {rtc_event::IceCandidate{std::move(c), target}});
    });
    pc.on_connection_change([rtc_tx, target, send](wb::PeerConnectionState state) {
        send(rtc_tx, {rtc_event::ConnectionChange{state, target}});
    });
    pc.on_data_channel(
        [rtc_tx, target, data](wb::DataChannel dc) { on_remote_data_channel(std::move(dc), target, rtc_tx, data); });
    pc.on_track([rtc_tx, target, send](wb::TrackEvent t) {
        send(rtc_tx, {rtc_event::Track{std::move(t.streams), std::move(t.track), std::move(t.transceiver), target,
                                       std::move(t.mid)}});
    });
    // A candidate that could not be gathered (an unreachable TURN server, say) changes
    // nothing; the line helps find why a connection takes a worse path.
    pc.on_ice_candidate_error([](wb::IceCandidateError error) { rtc_events_log()->debug("{}", error.debug()); });
    pc.on_ice_candidates_removed([rtc_tx, target, send](std::vector<wb::Candidate> removed) {
        send(rtc_tx, {rtc_event::LocalCandidatesRemoved{std::move(removed), target}});
    });
    transport.set_on_offer([rtc_tx, target, send](wb::SessionDescription offer) {
        send(rtc_tx, {rtc_event::Offer{std::move(offer), target}});
    });
}

wb::RtcConfiguration make_rtc_config(const proto::JoinResponse& join, wb::RtcConfiguration config) {
    return rtc_config_from(join.ice_servers, join.client_configuration, std::move(config));
}

struct PublisherParts {
    std::unique_ptr<PeerTransport> transport;
    wb::DataChannel reliable, lossy, data_track;
};

struct Channels {
    wb::DataChannel reliable, lossy, data_track;
};

// The session's three channels, in their fixed order, made on the library's thread
// (each creation made from here would wait for it). A connection that cannot be
// completed is closed there, not merely dropped.
[[nodiscard]] std::expected<Channels, wb::RtcError> make_channels(const wb::PeerConnection& pc) {
    auto failed = [&pc](wb::RtcError error) {
        pc.close();
        return std::unexpected(std::move(error));
    };
    auto reliable =
        pc.create_data_channel("_reliable", wb::DataChannelInit{true, std::nullopt, std::nullopt, "", false, -1});
    if (!reliable) return failed(std::move(reliable.error()));
    auto lossy = pc.create_data_channel("_lossy", wb::DataChannelInit{false, std::nullopt, 0, "", false, -1});
    if (!lossy) return failed(std::move(lossy.error()));
    auto data_track = pc.create_data_channel("_data_track", wb::DataChannelInit{false, std::nullopt, 0, "", false, -1});
    if (!data_track) return failed(std::move(data_track.error()));
    return Channels{std::move(*reliable), std::move(*lossy), std::move(*data_track)};
}

// The publisher transport with the session's three channels.
asio::awaitable<std::expected<PublisherParts, EngineError>> make_publisher(wb::PeerConnection pc, bool single_pc,
                                                                           EngineTimings timings) {
    auto making = pc.in_library(&make_channels, "create_data_channel", timings.library_call);
    auto made = co_await std::move(making);
    if (!made) {
        wb::PeerConnection::close_in_library(std::move(pc));
        co_return std::unexpected(rtc_error(made.error()));
    }
    if (!*made) co_return std::unexpected(rtc_error(made->error()));
    co_return PublisherParts{
        std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, single_pc, timings),
        std::move((*made)->reliable), std::move((*made)->lossy), std::move((*made)->data_track)};
}

// A new peer connection of the session, made on the library's thread.
asio::awaitable<std::expected<wb::PeerConnection, EngineError>> new_peer_connection(wb::PeerConnectionFactory factory,
                                                                                    wb::RtcConfiguration config,
                                                                                    EngineTimings timings) {
    auto making = factory.create_peer_connection_in_library(std::move(config), timings.library_call);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(rtc_error(made.error()));
    co_return std::move(*made);
}

// The session's tasks, on its strand; the first offer is asked for unless the join
// carried it.
struct SessionTasks {
    signal_client::SignalEventReceiver signal_events;
    base::ChannelReceiver<RtcEvent> rtc_rx;
    base::ChannelReceiver<RtcEvent> rtc_data_rx;
    base::ChannelReceiver<DataChannelEvent> dc_rx;
    bool offer_sent_with_join = false;
};

asio::awaitable<void> start_session(std::shared_ptr<RtcSession> s, SessionTasks& tasks) {
    const auto& reliable = *s->reliable_dc;
    const auto& lossy = *s->lossy_dc;
    const auto& data_track = *s->data_track_dc;
    const auto& strand = s->strand();
    SessionHandle handle{std::make_unique<CloseSender>(), {}, {}, {}, {}, {}};
    auto& close_signal = *handle.close_signal;
    handle.signal_task = base::spawn(strand, signal_task(s, std::move(tasks.signal_events), close_signal.subscribe()));
    handle.rtc_session_task =
        base::spawn(strand, rtc_session_task(s, std::move(tasks.rtc_rx), close_signal.subscribe()));
    handle.rtc_data_task =
        base::spawn(strand, rtc_session_task(s, std::move(tasks.rtc_data_rx), close_signal.subscribe()));
    handle.data_channel_task =
        base::spawn(strand, data_channel_task({s->data, data_sink_of(lossy), data_sink_of(reliable), s->dc_tx,
                                               std::move(tasks.dc_rx), close_signal.subscribe()}));
    DataChannelSenderInput sender{
        "_data_track",
        data_sink_of(data_track),
        [dc = data_track, loop = strand.get_inner_executor()](std::function<void(std::uint64_t)> report) {
            dc.on_buffered_amount_change([report = base::LoopBound(loop, std::move(report))](std::uint64_t sent) {
                report.with([&](const std::function<void(std::uint64_t)>& tell) { tell(sent); });
            });
        },
        s->data_track_queue,
        8192,
        close_signal.subscribe()};
    handle.dc_send_task = base::spawn(strand, dc_send_task(std::move(sender)));
    s->state().handle.emplace(std::move(handle));
    if (tasks.offer_sent_with_join)
        s->state().publisher_negotiation_requested = true;  // its answer comes with the join
    else if (s->single_pc_active || s->fast_publish || !s->subscriber_primary)
        queue_negotiation(s);
    co_return;
}

asio::awaitable<Ok> wait_for_channel(std::shared_ptr<RtcSession> s, std::optional<wb::DataChannel> dc) {
    using namespace asio::experimental::awaitable_operators;
    // As last reported: asking the library would wait for its signalling thread.
    auto open = [&] { return dc && dc->reported_state() == wb::DataChannelState::Open; };
    auto ready = [&] { return is_publisher_connected(*s) && open(); };
    if (!s->state().publisher_negotiation_requested) queue_negotiation(s);
    // An open channel is usable whatever the connection says of itself.
    if (open()) co_return Ok{};
    asio::steady_timer deadline(co_await asio::this_coro::executor, s->options.timings.publisher_wait);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!ready()) {
        if (s->state().closed) co_return std::unexpected(EngineError::connection("closed"));
        if (deadline.expiry() <= std::chrono::steady_clock::now()) {
            auto timeout = EngineError::connection("could not establish publisher connection: timeout");
            session_log()->error("{}", timeout.text());
            co_return std::unexpected(std::move(timeout));
        }
        // The channel's open state has no notifier of its own: look again shortly.
        tick.expires_after(std::chrono::milliseconds(50));
        (void)co_await (s->connection_changed.notified() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    co_return Ok{};
}

asio::awaitable<Ok> wait_for_connections(std::shared_ptr<RtcSession> s, std::chrono::milliseconds bound,
                                         std::chrono::milliseconds grace, std::optional<PcSnapshot> snapshot) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = std::chrono::steady_clock::now();
    // After an ICE restart a transport that never left Connected proves nothing until
    // the grace has passed; one that changed state must have come back to Connected.
    auto trusted = [&](const PeerTransport& t, std::uint32_t connected_before, std::uint32_t other_before,
                       bool grace_over) {
        if (t.peer_connection().reported_connection_state() != wb::PeerConnectionState::Connected) return false;
        if (!snapshot) return true;
        const std::uint32_t connected = t.connected_changes, other = t.other_changes;
        return connected != connected_before || (other == other_before && grace_over);
    };
    auto ready = [&] {
        const bool grace_over = std::chrono::steady_clock::now() - started >= grace;
        const bool publisher_ready = trusted(*s->publisher, snapshot ? snapshot->publisher_connected : 0,
                                             snapshot ? snapshot->publisher_other : 0, grace_over) ||
                                     (!s->single_pc_active && !s->state().publisher_negotiation_requested);
        const bool subscriber_ready =
            !s->subscriber
                ? s->single_pc_active
                : (!s->subscriber_primary || trusted(*s->subscriber, snapshot ? snapshot->subscriber_connected : 0,
                                                     snapshot ? snapshot->subscriber_other : 0, grace_over));
        return publisher_ready && subscriber_ready;
    };
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = started + bound;
    asio::steady_timer tick(executor);
    for (;;) {
        if (s->state().closed) co_return std::unexpected(EngineError::connection("closed"));
        if (ready()) co_return Ok{};
        // Over signalling that dropped meanwhile no answer or candidate comes: the
        // connections cannot come up, and a recovery would sit out the whole bound
        // before its next attempt.
        if (s->signal_client && !co_await signal_client::signal_is_connected(*s->signal_client))
            co_return std::unexpected(
                EngineError::connection("signal connection severed while waiting for the peer connections"));
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(EngineError::connection("wait_pc_connection timed out"));
        // A missed wake-up costs at most one tick.
        tick.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                         deadline - std::chrono::steady_clock::now()));
        (void)co_await (s->connection_changed.notified() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace

std::size_t inbound_data_weight(std::size_t bytes, DataPacketKind kind) {
    // A message weighing more than the whole budget still passes when nothing else is held.
    return std::min(bytes + kInboundDataEventBytes,
                    kind == DataPacketKind::Reliable ? kInboundReliableBudgetBytes : kInboundLossyBudgetBytes);
}

void forward_data_channel_messages(const wb::DataChannel& dc, DataPacketKind kind, const InboundData& data) {
    // Called on the library's thread, which must not wait: a message finding the
    // budget spent cannot be held back, only dropped.
    dc.on_message([data, kind](const wb::DataChannelMessage& m) {
        auto& budget = *data.budget;
        const bool reliable = kind == DataPacketKind::Reliable;
        if (reliable && budget.reliable_overrun.load(std::memory_order_acquire)) return;
        auto permit = (reliable ? budget.reliable : budget.lossy).try_acquire(inbound_data_weight(m.data.size(), kind));
        if (!permit) {
            if (!reliable) {
                ORU_LOG_LIMITED(session_log(), spdlog::level::warn,
                                "dropping lossy data: more arrives than the room takes in");
                return;
            }
            // Dropping one reliable message and going on would hand the room the ones
            // after it as if none was lost; the session starts again instead.
            if (!budget.reliable_overrun.exchange(true, std::memory_order_acq_rel))
                data.control.with(
                    [](const base::ChannelSender<RtcEvent>& tx) { (void)tx.send({rtc_event::ReliableDataOverrun{}}); });
            return;
        }
        data.data.with([&](const base::ChannelSender<RtcEvent>& tx) {
            (void)tx.send({rtc_event::Data{std::vector<std::uint8_t>(m.data.begin(), m.data.end()), m.binary, kind,
                                           std::make_shared<base::SemaphorePermit>(std::move(*permit))}});
        });
    });
}

void forward_data_channel_events(const wb::DataChannel& dc, DataPacketKind kind, const InboundData& data) {
    forward_data_channel_messages(dc, kind, data);
    dc.on_buffered_amount_change([control = data.control, kind](std::uint64_t sent) {
        control.with([&](const base::ChannelSender<RtcEvent>& tx) {
            (void)tx.send({rtc_event::DataChannelBufferedAmountChange{sent, kind}});
        });
    });
}

void on_remote_data_channel(webrtc_binding::DataChannel channel, proto::SignalTarget target,
                            const LibraryEvents& rtc_tx, const InboundData& data) {
    const auto label = channel.label();
    auto announced = channel;
    // Announced first on the connection's channel; its data travels apart, on the data
    // channel's own, and may be handled before the announcement is.
    rtc_tx.with([&](const base::ChannelSender<RtcEvent>& tx) {
        (void)tx.send({rtc_event::DataChannel{std::move(announced), target}});
    });
    // Only its messages: what leaves its send buffer is no part of what the session's own
    // channels hold, and would be taken from their counts.
    if (label == "_lossy" || label == "_reliable")
        forward_data_channel_messages(channel, label == "_lossy" ? DataPacketKind::Lossy : DataPacketKind::Reliable,
                                      data);
}

void install_data_track_handler(const webrtc_binding::DataChannel& channel, std::weak_ptr<RtcSession> session,
                                const boost::asio::any_io_executor& loop) {
    channel.on_message(
        [session = base::LoopBound(loop, std::move(session))](const webrtc_binding::DataChannelMessage& m) {
            if (!m.binary) {
                static const auto log = base::logger("rtc_engine::rtc_session");
                ORU_LOG_LIMITED(log, spdlog::level::err, "Received non-binary message");
                return;
            }
            session.with([&](const std::weak_ptr<RtcSession>& weak) {
                auto held = weak.lock();
                if (!held) return;
                auto permit =
                    held->inbound_data->lossy.try_acquire(inbound_data_weight(m.data.size(), DataPacketKind::Lossy));
                if (!permit) {
                    ORU_LOG_LIMITED(session_log(), spdlog::level::warn,
                                    "dropping data-track packets: more arrive than the room takes in");
                    return;
                }
                data_track::RemoteDataTrackInput input{
                    data_track::remote_input::PacketReceived{std::vector<std::uint8_t>(m.data.begin(), m.data.end())}};
                SessionEvent event{se::RemoteDataTrackInput{std::move(input)}};
                event.budget = std::make_shared<base::SemaphorePermit>(std::move(*permit));
                (void)held->session_tx.send(std::move(event));
            });
        });
}

wb::RtcConfiguration rtc_config_from(const std::vector<proto::IceServer>& ice_servers,
                                     const std::optional<proto::ClientConfiguration>& client_configuration,
                                     wb::RtcConfiguration config) {
    // The program's own list (a voice grant's, from the service) takes the place of the
    // answer's; either is bounded, and a server the library cannot take is left out of
    // either, a join's and a resume's alike.
    const bool own = !config.ice_servers.empty();
    if (!own)
        for (const auto& server : ice_servers)
            config.ice_servers.push_back({server.urls, server.username, server.credential});
    auto readable = wb::readable_ice_servers(std::move(config.ice_servers));
    if (readable.left_out > 0)
        ORU_LOG_LIMITED(base::logger("rtc_engine::rtc_session"), spdlog::level::warn,
                        "{} {} ICE servers the library cannot take (no address, an address of no known form, or a "
                        "TURN address without a user name and password), the first at place {}: they are not used",
                        own ? "the room was given" : "the server lists", readable.left_out, readable.first_left_out);
    auto bounded = wb::bounded_ice_servers(std::move(readable.servers));
    if (bounded.cut())
        ORU_LOG_LIMITED(base::logger("rtc_engine::rtc_session"), spdlog::level::warn, "{}",
                        bounded.cut_text(own ? "the room was given" : "the server lists"));
    config.ice_servers = std::move(bounded.servers);
    if (client_configuration && client_configuration->force_relay == 2)
        config.ice_transport_type = wb::IceTransportsType::Relay;
    return config;
}

bool is_publisher_connected(const RtcSession& session) {
    // As last reported: asking the library would wait for its signalling thread.
    return session.publisher->peer_connection().reported_connection_state() == wb::PeerConnectionState::Connected;
}

asio::awaitable<Ok> ensure_publisher_connected(std::shared_ptr<RtcSession> s, DataPacketKind kind) {
    const auto dc = kind == DataPacketKind::Reliable ? s->reliable_dc : s->lossy_dc;
    co_return co_await ensure_publisher_channel(std::move(s), dc);
}

asio::awaitable<Ok> ensure_publisher_channel(std::shared_ptr<RtcSession> s, std::optional<wb::DataChannel> dc) {
    auto& session = *s;
    co_return co_await on_strand(session, wait_for_channel(std::move(s), std::move(dc)));
}

PcSnapshot pc_snapshot(const RtcSession& s) {
    PcSnapshot snapshot{s.publisher->connected_changes, s.publisher->other_changes, 0, 0};
    if (s.subscriber) {
        snapshot.subscriber_connected = s.subscriber->connected_changes;
        snapshot.subscriber_other = s.subscriber->other_changes;
    }
    return snapshot;
}
asio::awaitable<Ok> wait_pc_connection(std::shared_ptr<RtcSession> s, std::chrono::milliseconds bound,
                                       std::chrono::milliseconds grace, std::optional<PcSnapshot> snapshot) {
    auto& session = *s;
    co_return co_await on_strand(session, wait_for_connections(std::move(s), bound, grace, snapshot));
}

asio::awaitable<Ok> finish_session_connect(std::shared_ptr<RtcSession> session, std::chrono::milliseconds bound) {
    auto waited = co_await wait_pc_connection(session, bound);
    if (!waited) {
        // The session goes away with its handles; it is never installed.
        auto closing = session_close(session, proto::DisconnectReason::ClientInitiated);
        co_await std::move(closing);
        co_return waited;
    }
    auto took = std::chrono::steady_clock::now() - session->connect_started_at;
    session_log()->info("connection setup took {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    session->publisher->set_start_bitrate_inputs(std::nullopt, false,
                                                 std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    co_return Ok{};
}

namespace {

// The connect's steps; `joined` is the signalling client from the join on.
asio::awaitable<std::expected<SessionConnected, EngineError>> session_connect_steps(
    std::string url, std::string token, EngineOptions options, wb::PeerConnectionFactory factory,
    std::shared_ptr<signal_client::SignalClient>& joined) {
    auto started = std::chrono::steady_clock::now();
    auto executor = co_await asio::this_coro::executor;
    // Every peer connection of the session opens its data channels the quick way.
    options.rtc_config.enable_sctp_snap = true;

    // On the single-connection path the first offer goes with the join: the publisher,
    // its channels and its receive-only sections exist before the join is sent.
    std::optional<PublisherParts> early;
    std::optional<proto::SessionDescription> initial_offer;
    if (options.signal.single_pc_mode) {
        auto opening = new_peer_connection(factory, options.rtc_config, options.timings);
        auto pc = co_await std::move(opening);
        if (!pc) co_return std::unexpected(std::move(pc.error()));
        auto making = make_publisher(std::move(*pc), true, options.timings);
        auto made = co_await std::move(making);
        if (!made) co_return std::unexpected(std::move(made.error()));
        early.emplace(std::move(*made));
        auto adding =
            add_transceiver_off_runtime(early->transport->peer_connection(), 3, 3, false, options.timings.library_call);
        if (auto added = co_await std::move(adding); !added) co_return std::unexpected(std::move(added.error()));
        auto offer = co_await early->transport->create_initial_offer();
        if (offer)
            initial_offer = proto::SessionDescription{"offer", std::move(*offer), 0, {}};
        else
            session_log()->warn("failed to create initial publisher offer: {}", offer.error().text());
    }

    auto connecting = signal_client::signal_client_connect(url, token, options.signal, initial_offer);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(EngineError{engine_error::Signal{std::move(connected.error())}});
    joined = connected->client;
    auto join = std::move(connected->join_response);
    session_detail::debug_server_text("received JoinResponse", [&] { return proto::text_form(join); });
    auto client = connected->client;
    auto signal_events = std::move(connected->events);
    // Past the join every failure takes the signalling client down with it: its ping
    // task would otherwise keep the socket, and the server a participant nobody runs.
    auto abandon = [&](EngineError error) -> asio::awaitable<std::expected<SessionConnected, EngineError>> {
        auto leaving = leave_joined_signalling(client);
        co_await std::move(leaving);
        co_return std::unexpected(std::move(error));
    };
    if (!join.participant || join.participant->sid.size() <= 2 || !join.participant->sid.starts_with("PA_"))
        co_return co_await abandon(EngineError::internal("Join response missing participant info"));
    // The joining participant's own record is kept as long as the others' are.
    if (auto bounded = check_participant(*join.participant); !bounded)
        co_return co_await abandon(std::move(bounded.error()));
    if (auto bounded = check_participants(join.other_participants); !bounded)
        co_return co_await abandon(std::move(bounded.error()));
    const bool single_pc = client->inner()->single_pc;

    auto config = make_rtc_config(join, options.rtc_config);
    // A join that fell back to the two-connection path gets a fresh publisher: the
    // early one carries the receive-only sections made for the single connection.
    if (early && !single_pc) {
        auto closing = early->transport->close();
        co_await std::move(closing);
        early.reset();
    }
    std::optional<PublisherParts> publisher;
    if (early) {
        auto setting =
            set_configuration_off_runtime(early->transport->peer_connection(), config, options.timings.library_call);
        auto set = co_await std::move(setting);
        if (!set) {
            auto closing = early->transport->close();
            co_await std::move(closing);
            co_return co_await abandon(std::move(set.error()));
        }
        publisher = std::move(early);
    } else {
        auto opening = new_peer_connection(factory, config, options.timings);
        auto pc = co_await std::move(opening);
        if (!pc) co_return co_await abandon(std::move(pc.error()));
        auto making = make_publisher(std::move(*pc), single_pc, options.timings);
        auto made = co_await std::move(making);
        if (!made) co_return co_await abandon(std::move(made.error()));
        publisher.emplace(std::move(*made));
        initial_offer.reset();
    }
    std::optional<wb::PeerConnection> subscriber_pc;
    if (!single_pc) {
        auto opening = new_peer_connection(factory, config, options.timings);
        auto pc = co_await std::move(opening);
        if (!pc) {
            auto closing = publisher->transport->close();
            co_await std::move(closing);
            co_return co_await abandon(std::move(pc.error()));
        }
        subscriber_pc.emplace(std::move(*pc));
    }

    auto [session_tx, session_rx] = base::make_channel<SessionEvent>();
    auto [rtc_tx, rtc_rx] = base::make_channel<RtcEvent>();
    auto [rtc_data_tx, rtc_data_rx] = base::make_channel<RtcEvent>();
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    auto s = std::make_shared<RtcSession>(executor, dc_tx, session_tx);
    s->options = options;
    s->signal_client = client;
    s->connect_started_at = started;
    s->rtc_tx = rtc_tx;
    s->join_participant_sid = join.participant->sid;
    s->join_participant_identity = join.participant->identity;
    s->subscriber_primary = join.subscriber_primary;
    s->fast_publish = join.fast_publish;
    s->single_pc_active = single_pc;
    s->publisher = std::move(publisher->transport);
    if (subscriber_pc)
        s->subscriber = std::make_unique<PeerTransport>(std::move(*subscriber_pc), proto::SignalTarget::Subscriber,
                                                        false, options.timings);
    auto reliable = std::move(publisher->reliable);
    auto lossy = std::move(publisher->lossy);
    auto data_track = std::move(publisher->data_track);
    s->reliable_dc = reliable;
    s->lossy_dc = lossy;
    s->data_track_dc = data_track;

    const LibraryEvents library_tx(executor, rtc_tx);
    const InboundData inbound{LibraryEvents(executor, rtc_data_tx), library_tx, s->inbound_data};
    forward_transport_events(*s->publisher, library_tx, inbound);
    if (s->subscriber) forward_transport_events(*s->subscriber, library_tx, inbound);
    forward_data_channel_events(lossy, DataPacketKind::Lossy, inbound);
    forward_data_channel_events(reliable, DataPacketKind::Reliable, inbound);
    install_data_track_handler(data_track, s, executor);
    // An open channel wakes the publisher waits; one that closes while the session
    // goes on over a connected publisher is worth an error line.
    // The library calls from its own thread: the look goes to the strand.
    const base::LoopBound<std::weak_ptr<RtcSession>> weak(executor, s);
    for (const auto* dc : {&reliable, &lossy, &data_track}) {
        dc->on_state_change([weak, label = dc->label()](wb::DataChannelState state) {
            weak.with([&](const std::weak_ptr<RtcSession>& session) {
                auto held = session.lock();
                if (!held) return;
                const auto& strand = held->strand();
                asio::post(strand, [held = std::move(held), label, state] {
                    held->connection_changed.notify_waiters();
                    const auto& now = held->state();
                    if (state == wb::DataChannelState::Closed && !now.closed && !now.disconnect_requested &&
                        is_publisher_connected(*held))
                        session_log()->error("publisher data channel '{}' closed unexpectedly", label);
                });
            });
        });
    }

    SessionTasks tasks{std::move(signal_events), std::move(rtc_rx), std::move(rtc_data_rx), std::move(dc_rx),
                       initial_offer.has_value()};
    co_await on_strand(*s, start_session(s, tasks));
    co_return SessionConnected{s, std::move(session_rx)};
}

}  // namespace

asio::awaitable<std::expected<SessionConnected, EngineError>> session_connect(std::string url, std::string token,
                                                                              EngineOptions options,
                                                                              wb::PeerConnectionFactory factory) {
    std::shared_ptr<signal_client::SignalClient> joined;
    std::exception_ptr cut;
    try {
        auto connecting =
            session_connect_steps(std::move(url), std::move(token), std::move(options), std::move(factory), joined);
        co_return co_await std::move(connecting);
    } catch (...) {
        cut = std::current_exception();
    }
    // A connect cancelled past the join takes its signalling down too: the client's ping
    // task would otherwise keep the socket, and the server a participant nobody runs.
    // The leave first (bounded), so that the server lets the member go at once rather
    // than keep it as a lost connection until its departure timeout.
    if (joined) {
        co_await asio::this_coro::reset_cancellation_state();
        auto leaving = leave_joined_signalling(joined);
        co_await std::move(leaving);
    }
    std::rethrow_exception(cut);
}

}  // namespace oru::room::rtc_engine
