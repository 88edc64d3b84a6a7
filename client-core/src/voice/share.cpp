// The own screen share and the watched streams of the voice session.

#include "oru/client_core/voice_share.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/common/limits.hpp"
#include "../parts/media_access.hpp"
#include "voice_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// The watches a new direct share's announce holds, settled however the announce ends:
// its answer hands them to the driver (`announced`); any other way out (an error, the
// session's end, an exception, its frame destroyed unresumed) refuses them, so that no
// later watch waits for a share that never comes. Off the client's strand (the runtime
// itself going away) nothing of the client can be reached, nor needs to be.
class HeldWatches {
public:
    explicit HeldWatches(ClientPtr client) : client_(std::move(client)) {}
    HeldWatches(const HeldWatches&) = delete;
    HeldWatches& operator=(const HeldWatches&) = delete;
    ~HeldWatches() {
        if (client_ && running_on_strand(client_->executor())) settle_held_share_watches(client_, false);
    }
    void announced() {
        if (auto client = std::exchange(client_, nullptr)) settle_held_share_watches(client, true);
    }

private:
    ClientPtr client_;
};

m::ClientError not_a_source_id() {
    return m::ClientError::from_api(
        m::ApiError(m::ApiError::Validation{{m::FieldError{"sourceId", "not a source id"}}}));
}

void emit_share_state(const ClientPtr& client, std::optional<ShareResult> running, bool source_lost) {
    m::ShareState state;
    if (running) {
        state.sharing = true;
        state.width = running->width;
        state.height = running->height;
    }
    state.source_lost = source_lost;
    client->emit({ClientEventKind::shareState, state});
}

void end_direct_watch(const ClientPtr& client, Snowflake sharer_id);

std::shared_ptr<PeerConnectionDriver> installed_share_driver(Client& client) { return voice_media(client).p2p_driver; }

void emit_watching(const ClientPtr& client, Snowflake user_id, bool watching) {
    client->emit({ClientEventKind::watching, m::UserFlag{user_id, watching}});
}

asio::awaitable<void> send_watched(std::shared_ptr<base::AsyncMutex> lock, std::weak_ptr<Client> weak,
                                   VoiceSession* session, Snowflake guild_id) {
    auto guard = co_await lock->lock();
    auto client = weak.lock();
    if (!client) co_return;
    auto handle = client->session_rest_handle();
    if (!handle) co_return;
    const auto& s = session_state(*session);
    const auto channel = std::make_pair(s.channel, s.connection_id);
    if (!channel.first || channel.first->first != guild_id) co_return;
    const auto& voice = voice_media(*client).voice;
    auto watching = session->share() ? session->share()->watched_ids(*client) : std::vector<Snowflake>{};
    // A direct watch still being asked for is named too: its request must know, should
    // it fail, that the service has to hear the list again.
    auto& asked = voice_media(*client).direct_watches_asked;
    for (auto id : watching)
        if (auto it = asked.find(id); it != asked.end() && it->second) it->second->listed = true;
    m::VoiceStatePatch patch{.watching = std::move(watching), .away = voice.away, .connection_id = channel.second};
    const auto token = handle->token;
    auto sent = co_await update_own_voice_state(std::move(*handle), guild_id, std::move(patch));
    if (!sent)
        voice_log()->debug("voice: updating watched streams failed: {}", server_error_for_log(sent.error(), token));
}

}  // namespace

void keep_direct_source(CaptureSettings& fresh, const CaptureSettings& current) {
    fresh.label = current.label;
    fresh.source_id = current.source_id;
    fresh.kind = current.kind;
    fresh.cursor = current.cursor;
}

std::uint32_t share_frame_rate(std::uint32_t fps) {
    if (fps < 23) return 15;
    if (fps < 46) return 30;
    return 60;
}

std::optional<std::uint32_t> share_max_lines(m::ShareResolutionCap cap) {
    switch (cap) {
        case m::ShareResolutionCap::r720p: return 720;
        case m::ShareResolutionCap::r1440p: return 1440;
        case m::ShareResolutionCap::r2160p: return 2160;
        case m::ShareResolutionCap::source: return std::nullopt;
        case m::ShareResolutionCap::auto_:
        case m::ShareResolutionCap::r1080p: break;
    }
    return 1080;
}

