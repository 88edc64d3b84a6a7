/*
 * Plain value records for both directions of the signalling connection, with the functions that
 * turn them into bytes and back. Received bytes go through decode_SignalResponse or its measured
 * twin into a variant whose index says which message arrived; outgoing messages are put into a
 * SignalRequest and written by encode_SignalRequest. Each envelope's variant has a namespace of
 * index constants that must follow the same order as its alternatives. Enumerated fields stay raw
 * numbers until a typed read interprets them, so unknown numbers survive storage. Records are
 * declared before the records that hold them by value.
 */
#pragma once

// The records of the signalling websocket: participants, tracks and the room, join
// and reconnect answers, track publication, data tracks and blobs, subscriptions,
// session control, and the SignalResponse / SignalRequest envelopes. Same value
// conventions as data_packet.hpp.

#include "oru/room/proto/data_packet.hpp"
#include "oru/room/proto/enums.hpp"

namespace oru::room::proto {

// Compares all members in declaration order, so a new field takes part in equality without further
// work. As float comparison applies, a record holding a NaN, for example in
// ConnectionQualityInfo::score, is not equal even to itself. The macro is undefined after the last
// record that uses it.
#define ORU_ROOM_EQ(T) friend bool operator==(const T&, const T&) = default;

struct Codec {
    std::string mime;
    std::string fmtp_line;
    ORU_ROOM_EQ(Codec)
};

// Only equality is defined, so code that must know which of two versions is newer has to compare
// the fields itself.
struct TimedVersion {
    std::int64_t unix_micro = 0;
    std::int32_t ticks = 0;
    ORU_ROOM_EQ(TimedVersion)
};

struct VideoLayer {
    // The default 0 is also VideoQuality::Low, so a layer whose quality was never set cannot be
    // told from one set to Low.
    std::int32_t quality = 0;  // VideoQuality
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t ssrc = 0;
    std::int32_t spatial_layer = 0;
    std::string rid;
    std::uint32_t repair_ssrc = 0;
    ORU_ROOM_EQ(VideoLayer)
};

// Carries its own layers, separate from TrackInfo::layers; filling one list does not fill the
// other.
struct SimulcastCodecInfo {
    std::string mime_type;
    std::string mid;
    std::string cid;
    std::vector<VideoLayer> layers;
    std::int32_t video_layer_mode = 0;  // VideoLayerMode
    std::string sdp_cid;
    ORU_ROOM_EQ(SimulcastCodecInfo)
};

struct TrackInfo {
    std::string sid;
    // The default 0 is TrackType::Audio, not an "unset" value, so a sender has to set it for video
    // (1) and data (2).
    std::int32_t type = 0;  // TrackType
    std::string name;
    bool muted = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool simulcast = false;
    bool disable_dtx = false;
    std::int32_t source = 0;  // TrackSource
    std::vector<VideoLayer> layers;
    std::string mime_type;
    std::string mid;
    std::vector<SimulcastCodecInfo> codecs;
    bool stereo = false;
    bool disable_red = false;
    std::int32_t encryption = 0;  // EncryptionType
    std::string stream;
    // Unlike ParticipantInfo::version, which is a plain number with 0 as its default, this one can
    // be absent and must be tested before it is read.
    std::optional<TimedVersion> version;
    // Lists of enumerated values keep the raw numbers too, so an entry may be one that
    // AudioTrackFeature does not define; use from_number to tell it from TfStereo, which is 0.
    std::vector<std::int32_t> audio_features;           // AudioTrackFeature
    std::int32_t backup_codec_policy = 0;               // BackupCodecPolicy
    std::vector<std::int32_t> packet_trailer_features;  // PacketTrailerFeature
    ORU_ROOM_EQ(TrackInfo)
};

// none, WellKnown (field 1, the enumeration's number), Custom (field 2)
using EncodingChoice = std::variant<std::monostate, std::int32_t, std::string>;

// Has the same shape as DataTrackSchemaEncoding but numbers from another set: 1 is Ros1 here and
// Protobuf there. The separate types keep the two meanings apart, as the shared EncodingChoice
// cannot.
struct DataTrackFrameEncoding {
    EncodingChoice value;  // WellKnownFrameEncoding when WellKnown
    ORU_ROOM_EQ(DataTrackFrameEncoding)
};

struct DataTrackSchemaEncoding {
    EncodingChoice value;  // WellKnownSchemaEncoding when WellKnown
    ORU_ROOM_EQ(DataTrackSchemaEncoding)
};

struct DataTrackSchemaId {
    std::string name;
    // There are two forms of "no encoding": the optional is empty, or it holds a record whose
    // variant is at index 0. A reader has to handle both.
    std::optional<DataTrackSchemaEncoding> encoding;
    ORU_ROOM_EQ(DataTrackSchemaId)
};

// PublishDataTrackRequest has the same fields except sid, so a field added to one probably
// concerns the other.
struct DataTrackInfo {
    std::uint32_t pub_handle = 0;
    std::string sid;
    std::string name;
    std::int32_t encryption = 0;  // EncryptionType
    std::optional<DataTrackFrameEncoding> frame_encoding;
    std::optional<DataTrackSchemaId> schema;
    ORU_ROOM_EQ(DataTrackInfo)
};

// Each flag defaults to false, so a default-built record grants nothing. ParticipantInfo holds it
// as an optional, which keeps "no permissions sent" apart from "all refused".
struct ParticipantPermission {
    bool can_subscribe = false;
    bool can_publish = false;
    bool can_publish_data = false;
    std::vector<std::int32_t> can_publish_sources;  // TrackSource
    bool hidden = false;
    bool recorder = false;
    bool can_update_metadata = false;
    bool agent = false;
    bool can_subscribe_metrics = false;
    bool can_manage_agent_session = false;
    ORU_ROOM_EQ(ParticipantPermission)
};

struct ParticipantInfo {
    std::string sid;
    std::string identity;
    std::int32_t state = 0;  // ParticipantState
    // The decoder refuses the whole message when one participant lists more than max_listed_tracks
    // (64) entries here.
    std::vector<TrackInfo> tracks;
    std::string metadata;
    std::int64_t joined_at = 0;
    std::int64_t joined_at_ms = 0;
    std::string name;
    std::uint32_t version = 0;
    std::optional<ParticipantPermission> permission;
    std::string region;
    bool is_publisher = false;
    // ParticipantKind skips 5 and 6, so a range check is not enough to validate this number;
    // from_number looks it up in the set.
    std::int32_t kind = 0;  // ParticipantKind
    // A std::map holds one value per key and iterates in key order, so the order in which the
    // attributes were received is not kept.
    StringMap attributes;
    std::int32_t disconnect_reason = 0;      // DisconnectReason
    std::vector<std::int32_t> kind_details;  // ParticipantKindDetail
    std::vector<DataTrackInfo> data_tracks;
    std::int32_t client_protocol = 0;
    std::vector<std::int32_t> capabilities;  // ClientCapability
    ORU_ROOM_EQ(ParticipantInfo)
};

// The text fields and the map are not optional, so the record cannot express the difference
// between "leave unchanged" and "set to empty".
struct UpdateParticipantMetadata {
    std::string metadata;
    std::string name;
    StringMap attributes;
    std::uint32_t request_id = 0;
    ORU_ROOM_EQ(UpdateParticipantMetadata)
};

struct Room {
    std::string sid;
    std::string name;
    std::uint32_t empty_timeout = 0;
    std::uint32_t departure_timeout = 0;
    std::uint32_t max_participants = 0;
    // Seconds-style and _ms fields are stored independently, here and in ParticipantInfo; setting
    // one does not update the other.
    std::int64_t creation_time = 0;
    std::int64_t creation_time_ms = 0;
    std::string turn_password;
    std::vector<Codec> enabled_codecs;
    std::string metadata;
    std::uint32_t num_participants = 0;
    std::uint32_t num_publishers = 0;
    bool active_recording = false;
    std::optional<TimedVersion> version;
    ORU_ROOM_EQ(Room)
};

struct VideoConfiguration {
    std::int32_t hardware_encoder = 0;  // ClientConfigSetting
    ORU_ROOM_EQ(VideoConfiguration)
};

struct DisabledCodecs {
    std::vector<Codec> codecs;
    std::vector<Codec> publish;
    ORU_ROOM_EQ(DisabledCodecs)
};

// The optional records distinguish a section that is missing from one present with its settings at
// 0, which is ClientConfigSetting::Unset.
struct ClientConfiguration {
    std::optional<VideoConfiguration> video;
    std::optional<VideoConfiguration> screen;
    std::int32_t resume_connection = 0;  // ClientConfigSetting
    std::optional<DisabledCodecs> disabled_codecs;
    std::int32_t force_relay = 0;  // ClientConfigSetting
    ORU_ROOM_EQ(ClientConfiguration)
};

struct ServerInfo {
    // The default 0 is ServerEdition::Standard, so an edition that was not sent reads as Standard.
    std::int32_t edition = 0;  // ServerEdition
    std::string version;
    std::int32_t protocol = 0;
    std::string region;
    std::string node_id;
    std::string debug_info;
    std::int32_t agent_protocol = 0;
    ORU_ROOM_EQ(ServerInfo)
};

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    ORU_ROOM_EQ(IceServer)
};

