// The client's side of peer-to-peer screen shares: the watch request, the signals of
// a session sent to the service, the end of a watch and the renewal of the local
// direct share's announcement, and the service's signals of a session handed to the
// driver. The records are the voice owner's, on the client's strand.

#include "oru/client_core/p2p.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/async_mutex.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/wire/gateway.hpp"
#include "parts/media_access.hpp"
#include "voice/own_voice_record.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

auto log() { return base::logger("client_core::p2p"); }

std::string capitalised(std::string_view name) {
    std::string out(name);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string kind_log_name(m::P2pSignalKind kind) { return capitalised(wire::wire_name(kind)); }

std::shared_ptr<PeerConnectionDriver> installed_driver(Client& client) { return voice_media(client).p2p_driver; }

asio::awaitable<void> forward_task(ClientPtr client, Snowflake session_id, m::P2pSignalKind kind, std::string data) {
    const auto token = request_token(*client);
    auto sent = co_await send_p2p_signal(client, session_id, kind, std::move(data), std::nullopt);
    if (!sent)
        log()->debug("p2p {}: sending {} failed: {}", session_id.value, kind_log_name(kind),
                     server_error_for_log(sent.error(), token));
}

// The sharer of a session in which the user is the viewer.
std::optional<Snowflake> watched_sharer_of(Client& client, Snowflake session_id) {
    const auto& sessions = voice_media(client).share_sessions;
    auto it = sessions.find(session_id);
    if (it == sessions.end() || !it->second.as_viewer) return std::nullopt;
    return it->second.sharer_id;
}

// Takes the member's watched stream out when it is a direct one; none otherwise.
[[nodiscard]] std::shared_ptr<FrameSource> take_direct_watch(Client& client, Snowflake user_id) {
    auto& watched = voice_media(client).voice.watched_streams;
    auto it = watched.find(user_id);
    if (it == watched.end() || !it->second || !it->second->direct()) return nullptr;
    auto taken = std::move(it->second);
    watched.erase(it);
    return taken;
}

// The member's direct watch waiting for the service's answer, while its prepared
// picture is still the member's entry; none otherwise. A viewer session of the member
// that is still registered does not count against it: after a stop and an immediate
// re-watch, the old session stays registered until its end has been sent.
AskedDirectWatch* direct_watch_being_asked(const ClientPtr& client, Snowflake sharer_id) {
    auto& media = voice_media(*client);
    const auto asked = media.direct_watches_asked.find(sharer_id);
    if (asked == media.direct_watches_asked.end() || !asked->second) return nullptr;
    const auto picture = asked->second->picture.lock();
    const auto it = media.voice.watched_streams.find(sharer_id);
    if (!picture || it == media.voice.watched_streams.end() || it->second != picture) return nullptr;
    return asked->second.get();
}

// A watch named for another guild or channel than our direct share's, logged: the share
// is its channel's, whatever the service relays. The channel is the one a new share's
// announce names while that is out, else the running share's; none while neither is.
bool watch_outside_share(const VoiceMedia& media, Snowflake session_id, Snowflake guild_id, Snowflake channel_id) {
    std::optional<std::pair<Snowflake, Snowflake>> share;
    if (media.share_watches_held)
        share.emplace(media.share_watches_held->guild_id, media.share_watches_held->channel_id);
    else if (media.local_share)
        share.emplace(media.local_share->guild_id, media.local_share->channel_id);
    if (!share || (guild_id == share->first && channel_id == share->second)) return false;
    ORU_LOG_LIMITED(log(), spdlog::level::warn,
                    "p2p {}: a watch in channel {} of guild {} refused: our direct share is in channel {} of guild {}",
                    session_id.value, channel_id.value, guild_id.value, share->second.value, share->first.value);
    return true;
}

// The member's direct watch is registered and running: the entry is a direct picture
// and no request for the member is waiting for the service's answer.
bool direct_watch_runs(const ClientPtr& client, Snowflake sharer_id) {
    const auto& watched = voice_media(*client).voice.watched_streams;
    const auto it = watched.find(sharer_id);
    if (it == watched.end() || !it->second || !it->second->direct()) return false;
    return direct_watch_being_asked(client, sharer_id) == nullptr;
}

// The request of that asked watch has its outcome: its record goes, and the sessions
// the sharer offered meanwhile end in the driver, except the one the watch now runs
// in. They end as the user's own unwatch, so nothing is told to the page.
void finish_asked_direct_watch(const ClientPtr& client, Snowflake user_id,
                               const std::shared_ptr<AskedDirectWatch>& asked, std::optional<Snowflake> kept) {
    auto& media = voice_media(*client);
    if (auto it = media.direct_watches_asked.find(user_id);
        it != media.direct_watches_asked.end() && it->second == asked)
        media.direct_watches_asked.erase(it);
    auto driver = installed_driver(*client);
    if (!driver) return;
    for (auto id : asked->offered) {
        if (kept && id == *kept) continue;
        log()->info("p2p {}: a session offered while the watch of {} was asked for ends here", id.value, user_id.value);
        driver->end(id, m::P2pEndReason::unwatched, false);
    }
}

// A session offered to an asked watch failed before the service's answer: the
// request must not make it the watch's session.
void mark_offered_session_failed(Client& client, Snowflake session_id) {
    for (auto& [user_id, asked] : voice_media(client).direct_watches_asked)
        if (asked && std::ranges::find(asked->offered, session_id) != asked->offered.end() &&
            std::ranges::find(asked->failed, session_id) == asked->failed.end())
            asked->failed.push_back(session_id);
}

// Completes once the signed-in session ends: its stop flag turns, or its record goes.
asio::awaitable<void> until_session_ends(base::WatchReceiver<bool> stop) {
    for (;;) {
        if (stop.borrow_and_update()) co_return;
        // In two statements: a co_await inside a condition miscompiles here.
        auto changed = co_await stop.changed();
        if (!changed) co_return;
    }
}

// The viewers the own direct share serves at once: the service's limit for it, within
// the ceiling; a service that names none gets the ceiling.
std::size_t viewer_limit(const std::optional<DirectShareState>& share) {
    if (!share || share->max_viewers == 0) return direct_share_viewer_ceiling;
    return std::min<std::size_t>(share->max_viewers, direct_share_viewer_ceiling);
}

void send_queued_share_refusals(const ClientPtr& client);

asio::awaitable<void> refusal_task(ClientPtr client, Snowflake session_id, m::P2pEndReason reason) {
    const auto token = request_token(*client);
    auto sent = co_await send_p2p_signal(client, session_id, m::P2pSignalKind::end, std::nullopt, reason);
    voice_media(*client).share_refusals_out.erase(session_id);
    if (!sent)
        log()->debug("p2p {}: refusing the watch ({}) failed: {}", session_id.value, p2p_end_reason_log_name(reason),
                     server_error_for_log(sent.error(), token));
    send_queued_share_refusals(client);
}

// The refusals of the current share being sent: those of an earlier share finish on
// their own and take no place of this one's.
std::size_t share_refusals_out_now(const VoiceMedia& media) {
    return static_cast<std::size_t>(std::ranges::count_if(
        media.share_refusals_out, [&](const auto& out) { return out.second == media.refusing_share; }));
}

// A session that needs no refusal any more (taken, or ended by the service) leaves the
// waiting ones.
void unqueue_share_refusal(VoiceMedia& media, Snowflake session_id) {
    std::erase_if(media.share_refusals_queued, [&](const auto& q) { return q.session_id == session_id; });
}

// Sends the waiting refusals, oldest first, while the share has places for them. A
// session that has a record by now (a watch taken once a place freed, or one in which
// we watch) is not refused, or its refusal would end it at the service. A session
// still being refused under an earlier share keeps its place in the line until that
// refusal's answer has come: one refusal of a session is out at a time. Signed out,
// none is started: the waiting ones go, the service having ended their sessions.
void send_queued_share_refusals(const ClientPtr& client) {
    auto& media = voice_media(*client);
    auto& queued = media.share_refusals_queued;
    if (!queued.empty() && !MediaAccess::signed_in(*client)) {
        queued.clear();
        return;
    }
    for (auto it = queued.begin();
         it != queued.end() && share_refusals_out_now(media) < direct_share_refusals_at_once;) {
        if (media.share_refusals_out.contains(it->session_id)) {
            ++it;
            continue;
        }
        const auto next = *it;
        it = queued.erase(it);
        if (media.share_sessions.contains(next.session_id)) continue;
        media.share_refusals_out.insert_or_assign(next.session_id, media.refusing_share);
        (void)base::spawn_detached(client->executor(), refusal_task(client, next.session_id, next.reason),
                                   "client_core::p2p", "refusing a watch of the direct share");
    }
}

// Each watch the share does not take (past its limit, or for another channel) is
// refused, but a service that names watches faster than it answers does not get a
// request (and a task) for each one at once: a session already being refused by this
// share (or waiting for it) is not refused again, and past the bound the refusal waits
// for a place. So many wait at most; past that the oldest is left unanswered, for its
// viewer's own wait to end. A refusal an earlier share still has out is that share's:
// it may fail once its share is gone at the service, so this share's own one follows it.
void refuse_share_watch(const ClientPtr& client, Snowflake session_id, m::P2pEndReason reason) {
    auto& media = voice_media(*client);
    auto& queued = media.share_refusals_queued;
    if (const auto out = media.share_refusals_out.find(session_id);
        out != media.share_refusals_out.end() && out->second == media.refusing_share)
        return;
    if (std::ranges::find(queued, session_id, &QueuedShareRefusal::session_id) != queued.end()) return;
    if (queued.size() >= direct_share_refusals_queued) {
        ORU_LOG_LIMITED(log(), spdlog::level::warn,
                        "p2p {}: too many watches of our direct share wait for their refusal; the oldest is "
                        "left unanswered",
                        queued.front().session_id.value);
        queued.pop_front();
    }
    queued.push_back(QueuedShareRefusal{session_id, reason});
    send_queued_share_refusals(client);
}

// A registered watch whose sharer has not offered once the wait is over would show a
// watch without a picture for good: it ends as a session that cannot be reached, and
// the service hears of the failure.
// The wait is the watch's own: a later watch the service names in the same session
// waits anew, and this timer leaves it alone.
asio::awaitable<void> offer_deadline(std::weak_ptr<Client> weak, Snowflake session_id, std::uint64_t wait_token,
                                     std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    auto client = weak.lock();
    if (!client) co_return;
    auto& media = voice_media(*client);
    const auto awaited = media.direct_watch_offers_awaited.find(session_id);
    if (awaited == media.direct_watch_offers_awaited.end() || awaited->second != wait_token) co_return;
    media.direct_watch_offers_awaited.erase(awaited);
    const auto known = media.share_sessions.find(session_id);
    if (known == media.share_sessions.end() || !known->second.as_viewer) co_return;
    log()->warn("p2p {}: no offer from {} within {} ms; the watch ends", session_id.value,
                known->second.sharer_id.value, wait.count());
    // The failure report below ends the watch and tells the page; the driver only lets
    // go of what it holds for the session, without a second end of the watch.
    if (auto driver = installed_driver(*client)) {
        driver->forget_watch_session(session_id);
        driver->end(session_id, m::P2pEndReason::unreachable, true);
    }
    report_p2p_failure(client, session_id);
}

asio::awaitable<void> failure_task(ClientPtr client, Snowflake session_id) {
    auto& sessions = voice_media(*client).share_sessions;
    const auto known = sessions.find(session_id);
    const std::uint64_t generation = known == sessions.end() ? 0 : known->second.generation;
    // The engine fails a session once its connection closes, and again for each offer
    // it cannot answer: while the first report is out, a second would tell the page,
    // the watched list and the service the same failure again. A record the service
    // named anew meanwhile (a viewer of the share that watches again in the same
    // session) is another session that failed, and its failure is reported too.
    auto& reported = voice_media(*client).share_failures_reported;
    if (const auto out = reported.find(session_id);
        out != reported.end() && (known == sessions.end() || out->second == generation)) {
        log()->debug("p2p {}: its failure is already being reported", session_id.value);
        co_return;
    }
    reported.insert_or_assign(session_id, generation);
    // A viewer of the own share that failed is gone: its place is free at once, not
    // only once the service has answered the report.
    if (known != sessions.end() && !known->second.as_viewer) sessions.erase(known);
    auto watched_sharer = watched_sharer_of(*client, session_id);
    if (!watched_sharer) mark_offered_session_failed(*client, session_id);
    // The user stopped watching the member and watches again: the old session stays
    // registered until its end has been sent, while the member's entry is the new
    // watch's picture. The old session's failure ends nothing of the new watch; only
    // the failure is reported, and a later end relayed for it is not the new watch's.
    if (watched_sharer && direct_watch_being_asked(client, *watched_sharer)) {
        if (auto driver = installed_driver(*client)) driver->forget_watch_session(session_id);
        watched_sharer.reset();
    }
    if (watched_sharer) {
        const bool had_entry = voice_media(*client).voice.watched_streams.contains(*watched_sharer);
        // A direct watch that ends here tells the page and sends the service the list
        // without the member itself.
        p2p_watch_ended(client, *watched_sharer, session_id, m::P2pEndReason::unreachable, true);
        // A viewer session without its watch entry (the entry went while the watch was
        // being made) may still show as watched: the page and the service hear that it
        // ended. A room watch of the member is another watch and keeps its state, and
        // the list the service holds is unchanged by it.
        if (!had_entry) {
            client->emit({ClientEventKind::watching, m::UserFlag{*watched_sharer, false}});
            client->voice_backend().sync_watched_streams(client);
        }
    }
    const auto token = request_token(*client);
    auto sent = co_await send_p2p_signal(client, session_id, m::P2pSignalKind::failed, std::nullopt,
                                         m::P2pEndReason::unreachable);
    // A later failure of a record named anew may have its own report out by now.
    if (auto& out = voice_media(*client).share_failures_reported;
        out.contains(session_id) && out.at(session_id) == generation)
        out.erase(session_id);
    if (!sent)
        log()->debug("p2p {}: reporting the failure failed: {}", session_id.value,
                     server_error_for_log(sent.error(), token));
}

}  // namespace

