// The encodings, announced layers, codec order and dynacast switching of published
// video.

#include "oru/room/room/video_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace oru::room::room {
namespace {

namespace wb = webrtc_binding;

constexpr VideoPreset preset(std::uint32_t w, std::uint32_t h, std::uint64_t bitrate, double fps) {
    return VideoPreset{w, h, VideoEncoding{bitrate, fps}};
}

// Widths must rise through the table: base_preset takes the first entry wider than the source, and
// the last one when none is.
const std::vector<VideoPreset>& presets_169() {
    static const std::vector<VideoPreset> table{
        preset(160, 90, 90000, 15),      preset(320, 180, 160000, 15),    preset(384, 216, 180000, 15),
        preset(640, 360, 450000, 20),    preset(960, 540, 800000, 25),    preset(1280, 720, 1700000, 30),
        preset(1920, 1080, 3000000, 30), preset(2560, 1440, 5000000, 30), preset(3840, 2160, 8000000, 30)};
    return table;
}

const std::vector<VideoPreset>& presets_43() {
    static const std::vector<VideoPreset> table{
        preset(160, 120, 80000, 15),   preset(240, 180, 100000, 15),    preset(320, 240, 150000, 15),
        preset(480, 360, 225000, 20),  preset(640, 480, 300000, 20),    preset(720, 540, 450000, 25),
        preset(960, 720, 1500000, 30), preset(1440, 1080, 2500000, 30), preset(1920, 1440, 3500000, 30)};
    return table;
}

const std::vector<VideoPreset>& presets_screen() {
    // Two widths appear twice, and base_preset stops at the first match: a source 1000 wide gets
    // 1280x720 at 5 frames a second, one 1280 wide gets 1920x1080 at 15, and one of 1920 or more
    // falls through to the last entry, at 30.
    static const std::vector<VideoPreset> table{preset(640, 360, 200000, 3), preset(1280, 720, 400000, 5),
                                                preset(1280, 720, 1000000, 15), preset(1920, 1080, 1500000, 15),
                                                preset(1920, 1080, 3000000, 30)};
    return table;
}

// Closer to 16:9 than to 4:3 (a tie is 4:3); a zero side counts as 4:3.
bool wide(std::uint32_t width, std::uint32_t height) {
    // Sorting the sides first makes portrait and landscape alike: 800x1280 and 1280x800 both give
    // 1.6, which is 0.18 from 16:9 and 0.27 from 4:3, so both are wide.
    const auto large = std::max(width, height), small = std::min(width, height);
    if (small == 0) return false;
    const double ratio = static_cast<double>(large) / small;
    return std::abs(ratio - 16.0 / 9.0) < std::abs(ratio - 4.0 / 3.0);
}

// Lowers a table bitrate for the codecs that get a factor below one: 1000000 becomes about 850000
// for VP9 and 700000 for AV1. The others return early, so their value never goes through a float
// and keeps every digit.
std::uint64_t scaled_bitrate(std::uint64_t bitrate, VideoCodec codec) {
    float factor = codec == VideoCodec::Av1 ? 0.7f : codec == VideoCodec::Vp9 ? 0.85f : 1.0f;
    if (factor == 1.0f) return bitrate;
    const float v = static_cast<float>(bitrate) * factor;
    if (!(v > 0)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Picks the bitrate and frame rate of the full layer. The comparison is strict, so a source 1280
// wide takes the 1920x1080 entry, while one 1279 wide takes 1280x720. The result keeps the size of
// the table entry, not of the source; presets_to_encodings makes up for that when it works out the
// scale.
VideoPreset base_preset(std::uint32_t width, std::uint32_t height, const VideoPublishOptions& options,
                        bool screen_share) {
    const auto large = std::max(width, height);
    const auto& table = screen_share ? presets_screen() : wide(width, height) ? presets_169() : presets_43();
    VideoPreset chosen = table.back();
    for (const auto& p : table)
        if (p.width > large) {
            chosen = p;
            break;
        }
    // An encoding given by the caller replaces both bitrate and frame rate and is not scaled for
    // the codec; only table values are.
    if (options.video_encoding) {
        chosen.encoding = *options.video_encoding;
    } else {
        chosen.encoding.max_bitrate = scaled_bitrate(chosen.encoding.max_bitrate, options.video_codec);
    }
    return chosen;
}

// Gives the layers below the full one, smallest first, since video_encodings_for takes them from
// the end of the list.
std::vector<VideoPreset> default_simulcast_presets(std::uint32_t width, std::uint32_t height, const VideoPreset& base,
                                                   bool screen_share) {
    if (screen_share) {
        // A base below 3 frames a second would make the divisor zero: it counts as one.
        const auto thirds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(base.encoding.max_framerate / 3));
        // The bitrate falls with the frame rate (down to 3) and with the area (a quarter), but not
        // below 150000. A base of 6000000 at 15 frames gives 5 thirds and 6000000 / 20 = 300000;
        // one of 1500000 at 15 would give 75000 and is raised to 150000.
        const auto bitrate = std::max<std::uint64_t>(150000, base.encoding.max_bitrate / (4 * thirds));
        return {preset(base.width >> 1, base.height >> 1, bitrate, 3)};
    }
    if (wide(width, height)) return {preset(320, 180, 160000, 15), preset(640, 360, 450000, 20)};
    return {preset(240, 180, 100000, 15), preset(480, 360, 225000, 20)};
}

// Expects the presets smallest first, because rids are handed out by position: the smallest is
// "q", and a lone preset is "q" too. At most three presets are used, one for each rid.
std::vector<wb::RtpEncodingParameters> presets_to_encodings(std::uint32_t width, std::uint32_t height,
                                                            const std::vector<VideoPreset>& presets) {
    static constexpr const char* rids[] = {"q", "h", "f"};
    const auto small = std::min(width, height);
    std::vector<wb::RtpEncodingParameters> out;
    for (std::size_t i = 0; i < presets.size() && i < 3; ++i) {
        const auto& p = presets[i];
        wb::RtpEncodingParameters e;
        e.rid = rids[i];
        e.active = true;
        e.max_bitrate = p.encoding.max_bitrate;
        e.max_framerate = p.encoding.max_framerate;
        const auto preset_small = std::min(p.width, p.height);
        // The scale compares the short sides, so orientation does not matter: a 1280x720 source
        // with a 640x360 preset gives 2. A preset larger than the source would give less than 1
        // and is held at 1, so nothing is scaled up.
        e.scale_resolution_down_by = preset_small == 0 ? 1.0 : std::max(1.0, static_cast<double>(small) / preset_small);
        out.push_back(std::move(e));
    }
    // The result goes from the largest layer to the smallest. Each rid was set before the turn and
    // moves with its encoding, so three layers come out as f, h, q.
    if (out.size() >= 2) std::reverse(out.begin(), out.end());
    return out;
}

// Converting a double outside the target's range is undefined in C++, so such values are pinned
// first. The negated test also sends NaN to 0, and a fraction is cut off: 359.9 becomes 359.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// These names must stay in lower case: preferred_codecs builds its MIME type from them and
// compares it with a lowered one.
std::string_view video_codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Vp8: return "vp8";
        case VideoCodec::H264: return "h264";
        case VideoCodec::Vp9: return "vp9";
        case VideoCodec::Av1: return "av1";
        case VideoCodec::H265: return "h265";
    }
    return "vp8";
}

