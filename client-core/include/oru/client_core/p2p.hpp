#pragma once

// Watching a member's screen share peer to peer, the signals of peer-to-peer
// sessions sent to the service, the end of a watch, and the renewal of the local
// direct share's announcement. The peer connections themselves belong to the
// installed `PeerConnectionDriver`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/voice.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/requests.hpp"
#include "oru/model/gateway/events.hpp"

namespace oru::client_core {

// "Stopped", "Unreachable", ...: the reason as log lines print it.
[[nodiscard]] std::string p2p_end_reason_log_name(model::P2pEndReason reason);

// POST "/v1/voice/p2p/{session}" with the signal; an end or failed signal removes the
// session from the client's table whatever the reply. Signed out: `NotSignedIn`,
// nothing sent, the session kept.
boost::asio::awaitable<std::expected<void, model::ClientError>> send_p2p_signal(
    ClientPtr client, model::Snowflake session_id, model::P2pSignalKind kind, std::optional<std::string> data,
    std::optional<model::P2pEndReason> reason);

// The background senders (each on its own task, never retried, failures logged).
// An offer, answer or candidate of the engine.
void forward_p2p_signal(const ClientPtr& client, model::Snowflake session_id, model::P2pSignalKind kind,
                        std::string data);
// A session whose connection failed: a watch of ours in it ends first ("unreachable").
// From any thread: the session is looked up on the client's strand.
void report_p2p_failure(const ClientPtr& client, model::Snowflake session_id);

// A viewer of the local direct share that is refused ("end", "refused"): its record goes
// at once, and the refusal is sent under the share's bound on refusals out at a time,
// with the share's other refusals. On the client's strand.
void refuse_share_viewer(const ClientPtr& client, model::Snowflake session_id);

// The own direct share ended (or another begins, or the user signs out): its refusals
// still waiting are never sent, the service ending its sessions with it, and those out
// take no place of the next share's. A share announced anew with another size is the
// same share and keeps them. On the client's strand.
void end_share_refusals(Client& client);

// A new direct share's announce goes out for a channel: the viewers the service relays
// before its answer are taken under the usual bounds but wait here, not in the driver,
// which has no share to serve them yet; a watch for another channel is refused at once.
// On the client's strand.
void hold_share_watches(Client& client, model::Snowflake guild_id, model::Snowflake channel_id);
// The announce has its outcome. `announced`: the driver has just been given the share,
// and each waiting viewer whose session is still the one taken goes to it, unless it
// watches another channel than the share's (refused) or the share's viewer limit, now
// known, is full ("full"). Otherwise each is refused. On the client's strand.
void settle_held_share_watches(const ClientPtr& client, bool announced);

// The voice room whose statistics take in the peer sessions' numbers and whose output
// plays their sound, while the user is in one (none in a direct call or out of voice).
[[nodiscard]] VoiceRoomHandle statistics_room(Client& client);

// A watch of ours ended: its entry goes (a room watch of the member stays), the page
// is told (`watching` false, then `p2pWatchEnded`) and the service gets the list.
void p2p_watch_ended(const ClientPtr& client, model::Snowflake user_id, model::Snowflake session_id,
                     model::P2pEndReason reason, bool failed);
// A session ended at the peer-to-peer driver, which has let go of it: `watched` is the
// member the session watched for us (none: not a watch of ours, so nothing more). Any
// end of a watch but the user's own unwatch ends the watch as above.
void p2p_session_ended(const ClientPtr& client, std::optional<model::Snowflake> watched, model::Snowflake session_id,
                       model::P2pEndReason reason, bool failed);

// Asks the service to watch the member's direct share in the voice channel; the
// picture arrives once the sharer's offer is answered. `with_sound` also makes the
// direct call's engine play the stream's sound (a voice room plays it on its own).
// A watch whose entry was stopped (or replaced) while the service was asked is not
// registered: its session is ended at the service and the result is a `Voice` error.
// A registered watch whose sharer sends no offer within `offer_wait` ends as
// unreachable, as a watch whose connection failed does.
boost::asio::awaitable<std::expected<void, model::ClientError>> request_p2p_watch(
    ClientPtr client, model::Snowflake user_id, std::optional<std::pair<model::Snowflake, model::Snowflake>> channel,
    bool with_sound, std::chrono::milliseconds offer_wait = std::chrono::seconds(15));

// The `Voice` error text of a watch stopped while the service was asked for it.
inline constexpr std::string_view p2p_watch_stopped_text = "the watch was stopped before the service answered";
// The `Voice` error text of a watch whose session failed here before the service named it.
inline constexpr std::string_view p2p_watch_failed_text = "the direct stream could not be reached";

// The most viewers the own direct share serves at once, whatever the service allows:
// each one holds a peer connection and a video encoder of its own.
inline constexpr std::size_t direct_share_viewer_ceiling = 16;
// The most refusals of watches of the own direct share being sent at once; past it
// they wait their turn, at most so many, the oldest dropped first.
inline constexpr std::size_t direct_share_refusals_at_once = 16;
inline constexpr std::size_t direct_share_refusals_queued = 256;
// The most sessions a sharer may offer to one watch of ours while the service has not
// answered it yet (each is held until then), and the most ends of such sessions kept.
inline constexpr std::size_t direct_watch_early_offers = 8;

// A peer-to-peer signal of the service: a watch of the own direct share opens a
// session with the viewer (refused without a driver; refused when it names another
// channel than the share's; refused as "full" past the share's viewer limit, the
// smaller of the one it was announced with and the ceiling), an offer to a session in which
// the user views is answered by the driver, an end or failure removes the session
// (and the watch of a viewed share) and ends it in the driver. Signed out: nothing.
void handle_p2p_signal(const ClientPtr& client, const model::P2pSignal& signal);

// The user's own desktop voice state may end the direct share it no longer carries:
// "left" when the state is in another channel of the share's guild (or none), and
// "replaced" when it streams otherwise than peer to peer (or not at all), once a state
// has shown the share that the last announce took up (see `await_direct_share_carried`).
void end_direct_share_not_carried(Client& client, const model::VoiceState& state);

// The service has answered an announce of the local direct share (already the client's
// record, with the generation that announce gave it) with the user's voice state. Unless
// the voice state held here already shows that share, the states without it that still
// come are taken for the ones that cleared an earlier share of the user's, sent before
// the service took this one up, until a state shows a peer-to-peer stream of the user's
// in the share's channel that started no earlier than the answer's, or for `bound` at
// most.
void await_direct_share_carried(Client& client, const model::VoiceState& answered,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));

// A renewal of the share of that generation was answered with the user's voice state:
// while no state has shown the share yet, the answer's start time is the one a state
// must show, and the state held here is looked at again.
void direct_share_renewed(Client& client, std::uint64_t generation, const model::VoiceState& answered);

// The voice media ends: every direct session (as sharer or viewer) ends through the
// driver with the reason "left", and the own direct share with it unless it is a
// companion share. Never waits.
void close_share_viewers(const ClientPtr& client);

// Withdraws the own direct share in `channel_id` in the name of the session `rest`
// belongs to (one that ended or stopped holding it), logging a failure: best effort.
boost::asio::awaitable<void> withdraw_ended_share(RestHandle rest, model::Snowflake channel_id);

// Repeats the direct share's announcement every `period` while the share's generation
// holds, the client lives and the user is signed in; a refused renewal stops the share
// ("expired"), a network failure or time-out waits for the next cycle. A renewal that
// succeeds after the share was stopped withdraws the share again.
boost::asio::awaitable<void> renew_p2p_share(std::weak_ptr<Client> client, std::uint64_t generation,
                                             model::Snowflake channel_id, model::P2pShareRequest request,
                                             std::chrono::milliseconds period = std::chrono::seconds(20));

}  // namespace oru::client_core
