// Members who do what a well-behaved client never does: join twice alone, grow their
// record without end, publish track after track, stop reading; and a flood of idle
// connections at the server's descriptor limit. The server stays whole and fair to the
// others.

#include "fixture.hpp"
#include "raw_member.hpp"

#include "oru/base/log_limit.hpp"
#include "oru/media_token/token.hpp"
#include "oru/room/proto/codec.hpp"

#include "../../../room-client/rtc_engine/tests/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace oru::media_server {
namespace {

namespace proto = room::proto;
namespace sr = proto::signal_response;
namespace rq = proto::signal_request;
using testing::MediaServerFixture;
using testing::RawMember;
using namespace std::chrono_literals;

// The server these tests flood. Its idle timeout is out of the way: a flood that outlasts
// it on a slow machine (sanitized, loaded) would see the quiet members it is measured
// against dropped for their silence, which is not what these tests are about.
ServerConfig flooded_config() {
    ServerConfig config;
    config.ping_timeout = 3600;
    return config;
}

std::size_t count_identity(const json::Value& list, const std::string& identity) {
    std::size_t n = 0;
    for (const auto& p : list.as_array())
        if (p.find("identity")->as_string() == identity) ++n;
    return n;
}

TEST(HostileMember, JoiningAgainWhileAloneInTheRoomKeepsTheServerUp) {
    MediaServerFixture server{flooded_config()};
    RawMember elsewhere(server.port(), server.token("r2", "9"));
    ASSERT_TRUE(elsewhere.next(sr::Join));
    RawMember first(server.port(), server.token("r1", "1"));
    ASSERT_TRUE(first.next(sr::Join));
    // The same account again (the take-over of the other device): the first is told
    // it was replaced, and the room it was alone in holds the new one only.
    RawMember second(server.port(), server.token("r1", "1"));
    ASSERT_TRUE(second.next(sr::Join));
    auto replaced = first.next(sr::Leave);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(proto::leave_request_reason(std::get<sr::Leave>(replaced->message)),
              proto::DisconnectReason::DuplicateIdentity);
    auto list = server.participants();
    EXPECT_EQ(count_identity(list, "1"), 1u);
    EXPECT_EQ(count_identity(list, "9"), 1u) << "another room was lost";
    // And the room works on: a newcomer finds the account there once.
    RawMember third(server.port(), server.token("r1", "3"));
    auto join = third.next(sr::Join);
    ASSERT_TRUE(join);
    const auto& others = std::get<sr::Join>(join->message).other_participants;
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].identity, "1");
}

// The status of a signalling upgrade to `target`, with the token in the Authorization
// header when one is given.
unsigned upgrade_status(unsigned short port, const std::string& target, const std::string& header_token) {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(beast::websocket::stream_base::decorator([header_token](beast::websocket::request_type& req) {
        if (!header_token.empty()) req.set(beast::http::field::authorization, "Bearer " + header_token);
    }));
    beast::websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1", target, ec);
    return response.result_int();
}

TEST(HostileMember, ATokenInTheJoinAddressIsNotAccepted) {
    // A token in an address ends up in logs and histories along the way; the client
    // sends it in the Authorization header only, and the server takes it from there only.
    MediaServerFixture server{flooded_config()};
    const auto token = server.token("r", "1");
    struct Case {
        std::string target;
        std::string header;
        unsigned status;
    };
    for (const auto& c : {Case{"/rtc?access_token=" + token, "", 401}, Case{"/rtc/v1?access_token=" + token, "", 401},
                          Case{"/rtc?token=" + token, "", 401}, Case{"/rtc?access_token=" + token, token, 101},
                          Case{"/rtc", token, 101}})
        EXPECT_EQ(upgrade_status(server.port(), c.target, c.header), c.status)
            << c.target.substr(0, c.target.find('=')) << (c.header.empty() ? " without" : " with") << " the header";
}

proto::SignalRequest metadata_update(std::string metadata, proto::StringMap attributes = {},
                                     std::uint32_t request_id = 0, std::string name = {}) {
    proto::SignalRequest r;
    r.message.emplace<rq::UpdateMetadata>(
        proto::UpdateParticipantMetadata{std::move(metadata), std::move(name), std::move(attributes), request_id});
    return r;
}

std::int32_t refusal_reason(const proto::SignalResponse& response) {
    return std::get<sr::RequestResponse>(response.message).reason;
}

// What the control API shows and does is for tests alone: a server not in test mode
// has none of it, the counters read from the engine (answered apart from the rest) too.
TEST(HostileMember, WithoutTestModeTheControlApiIsNotThere) {
    MediaServerFixture server({}, nullptr, false);
    for (const auto* what : {"participants", "media-counters", "requests", "records"})
        EXPECT_EQ(server.request("GET", std::string("/__control/") + what).status, 404u) << what;
    EXPECT_EQ(server.request("POST", "/__control/token", R"({"room":"r","identity":"1"})").status, 404u);
}

TEST(HostileMember, OversizedMetadataAndAttributesAreRefusedAndNotBroadcast) {
    MediaServerFixture server{flooded_config()};
    RawMember mallory(server.port(), server.token("r", "1"));
    RawMember victim(server.port(), server.token("r", "2"));
    ASSERT_TRUE(mallory.next(sr::Join));
    ASSERT_TRUE(victim.next(sr::Join));
    ASSERT_TRUE(mallory.next(sr::Update));  // the victim's arrival

    struct Case {
        const char* what;
        proto::SignalRequest request;
    };
    const std::string big(200 * 1024, 'm');
    Case cases[] = {
        {"metadata", metadata_update(big, {}, 1)},
        {"one attribute", metadata_update({}, {{"k", big}}, 2)},
        {"an attribute's key", metadata_update({}, {{big, "v"}}, 3)},
        {"the name", metadata_update({}, {}, 4, std::string(2 * 1024, 'n'))},
    };
    for (auto& c : cases) {
        mallory.send(c.request);
        auto refused = mallory.next(sr::RequestResponse);
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(refusal_reason(*refused), static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded))
            << c.what;
    }
    // Attributes that are each small but add up without end stop at the bound too.
    const std::string part(8 * 1024, 'a');
    std::size_t accepted = 0;
    for (int i = 0; i < 40; ++i) {
        mallory.send(metadata_update({}, {{"k" + std::to_string(i), part}}, static_cast<std::uint32_t>(100 + i)));
        if (mallory.next(sr::RequestResponse, 300ms)) break;
        ++accepted;
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 40u) << "attributes grew without a bound";
    // What was refused reached nobody; a fair update still does.
    mallory.send(metadata_update("hello"));
    ASSERT_TRUE(victim.wait_count(sr::Update, accepted + 1));
    std::optional<proto::SignalResponse> last;
    while (auto u = victim.next(sr::Update, 200ms)) last = std::move(u);
    ASSERT_TRUE(last);
    const auto& info = std::get<sr::Update>(last->message).participants.at(0);
    EXPECT_EQ(info.metadata, "hello");
    EXPECT_EQ(victim.count(sr::Update), accepted + 1);
}