// Room and participant are optional even in an answer that decoded well, so test them before use.
// The limits of codec.hpp work together: 10,000 participants with 64 tracks each would be 640,000
// tracks, which leaves about 104 bytes per track in the 64 MiB budget. A TrackInfo is larger than
// that on 64-bit platforms, so such a message is refused on bytes although both counts are
// allowed.
struct JoinResponse {
    std::optional<Room> room;
    std::optional<ParticipantInfo> participant;
    std::vector<ParticipantInfo> other_participants;
    std::string server_version;
    std::vector<IceServer> ice_servers;
    bool subscriber_primary = false;
    std::string alternative_url;
    std::optional<ClientConfiguration> client_configuration;
    std::string server_region;
    std::int32_t ping_timeout = 0;
    std::int32_t ping_interval = 0;
    std::optional<ServerInfo> server_info;
    Bytes sif_trailer;
    std::vector<Codec> enabled_publish_codecs;
    bool fast_publish = false;
    ORU_ROOM_EQ(JoinResponse)
};

// Brings no participants and no room of its own, unlike JoinResponse, so whoever handles it has to
// keep what it already knows of them.
struct ReconnectResponse {
    std::vector<IceServer> ice_servers;
    std::optional<ClientConfiguration> client_configuration;
    std::optional<ServerInfo> server_info;
    std::uint32_t last_message_seq = 0;
    ORU_ROOM_EQ(ReconnectResponse)
};

