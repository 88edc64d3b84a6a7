#pragma once

// Direct voice calls: a voice channel whose media runs peer to peer, one peer
// connection ("pair") between every two members. The pair table is pure logic that
// turns signals and engine reports into ordered effects; the call code keeps the
// joined call in the client, runs the effects against the media driver, the front end
// and the service, renews the call's lease, and follows path changes of the channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/client_core/rest.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/voice/direct.hpp"
#include "oru/model/voice/grants.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace oru::base {
class LogLimiter;
}  // namespace oru::base

namespace oru::client_core {

class Client;
using ClientPtr = std::shared_ptr<Client>;
using model::DirectPairInfo;
using model::Snowflake;
using DirectClock = std::chrono::steady_clock;

// The longest candidate text a peer's signal may carry, to a pair of a direct call or a
// session of a direct share: a candidate is one line, and a longer text is dropped.
inline constexpr std::size_t p2p_candidate_text_max = 4096;

// Whether a peer's candidate text of `size` bytes is too long to be one: such a text is
// dropped with the warning "{area} {id}: a candidate of {size} bytes was ignored", one
// line a while by `limiter` (each place a peer's signals reach keeps its own).
[[nodiscard]] bool drop_oversized_candidate(std::size_t size, std::string_view area, std::uint64_t id,
                                            spdlog::logger& log, base::LogLimiter& limiter);

// At most `bound` ids, each with a value, in the order each was first marked: past the
// bound the oldest mark goes. A mark of an id already kept changes its value, not its
// place; an id unmarked and marked again goes to the back, as a new one.
template <class Value = std::monostate>
class BoundedIdMarks {
public:
    explicit BoundedIdMarks(std::size_t bound) : bound_(bound) {}

    void mark(Snowflake id, Value value = {}) {
        if (!values_.insert_or_assign(id, std::move(value)).second) return;
        order_.push_back(id);
        if (order_.size() > bound_) {
            values_.erase(order_.front());
            order_.pop_front();
        }
    }
    // Out of the order too: a stale place there would push a later mark out early.
    void unmark(Snowflake id) {
        if (values_.erase(id) > 0) std::erase(order_, id);
    }
    bool contains(Snowflake id) const { return values_.contains(id); }
    // The value of a kept id, none when it is not kept.
    const Value* find(Snowflake id) const {
        const auto it = values_.find(id);
        return it == values_.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return values_.size(); }

private:
    std::size_t bound_;
    std::unordered_map<Snowflake, Value> values_;
    std::deque<Snowflake> order_;  // oldest first, each kept id once
};

namespace direct_effect {
struct StartOffer {
    DirectPairInfo pair;
};
struct AnswerOffer {
    std::string sdp;
    DirectPairInfo pair;
};
struct ApplyAnswer {
    Snowflake pair_id;
    std::string sdp;
};
struct AddCandidate {
    Snowflake pair_id;
    std::string candidate;
};
struct RestartIce {
    Snowflake pair_id;
};
struct ClosePair {
    Snowflake pair_id;
};
struct SendSignal {
    Snowflake pair_id;
    model::DirectSignalKind kind = model::DirectSignalKind::unknown;
    std::optional<model::DirectCloseReason> reason;
};
struct PairChanged {
    DirectPairInfo pair;
};
}  // namespace direct_effect
using DirectEffect = std::variant<direct_effect::StartOffer, direct_effect::AnswerOffer, direct_effect::ApplyAnswer,
                                  direct_effect::AddCandidate, direct_effect::RestartIce, direct_effect::ClosePair,
                                  direct_effect::SendSignal, direct_effect::PairChanged>;
using DirectEffects = std::vector<DirectEffect>;

// The pairs of one direct call in which the local user takes part. No I/O, no lock,
// no clock: every operation that needs the time is given it.
class DirectPairTable {
public:
    using Instant = DirectClock::time_point;

    // `max_members` is the grant's member limit, the local user included; 0 when none
    // was given.
    DirectPairTable(Snowflake self_id, Snowflake guild_id, Snowflake channel_id, std::uint64_t connect_timeout_secs,
                    std::uint32_t max_members = 0);

    // Each pair is a peer connection with its own threads, ports and sockets, so the
    // table holds at most this many peers whatever the grant's limit says: a call as
    // one mesh of more members than this is not one the client can carry.
    static constexpr std::size_t peer_ceiling = 64;

