// Voice through an engine the client's host runs: the room's switches by kind, the
// connect that waits for the engine's answer, and the engine's events.

#include "oru/client_core/voice_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/voice/stats.hpp"
#include "oru/json/writer.hpp"
#include "voice_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// The result points into the room the handle holds, so it must not outlive that room. An empty
// handle and a room of another kind both give null, so callers can't tell the two apart here.
const ExternalVoiceRoom* external_room(const VoiceRoomHandle& room) {
    return room ? std::get_if<ExternalVoiceRoom>(&room->value) : nullptr;
}

}  // namespace

void room_set_muted(const VoiceRoomHandle& room, bool muted) {
    if (const auto* external = external_room(room)) {
        // An external room without an engine ends here with nothing done: the else belongs to the
        // outer test, so such a room is never tried as an own connection.
        if (external->engine) external->engine->set_muted(external->room_id, muted);
    } else if (auto connection = room_connection(room)) {
        connection->set_muted(muted);
    }
}

void room_set_deafened(const VoiceRoomHandle& room, bool deafened) {
    // An own room is deafened by the audio engine's output mute.
    if (const auto* external = external_room(room))
        if (external->engine) external->engine->set_deafened(external->room_id, deafened);
}

void room_set_user_volume(const VoiceRoomHandle& room, const std::string& identity, bool stream_audio, float gain) {
    if (const auto* external = external_room(room)) {
        // An external engine takes one gain per user and has no part for stream audio, so a stream
        // volume is dropped here instead of changing the user's voice.
        if (!stream_audio && external->engine) external->engine->set_user_volume(external->room_id, identity, gain);
    } else if (auto connection = room_connection(room)) {
        connection->set_user_volume(identity, stream_audio, gain);
    }
}

// Only an external room gives the error. For any other handle the result of room_connection is
// passed on as the value.
[[nodiscard]] std::expected<std::shared_ptr<RoomConnection>, m::ClientError> room_share_handle(
    const VoiceRoomHandle& room) {
    if (external_room(room))
        return std::unexpected(m::ClientError::voice("screen share is not available on this device"));
    return room_connection(room);
}

// Gives three outcomes: a room when the engine connected, an error text when it refused, timed out
// or was cancelled, and nullopt when the session ended. The engine must not be null. The session's
// connection_generation must already equal generation when the answer comes, or
// handle_external_event drops it as old and the join runs to its limit.
asio::awaitable<std::optional<std::expected<VoiceRoomHandle, std::string>>> VoiceSession::connect_external(
    std::shared_ptr<ExternalVoiceEngine> engine, std::uint64_t generation, ExternalConnectParams params) {
    auto channel = base::make_oneshot<ExternalConnectAnswer>();
    auto reply = std::make_shared<base::OneshotSender<ExternalConnectAnswer>>(std::move(channel.first));
    auto& receiver = channel.second;
    // The sender is stored before engine->connect runs, so an answer that comes during that call
    // already finds its join.
    auto replaced = std::exchange(session_state().pending_connect, PendingConnect{generation, std::move(reply)});
    replaced.reset();  // the join that made it wakes with "connect cancelled"
    engine->connect(generation, std::move(params));

    asio::steady_timer limit(co_await asio::this_coro::executor, options_.external_connect_limit);
    using namespace asio::experimental::awaitable_operators;
    // The join holds the operation lock, which the sign-out's and the shutdown's leave
    // wait for: the session's end stops the connect at once, not at its limit.
    auto ending = waits_end();
    // The first to finish decides and the other two are cancelled: index 0 is the answer, 1 the
    // limit, 2 the session's end. as_tuple makes a cancelled timer return its error code instead
    // of throwing.
    auto outcome =
        co_await (receiver.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(ending));
    const bool ended = outcome.index() == 2;
    std::optional<std::string> failure;
    if (outcome.index() == 1)
        failure = "connect timed out";
    else if (outcome.index() == 0) {
        // Two layers: an empty outer value means the sender went away without answering, an inner
        // error carries the engine's own reason.
        if (auto& answer = std::get<0>(outcome); !answer)
            failure = "connect cancelled";
        else if (!*answer)
            failure = answer->error();
    }

    // After a timeout or the session's end the entry is still there. The generation test protects
    // a newer join: if 7 timed out while 8 was already waiting, 8 stays.
    if (auto& pending = session_state().pending_connect; pending && pending->generation == generation) pending.reset();
    // The engine is moved only on success, since the paths below still need it for close. The
    // generation becomes the room's id in later engine calls.
    if (!failure && !ended)
        co_return std::make_shared<VoiceRoom>(VoiceRoom{ExternalVoiceRoom{std::move(engine), generation}});
    // Every unsuccessful end closes the connection, also after a timeout, when the engine may
    // still be connecting.
    engine->close(generation);
    if (ended) co_return std::nullopt;
    co_return std::unexpected(std::move(*failure));
}