// Repeats the room and participant fields of JoinResponse and adds a token, but has no ICE servers
// or client configuration.
struct RoomMovedResponse {
    std::optional<Room> room;
    std::string token;
    std::optional<ParticipantInfo> participant;
    std::vector<ParticipantInfo> other_participants;
    ORU_ROOM_EQ(RoomMovedResponse)
};

struct SignalClientInfo {
    std::int32_t sdk = 0;
    std::string version;
    std::int32_t protocol = 0;
    std::string os;
    std::string os_version;
    std::string device_model;
    std::string text_7;
    std::string text_8;
    std::string text_9;
    std::string text_10;
    std::string other_sdks;
    std::int32_t client_protocol = 0;
    std::vector<std::int32_t> capabilities;  // ClientCapability
    ORU_ROOM_EQ(SignalClientInfo)
};

struct SignalConnectionSettings {
    bool auto_subscribe = false;
    bool adaptive_stream = false;
    // An optional flag has three states: absent, false and true. A plain test of the optional asks
    // whether it is present, so read the value with value_or or after a check; the plain bool
    // fields beside it have only two states.
    std::optional<bool> option_3;
    bool flag_4 = false;
    std::optional<bool> option_5;
    ORU_ROOM_EQ(SignalConnectionSettings)
};

// The request-side counterpart of SimulcastCodecInfo: it names the codec in "codec" where that one
// uses mime_type, and has no mid or sdp_cid.
struct SimulcastCodec {
    std::string codec;
    std::string cid;
    std::vector<VideoLayer> layers;
    std::int32_t video_layer_mode = 0;  // VideoLayerMode
    ORU_ROOM_EQ(SimulcastCodec)
};

// The cid is also a field of TrackPublishedResponse, whereas the request has no request_id, so the
// cid is what an answer can be matched by.
struct AddTrackRequest {
    std::string cid;
    std::string name;
    std::int32_t type = 0;  // TrackType
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool muted = false;
    bool disable_dtx = false;
    std::int32_t source = 0;  // TrackSource
    std::vector<VideoLayer> layers;
    std::vector<SimulcastCodec> simulcast_codecs;
    std::string sid;
    bool stereo = false;
    bool disable_red = false;
    std::int32_t encryption = 0;  // EncryptionType
    std::string stream;
    std::int32_t backup_codec_policy = 0;               // BackupCodecPolicy
    std::vector<std::int32_t> audio_features;           // AudioTrackFeature
    std::vector<std::int32_t> packet_trailer_features;  // PacketTrailerFeature
    ORU_ROOM_EQ(AddTrackRequest)
};