proto::SignalRequest add_track(int i) {
    proto::SignalRequest r;
    proto::AddTrackRequest add;
    add.cid = "cid-" + std::to_string(i);
    add.name = "t";
    add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
    r.message.emplace<rq::AddTrack>(std::move(add));
    return r;
}

TEST(HostileMember, TracksPerMemberAreBounded) {
    MediaServerFixture server{flooded_config()};
    RawMember mallory(server.port(), server.token("r", "1"));
    ASSERT_TRUE(mallory.next(sr::Join));
    constexpr std::size_t sent = 300;
    for (std::size_t i = 0; i < sent; ++i) mallory.send(add_track(static_cast<int>(i)));
    ASSERT_TRUE(mallory.wait_count(sr::RequestResponse, 1));
    EXPECT_EQ(refusal_reason(*mallory.next(sr::RequestResponse)),
              static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded));
    ASSERT_TRUE(server.wait_for([&](const json::Value&) {
        return mallory.count(sr::TrackPublished) + mallory.count(sr::RequestResponse) == sent;
    }));
    // The stand-in's bound: a call's worth of tracks (microphone, camera, a share with
    // its sound, a few data tracks) with room to spare, and not one more.
    const auto published = mallory.count(sr::TrackPublished);
    EXPECT_EQ(published, 32u);
    EXPECT_EQ(server.participant("1").find("tracks")->as_array().size(), published);
}

// A track's own record is bounded too: each track's name, stream and layers go into
// the member's record that every other member receives with each change, so a few
// tracks of megabyte names would cut the others off and keep newcomers out.
TEST(HostileMember, ATrackRecordTooLargeIsRefusedAndNotBroadcast) {
    MediaServerFixture server{flooded_config()};
    RawMember mallory(server.port(), server.token("r", "1"));
    RawMember victim(server.port(), server.token("r", "2"));
    ASSERT_TRUE(mallory.next(sr::Join));
    ASSERT_TRUE(victim.next(sr::Join));
    const std::string big(2 * 1024, 'n');
    struct Case {
        const char* what;
        std::function<void(proto::AddTrackRequest&)> change;
    };
    const Case cases[] = {
        {"the name", [&](proto::AddTrackRequest& a) { a.name = big; }},
        {"the stream", [&](proto::AddTrackRequest& a) { a.stream = big; }},
        {"the client's id", [&](proto::AddTrackRequest& a) { a.cid = big; }},
        {"a layer's id", [&](proto::AddTrackRequest& a) { a.layers.push_back(proto::VideoLayer{.rid = big}); }},
        {"the layers", [](proto::AddTrackRequest& a) { a.layers.resize(1000); }},
        {"the audio features", [](proto::AddTrackRequest& a) { a.audio_features.resize(100'000); }},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto request = add_track(i++);
        c.change(std::get<rq::AddTrack>(request.message));
        mallory.send(request);
        auto refused = mallory.next(sr::RequestResponse);
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(refusal_reason(*refused), static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded))
            << c.what;
    }
    proto::SignalRequest data;
    data.message.emplace<rq::PublishDataTrack>(proto::PublishDataTrackRequest{.pub_handle = 1, .name = big});
    mallory.send(data);
    auto refused = mallory.next(sr::RequestResponse);
    ASSERT_TRUE(refused) << "a data track's name";
    EXPECT_EQ(refusal_reason(*refused), static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded));
    EXPECT_EQ(mallory.count(sr::TrackPublished), 0u);
    EXPECT_EQ(server.participant("1").find("tracks")->as_array().size(), 0u);

    // A track of fair size is published, and the others hear of it.
    mallory.send(add_track(100));
    ASSERT_TRUE(mallory.next(sr::TrackPublished));
    ASSERT_TRUE(victim.wait_count(sr::Update, 1));
    std::optional<proto::SignalResponse> last;
    while (auto u = victim.next(sr::Update, 200ms)) last = std::move(u);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<sr::Update>(last->message).participants.at(0).tracks.size(), 1u);
}

proto::SignalRequest ping() {
    proto::SignalRequest r;
    r.message.emplace<rq::Ping>(1);
    return r;
}

// Requests are handled in order: once the pong is back, all sent before it were handled.
// (A thousand requests of 127 KB take a sanitized server on a small machine well over
// half a minute: the bound is for a server that never answers, not for its speed.)
void wait_handled(RawMember& member) {
    const auto pongs = member.count(sr::Pong);
    member.send(ping());
    ASSERT_TRUE(member.wait_count(sr::Pong, pongs + 1, 300s));
}

// A member that sends frame after frame the server cannot decode gets each ignored and
// the log one short line for them all, not a line per frame.
TEST(HostileMember, AFloodOfUndecodableRequestsWritesOneShortLine) {
    MediaServerFixture server{flooded_config()};
    RawMember mallory(server.port(), server.token("r", "mallory"));
    ASSERT_TRUE(mallory.next(sr::Join));
    base::reset_log_limits();
    room::rtc_engine::LogCapture lines("media_server");
    for (int i = 0; i < 1000; ++i) mallory.send_bytes(std::string(64, '\xff'));
    wait_handled(mallory);
    EXPECT_FALSE(mallory.closed());
    EXPECT_EQ(lines.count("undecodable request from mallory: "), 1u) << lines.text().substr(0, 500);
    EXPECT_LT(lines.text().size(), 300u) << lines.text().substr(0, 500);
}

// A member's record changes as often as it likes; what waits for a member who stops
// reading is that record's latest version, not every version of it, so the queue stays
// small and the server's memory with it.
TEST(HostileMember, AMemberWhoStopsReadingIsOwedOnlyTheLatestRecordOfAnother) {
    MediaServerFixture server{flooded_config()};
    RawMember stalled(server.port(), server.token("r", "1"), false);
    RawMember talker(server.port(), server.token("r", "2"));
    ASSERT_TRUE(talker.next(sr::Join));
    const std::string metadata(60 * 1024, 'x');
    for (int i = 0; i < 1500; ++i) talker.send(metadata_update(metadata + std::to_string(i)));
    wait_handled(talker);
    auto p = server.participant("1");
    ASSERT_FALSE(p.is_null());
    ASSERT_TRUE(p.find("connected")->as_bool()) << "the stalled member was cut off";
    // The record being written, the latest one waiting behind it (~60 KiB each), and the
    // little the join left there.
    EXPECT_LT(p.find("queuedBytes")->as_u64(), 3 * metadata.size()) << "every version was queued";
    EXPECT_FALSE(talker.closed());
}

