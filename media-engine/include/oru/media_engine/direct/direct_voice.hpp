#pragma once

// The direct-voice engine: the voice of a direct call over one peer connection per
// pair of members, without a media server. One engine per process; one command task
// applies every change to the pairs in order (the client's driver calls, the peer
// connections' callbacks and the engine's own timers all send commands). The
// microphone comes from the audio engine, the pairs' sound plays through the
// runtime's audio device like a room's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/client_core/direct.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::direct {

// One ICE candidate as the two ends of a direct connection exchange it.
struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::int32_t> sdp_mline_index;
    friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};
// {"candidate":..,"sdpMid":.. or null,"sdpMLineIndex":.. or null}, no white space.
[[nodiscard]] std::string candidate_to_json(const CandidateInit& candidate);
// The record, or the reader's error text ("missing field `candidate`", ...).
[[nodiscard]] std::expected<CandidateInit, std::string> candidate_from_json(std::string_view text);
// A local candidate as it travels.
[[nodiscard]] CandidateInit candidate_of(const webrtc_binding::IceCandidate& candidate);
// Adds a remote candidate; failures are logged as the session's (or pair's) own.
boost::asio::awaitable<void> add_remote_candidate(webrtc_binding::PeerConnection connection, std::uint64_t id,
                                                  CandidateInit candidate);

// The payload types of the SDP's Opus lines ("a=rtpmap:" with "opus/48000", any case).
[[nodiscard]] std::vector<std::string> opus_payload_types(std::string_view sdp);
// The local SDP with discontinuous transmission and in-band FEC (stereo when asked)
// on every Opus format line, and a 10 ms ptime in audio sections without one.
[[nodiscard]] std::string opus_fmtp(std::string_view sdp, bool stereo);
// Each pair's send ceiling: the room's bitrate below 8 pairs, then shared out of
// 600 kbit/s, never below 24 kbit/s.
[[nodiscard]] std::uint64_t pair_bitrate_cap(std::uint64_t base, std::size_t pairs);
// The connection of one pair: gather once, the jitter buffer of the mode.
[[nodiscard]] webrtc_binding::RtcConfiguration pair_rtc_configuration(const std::vector<model::IceServer>& ice_servers,
                                                                      std::uint8_t jitter_mode);
// A pair's playback gain: 0 when nothing may be heard or the peer is silenced, else
// its volume (1 by default).
[[nodiscard]] float direct_pair_gain(bool hear, bool silenced, std::optional<float> volume);

class DirectVoiceEngine;

// Timings of the engine; tests shorten them.
struct DirectVoiceTimings {
    std::chrono::milliseconds connect_deadline{15000};
    std::chrono::milliseconds disconnect_grace{6000};
    std::chrono::milliseconds connected_recheck{500};
};

// The room media of a call: the microphone fed by the audio engine, its bitrate and
// the events of the voice session it belongs to.
struct RoomMediaUp {
    client_core::AudioEnginePtr engine;
    std::optional<client_core::MediaEventSender> events;
    std::uint64_t generation = 0;
    bool limit = true;
    std::uint32_t limit_kbps = 0;
    std::uint8_t audio_profile = 0;
    std::uint8_t jitter_mode = 1;
};

// Makes the process's engine on `executor` with its listener (the client's sink).
[[nodiscard]] std::shared_ptr<DirectVoiceEngine> new_direct_voice_engine(
    boost::asio::any_io_executor executor, webrtc_binding::PeerConnectionFactory factory,
    std::shared_ptr<client_core::DirectMediaSink> listener, DirectVoiceTimings timings = {});

// The engine's operations; each queues a command or changes the shared state, and
// returns at once.
void direct_voice_media_up(DirectVoiceEngine& engine, RoomMediaUp request);
void direct_voice_close(DirectVoiceEngine& engine);
void direct_voice_offer(DirectVoiceEngine& engine, std::uint64_t pair, std::string peer,
                        std::vector<model::IceServer> ice_servers);
void direct_voice_remote_offer(DirectVoiceEngine& engine, std::uint64_t pair, std::string peer, std::string sdp,
                               std::vector<model::IceServer> ice_servers);
void direct_voice_remote_answer(DirectVoiceEngine& engine, std::uint64_t pair, std::string sdp);
void direct_voice_remote_candidate(DirectVoiceEngine& engine, std::uint64_t pair, std::string candidate);
void direct_voice_restart_ice(DirectVoiceEngine& engine, std::uint64_t pair);
void direct_voice_remove_pair(DirectVoiceEngine& engine, std::uint64_t pair);
void direct_voice_set_audibility(DirectVoiceEngine& engine, std::vector<std::string> silenced, bool send, bool hear);
void direct_voice_set_volume(DirectVoiceEngine& engine, std::string identity, double volume);
void apply_jitter_mode_direct(DirectVoiceEngine& engine, std::uint8_t mode);
// Completes when every command sent before it was applied.
boost::asio::awaitable<void> direct_voice_flush(DirectVoiceEngine& engine);

// What tests and the statistics read of the engine.
struct DirectPairView {
    std::uint64_t pair = 0;
    std::string peer;
    bool connected = false;
    bool has_sender = false;
    // The remote candidates its connection took in its life.
    std::size_t remote_candidates = 0;
};
[[nodiscard]] std::vector<DirectPairView> direct_voice_pairs(DirectVoiceEngine& engine);
[[nodiscard]] bool direct_voice_media_present(DirectVoiceEngine& engine);

// One pair's summary of its own connection, named by its peer.
struct PairSummary {
    std::string peer;
    voice::MediaStats stats;
};
// The call's summary of its pairs: round trip and latency averaged over the pairs that
// measured them, loss and jitter averaged, rates summed, and one entry per pair
// (ordered by peer) beside the number of pairs the call has (`pair_count`).
[[nodiscard]] voice::MediaStats combine_pair_summaries(std::vector<PairSummary> entries, std::uint32_t pair_count);

// The peer-to-peer share engine as a direct call sees it: its sessions play the sound
// of the streams watched during the call (through the process's playout mix, at each
// sharer's stream volume), and the call's statistics include their video records and
// candidate pairs.
class StreamAudioOutput : public voice::ShareViewerSource {
public:
    [[nodiscard]] virtual std::vector<webrtc_binding::PeerConnection> stream_connections() = 0;
};
// Replaces the engine's output for streamed sound (none: no output); the engine keeps
// it until it is replaced or the call's media goes down.
void set_direct_stream_engine(DirectVoiceEngine& engine, std::shared_ptr<StreamAudioOutput> output);
[[nodiscard]] std::shared_ptr<StreamAudioOutput> direct_stream_engine(DirectVoiceEngine& engine);

// The engine of a driver made by `make_direct_voice_driver`, once it exists; none for
// another driver or before its engine was made (this never makes one).
[[nodiscard]] std::shared_ptr<DirectVoiceEngine> existing_direct_voice_engine(client_core::DirectVoiceDriver& driver);

// The client's driver: the engine made on first use on the runtime's factory (never
// by a pair close or an engine close), peers named by their user id in decimal.
[[nodiscard]] std::shared_ptr<client_core::DirectVoiceDriver> make_direct_voice_driver(
    std::weak_ptr<client_core::Client> client);

}  // namespace oru::media_engine::direct
