#pragma once

// What flows inside a session: SessionEvent (session to engine), EngineEvent (engine
// to room), RtcEvent (peer connections and data channels to the session) and
// DataChannelEvent (to the session's data-channel task), each with its debug form and
// (but the last) the short description a watchdog's line gives of it.
// Debug forms never show a secret: tokens and ICE credentials print masked.

#include "oru/base/oneshot.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/room/data_track/local.hpp"
#include "oru/room/data_track/remote_input.hpp"
#include "oru/room/proto/data_packet.hpp"
#include "oru/room/proto/signal.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/room/rtc_engine/watched_event.hpp"
#include "oru/webrtc_binding/data_channel.hpp"
#include "oru/webrtc_binding/jsep.hpp"
#include "oru/webrtc_binding/media_stream.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace oru::room::rtc_engine {

namespace session_event {
struct ParticipantUpdate {
    std::vector<proto::ParticipantInfo> updates;
};
struct Data {
    std::optional<std::string> participant_sid;
    std::optional<std::string> participant_identity;
    std::vector<std::uint8_t> payload;
    std::optional<std::string> topic;
    DataPacketKind kind = DataPacketKind::Reliable;
    proto::EncryptionType encryption_type = proto::EncryptionType::None;
    // Set when the sid or the identity above is the one the sender wrote into its user
    // packet (the server stamped none): a sender may write any member's there.
    bool sid_from_sender = false;
    bool identity_from_sender = false;
};
struct ChatMessage {
    std::string participant_identity;
    proto::ChatMessage message;
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct Transcription {
    std::string participant_identity;
    std::string track_sid;
    std::vector<proto::TranscriptionSegment> segments;
};
struct SipDTMF {
    std::optional<std::string> participant_identity;
    std::uint32_t code = 0;
    std::optional<std::string> digit;
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct RpcRequest {
    std::optional<std::string> caller_identity;
    std::string request_id, method, payload;
    std::chrono::milliseconds response_timeout{0};
    std::uint32_t version = 0;
    // The sender's sid as the server stamped it: it names the sender when its identity
    // has changed since the packet was sent.
    std::optional<std::string> participant_sid;
};
// The answers carry who sent them, as the server stamped it, so that only the
// participant a call went to can settle it.
struct RpcResponse {
    std::string request_id;
    std::optional<std::string> payload;
    std::optional<proto::RpcError> error;
    std::string participant_identity;
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct RpcAck {
    std::string request_id;
    std::string participant_identity;
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct MediaTrack {
    webrtc_binding::MediaStreamTrack track;
    webrtc_binding::MediaStream stream;
    webrtc_binding::RtpTransceiver transceiver;
    // On the single connection: the track id the server's answer gave this media
    // section, when it named one.
    std::optional<std::string> section_track_id;
    // The transceiver's mid, read on the library's thread: asking the transceiver
    // here would wait for that thread.
    std::optional<std::string> mid;
};
struct SpeakersChanged {
    std::vector<proto::SpeakerInfo> speakers;
};
struct ConnectionQuality {
    std::vector<proto::ConnectionQualityInfo> updates;
};
struct RoomUpdate {
    proto::Room room;
};
struct RoomMoved {
    proto::RoomMovedResponse moved;
};
struct LocalTrackSubscribed {
    std::string track_sid;
};
struct Close {
    std::string source;
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
    std::uint32_t reconnect_reason = 0;
    CloseAction action = CloseAction::Disconnect;
    bool retry_now = false;
    // The machine's networks changed under a connection: the resume's ICE restart
    // follows the new address. A change during a recovery asks for one more restart
    // after it instead of a full reconnect.
    bool network_change = false;
};
struct DataStreamHeader {
    proto::Header header;
    std::string participant_identity;
    proto::EncryptionType encryption_type{};
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct DataStreamChunk {
    proto::Chunk chunk;
    std::string participant_identity;
    proto::EncryptionType encryption_type{};
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct DataStreamTrailer {
    proto::Trailer trailer;
    std::string participant_identity;
    proto::EncryptionType encryption_type{};
    std::optional<std::string> participant_sid;  // as for RpcRequest
};
struct DataChannelBufferedAmountLowThresholdChanged {
    DataPacketKind kind = DataPacketKind::Reliable;
    std::uint64_t threshold = 0;
};
struct RefreshToken {
    std::string url;
    std::string token;
};
struct TrackMuted {
    std::string sid;
    bool muted = false;
};
struct SubscribedQualityUpdate {
    proto::SubscribedQualityUpdate update;
};
struct RefreshPublishingLayers {};
struct RemoteDataTrackInput {
    data_track::RemoteDataTrackInput input;
};
// The server's answers about this participant's data tracks, for the local manager.
struct LocalDataTrackInput {
    data_track::LocalDataTrackInput input;
};
}  // namespace session_event

namespace se = session_event;

struct SessionEvent {
    std::variant<se::ParticipantUpdate, se::Data, se::ChatMessage, se::Transcription, se::SipDTMF, se::RpcRequest,
                 se::RpcResponse, se::RpcAck, se::MediaTrack, se::SpeakersChanged, se::ConnectionQuality,
                 se::RoomUpdate, se::RoomMoved, se::LocalTrackSubscribed, se::Close, se::DataStreamHeader,
                 se::DataStreamChunk, se::DataStreamTrailer, se::DataChannelBufferedAmountLowThresholdChanged,
                 se::RefreshToken, se::TrackMuted, se::SubscribedQualityUpdate, se::RefreshPublishingLayers,
                 se::RemoteDataTrackInput, se::LocalDataTrackInput>
        value;
    // The share of the signal stream's inbound budget held by the server message this
    // event came from, let go once the room has handled the event: what a server sends
    // stays within the budget until the room has taken it, not only until the session
    // has read it. Empty for events of this side's own.
    std::shared_ptr<base::SemaphorePermit> budget = nullptr;
    std::string debug() const;
    WatchedEvent watched() const;
};

// The room's answer to a recovery event: fired once the room has handled it (dropping
// every copy answers too). The reconnect loop waits for it before it goes on.
struct RecoveryReply {
    struct Slot {
        std::mutex mutex;
        std::optional<base::OneshotSender<bool>> tx;
    };
    std::shared_ptr<Slot> slot;
    void fire() const;
    static std::pair<RecoveryReply, base::OneshotReceiver<bool>> make();
};

namespace engine_event {
struct ParticipantReconcile {
    std::set<std::string> seen_identities;
};
struct Disconnected {
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
};
// Recovery: a run of the reconnect loop raises Resuming then Resumed, or Restarting,
// SignalRestarted (the new session has joined) and Restarted. SignalResumed comes from
// inside a resume, once the signalling is back, for the room to send its state.
struct Resuming {
    RecoveryReply tx;
};
struct Resumed {
    RecoveryReply tx;
};
struct Restarting {
    RecoveryReply tx;
};
struct SignalRestarted {
    proto::JoinResponse join_response;
    RecoveryReply tx;
};
struct Restarted {
    RecoveryReply tx;
};
struct SignalResumed {
    proto::ReconnectResponse reconnect_response;
    RecoveryReply tx;
};
}  // namespace engine_event

// What the room receives: every session event but Close, and the engine's own.
struct EngineEvent {
    std::variant<se::ParticipantUpdate, engine_event::ParticipantReconcile, se::MediaTrack, se::Data, se::ChatMessage,
                 se::Transcription, se::SipDTMF, se::RpcRequest, se::RpcResponse, se::RpcAck, se::SpeakersChanged,
                 se::ConnectionQuality, se::RoomUpdate, se::RoomMoved, engine_event::Disconnected,
                 se::LocalTrackSubscribed, se::DataStreamHeader, se::DataStreamChunk, se::DataStreamTrailer,
                 se::DataChannelBufferedAmountLowThresholdChanged, se::RefreshToken, se::TrackMuted,
                 se::SubscribedQualityUpdate, se::RefreshPublishingLayers, se::RemoteDataTrackInput,
                 engine_event::Resuming, engine_event::Resumed, engine_event::Restarting, engine_event::SignalRestarted,
                 engine_event::Restarted, engine_event::SignalResumed, se::LocalDataTrackInput>
        value;
    // Carried on from the session event: released when the room's handler is done.
    std::shared_ptr<base::SemaphorePermit> budget = nullptr;
    std::string debug() const;
    WatchedEvent watched() const;
};

// The engine event of the same name carrying the same payload; nothing for Close.
std::optional<EngineEvent> engine_event_from(SessionEvent event);

namespace rtc_event {
struct IceCandidate {
    webrtc_binding::IceCandidate ice_candidate;
    SignalTarget target{};
};
struct ConnectionChange {
    webrtc_binding::PeerConnectionState state{};
    SignalTarget target{};
};
struct DataChannel {
    webrtc_binding::DataChannel data_channel;
    SignalTarget target{};
};
struct Offer {
    webrtc_binding::SessionDescription offer;
    SignalTarget target{};
};
struct Track {
    std::vector<webrtc_binding::MediaStream> streams;
    webrtc_binding::MediaStreamTrack track;
    webrtc_binding::RtpTransceiver transceiver;
    SignalTarget target{};
    // The transceiver's mid, read on the library's thread when the track came.
    std::optional<std::string> mid;
};
struct Data {
    std::vector<std::uint8_t> data;
    bool binary = false;
    DataPacketKind kind = DataPacketKind::Reliable;
    // The message's share of the inbound data budget, passed on to what it becomes.
    std::shared_ptr<base::SemaphorePermit> budget = nullptr;
};
// A reliable message came while the reliable budget was spent, and was dropped.
struct ReliableDataOverrun {};
struct DataChannelBufferedAmountChange {
    std::uint64_t sent = 0;
    DataPacketKind kind = DataPacketKind::Reliable;
};
// Local candidates the library withdrew: an address the connection used is gone.
struct LocalCandidatesRemoved {
    std::vector<webrtc_binding::Candidate> candidates;
    SignalTarget target{};
};
}  // namespace rtc_event

struct RtcEvent {
    std::variant<rtc_event::IceCandidate, rtc_event::ConnectionChange, rtc_event::DataChannel, rtc_event::Offer,
                 rtc_event::Track, rtc_event::Data, rtc_event::DataChannelBufferedAmountChange,
                 rtc_event::LocalCandidatesRemoved, rtc_event::ReliableDataOverrun>
        value;
    std::string debug() const;
    WatchedEvent watched() const;
};

// ---- The data-channel task's input ---------------------------------------------

using PublishReply = base::OneshotSender<std::expected<void, EngineError>>;

struct PublishPacketRequest {
    proto::DataPacket packet;
    PublishReply reply;
    DataPacketKind kind = DataPacketKind::Reliable;
};

namespace dc_event {
struct PublishData {
    PublishPacketRequest request;
};
struct SendEncoded {
    std::optional<PublishReply> reply;
    std::vector<std::uint8_t> data;
    std::uint32_t sequence = 0;
    DataPacketKind kind = DataPacketKind::Reliable;
};
struct BufferedAmountChange {
    std::uint64_t sent = 0;
    DataPacketKind kind = DataPacketKind::Reliable;
};
struct RetryReliable {
    std::uint32_t sequence = 0;
    DataPacketKind kind = DataPacketKind::Reliable;
};
// The channel's answer to a packet handed to it, from the library's thread.
struct Sent {
    std::optional<PublishReply> reply;
    std::uint64_t size = 0;
    DataPacketKind kind = DataPacketKind::Reliable;
    // Which hand-over this answers: a refused reliable packet leaves the retry buffer.
    std::uint64_t handed = 0;
    std::expected<void, std::string> outcome;
};
}  // namespace dc_event

struct DataChannelEvent {
    std::variant<dc_event::PublishData, dc_event::SendEncoded, dc_event::BufferedAmountChange, dc_event::RetryReliable,
                 dc_event::Sent>
        value;
};

}  // namespace oru::room::rtc_engine