// What is owed to a member is not only records, which merge: a publisher that denies
// and allows its tracks again and again owes a subscriber one permission message per
// track each time. A subscriber that stops reading is cut off once what waits for it
// passes the bytes a queue may hold; the publisher, and a subscriber its rules always
// allow, stay.
TEST(HostileMember, AMemberWhoStopsReadingIsCutOffByTheBytesOfMessagesThatDoNotMerge) {
    MediaServerFixture server{flooded_config()};
    RawMember stalled(server.port(), server.token("r", "1"), false);
    RawMember publisher(server.port(), server.token("r", "2"));
    RawMember reader(server.port(), server.token("r", "3"));
    ASSERT_TRUE(publisher.next(sr::Join));
    ASSERT_TRUE(reader.next(sr::Join));
    constexpr int tracks = 32;
    for (int i = 0; i < tracks; ++i) publisher.send(add_track(i));
    ASSERT_TRUE(publisher.wait_count(sr::TrackPublished, tracks));
    const auto permission = [](bool everyone) {
        proto::SignalRequest r;
        proto::SubscriptionPermission rule{.all_participants = everyone};
        rule.track_permissions.push_back(proto::TrackPermission{.all_tracks = true, .participant_identity = "3"});
        r.message.emplace<rq::SubscriptionPermission>(std::move(rule));
        return r;
    };
    // Each deny and allow owes the stalled member 2 x 32 messages of about 40 bytes: 25,000
    // of them come to some 60 MiB, past the 32 MiB the queue holds and what the sockets
    // take in on the way.
    bool cut = false;
    for (int round = 0; round < 25 && !cut; ++round) {
        for (int i = 0; i < 1000; ++i) {
            publisher.send(permission(false));
            publisher.send(permission(true));
        }
        wait_handled(publisher);
        auto p = server.participant("1");
        cut = p.is_null() || !p.find("connected")->as_bool();
    }
    EXPECT_TRUE(cut) << "what waits for the stalled member grew without a byte bound";
    EXPECT_TRUE(server.participant("2").find("connected")->as_bool());
    EXPECT_TRUE(server.participant("3").find("connected")->as_bool());
    EXPECT_FALSE(publisher.closed());
    EXPECT_FALSE(reader.closed(200ms));
    EXPECT_EQ(reader.count(sr::SubscriptionPermissionUpdate), 0u) << "the allowed subscriber was told of denials";
}

// A member fills its record to what the bounds allow, then sends a burst of tiny
// requests, each of which once re-sent that whole record to everyone. The others,
// reading as fast as they can, stay connected and end with the member's latest record.
TEST(HostileMember, ABurstOfSmallRequestsDoesNotCutTheOthersOff) {
    MediaServerFixture server{flooded_config()};
    RawMember mallory(server.port(), server.token("r", "1"));
    RawMember victim(server.port(), server.token("r", "2"));
    ASSERT_TRUE(mallory.next(sr::Join));
    ASSERT_TRUE(victim.next(sr::Join));
    proto::StringMap attributes;
    for (int i = 0; i < 9; ++i) attributes["k" + std::to_string(i)] = std::string(7000, 'v');
    const std::string metadata(64 * 1024, 'm');
    mallory.send(metadata_update(metadata, attributes, 1, std::string(1000, 'n')));
    const std::string text(1000, 't');
    for (int i = 0; i < 32; ++i) {
        auto request = add_track(i);
        auto& add = std::get<rq::AddTrack>(request.message);
        add.cid = std::to_string(i) + text;
        add.name = text;
        add.stream = text;
        for (int j = 0; j < 16; ++j)
            add.layers.push_back(proto::VideoLayer{.quality = j % 3, .rid = std::to_string(j) + text});
        mallory.send(request);
    }
    ASSERT_TRUE(mallory.wait_count(sr::TrackPublished, 32));
    const auto tracks = server.participant("1").find("tracks")->as_array();
    ASSERT_EQ(tracks.size(), 32u);
    const auto track = tracks[0].find("sid")->as_string();

    struct Case {
        const char* what;
        std::function<proto::SignalRequest(int)> request;
        bool changes;  // whether the others are to hear of it at all
        int count;     // requests in the burst
    };
    auto mute = [](std::string sid, bool muted) {
        proto::SignalRequest r;
        r.message.emplace<rq::Mute>(proto::MuteTrackRequest{std::move(sid), muted});
        return r;
    };
    const Case cases[] = {
        {"mutes of a track that does not exist", [&](int i) { return mute("TR_none", i % 2 == 1); }, false, 1000},
        // Each request is about 130 KB and is answered with the member's whole record (over
        // 700 KB): 200 of them owe the member some 140 MB, several times what its queue holds.
        {"the same metadata again", [&](int) { return metadata_update(metadata, attributes); }, false, 200},
        // Each changes the record; the last one leaves the track muted.
        {"a real track muted and unmuted", [&](int i) { return mute(track, i % 2 == 1); }, true, 1000},
    };
    while (victim.next(sr::Update, 300ms)) {}
    for (const auto& c : cases) {
        const auto updates = victim.count(sr::Update);
        for (int i = 0; i < c.count; ++i) mallory.send(c.request(i));
        wait_handled(mallory);
        wait_handled(victim);
        auto v = server.participant("2");
        ASSERT_FALSE(v.is_null()) << c.what;
        EXPECT_TRUE(v.find("connected")->as_bool()) << c.what << ": the reader was cut off";
        EXPECT_FALSE(victim.closed(500ms)) << c.what;
        if (!c.changes) {
            EXPECT_EQ(victim.count(sr::Update), updates) << c.what << " was sent to the others";
            continue;
        }
        // What the reader holds last is the member's record as it now stands.
        std::optional<proto::SignalResponse> last;
        while (auto u = victim.next(sr::Update, 300ms)) last = std::move(u);
        ASSERT_TRUE(last) << c.what;
        const auto& info = std::get<sr::Update>(last->message).participants.at(0);
        EXPECT_TRUE(info.tracks.at(0).muted) << c.what;
        EXPECT_LT(victim.count(sr::Update) - updates, 1000u) << "every version was sent";
    }
    EXPECT_FALSE(victim.closed());
}

