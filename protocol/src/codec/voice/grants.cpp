// Record tables of the voice grants and statistics.

#include "oru/codec/voice/grants.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::SecretText;

// Username and credential may both be missing, as is usual for a STUN server, which needs only its
// addresses; a TURN server normally brings both. The credential goes through SecretText instead of
// the plain string codec, and so does the token of VoiceJoinResponse, so a change to SecretText
// affects both records.
template <>
struct json::RecordTable<m::IceServer> {
    using R = m::IceServer;
    static constexpr std::string_view name = "IceServer";
    static constexpr auto fields = json::fields(field("urls", &R::urls), field("username", &R::username).default_none(),
                                                field("credential", &R::credential).default_none().with<SecretText>());
};

// The first five grants have no default and the last three do. A missing music bitrate stays none
// and can be told from a stated number, whereas a missing camera or P2P grant reads the same as
// one sent with its default value.
template <>
struct json::RecordTable<m::VoiceGrants> {
    using R = m::VoiceGrants;
    static constexpr std::string_view name = "VoiceGrants";
    static constexpr auto fields =
        json::fields(field("canSubscribe", &R::can_subscribe), field("canPublishSources", &R::can_publish_sources),
                     field("maxBitrateKbps", &R::max_bitrate_kbps), field("audioProfile", &R::audio_profile),
                     field("forcePushToTalk", &R::force_push_to_talk),
                     field("maxMusicBitrateKbps", &R::max_music_bitrate_kbps).default_none(),
                     field("canPublishCamera", &R::can_publish_camera).or_default(),
                     field("canStreamP2p", &R::can_stream_p2p).or_default());
};

// The offerer is given by id, so the record reads the same at both ends of the pair.
// DirectPairStatus carries a "weOffer" flag instead, which holds for one end only.
template <>
struct json::RecordTable<m::DirectPair> {
    using R = m::DirectPair;
    static constexpr std::string_view name = "DirectPair";
    static constexpr auto fields = json::fields(field("pairId", &R::pair_id), field("peerId", &R::peer_id),
                                                field("offererId", &R::offerer_id), field("state", &R::state));
};

// A join without "pairs" is accepted and gets the member's default value, while DirectVoiceRoom
// below marks no default for the same key. The three keys ending in "Secs" are plain numbers, so
// the unit lives only in the name.
template <>
struct json::RecordTable<m::DirectVoiceJoin> {
    using R = m::DirectVoiceJoin;
    static constexpr std::string_view name = "DirectVoiceJoin";
    static constexpr auto fields =
        json::fields(field("iceServers", &R::ice_servers), field("maxMembers", &R::max_members),
                     field("leaseSecs", &R::lease_secs), field("renewSecs", &R::renew_secs),
                     field("connectTimeoutSecs", &R::connect_timeout_secs), field("pairs", &R::pairs).or_default());
};

// Servers can arrive under three keys: "iceServers" here, "p2pIceServers" here, and "iceServers"
// again inside "direct". Only the first has no default. "direct" falls back to none and not to an
// empty record, so its presence can be tested, whereas a missing "p2pIceServers" looks the same as
// a default one.
template <>
struct json::RecordTable<m::VoiceJoinResponse> {
    using R = m::VoiceJoinResponse;
    static constexpr std::string_view name = "VoiceJoinResponse";
    static constexpr auto fields = json::fields(
        field("url", &R::url), field("token", &R::token).with<SecretText>(), field("room", &R::room),
        field("identity", &R::identity), field("expiresAt", &R::expires_at), field("iceServers", &R::ice_servers),
        field("grants", &R::grants), field("connectionId", &R::connection_id).default_none(),
        field("p2pIceServers", &R::p2p_ice_servers).or_default(), field("direct", &R::direct).default_none());
};

// Holds the pairs and the lease again without the servers and timeouts of DirectVoiceJoin, so
// those have to be kept from the join.
template <>
struct json::RecordTable<m::DirectVoiceRoom> {
    using R = m::DirectVoiceRoom;
    static constexpr std::string_view name = "DirectVoiceRoom";
    static constexpr auto fields = json::fields(field("pairs", &R::pairs), field("leaseSecs", &R::lease_secs));
};