std::string p2p_end_reason_log_name(m::P2pEndReason reason) { return capitalised(wire::wire_name(reason)); }

asio::awaitable<std::expected<void, m::ClientError>> send_p2p_signal(ClientPtr client, Snowflake session_id,
                                                                     m::P2pSignalKind kind,
                                                                     std::optional<std::string> data,
                                                                     std::optional<m::P2pEndReason> reason) {
    using namespace asio::experimental::awaitable_operators;
    auto handle = client->session_upload_handle();
    if (!handle) co_return std::unexpected(m::ClientError::not_signed_in());
    std::string method = "POST";
    std::string path = fmt::format("/v1/voice/p2p/{}", session_id.value);
    std::optional<std::string> body = p2p_signal_body(kind, data, reason);
    // An end removes the record of the session it ends, and only that one: a refusal of
    // a session with no record (or a record already removed) spares one a later watch
    // makes while it is being sent, and the end of a watch spares the record of a
    // re-watch the service names in the same session meanwhile.
    std::optional<std::uint64_t> ends_record;
    if (kind == m::P2pSignalKind::end || kind == m::P2pSignalKind::failed) {
        const auto& sessions = voice_media(*client).share_sessions;
        if (const auto known = sessions.find(session_id); known != sessions.end())
            ends_record = known->second.generation;
    }
    // A sign-out ends the request with the session it was sent in: nothing waits its
    // time limit for a session the service has ended anyway (a failure report's marker
    // among them, which a new sign-in would find still set).
    auto sending = rest_send(std::move(handle->first), std::move(method), std::move(path), std::move(body));
    auto ending = until_session_ends(std::move(handle->second));
    auto first = co_await (std::move(sending) || std::move(ending));
    std::expected<void, m::ClientError> sent = std::unexpected(m::ClientError::not_signed_in());
    if (first.index() == 0) sent = std::move(std::get<0>(first));
    if (ends_record) {
        auto& sessions = voice_media(*client).share_sessions;
        if (const auto known = sessions.find(session_id);
            known != sessions.end() && known->second.generation == *ends_record)
            sessions.erase(known);
    }
    co_return sent;
}