proto::SignalRequest add_source(const std::string& cid, proto::TrackType type, proto::TrackSource source) {
    auto r = add_track(0);
    auto& add = std::get<rq::AddTrack>(r.message);
    add.cid = cid;
    add.type = static_cast<std::int32_t>(type);
    add.source = static_cast<std::int32_t>(source);
    return r;
}

// A muted member holds on to the token it joined with; neither that token nor a
// track that names no source gets its microphone back. A token the issuer grants
// after the change does what it says.
TEST(HostileMember, AMutedMembersOldTokenDoesNotGiveItsMicrophoneBack) {
    MediaServerFixture server{flooded_config()};
    const auto old_token = server.token("r", "1");
    {
        RawMember member(server.port(), old_token);
        ASSERT_TRUE(member.next(sr::Join));
        member.send(add_source("mic", proto::TrackType::Audio, proto::TrackSource::Microphone));
        ASSERT_TRUE(member.next(sr::TrackPublished));
        ASSERT_EQ(server.change_rights("r", "1", {"camera", "screen_share"}), 200u);
        // Its own record tells it what it may still publish.
        auto told = member.next(sr::Update);
        ASSERT_TRUE(told);
        const auto& permission = std::get<sr::Update>(told->message).participants.at(0).permission;
        ASSERT_TRUE(permission);
        EXPECT_EQ(permission->can_publish_sources,
                  (std::vector<std::int32_t>{static_cast<std::int32_t>(proto::TrackSource::Camera),
                                             static_cast<std::int32_t>(proto::TrackSource::ScreenShare)}));
    }
    RawMember again(server.port(), old_token);
    ASSERT_TRUE(again.next(sr::Join));
    const struct {
        const char* what;
        proto::TrackType type;
        proto::TrackSource source;
        bool allowed;
    } cases[] = {
        {"microphone", proto::TrackType::Audio, proto::TrackSource::Microphone, false},
        {"audio of no source", proto::TrackType::Audio, proto::TrackSource::Unknown, false},
        {"camera", proto::TrackType::Video, proto::TrackSource::Camera, true},
        {"screen", proto::TrackType::Video, proto::TrackSource::ScreenShare, true},
        {"screen audio", proto::TrackType::Audio, proto::TrackSource::ScreenShareAudio, false},
    };
    for (const auto& c : cases) {
        again.send(add_source(c.what, c.type, c.source));
        const auto answer = c.allowed ? sr::TrackPublished : sr::RequestResponse;
        auto reply = again.next(answer);
        ASSERT_TRUE(reply) << c.what;
        if (!c.allowed) {
            EXPECT_EQ(refusal_reason(*reply), static_cast<std::int32_t>(proto::RequestResponseReason::NotAllowed))
                << c.what;
        }
    }
    // The rights token joins nothing.
    EXPECT_ANY_THROW(RawMember(server.port(), server.rights_token("r", "1", {"microphone"})));

    // A grant issued after the change (a later second) carries the microphone again.
    auto fresh = media_token::sign({.room = "r",
                                    .identity = "1",
                                    .expires_at = media_token::unix_now() + 60,
                                    .issued_at = media_token::unix_now() + 1},
                                   server.key());
    RawMember granted(server.port(), fresh);
    ASSERT_TRUE(granted.next(sr::Join));
    granted.send(add_source("mic again", proto::TrackType::Audio, proto::TrackSource::Microphone));
    EXPECT_TRUE(granted.next(sr::TrackPublished));
}

// A member the issuer took out of a room (kicked) and who then switches channels of its
// own thousands of times (each switch ends a connection elsewhere): the kicked
// connection's token stays refused, and so do the member's latest ended connections.
TEST(HostileMember, AnEndedConnectionsTokenStaysRefusedThroughTheMembersChurnElsewhere) {
    MediaServerFixture server{flooded_config()};
    const auto now = media_token::unix_now();
    auto token = [&](const std::string& room, const std::string& connection) {
        return media_token::sign(
            {.room = room, .identity = "1", .expires_at = now + 3600, .metadata = connection, .issued_at = now},
            server.key());
    };
    auto notice = [&](const std::string& room, const std::string& purpose, const std::string& connection) {
        auto body = json::Value::object();
        body.insert("permission", json::Value::string(media_token::sign({.room = room,
                                                                         .identity = "1",
                                                                         .expires_at = now + 60,
                                                                         .metadata = connection,
                                                                         .purpose = purpose,
                                                                         .issued_at = now},
                                                                        server.key())));
        return server.request("POST", "/rtc/permission", body.to_text()).status;
    };
    // The room it was kicked from sorts before the member's own rooms.
    const auto kicked = token("a_hall", "7");
    {
        RawMember member(server.port(), kicked);
        ASSERT_TRUE(member.next(sr::Join));
        ASSERT_EQ(notice("a_hall", "remove", "7"), 200u);
    }
    EXPECT_ANY_THROW(RawMember(server.port(), kicked));
    constexpr int kSwitches = 10100;
    for (int i = 0; i < kSwitches; ++i)
        ASSERT_EQ(notice(i % 2 == 0 ? "b_own_1" : "b_own_2", "move", std::to_string(1000 + i)), 200u) << i;
    EXPECT_ANY_THROW(RawMember(server.port(), kicked)) << "the kicked connection's token joined again";
    EXPECT_ANY_THROW(RawMember(server.port(), token("b_own_2", std::to_string(1000 + kSwitches - 1))))
        << "the latest connection moved away joined again";
    // A connection never ended still joins.
    RawMember fresh(server.port(), token("a_hall", "8"));
    EXPECT_TRUE(fresh.next(sr::Join));
}

// ---- The server as a process at its descriptor limit ------------------------------

