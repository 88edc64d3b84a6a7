// Record tables of the small request bodies of account, friend and guild commands and
// of the voice, translation and peer-to-peer requests.

#include "oru/codec/common/requests.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::SecretText;

// The one field is required, so a body without a username fails to read.
template <>
struct json::RecordTable<m::UsernameBody> {
    static constexpr std::string_view name = "UsernameBody";
    static constexpr auto fields = json::fields(field("username", &m::UsernameBody::username));
};

// recipientIds is written even when empty. name is left out when none, which differs from sending
// an empty name.
template <>
struct json::RecordTable<m::OpenDmBody> {
    using R = m::OpenDmBody;
    static constexpr std::string_view name = "OpenDmBody";
    static constexpr auto fields =
        json::fields(field("recipientIds", &R::recipient_ids), field("name", &R::name).default_none().skip_if_none());
};

// Kept to a single required field; unlike the name of OpenDmBody, this one cannot be left out.
template <>
struct json::RecordTable<m::NameBody> {
    static constexpr std::string_view name = "NameBody";
    static constexpr auto fields = json::fields(field("name", &m::NameBody::name));
};

// The password goes through SecretText in place of the codec its type would select. The two
// records below that hold a password do the same, and a new one should follow them.
template <>
struct json::RecordTable<m::PasswordBody> {
    static constexpr std::string_view name = "PasswordBody";
    static constexpr auto fields = json::fields(field("password", &m::PasswordBody::password).with<SecretText>());
};

// username uses the ordinary codec of its type; with<> applies just to the field it is called on.
template <>
struct json::RecordTable<m::UsernamePasswordBody> {
    using R = m::UsernamePasswordBody;
    static constexpr std::string_view name = "UsernamePasswordBody";
    static constexpr auto fields =
        json::fields(field("username", &R::username), field("password", &R::password).with<SecretText>());
};

// Both members are required, so a transfer cannot be read without the password that goes with it.
template <>
struct json::RecordTable<m::TransferBody> {
    using R = m::TransferBody;
    static constexpr std::string_view name = "TransferBody";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id), field("password", &R::password).with<SecretText>());
};

// attachmentId is left out when none, so a request without an attachment is just {"lang": ...}.
template <>
struct json::RecordTable<m::TranslateRequest> {
    using R = m::TranslateRequest;
    static constexpr std::string_view name = "TranslateRequest";
    static constexpr auto fields =
        json::fields(field("lang", &R::lang), field("attachmentId", &R::attachment_id).default_none().skip_if_none());
};

// "auto" is a C++ keyword, so the model member is called auto_translate while the JSON name stays
// as it is. languages is dropped only when none: a value that is present but empty is still
// written and so can say "no languages".
template <>
struct json::RecordTable<m::TranslationSettingsPatch> {
    using R = m::TranslationSettingsPatch;
    static constexpr std::string_view name = "TranslationSettingsPatch";
    static constexpr auto fields = json::fields(field("languages", &R::languages).default_none().skip_if_none(),
                                                field("auto", &R::auto_translate).default_none().skip_if_none());
};

// version has no default, so a consent that does not say which version it is for fails to read.
template <>
struct json::RecordTable<m::TranslationConsent> {
    static constexpr std::string_view name = "TranslationConsent";
    static constexpr auto fields = json::fields(field("version", &m::TranslationConsent::version));
};

// plan has no default either: a request without one is an error, not a silent choice of some plan.
template <>
struct json::RecordTable<m::SetPlanRequest> {
    static constexpr std::string_view name = "SetPlanRequest";
    static constexpr auto fields = json::fields(field("plan", &m::SetPlanRequest::plan));
};

