// The numbers and texts that shape a direct call's media: the candidate record both
// ends exchange, the Opus rewriting of the local SDP, the per-pair bitrate cap, the
// pair's connection configuration and its playback gain.

#include <algorithm>
#include <cctype>
#include <ranges>

#include "oru/base/log.hpp"
#include "oru/json/document.hpp"
#include "oru/json/record.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/writer.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/media_engine/voice/voice_room.hpp"

namespace md = oru::media_engine::direct;

ORU_JSON_DECLARE_RECORD(md::CandidateInit)

template <>
struct oru::json::RecordTable<md::CandidateInit> {
    using R = md::CandidateInit;
    static constexpr std::string_view name = "CandidateInit";
    // These keys are the ones browsers use for RTCIceCandidateInit and both ends read them, so a
    // renamed key would break the exchange. The mid and the line index may be absent; the
    // candidate text has no default.
    static constexpr auto fields =
        json::fields(json::field("candidate", &R::candidate), json::field("sdpMid", &R::sdp_mid).default_none(),
                     json::field("sdpMLineIndex", &R::sdp_mline_index).default_none());
};

ORU_JSON_DEFINE_RECORD(md::CandidateInit)

namespace oru::media_engine::direct {

namespace wb = oru::webrtc_binding;

std::string candidate_to_json(const CandidateInit& candidate) { return json::to_text(candidate); }

[[nodiscard]] std::expected<CandidateInit, std::string> candidate_from_json(std::string_view text) {
    auto read = json::from_text<CandidateInit>(text);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

// The library's empty mid becomes an absent one, while the line index is passed on as it is, 0
// included.
CandidateInit candidate_of(const wb::IceCandidate& candidate) {
    auto mid = candidate.sdp_mid();
    return CandidateInit{candidate.candidate(), mid.empty() ? std::nullopt : std::optional<std::string>(std::move(mid)),
                         candidate.sdp_mline_index()};
}

// A missing mid is parsed as an empty string and a missing index as 0. Both kinds of failure end
// in a debug line and a normal return, so a caller cannot tell them from success and one bad
// candidate does not end a negotiation.
boost::asio::awaitable<void> add_remote_candidate(wb::PeerConnection connection, std::uint64_t id,
                                                  CandidateInit candidate) {
    auto parsed = wb::IceCandidate::parse(candidate.sdp_mid.value_or(""), candidate.sdp_mline_index.value_or(0),
                                          candidate.candidate);
    if (!parsed) {
        base::logger("media_engine::p2p")->debug("p2p {}: an unreadable candidate: {}", id, parsed.error().text());
        co_return;
    }
    auto added = co_await connection.add_ice_candidate(std::move(*parsed));
    if (!added)
        base::logger("media_engine::p2p")->debug("p2p {}: a candidate was not taken: {}", id, added.error().text());
}

namespace {

// The casts matter: std::tolower is undefined for a negative char, which any byte above 127 can be
// in text from a peer.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

// Takes "111" from "a=rtpmap:111 opus/48000/2": the codec is matched by its beginning, so the
// channel count after it does not matter, nor does the case. All media sections are searched, and
// the types come in the order of their lines.
std::vector<std::string> opus_payload_types(std::string_view sdp) {
    std::vector<std::string> out;
    constexpr std::string_view prefix = "a=rtpmap:";
    for (auto raw : peer::sdp_lines(sdp)) {
        auto line = peer::without_line_end(raw);
        if (!line.starts_with(prefix)) continue;
        line.remove_prefix(prefix.size());
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (starts_with_nocase(line.substr(space + 1), "opus/48000")) out.emplace_back(line.substr(0, space));
    }
    return out;
}

// Copies the SDP line by line, adding parameters to the Opus format lines and a 10 ms packet time
// to audio sections that name none. It only extends existing format lines: an Opus payload type
// without one gets none. A value already present is kept, as with_fmtp_parameters does not
// overwrite.
std::string opus_fmtp(std::string_view sdp, bool stereo) {
    const auto pts = opus_payload_types(sdp);
    std::vector<std::string_view> params = {"usedtx=1", "useinbandfec=1"};
    if (stereo) {
        // The two are separate statements: `stereo` says what this side would like to receive,
        // `sprop-stereo` what it is likely to send, so stereo both ways needs both.
        params.push_back("stereo=1");
        params.push_back("sprop-stereo=1");
    }
    std::string out;
    out.reserve(sdp.size() + 96);
    bool in_audio = false, seen_ptime = false;
    constexpr std::string_view ptime_line = "a=ptime:10\r\n";
    for (auto raw : peer::sdp_lines(sdp)) {
        const auto line = peer::without_line_end(raw);
        const auto terminator = raw.substr(line.size());
        if (line.starts_with("m=")) {
            // Whether a section lacks a packet time is known only at its end, that is at the next
            // "m=" line or the end of the text. The missing line is therefore added behind the
            // section's last line, before the new section starts.
            if (in_audio && !seen_ptime) out += ptime_line;
            in_audio = line.starts_with("m=audio");
            seen_ptime = false;
        } else if (line.starts_with("a=ptime:")) {
            seen_ptime = true;
        } else if (peer::is_fmtp_of(line, pts)) {
            out += peer::with_fmtp_parameters(line, params);
            // A format line that ends the text without a line end is given one, so that a
            // packet-time line added after the loop starts on its own line.
            out += terminator.empty() ? std::string_view("\r\n") : terminator;
            continue;
        }
        out += raw;
    }
    if (in_audio && !seen_ptime) out += ptime_line;
    return out;
}

// Below 8 pairs the base stands, which also keeps a count of zero away from the division. From 8
// on, 600000 is shared out: 10 pairs get at most 60000 each. From 25 pairs the floor of 24000
// holds, so the total grows again: 30 pairs may use 720000. A base lower than the share or the
// floor is never raised.
std::uint64_t pair_bitrate_cap(std::uint64_t base, std::size_t pairs) {
    if (pairs < 8) return base;
    return std::min<std::uint64_t>(base, std::max<std::uint64_t>(24000, 600000 / pairs));
}

// The ICE servers a pair's connection is given at most: each one is gathered from, so
// a grant that lists thousands would keep the library busy for minutes.
constexpr std::size_t ice_server_limit = 16;

wb::RtcConfiguration pair_rtc_configuration(const std::vector<model::IceServer>& ice_servers,
                                            std::uint8_t jitter_mode) {
    auto config = voice::grant_rtc_configuration(ice_servers, jitter_mode, "media_engine::direct_voice",
                                                 "direct voice: the grant lists", ice_server_limit);
    // Set after the shared voice configuration is built, so it overrides the policy found there: a
    // pair gathers its candidates once and does not go on looking.
    config.continual_gathering_policy = wb::ContinualGatheringPolicy::GatherOnce;
    return config;
}

// Not hearing or being silenced wins over any volume. A volume that was never set means unchanged
// loudness, and one that was set is passed on without clamping.
float direct_pair_gain(bool hear, bool silenced, std::optional<float> volume) {
    if (!hear || silenced) return 0.0F;
    return volume.value_or(1.0F);
}

}  // namespace oru::media_engine::direct

namespace oru::media_engine::direct {

// Folds the figures of all pairs into one summary and keeps each pair's own beside it. Sorting by
// peer first makes the list independent of the order in which the entries were collected.
voice::MediaStats combine_pair_summaries(std::vector<PairSummary> entries, std::uint32_t pair_count) {
    // std::string orders bytewise, a prefix first.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.peer < b.peer; });
    voice::MediaStats out;
    // Averages only the pairs that have a value: round trips of 20, none and 40 give 30, not 20.
    // If no pair has one the result is absent instead of 0, which would read as a perfect link.
    const auto mean_of_present = [&](auto member) -> std::optional<float> {
        double sum = 0;
        std::size_t n = 0;
        for (const auto& e : entries)
            if (const auto& v = e.stats.*member) {
                sum += *v;
                ++n;
            }
        if (n == 0) return std::nullopt;
        return static_cast<float>(sum / static_cast<double>(n));
    };
    const auto sum_of = [&](float voice::MediaStats::*member) {
        double sum = 0;
        for (const auto& e : entries) sum += e.stats.*member;
        return sum;
    };
    // These members are plain floats, so the mean divides by all entries; without entries it is 0,
    // which avoids 0/0.
    const auto mean_of = [&](float voice::MediaStats::*member) {
        return entries.empty() ? 0.0F : static_cast<float>(sum_of(member) / static_cast<double>(entries.size()));
    };
    out.rtt_ms = mean_of_present(&voice::MediaStats::rtt_ms);
    out.estimated_latency_ms = mean_of_present(&voice::MediaStats::estimated_latency_ms);
    out.loss_in_pct = mean_of(&voice::MediaStats::loss_in_pct);
    out.loss_out_pct = mean_of(&voice::MediaStats::loss_out_pct);
    out.jitter_ms = mean_of(&voice::MediaStats::jitter_ms);
    out.jitter_buffer_ms = mean_of(&voice::MediaStats::jitter_buffer_ms);
    // Rates are added, not averaged, since every pair carries its own stream and the total is what
    // this side's network bears.
    out.in_kbps = static_cast<float>(sum_of(&voice::MediaStats::in_kbps));
    out.out_kbps = static_cast<float>(sum_of(&voice::MediaStats::out_kbps));
    model::DirectLinkStats direct;
    // The caller's count, not the number of entries, so it can differ from the length of `pairs`.
    direct.total = pair_count;
    // Moves the peer names out of the entries, so it has to come after the sort, which compares
    // them.
    for (auto& e : entries)
        direct.pairs.push_back(model::DirectPairStats{std::move(e.peer), e.stats.rtt_ms, e.stats.loss_in_pct,
                                                      e.stats.loss_out_pct, e.stats.jitter_ms, e.stats.out_kbps});
    out.direct = std::move(direct);
    return out;
}

}  // namespace oru::media_engine::direct