struct MediaServerProcess {
    // The process's standard error goes to the file `errors` in its folder.
    explicit MediaServerProcess(rlim_t descriptors, bool test_mode = false) {
        dir = std::filesystem::temp_directory_path() / ("oru-media-fd-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "key") << std::string(40, 'k');
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const int errors = ::open((dir / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errors >= 0) ::dup2(errors, 2);
            rlimit limit{descriptors, descriptors};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const auto key = (dir / "key").string();
            ::execl(ORU_MEDIA_SERVER_PATH, ORU_MEDIA_SERVER_PATH, "--media-key-file", key.c_str(), "--listen",
                    "127.0.0.1:0", "--request-timeout-ms", "600000", "--ping-timeout", "3600", "--exit-with-parent",
                    test_mode ? "--test-mode" : nullptr, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 30'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (auto colon = line.rfind(':'); colon != std::string::npos) port = std::stoi(line.substr(colon + 1));
    }
    ~MediaServerProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Ends the process as its service manager would; its exit status.
    int stop() {
        int status = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    std::string errors() const {
        std::ifstream in(dir / "errors");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string token(const std::string& room, const std::string& identity) const {
        const std::string key(40, 'k');
        return media_token::sign({.room = room, .identity = identity, .expires_at = media_token::unix_now() + 3600},
                                 std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    }
    // What the control API (test mode) answers to a GET of `what`; null when it does not.
    json::Value control_get(const std::string& what) const {
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(10s);
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      static_cast<unsigned short>(port)));
        http::request<http::empty_body> req{http::verb::get, "/__control/" + what, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        if (res.result_int() != 200) return json::Value();
        auto value = json::Value::parse(res.body());
        return value ? *value : json::Value();
    }
    // What the process holds resident now, in MiB.
    std::size_t resident_mib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) / 1024;
        return 0;
    }
    // User and system CPU time the process used so far.
    std::chrono::milliseconds cpu() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        long long utime = 0, stime = 0;
        fields >> utime >> stime;
        return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
    }
    std::filesystem::path dir;
    pid_t pid = -1;
    int port = 0;
};

TEST(HostileMember, IdleConnectionsAtTheDescriptorLimitDoNotMakeTheServerSpin) {
    MediaServerProcess server(64);
    ASSERT_GT(server.port, 0);
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(server.port));
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 120; ++i) {
        idle.emplace_back(io);
        idle.back().connect(at);  // the kernel completes them; the server cannot take them all
    }
    const auto before = server.cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the span over which the CPU time is measured
    const auto used = server.cpu() - before;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("media server CPU at its descriptor limit: %lld ms in %lld ms\n", static_cast<long long>(used.count()),
                static_cast<long long>(span.count()));
    EXPECT_LT(used.count(), span.count() / 5) << "the accept loop spins at its descriptor limit";

    // Once the idle ones go, the server takes new connections again.
    idle.clear();
    boost::asio::ip::tcp::socket probe(io);
    probe.connect(at);
    const std::string request = "GET /rtc/validate HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::asio::write(probe, boost::asio::buffer(request));
    ::timeval bound{10, 0};
    ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string reply(64, '\0');
    boost::system::error_code ec;
    const auto n = probe.read_some(boost::asio::buffer(reply), ec);
    EXPECT_TRUE(reply.substr(0, n).starts_with("HTTP/1.1 401")) << reply.substr(0, n) << " " << ec.message();
}

// A member changes its record as often as it likes, and each change goes to every other
// member. The server encodes a change once and queues the same bytes for everyone who
// receives it, so what the change costs it grows with the record once, not once per
// member: among 20 members, a flood of changes to a record at its bounds makes about one
// record's bytes per change, not twenty. The counts decide; the CPU time is shown for
// reference only, as it moves with whatever else the machine is doing.
TEST(HostileMember, AFloodOfChangesToALargeRecordIsMadeOncePerChangeNotOncePerMember) {
    MediaServerProcess server(1024, true);
    ASSERT_GT(server.port, 0);
    std::vector<std::unique_ptr<RawMember>> members;
    for (int i = 0; i < 20; ++i) {
        members.push_back(std::make_unique<RawMember>(static_cast<unsigned short>(server.port),
                                                      server.token("r", std::to_string(i))));
        ASSERT_TRUE(members.back()->next(sr::Join));
    }
    auto& mallory = *members[0];
    struct Made {
        long long cpu_ms = 0;
        double encoded = 0, buffers = 0, bytes = 0;  // per change
    };
    constexpr int kChanges = 3000;
    const auto counts = [&] {
        const auto records = server.control_get("records");
        std::array<std::uint64_t, 3> n{};
        if (!records.is_object()) return n;
        for (std::size_t i = 0; const char* key : {"encoded", "buffers", "bytes"}) n[i++] = records.find(key)->as_u64();
        return n;
    };
    const auto flood = [&] {
        for (auto& m : members) wait_handled(*m);
        const auto before = counts();
        const auto cpu = server.cpu();
        for (int i = 0; i < kChanges; ++i) mallory.send(metadata_update("m" + std::to_string(i)));
        for (auto& m : members) wait_handled(*m);  // what the flood owes each member is written
        const auto after = counts();
        const auto per_change = [&](int i) { return static_cast<double>(after[i] - before[i]) / kChanges; };
        return Made{(server.cpu() - cpu).count(), per_change(0), per_change(1), per_change(2)};
    };
    const auto small = flood();
    // Attributes and tracks of long texts: a record of some 90 KB.
    mallory.send(metadata_update("start", {{"k", std::string(60 * 1024, 'a')}}));
    const std::string text(1000, 't');
    for (int i = 0; i < 32; ++i) {
        auto request = add_track(i);
        auto& add = std::get<rq::AddTrack>(request.message);
        add.cid = std::to_string(i) + text;
        add.name = text;
        mallory.send(request);
    }
    ASSERT_TRUE(mallory.wait_count(sr::TrackPublished, 32));
    const auto large = flood();
    // The largest message another member read is the large record as it went out.
    const auto record = static_cast<double>(members[1]->largest());
    ASSERT_GT(record, 80 * 1024);
    std::printf(
        "[figure] %d metadata changes, 20 members: server CPU %lld ms with a small record, %lld ms with a "
        "large one of %.0f bytes; per change: %.2f/%.2f encodings, %.2f/%.2f buffers, %.0f/%.0f bytes made\n",
        kChanges, small.cpu_ms, large.cpu_ms, record, small.encoded, large.encoded, small.buffers, large.buffers,
        small.bytes, large.bytes);
    for (const auto& [what, made] : {std::pair{"small", small}, std::pair{"large", large}}) {
        // Every change is sent, to mallory too, so each costs one encoding at least.
        EXPECT_GE(made.encoded, 1.0) << what;
        EXPECT_LT(made.encoded, 2.0) << what << ": a record is encoded once per member";
        EXPECT_GE(made.buffers, 1.0) << what;
        EXPECT_LT(made.buffers, 2.0) << what << ": a record is copied once per member";
    }
    EXPECT_GT(large.bytes, record / 2);
    EXPECT_LT(large.bytes, 2 * record) << "a large record is made once per member";
    for (auto& m : members) EXPECT_FALSE(m->closed());
}