    // A peer's restart signals act at most once in this interval after a pair's last
    // restart: each one makes the library gather and check again, and a peer sending
    // them one after another would keep it busy. One that comes sooner is put off until
    // the interval has passed (`expire` answers it then): an honest peer whose network
    // went down just after ours is answered late rather than never. At most one waits
    // per pair, however many come; a restart meanwhile answers it, and it dies with a
    // pair that fails or closes.
    static constexpr std::chrono::seconds peer_restart_interval{5};

    // The ids of pairs the service has closed that are kept, so that a list answered
    // before a close does not open its pair again. Only such a list names one, so the
    // closes of one renewal's round trip are all that matter; the oldest go first.
    static constexpr std::size_t closed_pairs_kept = 256;

    // A member's offer of a pair the table did not open is dropped, but kept (the
    // latest one a member) for the connect timeout, with the candidates of that pair
    // that came before and after it: the service's workers can give a member's new pair
    // the smaller id than the one held, and a newcomer to a full call may offer while a
    // member whose close was lost still holds the place. Once a list opens the pair, the
    // offer is answered and its candidates are added. Each signal travels as its own
    // request, so a member's first candidates can pass its offer: those of a pair not
    // in the table are kept as well, for the connect timeout, and go with the offer, or
    // to the pair when it opens. The offers and candidates kept carry at most this much
    // text together, and at most `kept_candidate_limit` candidates are kept.
    static constexpr std::size_t kept_offer_bytes = std::size_t{1} << 20;
    static constexpr std::size_t kept_candidate_limit = 256;
    // Each member has its own share of those bounds, so that one member cannot leave
    // none for another: the bound divided by the others the call may have, and at
    // least this much.
    static constexpr std::size_t kept_member_bytes_at_least = std::size_t{64} << 10;
    static constexpr std::size_t kept_member_candidates_at_least = 16;
    // While something kept waits for a list to open its pair, the renewal asks for one
    // as soon as a retry would go (`wants_fresh_list`). Each list asked then counts
    // against the members it is asked for, and a member's kept offers want no more than
    // this many: a service that has not yet seen a member leave may answer the first
    // ones with the old list, while a member that keeps sending offers no list opens
    // (of ids it made up) would otherwise keep the renewal going at the retry's pace.
    // What such a member keeps is still answered by a later list. The count starts
    // again once the service opens a pair with the member, or the member leaves (the
    // service closes their last pair, or a list shows them gone).
    static constexpr std::size_t early_lists_per_member = 3;

    // In a full call, a newcomer's pair takes the place of a failed pair (its
    // connection is gone already): one of a member the service's latest list no longer
    // names when there is one, and of those the one whose last attempt is oldest. A pair
    // older (a smaller id) than the member's pair in the table is ignored, and so is one
    // the service has closed.
    DirectEffects open_pair(Snowflake pair_id, Snowflake peer_id, Snowflake offerer_id, Instant now);
    // The service's list of the call's pairs (the join's grant, each renewal's reply),
    // opened in order; its members are the ones the call still has. `asked_at` is when
    // its request went out, none when that is not known (the list may then be older than
    // any pair here).
    DirectEffects open_listed_pairs(const std::vector<model::DirectPair>& pairs, Instant now,
                                    std::optional<Instant> asked_at = std::nullopt);
    DirectEffects on_direct_signal(const model::DirectSignal& signal, Instant now);
    DirectEffects on_pair_connected(Snowflake pair_id);
    DirectEffects on_pair_lost(Snowflake pair_id, Instant now);
    // Fails the connecting pairs past their deadline, after the restarts put off for
    // `peer_restart_interval` whose time has come.
    DirectEffects expire(Instant now);
    DirectEffects retry_pair_with_peer(Snowflake user_id, Instant now);
    DirectEffects drain_for_leave();
    // Every pair, ascending by peer id.
    std::vector<DirectPairInfo> pairs_snapshot() const;

    // Whether an offer is kept and still young enough to answer, or a pair that a full
    // call refused and that we would offer is still young enough to start, for a member
    // who has had fewer than `early_lists_per_member` lists asked for them: the list that
    // opens the pair should come before it is too old, and a list that does not open it
    // yet (the service has not yet seen a member leave) is not the last chance.
    bool wants_fresh_list(Instant now) const { return kept_offers_.wants_list(now); }
    // A list was asked for (a renewal went out): it counts for each member whose kept
    // offer or refused pair wants one.
    void fresh_list_asked(Instant now) { kept_offers_.list_asked(now); }