void forward_p2p_signal(const ClientPtr& client, Snowflake session_id, m::P2pSignalKind kind, std::string data) {
    (void)base::spawn_detached(client->executor(), forward_task(client, session_id, kind, std::move(data)),
                               "client_core::p2p", "sending a peer-to-peer signal");
}

void report_p2p_failure(const ClientPtr& client, Snowflake session_id) {
    (void)base::spawn_detached(client->executor(), failure_task(client, session_id), "client_core::p2p",
                               "reporting a failed peer-to-peer session");
}

void refuse_share_viewer(const ClientPtr& client, Snowflake session_id) {
    auto& media = voice_media(*client);
    // A refused viewer is gone: its place is free at once, not only once the service
    // has its refusal. A session we watch in is none of the share's, and keeps its record
    // (which spares it the refusal).
    if (const auto known = media.share_sessions.find(session_id);
        known != media.share_sessions.end() && !known->second.as_viewer)
        media.share_sessions.erase(known);
    refuse_share_watch(client, session_id, m::P2pEndReason::refused);
}

void end_share_refusals(Client& client) {
    auto& media = voice_media(client);
    media.share_refusals_queued.clear();
    ++media.refusing_share;
}

namespace {
// The held viewer's record is still the one taken: not ended, refused or replaced.
bool still_held(const VoiceMedia& media, const HeldShareWatch& held) {
    const auto known = media.share_sessions.find(held.session_id);
    return known != media.share_sessions.end() && !known->second.as_viewer &&
           known->second.generation == held.generation;
}
}  // namespace

void hold_share_watches(Client& client, Snowflake guild_id, Snowflake channel_id) {
    voice_media(client).share_watches_held.emplace(HeldShareWatches{guild_id, channel_id, {}});
}

void settle_held_share_watches(const ClientPtr& client, bool announced) {
    auto& media = voice_media(*client);
    auto holding = std::exchange(media.share_watches_held, std::nullopt);
    if (!holding) return;
    auto* held = &holding->watches;
    std::erase_if(*held, [&](const HeldShareWatch& h) { return !still_held(media, h); });
    const auto driver = installed_driver(*client);
    if (!announced || !driver) {
        for (const auto& h : *held) {
            log()->info(
                "p2p {}: a watch taken while our direct share was announced is refused: the share did not "
                "start",
                h.session_id.value);
            refuse_share_viewer(client, h.session_id);
        }
        return;
    }
    // Viewers the share serves already (none, for a share just begun) keep their places.
    std::size_t serving = 0;
    for (const auto& [id, known] : media.share_sessions)
        if (!known.as_viewer && std::ranges::find(*held, id, &HeldShareWatch::session_id) == held->end()) ++serving;
    const auto limit = viewer_limit(media.local_share);
    for (const auto& h : *held) {
        const auto session = media.share_sessions.at(h.session_id);
        if (watch_outside_share(media, h.session_id, session.guild_id, session.channel_id)) {
            refuse_share_viewer(client, h.session_id);
            continue;
        }
        if (serving >= limit) {
            ORU_LOG_LIMITED(log(), spdlog::level::warn,
                            "p2p {}: viewer {} refused: our direct share has its {} viewers", h.session_id.value,
                            session.viewer_id.value, limit);
            media.share_sessions.erase(h.session_id);
            refuse_share_watch(client, h.session_id, m::P2pEndReason::full);
            continue;
        }
        ++serving;
        driver->watch(session, media.p2p_ice_servers);
    }
}