template <>
struct json::RecordTable<m::RegionInfo> {
    static constexpr std::string_view name = "RegionInfo";
    static constexpr auto fields = json::fields(field("url", &m::RegionInfo::url));
};

// The list sits under a "regions" key in an object, so a bare array of regions does not have this
// record's usual shape. Its items are objects too, each with a "url".
template <>
struct json::RecordTable<m::RegionsResponse> {
    static constexpr std::string_view name = "RegionsResponse";
    static constexpr auto fields = json::fields(field("regions", &m::RegionsResponse::regions));
};

// The lease may be missing here, unlike in the two direct voice records above, so users of this
// record have to handle none.
template <>
struct json::RecordTable<m::P2pStreamResponse> {
    using R = m::P2pStreamResponse;
    static constexpr std::string_view name = "P2pStreamResponse";
    static constexpr auto fields =
        json::fields(field("state", &R::state), field("iceServers", &R::ice_servers),
                     field("maxViewers", &R::max_viewers), field("leaseSecs", &R::lease_secs).default_none());
};

// No field has a default, so an answer that lacks the session, the sharer or the servers is
// incomplete.
template <>
struct json::RecordTable<m::P2pWatchResponse> {
    using R = m::P2pWatchResponse;
    static constexpr std::string_view name = "P2pWatchResponse";
    static constexpr auto fields = json::fields(field("sessionId", &R::session_id), field("sharerId", &R::sharer_id),
                                                field("iceServers", &R::ice_servers));
};

// The five figures carry no defaults and no skip marks. Where there are no figures for a member,
// MemberVoiceStats leaves out its whole "stats" object.
template <>
struct json::RecordTable<m::VoiceStatsNumbers> {
    using R = m::VoiceStatsNumbers;
    static constexpr std::string_view name = "VoiceStatsNumbers";
    static constexpr auto fields = json::fields(field("rttMs", &R::rtt_ms), field("lossInPct", &R::loss_in_pct),
                                                field("lossOutPct", &R::loss_out_pct), field("jitterMs", &R::jitter_ms),
                                                field("health", &R::health));
};

// A missing "device" is read as desktop, stated outright here, while VoiceState uses or_default()
// without naming a value. The connection, age and figures are left out when none, so the shortest
// member holds just "userId", "device" and "status". Adding skip marks to "status" would remove
// the one key that still explains a member without figures.
template <>
struct json::RecordTable<m::MemberVoiceStats> {
    using R = m::MemberVoiceStats;
    static constexpr std::string_view name = "MemberVoiceStats";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id), field("device", &R::device).or_default(m::VoiceDevice::desktop),
                     field("connectionId", &R::connection_id).default_none().skip_if_none(),
                     field("status", &R::status), field("ageMs", &R::age_ms).default_none().skip_if_none(),
                     field("stats", &R::stats).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::VoiceRoomStats> {
    using R = m::VoiceRoomStats;
    static constexpr std::string_view name = "VoiceRoomStats";
    static constexpr auto fields = json::fields(field("members", &R::members), field("liveSecs", &R::live_secs));
};

// Kept after the tables, since each specialisation has to be declared before a use that would
// instantiate it. A new record needs both a table above and a line here.
ORU_JSON_DEFINE_RECORD(oru::model::IceServer)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceGrants)
ORU_JSON_DEFINE_RECORD(oru::model::DirectPair)
ORU_JSON_DEFINE_RECORD(oru::model::DirectVoiceJoin)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceJoinResponse)
ORU_JSON_DEFINE_RECORD(oru::model::DirectVoiceRoom)
ORU_JSON_DEFINE_RECORD(oru::model::RegionInfo)
ORU_JSON_DEFINE_RECORD(oru::model::RegionsResponse)
ORU_JSON_DEFINE_RECORD(oru::model::P2pStreamResponse)
ORU_JSON_DEFINE_RECORD(oru::model::P2pWatchResponse)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceStatsNumbers)
ORU_JSON_DEFINE_RECORD(oru::model::MemberVoiceStats)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceRoomStats)