// The count of the lines held back in a burst is written when the server is stopped
// before the burst's interval ends, not lost with the process.
TEST(HostileMember, TheCountOfAFloodsHeldBackLinesIsWrittenWhenTheServerStops) {
    MediaServerProcess server(256);
    ASSERT_GT(server.port, 0);
    {
        RawMember mallory(static_cast<unsigned short>(server.port), server.token("r", "mallory"));
        ASSERT_TRUE(mallory.next(sr::Join));
        for (int i = 0; i < 100; ++i) mallory.send_bytes(std::string(64, '\xff'));
        wait_handled(mallory);
    }
    const int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto errors = server.errors();
    EXPECT_NE(errors.find("99 more like this not logged since: undecodable request from mallory: "), std::string::npos)
        << errors.substr(0, 2000);
}

std::size_t resident_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) / 1024;
    return 0;
}

// Both members joined, the victim publishes an audio track: its sid (none when it was not).
std::string victims_track(RawMember& mallory, RawMember& victim) {
    if (!mallory.next(sr::Join) || !victim.next(sr::Join)) return {};
    victim.send(add_track(0));
    auto published = victim.next(sr::TrackPublished);
    return published ? std::get<sr::TrackPublished>(published->message).track->sid : std::string{};
}

// A room of two, mallory and the victim, who has published an audio track (`sid`, empty
// when it was not).
struct TwoInARoom {
    MediaServerFixture server{flooded_config()};
    RawMember mallory{server.port(), server.token("r", "1")};
    RawMember victim{server.port(), server.token("r", "2")};
    std::string sid = victims_track(mallory, victim);
};

// Subscriptions and track settings name tracks by sid, and a member learns sids from
// the server; what it asks of a track that is not published is not kept, so a member
// sending a mebibyte of made-up sids a request does not grow the server, while what it
// asks of real tracks still holds, until those tracks go.
TEST(HostileMember, RequestsForTracksThatDoNotExistAreNotKept) {
    TwoInARoom two;
    auto& [server, mallory, victim, sid] = two;
    ASSERT_FALSE(sid.empty()) << "the victim's track was not published";

    std::vector<std::string> made_up;
    for (int i = 0; i < 15000; ++i) made_up.push_back("TR_" + std::to_string(i) + std::string(56, 'x'));
    auto subscription = [&](bool subscribe, std::vector<std::string> sids) {
        proto::SignalRequest r;
        r.message.emplace<rq::Subscription>(
            proto::UpdateSubscription{.track_sids = std::move(sids), .subscribe = subscribe});
        return r;
    };
    auto settings = [&](bool disabled, std::vector<std::string> sids) {
        proto::SignalRequest r;
        r.message.emplace<rq::TrackSetting>(
            proto::UpdateTrackSettings{.track_sids = std::move(sids), .disabled = disabled});
        return r;
    };
    // The member turns the real track off and on again among its floods; the last word
    // on it is "subscribed, enabled".
    mallory.send(subscription(false, {sid}));
    for (int i = 0; i < 50; ++i) {
        auto sids = made_up;
        if (i == 49) sids.push_back(sid);
        mallory.send(subscription(true, sids));
        mallory.send(settings(i < 49, std::move(sids)));
    }
    wait_handled(mallory);
    ASSERT_FALSE(mallory.closed());

    auto record = server.participant("1");
    const auto& subscriptions = record.find("subscriptions")->as_array();
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].as_string(), sid);
    const auto& kept = record.find("trackSettings")->as_array();
    ASSERT_EQ(kept.size(), 1u) << "settings naming only made-up tracks are kept";
    ASSERT_EQ(kept[0].find("trackSids")->as_array().size(), 1u);
    EXPECT_EQ(kept[0].find("trackSids")->as_array()[0].as_string(), sid);
    EXPECT_FALSE(kept[0].find("disabled")->as_bool());
    // The request log of the control API keeps the newest requests within its bytes.
    std::size_t logged = 0;
    const auto log = server.control_get("requests");
    ASSERT_TRUE(log.is_array());
    for (const auto& line : log.as_array()) {
        ASSERT_TRUE(line.is_string()) << static_cast<int>(line.kind()) << " " << line.to_text().substr(0, 300);
        logged += line.as_string().size();
    }
    EXPECT_LE(logged, 5u * 1024 * 1024);

    // Once the track goes, nothing of it stays with the member who asked for it.
    proto::SignalRequest leave;
    leave.message.emplace<rq::Leave>();
    victim.send(leave);
    ASSERT_TRUE(server.wait_for(
        [&](const json::Value&) { return server.participant("1").find("subscriptions")->as_array().empty(); }));
    EXPECT_TRUE(server.participant("1").find("trackSettings")->as_array().empty())
        << server.participant("1").to_text().substr(0, 500);
}

// A real track's sid repeated a megabyte long, request after request: the setting is
// one setting of one track, kept as such, so the member's record stays small, and the
// member's latest word on the track is the one that holds.
TEST(HostileMember, TrackSettingsRepeatingARealTrackAreKeptOncePerTrack) {
    TwoInARoom two;
    auto& [server, mallory, victim, sid] = two;
    ASSERT_FALSE(sid.empty()) << "the victim's track was not published";

    const auto before = resident_mib();
    const std::vector<std::string> repeated(1'000'000 / (sid.size() + 2), sid);
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        proto::SignalRequest r;
        // The last request turns the track off at a size of its own; the others turn it on.
        const bool last = i == kRequests - 1;
        r.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{.track_sids = repeated,
                                                                       .disabled = last,
                                                                       .quality = last ? 2 : 0,
                                                                       .width = last ? 640u : 0u,
                                                                       .height = last ? 360u : 0u});
        mallory.send(r);
    }
    wait_handled(mallory);
    ASSERT_FALSE(mallory.closed());
    const auto after = resident_mib();
    // The test's own writes count here too, and a sanitizer holds what is freed: the
    // record is what is checked.
    std::printf("[figure] %d track settings of %zu copies of one sid: resident %zu -> %zu MiB\n", kRequests,
                repeated.size(), before, after);

    const auto record = server.participant("1");
    ASSERT_TRUE(record.is_object());
    EXPECT_LT(record.to_text().size(), 64u * 1024) << "the repeated sids are kept";
    const auto& kept = record.find("trackSettings")->as_array();
    ASSERT_FALSE(kept.empty());
    for (const auto& entry : kept) ASSERT_EQ(entry.find("trackSids")->as_array().size(), 1u) << entry.to_text();
    const auto& latest = kept.back();
    EXPECT_EQ(latest.find("trackSids")->as_array()[0].as_string(), sid);
    EXPECT_TRUE(latest.find("disabled")->as_bool());
    EXPECT_EQ(latest.find("quality")->as_u64(), 2u);
    EXPECT_EQ(latest.find("width")->as_u64(), 640u);
    EXPECT_EQ(latest.find("height")->as_u64(), 360u);
}