VoiceRoomHandle statistics_room(Client& client) { return client.voice_backend().voice_room(); }

void p2p_watch_ended(const ClientPtr& client, Snowflake user_id, Snowflake session_id, m::P2pEndReason reason,
                     bool failed) {
    // The session is over for this client however it ended: a later end or failure
    // relayed for it must not end a newer watch of the same member.
    if (auto driver = installed_driver(*client)) driver->forget_watch_session(session_id);
    auto removed = take_direct_watch(*client, user_id);
    if (!removed) return;
    removed.reset();  // the view goes with it
    log()->info("p2p {}: watching {} ended ({}, failed {})", session_id.value, user_id.value,
                p2p_end_reason_log_name(reason), failed);
    client->emit({ClientEventKind::watching, m::UserFlag{user_id, false}});
    client->emit(
        {ClientEventKind::p2pWatchEnded, m::RawJson{json::to_text(m::P2pWatchEnded{user_id, reason, failed})}});
    client->voice_backend().sync_watched_streams(client);
}

void p2p_session_ended(const ClientPtr& client, std::optional<Snowflake> watched, Snowflake session_id,
                       m::P2pEndReason reason, bool failed) {
    if (!watched || !client) return;
    if (reason == m::P2pEndReason::unwatched && !failed) return;  // the user's own unwatch
    p2p_watch_ended(client, *watched, session_id, reason, failed);
}

asio::awaitable<std::expected<void, m::ClientError>> request_p2p_watch(
    ClientPtr client, Snowflake user_id, std::optional<std::pair<Snowflake, Snowflake>> channel, bool with_sound,
    std::chrono::milliseconds offer_wait) {
    auto driver = installed_driver(*client);
    if (!driver) co_return std::unexpected(m::ClientError::voice("direct streams are not available here"));
    auto view = driver->register_watch(user_id, with_sound);
    if (!view) co_return std::unexpected(m::ClientError::voice("direct streams are not available here"));
    float gain = 1.0F;
    if (auto volumes = client->user_volumes(); volumes.contains(user_id)) gain = volumes.at(user_id).stream;
    driver->set_user_volume(user_id, gain);
    voice_media(*client).voice.watched_streams[user_id] = view;
    const auto asked_watch = std::make_shared<AskedDirectWatch>(AskedDirectWatch{view, {}, {}, false});
    // A record left by a request that never finished (its task was dropped) still
    // holds the sessions offered to it: they end in the driver before it goes.
    if (auto left = voice_media(*client).direct_watches_asked.find(user_id);
        left != voice_media(*client).direct_watches_asked.end() && left->second) {
        const auto previous = left->second;
        finish_asked_direct_watch(client, user_id, previous, std::nullopt);
    }
    voice_media(*client).direct_watches_asked[user_id] = asked_watch;
    // The entry can go while the service is asked (the user stops watching, the stream
    // ends, the voice session is left) or be replaced by a later watch: only this
    // watch's own entry may be registered or taken out again.
    const std::weak_ptr<FrameSource> made = view;
    view.reset();
    const auto still_ours = [&] {
        const auto& watched = voice_media(*client).voice.watched_streams;
        const auto it = watched.find(user_id);
        const auto entry = made.lock();
        return entry && it != watched.end() && it->second == entry;
    };

    std::optional<Snowflake> registered;          // the session the watch runs in, once registered
    std::optional<m::P2pWatchEnded> ended_early;  // the sharer's end the page is told of
    auto ask = [&]() -> asio::awaitable<std::expected<void, m::ClientError>> {
        if (!channel) co_return std::unexpected(m::ClientError::not_in_voice());
        const auto self = client->my_user_id();
        if (!self) co_return std::unexpected(m::ClientError::not_signed_in());
        auto rest = client->session_rest_handle();
        if (!rest) co_return std::unexpected(m::ClientError::not_signed_in());
        std::string method = "POST";
        std::string path = fmt::format("/v1/channels/{}/voice/p2p/watch", channel->second.value);
        std::optional<std::string> body = json::to_text(m::P2pWatchRequest{user_id});
        auto reply = co_await rest_get_json<m::P2pWatchResponse>(std::move(*rest), std::move(method), std::move(path),
                                                                 std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!still_ours()) {
            // The service made a session for a watch nobody wants any more: it ends
            // there too, or the sharer would go on offering a picture to nobody.
            log()->info("p2p {}: the watch of {} was stopped before the service answered", reply->session_id.value,
                        user_id.value);
            auto end_unwanted = [](ClientPtr c, Snowflake session) -> asio::awaitable<void> {
                const auto token = request_token(*c);
                auto sent = co_await send_p2p_signal(c, session, m::P2pSignalKind::end, std::nullopt,
                                                     m::P2pEndReason::unwatched);
                if (!sent)
                    log()->debug("p2p {}: ending the stopped watch failed: {}", session.value,
                                 server_error_for_log(sent.error(), token));
            };
            (void)base::spawn_detached(client->executor(), end_unwanted(client, reply->session_id), "client_core::p2p",
                                       "ending a watch stopped while it was asked for");
            co_return std::unexpected(m::ClientError::voice(std::string(p2p_watch_stopped_text)));
        }
        if (std::ranges::find(asked_watch->failed, reply->session_id) != asked_watch->failed.end()) {
            // The sharer's early offer of this very session failed here and the service
            // has heard so: a watch registered in it would never show a picture.
            log()->info("p2p {}: the watch of {} failed before the service answered", reply->session_id.value,
                        user_id.value);
            // The page tells this failure as it tells that of a watch that ran.
            ended_early = m::P2pWatchEnded{user_id, m::P2pEndReason::unreachable, true};
            co_return std::unexpected(m::ClientError::voice(std::string(p2p_watch_failed_text)));
        }
        if (const auto ended =
                std::ranges::find(asked_watch->ended, reply->session_id, &AskedDirectWatch::Ended::session_id);
            ended != asked_watch->ended.end()) {
            // The sharer ended or refused this very session before the service's answer
            // came: no picture will come in it. The page hears the sharer's reason as it
            // would for a watch that ran.
            log()->info("p2p {}: the watch of {} ended at the sharer before the service answered ({}, failed {})",
                        reply->session_id.value, user_id.value, p2p_end_reason_log_name(ended->reason), ended->failed);
            if (ended->reason != m::P2pEndReason::unwatched || ended->failed)
                ended_early = m::P2pWatchEnded{user_id, ended->reason, ended->failed};
            co_return std::unexpected(m::ClientError::voice(std::string(p2p_watch_failed_text)));
        }
        if (!reply->ice_servers.empty()) voice_media(*client).p2p_ice_servers = reply->ice_servers;
        std::vector<Snowflake> older;
        auto& sessions = voice_media(*client).share_sessions;
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.as_viewer && it->second.sharer_id == user_id) {
                older.push_back(it->first);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        voice_media(*client).share_sessions.insert_or_assign(
            reply->session_id, ShareSession{reply->session_id, channel->first, channel->second, reply->sharer_id, *self,
                                            true, ++voice_media(*client).share_session_generations});
        if (auto current = installed_driver(*client))
            for (auto id : older) current->end(id, m::P2pEndReason::unwatched, false);
        driver->watching(reply->session_id, user_id);
        registered = reply->session_id;
        // A sharer that offered before the answer came has been answered already.
        if (std::ranges::find(asked_watch->offered, reply->session_id) == asked_watch->offered.end()) {
            auto& media = voice_media(*client);
            const auto wait_token = ++media.direct_watch_offer_waits;
            media.direct_watch_offers_awaited.insert_or_assign(reply->session_id, wait_token);
            (void)base::spawn_detached(
                client->executor(), offer_deadline(client->weak_from_this(), reply->session_id, wait_token, offer_wait),
                "client_core::p2p", "bounding the wait for a sharer's offer");
        }
        co_return std::expected<void, m::ClientError>{};
    };
    auto asked = co_await ask();
    finish_asked_direct_watch(client, user_id, asked_watch, registered);
    if (!asked) {
        if (still_ours()) {
            auto taken = take_direct_watch(*client, user_id);
            taken.reset();
            // The picture was handed out while the service was asked (the page showed
            // it in a tile or a viewer before it heard of the watch): its holders hear
            // that the watch is over, or they would wait on a picture that never comes.
            if (!made.expired()) client->emit({ClientEventKind::watching, m::UserFlag{user_id, false}});
            if (ended_early) client->emit({ClientEventKind::p2pWatchEnded, m::RawJson{json::to_text(*ended_early)}});
            // The service heard the member named as watched while it was asked: it
            // hears the list without it, or it would count a watch that never was.
            if (asked_watch->listed) client->voice_backend().sync_watched_streams(client);
        }
        co_return std::unexpected(std::move(asked.error()));
    }
    co_return std::expected<void, m::ClientError>{};
}

