/*
 * Edits session descriptions as plain text and reads single values out of them. The munge
 * functions share one path: find the separator, split into lines, change or add lines, and join
 * again with the same separator. Codec-specific edits first collect the payload types from the
 * rtpmap lines and then touch only fmtp lines that carry one of them. munge_ptime wraps the text
 * edit for parsed descriptions and is driven by one process-wide setting.
 * compute_start_bitrate_kbps and sdp_max_message_size stand apart: the first is arithmetic on its
 * arguments, the second a scan for one attribute.
 */
#include "oru/room/rtc_engine/sdp_munging.hpp"
#include "logs.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace oru::room::rtc_engine {
namespace {

// A single CRLF anywhere makes CRLF the separator for the whole text, for splitting as well as for
// joining.
std::string_view separator_of(std::string_view sdp) {
    return sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Every piece between separators, empty ones included.
std::vector<std::string> split_lines(std::string_view sdp, std::string_view sep) {
    // A text that ends in its separator yields a last empty piece: "a\r\nb\r\n" becomes "a", "b"
    // and "". join_lines relies on that piece to restore the ending.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto at = sdp.find(sep, start);
        if (at == std::string_view::npos) {
            lines.emplace_back(sdp.substr(start));
            return lines;
        }
        lines.emplace_back(sdp.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    // Adds the ending only where it is absent, so "a", "b", "" joins to "a\r\nb\r\n" and "a", "b"
    // gives the same text.
    if (!std::string_view(out).ends_with(sep)) out += sep;
    return out;
}

bool is_media_line(std::string_view line) { return line.size() >= 2 && line.starts_with("m="); }

// The tokens of a text split at runs of Unicode white space.
std::vector<std::string_view> whitespace_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        auto unit = base::decode_utf8_at(text, i);
        // Bytes that are not valid UTF-8 count as part of a token, so they neither split the text
        // nor stop the scan.
        bool space = unit.valid && base::is_unicode_whitespace(unit.scalar);
        if (space && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += unit.length;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

// Both views point into the parsed line and hold only as long as its characters stay in place.
struct Rtpmap {
    std::string_view pt;
    std::string_view codec;
};

// "a=rtpmap:111 opus/48000/2" gives pt "111" and codec "opus/48000/2". A line with the prefix but
// too few tokens still returns a map, with the absent parts empty, so callers test pt for
// emptiness as well.
std::optional<Rtpmap> rtpmap_of(std::string_view line) {
    if (line.size() < 9 || !line.starts_with("a=rtpmap:")) return std::nullopt;
    auto tokens = whitespace_tokens(line.substr(9));
    Rtpmap map;
    if (!tokens.empty()) map.pt = tokens[0];
    if (tokens.size() > 1) map.codec = tokens[1];
    return map;
}

// A prefix test, so a channel suffix such as "/2" is accepted; the match is case-sensitive.
bool is_opus(std::string_view codec) { return codec.size() >= 10 && codec.starts_with("opus/48000"); }

bool is_video(std::string_view codec) {
    if (codec.size() >= 9 &&
        (codec.starts_with("VP8/90000") || codec.starts_with("VP9/90000") || codec.starts_with("AV1/90000")))
        return true;
    return codec.size() >= 10 && (codec.starts_with("H264/90000") || codec.starts_with("H265/90000"));
}

template <typename Test>
std::vector<std::string> collect_pts(const std::vector<std::string>& lines, Test test) {
    // The payload types are copied into strings because the callers change the lines they came
    // from afterwards.
    std::vector<std::string> pts;
    for (const auto& line : lines)
        if (auto map = rtpmap_of(line); map && !map->pt.empty() && test(map->codec)) pts.emplace_back(map->pt);
    return pts;
}

// The blank after the payload type is part of the match: without it pt "11" would also claim
// "a=fmtp:111 ...". The size test keeps the index of that blank inside the line.
bool is_fmtp_of(std::string_view line, std::string_view pt) {
    return line.starts_with("a=fmtp:") && line.size() > 7 + pt.size() && line.substr(7, pt.size()) == pt &&
           line[7 + pt.size()] == ' ';
}

bool fmtp_of_any(std::string_view line, const std::vector<std::string>& pts) {
    return std::any_of(pts.begin(), pts.end(), [&](const auto& pt) { return is_fmtp_of(line, pt); });
}

// Zero means that munge_ptime leaves descriptions alone. Relaxed order is enough, since no other
// data is published together with this number.
std::atomic<std::uint32_t> g_audio_ptime_ms{0};

std::uint32_t round_clamped(double value) {
    double rounded = std::round(value);  // halves away from zero
    // Written as a negated comparison so that NaN gives 0 too, along with zero and negative
    // values.
    if (!(rounded > 0)) return 0;
    // Clamped before the cast, because converting a double beyond the target's range is undefined
    // behaviour.
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

}  // namespace

std::string munge_recvonly(std::string_view sdp) {
    auto sep = separator_of(sdp);
    auto lines = split_lines(sdp, sep);
    // Tells whether the current media section uses RTP. It starts false, so session-level lines
    // stay as they are, and each m= line sets it anew, so a data channel section keeps its
    // a=inactive.
    bool rtp = false;
    for (auto& line : lines) {
        if (is_media_line(line))
            rtp = line.find("RTP/") != std::string::npos;
        else if (rtp && line == "a=inactive")
            line = "a=recvonly";
    }
    return join_lines(lines, sep);
}

std::string munge_stereo(std::string_view sdp) {
    auto sep = separator_of(sdp);
    auto lines = split_lines(sdp, sep);
    auto pts = collect_pts(lines, is_opus);
    // Without an Opus payload type the input goes back byte for byte, without the separator that
    // join_lines might add.
    if (pts.empty()) return std::string(sdp);
    // A line that already contains "stereo=" is skipped, whatever its value, so applying the edit
    // twice adds nothing more.
    for (auto& line : lines)
        if (fmtp_of_any(line, pts) && line.find("stereo=") == std::string::npos) line += ";stereo=1";
    return join_lines(lines, sep);
}

// Works in two passes: the first sets the rate on existing video fmtp lines, the second adds an
// fmtp line for each video payload type that has none. With VP8 at 96 and a rate of 900 the added
// line is "a=fmtp:96 x-google-start-bitrate=900".
std::string munge_start_bitrate(std::string_view sdp, std::uint32_t start_kbps) {
    static constexpr std::string_view key = "x-google-start-bitrate=";
    auto sep = separator_of(sdp);
    auto lines = split_lines(sdp, sep);
    auto pts = collect_pts(lines, is_video);
    if (pts.empty()) return std::string(sdp);
    for (auto& line : lines) {
        if (!fmtp_of_any(line, pts)) continue;
        if (auto at = line.find(key); at != std::string::npos) {
            // Only the old value is replaced, up to the next semicolon or the end of the line, so
            // parameters that follow it survive.
            auto end = line.find(';', at + key.size());
            if (end == std::string::npos) end = line.size();
            line.replace(at, end - at, fmt::format("{}{}", key, start_kbps));
        } else {
            line += fmt::format(";{}{}", key, start_kbps);
        }
    }
    // The payload types that own an fmtp line, of any codec; a video type found here gets no
    // second line. std::less<> lets contains take a string_view without building a string.
    std::set<std::string, std::less<>> with_fmtp;
    for (const auto& line : lines) {
        if (!line.starts_with("a=fmtp:")) continue;
        auto tokens = whitespace_tokens(std::string_view(line).substr(7));
        if (!tokens.empty()) with_fmtp.emplace(tokens[0]);
    }
    std::vector<std::string> out;
    out.reserve(lines.size() + pts.size());
    for (auto& line : lines) {
        auto map = rtpmap_of(line);
        out.push_back(std::move(line));
        if (map && is_video(map->codec) && !map->pt.empty() && !with_fmtp.contains(map->pt)) {
            auto created = fmt::format("a=fmtp:{} {}{}", map->pt, key, start_kbps);
            transport_log()->debug("Creating fmtp line for {} (pt={}): {}", map->codec, map->pt, created);
            out.push_back(std::move(created));
        }
    }
    return join_lines(out, sep);
}

// Adds the ptime line at the end of each audio section that has none and leaves an existing value
// alone. Empty pieces are dropped and every line written gets a separator, so the result ends in
// exactly one. Sections audio, video with a setting of 20 come out with "a=ptime:20" just before
// the m=video line.
std::string munge_ptime_text(std::string_view sdp, std::uint32_t ptime_ms) {
    auto sep = separator_of(sdp);
    auto pieces = split_lines(sdp, sep);
    std::vector<std::string> out;
    out.reserve(pieces.size() + 4);
    const auto ptime_line = fmt::format("a=ptime:{}", ptime_ms);
    bool audio = false, has_ptime = false;
    for (auto& line : pieces) {
        if (line.empty()) continue;
        if (is_media_line(line)) {
            // A new m= line closes the section before it, so this is the moment to complete an
            // audio section that showed no ptime.
            if (audio && !has_ptime) out.push_back(ptime_line);
            audio = line.starts_with("m=audio");
            has_ptime = false;
        } else if (line.size() >= 8 && line.starts_with("a=ptime:")) {
            has_ptime = true;
        }
        out.push_back(std::move(line));
    }
    // The last section has no m= line after it and is completed here.
    if (audio && !has_ptime) out.push_back(ptime_line);
    std::string text;
    for (const auto& line : out) {
        text += line;
        text += sep;
    }
    return text;
}

void set_audio_ptime_ms(std::uint32_t ptime_ms) { g_audio_ptime_ms.store(ptime_ms, std::memory_order_relaxed); }
std::uint32_t audio_ptime_ms() { return g_audio_ptime_ms.load(std::memory_order_relaxed); }

webrtc_binding::SessionDescription munge_ptime(webrtc_binding::SessionDescription description) {
    auto ptime = audio_ptime_ms();
    if (ptime == 0) return description;
    auto text = description.to_string();
    auto munged = munge_ptime_text(text, ptime);
    // Unchanged text skips the second parse and keeps the description as it came.
    if (munged == text) return description;
    auto parsed = webrtc_binding::SessionDescription::parse(munged, description.sdp_type());
    if (!parsed) {
        // The library's error quotes the line it refused, which the server wrote.
        transport_log()->warn("ptime munging produced an invalid SDP: {}", base::peer_text(parsed.error().text()));
        // A munged text that does not parse is given up, and negotiation goes on with the
        // description as it was passed in.
        return description;
    }
    return std::move(*parsed);
}

// Gives 90 % of the target, further limited by a ramp unless the track is a screen share. For
// 1,700,000 bps k is 1700 and c is 1530, which a screen share gets. Otherwise the ramp is 1000 for
// a setup of up to 1.5 s or an unknown one, 650 at 2.5 s (x = 0.5), and 300 from 3.5 s on, and the
// smaller number wins.
std::optional<std::uint32_t> compute_start_bitrate_kbps(std::optional<std::uint64_t> target_bps, bool is_screen_share,
                                                        std::optional<std::chrono::nanoseconds> connection_setup) {
    if (!target_bps) return std::nullopt;
    auto k = static_cast<std::uint32_t>(*target_bps / 1000);
    // Below 300 kbps no start rate is given, so the smallest result for a screen share is 270.
    if (k < 300) return std::nullopt;
    auto c = std::min(k, round_clamped(static_cast<double>(k) * 0.9));
    if (is_screen_share) return c;
    std::uint32_t ramp = 1000;
    if (connection_setup) {
        double seconds = static_cast<double>(connection_setup->count()) / 1e9;
        double x = std::clamp((seconds - 1.5) * 0.5, 0.0, 1.0);
        ramp = round_clamped(x * -700.0 + 1000.0);
    }
    return std::min(ramp, c);
}

std::optional<std::uint64_t> sdp_max_message_size(std::string_view sdp) {
    static constexpr std::string_view key = "a=max-message-size:";
    std::size_t start = 0;
    // start may equal the size after a final newline; substr allows that and gives an empty line.
    while (start <= sdp.size()) {
        auto end = sdp.find('\n', start);
        auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_whitespace(line);
        if (line.starts_with(key)) {
            // The first line with the key decides: an empty or non-numeric value ends the search
            // with nullopt instead of going on to a later line. One leading plus sign is accepted.
            auto rest = base::trim_whitespace(line.substr(key.size()));
            if (rest.starts_with('+')) rest.remove_prefix(1);
            if (rest.empty()) return std::nullopt;
            std::uint64_t value = 0;
            for (char ch : rest) {
                if (ch < '0' || ch > '9') return std::nullopt;
                auto digit = static_cast<std::uint64_t>(ch - '0');
                // Tests for overflow before multiplying: 18446744073709551615 still passes, while
                // the same number ending in 6 gives nullopt.
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
                value = value * 10 + digit;
            }
            return value;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace oru::room::rtc_engine