struct TrackPublishedResponse {
    std::string cid;
    // May be absent even when cid is set, so test it before reading the track.
    std::optional<TrackInfo> track;
    ORU_ROOM_EQ(TrackPublishedResponse)
};

// Travels both ways: it is an alternative of SignalResponse, of SignalRequest and of
// EchoedRequest. A change to its fields affects all three.
struct MuteTrackRequest {
    std::string sid;
    bool muted = false;
    ORU_ROOM_EQ(MuteTrackRequest)
};

struct UpdateLocalAudioTrack {
    std::string track_sid;
    std::vector<std::int32_t> features;  // AudioTrackFeature
    ORU_ROOM_EQ(UpdateLocalAudioTrack)
};

struct UpdateLocalVideoTrack {
    std::string track_sid;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ORU_ROOM_EQ(UpdateLocalVideoTrack)
};

// One group of settings applies to all the listed tracks; tracks that need different settings need
// separate messages.
struct UpdateTrackSettings {
    std::vector<std::string> track_sids;
    bool disabled = false;
    std::int32_t quality = 0;  // VideoQuality
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t priority = 0;
    ORU_ROOM_EQ(UpdateTrackSettings)
};

struct PublishDataTrackRequest {
    std::uint32_t pub_handle = 0;
    std::string name;
    std::int32_t encryption = 0;  // EncryptionType
    std::optional<DataTrackFrameEncoding> frame_encoding;
    std::optional<DataTrackSchemaId> schema;
    ORU_ROOM_EQ(PublishDataTrackRequest)
};

struct PublishDataTrackResponse {
    std::optional<DataTrackInfo> info;
    ORU_ROOM_EQ(PublishDataTrackResponse)
};

// Identical in shape to PublishDataTrackResponse but a distinct type, which lets the two be told
// apart by type as well as by index in SignalResponseMessage.
struct UnpublishDataTrackResponse {
    std::optional<DataTrackInfo> info;
    ORU_ROOM_EQ(UnpublishDataTrackResponse)
};

struct UnpublishDataTrackRequest {
    std::uint32_t pub_handle = 0;
    ORU_ROOM_EQ(UnpublishDataTrackRequest)
};

struct PublishedDataTrack {
    std::string publisher_identity;
    std::string publisher_sid;
    std::string track_sid;
    ORU_ROOM_EQ(PublishedDataTrack)
};

// With Update::options being optional as well, a reader meets three cases: no options, options
// without a target, and a target that may be 0.
struct DataTrackSubscriptionOptions {
    std::optional<std::uint32_t> target_fps;
    ORU_ROOM_EQ(DataTrackSubscriptionOptions)
};

// One entry of UpdateDataSubscription.
struct Update {
    std::string track_sid;
    // Each entry has its own flag, so one UpdateDataSubscription can subscribe to some tracks and
    // unsubscribe from others.
    bool subscribe = false;
    std::optional<DataTrackSubscriptionOptions> options;
    ORU_ROOM_EQ(Update)
};

struct UpdateDataSubscription {
    std::vector<Update> updates;
    ORU_ROOM_EQ(UpdateDataSubscription)
};

struct DataBlobKey {
    // none, Generic (field 1), SchemaId (field 2)
    std::variant<std::monostate, std::string, DataTrackSchemaId> key;
    ORU_ROOM_EQ(DataBlobKey)
};

struct DataBlob {
    // An absent key and a present key whose variant holds nothing are different values, and they
    // compare unequal although neither names a blob.
    std::optional<DataBlobKey> key;
    Bytes contents;
    ORU_ROOM_EQ(DataBlob)
};

// Echoes a key and not the contents; request_id is the field it shares with StoreDataBlobRequest.
struct StoreDataBlobResponse {
    std::uint32_t request_id = 0;
    std::optional<DataBlobKey> key;
    ORU_ROOM_EQ(StoreDataBlobResponse)
};

struct GetDataBlobResponse {
    std::uint32_t request_id = 0;
    // Absent is not the same as a blob with empty contents, so check the optional before judging
    // by size.
    std::optional<DataBlob> blob;
    ORU_ROOM_EQ(GetDataBlobResponse)
};

struct GetDataBlobRequest {
    std::uint32_t request_id = 0;
    std::string scope;
    std::optional<DataBlobKey> key;
    ORU_ROOM_EQ(GetDataBlobRequest)
};

// The key travels inside the blob here, whereas GetDataBlobRequest has it as a field of its own
// next to the scope.
struct StoreDataBlobRequest {
    std::uint32_t request_id = 0;
    std::optional<DataBlob> blob;
    ORU_ROOM_EQ(StoreDataBlobRequest)
};

