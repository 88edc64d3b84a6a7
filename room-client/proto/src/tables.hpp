#pragma once

// One table per record: its protobuf message name and its fields in declaration order
// (the order of writing and of the text form), each with its number and its name as
// decode errors and text forms spell it. Nested records come before their holders.

#include "engine.hpp"
#include "oru/room/proto/records.hpp"

namespace oru::room::proto::detail {

#define ORU_SCHEMA(R, ...)                                           \
    template <>                                                      \
    struct Schema<R> {                                               \
        using Rec = R;                                               \
        static constexpr std::string_view name = #R;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };

// A field whose name is its member's name.
#define P(K, m, no) plain<&Rec::m, K>(no, #m)
#define PN(K, m, no, text) plain<&Rec::m, K>(no, text)
#define MASKED(K, m, no) plain<&Rec::m, K>(no, #m, true)
#define OPT(K, m, no) optional<&Rec::m, K>(no, #m)
#define MSG(T, m, no) optional<&Rec::m, KMsg<T>>(no, #m)
#define REP(K, m, no) repeated<&Rec::m, K>(no, #m)
#define REPM(T, m, no) repeated<&Rec::m, KMsg<T>>(no, #m)
#define REPM_AT_MOST(T, m, no, max) repeated_at_most<&Rec::m, KMsg<T>>(no, #m, max)
#define STRMAP(m, no) map<&Rec::m, KString, KString>(no, #m)
#define E(Set) KEnum<Set##_desc>

// ---- Data packets ----------------------------------------------------------------

ORU_SCHEMA(Timestamp, P(KInt64, seconds, 1), P(KInt32, nanos, 2))

ORU_SCHEMA(UserPacket, P(KString, participant_sid, 1), P(KBytes, payload, 2), REP(KString, destination_sids, 3),
           OPT(KString, topic, 4), P(KString, participant_identity, 5), REP(KString, destination_identities, 6),
           OPT(KString, id, 8), OPT(KUInt64, start_time, 9), OPT(KUInt64, end_time, 10), P(KBytes, nonce, 11))

ORU_SCHEMA(ChatMessage, P(KString, id, 1), P(KInt64, timestamp, 2), OPT(KInt64, edit_timestamp, 3),
           P(KString, message, 4), P(KBool, deleted, 5), P(KBool, generated, 6))

ORU_SCHEMA(RpcRequest, P(KString, id, 1), P(KString, method, 2), P(KString, payload, 3),
           P(KUInt32, response_timeout_ms, 4), P(KUInt32, version, 5), P(KBytes, compressed_payload, 6))

ORU_SCHEMA(RpcAck, P(KString, request_id, 1))

ORU_SCHEMA(RpcError, P(KUInt32, code, 1), P(KString, message, 2), P(KString, data, 3))

ORU_SCHEMA(RpcResponse, P(KString, request_id, 1),
           oneof<&Rec::value>("value", Alt<2, KString>{"Payload"}, Alt<3, KMsg<RpcError>>{"Error"},
                              Alt<4, KBytes>{"CompressedPayload"}))

ORU_SCHEMA(SipDtmf, P(KUInt32, code, 3), P(KString, digit, 4))

ORU_SCHEMA(SpeakerInfo, P(KString, sid, 1), P(KFloat, level, 2), P(KBool, active, 3))

ORU_SCHEMA(ActiveSpeakerUpdate, REPM(SpeakerInfo, speakers, 1))

ORU_SCHEMA(TextHeader, P(E(TextStreamOperationType), operation_type, 1), P(KInt32, version, 2),
           P(KString, reply_to_stream_id, 3), REP(KString, attached_stream_ids, 4), P(KBool, generated, 5))

ORU_SCHEMA(ByteHeader, P(KString, name, 1))

ORU_SCHEMA(Header, P(KString, stream_id, 1), P(KInt64, timestamp, 2), P(KString, topic, 3), P(KString, mime_type, 4),
           OPT(KUInt64, total_length, 5), P(E(EncryptionType), encryption_type, 7), STRMAP(attributes, 8),
           oneof<&Rec::content_header>("content_header", Alt<9, KMsg<TextHeader>>{"TextHeader"},
                                       Alt<10, KMsg<ByteHeader>>{"ByteHeader"}),
           OPT(KBytes, inline_content, 11), P(E(DataStreamCompression), compression, 12))

ORU_SCHEMA(Chunk, P(KString, stream_id, 1), P(KUInt64, chunk_index, 2), P(KBytes, content, 3), P(KInt32, version, 4),
           OPT(KBytes, iv, 5))

ORU_SCHEMA(Trailer, P(KString, stream_id, 1), P(KString, reason, 2), STRMAP(attributes, 3))

ORU_SCHEMA(TranscriptionSegment, P(KString, id, 1), P(KString, text, 2), P(KUInt64, start_time, 3),
           P(KUInt64, end_time, 4), PN(KBool, final, 5, "r#final"), P(KString, language, 6))

ORU_SCHEMA(Transcription, P(KString, transcribed_participant_identity, 2), P(KString, track_id, 3),
           REPM(TranscriptionSegment, segments, 4))

ORU_SCHEMA(MetricSample, P(KInt64, timestamp_ms, 1), MSG(Timestamp, normalized_timestamp, 2), P(KFloat, value, 3))

ORU_SCHEMA(TimeSeriesMetric, P(KUInt32, label, 1), P(KUInt32, participant_identity, 2), P(KUInt32, track_sid, 3),
           REPM(MetricSample, samples, 4), P(KUInt32, rid, 5))

ORU_SCHEMA(EventMetric, P(KUInt32, label, 1), P(KUInt32, participant_identity, 2), P(KUInt32, track_sid, 3),
           P(KInt64, start_timestamp_ms, 4), OPT(KInt64, end_timestamp_ms, 5),
           MSG(Timestamp, normalized_start_timestamp, 6), MSG(Timestamp, normalized_end_timestamp, 7),
           P(KString, metadata, 8), P(KUInt32, rid, 9))

ORU_SCHEMA(MetricsBatch, P(KInt64, timestamp_ms, 1), MSG(Timestamp, normalized_timestamp, 2), REP(KString, str_data, 3),
           REPM(TimeSeriesMetric, time_series, 4), REPM(EventMetric, events, 5))

ORU_SCHEMA(EncryptedPacket, P(E(EncryptionType), encryption_type, 1), P(KBytes, iv, 2), P(KUInt32, key_index, 3),
           P(KBytes, encrypted_value, 4))

// The oneof is declared right after `kind`: it is written there whichever member it holds.
ORU_SCHEMA(DataPacket, P(KInt32, kind, 1),
           oneof<&Rec::value>("value", Alt<2, KMsg<UserPacket>>{"UserPacket"},
                              Alt<3, KMsg<ActiveSpeakerUpdate>>{"ActiveSpeakerUpdate"},
                              Alt<6, KMsg<SipDtmf>>{"SipDtmf"}, Alt<7, KMsg<Transcription>>{"Transcription"},
                              Alt<8, KMsg<MetricsBatch>>{"MetricsBatch"}, Alt<9, KMsg<ChatMessage>>{"ChatMessage"},
                              Alt<10, KMsg<RpcRequest>>{"RpcRequest"}, Alt<11, KMsg<RpcAck>>{"RpcAck"},
                              Alt<12, KMsg<RpcResponse>>{"RpcResponse"}, Alt<13, KMsg<Header>>{"Header"},
                              Alt<14, KMsg<Chunk>>{"Chunk"}, Alt<15, KMsg<Trailer>>{"Trailer"},
                              Alt<18, KMsg<EncryptedPacket>>{"EncryptedPacket"}),
           P(KString, participant_identity, 4), REP(KString, destination_identities, 5), P(KUInt32, sequence, 16),
           P(KString, participant_sid, 17))

ORU_SCHEMA(EncryptedPacketPayload,
           oneof<&Rec::value>("value", Alt<1, KMsg<UserPacket>>{"UserPacket"}, Alt<3, KMsg<ChatMessage>>{"ChatMessage"},
                              Alt<4, KMsg<RpcRequest>>{"RpcRequest"}, Alt<5, KMsg<RpcAck>>{"RpcAck"},
                              Alt<6, KMsg<RpcResponse>>{"RpcResponse"}, Alt<7, KMsg<Header>>{"Header"},
                              Alt<8, KMsg<Chunk>>{"Chunk"}, Alt<9, KMsg<Trailer>>{"Trailer"}))

// ---- Participants, tracks and the room ---------------------------------------------

ORU_SCHEMA(Codec, P(KString, mime, 1), P(KString, fmtp_line, 2))

ORU_SCHEMA(TimedVersion, P(KInt64, unix_micro, 1), P(KInt32, ticks, 2))

ORU_SCHEMA(VideoLayer, P(E(VideoQuality), quality, 1), P(KUInt32, width, 2), P(KUInt32, height, 3),
           P(KUInt32, bitrate, 4), P(KUInt32, ssrc, 5), P(KInt32, spatial_layer, 6), P(KString, rid, 7),
           P(KUInt32, repair_ssrc, 8))

ORU_SCHEMA(SimulcastCodecInfo, P(KString, mime_type, 1), P(KString, mid, 2), P(KString, cid, 3),
           REPM(VideoLayer, layers, 4), P(E(VideoLayerMode), video_layer_mode, 5), P(KString, sdp_cid, 6))

ORU_SCHEMA(TrackInfo, P(KString, sid, 1), PN(E(TrackType), type, 2, "r#type"), P(KString, name, 3), P(KBool, muted, 4),
           P(KUInt32, width, 5), P(KUInt32, height, 6), P(KBool, simulcast, 7), P(KBool, disable_dtx, 8),
           P(E(TrackSource), source, 9), REPM(VideoLayer, layers, 10), P(KString, mime_type, 11), P(KString, mid, 12),
           REPM(SimulcastCodecInfo, codecs, 13), P(KBool, stereo, 14), P(KBool, disable_red, 15),
           P(E(EncryptionType), encryption, 16), P(KString, stream, 17), MSG(TimedVersion, version, 18),
           REP(E(AudioTrackFeature), audio_features, 19), P(E(BackupCodecPolicy), backup_codec_policy, 20),
           REP(E(PacketTrailerFeature), packet_trailer_features, 21))

ORU_SCHEMA(DataTrackFrameEncoding,
           oneof<&Rec::value>("value", Alt<1, E(WellKnownFrameEncoding)>{"WellKnown"}, Alt<2, KString>{"Custom"}))

ORU_SCHEMA(DataTrackSchemaEncoding,
           oneof<&Rec::value>("value", Alt<1, E(WellKnownSchemaEncoding)>{"WellKnown"}, Alt<2, KString>{"Custom"}))

ORU_SCHEMA(DataTrackSchemaId, P(KString, name, 1), MSG(DataTrackSchemaEncoding, encoding, 2))

ORU_SCHEMA(DataTrackInfo, P(KUInt32, pub_handle, 1), P(KString, sid, 2), P(KString, name, 3),
           P(E(EncryptionType), encryption, 4), MSG(DataTrackFrameEncoding, frame_encoding, 5),
           MSG(DataTrackSchemaId, schema, 6))

ORU_SCHEMA(ParticipantPermission, P(KBool, can_subscribe, 1), P(KBool, can_publish, 2), P(KBool, can_publish_data, 3),
           REP(E(TrackSource), can_publish_sources, 9), P(KBool, hidden, 7), P(KBool, recorder, 8),
           P(KBool, can_update_metadata, 10), P(KBool, agent, 11), P(KBool, can_subscribe_metrics, 12),
           P(KBool, can_manage_agent_session, 13))

ORU_SCHEMA(ParticipantInfo, P(KString, sid, 1), P(KString, identity, 2), P(E(ParticipantState), state, 3),
           REPM_AT_MOST(TrackInfo, tracks, 4, max_listed_tracks), P(KString, metadata, 5), P(KInt64, joined_at, 6),
           P(KInt64, joined_at_ms, 17), P(KString, name, 9), P(KUInt32, version, 10),
           MSG(ParticipantPermission, permission, 11), P(KString, region, 12), P(KBool, is_publisher, 13),
           P(E(ParticipantKind), kind, 14), STRMAP(attributes, 15), P(E(DisconnectReason), disconnect_reason, 16),
           REP(E(ParticipantKindDetail), kind_details, 18), REPM(DataTrackInfo, data_tracks, 19),
           P(KInt32, client_protocol, 20), REP(E(ClientCapability), capabilities, 21))

ORU_SCHEMA(UpdateParticipantMetadata, P(KString, metadata, 1), P(KString, name, 2), STRMAP(attributes, 3),
           P(KUInt32, request_id, 4))

ORU_SCHEMA(Room, P(KString, sid, 1), P(KString, name, 2), P(KUInt32, empty_timeout, 3),
           P(KUInt32, departure_timeout, 14), P(KUInt32, max_participants, 4), P(KInt64, creation_time, 5),
           P(KInt64, creation_time_ms, 15), MASKED(KString, turn_password, 6), REPM(Codec, enabled_codecs, 7),
           P(KString, metadata, 8), P(KUInt32, num_participants, 9), P(KUInt32, num_publishers, 11),
           P(KBool, active_recording, 10), MSG(TimedVersion, version, 13))

// ---- Join, reconnect and server -----------------------------------------------------

ORU_SCHEMA(VideoConfiguration, P(E(ClientConfigSetting), hardware_encoder, 1))

ORU_SCHEMA(DisabledCodecs, REPM(Codec, codecs, 1), REPM(Codec, publish, 2))

ORU_SCHEMA(ClientConfiguration, MSG(VideoConfiguration, video, 1), MSG(VideoConfiguration, screen, 2),
           P(E(ClientConfigSetting), resume_connection, 3), MSG(DisabledCodecs, disabled_codecs, 4),
           P(E(ClientConfigSetting), force_relay, 5))

ORU_SCHEMA(ServerInfo, P(E(ServerEdition), edition, 1), P(KString, version, 2), P(KInt32, protocol, 3),
           P(KString, region, 4), P(KString, node_id, 5), P(KString, debug_info, 6), P(KInt32, agent_protocol, 7))

ORU_SCHEMA(IceServer, REP(KString, urls, 1), P(KString, username, 2), MASKED(KString, credential, 3))

ORU_SCHEMA(JoinResponse, MSG(Room, room, 1), MSG(ParticipantInfo, participant, 2),
           REPM_AT_MOST(ParticipantInfo, other_participants, 3, max_listed_participants), P(KString, server_version, 4),
           REPM(IceServer, ice_servers, 5), P(KBool, subscriber_primary, 6), P(KString, alternative_url, 7),
           MSG(ClientConfiguration, client_configuration, 8), P(KString, server_region, 9), P(KInt32, ping_timeout, 10),
           P(KInt32, ping_interval, 11), MSG(ServerInfo, server_info, 12), P(KBytes, sif_trailer, 13),
           REPM(Codec, enabled_publish_codecs, 14), P(KBool, fast_publish, 15))

ORU_SCHEMA(ReconnectResponse, REPM(IceServer, ice_servers, 1), MSG(ClientConfiguration, client_configuration, 2),
           MSG(ServerInfo, server_info, 3), P(KUInt32, last_message_seq, 4))

ORU_SCHEMA(RoomMovedResponse, MSG(Room, room, 1), MASKED(KString, token, 2), MSG(ParticipantInfo, participant, 3),
           REPM_AT_MOST(ParticipantInfo, other_participants, 4, max_listed_participants))

ORU_SCHEMA(SignalClientInfo, P(KInt32, sdk, 1), P(KString, version, 2), P(KInt32, protocol, 3), P(KString, os, 4),
           P(KString, os_version, 5), P(KString, device_model, 6), P(KString, text_7, 7), P(KString, text_8, 8),
           P(KString, text_9, 9), P(KString, text_10, 10), P(KString, other_sdks, 11), P(KInt32, client_protocol, 12),
           REP(E(ClientCapability), capabilities, 13))

ORU_SCHEMA(SignalConnectionSettings, P(KBool, auto_subscribe, 1), P(KBool, adaptive_stream, 2), OPT(KBool, option_3, 3),
           P(KBool, flag_4, 4), OPT(KBool, option_5, 5))

// ---- Track publication ------------------------------------------------------------

ORU_SCHEMA(SimulcastCodec, P(KString, codec, 1), P(KString, cid, 2), REPM(VideoLayer, layers, 4),
           P(E(VideoLayerMode), video_layer_mode, 5))

ORU_SCHEMA(AddTrackRequest, P(KString, cid, 1), P(KString, name, 2), PN(E(TrackType), type, 3, "r#type"),
           P(KUInt32, width, 4), P(KUInt32, height, 5), P(KBool, muted, 6), P(KBool, disable_dtx, 7),
           P(E(TrackSource), source, 8), REPM(VideoLayer, layers, 9), REPM(SimulcastCodec, simulcast_codecs, 10),
           P(KString, sid, 11), P(KBool, stereo, 12), P(KBool, disable_red, 13), P(E(EncryptionType), encryption, 14),
           P(KString, stream, 15), P(E(BackupCodecPolicy), backup_codec_policy, 16),
           REP(E(AudioTrackFeature), audio_features, 17), REP(E(PacketTrailerFeature), packet_trailer_features, 18))

ORU_SCHEMA(TrackPublishedResponse, P(KString, cid, 1), MSG(TrackInfo, track, 2))

ORU_SCHEMA(MuteTrackRequest, P(KString, sid, 1), P(KBool, muted, 2))

ORU_SCHEMA(UpdateLocalAudioTrack, P(KString, track_sid, 1), REP(E(AudioTrackFeature), features, 2))

ORU_SCHEMA(UpdateLocalVideoTrack, P(KString, track_sid, 1), P(KUInt32, width, 2), P(KUInt32, height, 3))

ORU_SCHEMA(UpdateTrackSettings, REP(KString, track_sids, 1), P(KBool, disabled, 3), P(E(VideoQuality), quality, 4),
           P(KUInt32, width, 5), P(KUInt32, height, 6), P(KUInt32, fps, 7), P(KUInt32, priority, 8))

// ---- Data tracks and blobs ----------------------------------------------------------

ORU_SCHEMA(PublishDataTrackRequest, P(KUInt32, pub_handle, 1), P(KString, name, 2), P(E(EncryptionType), encryption, 3),
           MSG(DataTrackFrameEncoding, frame_encoding, 4), MSG(DataTrackSchemaId, schema, 5))

ORU_SCHEMA(PublishDataTrackResponse, MSG(DataTrackInfo, info, 1))
ORU_SCHEMA(UnpublishDataTrackResponse, MSG(DataTrackInfo, info, 1))
ORU_SCHEMA(UnpublishDataTrackRequest, P(KUInt32, pub_handle, 1))

ORU_SCHEMA(PublishedDataTrack, P(KString, publisher_identity, 1), P(KString, publisher_sid, 2),
           P(KString, track_sid, 3))

ORU_SCHEMA(DataTrackSubscriptionOptions, OPT(KUInt32, target_fps, 1))

ORU_SCHEMA(Update, P(KString, track_sid, 1), P(KBool, subscribe, 2), MSG(DataTrackSubscriptionOptions, options, 3))

ORU_SCHEMA(UpdateDataSubscription, REPM(Update, updates, 1))

ORU_SCHEMA(DataBlobKey,
           oneof<&Rec::key>("key", Alt<1, KString>{"Generic"}, Alt<2, KMsg<DataTrackSchemaId>>{"SchemaId"}))

ORU_SCHEMA(DataBlob, MSG(DataBlobKey, key, 1), P(KBytes, contents, 2))

ORU_SCHEMA(StoreDataBlobResponse, P(KUInt32, request_id, 1), MSG(DataBlobKey, key, 2))
ORU_SCHEMA(GetDataBlobResponse, P(KUInt32, request_id, 1), MSG(DataBlob, blob, 2))
ORU_SCHEMA(GetDataBlobRequest, P(KUInt32, request_id, 1), P(KString, scope, 2), MSG(DataBlobKey, key, 3))
ORU_SCHEMA(StoreDataBlobRequest, P(KUInt32, request_id, 1), MSG(DataBlob, blob, 2))

// ---- Subscriptions, qualities and updates -------------------------------------------

ORU_SCHEMA(ParticipantTracks, P(KString, participant_sid, 1), REP(KString, track_sids, 2))

ORU_SCHEMA(UpdateSubscription, REP(KString, track_sids, 1), P(KBool, subscribe, 2),
           REPM(ParticipantTracks, participant_tracks, 3))

ORU_SCHEMA(SubscriptionPermissionUpdate, P(KString, participant_sid, 1), P(KString, track_sid, 2), P(KBool, allowed, 3))

ORU_SCHEMA(SubscriptionResponse, P(KString, track_sid, 1), P(E(SubscriptionError), err, 2))

ORU_SCHEMA(SubscribedQuality, P(E(VideoQuality), quality, 1), P(KBool, enabled, 2))

ORU_SCHEMA(SubscribedCodec, P(KString, codec, 1), REPM(SubscribedQuality, qualities, 2))

ORU_SCHEMA(SubscribedQualityUpdate, P(KString, track_sid, 1), REPM(SubscribedQuality, subscribed_qualities, 2),
           REPM(SubscribedCodec, subscribed_codecs, 3))

ORU_SCHEMA(SubscribedAudioCodec, P(KString, codec, 1), P(KBool, enabled, 2))

ORU_SCHEMA(SubscribedAudioCodecUpdate, P(KString, track_sid, 1), REPM(SubscribedAudioCodec, subscribed_audio_codecs, 2))

ORU_SCHEMA(ConnectionQualityInfo, P(KString, participant_sid, 1), P(E(ConnectionQualityLevel), quality, 2),
           P(KFloat, score, 3))

ORU_SCHEMA(StreamStateInfo, P(KString, participant_sid, 1), P(KString, track_sid, 2), P(E(StreamState), state, 3))

ORU_SCHEMA(RoomUpdate, MSG(Room, room, 1))

// ---- Session control ----------------------------------------------------------------

ORU_SCHEMA(SessionDescription, PN(KString, type, 1, "r#type"), P(KString, sdp, 2), P(KUInt32, id, 3),
           STRMAP(mid_to_track_id, 4))

ORU_SCHEMA(TrickleRequest, P(KString, candidate_init, 1), P(E(SignalTarget), target, 2), PN(KBool, final, 3, "r#final"))

ORU_SCHEMA(RegionInfo, P(KString, region, 1), P(KString, url, 2), P(KInt64, distance, 3))

ORU_SCHEMA(RegionSettings, REPM(RegionInfo, regions, 1))

ORU_SCHEMA(LeaveRequest, P(KBool, can_reconnect, 1), P(E(DisconnectReason), reason, 2),
           P(E(LeaveRequestAction), action, 3), MSG(RegionSettings, regions, 4))

ORU_SCHEMA(Pong, P(KInt64, last_ping_timestamp, 1), P(KInt64, timestamp, 2))

ORU_SCHEMA(MediaSectionsRequirement, P(KUInt32, num_audios, 1), P(KUInt32, num_videos, 2))

ORU_SCHEMA(DataChannelInfo, P(KString, label, 1), P(KUInt32, id, 2), P(E(SignalTarget), target, 3))

ORU_SCHEMA(DataChannelReceiveState, P(KString, publisher_sid, 1), P(KUInt32, last_seq, 2))

ORU_SCHEMA(SyncState, MSG(SessionDescription, answer, 1), MSG(UpdateSubscription, subscription, 2),
           REPM(TrackPublishedResponse, publish_tracks, 3), REPM(DataChannelInfo, data_channels, 4),
           MSG(SessionDescription, offer, 5), REP(KString, track_sids_disabled, 6),
           REPM(DataChannelReceiveState, datachannel_receive_states, 7),
           REPM(PublishDataTrackResponse, publish_data_tracks, 8), MSG(UpdateDataSubscription, data_subscription, 9))

// ---- The envelopes --------------------------------------------------------------------

ORU_SCHEMA(ParticipantUpdate, REPM_AT_MOST(ParticipantInfo, participants, 1, max_listed_participants))
// A room holds no more participants than one message may list: a server that names more
// speakers or quality entries is not describing the room.
ORU_SCHEMA(SpeakersChanged, REPM_AT_MOST(SpeakerInfo, speakers, 1, max_listed_participants))
ORU_SCHEMA(ConnectionQualityUpdate, REPM_AT_MOST(ConnectionQualityInfo, updates, 1, max_listed_participants))
ORU_SCHEMA(StreamStateUpdate, REPM(StreamStateInfo, stream_states, 1))
ORU_SCHEMA(TrackSubscribed, P(KString, track_sid, 1))
ORU_SCHEMA(TrackUnpublishedResponse, P(KString, track_sid, 1))
ORU_SCHEMA(DataTrackSubscriberHandles, (map<&Rec::sub_handles, KUInt32, KMsg<PublishedDataTrack>>(1, "sub_handles")))

ORU_SCHEMA(RequestResponse, P(KUInt32, request_id, 1), P(E(RequestResponseReason), reason, 2), P(KString, message, 3),
           oneof<&Rec::request>("request", Alt<4, KMsg<TrickleRequest>>{"Trickle"},
                                Alt<5, KMsg<AddTrackRequest>>{"AddTrack"}, Alt<6, KMsg<MuteTrackRequest>>{"Mute"},
                                Alt<7, KMsg<UpdateParticipantMetadata>>{"UpdateMetadata"},
                                Alt<8, KMsg<UpdateLocalAudioTrack>>{"UpdateAudioTrack"},
                                Alt<9, KMsg<UpdateLocalVideoTrack>>{"UpdateVideoTrack"},
                                Alt<10, KMsg<PublishDataTrackRequest>>{"PublishDataTrack"},
                                Alt<11, KMsg<UnpublishDataTrackRequest>>{"UnpublishDataTrack"}))

ORU_SCHEMA(SignalResponse,
           oneof<&Rec::message>(
               "message", Alt<1, KMsg<JoinResponse>>{"Join"}, Alt<2, KMsg<SessionDescription>>{"Answer"},
               Alt<3, KMsg<SessionDescription>>{"Offer"}, Alt<4, KMsg<TrickleRequest>>{"Trickle"},
               Alt<5, KMsg<ParticipantUpdate>>{"Update"}, Alt<6, KMsg<TrackPublishedResponse>>{"TrackPublished"},
               Alt<8, KMsg<LeaveRequest>>{"Leave"}, Alt<9, KMsg<MuteTrackRequest>>{"Mute"},
               Alt<10, KMsg<SpeakersChanged>>{"SpeakersChanged"}, Alt<11, KMsg<RoomUpdate>>{"RoomUpdate"},
               Alt<12, KMsg<ConnectionQualityUpdate>>{"ConnectionQuality"},
               Alt<13, KMsg<StreamStateUpdate>>{"StreamStateUpdate"},
               Alt<14, KMsg<SubscribedQualityUpdate>>{"SubscribedQualityUpdate"},
               Alt<15, KMsg<SubscriptionPermissionUpdate>>{"SubscriptionPermissionUpdate"},
               Alt<16, KString>{"RefreshToken", true}, Alt<17, KMsg<TrackUnpublishedResponse>>{"TrackUnpublished"},
               Alt<18, KInt64>{"Pong"}, Alt<19, KMsg<ReconnectResponse>>{"Reconnect"}, Alt<20, KMsg<Pong>>{"PongResp"},
               Alt<21, KMsg<SubscriptionResponse>>{"SubscriptionResponse"},
               Alt<22, KMsg<RequestResponse>>{"RequestResponse"}, Alt<23, KMsg<TrackSubscribed>>{"TrackSubscribed"},
               Alt<24, KMsg<RoomMovedResponse>>{"RoomMoved"},
               Alt<25, KMsg<MediaSectionsRequirement>>{"MediaSectionsRequirement"},
               Alt<26, KMsg<SubscribedAudioCodecUpdate>>{"SubscribedAudioCodecUpdate"},
               Alt<27, KMsg<PublishDataTrackResponse>>{"PublishDataTrackResponse"},
               Alt<28, KMsg<UnpublishDataTrackResponse>>{"UnpublishDataTrackResponse"},
               Alt<29, KMsg<DataTrackSubscriberHandles>>{"DataTrackSubscriberHandles"},
               Alt<30, KMsg<StoreDataBlobResponse>>{"StoreDataBlobResponse"},
               Alt<31, KMsg<GetDataBlobResponse>>{"GetDataBlobResponse"}))

ORU_SCHEMA(UpdateVideoLayers, P(KString, track_sid, 1), REPM(VideoLayer, layers, 2))

ORU_SCHEMA(TrackPermission, P(KString, participant_sid, 1), P(KBool, all_tracks, 2), REP(KString, track_sids, 3),
           P(KString, participant_identity, 4))

ORU_SCHEMA(SubscriptionPermission, P(KBool, all_participants, 1), REPM(TrackPermission, track_permissions, 2))

ORU_SCHEMA(SimulateScenario,
           oneof<&Rec::scenario>("scenario", Alt<1, KInt32>{"Scenario1"}, Alt<2, KBool>{"Scenario2"},
                                 Alt<3, KBool>{"Scenario3"}, Alt<4, KBool>{"Scenario4"},
                                 Alt<5, E(ScenarioOption)>{"Scenario5"}, Alt<6, KInt64>{"Scenario6"},
                                 Alt<7, KBool>{"Scenario7"}, Alt<8, KBool>{"Scenario8"}, Alt<9, KBool>{"Scenario9"}))

ORU_SCHEMA(PingRequest, P(KInt64, timestamp, 1), P(KInt64, rtt, 2))

ORU_SCHEMA(SignalRequest,
           oneof<&Rec::message>(
               "message", Alt<1, KMsg<SessionDescription>>{"Offer"}, Alt<2, KMsg<SessionDescription>>{"Answer"},
               Alt<3, KMsg<TrickleRequest>>{"Trickle"}, Alt<4, KMsg<AddTrackRequest>>{"AddTrack"},
               Alt<5, KMsg<MuteTrackRequest>>{"Mute"}, Alt<6, KMsg<UpdateSubscription>>{"Subscription"},
               Alt<7, KMsg<UpdateTrackSettings>>{"TrackSetting"}, Alt<8, KMsg<LeaveRequest>>{"Leave"},
               Alt<10, KMsg<UpdateVideoLayers>>{"UpdateLayers"},
               Alt<11, KMsg<SubscriptionPermission>>{"SubscriptionPermission"}, Alt<12, KMsg<SyncState>>{"SyncState"},
               Alt<13, KMsg<SimulateScenario>>{"Simulate"}, Alt<14, KInt64>{"Ping"},
               Alt<15, KMsg<UpdateParticipantMetadata>>{"UpdateMetadata"}, Alt<16, KMsg<PingRequest>>{"PingReq"},
               Alt<17, KMsg<UpdateLocalAudioTrack>>{"UpdateAudioTrack"},
               Alt<18, KMsg<UpdateLocalVideoTrack>>{"UpdateVideoTrack"},
               Alt<19, KMsg<PublishDataTrackRequest>>{"PublishDataTrack"},
               Alt<20, KMsg<UnpublishDataTrackRequest>>{"UnpublishDataTrack"},
               Alt<21, KMsg<UpdateDataSubscription>>{"UpdateDataSubscription"},
               Alt<22, KMsg<StoreDataBlobRequest>>{"StoreDataBlob"}, Alt<23, KMsg<GetDataBlobRequest>>{"GetDataBlob"}))

#undef P
#undef PN
#undef MASKED
#undef OPT
#undef MSG
#undef REP
#undef REPM
#undef STRMAP
#undef E
#undef ORU_SCHEMA

}  // namespace oru::room::proto::detail