std::string_view video_quality_name(VideoQuality quality) {
    switch (quality) {
        case VideoQuality::Low: return "Low";
        case VideoQuality::Medium: return "Medium";
        case VideoQuality::High: return "High";
        case VideoQuality::Off: return "Off";
    }
    return "Off";
}

std::string_view degradation_preference_name(DegradationPreference preference) {
    switch (preference) {
        case DegradationPreference::MaintainFramerateAndResolution: return "MaintainFramerateAndResolution";
        case DegradationPreference::MaintainFramerate: return "MaintainFramerate";
        case DegradationPreference::MaintainResolution: return "MaintainResolution";
        case DegradationPreference::Balanced: return "Balanced";
    }
    return "Balanced";
}

// Chooses between one encoding with a scalability mode, one plain encoding, and simulcast with up
// to two lower layers. A 1280x720 camera with the default presets gives f at scale 1, h at 2 and q
// at 4. At 640x360 the 640x360 preset is dropped, which leaves h at scale 1 and q at 2.
std::vector<wb::RtpEncodingParameters> video_encodings_for(std::uint32_t width, std::uint32_t height,
                                                           const VideoPublishOptions& options, bool screen_share) {
    const auto base = base_preset(width, height, options, screen_share);
    // The scalability mode puts the layers inside a single encoding, so it takes precedence over
    // simulcast and its presets. The list passed on holds one preset, so front() is there to be
    // set.
    if (options.scalability_mode) {
        auto out = presets_to_encodings(width, height, {base});
        out.front().scalability_mode = options.scalability_mode;
        return out;
    }
    if (!options.simulcast) return presets_to_encodings(width, height, {base});
    auto presets = options.simulcast_presets ? *options.simulcast_presets
                                             : default_simulcast_presets(width, height, base, screen_share);
    // A lower layer no smaller than the source would be sent at the full size: a second
    // copy of the full layer, announced as a smaller one.
    const auto small = std::min(width, height);
    std::erase_if(presets, [small](const VideoPreset& p) { return std::min(p.width, p.height) >= small; });
    const auto large = std::max(width, height);
    const auto n = presets.size();
    // Only the last presets are used, so a caller's own list has to run from small to large, too.
    // The long side of the source limits the count: three layers from 960, two from 480, otherwise
    // the full one alone, as also when no preset is left.
    if (n >= 2 && large >= 960) return presets_to_encodings(width, height, {presets[n - 2], presets[n - 1], base});
    if (large >= 480 && n >= 1) return presets_to_encodings(width, height, {presets[n - 1], base});
    return presets_to_encodings(width, height, {base});
}