struct ParticipantTracks {
    std::string participant_sid;
    std::vector<std::string> track_sids;
    ORU_ROOM_EQ(ParticipantTracks)
};

struct UpdateSubscription {
    std::vector<std::string> track_sids;
    // A single flag covers everything the message lists, in track_sids and participant_tracks
    // alike, so mixed changes need two messages, unlike UpdateDataSubscription.
    bool subscribe = false;
    std::vector<ParticipantTracks> participant_tracks;
    ORU_ROOM_EQ(UpdateSubscription)
};

struct SubscriptionPermissionUpdate {
    std::string participant_sid;
    std::string track_sid;
    bool allowed = false;
    ORU_ROOM_EQ(SubscriptionPermissionUpdate)
};

struct SubscriptionResponse {
    std::string track_sid;
    // The default 0 is SeUnknown, which is no proof of success: the set has no value meaning "no
    // error".
    std::int32_t err = 0;  // SubscriptionError
    ORU_ROOM_EQ(SubscriptionResponse)
};

struct SubscribedQuality {
    // VideoQuality also has Off (3), so a quality entry has two fields that bear on being off:
    // this number and the enabled flag.
    std::int32_t quality = 0;  // VideoQuality
    bool enabled = false;
    ORU_ROOM_EQ(SubscribedQuality)
};

struct SubscribedCodec {
    std::string codec;
    std::vector<SubscribedQuality> qualities;
    ORU_ROOM_EQ(SubscribedCodec)
};

// Has both a flat list of qualities and one list per codec; they are decoded as separate fields
// and neither is derived from the other.
struct SubscribedQualityUpdate {
    std::string track_sid;
    std::vector<SubscribedQuality> subscribed_qualities;
    std::vector<SubscribedCodec> subscribed_codecs;
    ORU_ROOM_EQ(SubscribedQualityUpdate)
};

struct SubscribedAudioCodec {
    std::string codec;
    bool enabled = false;
    ORU_ROOM_EQ(SubscribedAudioCodec)
};

struct SubscribedAudioCodecUpdate {
    std::string track_sid;
    std::vector<SubscribedAudioCodec> subscribed_audio_codecs;
    ORU_ROOM_EQ(SubscribedAudioCodecUpdate)
};

struct ConnectionQualityInfo {
    std::string participant_sid;
    // 0 is ConnectionQualityLevel::Poor, so a missing or defaulted number reads as Poor, not as
    // unknown.
    std::int32_t quality = 0;  // ConnectionQualityLevel
    float score = 0;
    ORU_ROOM_EQ(ConnectionQualityInfo)
};

struct StreamStateInfo {
    std::string participant_sid;
    std::string track_sid;
    std::int32_t state = 0;  // StreamState
    ORU_ROOM_EQ(StreamStateInfo)
};

struct RoomUpdate {
    std::optional<Room> room;
    ORU_ROOM_EQ(RoomUpdate)
};

// The same type serves offers and answers in both envelopes, so the variant index, not the type,
// says which one it is.
struct SessionDescription {
    std::string type;
    std::string sdp;
    std::uint32_t id = 0;
    StringMap mid_to_track_id;
    ORU_ROOM_EQ(SessionDescription)
};

struct TrickleRequest {
    std::string candidate_init;
    // 0 is SignalTarget::Publisher, so a candidate for the subscriber transport must set 1
    // explicitly.
    std::int32_t target = 0;  // SignalTarget
    bool final = false;
    ORU_ROOM_EQ(TrickleRequest)
};

struct RegionInfo {
    std::string region;
    std::string url;
    std::int64_t distance = 0;
    ORU_ROOM_EQ(RegionInfo)
};

struct RegionSettings {
    std::vector<RegionInfo> regions;
    ORU_ROOM_EQ(RegionSettings)
};

struct LeaveRequest {
    // Nothing ties this flag to action: a record with can_reconnect true and action left at 0
    // still reads as Disconnect.
    bool can_reconnect = false;
    std::int32_t reason = 0;  // DisconnectReason
    std::int32_t action = 0;  // LeaveRequestAction
    // Optional and itself a list, so "no settings" and "settings with no regions" are separate
    // cases.
    std::optional<RegionSettings> regions;
    ORU_ROOM_EQ(LeaveRequest)
};

// In SignalResponse this record sits at index PongResp (19); the constant named Pong (17) selects
// a bare 64-bit number.
struct Pong {
    std::int64_t last_ping_timestamp = 0;
    std::int64_t timestamp = 0;
    ORU_ROOM_EQ(Pong)
};

