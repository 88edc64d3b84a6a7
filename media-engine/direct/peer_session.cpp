// The parts of a peer session that direct calls and direct shares share: held
// candidates, the connection and its observers, the descriptions, the format-line
// rewriting of the SDP.

#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/webrtc_binding/ice_credentials.hpp"
#include "oru/webrtc_binding/media_sections.hpp"

#include <algorithm>

namespace oru::media_engine::peer {
namespace {

const auto& peer_log() {
    static const auto log = base::logger("media_engine::peer");
    return log;
}

// One line a while for all of a peer's refused candidates, whichever bound refused them.
void refuse_candidate(std::uint64_t id, wb::RemoteCandidateBudget::Verdict verdict,
                      const wb::RemoteCandidateBudget::Limits& limits) {
    ORU_LOG_LIMITED(peer_log(), spdlog::level::warn, "peer session {}: remote ICE candidate refused: {}", id,
                    wb::refusal_reason(verdict, limits));
}

}  // namespace

// Room for a new session is made only once the table is full: sessions whose first candidate is at
// least early_session_lifetime old are erased, and if none is that old, the new candidate is
// dropped without a word. A session already held skips this check and is bounded only by its own
// candidate limit.
void EarlyCandidates::hold(std::uint64_t session, CandidateInit candidate, Clock::time_point now) {
    if (!by_session_.contains(session) && by_session_.size() >= early_session_limit) {
        std::erase_if(by_session_, [&](const auto& held) { return now - held.second.first >= early_session_lifetime; });
        if (by_session_.size() >= early_session_limit) return;
    }
    // try_emplace leaves an existing entry alone, so `first` stays the time of the session's first
    // candidate. Later candidates do not extend its life.
    auto it = by_session_.try_emplace(session, Held{now, {}}).first;
    if (auto& list = it->second.candidates; list.size() < early_candidate_limit) list.push_back(std::move(candidate));
}

// The entry leaves the table together with its candidates, so a second call for the same session
// gives an empty list, as an unknown session does.
std::vector<CandidateInit> EarlyCandidates::take(std::uint64_t session) {
    auto node = by_session_.extract(session);
    return node.empty() ? std::vector<CandidateInit>{} : std::move(node.mapped().candidates);
}

std::size_t EarlyCandidates::count(std::uint64_t session) const {
    auto it = by_session_.find(session);
    return it == by_session_.end() ? 0 : it->second.candidates.size();
}

// Sends a candidate one of three ways: held by id while there is no session, held in the session
// until its remote description is set, or checked against the budget. Only true asks the caller to
// add it to the connection. After false, `candidate` may have been moved from and must not be
// used. Held candidates are not charged here; release_candidates charges them later.
bool admit_candidate(EarlyCandidates& early, SessionCandidates* session, std::uint64_t id, CandidateInit& candidate,
                     Clock::time_point now) {
    if (!session) {
        early.hold(id, std::move(candidate), now);
        return false;
    }
    if (!session->remote_description_set) {
        if (session->pending.size() < pending_candidate_limit) session->pending.push_back(std::move(candidate));
        return false;
    }
    if (auto verdict = session->budget.admit(now, candidate.candidate);
        verdict != wb::RemoteCandidateBudget::Verdict::taken) {
        refuse_candidate(id, verdict, session->budget.limits());
        return false;
    }
    return true;
}

// Gives back the description to apply: the same text when the budget takes all its candidates,
// otherwise a copy cut down to what was admitted. The description itself is never refused here,
// only candidates listed in it.
std::string described_candidates(SessionCandidates& session, std::uint64_t id, std::string remote_sdp,
                                 Clock::time_point now, bool restart_asked) {
    // Only while this side waits for that answer: answers the library would refuse
    // give a peer no new room.
    if (restart_asked && !session.remote_description_set) (void)session.budget.may_describe(remote_sdp, now, true);
    auto listed = session.budget.take_described(remote_sdp, now);
    if (!listed.cut) return remote_sdp;
    ORU_LOG_LIMITED(peer_log(), spdlog::level::warn,
                    "peer session {}: {} remote ICE candidates of a description refused: {}", id, listed.dropped,
                    wb::refusal_reason(listed.verdict, session.budget.limits()));
    return std::move(*listed.cut);
}

// Run when a session's remote description arrives: it empties both waiting places, charges what
// they held to the budget and returns the candidates the caller may now add. From here on
// admit_candidate no longer puts this session's candidates aside.
std::vector<CandidateInit> release_candidates(EarlyCandidates& early, SessionCandidates& session, std::uint64_t id,
                                              std::string_view remote_sdp, Clock::time_point now, bool restart_asked) {
    if (restart_asked) (void)session.budget.may_describe(remote_sdp, now, true);
    auto list = early.take(id);
    session.remote_description_set = true;
    // Early candidates came before the session existed and pending ones after, so appending in
    // this order keeps the order of arrival.
    std::move(session.pending.begin(), session.pending.end(), std::back_inserter(list));
    session.pending.clear();
    session.budget.described(remote_sdp);
    // Replaced on each call, so the session holds the fingerprints of the latest description
    // released, not a collection of all of them.
    session.remote_fingerprints = wb::dtls_fingerprints(remote_sdp);
    std::vector<CandidateInit> taken;
    for (auto& candidate : list) {
        if (auto verdict = session.budget.admit(now, candidate.candidate);
            verdict != wb::RemoteCandidateBudget::Verdict::taken) {
            refuse_candidate(id, verdict, session.budget.limits());
            // The first refusal ends the release: the rest of the list is dropped too, with one
            // log call for all of it. With five held and the third refused, two are returned.
            break;
        }
        taken.push_back(std::move(candidate));
    }
    return taken;
}

// Asks the budget with false, where the two functions above pass true for a restart this side
// asked for. On false the caller is left with an unapplied offer; nothing in the session besides
// the budget has been touched.
bool admit_remote_offer(SessionCandidates& session, std::uint64_t id, std::string_view remote_sdp,
                        Clock::time_point now) {
    if (session.budget.may_describe(remote_sdp, now, false)) return true;
    const auto& limits = session.budget.limits();
    ORU_LOG_LIMITED(peer_log(), spdlog::level::warn,
                    "peer session {}: remote ICE restart refused: more than {} at once, one more each {} s", id,
                    limits.restart_burst,
                    std::chrono::duration_cast<std::chrono::seconds>(limits.restart_refill).count());
    return false;
}

// The counterpart of admit_remote_offer for an offer that comes from a new connection: no SDP is
// compared, but the log reports the same burst and refill limits.
bool admit_fresh_offer(SessionCandidates& session, std::uint64_t id, Clock::time_point now) {
    if (session.budget.may_replace(now)) return true;
    const auto& limits = session.budget.limits();
    ORU_LOG_LIMITED(peer_log(), spdlog::level::warn,
                    "peer session {}: a remote offer from a fresh connection refused: more than {} at once, one "
                    "more each {} s",
                    id, limits.restart_burst,
                    std::chrono::duration_cast<std::chrono::seconds>(limits.restart_refill).count());
    return false;
}

// The arguments are taken by value because the coroutine may still run after the caller's own
// objects are gone. Candidates are added one after another, and one that fails is logged by
// add_remote_candidate without stopping the rest.
asio::awaitable<void> add_candidates(wb::PeerConnection connection, std::uint64_t id,
                                     std::vector<CandidateInit> candidates) {
    for (auto& candidate : candidates) co_await direct::add_remote_candidate(connection, id, std::move(candidate));
}

// The first encoding that carries an SSRC decides; none at all, or no encodings, gives nullopt.
std::optional<std::uint32_t> ssrc_of(const wb::RtpParameters& parameters) {
    for (const auto& encoding : parameters.encodings)
        if (encoding.ssrc) return encoding.ssrc;
    return std::nullopt;
}

// The observers are attached before the connection is handed out, so the caller cannot begin
// negotiating while a candidate, state change or track would go unheard. If the creation fails,
// the callbacks are dropped unused and the error text is returned.
asio::awaitable<std::expected<wb::PeerConnection, std::string>> open_connection_with(
    wb::PeerConnectionFactory factory, wb::RtcConfiguration configuration,
    std::function<void(std::string)> send_candidate, std::function<void(wb::PeerConnectionState)> on_state,
    std::function<void(wb::TrackEvent)> on_track) {
    auto making = factory.create_peer_connection_in_library(std::move(configuration));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(made.error().text());
    made->on_ice_candidate([send = std::move(send_candidate)](wb::IceCandidate candidate) {
        send(direct::candidate_to_json(direct::candidate_of(candidate)));
    });
    made->on_connection_change(std::move(on_state));
    made->on_track(std::move(on_track));
    co_return std::move(*made);
}

// The observers are cleared before closing so that events from the closing do not reach callbacks
// whose owner may be going away.
void close_connection(wb::PeerConnection connection) {
    connection.on_ice_candidate({});
    connection.on_connection_change({});
    connection.on_track({});
    wb::PeerConnection::close_in_library(std::move(connection));
}

// Makes an offer when `offer` holds options and an answer otherwise, passes its text through
// `rewrite`, and parses the result again before setting it. The connection and `rewrite` are held
// by reference across suspensions, so both must outlive the awaited call.
asio::awaitable<std::expected<std::string, std::string>> local_description(
    const wb::PeerConnection& connection, std::optional<wb::OfferOptions> offer,
    const std::function<std::string(std::string_view)>& rewrite) {
    // (No co_await inside a conditional expression: this compiler mishandles it.)
    std::expected<wb::SessionDescription, wb::RtcError> made = std::unexpected(wb::RtcError{});
    if (offer)
        made = co_await connection.create_offer(*offer);
    else
        made = co_await connection.create_answer({});
    if (!made) co_return std::unexpected(made.error().text());
    auto sdp = rewrite(made->to_string());
    auto parsed = wb::SessionDescription::parse(sdp, offer ? wb::SdpType::Offer : wb::SdpType::Answer);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await connection.set_local_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    // The rewritten text is returned, not the library's first one, so what goes to the peer agrees
    // with what was set locally.
    co_return sdp;
}

// Both references are read only once the coroutine is awaited, so the caller must keep the
// connection and the text alive until then.
asio::awaitable<std::expected<void, std::string>> remote_description(const wb::PeerConnection& connection,
                                                                     const std::string& sdp, wb::SdpType type) {
    // Counted on the text, before the library parses or applies any of it.
    if (auto refused = wb::media_sections_refusal(sdp, type)) co_return std::unexpected(std::move(*refused));
    auto parsed = wb::SessionDescription::parse(sdp, type);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await connection.set_remote_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    co_return std::expected<void, std::string>{};
}

// Each view keeps its line end, so joining them gives the input again: "a\r\nb" becomes "a\r\n"
// and "b". Empty text gives no lines. The views point into `sdp` and must not outlive it.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        out.push_back(sdp.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// The payload type is compared as a whole, up to the first space, so "a=fmtp:11 x" does not match
// a list holding "111". A line with no space after the prefix never matches.
bool is_fmtp_of(std::string_view line, const std::vector<std::string>& payload_types) {
    constexpr std::string_view prefix = "a=fmtp:";
    if (!line.starts_with(prefix)) return false;
    const auto rest = line.substr(prefix.size());
    const auto space = rest.find(' ');
    return space != std::string_view::npos &&
           std::find(payload_types.begin(), payload_types.end(), rest.substr(0, space)) != payload_types.end();
}

// Expects a line without its line end, or the additions would land after it. For "a=fmtp:111
// minptime=10;useinbandfec=1" and the parameters "usedtx=1" and "useinbandfec=1", the keys found
// are "a=fmtp:111", "minptime" and "useinbandfec", so only ";usedtx=1" is appended.
std::string with_fmtp_parameters(std::string_view line, std::span<const std::string_view> parameters) {
    // Tokens are separated by ";" or space; a key already there keeps its value.
    std::vector<std::string_view> keys;
    std::size_t at = 0;
    while (at <= line.size()) {
        auto end = line.find_first_of("; ", at);
        if (end == std::string_view::npos) end = line.size();
        const auto token = line.substr(at, end - at);
        keys.push_back(token.substr(0, token.find('=')));
        // Steps over one separator, so "; " leaves an empty key between two tokens, which matches
        // no named parameter. After the last token `at` is one past the size, which ends the loop.
        at = end + 1;
    }
    std::string out(line);
    for (auto parameter : parameters) {
        const auto key = parameter.substr(0, parameter.find('='));
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        out += ';';
        out += parameter;
    }
    return out;
}

}  // namespace oru::media_engine::peer