proto::SignalRequest subscription_permission(std::vector<proto::TrackPermission> rules) {
    proto::SignalRequest r;
    r.message.emplace<rq::SubscriptionPermission>(
        proto::SubscriptionPermission{.all_participants = false, .track_permissions = std::move(rules)});
    return r;
}

// A publisher's subscription permission is held for as long as it stays. One that
// names far more than a room holds (each under the read bound) is refused whole and
// leaves the earlier one in force, so the server does not grow with it; an honest one
// still applies.
TEST(HostileMember, ASubscriptionPermissionPastWhatARoomHoldsIsRefusedAndTheEarlierOneHolds) {
    // A server of its own, whose memory is its own.
    MediaServerProcess server(256);
    ASSERT_GT(server.port, 0);
    const auto port = static_cast<unsigned short>(server.port);
    RawMember listener(port, server.token("r", "1"));
    RawMember publisher(port, server.token("r", "2"));
    const auto sid = victims_track(listener, publisher);
    ASSERT_FALSE(sid.empty()) << "the publisher's track was not published";
    const auto updates_at_listener = [&] {
        wait_handled(publisher);
        wait_handled(listener);  // what the publisher's requests owe it is written before its pong
        return listener.count(sr::SubscriptionPermissionUpdate);
    };
    // Only "3" may subscribe: the listener is told it may not.
    publisher.send(subscription_permission({{.all_tracks = true, .participant_identity = "3"}}));
    auto denied = listener.next(sr::SubscriptionPermissionUpdate);
    ASSERT_TRUE(denied);
    EXPECT_FALSE(std::get<sr::SubscriptionPermissionUpdate>(denied->message).allowed);

    // Each of these, were it taken, would let the listener subscribe (all but the first).
    const auto allows_listener = [&] {
        return proto::TrackPermission{.all_tracks = true, .participant_identity = "1"};
    };
    std::vector<proto::TrackPermission> empty_rules(350'000);
    proto::TrackPermission many_sids{.participant_identity = "1"};
    for (int i = 0; i < 40'000; ++i) many_sids.track_sids.push_back("TR_" + std::to_string(i));
    many_sids.track_sids.push_back(sid);
    std::vector<proto::TrackPermission> long_texts(800, {.participant_identity = std::string(1000, 'i')});
    long_texts.push_back(allows_listener());
    std::vector<proto::TrackPermission> one_too_many(1000, {.participant_identity = "x"});
    one_too_many.push_back(allows_listener());
    struct Case {
        const char* what;
        proto::SignalRequest request;
        int times;
    };
    Case cases[] = {
        {"rules past a room's members, again and again", subscription_permission(empty_rules), 8},
        {"one rule's tracks past a member's", subscription_permission({many_sids}), 1},
        {"texts past the bound", subscription_permission(long_texts), 1},
        {"one rule past the bound", subscription_permission(one_too_many), 1},
    };
    const auto before = server.resident_mib();
    for (auto& c : cases) {
        for (int i = 0; i < c.times; ++i) publisher.send(c.request);
        EXPECT_EQ(updates_at_listener(), 1u) << c.what << ": the listener was let in by a refused permission";
        // Each refusal came before the pong that followed its request.
        for (int i = 0; i < c.times; ++i) {
            auto refused = publisher.next(sr::RequestResponse, 0ms);
            EXPECT_TRUE(refused) << c.what << " was not refused";
            if (refused) {
                EXPECT_EQ(refusal_reason(*refused),
                          static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded))
                    << c.what;
            }
        }
        const auto after = server.resident_mib();
        std::printf("[figure] %s: server resident %zu -> %zu MiB\n", c.what, before, after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer holds what is freed, the refused requests' decoded rules too.) The
        // 350,000 rules, taken, come to some 33 MiB.
        EXPECT_LT(after, before + 16) << c.what << ": a refused permission is kept";
#endif
    }
    EXPECT_FALSE(publisher.closed());

    // An honest permission that names the listener and the track lets it in.
    publisher.send(subscription_permission({{.track_sids = {sid}, .participant_identity = "1"}}));
    auto allowed = listener.next(sr::SubscriptionPermissionUpdate);
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(std::get<sr::SubscriptionPermissionUpdate>(allowed->message).allowed);
    EXPECT_EQ(std::get<sr::SubscriptionPermissionUpdate>(allowed->message).track_sid, sid);
}

// ---- A room as a whole ------------------------------------------------------------

// What a client takes of one signalling message: 16 MiB on the wire (a longer one ends
// its connection), whose lists build 64 MiB at most (the decoder refuses more).
constexpr std::size_t kClientMessageBytes = 16 * 1024 * 1024;

// A member's record at what one member may hold, in texts: metadata, attributes and
// name, 32 tracks of long names and layers, 32 data tracks of long names.
std::vector<proto::SignalRequest> largest_texts() {
    std::vector<proto::SignalRequest> requests;
    proto::StringMap attributes;
    for (int i = 0; i < 8; ++i) attributes["k" + std::to_string(i)] = std::string(8000, 'v');
    requests.push_back(metadata_update(std::string(64 * 1024, 'm'), attributes, 1, std::string(1000, 'n')));
    const std::string text(1000, 't');
    for (int i = 0; i < 32; ++i) {
        auto request = add_track(i);
        auto& add = std::get<rq::AddTrack>(request.message);
        add.name = text;
        add.stream = text;
        for (int j = 0; j < 16; ++j)
            add.layers.push_back(proto::VideoLayer{.quality = j % 3, .rid = std::to_string(j) + text});
        requests.push_back(std::move(request));
    }
    for (std::uint32_t i = 1; i <= 32; ++i) {
        proto::SignalRequest data;
        data.message.emplace<rq::PublishDataTrack>(proto::PublishDataTrackRequest{.pub_handle = i, .name = text});
        requests.push_back(std::move(data));
    }
    return requests;
}

// Attributes within their bytes but as many as they can be: a few bytes each on the
// wire, a map node each in a reader's memory.
std::vector<proto::SignalRequest> most_attributes() {
    proto::StringMap attributes;
    for (char a = '!'; a <= '~'; ++a)
        for (char b = '!'; b <= '~'; ++b)
            for (char c = '!'; c <= '~' && attributes.size() * 3 + 3 <= 64 * 1024; ++c)
                attributes[std::string{a, b, c}] = {};
    std::vector<proto::SignalRequest> requests;
    requests.push_back(metadata_update({}, std::move(attributes), 1));
    return requests;
}

// Members each fill their record to the bounds one member has, until the room as a
// whole would pass what a client takes in one message. A newcomer still joins: its
// join answer, which carries every record of the room, is one a client reads, and it
// lists everyone there. (Each member fills its record while the others are away,
// resuming within the departure timeout: only so the test is quick; no one is sent
// each record as it grows.)
TEST(HostileMember, MembersAtTheirBoundsDoNotMakeTheRoomTooLargeToJoin) {
    struct Case {
        const char* what;
        std::vector<proto::SignalRequest> (*fill)();
        int members;  // enough to pass the clients' bounds by half with no bound of the room's
    };
    for (const auto& c : {Case{"texts", largest_texts, 30}, Case{"attributes", most_attributes, 40}}) {
        auto config = flooded_config();
        config.departure_timeout = std::chrono::minutes(10);
        MediaServerFixture server(config);
        const auto resident_before = resident_mib();
        std::vector<std::string> sids;
        std::size_t refused_joins = 0;
        for (int i = 0; i < c.members; ++i) {
            try {
                RawMember member(server.port(), server.token("r", "m" + std::to_string(i)));
                auto join = member.next(sr::Join);
                ASSERT_TRUE(join) << c.what;
                sids.push_back(std::get<sr::Join>(join->message).participant->sid);
            } catch (const std::exception&) {
                ++refused_joins;  // a room full by its number of members
            }
        }
        std::size_t accepted = 0, refused = 0;
        for (std::size_t i = 0; i < sids.size(); ++i) {
            RawMember member(server.port(), server.token("r", "m" + std::to_string(i)),
                             RawMember::Options{.target = "/rtc?reconnect=1&sid=" + sids[i]});
            ASSERT_TRUE(member.next(sr::Reconnect)) << c.what << ": member " << i << " did not resume";
            const auto requests = c.fill();
            for (const auto& r : requests) member.send(r);
            wait_handled(member);
            const auto refusals = member.count(sr::RequestResponse);
            for (std::size_t k = 0; k < std::min<std::size_t>(refusals, 64); ++k)
                EXPECT_EQ(refusal_reason(*member.next(sr::RequestResponse)),
                          static_cast<std::int32_t>(proto::RequestResponseReason::LimitExceeded))
                    << c.what;
            refused += refusals;
            accepted += requests.size() - refusals;
        }
        RawMember newcomer(server.port(), server.token("r", "newcomer"),
                           RawMember::Options{.read_limit = kClientMessageBytes});
        std::optional<proto::SignalResponse> join;
        for (auto until = std::chrono::steady_clock::now() + 30s; !join && std::chrono::steady_clock::now() < until;)
            if (!(join = newcomer.next(sr::Join, 100ms)) && (newcomer.closed() || newcomer.undecodable() > 0)) break;
        std::printf(
            "[figure] %s: %zu members in, %zu joins refused, %zu updates taken, %zu refused; "
            "newcomer's largest message %zu bytes (%zu undecodable, closed: %s); resident %zu -> %zu MiB\n",
            c.what, sids.size(), refused_joins, accepted, refused, newcomer.largest(), newcomer.undecodable(),
            newcomer.closed() ? "yes" : "no", resident_before, resident_mib());
        EXPECT_TRUE(join) << c.what << ": the newcomer's join answer is not one a client takes";
        if (join) {
            EXPECT_EQ(std::get<sr::Join>(join->message).other_participants.size(), sids.size()) << c.what;
        }
        EXPECT_GT(accepted, 0u) << c.what;
        EXPECT_FALSE(newcomer.closed()) << c.what;
    }
}

// A room full by its number of members refuses a newcomer at the upgrade, and the
// validate endpoint a client then asks tells it why. A member of the room taking its
// place again, by resuming or by joining on another device, is no newcomer.
TEST(HostileMember, AFullRoomRefusesANewcomerButNotAMemberComingBack) {
    auto config = flooded_config();
    config.max_participants = 3;
    config.departure_timeout = std::chrono::minutes(1);
    MediaServerFixture server(config);
    std::vector<std::unique_ptr<RawMember>> members;
    std::string first_sid;
    for (int i = 0; i < 3; ++i) {
        members.push_back(std::make_unique<RawMember>(server.port(), server.token("r", std::to_string(i))));
        auto join = members.back()->next(sr::Join);
        ASSERT_TRUE(join);
        EXPECT_EQ(std::get<sr::Join>(join->message).room->max_participants, 3u) << "the room's record says its size";
        if (i == 0) first_sid = std::get<sr::Join>(join->message).participant->sid;
    }
    const auto newcomer = server.token("r", "3");
    EXPECT_EQ(upgrade_status(server.port(), "/rtc", newcomer), 403u);
    const auto why = server.request("GET", "/rtc/validate", {}, newcomer);
    EXPECT_EQ(why.status, 403u);
    EXPECT_EQ(why.body, "room is full");
    // Another room is not full.
    EXPECT_EQ(upgrade_status(server.port(), "/rtc", server.token("r2", "3")), 101u);

    // Member 0's connection drops; it resumes into its place.
    members[0].reset();
    ASSERT_TRUE(
        server.wait_for([&](const json::Value&) { return !server.participant("0").find("connected")->as_bool(); }));
    RawMember resumed(server.port(), server.token("r", "0"),
                      RawMember::Options{.target = "/rtc?reconnect=1&sid=" + first_sid});
    EXPECT_TRUE(resumed.next(sr::Reconnect)) << "a member resuming was refused";
    // Member 1 on another device replaces itself.
    RawMember again(server.port(), server.token("r", "1"));
    EXPECT_TRUE(again.next(sr::Join)) << "a member joining again was refused";

    // Once a member leaves, the newcomer gets in.
    proto::SignalRequest leave;
    leave.message.emplace<rq::Leave>();
    members[2]->send(leave);
    ASSERT_TRUE(server.wait_for([&](const json::Value&) { return server.participant("2").is_null(); }));
    RawMember in(server.port(), newcomer);
    EXPECT_TRUE(in.next(sr::Join));
}

}  // namespace
}  // namespace oru::media_server