// selfMute and selfDeaf are stated in each request, the other two flags only when true. A plain
// join with both off is {"selfMute": false, "selfDeaf": false}.
template <>
struct json::RecordTable<m::VoiceJoinRequest> {
    using R = m::VoiceJoinRequest;
    static constexpr std::string_view name = "VoiceJoinRequest";
    static constexpr auto fields =
        json::fields(field("selfMute", &R::self_mute), field("selfDeaf", &R::self_deaf),
                     field("replaceOtherDevice", &R::replace_other_device).or_default().skip_if_false(),
                     field("direct", &R::direct).or_default().skip_if_false());
};

// The target channel is required. connectionId is left out when none, so a move that names no
// connection carries channelId alone.
template <>
struct json::RecordTable<m::VoiceMoveRequest> {
    using R = m::VoiceMoveRequest;
    static constexpr std::string_view name = "VoiceMoveRequest";
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id),
                                                field("connectionId", &R::connection_id).default_none().skip_if_none());
};

// Three states for each switch: true, false, and none for "leave as it is". {"serverMute": false}
// lifts the mute and does not mention serverDeaf; a plain bool could not tell these apart.
template <>
struct json::RecordTable<m::VoiceModerationRequest> {
    using R = m::VoiceModerationRequest;
    static constexpr std::string_view name = "VoiceModerationRequest";
    static constexpr auto fields = json::fields(field("serverMute", &R::server_mute).default_none().skip_if_none(),
                                                field("serverDeaf", &R::server_deaf).default_none().skip_if_none());
};

// Same three states as in the moderation request. Turning a flag off means setting it to false,
// since resetting it to none removes it from the patch.
template <>
struct json::RecordTable<m::VoiceStatePatch> {
    using R = m::VoiceStatePatch;
    static constexpr std::string_view name = "VoiceStatePatch";
    static constexpr auto fields = json::fields(field("selfMute", &R::self_mute).default_none().skip_if_none(),
                                                field("selfDeaf", &R::self_deaf).default_none().skip_if_none(),
                                                field("watching", &R::watching).default_none().skip_if_none(),
                                                field("away", &R::away).default_none().skip_if_none(),
                                                field("connectionId", &R::connection_id).default_none().skip_if_none());
};

// audio is written whether true or false, but replace only when true. width and height are skipped
// independently, so the table itself does not tie them together; a caller that wants both has to
// set both.
template <>
struct json::RecordTable<m::P2pShareRequest> {
    using R = m::P2pShareRequest;
    static constexpr std::string_view name = "P2pShareRequest";
    static constexpr auto fields =
        json::fields(field("audio", &R::audio), field("width", &R::width).default_none().skip_if_none(),
                     field("height", &R::height).default_none().skip_if_none(),
                     field("replace", &R::replace).or_default().skip_if_false(),
                     field("connectionId", &R::connection_id).default_none().skip_if_none());
};

// Names the user to watch and, unlike the share request, has no connectionId.
template <>
struct json::RecordTable<m::P2pWatchRequest> {
    static constexpr std::string_view name = "P2pWatchRequest";
    static constexpr auto fields = json::fields(field("userId", &m::P2pWatchRequest::user_id));
};

// A new request body needs its table above and its line here; the table has to come first, as a
// specialization must be declared before it is used.
ORU_JSON_DEFINE_RECORD(oru::model::UsernameBody)
ORU_JSON_DEFINE_RECORD(oru::model::OpenDmBody)
ORU_JSON_DEFINE_RECORD(oru::model::NameBody)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordBody)
ORU_JSON_DEFINE_RECORD(oru::model::UsernamePasswordBody)
ORU_JSON_DEFINE_RECORD(oru::model::TransferBody)
ORU_JSON_DEFINE_RECORD(oru::model::TranslateRequest)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationSettingsPatch)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationConsent)
ORU_JSON_DEFINE_RECORD(oru::model::SetPlanRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceJoinRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceMoveRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceModerationRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceStatePatch)
ORU_JSON_DEFINE_RECORD(oru::model::P2pShareRequest)
ORU_JSON_DEFINE_RECORD(oru::model::P2pWatchRequest)
