// Tables and writers of the two local files.

#include "oru/client_core/preferences.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"
#include "oru/wire/common.hpp"

namespace json = oru::json;
namespace cc = oru::client_core;
using json::field;

namespace oru::client_core {
namespace {
// The volumes of one user as the file holds them: either may be missing.
struct FileVolumes {
    float voice = 1.0f;
    float stream = 1.0f;
};
}  // namespace
}  // namespace oru::client_core

template <>
struct json::RecordTable<cc::GateManual> {
    static constexpr std::string_view name = "GateManual";
    static constexpr auto fields = json::fields(field("thresholdDb", &cc::GateManual::threshold_db));
};
template <>
struct json::RecordTable<cc::GatePushToTalk> {
    static constexpr std::string_view name = "GatePushToTalk";
    static constexpr auto fields = json::fields(field("releaseMs", &cc::GatePushToTalk::release_ms));
};
template <>
struct json::RecordTable<cc::FileVolumes> {
    static constexpr std::string_view name = "UserVolumes";
    static constexpr auto fields = json::fields(field("voice", &cc::FileVolumes::voice).or_default(),
                                                field("stream", &cc::FileVolumes::stream).or_default());
};
template <>
struct json::RecordTable<cc::PttBinding> {
    static constexpr std::string_view name = "PttBinding";
    static constexpr auto fields =
        json::fields(field("code", &cc::PttBinding::code), field("label", &cc::PttBinding::label));
};

ORU_JSON_DECLARE_RECORD(cc::GateManual)
ORU_JSON_DECLARE_RECORD(cc::GatePushToTalk)
ORU_JSON_DECLARE_RECORD(cc::FileVolumes)
ORU_JSON_DECLARE_RECORD(cc::PttBinding)

// The gate: an object whose "mode" names the variant, with the variant's data beside it.
template <>
struct json::Codec<cc::GateSetting> {
    using T = cc::GateSetting;
    static constexpr std::array<std::string_view, 3> modes = {"auto", "manual", "pushToTalk"};
    static constexpr json::TagSpec tag_form{"mode", "internally tagged enum GateSetting",
                                        json::NameTable{modes.data(), modes.size(), std::nullopt}};

    static json::Result<T> from_tagged(json::Result<json::Tagged> tagged) {
        if (!tagged) return std::unexpected(std::move(tagged.error()));
        switch (tagged->variant) {
            case 0: return T{cc::GateAuto{}};
            case 1: {
                auto v = json::Codec<cc::GateManual>::read(std::move(tagged->rest));
                if (!v) return std::unexpected(std::move(v.error()));
                return T{*v};
            }
            default: {
                auto v = json::Codec<cc::GatePushToTalk>::read(std::move(tagged->rest));
                if (!v) return std::unexpected(std::move(v.error()));
                return T{*v};
            }
        }
    }
    static json::Result<T> read(json::JsonReader& r) { return from_tagged(json::split_tagged(r, tag_form)); }
    static json::Result<T> read(json::Value&& v) { return from_tagged(json::split_tagged(std::move(v), tag_form)); }
    static json::Result<T> read(json::Content&& c) { return from_tagged(json::split_tagged(std::move(c), tag_form)); }
    static void write(json::Writer& w, const T& v) {
        w.begin_object();
        w.key("mode");
        w.string(modes[v.index()]);
        if (auto* m = std::get_if<cc::GateManual>(&v)) {
            w.key("thresholdDb");
            w.f32(m->threshold_db);
        } else if (auto* p = std::get_if<cc::GatePushToTalk>(&v)) {
            w.key("releaseMs");
            w.u64(p->release_ms);
        }
        w.end_object();
    }
    static json::Value to_value(const T& v) {
        auto parsed = json::from_text<json::Value>(json::to_text<T>(v));
        return parsed ? std::move(*parsed) : json::Value();
    }
    static void debug(std::string& out, const T& v) { out += modes[v.index()]; }
};