namespace {

bool serves_share_session(const VoiceMedia& media, Snowflake session_id) {
    const auto known = media.share_sessions.find(session_id);
    return known != media.share_sessions.end() && !known->second.as_viewer;
}

// A session whose candidates the engine may take: one with a record here, one a sharer
// offered to a watch being asked for, or one of the sharer of such a watch (its
// candidates may come before its offer).
bool candidate_session_is_ours(const ClientPtr& client, const m::P2pSignal& signal) {
    const auto& media = voice_media(*client);
    if (media.share_sessions.contains(signal.session_id)) return true;
    const bool offered = std::ranges::any_of(media.direct_watches_asked, [&](const auto& asked) {
        return asked.second &&
               std::ranges::find(asked.second->offered, signal.session_id) != asked.second->offered.end();
    });
    if (offered) return true;
    const auto me = client->my_user_id();
    return me && signal.viewer_id == *me && direct_watch_being_asked(client, signal.sharer_id) != nullptr;
}

}  // namespace

void handle_p2p_signal(const ClientPtr& client, const m::P2pSignal& signal) {
    const auto me = client->my_user_id();
    if (!me) return;
    auto& media = voice_media(*client);
    const auto driver = media.p2p_driver;
    const auto ice_servers = media.p2p_ice_servers;
    // A signal relayed from a member names its sender: only the other end of the session
    // may answer, add candidates to or end it (another member naming its id would take
    // over or end someone else's stream). The service's own signals name none.
    if (signal.from) {
        const auto known = media.share_sessions.find(signal.session_id);
        Snowflake peer = signal.sharer_id == *me ? signal.viewer_id : signal.sharer_id;
        if (known != media.share_sessions.end()) {
            peer = known->second.as_viewer ? known->second.sharer_id : known->second.viewer_id;
        } else {
            // A session a sharer offered before the service answered the watch is not
            // stored yet, but the driver knows it: its peer is the sharer who offered it,
            // whoever the signal names. Should two asked watches list the id, the one of
            // the sharer who sent this signal is the one it speaks for.
            bool offered = false;
            for (const auto& [sharer, asked] : media.direct_watches_asked) {
                if (!asked || std::ranges::find(asked->offered, signal.session_id) == asked->offered.end()) continue;
                if (!offered || sharer == *signal.from) peer = sharer;
                offered = true;
            }
        }
        if (*signal.from != peer) {
            ORU_LOG_LIMITED(log(), spdlog::level::warn,
                            "p2p {}: signal refused: sent by {}, not by the session's peer {}", signal.session_id.value,
                            signal.from->value, peer.value);
            return;
        }
    }
    switch (signal.kind) {
        case m::P2pSignalKind::watch: {
            if (signal.sharer_id != *me) return;
            // A session we watch in is not a viewer of our share: taken as one, its record
            // would be overwritten, or a refusal would end our own watch at the service.
            // A session a sharer offered before the service answered our watch is one too,
            // though it has no record yet.
            const auto known = media.share_sessions.find(signal.session_id);
            const bool offered_to_us = std::ranges::any_of(media.direct_watches_asked, [&](const auto& asked) {
                return asked.second &&
                       std::ranges::find(asked.second->offered, signal.session_id) != asked.second->offered.end();
            });
            if ((known != media.share_sessions.end() && known->second.as_viewer) || offered_to_us) {
                ORU_LOG_LIMITED(log(), spdlog::level::warn,
                                "p2p {}: a watch of our share in a session we watch in was ignored",
                                signal.session_id.value);
                return;
            }
            // A session the share already serves is named again: it takes no new place,
            // and a refusal now would end the real viewer's session at the service while
            // the driver went on serving it outside the limit.
            const bool served = media.share_sessions.contains(signal.session_id) &&
                                !media.share_sessions.at(signal.session_id).as_viewer;
            // A served session is its viewer's: named for another member, it is no watch of
            // theirs. Taken, the session would speak for that member and refuse its real
            // viewer's signals; refused, the real viewer's session would end at the service.
            if (served && media.share_sessions.at(signal.session_id).viewer_id != signal.viewer_id) {
                ORU_LOG_LIMITED(log(), spdlog::level::warn,
                                "p2p {}: a watch naming viewer {} in the session of viewer {} was ignored",
                                signal.session_id.value, signal.viewer_id.value,
                                media.share_sessions.at(signal.session_id).viewer_id.value);
                return;
            }
            if (watch_outside_share(media, signal.session_id, signal.guild_id, signal.channel_id)) {
                if (!served) refuse_share_watch(client, signal.session_id, m::P2pEndReason::refused);
                return;
            }
            // Each viewer holds a peer connection and an encoder: past the share's limit a
            // new viewer is told the share is full. A repeated watch of a session, or a
            // viewer's re-watch (which replaces their session below), takes no new place.
            std::size_t held = 0;
            for (const auto& [id, known] : media.share_sessions)
                if (!known.as_viewer && id != signal.session_id && known.viewer_id != signal.viewer_id) ++held;
            if (const auto limit = viewer_limit(media.local_share); !served && held >= limit) {
                ORU_LOG_LIMITED(log(), spdlog::level::warn,
                                "p2p {}: viewer {} refused: our direct share has its {} viewers",
                                signal.session_id.value, signal.viewer_id.value, limit);
                refuse_share_watch(client, signal.session_id, m::P2pEndReason::full);
                return;
            }
            // A session whose refusal is out is still refused: taken now, it would be ended at
            // the service once that refusal lands there, while the driver went on serving it.
            // This share's own refusal covers it; one of an earlier share is followed by ours.
            if (!served && media.share_refusals_out.contains(signal.session_id)) {
                ORU_LOG_LIMITED(log(), spdlog::level::info, "p2p {}: a watch in a session being refused is not taken",
                                signal.session_id.value);
                refuse_share_watch(client, signal.session_id, m::P2pEndReason::refused);
                return;
            }
            // A repeated watch of a served session is the same session, served on.
            const auto generation =
                served ? media.share_sessions.at(signal.session_id).generation : ++media.share_session_generations;
            const ShareSession session{signal.session_id, signal.guild_id, signal.channel_id, *me,
                                       signal.viewer_id,  false,           generation};
            // One session per viewer of the share: a new watch of the same viewer (a
            // re-watch) replaces the earlier one, which ends here. Otherwise every watch
            // a member sends would hold one more peer connection open for good.
            std::vector<Snowflake> replaced;
            for (const auto& [id, known] : media.share_sessions)
                if (!known.as_viewer && known.viewer_id == signal.viewer_id && id != signal.session_id)
                    replaced.push_back(id);
            for (auto id : replaced) media.share_sessions.erase(id);
            media.share_sessions.insert_or_assign(session.session_id, session);
            // A refusal still waiting for this session would end the viewer just taken.
            unqueue_share_refusal(media, signal.session_id);
            for (auto id : replaced) {
                log()->info("p2p {}: replaced by {}, a new watch of viewer {}", id.value, signal.session_id.value,
                            signal.viewer_id.value);
                if (driver) driver->end(id, m::P2pEndReason::replaced, false);
            }
            if (driver && media.share_watches_held) {
                // The share's announce is still out: its viewer waits for the driver to
                // have the share. A session named again waits once.
                auto& held = media.share_watches_held->watches;
                std::erase_if(held, [&](const HeldShareWatch& h) { return !still_held(media, h); });
                if (std::ranges::find(held, session.session_id, &HeldShareWatch::session_id) == held.end())
                    held.push_back(HeldShareWatch{session.session_id, session.generation});
            } else if (driver) {
                driver->watch(session, ice_servers);
            } else {
                log()->warn("p2p: a watch request without a peer connection driver");
                refuse_share_viewer(client, signal.session_id);
            }
            return;
        }
        case m::P2pSignalKind::offer: {
            const auto known = media.share_sessions.find(signal.session_id);
            std::optional<ShareSession> session;
            if (known != media.share_sessions.end()) {
                // A stored viewer session takes an offer only while the sharer's watch
                // runs in it. After a stop its record stays until its end has been sent,
                // and a re-watch of the sharer replaces it: taken up then, the driver
                // would count it as the sharer's watch once more, and its later end
                // would end the sharer's current watch.
                if (known->second.as_viewer && direct_watch_runs(client, known->second.sharer_id))
                    session = known->second;
            } else if (signal.viewer_id == *me) {
                if (auto* asked = direct_watch_being_asked(client, signal.sharer_id)) {
                    // The sharer's offer came before the service's answer to the watch:
                    // the request ends this session again unless the watch runs in it.
                    // A sharer offering session after session meanwhile gets so many
                    // taken, no more: each is held until the service has answered.
                    const bool listed = std::ranges::find(asked->offered, signal.session_id) != asked->offered.end();
                    if (listed || asked->offered.size() < direct_watch_early_offers) {
                        session = ShareSession{signal.session_id, signal.guild_id,  signal.channel_id,
                                               signal.sharer_id,  signal.viewer_id, true};
                        if (!listed) asked->offered.push_back(signal.session_id);
                    }
                }
            }
            if (!session) {
                // A session that ended here (or never was this user's to watch) is not
                // taken up again: it would be answered, and its later end would end
                // whatever newer watch of the sharer there is.
                ORU_LOG_LIMITED(log(), spdlog::level::info,
                                "p2p {}: an offer for a session that is not ours was ignored", signal.session_id.value);
                return;
            }
            if (driver && signal.data) {
                media.direct_watch_offers_awaited.erase(signal.session_id);
                driver->offer(*session, *signal.data, ice_servers);
            }
            return;
        }
        case m::P2pSignalKind::answer:
            // Only a viewer the share serves answers: for any other session the engine
            // holds nothing it could take it up with.
            if (!serves_share_session(media, signal.session_id)) {
                ORU_LOG_LIMITED(log(), spdlog::level::info,
                                "p2p {}: an answer for a session our share does not serve was ignored",
                                signal.session_id.value);
                return;
            }
            if (driver && signal.data) driver->answer(signal.session_id, *signal.data);
            return;
        case m::P2pSignalKind::candidate:
            // The engine holds a candidate that comes before its session for a while: only
            // a session of ours, or one the sharer of a watch being asked for may offer,
            // may have it held, or anyone could fill that room with sessions that never
            // come. A candidate is a line of text; a larger one is no candidate.
            if (!candidate_session_is_ours(client, signal)) {
                ORU_LOG_LIMITED(log(), spdlog::level::info,
                                "p2p {}: a candidate for a session that is not ours was ignored",
                                signal.session_id.value);
                return;
            }
            static base::LogLimiter oversized;
            if (signal.data &&
                drop_oversized_candidate(signal.data->size(), "p2p", signal.session_id.value, *log(), oversized))
                return;
            if (driver && signal.data) driver->candidate(signal.session_id, *signal.data);
            return;
        case m::P2pSignalKind::end:
        case m::P2pSignalKind::failed: {
            // A session the service has ended needs no refusal of ours any more.
            unqueue_share_refusal(media, signal.session_id);
            std::optional<ShareSession> removed;
            if (auto node = media.share_sessions.extract(signal.session_id); !node.empty()) removed = node.mapped();
            if (removed && removed->as_viewer)
                client->voice_backend().drop_watched_stream(client, removed->sharer_id, false);
            if (!removed && signal.viewer_id == *me) {
                // The session may be the one the service is about to name for a watch
                // still being asked for: that watch must not begin in a session the
                // sharer has already ended.
                if (auto* asked = direct_watch_being_asked(client, signal.sharer_id)) {
                    // The end of a session offered early is always kept (those are bounded
                    // themselves): were it lost to others' ends, the service could name it
                    // and the watch would wait in a session ended at the driver, with no
                    // offer deadline to end it.
                    const bool offered_early =
                        std::ranges::find(asked->offered, signal.session_id) != asked->offered.end();
                    if ((offered_early || asked->ended.size() < direct_watch_early_offers) &&
                        std::ranges::find(asked->ended, signal.session_id, &AskedDirectWatch::Ended::session_id) ==
                            asked->ended.end())
                        asked->ended.push_back({signal.session_id, signal.reason.value_or(m::P2pEndReason::other),
                                                signal.kind == m::P2pSignalKind::failed});
                    // The request decides alone what this end means for the watch. The driver
                    // knows an early-offered session as a watch of the sharer: were it to end
                    // it as one, the prepared picture would go and the request would fail as
                    // stopped by the user, and end the session at the service once more.
                    if (driver) driver->forget_watch_session(signal.session_id);
                }
            }
            if (driver)
                driver->end(signal.session_id, signal.reason.value_or(m::P2pEndReason::other),
                            signal.kind == m::P2pSignalKind::failed);
            return;
        }
        case m::P2pSignalKind::unknown: return;
    }
}

