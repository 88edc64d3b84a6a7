#include "server.hpp"

#include "issuer_orders.hpp"
#include "member_notices.hpp"
#include "layer_choice.hpp"
#include "room_bounds.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"
#include "oru/media_token/notify.hpp"
#include "oru/json/value.hpp"
#include "oru/room/proto/codec.hpp"
#include "oru/room/signal_client/join_url.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>

namespace oru::media_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace proto = room::proto;
namespace sr = proto::signal_response;
namespace rq = proto::signal_request;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

const auto& log() {
    static auto logger = base::logger("media_server");
    return logger;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_id(std::string_view prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string id(prefix);
    for (int i = 0; i < 12; ++i) id += alphabet[rng() % (sizeof alphabet - 1)];
    return id;
}

// A message's bytes as queued: a record sent to every member of a room is encoded once
// and the same bytes queued for each.
using Message = std::shared_ptr<const std::string>;

// A participant's whole record as the update every receiver gets.
struct EncodedRecord {
    std::string sid;
    Message bytes;
};

// What became of members' records on their way out, counted in test mode only: a change
// of a record is to cost one encoding and one buffer, whatever the number of members
// who receive it.
struct RecordCounts {
    std::uint64_t encoded = 0;  // records encoded
    std::uint64_t buffers = 0;  // distinct record buffers queued on connections
    std::uint64_t bytes = 0;    // of those buffers together
    // The buffer queued last, held so that no later buffer can take its address. A record
    // goes to its receivers in one pass, so a buffer shared by all of them is queued in a
    // run, and each buffer made for one connection alone starts a run of its own.
    Message last;

    void queued(const Message& record) {
        if (record == last) return;
        last = record;
        ++buffers;
        bytes += record->size();
    }
};

EncodedRecord encode_record(const proto::ParticipantInfo& info, RecordCounts* counts) {
    proto::SignalResponse update;
    update.message.emplace<sr::Update>(proto::ParticipantUpdate{{info}});
    auto bytes = proto::encode(update);
    if (counts) ++counts->encoded;
    return {info.sid, std::make_shared<const std::string>(bytes.begin(), bytes.end())};
}

// One signalling websocket with its bounded outbox.
struct Conn {
    explicit Conn(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {
        wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    struct Queued {
        Message bytes;          // a binary payload, or text ("\x01" prefix: a junk text frame)
        std::string record_of;  // the participant sid whose whole record this is, if it is one
    };
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::deque<Queued> outbox;
    // The record waiting in `outbox` for each participant sid, so a newer one finds it at
    // once however long a slow reader's queue is. The deque is only pushed at its back
    // and popped at its front, which leaves the other elements where they are.
    std::unordered_map<std::string, Queued*> queued_records;
    std::size_t outbox_bytes = 0;                 // of the messages queued and the one being written
    std::shared_ptr<RecordCounts> record_counts;  // in test mode
    bool closing = false;
    bool dropped = false;

    // Counted in bytes: a few large records would pass any bound on their number. A
    // record queued for several members counts in full with each of them.
    static constexpr std::size_t outbox_byte_limit = 32 * 1024 * 1024;

    void push(std::string bytes) { push(std::make_shared<const std::string>(std::move(bytes))); }
    void push(Message bytes, std::string record_of = {}) {
        if (closing) return;
        if (!record_of.empty()) {
            // A record supersedes the one of the same participant still waiting here:
            // only the latest goes out, so however fast a member changes its record,
            // what waits for a slow reader stays one record per member.
            if (auto it = queued_records.find(record_of); it != queued_records.end()) {
                auto& queued = *it->second;
                outbox_bytes = outbox_bytes - queued.bytes->size() + bytes->size();
                queued.bytes = std::move(bytes);
                if (record_counts) record_counts->queued(queued.bytes);
                if (outbox_bytes > outbox_byte_limit) drop();
                return;
            }
        }
        if (outbox_bytes + bytes->size() > outbox_byte_limit) {
            // A client that does not read is cut off rather than buffered without end.
            drop();
            return;
        }
        outbox_bytes += bytes->size();
        auto& queued = outbox.emplace_back(Queued{std::move(bytes), std::move(record_of)});
        if (!queued.record_of.empty()) {
            queued_records.emplace(queued.record_of, &queued);
            // counted as it is kept: a copy made on the way in counts too
            if (record_counts) record_counts->queued(queued.bytes);
        }
        wake.cancel();
    }
    // The next message to write, out of the queue.
    Message pop() {
        auto& front = outbox.front();
        if (!front.record_of.empty()) queued_records.erase(front.record_of);
        Message bytes = std::move(front.bytes);
        outbox.pop_front();
        return bytes;
    }
    void send(const proto::SignalResponse& response) {
        auto bytes = proto::encode(response);
        push(std::string(bytes.begin(), bytes.end()));
    }
    // The participant's whole record, merged with one of its records still queued.
    void send_record(const EncodedRecord& record) { push(record.bytes, record.sid); }
    void close() {
        closing = true;
        wake.cancel();
    }
    void drop() {
        dropped = true;
        closing = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
        wake.cancel();
    }
};

struct Participant {
    std::string sid;
    std::string identity;
    std::string room;
    media_token::MediaGrant grant;
    proto::ParticipantInfo info;
    std::shared_ptr<Conn> conn;
    bool single_pc = false;
    bool auto_subscribe = true;
    bool left = false;
    bool stop_pongs = false;
    bool warned_kind_mismatch = false;  // media of one kind sent under a track of the other
    bool moved_out = false;             // the issuer moved its connection to another room
    int resumes = 0;
    int sync_states = 0;
    int permission_updates = 0;
    std::uint32_t last_data_seq = 0;
    std::set<std::string> subscriptions;
    std::map<std::string, std::uint16_t> data_handles;        // subscribed data track sid -> this subscriber's handle
    std::set<std::string> disabled;                           // track sids the participant turned off
    std::map<std::string, proto::UpdateTrackSettings> wants;  // per track sid, its last settings turned on
    std::deque<proto::UpdateTrackSettings> track_settings;    // one track each, as received, the latest kept
    std::set<std::string> forwarding;                         // track sids whose media goes to this participant
    std::set<std::string> denied;                             // subscribed track sids its publisher does not allow
    std::map<std::string, std::string> cid_of;                // published track sid -> the client's track id
    std::set<std::string> answer_lost;                        // published track sids answered over a gone connection
    std::map<std::string, std::string> media_of;              // published track sid -> the track id its media came as
    std::optional<proto::SubscriptionPermission> permission;  // none: everyone may subscribe
    std::unique_ptr<MediaPeer> media;
    std::shared_ptr<asio::steady_timer> departure;
    // Set while the answer of a join or a resume is held back (test mode): requests other
    // than a leave wait for it to go out.
    std::shared_ptr<asio::steady_timer> answer_held;
    // Dynacast: per published video track, the layers it was last told anyone receives.
    std::map<std::string, std::vector<proto::SubscribedQuality>> told_qualities;

    // The record of the published track the client calls `cid`, if any.
    const proto::TrackInfo* track_of_cid(const std::string& cid) const {
        for (const auto& t : info.tracks)
            if (auto it = cid_of.find(t.sid); it != cid_of.end() && it->second == cid) return &t;
        return nullptr;
    }
};

// An accept that failed for want of descriptors or memory is tried again this much later.
constexpr std::uint64_t kAcceptPauseMs = 100;

bool out_of_resources(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// What one member may put in its record, which every other member receives with each
// change of it: its metadata, its name, its attributes (keys and values together),
// and how many tracks and data tracks it publishes.
constexpr std::size_t kMetadataLimit = 64 * 1024;
constexpr std::size_t kNameLimit = 1024;
constexpr std::size_t kAttributesLimit = 64 * 1024;
constexpr std::size_t kTracksLimit = 32;
// A track's own record: each text of it, and its lists of layers and features.
constexpr std::size_t kTrackListLimit = 16;
// What one member's subscription permission may name, kept for as long as the member
// stays: its rules name the others in its room (a room holds at most 500 members, each
// named by sid or by identity) and, each, the member's own tracks. Past that a rule
// means nothing more, and would only be held.
constexpr std::size_t kPermissionRulesLimit = 1000;
constexpr std::size_t kPermissionTracksLimit = kTracksLimit;
// The texts of all its rules together: sids and identities.
constexpr std::size_t kPermissionTextLimit = 512 * 1024;
// Why a join or a change of record is refused when the room as a whole has no room
// for it (see room_bounds.hpp).
constexpr std::string_view kRoomFull = "room is full";

// Whether what a track's request puts in the member's record (sent to everyone with
// each change of it) stays within the bounds, so that tracks cannot grow it without end.
bool track_record_fits(const proto::AddTrackRequest& add) {
    const auto short_text = [](const std::string& text) { return text.size() <= kNameLimit; };
    return short_text(add.cid) && short_text(add.name) && short_text(add.stream) &&
           add.layers.size() <= kTrackListLimit && add.audio_features.size() <= kTrackListLimit &&
           add.packet_trailer_features.size() <= kTrackListLimit &&
           std::ranges::all_of(add.layers, [&](const proto::VideoLayer& l) { return short_text(l.rid); });
}
bool permission_fits(const proto::SubscriptionPermission& permission) {
    if (permission.track_permissions.size() > kPermissionRulesLimit) return false;
    std::size_t text = 0;
    for (const auto& rule : permission.track_permissions) {
        if (rule.track_sids.size() > kPermissionTracksLimit) return false;
        text += rule.participant_sid.size() + rule.participant_identity.size();
        for (const auto& sid : rule.track_sids) text += sid.size();
    }
    return text <= kPermissionTextLimit;
}
bool data_track_record_fits(const proto::PublishDataTrackRequest& publish) {
    return publish.name.size() <= kNameLimit && (!publish.schema || publish.schema->name.size() <= kNameLimit);
}

// The name a grant gives a track's source. A track that names none counts as what its
// kind usually is, so that an unnamed source cannot slip past a restriction.
std::string_view source_name(std::int32_t source, std::int32_t type) {
    switch (static_cast<proto::TrackSource>(source)) {
        case proto::TrackSource::Camera: return "camera";
        case proto::TrackSource::Microphone: return "microphone";
        case proto::TrackSource::ScreenShare: return "screen_share";
        case proto::TrackSource::ScreenShareAudio: return "screen_share_audio";
        default: return type == static_cast<std::int32_t>(proto::TrackType::Video) ? "camera" : "microphone";
    }
}

std::int32_t source_number(std::string_view name) {
    if (name == "camera") return static_cast<std::int32_t>(proto::TrackSource::Camera);
    if (name == "microphone") return static_cast<std::int32_t>(proto::TrackSource::Microphone);
    if (name == "screen_share") return static_cast<std::int32_t>(proto::TrackSource::ScreenShare);
    if (name == "screen_share_audio") return static_cast<std::int32_t>(proto::TrackSource::ScreenShareAudio);
    return static_cast<std::int32_t>(proto::TrackSource::Unknown);
}

// How a published track is forwarded, from what its AddTrack announced.
Forwarding forwarding_for(const proto::TrackInfo& t) {
    Forwarding how;
    how.packet_trailer =
        std::ranges::any_of(t.packet_trailer_features, [](std::int32_t f) { return f >= 0 && f <= 2; });
    how.encrypted = t.encryption != 0;
    how.stereo = t.stereo;
    return how;
}

// Of a track's layers (rids), the largest: the one whose layer in the track's record
// names that rid, else the one named as our client names them (a quarter "q", half
// "h", full "f"). Where none is known, the first listed: what a publisher sends when
// its layers are not taken apart.
[[nodiscard]] std::string largest_layer(const proto::TrackInfo* t, const std::vector<std::string>& rids) {
    if (rids.empty()) return {};
    const auto quality_of = [&](const std::string& rid) -> std::optional<std::int32_t> {
        if (t)
            for (const auto& layer : t->layers)
                if (layer.rid == rid) return layer.quality;
        if (rid == "q") return static_cast<std::int32_t>(proto::VideoQuality::Low);
        if (rid == "h") return static_cast<std::int32_t>(proto::VideoQuality::Medium);
        if (rid == "f") return static_cast<std::int32_t>(proto::VideoQuality::High);
        return std::nullopt;
    };
    std::string best = rids.front();
    std::optional<std::int32_t> best_quality = quality_of(best);
    for (const auto& rid : rids)
        if (const auto q = quality_of(rid); q && (!best_quality || *q > *best_quality)) {
            best = rid;
            best_quality = q;
        }
    return best;
}

bool may_publish(const media_token::MediaGrant& grant, std::int32_t source, std::int32_t type) {
    if (!grant.can_publish) return false;
    if (grant.can_publish_sources.empty()) return true;
    return std::ranges::find(grant.can_publish_sources, source_name(source, type)) != grant.can_publish_sources.end();
}

proto::ParticipantPermission permission_of(const media_token::MediaGrant& grant) {
    proto::ParticipantPermission permission{.can_subscribe = grant.can_subscribe,
                                            .can_publish = grant.can_publish,
                                            .can_publish_data = grant.can_publish_data};
    for (const auto& name : grant.can_publish_sources) permission.can_publish_sources.push_back(source_number(name));
    return permission;
}

// A voice connection the issuer ended is kept as long as a token of it could still join:
// until the latest expiry of the tokens seen on it, and at least this long (the issuer's
// voice tokens last hours; one not seen here may have been issued before the end).
constexpr std::uint64_t kEndedTokenLifeSecs = 24 * 3600;

// How long a member the issuer moved to another room keeps its connection here, silent
// and deaf, for its client to leave by itself.
constexpr std::uint64_t kMovedOutGraceMs = 5000;

// How many bytes of requests' text forms the control API keeps (the oldest go first):
// small enough that the whole log is still read in one reply.
constexpr std::size_t kRequestLogBytes = 4 * 1024 * 1024;

// How many track settings of one participant the control API keeps, each of one track.
constexpr std::size_t kTrackSettingsKept = 256;

struct RoomState {
    std::string sid;
    std::string name;
    std::int64_t created_ms = 0;
    std::vector<std::shared_ptr<Participant>> participants;  // in joining order
};

struct StatusOverride {
    unsigned status = 0;
    std::string body;
};

struct Control {
    std::map<std::string, StatusOverride> upgrade_status;   // by path
    std::map<std::string, StatusOverride> validate_status;  // by path
    std::set<std::size_t> ignored_kinds;                    // request variant indexes
    std::map<std::size_t, std::uint64_t> delayed_kinds;     // index -> ms
    std::uint64_t join_delay_ms = 0;
    std::uint64_t reconnect_delay_ms = 0;
    // Tracks taken off a connection, not told gone while held.
    bool hold_removals = false;
    std::vector<std::pair<std::weak_ptr<Participant>, std::string>> held_removals;
    bool fast_publish = false;                      // told to clients joining from now on
    std::deque<std::string> requests;               // "identity: text form"
    std::size_t request_bytes = 0;                  // of `requests` together
    std::map<std::string, std::uint64_t> upgrades;  // signalling upgrade attempts by path
    std::vector<std::string> regions;
    std::optional<std::uint64_t> regions_max_age;
};

http::response<http::string_body> text_reply(unsigned status, std::string body, std::string type = "text/plain") {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string bearer_of(std::string_view header) {
    constexpr std::string_view prefix = "Bearer ";
    if (!header.starts_with(prefix)) return {};
    return std::string(header.substr(prefix.size()));
}

std::optional<std::size_t> request_kind(std::string_view name) {
    static const std::pair<std::string_view, std::size_t> names[] = {
        {"offer", rq::Offer},
        {"answer", rq::Answer},
        {"trickle", rq::Trickle},
        {"add_track", rq::AddTrack},
        {"mute", rq::Mute},
        {"subscription", rq::Subscription},
        {"track_setting", rq::TrackSetting},
        {"leave", rq::Leave},
        {"update_layers", rq::UpdateLayers},
        {"subscription_permission", rq::SubscriptionPermission},
        {"sync_state", rq::SyncState},
        {"simulate", rq::Simulate},
        {"ping", rq::Ping},
        {"update_metadata", rq::UpdateMetadata},
        {"ping_req", rq::PingReq},
        {"update_audio_track", rq::UpdateAudioTrack},
        {"update_video_track", rq::UpdateVideoTrack},
        {"publish_data_track", rq::PublishDataTrack},
        {"unpublish_data_track", rq::UnpublishDataTrack},
        {"update_data_subscription", rq::UpdateDataSubscription},
    };
    for (const auto& [n, index] : names)
        if (n == name) return index;
    return std::nullopt;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }
std::string text_of(const json::Value& v, std::string_view key, std::string fallback = {}) {
    const auto* m = member(v, key);
    return m && m->is_string() ? m->as_string() : fallback;
}
std::int64_t int_of(const json::Value& v, std::string_view key, std::int64_t fallback = 0) {
    const auto* m = member(v, key);
    if (!m) return fallback;
    if (m->kind() == json::Value::Kind::u64) return static_cast<std::int64_t>(m->as_u64());
    if (m->kind() == json::Value::Kind::i64) return m->as_i64();
    return fallback;
}
bool bool_of(const json::Value& v, std::string_view key, bool fallback = false) {
    const auto* m = member(v, key);
    return m && m->kind() == json::Value::Kind::boolean ? m->as_bool() : fallback;
}

}  // namespace

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::io_context& io, ServerConfig config, std::unique_ptr<MediaBackend> media)
        : io_(io), config_(std::move(config)), media_(std::move(media)), acceptor_(io) {}

    [[nodiscard]] std::expected<tcp::endpoint, std::string> listen() {
        beast::error_code ec;
        auto address = asio::ip::make_address(config_.host, ec);
        if (ec) return std::unexpected("bad listen address " + config_.host);
        tcp::endpoint endpoint(address, config_.port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected("cannot listen on " + config_.host + ": " + ec.message());
        (void)base::spawn_detached(io_.get_executor(), accept_loop(shared_from_this()), "media_server",
                                   "the accept loop");
        return acceptor_.local_endpoint();
    }

    void shutdown() {
        beast::error_code ec;
        acceptor_.close(ec);
        notices_.stop();
        for (auto& [name, room] : rooms_)
            for (auto& p : room.participants) {
                p->left = true;
                if (p->departure) p->departure->cancel();
                if (p->media) p->media->close();
                if (p->conn) p->conn->drop();
            }
        rooms_.clear();
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors (or memory), the pending connection stays queued and
                // the next accept fails at once: a pause lets connections end meanwhile
                // instead of spinning on the error.
                if (out_of_resources(ec)) co_await self->sleep(kAcceptPauseMs);
                continue;
            }
            (void)base::spawn_detached(self->io_.get_executor(), self->serve(std::move(socket)), "media_server",
                                       "serving a connection");
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            stream.expires_after(config_.request_timeout);
            beast::error_code ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            auto req = parser.release();
            if (websocket::is_upgrade(req)) {
                co_await upgrade(std::move(stream), std::move(req));
                co_return;
            }
            // The engine's counters are read from the connections' reports, which the
            // engine answers later: the one reply that cannot be made on the spot.
            http::response<http::string_body> res;
            if (config_.test_mode && req.method() == http::verb::get &&
                req.target().substr(0, req.target().find('?')) == "/__control/media-counters")
                res = co_await media_counters_reply();
            else
                res = handle_http(req);
            res.keep_alive(req.keep_alive());
            co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
            if (ec || !req.keep_alive()) co_return;
        }
    }

    // ---- Plain HTTP ------------------------------------------------------------------

    http::response<http::string_body> handle_http(const http::request<http::string_body>& req) {
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (req.method() == http::verb::get && (path == "/rtc/validate" || path == "/rtc/v1/validate")) {
            if (auto it = control_.validate_status.find(path); it != control_.validate_status.end())
                return text_reply(it->second.status, it->second.body);
            auto grant = verify_join_token(bearer_of(req[http::field::authorization]));
            if (!grant) return text_reply(401, std::string(media_token::token_error_text(grant.error())));
            // A client asks why its join failed: a full room is one reason.
            if (!room_takes_join(*grant, {})) return text_reply(403, std::string(kRoomFull));
            return text_reply(200, "success");
        }
        if (req.method() == http::verb::post && path == "/rtc/permission") return issuer_order(req.body());
        if (req.method() == http::verb::get && path == "/settings/regions") {
            auto grant =
                media_token::verify(bearer_of(req[http::field::authorization]), config_.key, media_token::unix_now());
            if (!grant) return text_reply(401, std::string(media_token::token_error_text(grant.error())));
            auto regions = json::Value::array();
            for (const auto& url : control_.regions) {
                auto region = json::Value::object();
                region.insert("url", json::Value::string(url));
                regions.as_array().push_back(std::move(region));
            }
            auto doc = json::Value::object();
            doc.insert("regions", std::move(regions));
            auto res = text_reply(200, doc.to_text(), "application/json");
            if (control_.regions_max_age)
                res.set(http::field::cache_control, "max-age=" + std::to_string(*control_.regions_max_age));
            return res;
        }
        if (config_.test_mode && path.starts_with("/__control/")) return handle_control(req, path.substr(11));
        return text_reply(404, "not found");
    }

    // A token that joins a room: one issued for another purpose joins nothing.
    [[nodiscard]] std::expected<media_token::MediaGrant, media_token::TokenError> verify_join_token(
        std::string_view token) const {
        auto grant = media_token::verify(token, config_.key, media_token::unix_now());
        if (grant && !grant->purpose.empty()) return std::unexpected(media_token::TokenError::malformed);
        // A voice connection the issuer ended does not come back on its old token.
        if (grant && issuer_.ended(*grant)) return std::unexpected(media_token::TokenError::malformed);
        return grant;
    }

    // ---- Rights the issuer changes ------------------------------------------------------

    // A joining member's grant, with what the issuer changed since its token was issued.
    media_token::MediaGrant with_rights_changes(media_token::MediaGrant grant) const {
        return issuer_.with_rights_changes(std::move(grant));
    }

    // The issuer's order (see issuer_orders.hpp).
    http::response<http::string_body> issuer_order(const std::string& body) {
        auto order = read_issuer_order(body, config_.key, media_token::unix_now());
        if (!order) return text_reply(401, std::move(order.error()));
        switch (order->kind) {
            case IssuerOrder::Kind::remove:
                return end_connection(order->grant, proto::DisconnectReason::ParticipantRemoved);
            case IssuerOrder::Kind::replace:
                return end_connection(order->grant, proto::DisconnectReason::DuplicateIdentity);
            case IssuerOrder::Kind::move: return move_out(order->grant);
            case IssuerOrder::Kind::present: return tell_present(order->grant);
            case IssuerOrder::Kind::rights: break;
        }
        return change_rights(order->grant);
    }

    // The issuer says what a member may now do in a room; a member already there loses
    // what it no longer may at once.
    http::response<http::string_body> change_rights(const media_token::MediaGrant& grant) {
        issuer_.change_rights(grant);
        for (auto& [name, room] : rooms_) {
            if (name != grant.room) continue;
            for (const auto& p : std::vector(room.participants))
                if (p->identity == grant.identity && !p->left) apply_rights(*p);
        }
        return text_reply(200, "{}", "application/json");
    }

    // {"permission": token for "remove"}: the issuer ended the member's voice connection
    // (the token's metadata names it), so a moderator's disconnect takes the member out of
    // the room even if its own client stays; its token no longer joins. For "replace" a
    // newer connection of the member's took its place, which its client is told.
    http::response<http::string_body> end_connection(const media_token::MediaGrant& grant,
                                                     proto::DisconnectReason reason) {
        if (grant.metadata.empty()) return text_reply(400, "no connection named");
        for (auto& p : end_token(grant)) take_out(p, reason);
        return text_reply(200, "{}", "application/json");
    }

    // {"permission": token for "present"}: each member in the room named ("*": in every
    // room) is told to the webhook again as a join, after what was told of it before,
    // as streaming when it shares its screen, and as showing its camera when it publishes
    // one: an issuer that restarted lists none of
    // them, and one that stays through the restart would stay out of reach of every
    // moderator of the issuer's. A member on a connection the issuer ended is not told.
    http::response<http::string_body> tell_present(const media_token::MediaGrant& grant) {
        // A webhook whose file is not written yet is told once it is.
        if (config_.webhook_url.empty() && config_.webhook_url_file.empty())
            return text_reply(409, "no webhook to tell");
        const auto address = webhook_address();
        std::uint64_t told = 0;
        for (const auto& [name, room] : rooms_) {
            if (grant.room != "*" && name != grant.room) continue;
            for (const auto& p : room.participants) {
                if (p->left || p->moved_out || p->grant.metadata.empty() || issuer_.ended(p->grant)) continue;
                tell_issuer_at(address, *p, "participantJoined");
                if (shares_screen(*p)) tell_issuer_at(address, *p, "streamStarted");
                if (shows_camera(*p)) tell_issuer_at(address, *p, "cameraStarted");
                ++told;
            }
        }
        auto doc = json::Value::object();
        doc.insert("told", json::Value::u64(told));
        return text_reply(200, doc.to_text(), "application/json");
    }

    // {"permission": token for "move"}: the issuer moved the member's voice connection to
    // another room. Here it is at once neither heard nor hears anything, and its token no
    // longer joins; its own client, following the move, leaves by itself, and one that
    // stays is taken out after a grace. (Taken out at once, a client that follows could
    // hear of its removal before it hears of the move, and end its voice.)
    http::response<http::string_body> move_out(const media_token::MediaGrant& grant) {
        if (grant.metadata.empty()) return text_reply(400, "no connection named");
        for (auto& p : end_token(grant)) {
            log()->info("{} moved out by the issuer", p->identity);
            p->moved_out = true;
            p->grant.can_publish = false;
            p->grant.can_subscribe = false;
            p->grant.can_publish_data = false;
            p->grant.can_publish_sources.clear();
            p->info.permission = permission_of(p->grant);
            ++p->info.version;
            broadcast_update(*p, true);
            reconcile(p->room);
            (void)base::spawn_detached(io_.get_executor(), take_out_later(shared_from_this(), p), "media_server",
                                       "taking out a member moved away");
        }
        return text_reply(200, "{}", "application/json");
    }

    static asio::awaitable<void> take_out_later(std::shared_ptr<Server> self, std::weak_ptr<Participant> weak) {
        co_await self->sleep(kMovedOutGraceMs);
        if (auto p = weak.lock(); p && !p->left && self->find(p->room, p->sid) == p) self->take_out(p);
    }

    // The issuer ended the voice connection the token names: that connection's token no
    // longer joins the room. The members on it, still there.
    std::vector<std::shared_ptr<Participant>> end_token(const media_token::MediaGrant& grant) {
        std::vector<std::shared_ptr<Participant>> present;
        if (auto it = rooms_.find(grant.room); it != rooms_.end())
            for (const auto& p : it->second.participants)
                if (p->identity == grant.identity && p->grant.metadata == grant.metadata && !p->left)
                    present.push_back(p);
        const auto now = media_token::unix_now();
        auto until = now + kEndedTokenLifeSecs;
        for (const auto& p : present) until = std::max(until, p->grant.expires_at);
        issuer_.end(grant.room, grant.identity, grant.metadata, until, now);
        return present;
    }

    // The member leaves the room on the issuer's word, told so, whatever its own client does.
    void take_out(const std::shared_ptr<Participant>& p,
                  proto::DisconnectReason reason = proto::DisconnectReason::ParticipantRemoved) {
        log()->info("{} removed by the issuer", p->identity);
        if (p->conn) {
            proto::SignalResponse leave;
            leave.message.emplace<sr::Leave>(proto::LeaveRequest{
                .can_reconnect = false, .reason = static_cast<std::int32_t>(reason), .action = 0, .regions = {}});
            p->conn->send(leave);
            p->conn->close();
        }
        remove(p, false);
    }

    // The member's tracks it may no longer publish reach nobody, whatever its own client
    // goes on sending; it and the room learn its new permission from its record. (The
    // member's own client mutes itself on the issuer's word: the server only makes sure.)
    void apply_rights(Participant& p) {
        p.grant = with_rights_changes(p.grant);
        p.info.permission = permission_of(p.grant);
        ++p.info.version;
        broadcast_update(p, true);
        reconcile(p.room);
    }

    // ---- Upgrade and join --------------------------------------------------------------

    asio::awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::string_body> req) {
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        auto refuse = [&](unsigned status, std::string body) -> asio::awaitable<void> {
            auto res = text_reply(status, std::move(body));
            res.keep_alive(false);
            beast::error_code ec;
            co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        };
        if (path != "/rtc" && path != "/rtc/v1") co_return co_await refuse(404, "not found");
        ++control_.upgrades[path];
        if (auto it = control_.upgrade_status.find(path); it != control_.upgrade_status.end())
            co_return co_await refuse(it->second.status, it->second.body);
        std::string token = bearer_of(req[http::field::authorization]);
        auto grant = verify_join_token(token);
        if (!grant) co_return co_await refuse(401, std::string(media_token::token_error_text(grant.error())));

        const bool v1 = path == "/rtc/v1";
        bool reconnect = false;
        bool auto_subscribe = true;
        std::string sid;
        std::optional<proto::SessionDescription> publisher_offer;
        // What the client says it can do; other participants read it from its record
        // (compressed data streams go only to participants that take them).
        std::int32_t client_protocol = 0;
        std::vector<std::int32_t> capabilities;
        auto parsed = boost::urls::parse_origin_form(target);
        if (!parsed) co_return co_await refuse(400, "bad request target");
        for (auto param : parsed->params()) {
            if (v1 && param.key == "join_request") {
                auto join = room::signal_client::decode_join_request_param(param.value);
                if (!join) co_return co_await refuse(400, join.error().text());
                reconnect = join->reconnect;
                sid = join->participant_sid;
                auto_subscribe = join->connection_settings.auto_subscribe;
                publisher_offer = std::move(join->publisher_offer);
                client_protocol = join->client_info.client_protocol;
                capabilities = join->client_info.capabilities;
            } else if (!v1 && param.key == "auto_subscribe") {
                auto_subscribe = param.value != "0";
            } else if (!v1 && param.key == "reconnect") {
                reconnect = param.value == "1";
            } else if (!v1 && param.key == "sid") {
                sid = param.value;
            } else if (!v1 && param.key == "client_protocol") {
                client_protocol = std::atoi(std::string(param.value).c_str());
            } else if (!v1 && param.key == "capabilities") {
                std::string_view list = param.value;
                while (!list.empty()) {
                    auto comma = list.find(',');
                    auto name = list.substr(0, comma);
                    if (name == "CAP_PACKET_TRAILER")
                        capabilities.push_back(1);
                    else if (name == "CAP_COMPRESSION_DEFLATE_RAW")
                        capabilities.push_back(2);
                    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                }
            }
        }

        // A member coming back to its place takes no more room; anyone else needs it.
        const auto resumable = reconnect ? find(grant->room, sid) : nullptr;
        if ((!resumable || resumable->identity != grant->identity) && !room_takes_join(*grant, capabilities))
            co_return co_await refuse(403, std::string(kRoomFull));

        // The time limit of the request read lives on in the stream: a websocket that
        // kept it would be cut that long after its upgrade, however busy. From here the
        // websocket's own idle timeout (reset by every message) is the only limit.
        stream.expires_never();
        auto conn = std::make_shared<Conn>(std::move(stream));
        conn->record_counts = record_counts_;
        conn->ws.set_option(websocket::stream_base::timeout{
            std::chrono::seconds(10), std::chrono::seconds(std::max(config_.ping_timeout, 1)), false});
        conn->ws.read_message_max(1024 * 1024);
        beast::error_code ec;
        co_await conn->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        conn->ws.binary(true);
        (void)base::spawn_detached(io_.get_executor(), write_loop(conn), "media_server", "a connection's writer");

        std::shared_ptr<Participant> p;
        if (reconnect) p = find(grant->room, sid);
        if (p && p->identity == grant->identity) {
            resume(p, conn);
        } else {
            p = join(*grant, conn, v1);
            p->auto_subscribe = auto_subscribe;
            if (client_protocol != 0) p->info.client_protocol = client_protocol;
            p->info.capabilities = std::move(capabilities);
            if (control_.join_delay_ms) {
                // The member is known from its join request on: its connection is read
                // while the answer is held, so a leave meanwhile takes it out at once and
                // a close counts as a drop, as they would once the answer has gone.
                p->answer_held =
                    std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
                (void)base::spawn_detached(
                    io_.get_executor(),
                    answer_held_join(shared_from_this(), p, conn, control_.join_delay_ms, std::move(publisher_offer)),
                    "media_server", "a held join");
            } else {
                answer_join(p, std::move(publisher_offer));
            }
        }
        co_await read_loop(p, conn);
    }

    void answer_join(const std::shared_ptr<Participant>& p, std::optional<proto::SessionDescription> publisher_offer) {
        send_join(*p);
        p->media->start();
        // The v1 join may carry the first publisher offer: it is answered after the join.
        if (publisher_offer) p->media->on_offer(*publisher_offer);
        subscribe_to_room(p);
    }

    static asio::awaitable<void> answer_held_join(std::shared_ptr<Server> self, std::shared_ptr<Participant> p,
                                                  std::shared_ptr<Conn> conn, std::uint64_t delay_ms,
                                                  std::optional<proto::SessionDescription> publisher_offer) {
        auto held = p->answer_held;
        co_await self->sleep(delay_ms);
        // Its own hold only: a resume meanwhile holds its answer with a timer of its own.
        if (held) held->cancel();
        if (held && p->answer_held == held) p->answer_held.reset();
        // A member that left, or whose connection went, meanwhile is answered no more.
        if (p->left || p->conn != conn) co_return;
        self->answer_join(p, std::move(publisher_offer));
    }

    std::shared_ptr<Participant> find(const std::string& room, const std::string& sid) {
        auto it = rooms_.find(room);
        if (it == rooms_.end()) return nullptr;
        for (auto& p : it->second.participants)
            if (p->sid == sid) return p;
        return nullptr;
    }

    RoomState& room_of(const std::string& name) {
        auto [it, fresh] = rooms_.try_emplace(name);
        if (fresh) {
            it->second.sid = random_id("RM_");
            it->second.name = name;
            it->second.created_ms = now_ms();
        }
        return it->second;
    }

    std::vector<proto::IceServer> ice_servers() const {
        if (config_.ice_urls.empty()) return {};
        return {proto::IceServer{config_.ice_urls, {}, {}}};
    }

    proto::Room room_info(const RoomState& room) const {
        proto::Room info;
        info.sid = room.sid;
        info.name = room.name;
        info.creation_time = room.created_ms / 1000;
        info.creation_time_ms = room.created_ms;
        info.num_participants = static_cast<std::uint32_t>(room.participants.size());
        info.max_participants = config_.max_participants;
        return info;
    }

    // A joining member's record as it starts.
    proto::ParticipantInfo fresh_record(const media_token::MediaGrant& grant) const {
        proto::ParticipantInfo info;
        info.sid = random_id("PA_");
        info.identity = grant.identity;
        info.name = grant.name;
        info.state = static_cast<std::int32_t>(proto::ParticipantState::Active);
        info.joined_at = now_ms() / 1000;
        info.joined_at_ms = now_ms();
        info.version = 1;
        info.permission = permission_of(grant);
        info.client_protocol = 2;
        return info;
    }

    // ---- The room as a whole -------------------------------------------------------

    // What the records of the room's members weigh together, but for `except`'s (and
    // those of the identity `except_identity`, whose join replaces them).
    RecordWeight room_weight(const RoomState& room, const Participant* except,
                             const std::string& except_identity = {}) const {
        RecordWeight weight;
        for (const auto& member : room.participants)
            if (member.get() != except && (except_identity.empty() || member->identity != except_identity))
                weight += record_weight(member->info);
        return weight;
    }

    // Whether the room takes a member joining on `grant`: it has room for one more
    // member and for its record. The identity's older connection, which the join
    // replaces, is not counted.
    bool room_takes_join(const media_token::MediaGrant& grant, const std::vector<std::int32_t>& capabilities) const {
        auto it = rooms_.find(grant.room);
        if (it == rooms_.end()) return true;
        const auto& members = it->second.participants;
        const auto others =
            std::ranges::count_if(members, [&](const auto& m) { return m->identity != grant.identity; });
        if (static_cast<std::size_t>(others) >= config_.max_participants) return false;
        auto record = fresh_record(with_rights_changes(grant));
        record.capabilities = capabilities;
        auto weight = room_weight(it->second, nullptr, grant.identity);
        weight += record_weight(record);
        return within_room_limit(weight);
    }

    // Whether `p`'s record may become `record`: what it adds must leave the room's
    // records within what a client takes in one message. A record that grows in
    // neither way is always taken (what changes it by a few bytes, a version or a
    // permission, is not checked, so a room may be that little over).
    bool room_takes_record(const Participant& p, const proto::ParticipantInfo& record) const {
        auto it = rooms_.find(p.room);
        if (it == rooms_.end()) return true;
        const auto now = record_weight(p.info);
        const auto then = record_weight(record);
        if (then.wire <= now.wire && then.lists <= now.lists) return true;
        auto weight = room_weight(it->second, &p);
        weight += then;
        return within_room_limit(weight);
    }

    std::shared_ptr<Participant> join(const media_token::MediaGrant& grant, std::shared_ptr<Conn> conn, bool v1) {
        // One connection per identity: an older one is told it was replaced. Its removal
        // may empty the room and erase it, so the room is looked up only afterwards.
        std::vector<std::shared_ptr<Participant>> present;
        if (auto it = rooms_.find(grant.room); it != rooms_.end()) present = it->second.participants;
        for (auto& other : present) {
            if (other->identity != grant.identity) continue;
            if (other->conn) {
                proto::SignalResponse leave;
                leave.message.emplace<sr::Leave>(
                    proto::LeaveRequest{.can_reconnect = false,
                                        .reason = static_cast<std::int32_t>(proto::DisconnectReason::DuplicateIdentity),
                                        .action = 0,
                                        .regions = {}});
                other->conn->send(leave);
                other->conn->close();
            }
            // The same voice connection coming back (a full reconnect with its token)
            // has not left: the issuer is not told.
            remove(other, other->grant.metadata.empty() || other->grant.metadata != grant.metadata);
        }
        auto p = std::make_shared<Participant>();
        p->grant = with_rights_changes(grant);
        p->info = fresh_record(p->grant);
        p->sid = p->info.sid;
        p->identity = grant.identity;
        p->room = grant.room;
        p->conn = std::move(conn);
        p->single_pc = v1;
        std::weak_ptr<Participant> weak = p;
        std::weak_ptr<Server> server = shared_from_this();
        MediaPeerContext context;
        context.participant_sid = p->sid;
        context.single_pc = v1;
        context.executor = io_.get_executor();
        context.send = [weak](proto::SignalResponse message) {
            if (auto q = weak.lock(); q && q->conn) q->conn->send(message);
        };
        context.on_data = [weak, server](DataKind kind, std::vector<std::uint8_t> bytes) {
            auto q = weak.lock();
            auto s = server.lock();
            if (q && s && !q->left) s->relay(*q, kind, bytes);
        };
        context.on_media = [weak, server](std::string track_id, bool video) {
            auto q = weak.lock();
            auto s = server.lock();
            if (q && s && !q->left) s->media_arrived(*q, track_id, video);
        };
        context.on_media_removed = [weak, server](std::string track_id) {
            auto q = weak.lock();
            auto s = server.lock();
            if (q && s && !q->left) s->media_removed(q, track_id);
        };
        context.is_stereo = [weak](const std::string& track_id) {
            auto q = weak.lock();
            const auto* track = q ? q->track_of_cid(track_id) : nullptr;
            return track && track->stereo;
        };
        context.forwarding_of = [weak](const std::string& track_id) -> std::optional<Forwarding> {
            auto q = weak.lock();
            const auto* track = q ? q->track_of_cid(track_id) : nullptr;
            if (!track) return std::nullopt;
            return forwarding_for(*track);
        };
        context.layer_to_take = [weak](const std::string& track_id, const std::vector<std::string>& rids) {
            auto q = weak.lock();
            return largest_layer(q ? q->track_of_cid(track_id) : nullptr, rids);
        };
        p->media = media_->create(std::move(context));
        room_of(grant.room).participants.push_back(p);
        // The issuer hears of every join on a connection it granted, after what it heard of
        // that member before: a leave it was told of (a client's full restart closes its
        // session with one) may have made it let go of the connection, which is here again.
        if (!p->grant.metadata.empty()) tell_issuer_about(*p, "participantJoined");
        return p;
    }

    void send_join(Participant& p) {
        auto& room = room_of(p.room);
        proto::JoinResponse join;
        join.room = room_info(room);
        join.participant = p.info;
        for (const auto& other : room.participants)
            if (other.get() != &p) join.other_participants.push_back(other->info);
        join.server_version = "oru-media-server";
        join.ice_servers = ice_servers();
        join.subscriber_primary = !p.single_pc;
        join.fast_publish = control_.fast_publish;
        join.ping_interval = config_.ping_interval;
        join.ping_timeout = config_.ping_timeout;
        join.server_info = proto::ServerInfo{.edition = 0, .version = "oru-media-server", .protocol = 17};
        proto::SignalResponse response;
        response.message.emplace<sr::Join>(std::move(join));
        if (p.conn) p.conn->send(response);
        broadcast_update(p);
    }

    void resume(const std::shared_ptr<Participant>& p, const std::shared_ptr<Conn>& conn) {
        if (p->departure) p->departure->cancel();
        p->departure.reset();
        if (p->conn && p->conn != conn) p->conn->drop();
        p->conn = conn;
        ++p->resumes;
        if (!control_.reconnect_delay_ms) return answer_resume(p, conn);
        // The member is back from the upgrade on: its connection is read while the answer
        // is held, as for a held join, so a leave meanwhile takes it out at once.
        p->answer_held = std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
        (void)base::spawn_detached(
            io_.get_executor(),
            answer_held_resume(shared_from_this(), p, conn, p->answer_held, control_.reconnect_delay_ms),
            "media_server", "a held resume");
    }

    static asio::awaitable<void> answer_held_resume(std::shared_ptr<Server> self, std::shared_ptr<Participant> p,
                                                    std::shared_ptr<Conn> conn,
                                                    std::shared_ptr<asio::steady_timer> held, std::uint64_t delay_ms) {
        co_await self->sleep(delay_ms);
        // Its own hold only: a later resume holds its answer with a timer of its own.
        held->cancel();
        if (p->answer_held == held) p->answer_held.reset();
        if (p->left || p->conn != conn) co_return;
        self->answer_resume(p, conn);
    }

    void answer_resume(const std::shared_ptr<Participant>& p, const std::shared_ptr<Conn>& conn) {
        proto::SignalResponse response;
        proto::ReconnectResponse reconnected;
        reconnected.ice_servers = ice_servers();
        reconnected.last_message_seq = p->last_data_seq;
        response.message.emplace<sr::Reconnect>(std::move(reconnected));
        conn->send(response);
        // Who is in the room now, the participant itself among them: whatever changed
        // while its link was down went to a socket that is gone, and the client takes
        // out everyone the updates after this answer do not name.
        proto::SignalResponse everyone;
        auto& listed = everyone.message.emplace<sr::Update>().participants;
        for (const auto& other : room_of(p->room).participants) listed.push_back(other->info);
        conn->send(everyone);
        p->media->restart();
    }

    // Everyone else learns of the participant's new record (the latest one only, where
    // an earlier one is still waiting to be sent).
    // The record is encoded once for all of them (and for the participant itself, when
    // it is to learn it too).
    void broadcast_update(const Participant& p, bool to_itself = false) {
        const auto record = encode_record(p.info, record_counts_.get());
        for (const auto& other : room_of(p.room).participants)
            if ((to_itself || other.get() != &p) && other->conn) other->conn->send_record(record);
    }

    // ---- Media: data relay, track media and forwarding ---------------------------------

    // A data packet from a participant goes to the others it names (all others when it
    // names nobody), with the sender filled in by the server: what the client wrote
    // there is never trusted.
    void relay(Participant& from, DataKind kind, const std::vector<std::uint8_t>& bytes) {
        if (kind == DataKind::DataTrack) return relay_data_track(from, bytes);
        auto packet = proto::decode_DataPacket(bytes);
        if (!packet) {
            // A member can send garbage as fast as its link goes: one line per interval.
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "undecodable data packet from {}: {}", from.identity,
                            base::peer_text(packet.error().text()));
            return;
        }
        if (!from.grant.can_publish_data) return;
        packet->participant_identity = from.identity;
        packet->participant_sid = from.sid;
        std::set<std::string> identities(packet->destination_identities.begin(), packet->destination_identities.end());
        std::set<std::string> sids;
        if (auto* user = std::get_if<proto::UserPacket>(&packet->value)) {
            user->participant_identity = from.identity;
            user->participant_sid = from.sid;
            identities.insert(user->destination_identities.begin(), user->destination_identities.end());
            sids.insert(user->destination_sids.begin(), user->destination_sids.end());
        }
        // Sealed content is the participants' business: it goes on as it came.
        if (std::holds_alternative<proto::EncryptedPacket>(packet->value))
            log()->debug("relaying an encrypted data packet from {}", from.identity);
        if (kind == DataKind::Reliable && packet->sequence != 0) from.last_data_seq = packet->sequence;
        const bool everyone = identities.empty() && sids.empty();
        auto [encoded, sequence] = proto::encode_DataPacket(std::move(*packet));
        (void)sequence;
        for (const auto& other : room_of(from.room).participants) {
            if (other.get() == &from || other->left || other->moved_out) continue;
            if (!everyone && !identities.contains(other->identity) && !sids.contains(other->sid)) continue;
            other->media->send_data(kind, encoded);
        }
    }

    // A data-track packet names its track by the publisher's handle (bytes 2 and 3 of its
    // header); each subscriber gets a copy under its own handle for that track. The
    // rest of the packet is the publisher's business and goes through untouched.
    void relay_data_track(Participant& from, const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < 12 || !from.grant.can_publish_data) return;
        const auto handle = static_cast<std::uint32_t>(bytes[2] << 8 | bytes[3]);
        const auto& tracks = from.info.data_tracks;
        auto track = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.pub_handle == handle; });
        if (track == tracks.end()) return;
        for (const auto& other : room_of(from.room).participants) {
            if (other.get() == &from || other->left || other->moved_out) continue;
            auto sub = other->data_handles.find(track->sid);
            if (sub == other->data_handles.end()) continue;
            auto copy = bytes;
            copy[2] = static_cast<std::uint8_t>(sub->second >> 8);
            copy[3] = static_cast<std::uint8_t>(sub->second & 0xFF);
            other->media->send_data(DataKind::DataTrack, copy);
        }
    }

    // The media of a published track arrived: it is matched to its publication by the
    // client's track id, or else to the first publication of its kind still without media.
    // Media never takes the place of a publication of the other kind: what a member may
    // publish is decided by the type and source it declared, so sound sent under a camera
    // track's id would otherwise pass as that camera.
    void media_arrived(Participant& p, const std::string& track_id, bool video) {
        const auto kind = static_cast<std::int32_t>(video ? proto::TrackType::Video : proto::TrackType::Audio);
        const auto kind_of = [&](const std::string& track_sid) {
            for (const auto& t : p.info.tracks)
                if (t.sid == track_sid) return t.type;
            return static_cast<std::int32_t>(-1);
        };
        std::string sid;
        bool mismatched = false;
        for (const auto& [track_sid, cid] : p.cid_of) {
            if (cid != track_id || p.media_of.contains(track_sid)) continue;
            if (kind_of(track_sid) == kind)
                sid = track_sid;
            else
                mismatched = true;
        }
        if (mismatched && sid.empty()) {
            if (!p.warned_kind_mismatch)
                log()->warn("{} sent {} under the id {} of a track declared otherwise; it is not carried", p.identity,
                            video ? "video" : "audio", track_id);
            p.warned_kind_mismatch = true;
            return;
        }
        if (sid.empty()) {
            for (const auto& t : p.info.tracks)
                if (t.type == kind && !p.media_of.contains(t.sid)) {
                    sid = t.sid;
                    break;
                }
        }
        if (sid.empty()) {
            // The track id is the member's to choose, and so is how often it sends.
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{} sent media for an unpublished track {}", p.identity,
                            base::peer_text(track_id));
            return;
        }
        p.media_of[sid] = track_id;
        reconcile(p.room);
    }

    // The publisher took a track off its connection: the track is gone for everyone,
    // unless a test holds such ends back to order them after what the member does next.
    void media_removed(const std::shared_ptr<Participant>& member, const std::string& track_id) {
        Participant& p = *member;
        std::string sid;
        for (const auto& [track_sid, media_id] : p.media_of)
            if (media_id == track_id) sid = track_sid;
        if (sid.empty()) return;
        if (control_.hold_removals) {
            control_.held_removals.emplace_back(member, sid);
            return;
        }
        track_gone(p, sid);
    }

    // The ends held back, told now in the order they came.
    void release_removals() {
        for (auto& [weak, sid] : std::exchange(control_.held_removals, {}))
            if (auto p = weak.lock(); p && !p->left && p->media_of.contains(sid)) track_gone(*p, sid);
    }

    void track_gone(Participant& p, const std::string& sid) {
        p.media_of.erase(sid);
        p.cid_of.erase(sid);
        p.answer_lost.erase(sid);
        bool screen = false;
        bool camera = false;
        for (const auto& t : p.info.tracks) {
            screen |= t.sid == sid && is_screen_share(t);
            camera |= t.sid == sid && is_camera(t);
        }
        std::erase_if(p.info.tracks, [&](const proto::TrackInfo& t) { return t.sid == sid; });
        ++p.info.version;
        ORU_LOG_LIMITED(log(), spdlog::level::info, "{} unpublished {}", p.identity, sid);
        // A member streams while any share of theirs is published: a share started again
        // may publish its new track before the old one ends.
        if (screen && !shares_screen(p)) tell_issuer_about(p, "streamEnded");
        if (camera && !shows_camera(p)) tell_issuer_about(p, "cameraEnded");
        broadcast_update(p);
        reconcile(p.room);
    }

    // Everyone already publishing becomes a subscription of a participant who joined
    // with auto-subscribe.
    void subscribe_to_room(const std::shared_ptr<Participant>& p) {
        if (!p->auto_subscribe) return;
        for (const auto& other : room_of(p->room).participants)
            if (other != p)
                for (const auto& t : other->info.tracks) p->subscriptions.insert(t.sid);
        reconcile(p->room);
    }

    static bool permits(const Participant& publisher, const Participant& subscriber, const std::string& track_sid) {
        if (!publisher.permission || publisher.permission->all_participants) return true;
        for (const auto& rule : publisher.permission->track_permissions) {
            const bool names = (!rule.participant_sid.empty() && rule.participant_sid == subscriber.sid) ||
                               (!rule.participant_identity.empty() && rule.participant_identity == subscriber.identity);
            if (!names) continue;
            if (rule.all_tracks) return true;
            if (std::find(rule.track_sids.begin(), rule.track_sids.end(), track_sid) != rule.track_sids.end())
                return true;
        }
        return false;
    }

    // The record of a track published in the room now, by its sid.
    const proto::TrackInfo* published_track(const std::string& room_name, const std::string& track_sid) const {
        auto it = rooms_.find(room_name);
        if (it == rooms_.end()) return nullptr;
        for (const auto& pub : it->second.participants)
            for (const auto& t : pub->info.tracks)
                if (t.sid == track_sid) return &t;
        return nullptr;
    }

    // The quality of the layer the server takes a video track in at: the largest any of
    // its subscribers needs, none while nobody receives it. Every other layer is paused
    // at the publisher, so a grid of small tiles is served from the small layer, passed
    // on as it comes. A track in one layer (or in layers of no known size) is taken in at
    // its largest quality, or high where it names none.
    static std::optional<std::int32_t> chosen_layer(const std::vector<std::shared_ptr<Participant>>& list,
                                                    const Participant& pub, const proto::TrackInfo& t) {
        auto only = static_cast<std::int32_t>(proto::VideoQuality::High);
        if (!t.layers.empty()) only = std::ranges::max_element(t.layers, {}, &proto::VideoLayer::quality)->quality;
        std::optional<std::int32_t> chosen;
        for (const auto& sub : list) {
            if (sub.get() == &pub || sub->left || !sub->forwarding.contains(t.sid)) continue;
            const auto settings = sub->wants.find(t.sid);
            const auto* layer = wanted_layer(t, settings == sub->wants.end() ? nullptr : &settings->second);
            const auto quality = layer ? layer->quality : only;
            if (!chosen || quality > *chosen) chosen = quality;
        }
        return chosen;
    }

    // The sids of the media and data tracks published in the room now.
    std::set<std::string> track_sids(const std::string& room_name) {
        std::set<std::string> sids;
        auto it = rooms_.find(room_name);
        if (it == rooms_.end()) return sids;
        for (const auto& member : it->second.participants) {
            for (const auto& t : member->info.tracks) sids.insert(t.sid);
            for (const auto& t : member->info.data_tracks) sids.insert(t.sid);
        }
        return sids;
    }

    // Brings every participant's forwarded tracks in line with subscriptions, settings,
    // permissions and the media the server has.
    void reconcile(const std::string& room_name) {
        auto it = rooms_.find(room_name);
        if (it == rooms_.end()) return;
        auto& list = it->second.participants;
        // What a member asked of a track that has since gone is of no more use, and
        // would let the sids of tracks come and gone pile up.
        const auto published = track_sids(room_name);
        for (const auto& member : list) {
            std::erase_if(member->subscriptions, [&](const std::string& sid) { return !published.contains(sid); });
            std::erase_if(member->disabled, [&](const std::string& sid) { return !published.contains(sid); });
            std::erase_if(member->wants, [&](const auto& wanted) { return !published.contains(wanted.first); });
            std::erase_if(member->track_settings, [&](const proto::UpdateTrackSettings& kept) {
                return kept.track_sids.empty() || !published.contains(kept.track_sids.front());
            });
        }
        for (const auto& sub : list) {
            if (sub->left) continue;
            std::set<std::string> wanted;
            std::set<std::string> denied;
            for (const auto& pub : list) {
                if (pub == sub || pub->left) continue;
                for (const auto& t : pub->info.tracks) {
                    if (!sub->subscriptions.contains(t.sid)) continue;
                    if (!sub->grant.can_subscribe) continue;
                    if (!may_publish(pub->grant, t.source, t.type)) continue;
                    if (!permits(*pub, *sub, t.sid)) {
                        denied.insert(t.sid);
                        if (!sub->denied.contains(t.sid)) send_permission(*sub, pub->sid, t.sid, false);
                        continue;
                    }
                    if (sub->denied.contains(t.sid)) send_permission(*sub, pub->sid, t.sid, true);
                    if (sub->disabled.contains(t.sid)) continue;
                    auto media_id = pub->media_of.find(t.sid);
                    if (media_id == pub->media_of.end()) continue;
                    auto media = pub->media->published_media(media_id->second);
                    if (!media) continue;
                    wanted.insert(t.sid);
                    if (sub->forwarding.contains(t.sid)) continue;
                    sub->media->forward(t.sid, std::move(media), forwarding_for(t));
                    // The publisher learns that someone receives its track.
                    proto::SignalResponse subscribed;
                    subscribed.message.emplace<sr::TrackSubscribed>(proto::TrackSubscribed{t.sid});
                    if (pub->conn) pub->conn->send(subscribed);
                }
            }
            for (const auto& sid : sub->forwarding)
                if (!wanted.contains(sid)) sub->media->stop_forwarding(sid);
            sub->forwarding = std::move(wanted);
            sub->denied = std::move(denied);
        }
        if (config_.dynacast) tell_subscribed_qualities(list);
    }

    // Dynacast. The server takes in one layer of a video track (it receives one stream
    // per media section), the chosen one, and makes every smaller picture a subscriber
    // asks for from it: that layer is wanted while anyone receives the track, and no
    // layer otherwise. Each publisher hears of a change only. The publisher's new layer
    // starts at a key frame; a subscriber's picture is scaled anew from it as it comes
    // (see set_forward_picture).
    void tell_subscribed_qualities(const std::vector<std::shared_ptr<Participant>>& list) {
        constexpr auto video = static_cast<std::int32_t>(proto::TrackType::Video);
        for (const auto& pub : list) {
            if (pub->left) continue;
            std::erase_if(pub->told_qualities, [&](const auto& told) {
                return std::ranges::none_of(pub->info.tracks, [&](const auto& t) { return t.sid == told.first; });
            });
            for (const auto& t : pub->info.tracks) {
                if (t.type != video) continue;
                std::set<std::int32_t> layers;
                for (const auto& layer : t.layers) layers.insert(layer.quality);
                if (layers.empty()) layers.insert(static_cast<std::int32_t>(proto::VideoQuality::High));
                const auto chosen = chosen_layer(list, *pub, t);
                std::vector<proto::SubscribedQuality> qualities;
                for (auto q : layers) qualities.push_back(proto::SubscribedQuality{q, chosen == q});
                auto& told = pub->told_qualities[t.sid];
                if (told == qualities) continue;
                told = qualities;
                proto::SignalResponse out;
                proto::SubscribedQualityUpdate update;
                update.track_sid = t.sid;
                update.subscribed_qualities = std::move(qualities);
                out.message.emplace<sr::SubscribedQualityUpdate>(std::move(update));
                if (pub->conn) pub->conn->send(out);
            }
        }
    }

    static void send_permission(Participant& sub, const std::string& publisher_sid, const std::string& track_sid,
                                bool allowed) {
        proto::SignalResponse update;
        update.message.emplace<sr::SubscriptionPermissionUpdate>(
            proto::SubscriptionPermissionUpdate{publisher_sid, track_sid, allowed});
        if (sub.conn) sub.conn->send(update);
    }

    void remove(const std::shared_ptr<Participant>& p, bool tell_issuer = true) {
        auto it = rooms_.find(p->room);
        if (it == rooms_.end()) return;
        auto& list = it->second.participants;
        if (std::erase(list, p) == 0) return;
        if (p->departure) p->departure->cancel();
        if (p->media) p->media->close();
        p->info.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
        const auto record = encode_record(p->info, record_counts_.get());
        for (const auto& other : list)
            if (other->conn) other->conn->send_record(record);
        if (list.empty())
            rooms_.erase(it);
        else
            reconcile(p->room);
        if (!tell_issuer) return;
        // The issuer, told that a participant left, lets go of the voice connection it
        // granted (the token's metadata names it): from then on that connection's token
        // joins no more, or a member could come back on it for the rest of the token's
        // life, where the issuer lists it nowhere and no mute, disconnect or ban of the
        // issuer's reaches it. An honest client that lost its place asks for a new grant.
        // Without an issuer to tell, nothing of the connection ends: its token still joins.
        auto address = webhook_address();
        if (address.empty()) return;
        tell_issuer_at(std::move(address), *p, "participantLeft");
        if (!p->left) {
            end_departed(*p);
            return;
        }
        // A leave is also how a client's full restart closes the session it replaces
        // before it joins again on the same token: the issuer hears of the leave at once
        // (the guild sees the member go), but the connection ends only when it is not back
        // within the departure timeout.
        (void)base::spawn_detached(io_.get_executor(), end_unless_back(shared_from_this(), p), "media_server",
                                   "ending a connection that left");
    }

    static asio::awaitable<void> end_unless_back(std::shared_ptr<Server> self, std::shared_ptr<Participant> gone) {
        co_await self->sleep(static_cast<std::uint64_t>(self->config_.departure_timeout.count()));
        if (!self->connection_present(*gone)) self->end_departed(*gone);
    }

    // Whether the connection `gone` was on is in its room again (its client came back on
    // the same token).
    bool connection_present(const Participant& gone) const {
        auto it = rooms_.find(gone.room);
        if (it == rooms_.end()) return false;
        return std::ranges::any_of(it->second.participants, [&](const auto& q) {
            return q->identity == gone.identity && q->grant.metadata == gone.grant.metadata && !q->left;
        });
    }

    // The voice connection the participant was on joins no more.
    void end_departed(const Participant& p) {
        if (p.grant.metadata.empty()) return;
        const auto now = media_token::unix_now();
        issuer_.end(p.room, p.identity, p.grant.metadata, std::max(now + kEndedTokenLifeSecs, p.grant.expires_at), now);
    }

    static bool is_screen_share(const proto::TrackInfo& t) {
        return t.source == static_cast<std::int32_t>(proto::TrackSource::ScreenShare);
    }
    static bool shares_screen(const Participant& p) { return std::ranges::any_of(p.info.tracks, is_screen_share); }
    static bool is_camera(const proto::TrackInfo& t) {
        return t.source == static_cast<std::int32_t>(proto::TrackSource::Camera);
    }
    static bool shows_camera(const Participant& p) { return std::ranges::any_of(p.info.tracks, is_camera); }

    // Tells the webhook, when there is one, of an event of the participant's, after the
    // events told of that participant before.
    void tell_issuer_about(const Participant& p, const char* event) {
        auto address = webhook_address();
        if (!address.empty()) tell_issuer_at(std::move(address), p, event);
    }
    // Each notice carries where it stands among this server's notices (the time it was
    // made): a notice that arrives late, after the webhook gave up waiting on it, is
    // known to the issuer as older than the one sent after it. One the webhook did not
    // take is tried again with that same stamp. Each try goes to the address of the
    // moment: an issuer that restarted may listen elsewhere.
    void tell_issuer_at(std::string address, const Participant& p, const char* event) {
        auto grant = p.grant;
        grant.issue_order = media_token::next_issue_order();
        const std::string_view name(event);
        const auto kind = name == "participantJoined" || name == "participantLeft" ? NoticeKind::membership
                          : name == "cameraStarted" || name == "cameraEnded"       ? NoticeKind::camera
                                                                                   : NoticeKind::stream;
        notices_.push(
            p.room + "\n" + p.identity, kind,
            [&io = io_, address = std::move(address), url = config_.webhook_url, file = config_.webhook_url_file,
             key = config_.key, grant = std::move(grant), name = std::string(event), tries = 0]() mutable {
                if (auto now = webhook_address_of(url, file); !now.empty()) address = std::move(now);
                return tell_webhook(io, address, key, grant, name, ++tries);
            });
    }

    // Where the webhook is: the address configured, or the one its file holds now.
    std::string webhook_address() const { return webhook_address_of(config_.webhook_url, config_.webhook_url_file); }
    static std::string webhook_address_of(const std::string& url, const std::string& file) {
        if (!url.empty()) return url;
        if (file.empty()) return {};
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        return line;
    }

    // Posts {"event": token} to the webhook: the token is the participant's grant
    // re-signed with the shared key, its name the event, valid for a minute. Whether it
    // is done with: taken, or refused (a 4xx but 429: it would be refused again). A
    // webhook that is down, does not answer within a few seconds, or answers that it
    // cannot take it now (5xx, 429) is told again. Holds nothing of the server: it may
    // end before the webhook answers.
    static asio::awaitable<bool> tell_webhook(asio::io_context& io, std::string address, media_token::Key key,
                                              media_token::MediaGrant grant, std::string event, int tries) {
        grant.name = event;
        grant.expires_at = media_token::unix_now() + 60;
        auto body = json::Value::object();
        body.insert("event", json::Value::string(media_token::sign(grant, key)));
        auto status = co_await media_token::post_json(io.get_executor(), address, body.to_text());
        if (status && *status / 100 == 2) {
            if (tries > 1) log()->info("webhook: {} took {} about {} at try {}", address, event, grant.identity, tries);
            co_return true;
        }
        if (!status) {
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "webhook: telling {} about {} failed (told again later): {}",
                            address, grant.identity, status.error());
            co_return false;
        }
        const bool again = *status / 100 == 5 || *status == 429;
        ORU_LOG_LIMITED(log(), spdlog::level::warn, "webhook: {} answered {} about {}{}", address, *status,
                        grant.identity, again ? " (told again later)" : "");
        co_return !again;
    }

    asio::awaitable<void> sleep(std::uint64_t ms) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Conn> conn) {
        for (;;) {
            if (conn->outbox.empty()) {
                if (conn->closing) break;
                beast::error_code ec;
                co_await conn->wake.async_wait(asio::redirect_error(use_awaitable, ec));
                conn->wake.expires_at(std::chrono::steady_clock::time_point::max());
                continue;
            }
            const Message message = conn->pop();
            const std::string& bytes = *message;
            // Still held until written: it counts against the bound until then.
            struct Written {
                Conn& conn;
                std::size_t size;
                ~Written() { conn.outbox_bytes -= size; }
            } written{*conn, bytes.size()};
            beast::error_code ec;
            if (!bytes.empty() && bytes.front() == '\x01') {
                conn->ws.text(true);
                co_await conn->ws.async_write(asio::buffer(bytes.data() + 1, bytes.size() - 1),
                                              asio::redirect_error(use_awaitable, ec));
                conn->ws.binary(true);
            } else {
                co_await conn->ws.async_write(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
            }
            if (ec) {
                conn->drop();
                co_return;
            }
        }
        if (!conn->dropped) {
            beast::error_code ec;
            co_await conn->ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        }
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Participant> p, std::shared_ptr<Conn> conn) {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            co_await conn->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            if (!conn->ws.got_binary()) continue;
            auto data = buffer.cdata();
            std::span bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
            auto request = proto::decode<proto::SignalRequest>(bytes);
            if (!request) {
                ORU_LOG_LIMITED(log(), spdlog::level::warn, "undecodable request from {}: {}", p->identity,
                                base::peer_text(request.error().text()));
                continue;
            }
            if (p->answer_held && request->message.index() != rq::Leave) {
                auto held = p->answer_held;
                beast::error_code held_ec;
                co_await held->async_wait(asio::redirect_error(use_awaitable, held_ec));
                if (p->left || p->conn != conn) break;
            }
            co_await dispatch(p, conn, std::move(*request));
            if (p->left) break;
        }
        conn->close();
        if (p->conn != conn) co_return;  // replaced by a resume
        p->conn.reset();
        if (p->left) co_return;
        // The participant may come back with a resume within the departure timeout.
        auto timer = std::make_shared<asio::steady_timer>(io_, config_.departure_timeout);
        p->departure = timer;
        beast::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || p->conn || p->departure != timer) co_return;
        remove(p);
    }

    void record(const Participant& p, const proto::SignalRequest& request) {
        control_.requests.push_back(p.identity + ": " + proto::text_form(request));
        control_.request_bytes += control_.requests.back().size();
        // Bounded by count and by bytes: a member's requests can be a mebibyte each.
        while (control_.requests.size() > 1 &&
               (control_.requests.size() > 10000 || control_.request_bytes > kRequestLogBytes)) {
            control_.request_bytes -= control_.requests.front().size();
            control_.requests.pop_front();
        }
    }

    // A request the server does not carry out, answered with why.
    static void refuse(Conn& conn, std::uint32_t request_id, proto::RequestResponseReason reason, std::string message,
                       proto::EchoedRequest request) {
        proto::SignalResponse out;
        out.message.emplace<sr::RequestResponse>(proto::RequestResponse{.request_id = request_id,
                                                                        .reason = static_cast<std::int32_t>(reason),
                                                                        .message = std::move(message),
                                                                        .request = std::move(request)});
        conn.send(out);
    }

    // Whether a track's answer, about to go out over `conn`, can still reach the client.
    static void note_answer(Participant& p, const Conn& conn, const std::string& sid) {
        if (conn.closing || p.conn.get() != &conn)
            p.answer_lost.insert(sid);
        else
            p.answer_lost.erase(sid);
    }

    asio::awaitable<void> dispatch(std::shared_ptr<Participant> p, std::shared_ptr<Conn> conn,
                                   proto::SignalRequest request) {
        if (config_.test_mode) record(*p, request);
        const auto kind = request.message.index();
        if (control_.ignored_kinds.contains(kind)) co_return;
        if (auto it = control_.delayed_kinds.find(kind); it != control_.delayed_kinds.end()) co_await sleep(it->second);
        proto::SignalResponse out;
        switch (kind) {
            case rq::Offer: p->media->on_offer(std::get<rq::Offer>(request.message)); break;
            case rq::Answer: p->media->on_answer(std::get<rq::Answer>(request.message)); break;
            case rq::Trickle: p->media->on_trickle(std::get<rq::Trickle>(request.message)); break;
            case rq::AddTrack: {
                const auto& add = std::get<rq::AddTrack>(request.message);
                // Asked again after its answer went out over a connection that was gone:
                // the client never heard it, so it gets that track, which stays one. A
                // track whose answer went out over a live connection is another matter:
                // the client may publish the same track again while the old one is still
                // being taken down, and that is a new track.
                if (const auto* added = p->track_of_cid(add.cid); added && p->answer_lost.contains(added->sid)) {
                    out.message.emplace<sr::TrackPublished>(proto::TrackPublishedResponse{add.cid, *added});
                    note_answer(*p, *conn, added->sid);
                    conn->send(out);
                    break;
                }
                if (!may_publish(p->grant, add.source, add.type)) {
                    refuse(*conn, 0, proto::RequestResponseReason::NotAllowed, "not allowed to publish", add);
                    break;
                }
                if (p->info.tracks.size() >= kTracksLimit) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, "too many tracks", add);
                    break;
                }
                if (!track_record_fits(add)) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, "track record too large", add);
                    break;
                }
                proto::TrackInfo track;
                track.sid = random_id("TR_");
                track.type = add.type;
                track.name = add.name;
                track.muted = add.muted;
                track.width = add.width;
                track.height = add.height;
                track.source = add.source;
                track.stream = add.stream;
                track.layers = add.layers;
                track.encryption = add.encryption;
                track.packet_trailer_features = add.packet_trailer_features;
                track.stereo = add.stereo;
                track.audio_features = add.audio_features;
                auto record = p->info;
                record.tracks.push_back(track);
                record.is_publisher = true;
                if (!room_takes_record(*p, record)) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, std::string(kRoomFull), add);
                    break;
                }
                const bool first_share = is_screen_share(track) && !shares_screen(*p);
                const bool first_camera = is_camera(track) && !shows_camera(*p);
                p->info = std::move(record);
                if (first_share) tell_issuer_about(*p, "streamStarted");
                if (first_camera) tell_issuer_about(*p, "cameraStarted");
                p->cid_of[track.sid] = add.cid;
                ++p->info.version;
                out.message.emplace<sr::TrackPublished>(proto::TrackPublishedResponse{add.cid, track});
                note_answer(*p, *conn, track.sid);
                conn->send(out);
                broadcast_update(*p);
                for (const auto& other : room_of(p->room).participants)
                    if (other != p && other->auto_subscribe) other->subscriptions.insert(track.sid);
                reconcile(p->room);
                break;
            }
            case rq::Mute: {
                const auto& mute = std::get<rq::Mute>(request.message);
                bool changed = false;
                for (auto& t : p->info.tracks)
                    if (t.sid == mute.sid && t.muted != mute.muted) {
                        t.muted = mute.muted;
                        changed = true;
                    }
                // A mute that names no track of the member's, or repeats its state,
                // changes nothing the others need to hear of.
                if (!changed) break;
                ++p->info.version;
                broadcast_update(*p);
                break;
            }
            case rq::Subscription: {
                const auto& sub = std::get<rq::Subscription>(request.message);
                // Only tracks published now are kept: a member learns sids from the
                // server, so any other sid is made up and would only pile up here.
                const auto published = track_sids(p->room);
                auto apply = [&](const std::string& sid) {
                    if (sub.subscribe) {
                        if (published.contains(sid)) p->subscriptions.insert(sid);
                    } else
                        p->subscriptions.erase(sid);
                };
                for (const auto& sid : sub.track_sids) apply(sid);
                for (const auto& pt : sub.participant_tracks)
                    for (const auto& sid : pt.track_sids) apply(sid);
                reconcile(p->room);
                break;
            }
            case rq::TrackSetting: {
                auto settings = std::get<rq::TrackSetting>(request.message);
                // Settings of tracks not published now apply to nothing; kept, they
                // would let one member grow the server with made-up sids.
                // A track named again in the same request is the same setting: each is kept
                // once, so a real sid repeated a megabyte long holds no more than it does once.
                const auto published = track_sids(p->room);
                std::set<std::string> seen;
                std::erase_if(settings.track_sids, [&](const std::string& sid) {
                    return !published.contains(sid) || !seen.insert(sid).second;
                });
                if (settings.track_sids.empty()) break;
                for (const auto& sid : settings.track_sids) {
                    if (p->track_settings.size() >= kTrackSettingsKept) p->track_settings.pop_front();
                    auto one = settings;
                    one.track_sids = {sid};
                    p->track_settings.push_back(std::move(one));
                }
                for (const auto& sid : settings.track_sids) {
                    if (settings.disabled)
                        p->disabled.insert(sid);
                    else
                        p->disabled.erase(sid);
                    if (settings.disabled) continue;
                    p->wants[sid] = settings;
                    if (const auto* t = published_track(p->room, sid))
                        p->media->set_forward_picture(sid, picture_wanted(*t, settings, config_.dynacast));
                }
                reconcile(p->room);
                break;
            }
            case rq::SubscriptionPermission: {
                auto& permission = std::get<rq::SubscriptionPermission>(request.message);
                // Refused, the member's earlier permission holds.
                if (!permission_fits(permission)) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, "subscription permission too large",
                           {});
                    break;
                }
                ++p->permission_updates;
                p->permission = std::move(permission);
                reconcile(p->room);
                break;
            }
            case rq::Leave:
                p->left = true;
                remove(p);
                break;
            case rq::SyncState: ++p->sync_states; break;
            case rq::Ping:
                if (!p->stop_pongs) {
                    out.message.emplace<sr::Pong>(now_ms());
                    conn->send(out);
                }
                break;
            case rq::PingReq:
                if (!p->stop_pongs) {
                    out.message.emplace<sr::PongResp>(
                        proto::Pong{std::get<rq::PingReq>(request.message).timestamp, now_ms()});
                    conn->send(out);
                }
                break;
            case rq::UpdateMetadata: {
                const auto& update = std::get<rq::UpdateMetadata>(request.message);
                auto attributes = p->info.attributes;
                for (const auto& [k, v] : update.attributes) attributes[k] = v;
                std::size_t attribute_bytes = 0;
                for (const auto& [k, v] : attributes) attribute_bytes += k.size() + v.size();
                if (update.metadata.size() > kMetadataLimit || update.name.size() > kNameLimit ||
                    attribute_bytes > kAttributesLimit) {
                    refuse(*conn, update.request_id, proto::RequestResponseReason::LimitExceeded, "metadata too large",
                           update);
                    break;
                }
                const bool changed = (!update.name.empty() && update.name != p->info.name) ||
                                     (!update.metadata.empty() && update.metadata != p->info.metadata) ||
                                     attributes != p->info.attributes;
                // The member learns its record either way; the others only of a change.
                if (changed) {
                    auto record = p->info;
                    if (!update.name.empty()) record.name = update.name;
                    if (!update.metadata.empty()) record.metadata = update.metadata;
                    record.attributes = std::move(attributes);
                    ++record.version;
                    if (!room_takes_record(*p, record)) {
                        refuse(*conn, update.request_id, proto::RequestResponseReason::LimitExceeded,
                               std::string(kRoomFull), update);
                        break;
                    }
                    p->info = std::move(record);
                    broadcast_update(*p, true);
                } else
                    conn->send_record(encode_record(p->info, record_counts_.get()));
                break;
            }
            case rq::PublishDataTrack: {
                const auto& publish = std::get<rq::PublishDataTrack>(request.message);
                if (p->info.data_tracks.size() >= kTracksLimit) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, "too many data tracks", publish);
                    break;
                }
                if (!data_track_record_fits(publish)) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, "data track record too large",
                           publish);
                    break;
                }
                proto::DataTrackInfo info{.pub_handle = publish.pub_handle,
                                          .sid = random_id("DTR_"),
                                          .name = publish.name,
                                          .encryption = publish.encryption,
                                          .frame_encoding = publish.frame_encoding,
                                          .schema = publish.schema};
                auto record = p->info;
                record.data_tracks.push_back(info);
                ++record.version;
                if (!room_takes_record(*p, record)) {
                    refuse(*conn, 0, proto::RequestResponseReason::LimitExceeded, std::string(kRoomFull), publish);
                    break;
                }
                p->info = std::move(record);
                out.message.emplace<sr::PublishDataTrackResponse>(proto::PublishDataTrackResponse{info});
                conn->send(out);
                broadcast_update(*p);
                break;
            }
            case rq::UnpublishDataTrack: {
                auto handle = std::get<rq::UnpublishDataTrack>(request.message).pub_handle;
                auto& tracks = p->info.data_tracks;
                auto it =
                    std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.pub_handle == handle; });
                if (it != tracks.end()) {
                    out.message.emplace<sr::UnpublishDataTrackResponse>(proto::UnpublishDataTrackResponse{*it});
                    tracks.erase(it);
                    ++p->info.version;
                    conn->send(out);
                    broadcast_update(*p);
                    reconcile(p->room);
                }
                break;
            }
            case rq::UpdateDataSubscription: {
                proto::DataTrackSubscriberHandles handles;
                std::uint32_t next = 1;
                const auto published = track_sids(p->room);
                for (const auto& update : std::get<rq::UpdateDataSubscription>(request.message).updates) {
                    if (!update.subscribe)
                        p->subscriptions.erase(update.track_sid);
                    else if (published.contains(update.track_sid))
                        p->subscriptions.insert(update.track_sid);
                }
                p->data_handles.clear();
                for (const auto& other : room_of(p->room).participants)
                    for (const auto& t : other->info.data_tracks)
                        if (p->subscriptions.contains(t.sid)) {
                            p->data_handles[t.sid] = static_cast<std::uint16_t>(next);
                            handles.sub_handles[next++] = proto::PublishedDataTrack{other->identity, other->sid, t.sid};
                        }
                out.message.emplace<sr::DataTrackSubscriberHandles>(std::move(handles));
                conn->send(out);
                break;
            }
            default: break;  // recorded in the request log; no answer of the server's
        }
    }

    // ---- Test-mode control ---------------------------------------------------------------

    std::shared_ptr<Participant> by_identity(const std::string& identity, const std::string& room = {}) {
        for (auto& [name, r] : rooms_) {
            if (!room.empty() && name != room) continue;
            for (auto& p : r.participants)
                if (p->identity == identity) return p;
        }
        return nullptr;
    }

    json::Value participants_json() {
        auto list = json::Value::array();
        for (const auto& [name, r] : rooms_) {
            for (const auto& p : r.participants) {
                auto o = json::Value::object();
                o.insert("room", json::Value::string(name));
                o.insert("roomSid", json::Value::string(r.sid));
                o.insert("sid", json::Value::string(p->sid));
                o.insert("identity", json::Value::string(p->identity));
                o.insert("name", json::Value::string(p->info.name));
                o.insert("connected", json::Value::boolean(p->conn != nullptr));
                o.insert("queuedBytes", json::Value::u64(p->conn ? p->conn->outbox_bytes : 0));
                o.insert("singlePc", json::Value::boolean(p->single_pc));
                o.insert("resumes", json::Value::u64(static_cast<std::uint64_t>(p->resumes)));
                o.insert("syncStates", json::Value::u64(static_cast<std::uint64_t>(p->sync_states)));
                o.insert("permissionUpdates", json::Value::u64(static_cast<std::uint64_t>(p->permission_updates)));
                o.insert("lastDataSequence", json::Value::u64(p->last_data_seq));
                auto states = json::Value::array();
                for (const auto& s : p->media->connection_states()) states.as_array().push_back(json::Value::string(s));
                o.insert("peerConnections", std::move(states));
                auto tracks = json::Value::array();
                for (const auto& t : p->info.tracks) {
                    auto track = json::Value::object();
                    track.insert("sid", json::Value::string(t.sid));
                    track.insert("name", json::Value::string(t.name));
                    track.insert("type", json::Value::i64(t.type));
                    track.insert("muted", json::Value::boolean(t.muted));
                    track.insert("source", json::Value::i64(t.source));
                    track.insert("width", json::Value::u64(t.width));
                    track.insert("height", json::Value::u64(t.height));
                    track.insert("layers", json::Value::u64(t.layers.size()));
                    tracks.as_array().push_back(std::move(track));
                }
                o.insert("tracks", std::move(tracks));
                const auto strings = [](const auto& set) {
                    auto list = json::Value::array();
                    for (const auto& s : set) list.as_array().push_back(json::Value::string(s));
                    return list;
                };
                o.insert("subscriptions", strings(p->subscriptions));
                // The track settings it sent, one track each, oldest first.
                auto settings = json::Value::array();
                for (const auto& ts : p->track_settings) {
                    auto entry = json::Value::object();
                    entry.insert("trackSids", strings(ts.track_sids));
                    entry.insert("disabled", json::Value::boolean(ts.disabled));
                    entry.insert("quality", json::Value::i64(ts.quality));
                    entry.insert("width", json::Value::u64(ts.width));
                    entry.insert("height", json::Value::u64(ts.height));
                    settings.as_array().push_back(std::move(entry));
                }
                o.insert("trackSettings", std::move(settings));
                // Track sids whose media reaches this participant, and those whose media the server receives.
                o.insert("forwarded", strings(p->forwarding));
                std::set<std::string> receiving;
                for (const auto& [sid, id] : p->media_of) receiving.insert(sid);
                o.insert("receiving", strings(receiving));
                list.as_array().push_back(std::move(o));
            }
        }
        return list;
    }

    std::string mint(const std::string& room, const std::string& identity, const std::string& name) {
        return media_token::sign(
            {.room = room, .identity = identity, .name = name, .expires_at = media_token::unix_now() + 6 * 3600},
            config_.key);
    }

    // [{"room", "identity", "sent", "received"}] per participant, as media_counters.hpp
    // describes them. The participants are taken first: the rooms may change while the
    // engine answers.
    asio::awaitable<http::response<http::string_body>> media_counters_reply() {
        std::vector<std::pair<json::Value, asio::awaitable<json::Value>>> asked;
        for (const auto& [name, r] : rooms_) {
            for (const auto& p : r.participants) {
                auto o = json::Value::object();
                o.insert("room", json::Value::string(name));
                o.insert("identity", json::Value::string(p->identity));
                asked.emplace_back(std::move(o), p->media->media_counters());
            }
        }
        auto list = json::Value::array();
        for (auto& [o, counters] : asked) {
            auto counted = co_await std::move(counters);
            for (const auto* key : {"sent", "received"})
                o.insert(key, counted.find(key) ? *counted.find(key) : json::Value::object());
            list.as_array().push_back(std::move(o));
        }
        co_return text_reply(200, list.to_text(), "application/json");
    }

    http::response<http::string_body> handle_control(const http::request<http::string_body>& req,
                                                     std::string_view what) {
        auto body =
            req.body().empty() ? json::Result<json::Value>(json::Value::object()) : json::Value::parse(req.body());
        if (!body) return text_reply(400, body.error().text());
        const json::Value& b = *body;
        auto ok = [] { return text_reply(200, "{}", "application/json"); };
        if (what == "token" && req.method() == http::verb::post) {
            auto room = text_of(b, "room");
            auto identity = text_of(b, "identity");
            if (room.empty() || identity.empty()) return text_reply(400, "room and identity are required");
            auto reply = json::Value::object();
            reply.insert("token", json::Value::string(mint(room, identity, text_of(b, "name"))));
            return text_reply(200, reply.to_text(), "application/json");
        }
        if (what == "participants") return text_reply(200, participants_json().to_text(), "application/json");
        if (what == "upgrades") {
            auto counts = json::Value::object();
            for (const auto& [path, n] : control_.upgrades) counts.insert(path, json::Value::u64(n));
            return text_reply(200, counts.to_text(), "application/json");
        }
        if (what == "records") {
            auto counts = json::Value::object();
            counts.insert("encoded", json::Value::u64(record_counts_->encoded));
            counts.insert("buffers", json::Value::u64(record_counts_->buffers));
            counts.insert("bytes", json::Value::u64(record_counts_->bytes));
            return text_reply(200, counts.to_text(), "application/json");
        }
        if (what == "requests") {
            auto list = json::Value::array();
            for (const auto& line : control_.requests) list.as_array().push_back(json::Value::string(line));
            return text_reply(200, list.to_text(), "application/json");
        }
        if (what == "config" && req.method() == http::verb::post) {
            config_.ping_interval = static_cast<std::int32_t>(int_of(b, "pingInterval", config_.ping_interval));
            config_.ping_timeout = static_cast<std::int32_t>(int_of(b, "pingTimeout", config_.ping_timeout));
            config_.departure_timeout =
                std::chrono::milliseconds(int_of(b, "departureTimeoutMs", config_.departure_timeout.count()));
            control_.join_delay_ms =
                static_cast<std::uint64_t>(int_of(b, "joinDelayMs", static_cast<std::int64_t>(control_.join_delay_ms)));
            control_.reconnect_delay_ms = static_cast<std::uint64_t>(
                int_of(b, "reconnectDelayMs", static_cast<std::int64_t>(control_.reconnect_delay_ms)));
            control_.fast_publish = bool_of(b, "fastPublish", control_.fast_publish);
            control_.hold_removals = bool_of(b, "holdRemovals", control_.hold_removals);
            if (!control_.hold_removals) release_removals();
            return ok();
        }
        if (what == "status" && req.method() == http::verb::post) {
            auto path = text_of(b, "path");
            auto status = static_cast<unsigned>(int_of(b, "status"));
            auto& table = text_of(b, "kind") == "validate" ? control_.validate_status : control_.upgrade_status;
            if (status == 0)
                table.erase(path);
            else
                table[path] = StatusOverride{status, text_of(b, "body")};
            return ok();
        }
        if (what == "requests/rule" && req.method() == http::verb::post) {
            auto kind = request_kind(text_of(b, "request"));
            if (!kind) return text_reply(400, "unknown request kind");
            if (bool_of(b, "ignore"))
                control_.ignored_kinds.insert(*kind);
            else
                control_.ignored_kinds.erase(*kind);
            if (auto delay = int_of(b, "delayMs"); delay > 0)
                control_.delayed_kinds[*kind] = static_cast<std::uint64_t>(delay);
            else
                control_.delayed_kinds.erase(*kind);
            return ok();
        }
        if (what == "regions" && req.method() == http::verb::post) {
            control_.regions.clear();
            if (const auto* urls = member(b, "urls"); urls && urls->is_array())
                for (const auto& u : urls->as_array())
                    if (u.is_string()) control_.regions.push_back(u.as_string());
            auto age = int_of(b, "maxAge", -1);
            control_.regions_max_age =
                age >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(age)) : std::nullopt;
            return ok();
        }
        if (what == "inject" && req.method() == http::verb::post) return inject(b);
        return text_reply(404, "not found");
    }

    http::response<http::string_body> inject(const json::Value& b) {
        auto p = by_identity(text_of(b, "identity"), text_of(b, "room"));
        if (!p) return text_reply(404, "no such participant");
        auto action = text_of(b, "action");
        proto::SignalResponse out;
        auto send = [&] {
            if (p->conn) p->conn->send(out);
        };
        if (action == "drop") {
            if (p->conn) p->conn->drop();
        } else if (action == "stop_pongs") {
            p->stop_pongs = bool_of(b, "stop", true);
        } else if (action == "close_pc") {
            p->media->close_connection(static_cast<int>(int_of(b, "target")));
        } else if (action == "junk") {
            if (p->conn) {
                p->conn->push(std::string("\x07\xff\xff\xff", 4));  // not a SignalResponse
                p->conn->push("\x01not a protocol frame");          // a text frame
            }
        } else if (action == "leave") {
            out.message.emplace<sr::Leave>(
                proto::LeaveRequest{.can_reconnect = bool_of(b, "canReconnect"),
                                    .reason = static_cast<std::int32_t>(int_of(b, "reason")),
                                    .action = static_cast<std::int32_t>(int_of(b, "leaveAction")),
                                    .regions = {}});
            send();
            // A Leave that asks the client to go away ends its participation here too.
            if (int_of(b, "leaveAction") == 0) {
                p->left = true;
                if (p->conn) p->conn->close();
                remove(p);
            }
        } else if (action == "mute") {
            out.message.emplace<sr::Mute>(proto::MuteTrackRequest{text_of(b, "trackSid"), bool_of(b, "muted", true)});
            send();
        } else if (action == "refresh_token") {
            out.message.emplace<sr::RefreshToken>(mint(p->room, p->identity, p->info.name));
            send();
        } else if (action == "room_moved") {
            auto target = text_of(b, "toRoom");
            if (target.empty()) return text_reply(400, "toRoom is required");
            auto moved = p;
            const auto old_name = p->room;
            auto& old_room = rooms_[p->room].participants;
            std::erase(old_room, moved);
            for (const auto& other : old_room) {
                proto::SignalResponse gone;
                auto info = moved->info;
                info.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
                gone.message.emplace<sr::Update>(proto::ParticipantUpdate{{info}});
                if (other->conn) other->conn->send(gone);
            }
            if (old_room.empty()) rooms_.erase(p->room);
            moved->room = target;
            moved->grant.room = target;
            auto& room = room_of(target);
            room.participants.push_back(moved);
            proto::RoomMovedResponse response;
            response.room = room_info(room);
            response.token = mint(target, moved->identity, moved->info.name);
            response.participant = moved->info;
            for (const auto& other : room.participants)
                if (other != moved) response.other_participants.push_back(other->info);
            out.message.emplace<sr::RoomMoved>(std::move(response));
            send();
            broadcast_update(*moved);
            reconcile(old_name);
            reconcile(target);
        } else if (action == "speakers") {
            proto::SpeakersChanged speakers;
            speakers.speakers.push_back(proto::SpeakerInfo{p->sid, 0.5f, true});
            out.message.emplace<sr::SpeakersChanged>(std::move(speakers));
            send();
        } else if (action == "media_sections") {
            out.message.emplace<sr::MediaSectionsRequirement>(proto::MediaSectionsRequirement{
                static_cast<std::uint32_t>(int_of(b, "audios")), static_cast<std::uint32_t>(int_of(b, "videos"))});
            send();
        } else if (action == "subscribed_quality") {
            // One codec; its qualities Low, Medium, High... in order, enabled as listed.
            proto::SubscribedCodec codec{text_of(b, "codec"), {}};
            if (const auto* enabled = member(b, "enabled"); enabled && enabled->is_array())
                for (const auto& flag : enabled->as_array())
                    codec.qualities.push_back(
                        proto::SubscribedQuality{static_cast<std::int32_t>(codec.qualities.size()),
                                                 flag.kind() == json::Value::Kind::boolean && flag.as_bool()});
            proto::SubscribedQualityUpdate update;
            update.track_sid = text_of(b, "trackSid");
            update.subscribed_codecs.push_back(std::move(codec));
            out.message.emplace<sr::SubscribedQualityUpdate>(std::move(update));
            send();
        } else if (action == "quality") {
            proto::ConnectionQualityUpdate update;
            update.updates.push_back(
                proto::ConnectionQualityInfo{p->sid, static_cast<std::int32_t>(int_of(b, "quality", 1)), 4.0f});
            out.message.emplace<sr::ConnectionQuality>(std::move(update));
            send();
        } else {
            return text_reply(400, "unknown action");
        }
        return text_reply(200, "{}", "application/json");
    }

    asio::io_context& io_;
    ServerConfig config_;
    std::unique_ptr<MediaBackend> media_;
    tcp::acceptor acceptor_;
    MemberNotices notices_{io_.get_executor()};
    std::map<std::string, RoomState> rooms_;
    IssuerLedger issuer_;
    Control control_;
    std::shared_ptr<RecordCounts> record_counts_ =
        config_.test_mode ? std::make_shared<RecordCounts>() : std::shared_ptr<RecordCounts>();
};

void shutdown_server(Server& server) { server.shutdown(); }

[[nodiscard]] std::expected<std::pair<std::shared_ptr<Server>, tcp::endpoint>, std::string> start_server(
    asio::io_context& io, ServerConfig config, std::unique_ptr<MediaBackend> media) {
    auto server = std::make_shared<Server>(io, std::move(config), std::move(media));
    auto bound = server->listen();
    if (!bound) return std::unexpected(bound.error());
    return std::pair{server, *bound};
}

}  // namespace oru::media_server
