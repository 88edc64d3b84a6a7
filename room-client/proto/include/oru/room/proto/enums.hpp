#pragma once

// The enumerations of the room protocol. On the wire and in the records each is a
// signed 32-bit number kept exactly as received; the typed values below are what the
// program acts on, and the names are what the text forms print.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace oru::room::proto {

struct EnumEntry {
    std::int32_t number;
    std::string_view name;
};

struct EnumDesc {
    std::string_view name;
    std::span<const EnumEntry> entries;

    // The name of a number, or nothing when the set does not define it.
    constexpr std::optional<std::string_view> name_of(std::int32_t number) const {
        for (const auto& e : entries) {
            if (e.number == number) return e.name;
        }
        return std::nullopt;
    }
};

template <class E>
struct EnumTraits;  // specialised by ORU_ROOM_ENUM: `static constexpr const EnumDesc& desc`

#define ORU_ROOM_ENUM_MEMBER(name, number) name = number,
#define ORU_ROOM_ENUM_ENTRY(name, number) EnumEntry{number, #name},
#define ORU_ROOM_ENUM(Type, LIST)                                              \
    enum class Type : std::int32_t { LIST(ORU_ROOM_ENUM_MEMBER) };             \
    inline constexpr EnumEntry Type##_entries[] = {LIST(ORU_ROOM_ENUM_ENTRY)}; \
    inline constexpr EnumDesc Type##_desc{#Type, Type##_entries};              \
    template <>                                                                \
    struct EnumTraits<Type> {                                                  \
        static constexpr const EnumDesc& desc = Type##_desc;                   \
    };

// clang-format off
#define ORU_TRACK_TYPE(X) X(Audio, 0) X(Video, 1) X(Data, 2)
#define ORU_TRACK_SOURCE(X) X(Unknown, 0) X(Camera, 1) X(Microphone, 2) X(ScreenShare, 3) X(ScreenShareAudio, 4)
#define ORU_AUDIO_TRACK_FEATURE(X)                                                        \
    X(TfStereo, 0) X(TfNoDtx, 1) X(TfAutoGainControl, 2) X(TfEchoCancellation, 3) \
    X(TfNoiseSuppression, 4) X(TfEnhancedNoiseCancellation, 5) X(TfPreconnectBuffer, 6)
#define ORU_PACKET_TRAILER_FEATURE(X) X(PtfUserTimestamp, 0) X(PtfFrameId, 1) X(PtfUserData, 2)
#define ORU_CLIENT_CAPABILITY(X) X(CapUnused, 0) X(CapPacketTrailer, 1) X(CapCompressionDeflateRaw, 2)
#define ORU_ENCRYPTION_TYPE(X) X(None, 0) X(Gcm, 1) X(Custom, 2)
#define ORU_VIDEO_QUALITY(X) X(Low, 0) X(Medium, 1) X(High, 2) X(Off, 3)
#define ORU_VIDEO_LAYER_MODE(X)                                                      \
    X(Unused, 0) X(OneSpatialLayerPerStream, 1) X(MultipleSpatialLayersPerStream, 2) \
    X(OneSpatialLayerPerStreamIncompleteRtcpSr, 3)
#define ORU_BACKUP_CODEC_POLICY(X) X(PreferRegression, 0) X(Simulcast, 1) X(Regression, 2)
#define ORU_CONNECTION_QUALITY_LEVEL(X) X(Poor, 0) X(Good, 1) X(Excellent, 2) X(Lost, 3)
#define ORU_STREAM_STATE(X) X(Active, 0) X(Paused, 1)
#define ORU_SIGNAL_TARGET(X) X(Publisher, 0) X(Subscriber, 1)
#define ORU_DISCONNECT_REASON(X)                                                                   \
    X(UnknownReason, 0) X(ClientInitiated, 1) X(DuplicateIdentity, 2) X(ServerShutdown, 3)         \
    X(ParticipantRemoved, 4) X(RoomDeleted, 5) X(StateMismatch, 6) X(JoinFailure, 7) X(Migration, 8) \
    X(SignalClose, 9) X(RoomClosed, 10) X(UserUnavailable, 11) X(UserRejected, 12)                 \
    X(SipTrunkFailure, 13) X(ConnectionTimeout, 14) X(MediaFailure, 15) X(AgentError, 16)
#define ORU_LEAVE_REQUEST_ACTION(X) X(Disconnect, 0) X(Resume, 1) X(Reconnect, 2)
#define ORU_PARTICIPANT_STATE(X) X(Joining, 0) X(Joined, 1) X(Active, 2) X(Disconnected, 3)
#define ORU_PARTICIPANT_KIND(X) X(Standard, 0) X(Ingress, 1) X(Egress, 2) X(Sip, 3) X(Agent, 4) X(Connector, 7) X(Bridge, 8)
#define ORU_PARTICIPANT_KIND_DETAIL(X)                                                        \
    X(CloudAgent, 0) X(Forwarded, 1) X(ConnectorWhatsapp, 2) X(ConnectorTwilio, 3) X(BridgeRtsp, 4) \
    X(Simulation, 5)
#define ORU_CLIENT_CONFIG_SETTING(X) X(Unset, 0) X(Disabled, 1) X(Enabled, 2)
#define ORU_SERVER_EDITION(X) X(Standard, 0) X(Cloud, 1)
#define ORU_SUBSCRIPTION_ERROR(X) X(SeUnknown, 0) X(SeCodecUnsupported, 1) X(SeTrackNotfound, 2)
#define ORU_REQUEST_RESPONSE_REASON(X)                                                            \
    X(Ok, 0) X(NotFound, 1) X(NotAllowed, 2) X(LimitExceeded, 3) X(Queued, 4) X(UnsupportedType, 5) \
    X(UnclassifiedError, 6) X(InvalidHandle, 7) X(InvalidName, 8) X(DuplicateHandle, 9)           \
    X(DuplicateName, 10) X(InvalidRequest, 11)
