#pragma once

// The inside of the peer-to-peer share engine, shared by its files: the state behind
// the one lock, the commands of the command task and the engine object itself.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"

namespace oru::media_engine::p2p {

namespace asio = boost::asio;
namespace wb = oru::webrtc_binding;
using Clock = std::chrono::steady_clock;
using direct::CandidateInit;

struct P2pTrackCell {
    mutable std::mutex mutex;
    std::string id;
};

namespace detail {

inline auto log() { return base::logger("media_engine::p2p"); }

// What a peer can make the engine hold is bounded: candidates per unknown session,
// the number of unknown sessions holding candidates, and a session's own queue.
constexpr std::size_t early_candidate_limit = 64;
constexpr std::size_t early_session_limit = 64;
constexpr std::size_t pending_candidate_limit = 256;

struct P2pPeer {
    explicit P2pPeer(wb::PeerConnection pc) : connection(std::move(pc)) {}
    wb::PeerConnection connection;
    std::optional<wb::RtpSender> video_sender;
    std::vector<CandidateInit> pending_candidates;
    std::optional<std::string> identity;     // the sharer, where we watch
    std::optional<std::string> video_label;  // ours where we share, the received track's where we watch
    Clock::time_point started = Clock::now();
    bool remote_description_set = false;
    bool connected = false;
    std::optional<std::uint32_t> audio_ssrc;
    std::shared_ptr<video::StreamVideoFeed> video_feed;
};

struct P2pWatchEntry {
    std::optional<std::uint64_t> session;
    std::shared_ptr<video::VideoView> view;
    std::shared_ptr<P2pTrackCell> track_id;
    std::uint64_t ticket = 0;
};

struct P2pState {
    std::mutex mutex;
    std::optional<P2pShare> share;
    std::unordered_map<std::uint64_t, P2pPeer> peers;
    std::unordered_map<std::uint64_t, std::vector<CandidateInit>> early_candidates;
    std::unordered_map<std::string, P2pWatchEntry> watches;
    std::unordered_map<std::string, float> volumes;
    std::uint64_t next_ticket = 0;
};

namespace cmd {
struct Watch {
    std::vector<model::IceServer> ice_servers;
    std::uint64_t session = 0;
};
struct RemoteOffer {
    std::string sharer;
    std::string sdp;
    std::vector<model::IceServer> ice_servers;
    std::uint64_t session = 0;
};
struct RemoteAnswer {
    std::string sdp;
    std::uint64_t session = 0;
};
struct RemoteCandidate {
    std::string candidate;
    std::uint64_t session = 0;
};
struct EndSession {
    std::uint64_t session = 0;
};
struct ConnectionState {
    std::uint64_t session = 0;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
};
struct ConnectTimeout {
    std::uint64_t session = 0;
};
struct RemoteTrack {
    wb::TrackEvent event;
    std::uint64_t session = 0;
};
struct Flush {
    std::shared_ptr<base::OneshotSender<bool>> reply;
};
}  // namespace cmd
using P2pCommand = std::variant<cmd::Watch, cmd::RemoteOffer, cmd::RemoteAnswer, cmd::RemoteCandidate, cmd::EndSession,
                                cmd::ConnectionState, cmd::ConnectTimeout, cmd::RemoteTrack, cmd::Flush>;

asio::awaitable<void> p2p_command_loop(std::weak_ptr<P2pEngine> weak, base::ChannelReceiver<P2pCommand> commands);
bool close_peer(P2pEngine& engine, std::uint64_t session);

}  // namespace detail

using namespace detail;

class P2pEngine : public std::enable_shared_from_this<P2pEngine>, public direct::StreamAudioOutput {
public:
    P2pEngine(asio::any_io_executor executor_, wb::PeerConnectionFactory factory_,
              std::shared_ptr<P2pListener> listener_, P2pTimings timings_, base::ChannelSender<P2pCommand> commands_)
        : executor(std::move(executor_)),
          timings(timings_),
          factory(std::move(factory_)),
          listener(std::move(listener_)),
          state(std::make_shared<P2pState>()),
          commands(std::move(commands_)) {}
    ~P2pEngine();

    void send(P2pCommand command) { (void)commands.send(std::move(command)); }
    std::vector<wb::PeerConnection> stream_connections() override;
    std::vector<voice::ShareViewerConnection> viewer_connections() override;
    bool has_share() override;

    asio::any_io_executor executor;
    P2pTimings timings;
    wb::PeerConnectionFactory factory;
    std::shared_ptr<P2pListener> listener;
    std::shared_ptr<P2pState> state;
    base::ChannelSender<P2pCommand> commands;
};

}  // namespace oru::media_engine::p2p
