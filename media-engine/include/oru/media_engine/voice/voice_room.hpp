#pragma once

// The media side of a voice session: a room connected with voice options, the
// microphone published from the audio engine, the room's events turned into the
// client's media events, one speaking detector per remote microphone, the playout gain
// of each remote voice, and one statistics sample a second.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/voice_subscriptions.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/model/voice/stats.hpp"
#include "oru/room/room/room.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"

namespace oru::media_engine::voice {

// Tells when a remote voice starts and stops: a 10 ms frame above -50 dBFS is loud;
// 300 ms of quiet after speech ends it.
class SpeakingDetector {
public:
    // The new state when this frame changes it.
    std::optional<bool> feed(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                             std::uint32_t frames_per_channel);
    bool speaking() const { return speaking_; }
    // The frame's level in dBFS (floor 1e-9 linear).
    static float level_db(const std::int16_t* samples, std::size_t count);

private:
    bool speaking_ = false;
    std::uint32_t quiet_ms_ = 0;
};

// The room options of a voice join: no auto-subscribe, the connection's configuration
// from the grant (`grant_rtc_configuration`).
room::room::RoomConnectOptions voice_room_options(const client_core::VoiceRoomParams& params);

// A voice connection's configuration from its grant: the grant's ICE servers, at most
// `most_servers` of them (what is left out is told on `logger` in a line starting with
// `what`), and the jitter buffer of the mode (max packets 50 / 200, minimum delay 80 ms
// when stable).
webrtc_binding::RtcConfiguration grant_rtc_configuration(const std::vector<model::IceServer>& ice_servers,
                                                         std::uint8_t jitter_mode, std::string_view logger,
                                                         std::string_view what,
                                                         std::size_t most_servers = webrtc_binding::kMaxIceServerUrls);

// The Opus target of an audio profile (64 + 32 kbit/s per step, within the limit when
// it applies) and whether it is stereo.
std::pair<std::uint64_t, bool> voice_bitrate(std::uint8_t audio_profile, bool limit_on, std::uint32_t limit_kbps);

// The packet time of voice in milliseconds, set process-wide by the first connect.
inline constexpr std::uint32_t voice_packet_time_ms = 10;

// Connects the room of a grant: the room or the error's display text
// ("voice connection failed: {}", "voice error: publish microphone: {}"). `asking`
// times the asking for remote voices again.
boost::asio::awaitable<std::expected<client_core::VoiceRoomHandle, std::string>> voice_room_connect(
    client_core::VoiceRoomParams params, webrtc_binding::PeerConnectionFactory factory, SubscribeBackoff asking = {});

// The ids of the live remote video tracks that the room's publications now carry:
// the incoming video a sample may report.
std::set<std::string> received_video_tracks(const room::room::Room& room);

// The room's own two connections in its statistics: every figure of their records
// together, as one report of both gives them, except the rates, each connection's
// measured over the time between its own reads. The two reads end at different
// moments: a connection read quickly must not have its growth spread over the time the
// other took.
class RoomStatsSummarizer {
public:
    explicit RoomStatsSummarizer(std::chrono::steady_clock::time_point start);

    // A connection's records and when its read ended.
    struct Read {
        std::vector<model::rtc_stats::RtcStats> records;
        std::chrono::steady_clock::time_point taken;
    };
    // The sample of the publisher's records followed by the subscriber's (none when the
    // session has no subscriber); see `summarize_connections` for the rest.
    [[nodiscard]] MediaStats summarize(const Read& publisher, const Read* subscriber, float extra_latency_ms,
                                       const std::vector<std::string>& share_tracks);

private:
    struct Connection {
        RtcStatsCounters counters;
        std::chrono::steady_clock::time_point taken;
    };
    Connection together_;
    Connection publisher_;
    Connection subscriber_;
};

class ShareViewerSource;
// Replaces the peer-to-peer engine whose viewer sessions the room's statistics read
// (none: no more); false for a room this connector did not make.
bool set_stream_audio_output(const client_core::VoiceRoomHandle& handle, std::shared_ptr<ShareViewerSource> viewers);

// What the end of a member's track tells the client: a share's or a camera's end
// (StreamUnpublished, CameraUnpublished), unless the member still holds another video
// of that kind; nothing for other tracks. Read under the room's lock.
std::optional<client_core::RoomMediaEvent> unpublished_media_event(const room::room::Room& room,
                                                                   const room::room::ev::TrackUnpublished& event);

// The publication sids of the remote voices a voice room handle of this connector is
// still asking the server for (none for any other handle).
std::vector<std::string> voice_room_asking(const client_core::VoiceRoomHandle& handle);

// The room of a voice room handle this connector made; none for any other.
std::shared_ptr<room::room::Room> engine_voice_room(const client_core::VoiceRoomHandle& handle);

// The connector for a client: each room on the runtime's own factory, so the audio
// engine plays what the rooms receive.
client_core::VoiceRoomConnector runtime_voice_room_connector();

// The room and factory of an own voice room (none for a room of another kind): what
// a screen share publishes into and a stream watch subscribes from.
struct VoiceRoomParts {
    std::shared_ptr<room::room::Room> room;
    webrtc_binding::PeerConnectionFactory factory;
};
[[nodiscard]] std::optional<VoiceRoomParts> voice_room_parts(const client_core::VoiceRoomHandle& handle);

// The share side of the client on this media engine: shares published in the voice
// room, streams watched from it.
std::shared_ptr<client_core::ShareMedia> make_room_share_media();

}  // namespace oru::media_engine::voice
