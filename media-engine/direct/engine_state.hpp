#pragma once

// The inside of the direct-voice engine, shared by its files: the state behind the
// one lock, the commands of the command task and the engine object itself.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/media_engine/voice/voice_room.hpp"

namespace oru::media_engine::direct {

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace wb = oru::webrtc_binding;
using Clock = std::chrono::steady_clock;

namespace detail {

inline auto log() { return base::logger("media_engine::direct_voice"); }

// Watches one pair's remote voice on the library's audio thread. A silenced peer
// counts as quiet, so it turns quiet 300 ms after it was silenced.
class PairSpeaking final : public wb::AudioSink {
public:
    PairSpeaking(std::string identity, std::uint64_t generation, cc::MediaEventSender events)
        : identity_(std::move(identity)), generation_(generation), events_(std::move(events)) {}
    void on_data(const std::int16_t* samples, std::uint32_t rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        static const std::int16_t none = 0;
        const bool quiet = silenced.load();
        auto changed = detector_.feed(quiet ? &none : samples, quiet ? 0 : static_cast<std::size_t>(frames) * channels,
                                      rate, frames);
        if (changed &&
            !events_.send(cc::MediaSessionEvent{generation_, cc::room_media::RemoteSpeaking{identity_, *changed}}))
            stopped_ = true;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    std::atomic<bool> silenced{false};

private:
    std::mutex mutex_;
    std::string identity_;
    std::uint64_t generation_;
    cc::MediaEventSender events_;
    voice::SpeakingDetector detector_;
    bool stopped_ = false;
};

struct PairMedia {
    explicit PairMedia(wb::PeerConnection pc) : connection(std::move(pc)) {}
    std::optional<wb::RtpSender> sender;
    std::optional<wb::RtpReceiver> receiver;
    std::optional<wb::MediaStreamTrack> remote_track;
    std::string peer;
    // Those it was made with: a fresh connection in its place is made with them too.
    std::vector<model::IceServer> ice_servers;
    peer::SessionCandidates candidates;
    std::optional<std::uint32_t> ssrc;
    Clock::time_point created;
    Clock::time_point attempt_start;
    wb::PeerConnection connection;
    std::uint64_t generation = 0;
    std::shared_ptr<PairSpeaking> speaking;
    bool connected_reported = false;
    bool failure_reported = false;
    bool connected = false;
};

struct RoomMedia {
    cc::AudioEnginePtr engine;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    std::shared_ptr<wb::NativeAudioSource> source;
    wb::MediaStreamTrack track;
    std::uint64_t bitrate = 0;
    bool stereo = false;
    std::uint8_t jitter_mode = 1;
    std::optional<base::TaskHandle<void>> stats_task;
};

struct DirectVoiceState {
    std::mutex mutex;
    std::optional<RoomMedia> media;
    std::vector<std::string> silenced;
    bool send_audio = true;
    bool hear_audio = true;
    std::unordered_map<std::uint64_t, PairMedia> pairs;
    peer::EarlyCandidates early_candidates;
    std::unordered_map<std::string, float> volumes;
    std::uint64_t attempt_counter = 0;
    // The engine that carries the sound of the direct streams watched during the call.
    std::shared_ptr<StreamAudioOutput> p2p_engine;
};

// The commands of a peer session (pair ids name the sessions), and the call's own.
namespace cmd {
using namespace peer::cmd;
struct MediaUp {
    RoomMediaUp request;
};
struct MediaDown {};
struct Offer {
    std::string peer;
    std::vector<model::IceServer> ice_servers;
    std::uint64_t session = 0;
};
struct RestartIce {
    std::uint64_t session = 0;
};
struct DisconnectCheck {
    std::uint64_t session = 0;
    std::uint64_t generation = 0;
};
}  // namespace cmd
using DirectVoiceCommand = std::variant<cmd::MediaUp, cmd::MediaDown, cmd::Offer, cmd::RemoteOffer, cmd::RemoteAnswer,
                                        cmd::RemoteCandidate, cmd::RestartIce, cmd::EndSession, cmd::ConnectionState,
                                        cmd::ConnectTimeout, cmd::DisconnectCheck, cmd::RemoteTrack, cmd::Flush>;

// Shared by the engine's files.
float gain_of(const DirectVoiceState& s, const std::string& peer);
struct GainTarget {
    std::optional<std::uint32_t> ssrc;
    std::optional<wb::MediaStreamTrack> track;
    std::shared_ptr<PairSpeaking> speaking;
    bool silenced = false;
    float gain = 1;
};
std::vector<GainTarget> gain_targets(const DirectVoiceState& s);
void apply_gains(const std::vector<GainTarget>& targets);
void close_pair_media(std::uint64_t id, PairMedia& pair, const std::optional<cc::MediaEventSender>& events,
                      std::uint64_t generation);
asio::awaitable<void> room_stats_task(std::weak_ptr<DirectVoiceState> weak, cc::AudioEnginePtr audio,
                                      cc::MediaEventSender events, std::uint64_t generation);
asio::awaitable<void> apply_command(DirectVoiceEngine& engine, DirectVoiceCommand command);

}  // namespace detail

using namespace detail;

class DirectVoiceEngine
    : public std::enable_shared_from_this<DirectVoiceEngine>,
      public peer::SessionEngine<DirectVoiceCommand, cc::DirectMediaSink, DirectVoiceState, DirectVoiceTimings> {
public:
    using SessionEngine::SessionEngine;
    ~DirectVoiceEngine();
};

}  // namespace oru::media_engine::direct