    Snowflake guild_id() const { return guild_id_; }
    Snowflake channel_id() const { return channel_id_; }
    std::size_t size() const { return pairs_.size(); }

private:
    struct Entry {
        Instant deadline;
        DirectPairInfo info;
        Instant opened_at;
        std::optional<Instant> last_restart;
        bool restart_put_off = false;  // a peer's request waiting for the interval to pass
        bool by_service = false;       // the service opened or listed it, not only the member's offer
    };
    DirectEffects restart_pair(Snowflake pair_id, Instant now);
    DirectEffects restart_asked_by_peer(Snowflake pair_id, Instant now);
    DirectEffects fail_pair(Snowflake pair_id, model::DirectCloseReason reason);
    DirectEffects reset_pair_to_connecting(Snowflake pair_id);
    // `offered_by_peer`: the member's own offer opens it, not the service.
    // `starts_count_again`: the open shows the member (re)joined, so their count of lists
    // starts again.
    DirectEffects open_pair(Snowflake pair_id, Snowflake peer_id, Snowflake offerer_id, Instant now,
                            bool held_pair_gone, bool offered_by_peer, bool starts_count_again = true);

    // By member: the offer of theirs the table dropped last, or a pair with them that a
    // full call refused and that we would offer, or candidates of a pair not in the
    // table that came before any offer, with the candidates of the same pair, within the
    // member's share and the bounds over all, of at most `peer_ceiling` members; and how
    // many lists were asked for each member.
    class KeptOffers {
    public:
        // `peers`: the others the call may have.
        explicit KeptOffers(std::size_t peers);
        struct Offer {
            Snowflake pair_id;
            std::optional<std::string> sdp;  // none while only candidates came
            Instant until;
            std::vector<std::string> candidates;
            bool ours_to_offer = false;  // a refused pair we would offer, waiting for its place
        };
        // In place of whatever the member had kept, with `candidates` (those of the pair
        // that came first) within the share; false when the offer does not fit.
        bool keep(Snowflake peer_id, Snowflake pair_id, const std::string& sdp, std::vector<std::string> candidates,
                  Instant until, Instant now);
        // Adds to what the member kept of that pair, or keeps it on its own in place of
        // candidates of another pair (never in place of an offer), when there is room.
        void add_candidate(Snowflake peer_id, Snowflake pair_id, const std::string& candidate, Instant until,
                           Instant now);
        // A pair the call had no room for, that we would offer: kept so that a list is
        // asked for early, in place of candidates of another pair (never of an offer).
        void keep_refused_open(Snowflake peer_id, Snowflake pair_id, Instant until, Instant now);
        // Takes out whatever the member had kept: what is of that pair and still alive.
        std::optional<Offer> take(Snowflake peer_id, Snowflake pair_id, Instant now);
        // Takes out what the member kept of that pair only: its candidates, when alive.
        std::vector<std::string> take_candidates(Snowflake peer_id, Snowflake pair_id, Instant now);
        void drop(Snowflake peer_id) { offers_.erase(peer_id); }
        void drop(Snowflake peer_id, Snowflake pair_id);
        void clear() {
            offers_.clear();
            lists_asked_.clear();
        }
        bool wants_list(Instant now) const;
        void list_asked(Instant now);
        // The service opened a pair with the member, or the member left: their count of
        // lists starts again.
        void forget_lists(Snowflake peer_id) { lists_asked_.erase(peer_id); }

    private:
        void prune(Instant now);
        // After the clean-out, the member's entry for this pair: the map's end when there is
        // none yet, nothing when the member's offer for another pair holds its place (an
        // offer is its latest word); what was kept for another pair without one gives way.
        std::optional<std::unordered_map<Snowflake, Offer>::iterator> entry_for(Snowflake peer_id, Snowflake pair_id,
                                                                                Instant now);
        // Whether `text` fits beside what is kept, one more of the member's
        // candidates when `candidate`.
        bool fits(const Offer* member, std::size_t text, bool candidate) const;
        // Whether the entry waits for a list: an offer or a refused pair of ours, alive.
        static bool waits_for_list(const Offer& offer, Instant now);
        std::size_t lists_asked(Snowflake peer_id) const;
        std::unordered_map<Snowflake, Offer> offers_;
        struct ListCount {
            std::size_t asked = 0;
            std::uint64_t round = 0;  // the list that counted last
        };
        // Of at most `peer_ceiling` members; of those with nothing kept, the one
        // counted longest ago makes room.
        std::unordered_map<Snowflake, ListCount> lists_asked_;
        std::uint64_t lists_round_ = 0;
        std::size_t member_bytes_;
        std::size_t member_candidates_;
    };