// Describes the encodings as the layers announced to the server. Without encodings it announces
// one High layer at the source size, with no bitrate set.
std::vector<proto::VideoLayer> video_layers_for(std::uint32_t width, std::uint32_t height,
                                                const std::vector<wb::RtpEncodingParameters>& encodings) {
    std::vector<proto::VideoLayer> out;
    if (encodings.empty()) {
        proto::VideoLayer layer;
        layer.quality = static_cast<std::int32_t>(VideoQuality::High);
        layer.width = width;
        layer.height = height;
        out.push_back(layer);
        return out;
    }
    // Layers inside one encoding are listed smallest first, each half the size of the next, and
    // share its bitrate evenly. For L3T3 at 1280x720 with 3000000, that is 320x180 Low, 640x360
    // Medium and 1280x720 High, at 1000000 each. A mode with a single spatial layer goes on to the
    // loop below.
    if (encodings.size() == 1 && encodings.front().scalability_mode) {
        const auto d = spatial_layer_count(*encodings.front().scalability_mode);
        if (d >= 2) {
            const auto bitrate = encodings.front().max_bitrate.value_or(0) / d;
            for (std::uint32_t i = 0; i < d; ++i) {
                proto::VideoLayer layer;
                // Shifting a 32-bit value by 32 or more is undefined, and the layer count comes
                // from a parsed string, hence the cap.
                const auto shift = std::min<std::uint32_t>(d - 1 - i, 31);
                layer.width = width >> shift;
                layer.height = height >> shift;
                layer.bitrate = static_cast<std::uint32_t>(bitrate);
                layer.quality = static_cast<std::int32_t>(i + 1 == d   ? VideoQuality::High
                                                          : i + 2 == d ? VideoQuality::Medium
                                                                       : VideoQuality::Low);
                out.push_back(layer);
            }
            return out;
        }
    }
    for (const auto& e : encodings) {
        proto::VideoLayer layer;
        layer.quality = static_cast<std::int32_t>(e.rid == "q"   ? VideoQuality::Low
                                                  : e.rid == "h" ? VideoQuality::Medium
                                                                 : VideoQuality::High);
        // A missing scale means full size. The sizes come from the same factor the encoder is
        // given, so the announcement follows what presets_to_encodings set.
        const double scale = e.scale_resolution_down_by.value_or(1.0);
        layer.width = clamp_u32(width / scale);
        layer.height = clamp_u32(height / scale);
        layer.bitrate = static_cast<std::uint32_t>(e.max_bitrate.value_or(0));
        out.push_back(layer);
    }
    return out;
}

// Reads the number after the leading L: "L3T3" gives 3, "L1T2" gives 1. A mode that starts
// otherwise, has no digits there or does not fit 32 bits also counts as one layer, so the result
// is never 0.
std::uint32_t spatial_layer_count(std::string_view mode) {
    if (!mode.starts_with('L')) return 1;
    std::uint64_t n = 0;
    std::size_t i = 1;
    for (; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i) {
        n = n * 10 + static_cast<std::uint64_t>(mode[i] - '0');
        // Checked after each digit, so n stays small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the string.
        if (n > std::numeric_limits<std::uint32_t>::max()) return 1;
    }
    if (i == 1 || n < 2) return 1;
    return static_cast<std::uint32_t>(n);
}