namespace {

// Whether the state shows the direct share the service answered with a stream started
// at `since`: a peer-to-peer stream of the user's in the share's channel that started
// then or later. A later start is this share taken up again (a lapsed lease renewed,
// a state missed); only an earlier one is another share's.
bool shows_direct_share(const m::VoiceState& state, const DirectShareState& share,
                        const std::optional<std::uint64_t>& since) {
    return state.guild_id == share.guild_id && state.channel_id == share.channel_id && state.stream &&
           state.stream->mode == m::StreamMode::p2p &&
           (!since || (state.stream->since && *state.stream->since >= *since));
}

// Whether this device's voice state held here shows that direct share: the account's
// other desktop may be listed first, and its state shows nothing of this share.
bool held_state_shows_direct_share(Client& client, Snowflake me, const DirectShareState& share,
                                   const std::optional<std::uint64_t>& since) {
    const auto& session = voice_media(client).session;
    const auto held = client.with_store([&](Store& store) {
        return find_own_voice_record(store, session, me, GuildChannel{share.guild_id, share.channel_id}, false);
    });
    return held && shows_direct_share(*held, share, since);
}

// The wait for the state that carries the announced share lasts so long: a state that
// clears an earlier share comes with the announce, and a share whose carrying state was
// missed must not ignore every later end for the rest of its life.
asio::awaitable<void> bound_carry_wait(std::weak_ptr<Client> weak, std::uint64_t generation,
                                       std::chrono::steady_clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
    auto client = weak.lock();
    if (!client) co_return;
    auto& waiting = voice_media(*client).share_not_yet_carried;
    if (!waiting || waiting->generation != generation) co_return;
    log()->info("p2p: no voice state has shown our direct share; the next one without it ends it");
    waiting.reset();
}

}  // namespace