// The state is updated even while the own user id is unknown; only the event needs the id.
void VoiceSession::set_local_speaking(const ClientPtr& client, bool speaking) {
    session_state().local_speaking = speaking;
    if (auto me = client->my_user_id()) client->emit({ClientEventKind::speaking, UserFlag{*me, speaking}});
}

void VoiceSession::handle_external_event(const ClientPtr& client, const MediaExternalEvent& message) {
    const auto* disconnected = std::get_if<external_voice::Disconnected>(&message.event);
    // Connected and Disconnected are the two events that can settle a waiting join.
    const bool answers = disconnected || std::holds_alternative<external_voice::Connected>(message.event);
    auto& s = session_state();
    const bool current = s.connection_generation == message.generation;
    std::optional<PendingConnect> answered;
    if (current && answers && s.pending_connect && s.pending_connect->generation == message.generation)
        answered = std::exchange(s.pending_connect, {});
    // With connection 8 current, a late Disconnected of 7 stops here, so it neither fails the new
    // join nor starts a rejoin.
    if (!current) {
        voice_log()->debug("voice: dropped an external event of an earlier connection ({})", message.generation);
        return;
    }
    if (answered) {
        // The default value means success, so Connected needs no further step.
        ExternalConnectAnswer answer{};
        if (disconnected) answer = std::unexpected(disconnected->reason);
        // A join that stopped waiting has let go of its end: the answer is dropped.
        (void)std::move(*answered->reply).send(std::move(answer));
        // A Disconnected that answered a join must not go on to the visit below, which would start
        // a rejoin beside the join's own failure.
        return;
    }
    const auto generation = message.generation;
    // Kinds without a branch have no effect, such as a Connected that no join waits for.
    std::visit(
        [&](const auto& event) {
            using E = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<E, external_voice::Disconnected>) {
                // No join was waiting, so this is the loss of the current connection, and the
                // rejoin runs as a task of its own.
                spawn(client, rejoin_voice(client, generation, event.reason), "rejoining voice");
            } else if constexpr (std::is_same_v<E, external_voice::Reconnecting>) {
                // Engine events are rebuilt as room_media events under the same generation, so
                // handle_session_event serves them too.
                handle_session_event(client, {generation, room_media::Reconnecting{}});
            } else if constexpr (std::is_same_v<E, external_voice::Reconnected>) {
                handle_session_event(client, {generation, room_media::Reconnected{}});
            } else if constexpr (std::is_same_v<E, external_voice::Speaking>) {
                const auto me = client->my_user_id();
                const auto id = m::parse_snowflake(event.identity);
                // The engine reports the own user like any other. An identity that is no id, or an
                // own id not yet known, counts as remote.
                if (me && id && *id == *me)
                    set_local_speaking(client, event.speaking);
                else
                    set_remote_speaking(client, event.identity, event.speaking);
            } else if constexpr (std::is_same_v<E, external_voice::ParticipantLeft>) {
                handle_session_event(client, {generation, room_media::ParticipantLeft{event.identity}});
            } else if constexpr (std::is_same_v<E, external_voice::Stats>) {
                // The engine names no streams: no attribution and no periodic log.
                sample_voice_stats(client, event.sample);
                client->emit({ClientEventKind::voiceStats, RawJson{json::to_text(event.sample)}});
            } else if constexpr (std::is_same_v<E, external_voice::StreamPublished>) {
                handle_session_event(client, {generation, room_media::StreamPublished{event.identity}});
            } else if constexpr (std::is_same_v<E, external_voice::StreamUnpublished>) {
                handle_session_event(client, {generation, room_media::StreamUnpublished{event.identity}});
            }
        },
        message.event);
}

}  // namespace oru::client_core
