// The client's direct-call driver: each operation becomes an engine command or a
// change of the engine's state. The engine is made on first use (never by closing a
// pair or the call's media) on the process's WebRTC runtime, with the client's sink as
// its listener.

#include "oru/client_core/client.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"

namespace oru::media_engine::direct {

namespace cc = oru::client_core;
namespace wb = oru::webrtc_binding;

namespace {

// The engine knows peers by the decimal text of their id (user 42 is "42"). Offers, silenced peers
// and volumes all go through here, so that the texts compare equal.
std::string identity(model::Snowflake user) { return std::to_string(user.value); }

// An operation that gets no engine does nothing and reports nothing. The client is held weakly, so
// the driver does not keep it alive.
class EngineDriver final : public cc::DirectVoiceDriver {
public:
    explicit EngineDriver(std::weak_ptr<cc::Client> client) : client_(std::move(client)) {}

    void start_offer(const model::DirectPairInfo& pair, const std::vector<model::IceServer>& ice_servers) override {
        if (auto e = engine()) direct_voice_offer(*e, pair.pair_id.value, identity(pair.peer_id), ice_servers);
    }
    void answer_offer(const model::DirectPairInfo& pair, const std::string& sdp,
                      const std::vector<model::IceServer>& ice_servers) override {
        if (auto e = engine())
            direct_voice_remote_offer(*e, pair.pair_id.value, identity(pair.peer_id), sdp, ice_servers);
    }
    void apply_answer(model::Snowflake pair_id, const std::string& sdp) override {
        if (auto e = engine()) direct_voice_remote_answer(*e, pair_id.value, sdp);
    }
    void add_candidate(model::Snowflake pair_id, const std::string& candidate) override {
        if (auto e = engine()) direct_voice_remote_candidate(*e, pair_id.value, candidate);
    }
    void restart_ice(model::Snowflake pair_id) override {
        if (auto e = engine()) direct_voice_restart_ice(*e, pair_id.value);
    }
    // Closing looks only for an engine that is already there: without one there is no pair to
    // close.
    void close_pair(model::Snowflake pair_id) override {
        if (auto e = existing()) direct_voice_remove_pair(*e, pair_id.value);
    }
    void set_media_state(const cc::DirectMediaState& state) override {
        std::vector<std::string> silenced;
        for (auto user : state.silenced_peers) silenced.push_back(identity(user));
        // The full list of silenced peers goes over on each call, not the difference from the last
        // one.
        if (auto e = engine()) direct_voice_set_audibility(*e, std::move(silenced), state.send, state.receive);
    }
    void set_peer_volume(model::Snowflake user_id, double gain) override {
        if (auto e = engine()) direct_voice_set_volume(*e, identity(user_id), gain);
    }
    void media_up(const cc::DirectMediaRequest& request) override {
        // The locked pointer keeps the client alive while its audio engine and event sender are
        // read below.
        auto client = client_.lock();
        auto e = engine();
        if (!client || !e) return;
        RoomMediaUp up;
        up.engine = client->audio_engine();
        up.events = client->media_event_sender();
        up.generation = request.generation;
        // The limit is always on for direct calls, so max_bitrate_kbps always counts next to the
        // audio profile.
        up.limit = true;
        up.limit_kbps = request.max_bitrate_kbps;
        up.audio_profile = request.audio_profile;
        up.jitter_mode = request.jitter_mode;
        direct_voice_media_up(*e, std::move(up));
    }
    void close_engine() override {
        if (auto e = existing()) direct_voice_close(*e);
    }
    // Without an engine the mode can be dropped: media_up passes the mode of its own request when
    // the call's media starts.
    void set_jitter_mode(std::uint8_t mode) override {
        if (auto e = existing()) apply_jitter_mode_direct(*e, mode);
    }

    std::shared_ptr<DirectVoiceEngine> existing() { return slot_.existing(); }

private:
    // Gives the engine and makes it if needed. The result is null when the client is already gone,
    // which is why each caller tests it.
    std::shared_ptr<DirectVoiceEngine> engine() {
        return slot_.get([this](wb::PeerConnectionFactory factory) -> std::shared_ptr<DirectVoiceEngine> {
            auto client = client_.lock();
            if (!client) return nullptr;
            // The engine and its sink share the client's executor, and the sink is given the weak
            // pointer, not the locked one.
            return new_direct_voice_engine(client->executor(), std::move(factory),
                                           cc::make_direct_media_sink(client_, client->executor()));
        });
    }

    std::weak_ptr<cc::Client> client_;
    peer::EngineSlot<DirectVoiceEngine> slot_{"media_engine::direct_voice", "direct voice"};
};

}  // namespace

std::shared_ptr<DirectVoiceEngine> existing_direct_voice_engine(cc::DirectVoiceDriver& driver) {
    // A driver of another type is no error: the caller gets null, the same answer as for a driver
    // whose engine was not made yet.
    auto* ours = dynamic_cast<EngineDriver*>(&driver);
    return ours ? ours->existing() : nullptr;
}

std::shared_ptr<cc::DirectVoiceDriver> make_direct_voice_driver(std::weak_ptr<cc::Client> client) {
    return std::make_shared<EngineDriver>(std::move(client));
}

}  // namespace oru::media_engine::direct