[[nodiscard]] std::expected<CaptureSettings, m::ClientError> capture_settings_from_args(const m::ShareSettings& args,
                                                                                        bool direct) {
    // Source ids follow the id rule: decimal digits, one optional leading "+", 64 bits.
    auto id = m::parse_snowflake(args.source_id);
    if (!id) return std::unexpected(not_a_source_id());
    CaptureSettings s;
    s.source_id = id->value;
    s.kind = args.kind;
    s.fps = share_frame_rate(args.fps);
    s.content = args.content;
    s.cursor = args.cursor;
    s.direct = direct;
    s.audio = args.audio;
    s.max_lines = share_max_lines(args.resolution);
    return s;
}

std::string share_result_json(const ShareResult& r) {
    return fmt::format(R"({{"width":{},"height":{},"audio":{}}})", r.width, r.height, r.audio);
}

ShareModes share_modes_of(const std::optional<m::VoiceGrants>& grant, bool plan_server_stream) {
    if (!grant) return {};
    const bool s = std::ranges::find(grant->can_publish_sources, m::PublishSource::screenShare) !=
                   grant->can_publish_sources.end();
    const bool p = grant->can_stream_p2p;
    ShareModes modes;
    modes.p2p = p;
    modes.server = s && (!p || plan_server_stream);
    modes.server_needs_plan = p && !plan_server_stream;
    return modes;
}

std::string share_modes_json(const ShareModes& modes) {
    return fmt::format(R"({{"p2p":{},"server":{},"serverNeedsPlan":{}}})", modes.p2p, modes.server,
                       modes.server_needs_plan);
}

namespace {
// A watch of a member whose stream is not there, the member named as the room knows it.
m::ClientError not_streaming(const std::string& identity) {
    return m::ClientError::voice(fmt::format("voice error: {} is not streaming", identity));
}
}  // namespace

std::optional<m::StreamInfo> find_stream_info(const ClientPtr& client, VoiceSession& session, Snowflake user_id) {
    auto channel = session_state(session).channel;
    if (!channel) return std::nullopt;
    return client->with_store([&](Store& store) -> std::optional<m::StreamInfo> {
        for (auto device : {m::VoiceDevice::desktop, m::VoiceDevice::mobile}) {
            auto state = store.find_voice_state(channel->first, user_id, device);
            if (!state || state->channel_id != channel->second) continue;
            if (state->stream) return state->stream;
            if (state->streaming) {
                m::StreamInfo info;
                info.since = state->streaming_since;
                return info;
            }
        }
        return std::nullopt;
    });
}

VoiceShare::VoiceShare(VoiceSession& session, std::shared_ptr<ShareMedia> media)
    : session_(session), media_(std::move(media)) {}

std::shared_ptr<LocalShare> VoiceShare::running() const {
    session_.check_strand();
    return share_;
}

// Each copy of the own share's picture handed out is one wish for it: the inline tile
// and a viewer window each hold theirs, and the capture scales pictures into the view
// while any is held. The last one let go, on whatever thread, switches it off on the
// strand, unless a new copy was handed out meanwhile.
struct OwnPreviewWishes {
    std::weak_ptr<Client> client;
    std::weak_ptr<LocalShare> share;
    std::size_t held = 0;  // on the strand
};

std::shared_ptr<LocalShare> VoiceShare::take_share() {
    session_.check_strand();
    own_picture_for_viewer_.reset();
    return std::exchange(share_, nullptr);
}

void VoiceShare::store_share(std::shared_ptr<LocalShare> share) {
    session_.check_strand();
    share_ = std::move(share);
    share_started_ = std::chrono::steady_clock::now();
    share_confirmed_ = false;
    share_loss_logged_ = false;
}

void VoiceShare::check_server_share(bool streaming) {
    std::chrono::steady_clock::duration running_for{};
    {
        session_.check_strand();
        if (!share_) return;
        if (streaming) {
            share_confirmed_ = true;
            return;
        }
        if (!share_confirmed_ || share_loss_logged_) return;
        share_loss_logged_ = true;
        running_for = std::chrono::steady_clock::now() - share_started_;
    }
    // The sentence is split only at the seconds, so that it can be searched for whole.
    voice_log()->warn(
        "voice: the server says our screen share ended ({:.0f}"
        " s after it started) while it still runs here; viewers cannot watch it",
        std::chrono::duration<double>(running_for).count());
}