void end_direct_share_not_carried(Client& client, const m::VoiceState& state) {
    const auto me = client.my_user_id();
    if (!me || state.user_id != *me || state.device != m::VoiceDevice::desktop) return;
    auto& media = voice_media(client);
    const auto& share = media.local_share;
    if (!share || state.guild_id != share->guild_id) return;
    // The account's other desktop, or the connection a rejoin replaced, leaving or sitting
    // in the channel without a stream says nothing of the share this connection runs.
    if (!is_this_connections_state(media.session, state)) return;
    if (!state.channel_id || *state.channel_id != share->channel_id) {
        client.stop_local_share(m::P2pEndReason::left);
        return;
    }
    if (auto& waiting = media.share_not_yet_carried; waiting && waiting->generation == media.share_generation) {
        // The service may first clear an earlier share of the user's (one left behind by
        // a client that went away while sharing) and only then carry this one: until a
        // state shows this share, one without it is that clearing, not this share's end.
        if (shows_direct_share(state, *share, waiting->since)) waiting.reset();
        return;
    }
    if (!state.stream || state.stream->mode != m::StreamMode::p2p) client.stop_local_share(m::P2pEndReason::replaced);
}

void await_direct_share_carried(Client& client, const m::VoiceState& answered, std::chrono::milliseconds bound) {
    auto& media = voice_media(client);
    media.share_not_yet_carried.reset();
    const auto me = client.my_user_id();
    const auto& share = media.local_share;
    if (!me || !share) return;
    const auto since = answered.stream ? answered.stream->since : std::nullopt;
    if (held_state_shows_direct_share(client, *me, *share, since)) return;
    const auto until = std::chrono::steady_clock::now() + bound;
    media.share_not_yet_carried = UncarriedDirectShare{media.share_generation, since, until};
    (void)base::spawn_detached(client.executor(),
                               bound_carry_wait(client.weak_from_this(), media.share_generation, until),
                               "client_core::p2p", "bounding the wait for the direct share's state");
}