#define ORU_RECONNECT_REASON(X) \
    X(RrUnknown, 0) X(RrSignalDisconnected, 1) X(RrPublisherFailed, 2) X(RrSubscriberFailed, 3) X(RrSwitchCandidate, 4)
#define ORU_WELL_KNOWN_FRAME_ENCODING(X) \
    X(Unspecified, 0) X(Ros1, 1) X(Cdr, 2) X(Protobuf, 3) X(Flatbuffer, 4) X(Cbor, 5) X(Msgpack, 6) X(Json, 7)
#define ORU_WELL_KNOWN_SCHEMA_ENCODING(X)                                                          \
    X(Unspecified, 0) X(Protobuf, 1) X(Flatbuffer, 2) X(Ros1Msg, 3) X(Ros2Msg, 4) X(Ros2Idl, 5) \
    X(OmgIdl, 6) X(JsonSchema, 7)
#define ORU_TEXT_STREAM_OPERATION_TYPE(X) X(Create, 0) X(Update, 1) X(Delete, 2) X(Reaction, 3)
#define ORU_DATA_STREAM_COMPRESSION(X) X(None, 0) X(DeflateRaw, 1)
// The values of the fifth test scenario.
#define ORU_SCENARIO_OPTION(X) X(Option0, 0) X(Option1, 1) X(Option2, 2)
// clang-format on

ORU_ROOM_ENUM(TrackType, ORU_TRACK_TYPE)
ORU_ROOM_ENUM(TrackSource, ORU_TRACK_SOURCE)
ORU_ROOM_ENUM(AudioTrackFeature, ORU_AUDIO_TRACK_FEATURE)
ORU_ROOM_ENUM(PacketTrailerFeature, ORU_PACKET_TRAILER_FEATURE)
ORU_ROOM_ENUM(ClientCapability, ORU_CLIENT_CAPABILITY)
ORU_ROOM_ENUM(EncryptionType, ORU_ENCRYPTION_TYPE)
ORU_ROOM_ENUM(VideoQuality, ORU_VIDEO_QUALITY)
ORU_ROOM_ENUM(VideoLayerMode, ORU_VIDEO_LAYER_MODE)
ORU_ROOM_ENUM(BackupCodecPolicy, ORU_BACKUP_CODEC_POLICY)
ORU_ROOM_ENUM(ConnectionQualityLevel, ORU_CONNECTION_QUALITY_LEVEL)
ORU_ROOM_ENUM(StreamState, ORU_STREAM_STATE)
ORU_ROOM_ENUM(SignalTarget, ORU_SIGNAL_TARGET)
ORU_ROOM_ENUM(DisconnectReason, ORU_DISCONNECT_REASON)
ORU_ROOM_ENUM(LeaveRequestAction, ORU_LEAVE_REQUEST_ACTION)
ORU_ROOM_ENUM(ParticipantState, ORU_PARTICIPANT_STATE)
ORU_ROOM_ENUM(ParticipantKind, ORU_PARTICIPANT_KIND)
ORU_ROOM_ENUM(ParticipantKindDetail, ORU_PARTICIPANT_KIND_DETAIL)
ORU_ROOM_ENUM(ClientConfigSetting, ORU_CLIENT_CONFIG_SETTING)
ORU_ROOM_ENUM(ServerEdition, ORU_SERVER_EDITION)
ORU_ROOM_ENUM(SubscriptionError, ORU_SUBSCRIPTION_ERROR)
ORU_ROOM_ENUM(RequestResponseReason, ORU_REQUEST_RESPONSE_REASON)
ORU_ROOM_ENUM(ReconnectReason, ORU_RECONNECT_REASON)
ORU_ROOM_ENUM(WellKnownFrameEncoding, ORU_WELL_KNOWN_FRAME_ENCODING)
ORU_ROOM_ENUM(WellKnownSchemaEncoding, ORU_WELL_KNOWN_SCHEMA_ENCODING)
ORU_ROOM_ENUM(TextStreamOperationType, ORU_TEXT_STREAM_OPERATION_TYPE)
ORU_ROOM_ENUM(DataStreamCompression, ORU_DATA_STREAM_COMPRESSION)
ORU_ROOM_ENUM(ScenarioOption, ORU_SCENARIO_OPTION)

// The cipher scheme of encrypted data packets and data streams is the same set.
using EncryptionKind = EncryptionType;
// The data-stream names of the text operation and compression sets.
using TextOperation = TextStreamOperationType;
using CompressionType = DataStreamCompression;
// The room client's name for the action of a leave request.
using LeaveAction = LeaveRequestAction;
// Which of a session's two peer transports is meant.
using PeerTarget = SignalTarget;

// The value with that number, or nothing when the set does not define it.
template <class E>
constexpr std::optional<E> from_number(std::int32_t number) {
    if (EnumTraits<E>::desc.name_of(number)) return static_cast<E>(number);
    return std::nullopt;
}

template <class E>
constexpr std::int32_t to_number(E value) {
    return static_cast<std::int32_t>(value);
}

template <class E>
constexpr std::string_view value_name(E value) {
    return *EnumTraits<E>::desc.name_of(static_cast<std::int32_t>(value));
}

// The typed read of a stored number: the set's 0 value for a number it does not
// define (negative numbers included).
template <class E>
constexpr E typed_or_default(std::int32_t number) {
    return from_number<E>(number).value_or(static_cast<E>(0));
}

}  // namespace oru::room::proto
