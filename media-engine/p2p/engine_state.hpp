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
#include "oru/media_engine/direct/peer_session.hpp"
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

struct P2pPeer {
    explicit P2pPeer(wb::PeerConnection pc) : connection(std::move(pc)) {}
    wb::PeerConnection connection;
    std::optional<wb::RtpSender> video_sender;
    peer::SessionCandidates candidates;
    std::optional<std::string> identity;     // the sharer, where we watch
    std::optional<std::string> video_label;  // ours where we share, the received track's where we watch
    Clock::time_point started = Clock::now();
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
    peer::EarlyCandidates early_candidates;
    std::unordered_map<std::string, P2pWatchEntry> watches;
    std::unordered_map<std::string, float> volumes;
    std::uint64_t next_ticket = 0;
};

// The commands of a peer session (the share's session ids name the sessions; a
// remote offer's peer is the sharer), and the share's own.
namespace cmd {
using namespace peer::cmd;
// A viewer asks to watch our direct share.
struct Watch {
    std::vector<model::IceServer> ice_servers;
    std::uint64_t session = 0;
};
}  // namespace cmd
using P2pCommand = std::variant<cmd::Watch, cmd::RemoteOffer, cmd::RemoteAnswer, cmd::RemoteCandidate, cmd::EndSession,
                                cmd::ConnectionState, cmd::ConnectTimeout, cmd::RemoteTrack, cmd::Flush>;

asio::awaitable<void> p2p_session_task(P2pEngine& engine, P2pCommand command);
bool close_peer(P2pEngine& engine, std::uint64_t session);

}  // namespace detail

using namespace detail;

class P2pEngine : public std::enable_shared_from_this<P2pEngine>,
                  public peer::SessionEngine<P2pCommand, P2pListener, P2pState, P2pTimings>,
                  public direct::StreamAudioOutput {
public:
    using SessionEngine::SessionEngine;
    ~P2pEngine();

    std::vector<wb::PeerConnection> stream_connections() override;
    std::vector<voice::ShareViewerConnection> viewer_connections() override;
    bool has_share() override;
};

}  // namespace oru::media_engine::p2p