// Returns a codec entry only when there really are several layers, either as separate encodings or
// inside one. Simulcast that was asked for but ended up with one encoding, as for a small source,
// gives nullopt.
std::optional<proto::SimulcastCodec> simulcast_codec_for(const VideoPublishOptions& options, const std::string& cid,
                                                         const std::vector<wb::RtpEncodingParameters>& encodings,
                                                         const std::vector<proto::VideoLayer>& layers) {
    const bool layered =
        (options.simulcast && encodings.size() >= 2) || (encodings.size() == 1 && encodings.front().scalability_mode &&
                                                         spatial_layer_count(*encodings.front().scalability_mode) >= 2);
    if (!layered) return std::nullopt;
    return proto::SimulcastCodec{std::string(video_codec_name(options.video_codec)), cid, layers, 0};
}

// Narrows the capabilities to the wanted codec, with the entries of one particular H.264 profile
// moved to the front; within both groups the given order is kept. The result is empty when the
// codec is not among the capabilities.
std::vector<wb::RtpCodecCapability> preferred_codecs(VideoCodec codec,
                                                     const std::vector<wb::RtpCodecCapability>& capabilities) {
    const auto wanted = "video/" + std::string(video_codec_name(codec));
    std::vector<wb::RtpCodecCapability> first, second;
    for (const auto& c : capabilities) {
        // MIME types are compared without regard to case, so "video/VP8" matches "video/vp8".
        if (lower(c.mime_type) != wanted) continue;
        if (c.sdp_fmtp_line && c.sdp_fmtp_line->find("profile-level-id=42e01f") != std::string::npos)
            first.push_back(c);
        else
            second.push_back(c);
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

DegradationPreference degradation_for(std::optional<DegradationPreference> wanted, std::uint8_t source) {
    if (wanted) return *wanted;
    if (source == 1) return DegradationPreference::MaintainFramerate;
    if (source == 3) return DegradationPreference::MaintainResolution;
    return DegradationPreference::Balanced;
}

// An empty rid counts as Low here, so an encoding without a rid follows the server's switch for
// Low.
VideoQuality encoding_quality(std::string_view rid) {
    if (rid.empty() || rid == "q") return VideoQuality::Low;
    if (rid == "h") return VideoQuality::Medium;
    return VideoQuality::High;
}

// Switches encodings on or off in place. A quality the list does not mention leaves its encoding
// as it was, and changed is set only when a flag really flips, so it tells whether the encodings
// differ from before. The labels cover every encoding in either case, for instance "f(High)=off,
// h(Medium)=ON, q(Low)=ON".
LayerSwitch apply_subscribed_qualities(std::vector<wb::RtpEncodingParameters>& encodings,
                                       const std::vector<proto::SubscribedQuality>& qualities) {
    LayerSwitch out;
    for (auto& e : encodings) {
        const auto quality = static_cast<std::int32_t>(encoding_quality(e.rid));
        auto it = std::find_if(qualities.begin(), qualities.end(), [&](const auto& q) { return q.quality == quality; });
        if (it != qualities.end() && it->enabled != e.active) {
            e.active = it->enabled;
            out.changed = true;
        }
    }
    for (const auto& e : encodings) {
        // The label's quality differs from the match for an empty rid: it is High.
        const auto label = e.rid == "q" ? VideoQuality::Low : e.rid == "h" ? VideoQuality::Medium : VideoQuality::High;
        if (!out.labels.empty()) out.labels += ", ";
        out.labels += fmt::format("{}({})={}", e.rid, video_quality_name(label), e.active ? "ON" : "off");
    }
    return out;
}

// Folds an update into what is already known: qualities it does not name keep their stored state,
// and a quality named twice ends with the later value. Since a known quality is overwritten in
// place, merging never adds a second entry for it.
void merge_subscribed_qualities(std::vector<proto::SubscribedQuality>& stored,
                                const std::vector<proto::SubscribedQuality>& update) {
    for (const auto& q : update) {
        // Only Low, Medium and High name a layer; Off and the numbers a server makes up
        // match no encoding, and kept, every new one would grow the list for good.
        if (q.quality < static_cast<std::int32_t>(VideoQuality::Low) ||
            q.quality > static_cast<std::int32_t>(VideoQuality::High))
            continue;
        auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.quality == q.quality; });
        if (it != stored.end())
            it->enabled = q.enabled;
        else
            stored.push_back(q);
    }
}

}  // namespace oru::room::room
