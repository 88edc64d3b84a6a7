/*
 * Two lists of record names that a caller expands by passing its own macro: X is applied once to
 * each name, so one edit here reaches each place that expands the list. The names are bare tokens
 * and nothing is included, so the types must already be declared and in scope where a list is
 * expanded. A record that the lists omit is passed over by each expansion, which for an explicit
 * instantiation shows up only as a link error at the first use elsewhere.
 */
#pragma once

// Every record of the protocol, for the explicit instantiations and the tool.
// clang-format off
#define ORU_ROOM_DATA_RECORDS(X)                                                                            \
    X(DataPacket) X(EncryptedPacket) X(EncryptedPacketPayload) X(UserPacket) X(ChatMessage) X(RpcRequest)   \
    X(RpcAck) X(RpcResponse) X(RpcError) X(SipDtmf) X(ActiveSpeakerUpdate) X(SpeakerInfo) X(Header)          \
    X(TextHeader) X(ByteHeader) X(Chunk) X(Trailer) X(Transcription) X(TranscriptionSegment) X(MetricsBatch) \
    X(TimeSeriesMetric) X(MetricSample) X(EventMetric) X(Timestamp)

// SpeakerInfo stays in the data list although SpeakersChanged uses it too, because a name in both
// lists would be explicitly instantiated twice where both are expanded, which is an error.
// MeasuredSignalResponse is left out since it is a decode result and not a wire record. Every line
// but the last needs its backslash.
#define ORU_ROOM_SIGNAL_RECORDS(X)                                                                                \
    X(SignalResponse) X(SignalRequest) X(ParticipantInfo) X(ParticipantPermission) X(TrackInfo) X(VideoLayer)     \
    X(SimulcastCodecInfo) X(DataTrackInfo) X(DataTrackFrameEncoding) X(DataTrackSchemaId)                         \
    X(DataTrackSchemaEncoding) X(Room) X(Codec) X(TimedVersion) X(UpdateParticipantMetadata) X(JoinResponse)      \
    X(ReconnectResponse) X(RoomMovedResponse) X(ClientConfiguration) X(VideoConfiguration) X(DisabledCodecs)      \
    X(ServerInfo) X(IceServer) X(SignalClientInfo) X(SignalConnectionSettings) X(AddTrackRequest)                 \
    X(SimulcastCodec) X(TrackPublishedResponse) X(MuteTrackRequest) X(UpdateLocalAudioTrack)                      \
    X(UpdateLocalVideoTrack) X(UpdateTrackSettings) X(PublishDataTrackRequest) X(PublishDataTrackResponse)        \
    X(UnpublishDataTrackResponse) X(UnpublishDataTrackRequest) X(PublishedDataTrack) X(UpdateDataSubscription)    \
    X(Update) X(DataTrackSubscriptionOptions) X(DataBlob) X(DataBlobKey) X(StoreDataBlobResponse)                 \
    X(GetDataBlobResponse) X(GetDataBlobRequest) X(StoreDataBlobRequest) X(UpdateSubscription)                    \
    X(ParticipantTracks) X(SubscriptionPermissionUpdate) X(SubscriptionResponse) X(SubscribedQualityUpdate)       \
    X(SubscribedQuality) X(SubscribedCodec) X(SubscribedAudioCodecUpdate) X(SubscribedAudioCodec)                 \
    X(ConnectionQualityInfo) X(StreamStateInfo) X(RoomUpdate) X(SessionDescription) X(TrickleRequest)             \
    X(LeaveRequest) X(RegionSettings) X(RegionInfo) X(Pong) X(MediaSectionsRequirement) X(SyncState)              \
    X(DataChannelInfo) X(DataChannelReceiveState) X(ParticipantUpdate) X(SpeakersChanged)                         \
    X(ConnectionQualityUpdate) X(StreamStateUpdate) X(TrackSubscribed) X(TrackUnpublishedResponse)                \
    X(DataTrackSubscriberHandles) X(RequestResponse) X(UpdateVideoLayers) X(SubscriptionPermission)               \
    X(TrackPermission) X(SimulateScenario) X(PingRequest)
// clang-format on