asio::awaitable<std::expected<ShareResult, m::ClientError>> VoiceShare::share_screen_in_voice(ClientPtr client,
                                                                                              m::ShareSettings args,
                                                                                              m::StreamMode mode) {
    const bool direct = mode == m::StreamMode::p2p;
    auto settings = capture_settings_from_args(args, direct);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto grant = session_state(session_).voice_grants;
    if (grant) {
        const bool screen = std::ranges::find(grant->can_publish_sources, m::PublishSource::screenShare) !=
                            grant->can_publish_sources.end();
        if (direct && !grant->can_stream_p2p)
            co_return std::unexpected(m::ClientError::from_api(m::ApiError::Forbidden{}));
        if (!direct && !screen && grant->can_stream_p2p)
            co_return std::unexpected(
                m::ClientError::from_api(m::ApiError::PlanLimitReached{m::LimitKey::server_stream}));
    }
    auto guard = co_await session_.operation_turn();
    if (!guard) co_return std::unexpected(m::ClientError::cancelled());
    auto room = session_state(session_).voice_room;
    std::shared_ptr<LocalShare> previous = take_share();
    const bool direct_call = voice_media(*client).direct_call.has_value();
    // A running share stopped here for one that then fails to start leaves nothing
    // shared: the page hears that, as it does for any share that ends.
    const bool replaced = previous != nullptr;
    auto fail = [&](m::ClientError error) {
        if (replaced) emit_share_state(client, std::nullopt, false);
        return std::unexpected(std::move(error));
    };
    if (!room && (!direct || !direct_call)) {
        if (previous) co_await stop_share(client, std::move(previous));
        if (!direct_call) co_return fail(m::ClientError::not_in_voice());
        co_return fail(m::ClientError::from_api(m::ApiError::Unknown{40930, "DirectRoomNoSfu"}));
    }
    if (previous) {
        voice_log()->info("screen share replaced by a new one");
        co_await stop_share(client, std::move(previous));
    }
    if (direct) {
        auto capture = std::move(*settings);
        // An announce that ends in an exception has ended the replaced share too: the
        // page hears that before the exception goes on.
        std::exception_ptr thrown;
        std::expected<ShareResult, m::ClientError> direct_started = std::unexpected(m::ClientError::cancelled());
        try {
            auto starting = start_direct_share(client, room, std::move(capture));
            direct_started = co_await std::move(starting);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            if (replaced) emit_share_state(client, std::nullopt, false);
            std::rethrow_exception(thrown);
        }
        if (!direct_started) co_return fail(std::move(direct_started.error()));
        co_return direct_started;
    }
    // Named first: GCC 12 destroys a temporary inside a co_await twice.
    auto capture = std::move(*settings);
    auto started = co_await media_->start(room, capture);
    if (!started) co_return fail(m::ClientError::voice(started.error()));
    auto share = std::move(*started);
    const auto result = share->state();
    store_share(share);
    emit_share_state(client, result, false);
    (void)base::spawn_detached(client->executor(), watch_source(client, share), "client_core::voice",
                               "watching the shared source");
    co_return result;
}

