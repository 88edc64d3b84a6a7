// Record tables and writers of the front end's state snapshot and voice events.

#include "oru/codec/shell/snapshot.hpp"

#include "oru/codec/common/limits.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::ConnectionStatus> {
    static constexpr std::string_view name = "ConnectionStatus";
    static constexpr auto fields =
        json::fields(field("state", &m::ConnectionStatus::state), field("pingMs", &m::ConnectionStatus::ping_ms));
};

template <>
struct json::RecordTable<m::VoiceStatus> {
    using R = m::VoiceStatus;
    static constexpr std::string_view name = "VoiceStatus";
    static constexpr auto fields =
        json::fields(field("state", &R::state), field("guildId", &R::guild_id), field("channelId", &R::channel_id),
                     field("selfMute", &R::self_mute), field("selfDeaf", &R::self_deaf),
                     field("serverMute", &R::server_mute), field("serverDeaf", &R::server_deaf));
};

template <>
struct json::RecordTable<m::UserVolumes> {
    static constexpr std::string_view name = "UserVolumes";
    static constexpr auto fields = json::fields(field("voice", &m::UserVolumes::voice).or_default(),
                                                field("stream", &m::UserVolumes::stream).or_default());
};

template <>
struct json::RecordTable<m::JoinRequestUpdate> {
    static constexpr std::string_view name = "JoinRequestUpdate";
    static constexpr auto fields = json::fields(field("guildId", &m::JoinRequestUpdate::guild_id),
                                                field("guildName", &m::JoinRequestUpdate::guild_name),
                                                field("status", &m::JoinRequestUpdate::status));
};

ORU_JSON_DEFINE_RECORD(oru::model::ConnectionStatus)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceStatus)
ORU_JSON_DEFINE_RECORD(oru::model::UserVolumes)
ORU_JSON_DEFINE_RECORD(oru::model::JoinRequestUpdate)

namespace oru::codec {

namespace {

template <class T>
void list_member(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    json::Codec<std::vector<T>>::write(w, items);
}

void id_member(json::Writer& w, std::string_view key, model::Snowflake id) {
    w.key(key);
    w.decimal_string(id.value);
}

}  // namespace

void session_info_to_json(json::Writer& w, const model::SessionInfo& v) {
    // The user object always holds its id, so it never closes empty.
    std::string user = json::to_text(v.user);
    user.pop_back();
    user += ",\"serverUrl\":";
    json::append_escaped(user, v.server_url);
    user += '}';
    w.raw(user);
}

void client_snapshot_to_json(json::Writer& w, const model::ClientSnapshot& v) {
    w.begin_object();
    w.key("me");
    if (v.me) {
        session_info_to_json(w, *v.me);
    } else {
        w.null();
    }
    if (v.entitlements) {
        w.key("entitlements");
        json::Codec<model::MyEntitlements>::write(w, *v.entitlements);
    }
    list_member(w, "guilds", v.guilds);
    w.key("connection");
    json::Codec<model::ConnectionStatus>::write(w, v.connection);
    w.key("voice");
    json::Codec<model::VoiceStatus>::write(w, v.voice);
    w.key("status");
    json::Codec<model::StatusSetting>::write(w, v.status);
    list_member(w, "dms", v.dms);
    list_member(w, "relationships", v.relationships);
    list_member(w, "readStates", v.read_states);
    list_member(w, "joinRequestUpdates", v.join_request_updates);
    w.end_object();
}

void voice_notice_to_json(json::Writer& w, const model::VoiceNotice& v) {
    w.begin_object();
    w.key("kind");
    w.string(model::voice_notice_kinds[v.index()]);
    std::visit(
        [&](const auto& notice) {
            using N = std::decay_t<decltype(notice)>;
            if constexpr (std::is_same_v<N, model::VoiceNoticeMoved>) {
                id_member(w, "guildId", notice.guild_id);
                id_member(w, "channelId", notice.channel_id);
                id_member(w, "by", notice.by);
            } else if constexpr (std::is_same_v<N, model::VoiceNoticeDisconnected>) {
                id_member(w, "guildId", notice.guild_id);
                id_member(w, "by", notice.by);
            } else if constexpr (std::is_same_v<N, model::VoiceNoticeMovedToOtherDevice>) {
                w.key("device");
                json::Codec<model::VoiceDevice>::write(w, notice.device);
            } else if constexpr (std::is_same_v<N, model::VoiceNoticeDirectConsentNeeded>) {
                id_member(w, "guildId", notice.guild_id);
                id_member(w, "channelId", notice.channel_id);
            }
        },
        v);
    w.end_object();
}

}  // namespace oru::codec