namespace {
using VolumesById = oru::codec::SnowflakeMapOf<json::Codec<cc::FileVolumes>, cc::FileVolumes>;

struct FilePreferences {
    cc::AudioSettings audio;
    bool self_mute = false;
    bool self_deaf = false;
    VolumesById::type user_volumes;
    std::optional<cc::PttBinding> ptt_binding;
    std::optional<std::string> camera_device;
};
}  // namespace

template <>
struct json::RecordTable<cc::AudioSettings> {
    using R = cc::AudioSettings;
    static constexpr std::string_view name = "AudioSettings";
    static constexpr auto fields = json::fields(
        field("inputDevice", &R::input_device), field("outputDevice", &R::output_device),
        field("echoCancellation", &R::echo_cancellation).or_default(),
        field("noiseSuppression", &R::noise_suppression).or_default(), field("autoGain", &R::auto_gain).or_default(),
        field("highPass", &R::high_pass).or_default(), field("gate", &R::gate).or_default(),
        field("inputGain", &R::input_gain).or_default(), field("outputVolume", &R::output_volume).or_default(),
        field("effectsVolume", &R::effects_volume).or_default(), field("jitterMode", &R::jitter_mode).or_default());
};
template <>
struct json::RecordTable<FilePreferences> {
    using R = FilePreferences;
    static constexpr std::string_view name = "Preferences";
    static constexpr auto fields = json::fields(
        field("audio", &R::audio).or_default(), field("selfMute", &R::self_mute).or_default(),
        field("selfDeaf", &R::self_deaf).or_default(),
        field("userVolumes", &R::user_volumes).with<VolumesById>().or_default(),
        field("pttBinding", &R::ptt_binding), field("cameraDevice", &R::camera_device));
};
template <>
struct json::RecordTable<cc::SessionFile> {
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields =
        json::fields(field("serverUrl", &cc::SessionFile::server_url), field("user", &cc::SessionFile::user));
};

ORU_JSON_DECLARE_RECORD(cc::AudioSettings)
ORU_JSON_DECLARE_RECORD(FilePreferences)
ORU_JSON_DECLARE_RECORD(cc::SessionFile)

ORU_JSON_DEFINE_RECORD(cc::GateManual)
ORU_JSON_DEFINE_RECORD(cc::GatePushToTalk)
ORU_JSON_DEFINE_RECORD(cc::FileVolumes)
ORU_JSON_DEFINE_RECORD(cc::PttBinding)
ORU_JSON_DEFINE_RECORD(cc::AudioSettings)
ORU_JSON_DEFINE_RECORD(FilePreferences)
ORU_JSON_DEFINE_RECORD(cc::SessionFile)

namespace oru::client_core {

std::string pretty_json(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool in_string = false;
    auto newline = [&] {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < compact.size()) {
                out.push_back(compact[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; out.push_back(c); break;
            case '{':
            case '[':
                out.push_back(c);
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out.push_back(compact[++i]);
                    break;
                }
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                --depth;
                newline();
                out.push_back(c);
                break;
            case ',': out.push_back(c); newline(); break;
            case ':': out.append(": "); break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::string preferences_file_text(const Preferences& p) {
    FilePreferences f{p.audio, p.self_mute, p.self_deaf, {}, p.ptt_binding, p.camera_device};
    for (const auto& [id, v] : p.user_volumes) f.user_volumes.emplace(id, FileVolumes{v.voice, v.stream});
    return pretty_json(json::to_text(f));
}

std::string session_file_text(const SessionFile& file) { return pretty_json(json::to_text(file)); }

std::expected<Preferences, std::string> read_preferences_text(std::string_view text) {
    auto f = json::from_text<FilePreferences>(text);
    if (!f) return std::unexpected(f.error().text());
    Preferences p{std::move(f->audio), f->self_mute, f->self_deaf, {}, std::move(f->ptt_binding),
                  std::move(f->camera_device)};
    for (const auto& [id, v] : f->user_volumes) p.user_volumes.emplace(id, model::UserVolumes{v.voice, v.stream});
    return p;
}

std::expected<SessionFile, std::string> read_session_file_text(std::string_view text) {
    auto f = json::from_text<SessionFile>(text);
    if (!f) return std::unexpected(f.error().text());
    return std::move(*f);
}

}  // namespace oru::client_core
