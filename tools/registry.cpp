/*
 * Builds the fixed table behind the tool, in which each entry pairs a name with a function that
 * reads a document as one type and writes it back. Small templates turn each C++ type into a plain
 * function pointer, so a type can be picked by a string at run time while the reading and writing
 * stay typed. A call goes from find_type to the entry's read_and_write, on to read_from for one of
 * three parsing paths, and last to the writer. The table is constant, and both public functions
 * hand out views into it.
 */
#include "registry.hpp"

#include "oru/codec/account/linked_ids.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/requests.hpp"
#include "oru/codec/account/local_files.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/codec/voice/share.hpp"
#include "oru/codec/gateway/ready.hpp"
#include "oru/codec/moderation/audit_log.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/shell/snapshot.hpp"
// REST replies, command arguments and error bodies.
#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/guild/bots.hpp"
#include "oru/codec/guild/invite_preview.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/moderation/admin.hpp"
#include "oru/codec/moderation/bans.hpp"
#include "oru/codec/moderation/reports.hpp"
#include "oru/codec/voice/direct.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/codec/voice/media.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/codec/voice/stats.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/stats/rtc_stats.hpp"
#include "oru/codec/shell/client_event.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/model/common/enums.hpp"

#include <array>

namespace oru::codec {

namespace {

namespace m = oru::model;
namespace rs = oru::model::rtc_stats;
namespace rd = oru::model::rtc_stats::dict;

// Turns the document into a T by the path the caller chose. The text path decodes in a single
// call, while the other two parse the whole document into an intermediate form first and decode T
// from that. On those two paths a failure can therefore come from the parse or from the decoding
// after it, and both reach the caller in the same way, as the error of the returned Result.
template <class T>
[[nodiscard]] json::Result<T> read_from(std::string_view doc, Source from) {
    switch (from) {
        case Source::text: return json::from_text<T>(doc);
        case Source::value: {
            auto v = json::Value::parse(doc);
            // v is a Result that holds a json::Value, not a T, so only its error can be passed on.
            // It is moved out and wrapped again to form the error side of a Result<T>.
            if (!v) return std::unexpected(std::move(v.error()));
            // The parsed value is handed over as an rvalue, so the decoder is free to take parts
            // out of it instead of copying them. Nothing may read v after this.
            return json::from_value<T>(std::move(*v));
        }
        // Leaves the switch instead of returning, and content is handled below it. That tail also
        // gives the function a return on every path: a Source outside the three enumerators would
        // be read as content too. A new enumerator therefore needs a case of its own that returns,
        // or it would silently take the content path.
        case Source::content: break;
    }
    auto c = json::Content::parse(doc);
    if (!c) return std::unexpected(std::move(c.error()));
    return json::from_content<T>(std::move(*c));
}

// Wraps json::to_text so that its address has exactly the type the Write parameter asks for,
// std::string (*)(const T&). The table then does not depend on how to_text itself is declared,
// such as its overloads or default arguments. A special writer has to keep to the same signature.
template <class T>
std::string default_writer(const T& v) {
    return json::to_text(v);
}

// With T and Write fixed, this has the signature of the function pointer in TypeEntry, which is
// what lets unrelated types share one array. The writer is a template argument because the pointer
// carries no data of its own: there is nowhere to keep a writer at run time, so each pair of T and
// Write becomes a separate function. T appears nowhere in the signature, and callers need not know
// it.
template <class T, std::string (*Write)(const T&)>
[[nodiscard]] json::Result<std::string> read_and_write(std::string_view doc, Source from) {
    // For the entry named EmojiRef and Source::value, T is m::EmojiRef: the document is parsed to
    // a json::Value, from_value makes the EmojiRef, and default_writer turns that into text.
    auto v = read_from<T>(doc, from);
    // A document that could not be read never gets to the writer, so Write may count on a complete
    // T.
    if (!v) return std::unexpected(std::move(v.error()));
    // Write gives a plain std::string, which becomes a successful Result here; a writer has no
    // error value to return. The string owns its characters, so the output outlives both v and the
    // document it came from.
    return Write(*v);
}

// A type registered under a name of its own (dictionaries that share their record's name).
template <class T>
TypeEntry named(std::string_view name) {
    // The name is kept as a view and not copied, so its characters must last as long as the table.
    // The string literals passed below do, while a view of a temporary std::string would be left
    // dangling. T is never asked for its own name, so this form also fits
    // std::vector<rs::RtcStats>, which is listed as RtcStatsReport.
    return {name, &read_and_write<T, &default_writer<T>>};
}

// Takes the name from the type's own description, so a row needs nothing but the type. Write falls
// back to default_writer<T>; a type with a writer of its own would be listed with that function's
// address as the second template argument.
template <class T, std::string (*Write)(const T&) = &default_writer<T>>
TypeEntry entry() {
    // Settled at compile time. The branch not taken is not instantiated, so an enumeration needs
    // no RecordCodec and a record needs no EnumInfo; an ordinary if would require both of every T
    // and fail to compile where one is absent.
    if constexpr (oru::wire::WireEnum<T>) {
        return {oru::wire::EnumInfo<T>::name, &read_and_write<T, Write>};
    } else {
        // Here the name comes from a function call, where the enumeration branch reads a static
        // member. Either way only a view is stored, so what name() returns must refer to text that
        // stays alive with the table.
        return {json::RecordCodec<T>::name(), &read_and_write<T, Write>};
    }
}

// Length and element type are deduced from the rows, so a new row needs no count to be changed,
// but each row must give a TypeEntry. Rows take three forms: entry<T>() uses the type's own name,
// named<T>(...) gives it another, and a direct TypeEntry{...} spells out the same pair that named
// would build. Keep the names unique: a lookup stops at the first match, so a later row with an
// equal name would still be listed but could not be found by name.
const std::array types = {
    entry<m::ActionRow>(),
    entry<m::Attachment>(),
    entry<m::Button>(),
    entry<m::Channel>(),
    entry<m::ChannelPermissions>(),
    entry<m::CustomEmoji>(),
    entry<m::Device>(),
    entry<m::DmChannel>(),
    entry<m::Embed>(),
    entry<m::Gif>(),
    entry<m::GifMedia>(),
    entry<m::Guild>(),
    entry<m::GuildMember>(),
    entry<m::GuildSnapshot>(),
    entry<m::GuildTag>(),
    entry<m::HdImage>(),
    entry<m::Invite>(),
    entry<m::Member>(),
    entry<m::Message>(),
    entry<m::MessageReply>(),
    entry<m::PermissionOverwrite>(),
    entry<m::Poll>(),
    entry<m::PollAnswer>(),
    entry<m::PollResult>(),
    entry<m::PresenceUpdate>(),
    entry<m::RawEmoji>(),
    entry<m::Reaction>(),
    entry<m::ReadState>(),
    entry<m::Relationship>(),
    entry<m::Role>(),
    entry<m::StreamInfo>(),
    entry<m::TagGradient>(),
    entry<m::TagStyle>(),
    entry<UpdateMeRequest>(),
    entry<m::User>(),
    entry<m::VoiceInfo>(),
    entry<m::VoiceSettings>(),
    entry<m::VoiceState>(),
    entry<m::Webhook>(),
    entry<m::WornTag>(),
    // Enumerations
    entry<m::ChannelKind>(),
    entry<m::ChannelNameAlign>(),
    entry<m::GuildAccess>(),
    entry<m::GuildCategory>(),
    entry<m::Locale>(),
    entry<m::PlanId>(),
    entry<m::PresenceStatus>(),
    entry<m::TierId>(),
    entry<m::VoiceDevice>(),
    entry<m::CameraSource>(),
    entry<m::StreamMode>(),
    // REST replies, command arguments and error bodies
    entry<m::AdminAction>(),
    entry<m::AdminGuild>(),
    entry<m::AdminOverview>(),
    entry<m::AdminSession>(),
    entry<m::AdminUser>(),
    entry<m::Attention>(),
    entry<m::AuditLogQuery>(),
    entry<m::AuthResponse>(),
    entry<m::Availability>(),
    entry<m::Bot>(),
    entry<m::BotToken>(),
    entry<m::ChannelPositionUpdate>(),
    entry<m::Consents>(),
    entry<m::CreateChannelRequest>(),
    entry<m::CreatePoll>(),
    entry<m::CreatePollAnswer>(),
    entry<m::CreateRoleRequest>(),
    entry<m::DirectPair>(),
    entry<m::DirectVoiceJoin>(),
    entry<m::DmNotificationSettings>(),
    entry<m::EmailVerification>(),
    entry<m::ErrorBody>(),
    entry<m::FieldError>(),
    entry<m::GifCategory>(),
    entry<m::GifPage>(),
    entry<m::GifStatus>(),
    entry<m::GlobalNotificationSettings>(),
    entry<m::GuildBan>(),
    entry<m::GuildBots>(),
    entry<m::GuildNotificationSettings>(),
    entry<m::GuildReport>(),
    entry<m::IceServer>(),
    entry<m::InteractionResponse>(),
    entry<m::InvitePreview>(),
    entry<m::MemberVoiceStats>(),
    entry<m::MyEntitlements>(),
    entry<m::NotificationSettings>(),
    entry<m::NotificationTypes>(),
    entry<m::P2pStreamResponse>(),
    entry<m::P2pWatchResponse>(),
    entry<m::PasswordReset>(),
    entry<m::Preferences>(),
    entry<m::ReportCreated>(),
    entry<m::ReportedAttachment>(),
    entry<m::RolePositionUpdate>(),
    entry<m::ScopeNotificationSettings>(),
    entry<m::SendGif>(),
    entry<m::SessionsRevoked>(),
    entry<m::SoundPreferences>(),
    entry<m::StatusColors>(),
    entry<m::TierLimits>(),
    entry<m::Translation>(),
    entry<m::TranslationSettings>(),
    entry<m::VoiceGrants>(),
    entry<m::VoiceJoinResponse>(),
    entry<m::VoiceRoomStats>(),
    entry<m::VoiceStatsNumbers>(),
    entry<m::AudioProfile>(),
    entry<m::AuditGroup>(),
    entry<m::DeviceForm>(),
    entry<m::DirectPairState>(),
    entry<m::InteractionResponseKind>(),
    entry<m::MentionParse>(),
    entry<m::NotificationLevel>(),
    entry<m::Platform>(),
    entry<m::PublishSource>(),
    entry<m::ReportReason>(),
    entry<m::ReportStatus>(),
    entry<m::SoundEvent>(),
    entry<m::SoundSet>(),
    entry<m::StatsFreshness>(),
    entry<m::StatusSetting>(),
    entry<m::VoiceHealth>(),
    // Guild extras, request bodies, settings patches, front-end state and gateway payloads
    entry<m::AllowedMentions>(),
    entry<m::AttachmentTranscript>(),
    entry<m::AuditChange>(),
    entry<m::AuditLogEntry>(),
    entry<m::AuditLogPage>(),
    entry<m::AuditTarget>(),
    entry<m::ChannelDelete>(),
    entry<m::ConnectionStatus>(),
    entry<m::CreateReportRequest>(),
    entry<m::DirectSignal>(),
    entry<m::DiscoveryGuild>(),
    entry<m::DiscoveryPage>(),
    entry<m::DmDelete>(),
    entry<m::DmNotificationPatch>(),
    entry<m::EditWebhookMessageRequest>(),
    entry<m::EmailConsentRequest>(),
    entry<m::ExecuteWebhookRequest>(),
    entry<m::GlobalNotificationPatch>(),
    entry<m::GuildDelete>(),
    entry<m::GuildEmojisUpdate>(),
    entry<m::GuildJoinRequest>(),
    entry<m::GuildMemberRemove>(),
    entry<m::GuildNotificationPatch>(),
    entry<m::GuildRoleDelete>(),
    entry<m::GuildTagUpdate>(),
    entry<m::JoinRequest>(),
    entry<m::JoinRequestCount>(),
    entry<m::JoinRequestUpdate>(),
    entry<m::LinkedId>(),
    entry<m::LinkedIds>(),
    entry<m::MessageDelete>(),
    entry<m::MessagePollVote>(),
    entry<m::MessageReaction>(),
    entry<m::MessageReactionRemoveAll>(),
    entry<m::MessageReactionRemoveEmoji>(),
    entry<m::NotificationSettingsPatch>(),
    entry<m::NotificationTypesPatch>(),
    entry<m::Nudge>(),
    entry<m::P2pSignal>(),
    entry<m::PreferencesPatch>(),
    entry<m::ReasonRequest>(),
    entry<m::RequestJoinRequest>(),
    entry<m::ScopeNotificationPatch>(),
    entry<m::SetGuildNickRequest>(),
    entry<m::SoundPreferencesPatch>(),
    entry<m::TypingStart>(),
    entry<m::UpdateChannelRequest>(),
    entry<m::UpdateGuildRequest>(),
    entry<m::UpdateReportRequest>(),
    entry<m::UpdateRoleRequest>(),
    entry<m::UpdateWebhookRequest>(),
    entry<m::UserIdObject>(),
    entry<m::UserVolumes>(),
    entry<m::VoiceRoomReset>(),
    entry<m::VoiceStatus>(),
    entry<m::WebhookToken>(),
    entry<m::AuditTargetKind>(),
    entry<m::CameraLayer>(),
    entry<m::DirectCloseReason>(),
    entry<m::DirectSignalKind>(),
    entry<m::DiscoverySort>(),
    entry<m::GatewayConnectionState>(),
    entry<m::JitterModeSetting>(),
    entry<m::JoinRequestStatus>(),
    entry<m::LinkedIdProvider>(),
    entry<m::NoiseSuppressionLevel>(),
    entry<m::NotificationKind>(),
    entry<m::P2pEndReason>(),
    entry<m::P2pSignalKind>(),
    entry<m::RelationshipKind>(),
    entry<m::ShareAudioChoice>(),
    entry<m::ShareResolutionCap>(),
    entry<m::SoundEffect>(),
    entry<m::VoiceConnectionState>(),
    entry<m::VoiceResetReason>(),
    // Dispatched events
    entry<RawEvent>(),
    entry<GuildMemberAdd>(),
    entry<RelationshipRemove>(),
    entry<m::ClientInfo>(),
    entry<m::DirectVoiceRoom>(),
    entry<m::RegionInfo>(),
    entry<m::RegionsResponse>(),
    entry<m::RegisterRequest>(),
    entry<m::LoginRequest>(),
    entry<m::VerifyEmailRequest>(),
    entry<m::TicketRequest>(),
    entry<m::ChangePasswordRequest>(),
    entry<m::PasswordResetRequest>(),
    entry<m::PasswordResetConfirmRequest>(),
    entry<m::Transcript>(),
    entry<m::TranscriptPending>(),
    entry<m::TranscriptState>(),
    entry<m::CreateInviteRequest>(),
    entry<m::CreateBotRequest>(),
    entry<m::ComponentInteractionRequest>(),
    entry<m::DiscoveryQuery>(),
    entry<m::KeybindSpec>(),
    entry<m::InlineRect>(),
    entry<m::InlineTile>(),
    TypeEntry{"OverwriteTarget", &read_and_write<m::OverwriteTarget, &default_writer<m::OverwriteTarget>>},
    TypeEntry{"ReportTarget", &read_and_write<m::ReportTarget, &default_writer<m::ReportTarget>>},
    TypeEntry{"ReportSnapshot", &read_and_write<m::ReportSnapshot, &default_writer<m::ReportSnapshot>>},
    entry<m::ShareContent>(),
    entry<m::ShareSourceKind>(),
    entry<m::CameraResolution>(),
    entry<m::GateMode>(),
    entry<m::RtcStatsType>(),
    entry<m::DtlsTransportState>(),
    entry<m::IceTransportState>(),
    entry<m::DtlsRole>(),
    entry<m::IceCandidatePairState>(),
    entry<m::IceCandidateType>(),
    entry<m::IceServerTransportProtocol>(),
    entry<m::IceTcpCandidateType>(),
    entry<m::QualityLimitationReason>(),
    entry<m::DataChannelState>(),
    entry<m::IceRole>(),
    entry<m::EditMessageRequest>(),
    entry<m::CreateMessageRequest>(),
    entry<m::MessageDraft>(),
    entry<m::AudioSettings>(),
    entry<m::AudioDevice>(),
    entry<m::AudioLevels>(),
    entry<m::GateManual>(),
    entry<m::GatePushToTalk>(),
    TypeEntry{"GateSetting", &read_and_write<m::GateSetting, &default_writer<m::GateSetting>>},
    entry<m::ShareSettings>(),
    entry<m::ShareSource>(),
    entry<m::ShareState>(),
    entry<m::PttBinding>(),
    entry<m::DirectShareState>(),
    entry<m::DirectShareUpdate>(),
    entry<m::DirectPairStatus>(),
    named<m::EmojiRef>("EmojiRef"),
    entry<m::VideoKey>(),
    entry<m::SessionFile>(),
    entry<m::PreferencesFile>(),
    entry<m::Ready>(),
    entry<m::ViewerCamera>(),
    entry<OverlayConfig>(),
    entry<m::ShowWhen>(),
    entry<m::Anchor>(),
    entry<m::Size>(),
    entry<m::Corner>(),
    // Front-end payloads, request bodies and frame payloads
    entry<m::CameraDevice>(),
    entry<m::CameraState>(),
    entry<m::DirectLinkStats>(),
    entry<m::DirectPairStats>(),
    entry<m::Heartbeat>(),
    entry<m::Hello>(),
    entry<m::IceCandidateJson>(),
    entry<m::Interaction>(),
    entry<m::InvalidSession>(),
    entry<m::NameBody>(),
    entry<m::NotificationPayload>(),
    entry<m::OpenDmBody>(),
    entry<m::P2pShareRequest>(),
    entry<m::P2pWatchRequest>(),
    entry<m::PasswordBody>(),
    entry<m::PollUpdate>(),
    entry<m::ReactionsUpdate>(),
    entry<m::Resume>(),
    entry<m::SetPlanRequest>(),
    entry<m::ShareOutStats>(),
    entry<m::StreamInStats>(),
    entry<m::TransferBody>(),
    entry<m::TranslateRequest>(),
    entry<m::TranslationConsent>(),
    entry<m::TranslationSettingsPatch>(),
    entry<m::UpdateStatus>(),
    entry<m::UsernameBody>(),
    entry<m::UsernamePasswordBody>(),
    entry<m::VoiceJoinRequest>(),
    entry<m::VoiceModerationRequest>(),
    entry<m::VoiceMoveRequest>(),
    entry<m::VoiceStatsSample>(),
    // Embed parts, components, the plan-limit document, the shell's replies and the
    // remaining enumerations.
    TypeEntry{"EmbedAuthor", &read_and_write<m::EmbedAuthor, &default_writer<m::EmbedAuthor>>},
    TypeEntry{"EmbedField", &read_and_write<m::EmbedField, &default_writer<m::EmbedField>>},
    TypeEntry{"EmbedMedia", &read_and_write<m::EmbedMedia, &default_writer<m::EmbedMedia>>},
    TypeEntry{"EmbedFooter", &read_and_write<m::EmbedFooter, &default_writer<m::EmbedFooter>>},
    TypeEntry{"Component", &read_and_write<m::Component, &default_writer<m::Component>>},
    TypeEntry{"LimitsDocument", &read_and_write<m::LimitsDocument, &default_writer<m::LimitsDocument>>},
    entry<m::DeepLinkChannel>(),
    entry<m::DeepLinkDm>(),
    entry<m::EmailVerificationState>(),
    entry<m::InlineVideoSize>(),
    entry<m::MessageQueued>(),
    entry<m::OsPermissions>(),
    entry<m::OverlayPlaced>(),
    entry<m::OverlaySpeaking>(),
    entry<m::P2pWatchEnded>(),
    entry<m::PasswordResetState>(),
    entry<m::RoomCamera>(),
    entry<m::ShareResult>(),
    entry<m::ShellCapabilities>(),
    entry<m::StreamVisibility>(),
    entry<m::StreamVolume>(),
    entry<m::BadgeId>(),
    entry<m::ButtonStyle>(),
    entry<m::CameraDeviceKind>(),
    entry<m::EventKind>(),
    entry<m::GatewayOp>(),
    entry<m::InteractionKind>(),
    entry<m::LimitKey>(),
    entry<m::MediaKind>(),
    entry<m::OverlayAlign>(),
    entry<m::StreamResolution>(),
    entry<m::TagFont>(),
    entry<m::TagShape>(),
    entry<m::VoicePath>(),
    TypeEntry{"DeepLinkTarget", &read_and_write<m::DeepLinkTarget, &default_writer<m::DeepLinkTarget>>},
    TypeEntry{"TranscriptAnswer", &read_and_write<m::TranscriptAnswer, &default_writer<m::TranscriptAnswer>>},
    TypeEntry{"Event", &read_and_write<m::Event, &default_writer<m::Event>>},
    // The statistics report: its dictionaries, its records, one object and the whole report
    entry<rd::RtcStatsBase>(),
    named<rd::CodecStats>("dict::CodecStats"),
    entry<rd::RtpStreamStats>(),
    entry<rd::ReceivedRtpStreamStats>(),
    entry<rd::InboundRtpStreamStats>(),
    entry<rd::SentRtpStreamStats>(),
    entry<rd::OutboundRtpStreamStats>(),
    entry<rd::RemoteInboundRtpStreamStats>(),
    entry<rd::RemoteOutboundRtpStreamStats>(),
    named<rd::MediaSourceStats>("dict::MediaSourceStats"),
    entry<rd::AudioSourceStats>(),
    entry<rd::VideoSourceStats>(),
    entry<rd::AudioPlayoutStats>(),
    named<rd::PeerConnectionStats>("dict::PeerConnectionStats"),
    named<rd::DataChannelStats>("dict::DataChannelStats"),
    named<rd::TransportStats>("dict::TransportStats"),
    named<rd::CandidatePairStats>("dict::CandidatePairStats"),
    entry<rd::IceCandidateStats>(),
    named<rd::CertificateStats>("dict::CertificateStats"),
    named<rd::StreamStats>("dict::StreamStats"),
    entry<rs::CodecStats>(),
    entry<rs::InboundRtpStats>(),
    entry<rs::OutboundRtpStats>(),
    entry<rs::RemoteInboundRtpStats>(),
    entry<rs::RemoteOutboundRtpStats>(),
    entry<rs::MediaSourceStats>(),
    entry<rs::MediaPlayoutStats>(),
    entry<rs::PeerConnectionStats>(),
    entry<rs::DataChannelStats>(),
    entry<rs::TransportStats>(),
    entry<rs::CandidatePairStats>(),
    entry<rs::LocalCandidateStats>(),
    entry<rs::RemoteCandidateStats>(),
    entry<rs::CertificateStats>(),
    entry<rs::StreamStats>(),
    named<rs::RtcStats>("RtcStats"),
    named<std::vector<rs::RtcStats>>("RtcStatsReport"),
    // Client-event data
    entry<m::PermissionsChange>(),
    entry<m::MessageAck>(),
    entry<m::DeviceError>(),
    entry<m::DeviceRecovered>(),
    entry<m::UploadProgress>(),
    entry<m::AttachmentTranscriptStatus>(),
    entry<m::TranscriptUpdate>(),
    entry<m::TranscriptStatus>(),
};

}  // namespace

// The span covers the array's own elements, so nothing is copied, and the order is that of the
// rows, which is also the order oru-json types prints. The view holds for the life of the program.
// The helpers that fill the table are not constexpr, so it may be filled during start-up: a static
// initializer in another source file must not count on finding the entries ready.
std::span<const TypeEntry> registered_types() { return types; }

// Gives a pointer into the static table, or null for a name that is not listed, and the caller
// must test for null before calling through it. The entry belongs to the table and is not to be
// freed; it stays valid until the program ends, and looking up the same name again gives the same
// pointer.
const TypeEntry* find_type(std::string_view name) {
    // The reference matters: the address returned must be that of the element in the table. With a
    // copy as the loop variable, the pointer would refer to an object that is gone once the
    // function returns.
    for (const auto& t : types) {
        // The whole name must match, including case and any prefix: event does not find Event. In
        // the same way CodecStats does not match dict::CodecStats, so the search passes over that
        // row and goes on. The prefix keeps the dictionary, which stands earlier in the table,
        // from answering for a record of the same name.
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace oru::codec