struct MediaSectionsRequirement {
    std::uint32_t num_audios = 0;
    std::uint32_t num_videos = 0;
    ORU_ROOM_EQ(MediaSectionsRequirement)
};

struct DataChannelInfo {
    std::string label;
    std::uint32_t id = 0;
    std::int32_t target = 0;  // SignalTarget
    ORU_ROOM_EQ(DataChannelInfo)
};

struct DataChannelReceiveState {
    std::string publisher_sid;
    std::uint32_t last_seq = 0;
    ORU_ROOM_EQ(DataChannelReceiveState)
};

// Sent by the client, yet built largely from records that the server answers with:
// TrackPublishedResponse and PublishDataTrackResponse are stored here as they were received or
// rebuilt. Offer and answer are independent optionals, so either can be left out.
struct SyncState {
    std::optional<SessionDescription> answer;
    std::optional<UpdateSubscription> subscription;
    std::vector<TrackPublishedResponse> publish_tracks;
    std::vector<DataChannelInfo> data_channels;
    std::optional<SessionDescription> offer;
    std::vector<std::string> track_sids_disabled;
    std::vector<DataChannelReceiveState> datachannel_receive_states;
    std::vector<PublishDataTrackResponse> publish_data_tracks;
    std::optional<UpdateDataSubscription> data_subscription;
    ORU_ROOM_EQ(SyncState)
};

// The list falls under max_listed_participants: with 10,001 entries the message is refused as a
// whole and no partial update is delivered.
struct ParticipantUpdate {
    std::vector<ParticipantInfo> participants;
    ORU_ROOM_EQ(ParticipantUpdate)
};

struct SpeakersChanged {
    std::vector<SpeakerInfo> speakers;
    ORU_ROOM_EQ(SpeakersChanged)
};

struct ConnectionQualityUpdate {
    std::vector<ConnectionQualityInfo> updates;
    ORU_ROOM_EQ(ConnectionQualityUpdate)
};

struct StreamStateUpdate {
    std::vector<StreamStateInfo> stream_states;
    ORU_ROOM_EQ(StreamStateUpdate)
};

struct TrackSubscribed {
    std::string track_sid;
    ORU_ROOM_EQ(TrackSubscribed)
};

struct TrackUnpublishedResponse {
    std::string track_sid;
    ORU_ROOM_EQ(TrackUnpublishedResponse)
};

struct DataTrackSubscriberHandles {
    // Keyed by a number that occurs once per map; its entries count towards the decoder's memory
    // budget just as list elements do.
    std::map<std::uint32_t, PublishedDataTrack> sub_handles;
    ORU_ROOM_EQ(DataTrackSubscriberHandles)
};

// The echoed request of a RequestResponse; index constants in request_variant.
using EchoedRequest =
    std::variant<std::monostate, TrickleRequest, AddTrackRequest, MuteTrackRequest, UpdateParticipantMetadata,
                 UpdateLocalAudioTrack, UpdateLocalVideoTrack, PublishDataTrackRequest, UnpublishDataTrackRequest>;

struct RequestResponse {
    std::uint32_t request_id = 0;
    // 0 is Ok, so typed_or_default would turn an undefined number such as 12 into a success. Use
    // from_number where an unknown reason must not pass as Ok.
    std::int32_t reason = 0;  // RequestResponseReason
    std::string message;
    // Of the requests that can be echoed, only UpdateParticipantMetadata has a request_id of its
    // own; for the others this copy shows what was answered. It is at index 0 when nothing was
    // echoed.
    EchoedRequest request;
    ORU_ROOM_EQ(RequestResponse)
};

// The message of a SignalResponse. Offer and Answer share a type, so variants are
// told apart by index: the constants of namespace signal_response.
using SignalResponseMessage =
    std::variant<std::monostate, JoinResponse, SessionDescription, SessionDescription, TrickleRequest,
                 ParticipantUpdate, TrackPublishedResponse, LeaveRequest, MuteTrackRequest, SpeakersChanged, RoomUpdate,
                 ConnectionQualityUpdate, StreamStateUpdate, SubscribedQualityUpdate, SubscriptionPermissionUpdate,
                 std::string, TrackUnpublishedResponse, std::int64_t, ReconnectResponse, Pong, SubscriptionResponse,
                 RequestResponse, TrackSubscribed, RoomMovedResponse, MediaSectionsRequirement,
                 SubscribedAudioCodecUpdate, PublishDataTrackResponse, UnpublishDataTrackResponse,
                 DataTrackSubscriberHandles, StoreDataBlobResponse, GetDataBlobResponse>;

