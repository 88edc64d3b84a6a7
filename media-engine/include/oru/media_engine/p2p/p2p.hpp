#pragma once

// The peer-to-peer share engine: a screen share carried straight between two
// machines, without the media server. One engine per process plays both roles: as
// sharer it keeps one send-only peer connection per viewer, fed by the share's
// fan-out; as viewer it answers each watched sharer's offer and puts the received
// picture into the watch's view. One command task applies every change to the
// sessions in order (the client's signals, the connections' callbacks and the
// connection deadlines all send commands).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/view.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::p2p {

// What the engine sends out for a session; each call returns at once (the client
// does the network work on tasks of its own).
class P2pListener {
public:
    virtual ~P2pListener() = default;
    virtual void send_offer(std::uint64_t session, std::string sdp) = 0;
    virtual void send_answer(std::uint64_t session, std::string sdp) = 0;
    virtual void send_candidate(std::uint64_t session, std::string candidate_json) = 0;
    virtual void peer_failed(std::uint64_t session) = 0;
    virtual void viewer_refused(std::uint64_t session) = 0;
};

// The local direct share as the engine sends it.
struct P2pShare {
    std::shared_ptr<webrtc_binding::NativeAudioSource> sound;  // none: no sound
    std::shared_ptr<video::ShareFanout> viewer_sources;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    bool detail = false;  // detail content: 0.08 bit per pixel and frame instead of 0.07
};

struct P2pTimings {
    std::chrono::milliseconds connect_deadline{15000};
};

class P2pEngine;
struct P2pTrackCell;

// A watch of one sharer's direct stream: the view its picture goes into. Releasing
// the last handle ends the watch (unless a newer watch of the sharer replaced it).
class P2pWatch {
public:
    P2pWatch(std::string sharer, std::weak_ptr<P2pEngine> engine, std::shared_ptr<video::VideoView> view,
             std::shared_ptr<P2pTrackCell> track_id, std::uint64_t ticket);
    ~P2pWatch();
    P2pWatch(const P2pWatch&) = delete;
    P2pWatch& operator=(const P2pWatch&) = delete;

    const std::shared_ptr<video::VideoView>& view() const { return view_; }
    const std::string& sharer() const { return sharer_; }
    // The id of the video track shown now (empty before the first one).
    std::string track_id() const;

private:
    std::string sharer_;
    std::weak_ptr<P2pEngine> engine_;
    std::shared_ptr<video::VideoView> view_;
    std::shared_ptr<P2pTrackCell> track_id_;
    std::uint64_t ticket_;
};

// Makes the process's engine on `executor`; its command task runs there.
[[nodiscard]] std::shared_ptr<P2pEngine> new_p2p_engine(boost::asio::any_io_executor executor,
                                                        webrtc_binding::PeerConnectionFactory factory,
                                                        std::shared_ptr<P2pListener> listener, P2pTimings timings = {});

// The signals of a session; each queues a command and returns at once.
void p2p_post_watch(P2pEngine& engine, std::uint64_t session, std::vector<model::IceServer> ice_servers);
void p2p_post_offer(P2pEngine& engine, std::uint64_t session, std::string sharer, std::string sdp,
                    std::vector<model::IceServer> ice_servers);
void p2p_post_answer(P2pEngine& engine, std::uint64_t session, std::string sdp);
void p2p_post_candidate(P2pEngine& engine, std::uint64_t session, std::string candidate_json);
void p2p_post_end(P2pEngine& engine, std::uint64_t session);

// Stores the local direct share (none: no share, which ends every session where we
// share) and pushes the new encoder ceilings to every viewer's video sender.
void p2p_set_share(P2pEngine& engine, std::optional<P2pShare> share);
// Whether the engine holds a direct share of ours.
[[nodiscard]] bool p2p_has_share(P2pEngine& engine);
// A member's playback gain (limited to 0..2), for their sessions now and later.
void p2p_set_user_volume(P2pEngine& engine, const std::string& identity, float gain);
// Registers a watch of that sharer; an earlier watch of the same sharer ends.
[[nodiscard]] std::shared_ptr<P2pWatch> p2p_register_watch(P2pEngine& engine, const std::string& sharer);
// Completes when every command sent before it was applied.
boost::asio::awaitable<void> p2p_flush(P2pEngine& engine);

// Makes `engine` the direct-call engine's output for streamed sound: while no room
// runs, the watched streams' sound and statistics go with the call.
void set_p2p_stream_audio_output(direct::DirectVoiceEngine& direct_engine, std::shared_ptr<P2pEngine> engine);
// Gives an own voice room the engine, whose sessions its statistics then read; false
// for a room of another kind.
bool set_p2p_room_output(const client_core::VoiceRoomHandle& room, std::shared_ptr<P2pEngine> engine);

// The direct-share settings of a running share; none for a share in the room.
[[nodiscard]] std::optional<P2pShare> p2p_share_snapshot(const video::ScreenShare& share);

// What tests and statistics read of the engine.
struct P2pSessionView {
    std::uint64_t session = 0;
    std::optional<std::string> identity;  // the sharer, for a session where we watch
    bool connected = false;
    bool has_video_sender = false;
    std::optional<std::uint32_t> audio_ssrc;
};
[[nodiscard]] std::vector<P2pSessionView> p2p_sessions(P2pEngine& engine);
[[nodiscard]] std::vector<std::string> p2p_watched(P2pEngine& engine);  // sharers, sorted
[[nodiscard]] std::size_t p2p_early_candidates(P2pEngine& engine, std::uint64_t session);
[[nodiscard]] std::optional<float> p2p_user_volume(P2pEngine& engine, const std::string& identity);
[[nodiscard]] std::vector<webrtc_binding::PeerConnection> p2p_connections(P2pEngine& engine);

// The rules of a direct share's media.
// width × height × fps × 0.07 (0.08 for detail content), within 800 kbit/s .. 40 Mbit/s:
// each viewer has a connection of its own, so the room's size tiers do not apply.
[[nodiscard]] std::uint64_t share_ceiling_bps(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              bool detail);
// Every Opus format line of the SDP names stereo and sprop-stereo (a value already
// given is kept); an SDP without Opus comes back unchanged.
[[nodiscard]] std::string force_opus_stereo(std::string_view sdp);
// H.264 with profile-level-id 42e01f first, then the other codecs, retransmission last.
[[nodiscard]] std::vector<webrtc_binding::RtpCodecCapability> share_codec_order(
    std::vector<webrtc_binding::RtpCodecCapability> codecs);
[[nodiscard]] std::vector<webrtc_binding::RtpCodecCapability> share_codec_preferences(
    const webrtc_binding::PeerConnectionFactory& factory);
// A session's connection: gather once, only the STUN addresses of the servers.
[[nodiscard]] webrtc_binding::RtcConfiguration p2p_rtc_configuration(const std::vector<model::IceServer>& ice_servers);

}  // namespace oru::media_engine::p2p