asio::awaitable<std::expected<ShareResult, m::ClientError>> VoiceShare::start_direct_share(ClientPtr client,
                                                                                           VoiceRoomHandle room,
                                                                                           CaptureSettings settings) {
    auto driver = installed_share_driver(*client);
    if (!driver) co_return std::unexpected(m::ClientError::voice("direct shares are not available on this device"));
    auto channel = session_state(session_).channel;
    if (!channel) co_return std::unexpected(m::ClientError::not_in_voice());
    if (!client->session_rest_handle()) co_return std::unexpected(m::ClientError::not_signed_in());
    settings.direct = true;
    auto started = co_await media_->start(room, settings);
    if (!started) co_return std::unexpected(m::ClientError::voice(started.error()));
    auto share = std::move(*started);
    // An exception out of the announce (the driver failing as it takes the share) is
    // passed on once nothing of the share is left: the announce may have recorded it,
    // and the service may hold its lease, for a share the driver does not serve.
    std::exception_ptr thrown;
    std::expected<void, m::ClientError> announced = std::unexpected(m::ClientError::cancelled());
    try {
        auto announcing = announce_direct_share(client, share, false);
        announced = co_await std::move(announcing);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown || !announced) {
        // Nothing is shared: without the service's lease nobody can watch, and the
        // front end hears the service's own refusal. A share the announce recorded
        // before the exception is taken back, at the service too.
        driver->set_share_media(nullptr);
        co_await share->stop();
        if (!thrown) co_return std::unexpected(std::move(announced.error()));
        if (voice_media(*client).local_share) co_await withdraw_direct_share(client);
        std::rethrow_exception(thrown);
    }
    store_share(share);
    const auto result = share->state();
    emit_share_state(client, result, false);
    (void)base::spawn_detached(client->executor(), watch_source(client, share), "client_core::voice",
                               "watching the shared source");
    co_return result;
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceShare::announce_direct_share(
    ClientPtr client, std::shared_ptr<LocalShare> share, bool change) {
    auto driver = installed_share_driver(*client);
    if (!driver && !change) co_return std::expected<void, m::ClientError>{};
    const auto result = share->state();
    if (change && driver) {
        // The viewers' encoders follow the new size at once, whether or not the
        // service hears of it below.
        auto state = voice_media(*client).local_share.value_or(DirectShareState{});
        state.width = result.width;
        state.height = result.height;
        state.audio = result.audio;
        driver->share_update(state, std::nullopt);
    }
    // Held until the share is recorded below: a renewal answered meanwhile that would
    // withdraw a revived share waits, and then finds this one (or, should the announce
    // fail, withdraws the revival); a withdrawal already on its way is answered before
    // this announce is sent, so it cannot end the new share. Where and in whose name it
    // is sent is read once the turn came: a sign-out while it waited sends nothing. What
    // ends the session asked for meanwhile ends the wait (a leave, a rejoin of the
    // running connection, a join, switch or move that, weighed as it comes, is not
    // refused and goes elsewhere than where the session is connected): the share is
    // then not announced at all. A join that would change nothing answers meanwhile.
    auto announcing = co_await session_.announce_turn();
    if (!announcing) co_return std::unexpected(m::ClientError::not_in_voice());
    const auto& s = session_state(session_);
    auto where = std::make_pair(s.channel, s.connection_id);
    if (!where.first) co_return std::unexpected(m::ClientError::not_in_voice());
    // A changed share names the voice connection only while that connection is up.
    if (change && s.connection_state != m::VoiceConnectionState::connected) where.second.reset();
    auto rest = client->session_rest_handle();
    if (!rest) co_return std::unexpected(m::ClientError::not_signed_in());
    const auto channel_id = where.first->second;
    m::P2pShareRequest request{result.audio, result.width, result.height, false, where.second};
    // Another share begins: what an earlier one left waiting is not its to send. It
    // begins as it is announced, not once that is answered: the service may relay the
    // new share's first watches before its answer reaches us, and their refusals are
    // this share's, to be kept and counted against its own bound.
    if (!change) end_share_refusals(*client);
    // Those first watches are taken as viewers, but the driver gets the share only once
    // the answer has come, and would refuse a viewer handed to it before: they wait
    // until then, and are refused should the share not start, however the announce
    // ends. Watches for another channel than the announced one are refused at once.
    std::optional<HeldWatches> held;
    if (!change) {
        hold_share_watches(*client, where.first->first, where.first->second);
        held.emplace(client);
    }
    // The caller holds the operation lock, which the sign-out's and the shutdown's leave
    // wait for: when the session ends, the announce ends at once rather than at its time
    // limit. An answer that comes after the session ended is not taken either. Either
    // way the service may hold the share by now, and is told to drop it.
    auto sent = co_await session_.unless_ended(set_p2p_share(*rest, channel_id, request));
    const bool cut_off = !sent;
    if (cut_off || !client->is_current_session(rest->generation)) {
        if (cut_off || *sent)
            (void)base::spawn_detached(client->executor(), withdraw_ended_share(std::move(*rest), channel_id),
                                       "client_core::voice", "withdrawing a direct share its session did not keep");
        co_return std::unexpected(m::ClientError::cancelled());
    }
    auto announced = std::move(*sent);
    if (!announced) co_return std::unexpected(std::move(announced.error()));
    if (!announced->ice_servers.empty()) voice_media(*client).p2p_ice_servers = announced->ice_servers;
    const auto generation = ++voice_media(*client).share_generation;
    const bool companion = announced->state.stream && announced->state.stream->companion;
    const DirectShareState state{result.width,           result.height, where.first->first, where.first->second,
                                 announced->max_viewers, companion,     result.audio};
    voice_media(*client).local_share = state;
    await_direct_share_carried(*client, announced->state);
    if (driver && !change) {
        driver->set_share_media(share);
        driver->share_update(state, std::nullopt);
    }
    if (held) held->announced();
    client->publish_p2p_share(state);
    if (announced->lease_secs)
        (void)base::spawn_detached(client->executor(), renew_p2p_share(client, generation, channel_id, request),
                                   "client_core::p2p", "renewing the direct share");
    co_return std::expected<void, m::ClientError>{};
}

asio::awaitable<void> VoiceShare::withdraw_direct_share(ClientPtr client) {
    // The viewers of the share: their sessions end here, the service ends theirs (also
    // when it has already ended the share itself).
    std::vector<Snowflake> ended;
    auto& sessions = voice_media(*client).share_sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.as_viewer) {
            ++it;
            continue;
        }
        ended.push_back(it->first);
        it = sessions.erase(it);
    }
    if (auto driver = installed_share_driver(*client))
        for (auto id : ended) driver->end(id, m::P2pEndReason::stopped, false);
    auto state = voice_media(*client).local_share;
    if (!state) co_return;
    client->stop_local_share(std::nullopt);
    auto rest = client->session_rest_handle();
    if (!rest) {
        voice_log()->debug("p2p: stopping our direct share on the server failed: {}",
                           m::client_error_text(rest.error()));
        co_return;
    }
    const auto token = rest->token;
    auto sent = co_await withdraw_p2p_share(std::move(*rest), state->channel_id);
    if (!sent)
        voice_log()->debug("p2p: stopping our direct share on the server failed: {}",
                           server_error_for_log(sent.error(), token));
}