namespace signal_response {
// Each constant is the position of its alternative in SignalResponseMessage, from 1 as index 0
// means no message, up to GetDataBlobResponse at 30. Inserting an alternative in one list only
// shifts the meaning of all that follow. The two session descriptions are at 2 and 3, so they must
// be read with std::get<signal_response::Answer> and set with emplace by index; access by type
// does not compile. Some names match records they do not hold: Update (5) selects a
// ParticipantUpdate.
enum : std::size_t {
    Join = 1,
    Answer,
    Offer,
    Trickle,
    Update,
    TrackPublished,
    Leave,
    Mute,
    SpeakersChanged,
    RoomUpdate,
    ConnectionQuality,
    StreamStateUpdate,
    SubscribedQualityUpdate,
    SubscriptionPermissionUpdate,
    RefreshToken,
    TrackUnpublished,
    Pong,
    Reconnect,
    PongResp,
    SubscriptionResponse,
    RequestResponse,
    TrackSubscribed,
    RoomMoved,
    MediaSectionsRequirement,
    SubscribedAudioCodecUpdate,
    PublishDataTrackResponse,
    UnpublishDataTrackResponse,
    DataTrackSubscriberHandles,
    StoreDataBlobResponse,
    GetDataBlobResponse
};
}  // namespace signal_response

// A default-built envelope is at index 0, for which message_kind gives "None"; handlers need a
// branch for it.
struct SignalResponse {
    SignalResponseMessage message;
    ORU_ROOM_EQ(SignalResponse)
};

struct UpdateVideoLayers {
    std::string track_sid;
    std::vector<VideoLayer> layers;
    ORU_ROOM_EQ(UpdateVideoLayers)
};

struct TrackPermission {
    std::string participant_sid;
    // The type allows this flag together with a non-empty track_sids, so a builder should decide
    // on one of the two.
    bool all_tracks = false;
    std::vector<std::string> track_sids;
    std::string participant_identity;
    ORU_ROOM_EQ(TrackPermission)
};

struct SubscriptionPermission {
    bool all_participants = false;
    std::vector<TrackPermission> track_permissions;
    ORU_ROOM_EQ(SubscriptionPermission)
};

// Nine test scenarios, told apart by index (constants of namespace simulate_scenario).
using Scenario =
    std::variant<std::monostate, std::int32_t, bool, bool, bool, std::int32_t, std::int64_t, bool, bool, bool>;

namespace simulate_scenario {
// Bool occurs at six positions and the 32-bit number at 1 and 5, so a scenario is set with emplace
// by index. Scenario5 takes a ScenarioOption number; Scenario6 is the one 64-bit alternative.
enum : std::size_t {
    Scenario1 = 1,
    Scenario2,
    Scenario3,
    Scenario4,
    Scenario5,
    Scenario6,
    Scenario7,
    Scenario8,
    Scenario9
};
}  // namespace simulate_scenario

struct SimulateScenario {
    Scenario scenario;
    ORU_ROOM_EQ(SimulateScenario)
};

// Index PingReq (15) holds this record, while Ping (13) holds a bare 64-bit number.
struct PingRequest {
    std::int64_t timestamp = 0;
    std::int64_t rtt = 0;
    ORU_ROOM_EQ(PingRequest)
};

using SignalRequestMessage =
    std::variant<std::monostate, SessionDescription, SessionDescription, TrickleRequest, AddTrackRequest,
                 MuteTrackRequest, UpdateSubscription, UpdateTrackSettings, LeaveRequest, UpdateVideoLayers,
                 SubscriptionPermission, SyncState, SimulateScenario, std::int64_t, UpdateParticipantMetadata,
                 PingRequest, UpdateLocalAudioTrack, UpdateLocalVideoTrack, PublishDataTrackRequest,
                 UnpublishDataTrackRequest, UpdateDataSubscription, StoreDataBlobRequest, GetDataBlobRequest>;