void direct_share_renewed(Client& client, std::uint64_t generation, const m::VoiceState& answered) {
    auto& media = voice_media(client);
    auto& waiting = media.share_not_yet_carried;
    const auto me = client.my_user_id();
    const auto& share = media.local_share;
    if (!waiting || waiting->generation != generation || media.share_generation != generation || !me || !share) return;
    if (answered.stream && answered.stream->mode == m::StreamMode::p2p && answered.stream->since)
        waiting->since = answered.stream->since;
    // The held state may show the share by now though no state event did (a snapshot
    // after a reconnect is stored without the media steps).
    if (held_state_shows_direct_share(client, *me, *share, waiting->since)) waiting.reset();
}

void close_share_viewers(const ClientPtr& client) {
    auto taken = std::exchange(voice_media(*client).share_sessions, {});
    if (auto driver = installed_driver(*client))
        for (const auto& [id, session] : taken) driver->end(id, m::P2pEndReason::left, false);
    // A companion share belongs to the user's other device and outlives this session.
    const bool companion = voice_media(*client).local_share && voice_media(*client).local_share->companion;
    if (!companion) client->stop_local_share(m::P2pEndReason::left);
}

namespace {

// A renewal the service took after the share's stop (the stop's withdrawal reached it
// first) has built the share afresh there: the room would show a stream nobody can
// watch until its lease ran out. Unless the user shares directly again by now, the
// withdrawal is sent once more.
//
// It waits for an announce under way and holds announces off until the service has
// answered: an announce that failed leaves the revival to be withdrawn, and a
// withdrawal still on its way cannot land after a new share's announce and end it.
// Only announces wait on it. A share start waiting its announce turn here holds the
// operation lock; what ends that share's session (a leave, a rejoin of the running
// connection, or a join or move that is not refused and goes elsewhere than where the
// session is connected or is becoming) makes that start give up and goes ahead.
asio::awaitable<void> withdraw_revived_share(ClientPtr client, std::uint64_t session, Snowflake channel_id,
                                             const m::VoiceState& answered) {
    if (!answered.stream || answered.stream->mode != m::StreamMode::p2p) co_return;
    std::optional<base::AsyncMutex::Guard> announces_held;
    if (auto* lock = client->voice_backend().share_announce_lock()) announces_held.emplace(co_await lock->lock());
    if (voice_media(*client).local_share) co_return;
    // Only in the name of the session the share was renewed in: after a sign-out the
    // share is that session's to lose, and a new sign-in never speaks for it.
    auto rest = client->session_rest_handle_for(session);
    if (!rest) co_return;
    log()->info("p2p: a renewal brought our stopped direct share back; withdrawing it again");
    const auto token = rest->token;
    auto sent = co_await withdraw_p2p_share(std::move(*rest), channel_id);
    if (!sent)
        log()->debug("p2p: withdrawing our stopped direct share failed: {}", server_error_for_log(sent.error(), token));
}

// Completes once the session the receiver belongs to is told to stop (or is gone).
asio::awaitable<void> session_stopped(base::WatchReceiver<bool>& stop) {
    while (!stop.borrow_and_update()) {
        auto changed = co_await stop.changed();
        if (!changed) break;
    }
}

bool revives_direct_share(const std::expected<m::P2pStreamResponse, m::ClientError>& renewed) {
    return renewed && renewed->state.stream && renewed->state.stream->mode == m::StreamMode::p2p;
}

}  // namespace

asio::awaitable<void> withdraw_ended_share(RestHandle rest, Snowflake channel_id) {
    const auto token = rest.token;
    auto sent = co_await withdraw_p2p_share(std::move(rest), channel_id);
    if (!sent)
        log()->debug("p2p: withdrawing a share its session did not keep failed: {}",
                     server_error_for_log(sent.error(), token));
}

asio::awaitable<void> renew_p2p_share(std::weak_ptr<Client> weak, std::uint64_t generation, Snowflake channel_id,
                                      m::P2pShareRequest request, std::chrono::milliseconds period) {
    // The loop belongs to the signed-in session it was started in: signed out, or signed
    // in again (even as another account) within one period, it ends without a request.
    std::optional<std::uint64_t> session;
    std::optional<base::WatchReceiver<bool>> stop;
    if (auto client = weak.lock()) {
        if (auto handle = client->session_upload_handle()) {
            session = handle->first.generation;
            stop.emplace(std::move(handle->second));
        }
    }
    if (!session) co_return;
    for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        co_await timer.async_wait(asio::use_awaitable);
        auto client = weak.lock();
        if (!client) co_return;
        const auto current_share = [&] { return voice_media(*client).share_generation == generation; };
        if (!current_share()) co_return;
        auto rest = client->session_rest_handle_for(*session);
        if (!rest) co_return;
        // The session's end cuts the request short, as it does an announce's. The share
        // ends with its session, which withdraws it in its own name before its logout;
        // an answer that comes after the session ended without a cut, and brought the
        // share back, is withdrawn here.
        using namespace asio::experimental::awaitable_operators;
        auto renewing = set_p2p_share(*rest, channel_id, request);
        auto stopping = session_stopped(*stop);
        auto first = co_await (std::move(renewing) || std::move(stopping));
        const bool cut_off = first.index() != 0;
        if (cut_off || !client->is_current_session(*session)) {
            if (!cut_off && revives_direct_share(std::get<0>(first)))
                (void)base::spawn_detached(client->executor(), withdraw_ended_share(std::move(*rest), channel_id),
                                           "client_core::p2p", "withdrawing a direct share its session did not keep");
            co_return;
        }
        auto renewed = std::move(std::get<0>(first));
        if (!renewed)
            log()->warn("p2p: renewing the phone's share failed: {}",
                        server_error_for_log(renewed.error(), rest->token));
        // The share may have been stopped or announced anew while the request was out:
        // its answer, a refusal above all, belongs to a share that is no longer ours.
        if (!current_share()) {
            if (renewed) co_await withdraw_revived_share(client, *session, channel_id, renewed->state);
            co_return;
        }
        if (renewed) {
            direct_share_renewed(*client, generation, renewed->state);
            continue;
        }
        const auto kind = renewed.error().kind();
        if (kind == m::ClientErrorKind::Network || kind == m::ClientErrorKind::Timeout) continue;
        client->stop_local_share(m::P2pEndReason::expired);
        co_return;
    }
}

}  // namespace oru::client_core