asio::awaitable<void> VoiceShare::stop_share(ClientPtr client, std::shared_ptr<LocalShare> share) {
    const bool direct = share->settings().direct;
    if (direct)
        if (auto driver = installed_share_driver(*client)) driver->set_share_media(nullptr);
    co_await share->stop();
    if (direct) co_await withdraw_direct_share(client);
}

asio::awaitable<void> VoiceShare::watch_source(std::weak_ptr<Client> weak, std::weak_ptr<LocalShare> watched) {
    for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
        auto client = weak.lock();
        auto share = watched.lock();
        if (!client || !share || running() != share) co_return;
        if (!share->source_lost()) continue;
        share.reset();
        co_await end_screen_share(client, "the shared source is gone", true);
        co_return;
    }
}

asio::awaitable<std::expected<ShareResult, m::ClientError>> VoiceShare::update_screen_share(ClientPtr client,
                                                                                            m::ShareSettings args) {
    auto guard = co_await session_.operation_turn();
    if (!guard) co_return std::unexpected(m::ClientError::cancelled());
    auto share = running();
    if (!share) co_return std::unexpected(m::ClientError::voice("nothing is shared"));
    const auto current = share->settings();
    auto fresh = capture_settings_from_args(args, current.direct);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    if (current.direct) keep_direct_source(*fresh, current);
    auto changed = co_await share->change(*fresh);
    if (!changed) co_return std::unexpected(m::ClientError::voice(fmt::format("video error: {}", changed.error())));
    if (current.direct) {
        const auto token = request_token(*client);
        if (auto announced = co_await announce_direct_share(client, share, true); !announced)
            voice_log()->warn("p2p: the changed share's size did not reach the server: {}",
                              server_error_for_log(announced.error(), token));
    }
    emit_share_state(client, *changed, false);
    co_return *changed;
}

asio::awaitable<void> VoiceShare::end_screen_share(ClientPtr client, std::string reason, bool source_lost) {
    // Once the session ended, what ended it ends the share too.
    auto guard = co_await session_.operation_turn();
    if (!guard) co_return;
    co_await end_share_body(std::move(client), std::move(reason), source_lost);
}

asio::awaitable<void> VoiceShare::end_direct_share_the_server_ended(ClientPtr client,
                                                                    std::weak_ptr<LocalShare> reported) {
    auto guard = co_await session_.operation_turn();
    if (!guard) co_return;
    auto share = running();
    if (!share || share != reported.lock() || !share->settings().direct) co_return;
    co_await end_share_body(std::move(client), "the server ended our direct share", false);
}

asio::awaitable<void> VoiceShare::end_share_body(ClientPtr client, std::string reason, bool source_lost) {
    auto share = take_share();
    if (!share) co_return;
    voice_log()->info("screen share ends: {}", reason);
    co_await stop_share(client, std::move(share));
    emit_share_state(client, std::nullopt, source_lost);
}