namespace signal_request {
// Positions in SignalRequestMessage, 1 to 22. They are not interchangeable with signal_response:
// Offer comes first here at 1 and is 3 there, and Trickle is 3 here but 4 there, so always qualify
// the constant with the namespace of the envelope at hand.
enum : std::size_t {
    Offer = 1,
    Answer,
    Trickle,
    AddTrack,
    Mute,
    Subscription,
    TrackSetting,
    Leave,
    UpdateLayers,
    SubscriptionPermission,
    SyncState,
    Simulate,
    Ping,
    UpdateMetadata,
    PingReq,
    UpdateAudioTrack,
    UpdateVideoTrack,
    PublishDataTrack,
    UnpublishDataTrack,
    UpdateDataSubscription,
    StoreDataBlob,
    GetDataBlob
};
}  // namespace signal_request

// Fill the message by index for Offer and Answer, for example
// message.emplace<signal_request::Offer>(sd), since both have the same type.
struct SignalRequest {
    SignalRequestMessage message;
    ORU_ROOM_EQ(SignalRequest)
};

#undef ORU_ROOM_EQ

// ---- Envelopes ------------------------------------------------------------------

[[nodiscard]] std::expected<SignalResponse, DecodeError> decode_SignalResponse(std::span<const std::uint8_t> bytes);
// The same with what the message's lists and maps took in memory beyond its wire
// bytes: an empty record is two bytes on the wire and hundreds decoded, so a reader
// that bounds what it queues weighs a message by both.
struct MeasuredSignalResponse {
    // Owned by the result, so it can be moved out; list_bytes describes it as decoded and does not
    // follow later changes.
    SignalResponse response;
    std::size_t list_bytes = 0;
};
// The wire size is not part of the result, so the caller adds bytes.size() to list_bytes: a
// 2,000-byte message with list_bytes of 50,000 weighs 52,000. On failure only the error comes
// back, without a measure.
[[nodiscard]] std::expected<MeasuredSignalResponse, DecodeError> decode_SignalResponse_measured(
    std::span<const std::uint8_t> bytes);
// Which awaited answer (signal_response::Join or Reconnect; 0 for neither) a message
// that failed to decode with `error` was: the variant whose field the decoder was
// reading when it stopped, 0 when it stopped between the message's own fields. A bad
// length inside a join answer leaves bytes that may name another variant further on;
// the decoder never reached them.
[[nodiscard]] std::size_t signal_response_refused_answer(const DecodeError& error);
// Reads the request by reference, so the caller keeps it and can encode it again, unlike
// encode_DataPacket, which takes its packet by value.
Bytes encode_SignalRequest(const SignalRequest& request);
std::size_t signal_request_encoded_len(const SignalRequest& request);

// ---- Typed reads of enumerated fields (the set's 0 value for an undefined number) ----

DisconnectReason leave_request_reason(const LeaveRequest& request);
// A number outside 0 to 2 reads as Disconnect, so an action this set does not define ends in the
// most final of the three.
LeaveRequestAction leave_request_action(const LeaveRequest& request);
// A number other than 0 or 1 reads as Publisher.
SignalTarget trickle_target(const TrickleRequest& request);
DisconnectReason participant_disconnect_reason(const ParticipantInfo& info);
// An undefined state reads as Joining, which a caller cannot tell from a real 0 without looking at
// the raw field.
ParticipantState participant_state(const ParticipantInfo& info);
// The gaps 5 and 6 read as Standard, like any other number outside the set.
ParticipantKind participant_kind(const ParticipantInfo& info);

// ---- Pieces for the join request of the signalling client -------------------------

// Appends an unsigned 64-bit varint.
void encode_varint(std::uint64_t value, Bytes& out);
// The encoded length of a map<string, string> field with that field number.
std::size_t string_map_encoded_len(std::uint32_t field_number, const StringMap& map);
// Each as a length-delimited field with that number: key, exact length, body.
void encode_signal_client_info(std::uint32_t field_number, const SignalClientInfo& info, Bytes& out);
// With field number 2 and a body of 5 bytes this appends 0x12 (2 shifted left by 3, plus wire type
// 2), 0x05 and the body, 7 bytes in all. The caller picks the number, and with it the meaning the
// receiver gives the description.
void encode_session_description(std::uint32_t field_number, const SessionDescription& sd, Bytes& out);
void encode_add_track_request(std::uint32_t field_number, const AddTrackRequest& request, Bytes& out);
void encode_sync_state(std::uint32_t field_number, const SyncState& state, Bytes& out);
// The body of a SignalConnectionSettings.
void encode_signal_connection_settings(const SignalConnectionSettings& settings, Bytes& out);
// The body function writes no key or length, so a caller that nests the settings in another record
// writes those first, using this value as the length.
std::size_t signal_connection_settings_encoded_len(const SignalConnectionSettings& settings);

}  // namespace oru::room::proto
