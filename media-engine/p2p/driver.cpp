// The client's peer-to-peer share driver: the gateway's session signals, the watches
// the user starts and the local direct share reach the process's engine through it,
// and what the engine sends out goes back to the client's signal senders. The engine
// is made on first use (never by an end) on the process's WebRTC runtime.

#include <map>
#include <mutex>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/media_engine/p2p/driver.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/video/watched_video.hpp"

namespace oru::media_engine::p2p {

namespace cc = oru::client_core;
namespace m = oru::model;
namespace wb = oru::webrtc_binding;

namespace {

std::string identity(m::Snowflake user) { return std::to_string(user.value); }

// A watched direct stream's picture for the viewers; releasing it ends the watch.
class P2pWatchSource final : public video::WatchedVideo {
public:
    explicit P2pWatchSource(std::shared_ptr<P2pWatch> watch) : watch_(std::move(watch)) {}
    std::shared_ptr<video::VideoView> view() const override { return watch_->view(); }
    bool direct() const override { return true; }
    // The received track's id, which the connection statistics name the stream by, so
    // the watched share's numbers are told as the sharer's.
    std::string stream_key() const override { return watch_->track_id(); }

private:
    std::shared_ptr<P2pWatch> watch_;
};

// What the engine sends out, handed to the client's senders; nothing once the client
// is gone.
class ClientListener final : public P2pListener {
public:
    explicit ClientListener(std::weak_ptr<cc::Client> client) : client_(std::move(client)) {}

    void send_offer(std::uint64_t session, std::string sdp) override {
        forward(session, m::P2pSignalKind::offer, std::move(sdp));
    }
    void send_answer(std::uint64_t session, std::string sdp) override {
        forward(session, m::P2pSignalKind::answer, std::move(sdp));
    }
    void send_candidate(std::uint64_t session, std::string candidate) override {
        forward(session, m::P2pSignalKind::candidate, std::move(candidate));
    }
    void peer_failed(std::uint64_t session) override {
        if (auto client = client_.lock()) cc::report_p2p_failure(client, m::Snowflake{session});
    }
    void viewer_refused(std::uint64_t session) override {
        if (auto client = client_.lock()) client->refuse_p2p_watch(m::Snowflake{session});
    }

private:
    void forward(std::uint64_t session, m::P2pSignalKind kind, std::string text) {
        if (auto client = client_.lock()) cc::forward_p2p_signal(client, m::Snowflake{session}, kind, std::move(text));
    }
    std::weak_ptr<cc::Client> client_;
};

class P2pMedia final : public cc::PeerConnectionDriver {
public:
    explicit P2pMedia(std::weak_ptr<cc::Client> client) : client_(std::move(client)) {}

    void watch(const cc::ShareSession& session, const std::vector<m::IceServer>& ice_servers) override {
        if (auto e = engine()) p2p_post_watch(*e, session.session_id.value, ice_servers);
    }
    void offer(const cc::ShareSession& session, const std::string& sdp,
               const std::vector<m::IceServer>& ice_servers) override {
        {
            std::lock_guard lock(mutex_);
            sessions_[session.session_id] = session.sharer_id;
        }
        if (auto e = engine())
            p2p_post_offer(*e, session.session_id.value, identity(session.sharer_id), sdp, ice_servers);
    }
    void answer(m::Snowflake session_id, const std::string& sdp) override {
        if (auto e = engine()) p2p_post_answer(*e, session_id.value, sdp);
    }
    void candidate(m::Snowflake session_id, const std::string& candidate) override {
        if (auto e = engine()) p2p_post_candidate(*e, session_id.value, candidate);
    }
    void end(m::Snowflake session_id, m::P2pEndReason reason, bool failed) override {
        if (auto e = existing()) p2p_post_end(*e, session_id.value);
        std::optional<m::Snowflake> watched;
        {
            std::lock_guard lock(mutex_);
            if (auto node = sessions_.extract(session_id); !node.empty()) watched = node.mapped();
        }
        cc::p2p_session_ended(client_.lock(), watched, session_id, reason, failed);
    }
    void share_update(const std::optional<cc::DirectShareState>& share,
                      std::optional<m::P2pEndReason> /*ended*/) override {
        std::optional<P2pShare> settings;
        if (share) {
            std::lock_guard lock(mutex_);
            if (share_media_) settings = p2p_share_snapshot(*share_media_);
        }
        if (!settings) {
            if (auto e = existing()) p2p_set_share(*e, std::nullopt);
            return;
        }
        auto e = engine();
        if (!e) return;
        p2p_set_share(*e, std::move(settings));
        link_session_media(e);
    }
    std::shared_ptr<cc::FrameSource> register_watch(m::Snowflake user_id, bool with_sound) override {
        auto e = engine();
        if (!e) return nullptr;
        auto watch = std::make_shared<P2pWatchSource>(p2p_register_watch(*e, identity(user_id)));
        link_session_media(e, with_sound);
        return watch;
    }
    // A volume alone makes no engine: a watch, which does, reads the stored volume as it
    // begins.
    void set_user_volume(m::Snowflake user_id, float gain) override {
        if (auto e = existing()) p2p_set_user_volume(*e, identity(user_id), gain);
    }
    void watching(m::Snowflake session_id, m::Snowflake user_id) override {
        std::lock_guard lock(mutex_);
        sessions_[session_id] = user_id;
    }
    void forget_watch_session(m::Snowflake session_id) override {
        std::lock_guard lock(mutex_);
        sessions_.erase(session_id);
    }
    void set_share_media(std::shared_ptr<cc::LocalShare> share) override {
        const auto* holder = dynamic_cast<const video::ScreenShareHolder*>(share.get());
        std::lock_guard lock(mutex_);
        share_media_ = holder ? holder->screen_share() : nullptr;
    }

private:
    // A watch or a share links the engine to the session's media: the voice room's
    // statistics then read its sessions; without a room, a direct call's engine plays
    // and reports the streams' sound, for a watch only when it asked for the sound. A
    // direct engine that does not exist yet is not made for this.
    void link_session_media(const std::shared_ptr<P2pEngine>& e, bool direct_sound = true) {
        auto client = client_.lock();
        if (!client) return;
        auto room = cc::statistics_room(*client);
        if (room && set_p2p_room_output(room, e)) return;
        if (!direct_sound) return;
        auto driver = cc::direct_voice_driver(*client);
        if (!driver) return;
        if (auto direct_engine = direct::existing_direct_voice_engine(*driver))
            set_p2p_stream_audio_output(*direct_engine, e);
    }
    std::shared_ptr<P2pEngine> existing() { return slot_.existing(); }
    std::shared_ptr<P2pEngine> engine() {
        return slot_.get([this](wb::PeerConnectionFactory factory) -> std::shared_ptr<P2pEngine> {
            auto client = client_.lock();
            if (!client) return nullptr;
            return new_p2p_engine(client->executor(), std::move(factory), std::make_shared<ClientListener>(client_));
        });
    }

    std::weak_ptr<cc::Client> client_;
    peer::EngineSlot<P2pEngine> slot_{"media_engine::p2p", "p2p"};
    std::mutex mutex_;
    std::shared_ptr<video::ScreenShare> share_media_;
    std::map<m::Snowflake, m::Snowflake> sessions_;  // session → the member watched in it
};

}  // namespace

std::shared_ptr<cc::PeerConnectionDriver> make_p2p_media(std::weak_ptr<cc::Client> client) {
    return std::make_shared<P2pMedia>(std::move(client));
}

}  // namespace oru::media_engine::p2p
