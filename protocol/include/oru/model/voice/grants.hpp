#pragma once

// The grants the service hands out for voice: the media room join, direct voice
// between members, and peer-to-peer screen shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::model {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The rights of one media room connection.
struct VoiceGrants {
    bool can_subscribe = false;
    std::vector<PublishSource> can_publish_sources;
    std::uint32_t max_bitrate_kbps = 0;
    AudioProfile audio_profile = AudioProfile::voice;
    bool force_push_to_talk = false;
    std::optional<std::uint32_t> max_music_bitrate_kbps;
    bool can_publish_camera = false;
    bool can_stream_p2p = false;

    friend bool operator==(const VoiceGrants&, const VoiceGrants&) = default;
};

struct DirectPair {
    Snowflake pair_id;
    Snowflake peer_id;
    Snowflake offerer_id;
    DirectPairState state = DirectPairState::unknown;

    friend bool operator==(const DirectPair&, const DirectPair&) = default;
};

struct DirectVoiceJoin {
    std::vector<IceServer> ice_servers;
    std::uint32_t max_members = 0;
    std::uint64_t lease_secs = 0;
    std::uint64_t renew_secs = 0;
    std::uint64_t connect_timeout_secs = 0;
    std::vector<DirectPair> pairs;

    friend bool operator==(const DirectVoiceJoin&, const DirectVoiceJoin&) = default;
};

// The reply to the renewal of a direct voice room's lease: its pairs now and the
// new lease length.
struct DirectVoiceRoom {
    std::vector<DirectPair> pairs;
    std::uint64_t lease_secs = 0;

    friend bool operator==(const DirectVoiceRoom&, const DirectVoiceRoom&) = default;
};

// One region of the media server, and the server's list of them (in its order).
struct RegionInfo {
    std::string url;

    friend bool operator==(const RegionInfo&, const RegionInfo&) = default;
};
struct RegionsResponse {
    std::vector<RegionInfo> regions;

    friend bool operator==(const RegionsResponse&, const RegionsResponse&) = default;
};

// The grant that opens a voice session. The token is a secret: never logged.
struct VoiceJoinResponse {
    std::string url;
    std::string token;
    std::string room;
    std::string identity;
    std::uint64_t expires_at = 0;
    std::vector<IceServer> ice_servers;
    VoiceGrants grants;
    std::optional<Snowflake> connection_id;
    std::vector<IceServer> p2p_ice_servers;
    std::optional<DirectVoiceJoin> direct;

    friend bool operator==(const VoiceJoinResponse&, const VoiceJoinResponse&) = default;
};

struct P2pStreamResponse {
    VoiceState state;
    std::vector<IceServer> ice_servers;
    std::uint32_t max_viewers = 0;
    std::optional<std::uint64_t> lease_secs;

    friend bool operator==(const P2pStreamResponse&, const P2pStreamResponse&) = default;
};

struct P2pWatchResponse {
    Snowflake session_id;
    Snowflake sharer_id;
    std::vector<IceServer> ice_servers;

    friend bool operator==(const P2pWatchResponse&, const P2pWatchResponse&) = default;
};

// An ICE server as the media room's connect options take it: no absent values, an
// absent username or credential is the empty string.
struct RoomIceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    friend bool operator==(const RoomIceServer&, const RoomIceServer&) = default;
};

// The ICE servers of a voice join reply, in order, for the media room's connect
// options. Never drops a server, not even one without URLs.
std::vector<RoomIceServer> ice_servers_to_room_config(const std::vector<IceServer>& servers);

}  // namespace oru::model