    std::unordered_map<Snowflake, Entry> pairs_;
    // The ids of the latest `closed_pairs_kept` pairs closed at the service.
    BoundedIdMarks<> closed_{closed_pairs_kept};
    // Pairs a list showed gone, with when they were dropped: unlike a close, a list may
    // lag behind the service, so only lists of that age or older are kept from opening
    // them again; the service's open, the member's offer or a list asked later do open
    // them. The oldest go first beyond `closed_pairs_kept`.
    BoundedIdMarks<Instant> listed_gone_{closed_pairs_kept};
    KeptOffers kept_offers_;
    // The members known to be in the call: those of the service's latest list of pairs,
    // and those heard from since (a member who joined after the list signals its pair).
    std::unordered_set<Snowflake> listed_peers_;
    Snowflake self_id_;
    Snowflake guild_id_;
    Snowflake channel_id_;
    std::chrono::seconds connect_timeout_;
    std::size_t max_peers_;
};

// What the pairs of a call may do: the peers not to hear (server-muted or deafened
// members), whether the microphone goes out and whether the pairs are heard.
struct DirectMediaState {
    std::vector<Snowflake> silenced_peers;
    bool send = true;
    bool receive = true;
    friend bool operator==(const DirectMediaState&, const DirectMediaState&) = default;
};

// The room media of a direct call: what the engine needs to send the microphone.
struct DirectMediaRequest {
    std::uint64_t generation = 0;
    std::uint32_t max_bitrate_kbps = 0;
    std::uint8_t audio_profile = 0;
    std::uint8_t jitter_mode = 1;
};

// The direct voice engine as the client core drives it. Each operation hands its
// values on and returns at once.
class DirectVoiceDriver {
public:
    virtual ~DirectVoiceDriver() = default;
    virtual void start_offer(const DirectPairInfo& pair, const std::vector<model::IceServer>& ice_servers) = 0;
    virtual void answer_offer(const DirectPairInfo& pair, const std::string& sdp,
                              const std::vector<model::IceServer>& ice_servers) = 0;
    virtual void apply_answer(Snowflake pair_id, const std::string& sdp) = 0;
    virtual void add_candidate(Snowflake pair_id, const std::string& candidate) = 0;
    virtual void restart_ice(Snowflake pair_id) = 0;
    // Nothing while the engine has not been made.
    virtual void close_pair(Snowflake pair_id) = 0;
    virtual void set_media_state(const DirectMediaState& state) = 0;
    virtual void set_peer_volume(Snowflake user_id, double gain) = 0;
    virtual void pair_changed(const DirectPairInfo& /*pair*/) {}
    virtual void consent_needed(Snowflake /*guild_id*/, Snowflake /*channel_id*/) {}
    // The call's local media up (the microphone from the running audio engine) and
    // down (every pair closed, the engine kept); the close does nothing while the
    // engine has not been made.
    virtual void media_up(const DirectMediaRequest& /*request*/) {}
    virtual void close_engine() {}
    virtual void set_jitter_mode(std::uint8_t /*mode*/) {}
};

// Makes the client's driver when the client is made; the driver holds the client
// weakly.
using DirectVoiceDriverFactory = std::function<std::shared_ptr<DirectVoiceDriver>(std::weak_ptr<Client> client)>;

// What the direct voice engine reports back. Every operation returns at once and
// does its work on a task of the client.
class DirectMediaSink {
public:
    virtual ~DirectMediaSink() = default;
    virtual void send_offer(std::uint64_t pair_id, std::string sdp) = 0;
    virtual void send_answer(std::uint64_t pair_id, std::string sdp) = 0;
    virtual void send_candidate(std::uint64_t pair_id, std::string candidate) = 0;
    virtual void pair_connected(std::uint64_t pair_id) = 0;
    virtual void pair_lost(std::uint64_t pair_id) = 0;
};
// The client's sink: its tasks run on `executor`, the client is held weakly.
[[nodiscard]] std::shared_ptr<DirectMediaSink> make_direct_media_sink(std::weak_ptr<Client> client,
                                                                      boost::asio::any_io_executor executor);

// The joined call's pairs and lease, as the client keeps them.
struct DirectCallRecord {
    std::optional<Snowflake> connection_id;
    boost::asio::any_io_executor executor;
    std::vector<model::IceServer> ice_servers;
    std::chrono::seconds renewal_period{20};
    DirectClock::time_point joined_at;
    DirectPairTable table;
    // The signed-in session the call was joined in: the service hears of the call's end
    // in that session's name only, never in that of an account signed in since.
    std::optional<std::uint64_t> session_generation;
};

// The grant's renewal period within 5..60 s.
[[nodiscard]] std::chrono::seconds direct_renewal_period(std::uint64_t renew_secs);
// Whether a failed renewal is worth another attempt 5 s later.
[[nodiscard]] bool direct_renewal_retryable(const model::ClientError& error);
// {"kind", "data" when given, "reason" when given}.
[[nodiscard]] std::string direct_signal_body(model::DirectSignalKind kind, const std::optional<std::string>& data,
                                             std::optional<model::DirectCloseReason> reason);
// The display name of a signal kind: "Open", "Offer", ...
[[nodiscard]] std::string_view direct_signal_kind_name(model::DirectSignalKind kind);

// The call.
[[nodiscard]] std::expected<void, model::ClientError> join_direct_voice(const ClientPtr& client, Snowflake guild_id,
                                                                        Snowflake channel_id,
                                                                        std::optional<Snowflake> connection_id,
                                                                        const model::DirectVoiceJoin& grant);
void leave_direct_voice(const ClientPtr& client);
void run_direct_effects(const ClientPtr& client, DirectEffects effects);
void sync_direct_media_state(const ClientPtr& client);
void handle_direct_signal(const ClientPtr& client, const model::DirectSignal& signal);
void direct_pair_connected(const ClientPtr& client, Snowflake pair_id);
void direct_pair_lost(const ClientPtr& client, Snowflake pair_id);
void expire_direct_pairs(const ClientPtr& client);
// `asked_at`: when the renewal whose reply lists `pairs` went out.
void sync_direct_pairs(const ClientPtr& client, const std::vector<model::DirectPair>& pairs,
                       DirectClock::time_point asked_at);
[[nodiscard]] std::vector<DirectPairInfo> direct_pairs_snapshot(Client& client);
void request_direct_pair_retry(const ClientPtr& client, Snowflake user_id);
// The installed driver, if any.
[[nodiscard]] std::shared_ptr<DirectVoiceDriver> direct_voice_driver(Client& client);
// The call's channel (guild, channel), when a call is joined.
[[nodiscard]] std::optional<std::pair<Snowflake, Snowflake>> direct_call_channel(Client& client);

// The server calls and tasks.
boost::asio::awaitable<std::expected<model::DirectVoiceRoom, model::ClientError>> renew_direct_lease(
    RestHandle handle, Snowflake channel_id, std::optional<Snowflake> connection_id);
boost::asio::awaitable<std::expected<void, model::ClientError>> direct_voice_request(
    RestHandle handle, Snowflake channel_id, std::optional<Snowflake> connection_id);
boost::asio::awaitable<std::expected<void, model::ClientError>> post_direct_signal(
    RestHandle handle, Snowflake pair_id, model::DirectSignalKind kind, std::optional<std::string> data,
    std::optional<model::DirectCloseReason> reason);
// The renewal task's tick (pair deadlines are examined on each) and the wait before
// a failed renewal is tried again.
struct DirectTimings {
    std::chrono::milliseconds tick{1000};
    std::chrono::seconds retry_after{5};
};
boost::asio::awaitable<void> direct_lease_renewal_task(std::weak_ptr<Client> client, std::uint64_t generation,
                                                       DirectTimings timings = {});
// Leaving the server's direct room; failures are logged under `area`.
boost::asio::awaitable<void> leave_direct_voice_task(RestHandle handle, std::optional<Snowflake> connection_id,
                                                     Snowflake channel_id,
                                                     std::string area = "client_core::direct_voice");
// The leave of the installed call, in the name of the session `rest` belongs to, when
// the call was joined in that session (one that has just ended, whose token still
// holds until its logout); none otherwise. The call itself is left as it is.
[[nodiscard]] std::optional<boost::asio::awaitable<void>> leave_ended_sessions_direct_call(Client& client,
                                                                                           const RestHandle& rest);

// Consent and path changes.
[[nodiscard]] bool swap_direct_voice_consent(Client& client, bool accepted);
[[nodiscard]] bool direct_voice_available(Client& client);
void notify_direct_consent_needed(const ClientPtr& client, Snowflake guild_id, Snowflake channel_id);
void note_direct_voice_drop(Client& client, Snowflake guild_id, Snowflake channel_id);
[[nodiscard]] bool path_change_pending(Client& client, Snowflake guild_id, Snowflake channel_id);
void handle_voice_room_reset(const ClientPtr& client, const model::VoiceRoomReset& reset);
boost::asio::awaitable<void> rejoin_after_path_change(ClientPtr client, Snowflake guild_id, Snowflake channel_id,
                                                      model::VoicePath path);

inline constexpr const char* direct_consent_refusal =
    "direct voice: this device has not accepted the direct-voice notice";

}  // namespace oru::client_core