ShareModes VoiceShare::compute_share_modes(const ClientPtr& client) {
    auto grant = session_state(session_).voice_grants;
    bool plan = false;
    if (auto ent = client->entitlements()) {
        plan = ent->limits.server_stream.value_or(m::default_tier_limits(ent->tier).server_stream);
    } else {
        // Until the entitlements arrive, the signed-in user's own tier decides.
        const auto tier = client->with_store([](Store& store) { return store.me ? store.me->tier : m::TierId::free; });
        plan = m::default_tier_limits(tier).server_stream;
    }
    return share_modes_of(grant, plan);
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceShare::watch_stream(ClientPtr client, Snowflake user_id) {
    // The member's stop count lives while a watch of it is being made, this one among
    // them: a stop given after this point fails this watch.
    struct PendingWatch {
        std::map<Snowflake, WatchStops>& stops;
        Snowflake user_id;
        std::uint64_t when_asked = 0;
        PendingWatch(std::map<Snowflake, WatchStops>& s, Snowflake user) : stops(s), user_id(user) {
            auto& counts = stops[user_id];
            ++counts.pending;
            when_asked = counts.stops;
        }
        PendingWatch(const PendingWatch&) = delete;
        PendingWatch& operator=(const PendingWatch&) = delete;
        ~PendingWatch() {
            if (auto it = stops.find(user_id); it != stops.end() && --it->second.pending == 0) stops.erase(it);
        }
        [[nodiscard]] bool stopped() const {
            const auto it = stops.find(user_id);
            return it != stops.end() && it->second.stops != when_asked;
        }
    };
    const PendingWatch pending(watch_stops_, user_id);
    const auto stopped_meanwhile = [&] { return pending.stopped(); };
    const auto stopped_error = [] { return m::ClientError::voice(std::string(p2p_watch_stopped_text)); };
    auto turn = co_await session_.operation_turn();
    if (!turn) co_return std::unexpected(m::ClientError::cancelled());
    auto guard = std::move(*turn);
    // A direct watch of this member is still being asked for: its outcome decides
    // whether the member is watched, so this call looks only once it is known.
    for (auto it = direct_watch_in_making_.find(user_id); it != direct_watch_in_making_.end();
         it = direct_watch_in_making_.find(user_id)) {
        const auto making = it->second;
        guard.unlock();
        {
            // The session's end ends this wait too: the request may hold its lock for
            // its whole time-out.
            auto outcome = co_await session_.lock_unless_ended(*making);
            if (!outcome) co_return std::unexpected(m::ClientError::cancelled());
        }
        auto again = co_await session_.operation_turn();
        if (!again) co_return std::unexpected(m::ClientError::cancelled());
        guard = std::move(*again);
    }
    if (stopped_meanwhile()) co_return std::unexpected(stopped_error());
    const bool already = voice_media(*client).voice.watched_streams.contains(user_id) || watch_only_.contains(user_id);
    if (already) co_return std::expected<void, m::ClientError>{};
    auto room = session_state(session_).voice_room;
    const bool direct_call = voice_media(*client).direct_call.has_value();
    // Between a drop and the rejoin there is neither: nothing may be watched, not even
    // peer to peer, or the watch would outlive a rejoin that gives up.
    if (!room && !direct_call) co_return std::unexpected(m::ClientError::not_in_voice());
    auto info = find_stream_info(client, session_, user_id);
    if (info && info->mode == m::StreamMode::p2p) {
        // Watched peer to peer, in a voice room or a direct call alike. A voice room
        // plays the stream's sound itself; in a direct call its engine is asked to.
        auto channel = session_state(session_).channel;
        // The service's answer can take the request's whole time-out: a leave (the one
        // at exit above all) must not wait for it. The request registers nothing once
        // the watch's entry has gone meanwhile; a second watch of the member waits for
        // this one's outcome rather than count the prepared entry as watched. The mark
        // goes (and its lock is released) however the request ends, also when this
        // call is dropped while it waits.
        struct MakingDirectWatch {
            VoiceShare& share;
            Snowflake user_id;
            std::shared_ptr<base::AsyncMutex> lock = std::make_shared<base::AsyncMutex>();
            std::optional<base::AsyncMutex::Guard> held = lock->try_lock();  // a new lock is free
            MakingDirectWatch(VoiceShare& s, Snowflake user) : share(s), user_id(user) {
                share.direct_watch_in_making_[user_id] = lock;
            }
            MakingDirectWatch(const MakingDirectWatch&) = delete;
            MakingDirectWatch& operator=(const MakingDirectWatch&) = delete;
            ~MakingDirectWatch() {
                auto& making = share.direct_watch_in_making_;
                if (auto it = making.find(user_id); it != making.end() && it->second == lock) making.erase(it);
            }
        };
        std::expected<void, m::ClientError> watched;
        {
            const MakingDirectWatch making(*this, user_id);
            guard.unlock();
            watched = co_await request_p2p_watch(client, user_id, channel, !room);
        }
        if (!watched) co_return std::unexpected(std::move(watched.error()));
        emit_watching(client, user_id, true);
        sync_watched_streams(client);
        co_return std::expected<void, m::ClientError>{};
    }
    if (!room) {
        // A direct room joined outside a voice session has no server to carry the stream.
        if (!session_state(session_).channel)
            co_return std::unexpected(m::ClientError::from_api(m::ApiError::Unknown{40930, "DirectRoomNoSfu"}));
        // The voice session runs on the direct path: a member who streams counts as
        // watched (the service learns it), with no picture of this client's own to
        // show. One whose stream this client has not heard of is not watched: a
        // share just started is not yet in the voice state, and a watch made now
        // would never become the peer-to-peer watch it is.
        if (!info) co_return std::unexpected(not_streaming(std::to_string(user_id.value)));
        watch_only_.insert(user_id);
        guard.unlock();
        emit_watching(client, user_id, true);
        sync_watched_streams(client);
        co_return std::expected<void, m::ClientError>{};
    }
    std::string identity = std::to_string(user_id.value);
    if (info && info->companion) identity += "#cam";
    // The operation lock makes this the only watch being made: an end of this
    // member's stream while it waits is all that needs remembering.
    watch_in_making_ = WatchInMaking{user_id, false};
    auto watch = co_await media_->watch(room, identity);
    const bool ended_meanwhile = watch_in_making_ && watch_in_making_->stream_ended;
    watch_in_making_.reset();
    if (!watch) co_return std::unexpected(m::ClientError::voice(fmt::format("voice error: {}", watch.error())));
    // The stream ended while its watch was being made: nothing may stay watched (or be
    // opened in a viewer) on a picture that no longer comes.
    if (ended_meanwhile) {
        watch->reset();
        co_return std::unexpected(not_streaming(identity));
    }
    if (stopped_meanwhile()) {
        watch->reset();
        co_return std::unexpected(stopped_error());
    }
    voice_media(*client).voice.watched_streams[user_id] = std::move(*watch);
    guard.unlock();
    emit_watching(client, user_id, true);
    sync_watched_streams(client);
    co_return std::expected<void, m::ClientError>{};
}

std::shared_ptr<FrameSource> VoiceShare::hold_own_picture_for_viewer(const ClientPtr& client) {
    // Checked here too: once the picture is held, nothing below reaches a checked record.
    session_.check_strand();
    auto me = client->my_user_id();
    if (!me) return nullptr;
    if (!own_picture_for_viewer_) own_picture_for_viewer_ = stream_video_view(client, *me);
    return own_picture_for_viewer_;
}

void VoiceShare::stop_watching_stream(const ClientPtr& client, Snowflake user_id) {
    if (auto me = client->my_user_id(); me && *me == user_id) {
        // The own share's viewer window closed: its wish for the picture goes.
        session_.check_strand();
        own_picture_for_viewer_.reset();
        return;
    }
    // Only a stop the user gives fails a watch of the member still being made; the end
    // of a stream leaves that watch to find out for itself whether it still streams.
    if (auto it = watch_stops_.find(user_id); it != watch_stops_.end()) ++it->second.stops;
    forget_watch(client, user_id);
}

void VoiceShare::forget_watch(const ClientPtr& client, Snowflake user_id) {
    auto& watched = voice_media(*client).voice.watched_streams;
    auto node = watched.extract(user_id);
    const bool direct = !node.empty() && node.mapped() && node.mapped()->direct();
    const bool removed = !node.empty();
    node = {};  // the media side unsubscribes
    if (direct) end_direct_watch(client, user_id);
    const bool was_watch_only = watch_only_.erase(user_id) > 0;
    if (!removed && !was_watch_only) return;
    emit_watching(client, user_id, false);
    sync_watched_streams(client);
}

namespace {
void end_direct_watch(const ClientPtr& client, Snowflake sharer_id) {
    // The user's own unwatch: the sessions of that sharer end here and at the service.
    std::vector<Snowflake> ended;
    for (const auto& [id, session] : voice_media(*client).share_sessions)
        if (session.as_viewer && session.sharer_id == sharer_id) ended.push_back(id);
    auto driver = installed_share_driver(*client);
    if (driver)
        for (auto id : ended) driver->end(id, m::P2pEndReason::unwatched, false);
    if (ended.empty()) return;
    // The service hears every end at once, side by side: one it leaves unanswered holds
    // back none of the others. Each is ended and forgotten whatever the service answers,
    // so a failed end leaves none of the others stored; the failure is logged once (the
    // rest most likely fail the same way).
    auto logged = std::make_shared<bool>(false);
    auto send = [](ClientPtr c, Snowflake sharer, Snowflake session,
                   std::shared_ptr<bool> failure_logged) -> asio::awaitable<void> {
        const auto token = request_token(*c);
        auto sent =
            co_await send_p2p_signal(c, session, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
        if (!sent && !std::exchange(*failure_logged, true))
            voice_log()->debug("p2p: ending our watch of {} failed: {}", sharer.value,
                               server_error_for_log(sent.error(), token));
    };
    for (auto session : ended)
        (void)base::spawn_detached(client->executor(), send(client, sharer_id, session, logged), "client_core::voice",
                                   "ending a direct watch");
}
}  // namespace

void VoiceShare::mark_stream_watched(const ClientPtr& client, Snowflake user_id, bool watching) {
    session_.check_strand();
    if (voice_media(*client).voice.watched_streams.contains(user_id)) return;
    const bool changed = watching ? watch_only_.insert(user_id).second : watch_only_.erase(user_id) > 0;
    if (!changed) return;
    emit_watching(client, user_id, watching);
    sync_watched_streams(client);
}

void VoiceShare::member_voice_state_changed(const ClientPtr& client, Snowflake user_id) {
    session_.check_strand();
    if (!watch_only_.contains(user_id)) return;
    const auto info = find_stream_info(client, session_, user_id);
    if (!info || info->mode == m::StreamMode::p2p) forget_watch(client, user_id);
}

void VoiceShare::stream_ended(const ClientPtr& client, Snowflake user_id) {
    session_.check_strand();
    if (watch_in_making_ && watch_in_making_->user_id == user_id) watch_in_making_->stream_ended = true;
    forget_watch(client, user_id);
}

std::shared_ptr<FrameSource> VoiceShare::stream_video_view(const ClientPtr& client, Snowflake user_id) {
    if (auto me = client->my_user_id(); me && *me == user_id) {
        auto share = running();
        if (!share) return nullptr;
        auto view = share->preview(true);
        if (!view) return nullptr;
        if (!own_wishes_ || own_wishes_->share.lock() != share)
            own_wishes_ = std::make_shared<OwnPreviewWishes>(OwnPreviewWishes{client, share});
        ++own_wishes_->held;
        auto* picture = view.get();
        return std::shared_ptr<FrameSource>(picture, [view = std::move(view), wishes = own_wishes_](FrameSource*) {
            auto c = wishes->client.lock();
            if (!c) return;
            asio::post(c->executor(), [wishes] {
                if (--wishes->held > 0) return;
                if (auto share = wishes->share.lock()) (void)share->preview(false);
            });
        });
    }
    const auto& watched = voice_media(*client).voice.watched_streams;
    auto it = watched.find(user_id);
    return it == watched.end() ? nullptr : it->second;
}

std::vector<Snowflake> VoiceShare::end_watches(const ClientPtr& client) {
    // The teardown has already ended the direct sessions (as "left"): a direct watch
    // sends no end of its own here, neither to its sharer nor to the service.
    auto taken = std::exchange(voice_media(*client).voice.watched_streams, {});
    std::vector<Snowflake> ended(watch_only_.begin(), watch_only_.end());
    watch_only_.clear();
    for (auto& [id, source] : taken) {
        source.reset();
        ended.push_back(id);
    }
    return ended;
}

std::vector<Snowflake> VoiceShare::watched_ids(Client& client) const {
    session_.check_strand();
    std::set<Snowflake> ids(watch_only_.begin(), watch_only_.end());
    for (const auto& [id, source] : voice_media(client).voice.watched_streams) ids.insert(id);
    return {ids.begin(), ids.end()};
}

void VoiceShare::emit_watches_ended(const ClientPtr& client, const std::vector<Snowflake>& ended) {
    for (auto id : ended) emit_watching(client, id, false);
}

asio::awaitable<void> VoiceShare::stop_for_teardown(ClientPtr client) {
    auto share = take_share();
    if (!share) co_return;
    voice_log()->info("screen share ends: {}", "the voice connection ended");
    if (share->settings().direct)
        if (auto driver = installed_share_driver(*client)) driver->set_share_media(nullptr);
    co_await share->stop();
    emit_share_state(client, std::nullopt, false);
}

void VoiceShare::sync_watched_streams(const ClientPtr& client) {
    if (!client->session_rest_handle()) return;
    auto channel = session_state(session_).channel;
    if (!channel) return;
    // As with the own voice state: a channel held with no guild has none to tell.
    if (channel->first == Snowflake{}) {
        voice_log()->info("voice: watched streams not sent: the channel has no guild");
        return;
    }
    (void)base::spawn_detached(client->executor(), send_watched(sync_lock_, client, &session_, channel->first),
                               "client_core::voice", "updating watched streams");
}

}  // namespace oru::client_core
