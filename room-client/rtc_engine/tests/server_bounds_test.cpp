// What the engine takes from a hostile server: floods of participants, tracks, media
// sections, ICE servers and candidates are refused or cut at their bound, quickly,
// over a hand-made library that counts what reaches it.

#include "oru/base/clock.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "fake_bridge.hpp"
#include "one_connection_session.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

// A connection that counts the candidates and sections it is given. Like the library,
// it gives up after very many sections, so code that would add them without end fails
// here instead of spinning.
struct CountingConnection final : wb::testing::IdlePeerConnection {
    std::atomic<int> candidates{0};
    std::atomic<int> sections{0};
    std::atomic<int> listed_candidates{0};
    std::mutex remote_mutex;
    std::string last_remote;
    static constexpr int library_gives_up = 10000;
    // The audio sections of the offers it makes.
    std::atomic<int> offer_sections{0};

    void create_offer(const wb::RtcOfferAnswerOptions&, SdpDone done) override {
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n";
        for (int n = 0; n < offer_sections; ++n)
            sdp +=
                fmt::format("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:{}\r\na=ice-ufrag:o\r\na=ice-pwd:o-pwd\r\n", n);
        done(std::make_unique<wb::testing::TextDescription>(std::move(sdp), 0));
    }

    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate>, Done done) override {
        ++candidates;
        done({});
    }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription> description, Done done) override {
        auto text = description->to_string();
        int listed = 0;
        for (std::size_t at = text.find("\na=candidate:"); at != std::string::npos;
             at = text.find("\na=candidate:", at + 1))
            ++listed;
        listed_candidates += listed;
        {
            std::lock_guard lock(remote_mutex);
            last_remote = std::move(text);
        }
        done({});
    }
    std::string remote() {
        std::lock_guard lock(remote_mutex);
        return last_remote;
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver_for_media(
        wb::MediaType, const wb::RtpTransceiverInit&) override {
        if (sections >= library_gives_up) return std::unexpected(std::string("too many transceivers"));
        ++sections;
        return nullptr;
    }
    std::vector<std::shared_ptr<bridge::RtpTransceiver>> transceivers() const override {
        return std::vector<std::shared_ptr<bridge::RtpTransceiver>>(static_cast<std::size_t>(sections.load()));
    }
};

struct Harness : testing::OneConnectionSession {
    std::shared_ptr<CountingConnection> fake;
    std::shared_ptr<base::ManualClock> clock;

    Harness() : Harness(std::make_shared<CountingConnection>(), std::make_shared<base::ManualClock>()) {}
    Harness(std::shared_ptr<CountingConnection> connection, std::shared_ptr<base::ManualClock> manual)
        : OneConnectionSession(connection, manual), fake(std::move(connection)), clock(std::move(manual)) {}
};

TEST(ServerBounds, MediaSectionsAreAddedOnlyUpToTheBoundAndNeverInAnEndlessLoop) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    struct Step {
        std::uint32_t audio, video;
        bool added;
        int sections_after;
    };
    const Step steps[] = {
        {2, 0, true, 2},
        {1000, 0, false, 2},
        {0, max, false, 2},
        {max, max, false, 2},
        {kMaxMediaSections - 8, 6, true, static_cast<int>(kMaxMediaSections)},
        {1, 0, false, static_cast<int>(kMaxMediaSections)},
    };
    Harness h;
    for (const auto& s : steps) {
        auto added = oru::test::run(h.io, session_add_recvonly_transceivers(h.session, s.audio, s.video));
        EXPECT_EQ(added.has_value(), s.added) << s.audio << " " << s.video;
        EXPECT_EQ(h.fake->sections.load(), s.sections_after) << s.audio << " " << s.video;
        if (!added) {
            EXPECT_NE(added.error().text().find("more than the"), std::string::npos) << added.error().text();
        }
    }
}

proto::SignalResponse update_of(std::size_t participants, std::size_t tracks_of_first = 0) {
    proto::SignalResponse response;
    proto::ParticipantUpdate update;
    update.participants.resize(participants);
    for (std::size_t i = 0; i < participants; ++i) update.participants[i].identity = "p" + std::to_string(i);
    if (participants > 0) {
        update.participants[0].identity = std::string(1000, 'm');
        update.participants[0].tracks.resize(tracks_of_first);
    }
    response.message.emplace<proto::signal_response::Update>(std::move(update));
    return response;
}

TEST(ServerBounds, AParticipantFloodIsRefusedBeforeTheRoomSeesIt) {
    struct Case {
        const char* name;
        std::size_t participants, tracks;
        bool passed;
        std::string error;
    };
    const Case cases[] = {
        {"the most participants", kMaxParticipantsPerMessage, 0, true, ""},
        {"one participant too many", kMaxParticipantsPerMessage + 1, 0, false,
         "internal error: 10001 participants in one message, more than the 10000 accepted"},
        {"the most tracks", 3, kMaxTracksPerParticipant, true, ""},
        {"a participant with too many tracks", 3, kMaxTracksPerParticipant + 1, false,
         "internal error: participant " + std::string(64, 'm') +
             "…(1000 bytes) has 65 tracks, more than the 64 accepted"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto handled = oru::test::run(h.io, session_on_signal_event(h.session, update_of(c.participants, c.tracks)));
        EXPECT_EQ(handled.has_value(), c.passed) << c.name;
        if (!handled) {
            EXPECT_EQ(handled.error().text(), c.error) << c.name;
        }
        auto event = h.events->try_receive();
        EXPECT_EQ(event.has_value(), c.passed) << c.name;
        if (event) {
            EXPECT_TRUE(std::holds_alternative<se::ParticipantUpdate>(event->value)) << c.name;
        }
    }
}

// During a resume the session notes whom the server names, to take out afterwards those
// it no longer lists: a room's worth is kept (its updates may name each participant many
// times), and a server that names more than a room holds makes the note worthless, so
// nobody is taken out and the note holds nothing more.
TEST(ServerBounds, TheIdentitiesNamedDuringAResumeAreNoMoreThanARoomHolds) {
    const auto named = [](std::size_t updates, bool distinct) {
        Harness h;
        (void)oru::test::run(h.io, session_watch_identities(h.session));
        for (std::size_t u = 0; u < updates; ++u) {
            proto::SignalResponse response;
            proto::ParticipantUpdate update;
            update.participants.resize(1000);
            for (std::size_t i = 0; i < 1000; ++i)
                update.participants[i].identity = fmt::format("p{}-{}", distinct ? u : 0, i);
            response.message.emplace<proto::signal_response::Update>(std::move(update));
            EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, std::move(response))));
        }
        return oru::test::run(h.io, session_take_identities(h.session));
    };
    // A full room, and as many again coming and going while the resume runs.
    const auto room = named(2 * kMaxParticipantsPerMessage / 1000, true);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->size(), 2 * kMaxParticipantsPerMessage);
    const auto again = named(50, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1000u);
    EXPECT_FALSE(named(2 * kMaxParticipantsPerMessage / 1000 + 1, true)) << "more than a room holds was kept";
}

// A move to another room while a resume runs: the new room's list names everyone in it,
// so those it names are not taken out as absent when the resume ends, and whom only the
// old room's updates named counts for nothing. Outside a resume a move notes nobody.
TEST(ServerBounds, AMoveDuringAResumeStartsTheNoteOfWhoIsThereFromTheNewRoomsList) {
    const auto update_of_one = [](std::string identity) {
        proto::SignalResponse response;
        proto::ParticipantUpdate update;
        update.participants.resize(1);
        update.participants[0].identity = std::move(identity);
        response.message.emplace<proto::signal_response::Update>(std::move(update));
        return response;
    };
    const auto move_to = [](std::vector<std::string> identities) {
        proto::SignalResponse response;
        proto::RoomMovedResponse moved;
        for (auto& identity : identities) {
            proto::ParticipantInfo p;
            p.sid = "PA_" + identity;
            p.identity = std::move(identity);
            moved.other_participants.push_back(std::move(p));
        }
        response.message.emplace<proto::signal_response::RoomMoved>(std::move(moved));
        return response;
    };
    {
        Harness h;
        (void)oru::test::run(h.io, session_watch_identities(h.session));
        EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, update_of_one("old-room"))));
        EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, move_to({"ann", "bob"}))));
        EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, update_of_one("cy"))));
        const auto seen = oru::test::run(h.io, session_take_identities(h.session));
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, (std::set<std::string>{"ann", "bob", "cy"}));
    }
    Harness h;
    EXPECT_TRUE(oru::test::run(h.io, session_on_signal_event(h.session, move_to({"ann"}))));
    EXPECT_FALSE(oru::test::run(h.io, session_take_identities(h.session)));
}

// A participant's own texts stay as long as it is in the room: a record over the
// sizes the media server allows is refused whole, and the room never holds it.
TEST(ServerBounds, AParticipantRecordOverItsSizesIsRefusedBeforeTheRoomSeesIt) {
    struct Case {
        const char* name;
        std::function<void(proto::ParticipantInfo&)> fill;
        std::string error;  // none: accepted
    };
    const auto attributes = [](std::size_t n, std::size_t bytes_each) {
        proto::StringMap map;
        for (std::size_t i = 0; i < n; ++i) {
            auto key = fmt::format("k{:04}", i);
            map[key] = std::string(bytes_each - key.size(), 'v');
        }
        return map;
    };
    const Case cases[] = {
        {"metadata at its bound", [](auto& p) { p.metadata.assign(kMaxParticipantMetadataBytes, 'x'); }, ""},
        {"metadata over it", [](auto& p) { p.metadata.assign(kMaxParticipantMetadataBytes + 1, 'x'); },
         "65537 bytes of metadata, more than the 65536 accepted"},
        {"a name at its bound", [](auto& p) { p.name.assign(kMaxParticipantNameBytes, 'n'); }, ""},
        {"a name over it", [](auto& p) { p.name.assign(1500000, 'n'); },
         "1500000 bytes of name, more than the 1024 accepted"},
        {"a sid over it", [](auto& p) { p.sid.assign(kMaxParticipantNameBytes + 1, 's'); },
         "1025 bytes of sid, more than the 1024 accepted"},
        {"attributes adding up to their bound", [&](auto& p) { p.attributes = attributes(64, 1024); }, ""},
        {"attributes each small, over it together", [&](auto& p) { p.attributes = attributes(65, 1024); },
         "66560 bytes of attributes, more than the 65536 accepted"},
        {"one attribute's key over it", [](auto& p) { p.attributes[std::string(70000, 'k')] = "v"; },
         "70001 bytes of attributes, more than the 65536 accepted"},
        {"a track at every bound",
         [](auto& p) {
             proto::TrackInfo t;
             for (auto* text : {&t.sid, &t.name, &t.mime_type, &t.mid, &t.stream})
                 text->assign(kMaxTrackTextBytes, 't');
             t.layers.resize(kMaxTrackLayers, proto::VideoLayer{.rid = std::string(kMaxTrackTextBytes, 'r')});
             t.codecs.resize(kMaxTrackCodecs, proto::SimulcastCodecInfo{.layers = t.layers});
             t.audio_features.resize(kMaxTrackFeatures);
             p.tracks.assign(kMaxTracksPerParticipant, t);
         },
         ""},
        {"a track's name over it", [](auto& p) { p.tracks.push_back({.name = std::string(1500000, 'n')}); },
         "a track with 1500000 bytes of name, more than the 1024 accepted"},
        {"a track's stream over it", [](auto& p) { p.tracks.push_back({.stream = std::string(1025, 's')}); },
         "a track with 1025 bytes of stream, more than the 1024 accepted"},
        {"a later track's sid over it",
         [](auto& p) {
             p.tracks.resize(3);
             p.tracks[2].sid.assign(1025, 'i');
         },
         "a track with 1025 bytes of sid, more than the 1024 accepted"},
        {"too many layers", [](auto& p) { p.tracks.push_back({.layers = std::vector<proto::VideoLayer>(17)}); },
         "a track with 17 layers, more than the 16 accepted"},
        {"a codec's layer rid over it",
         [](auto& p) {
             proto::SimulcastCodecInfo codec;
             codec.layers.push_back({.rid = std::string(2000, 'r')});
             p.tracks.push_back({.codecs = {codec}});
         },
         "a track with 2000 bytes of layer rid, more than the 1024 accepted"},
        {"too many codecs", [](auto& p) { p.tracks.push_back({.codecs = std::vector<proto::SimulcastCodecInfo>(9)}); },
         "a track with 9 codecs, more than the 8 accepted"},
        {"a data track's name over it", [](auto& p) { p.data_tracks.push_back({.name = std::string(1500000, 'd')}); },
         "a track with 1500000 bytes of name, more than the 1024 accepted"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto response = update_of(3);
        auto& participants = std::get<proto::signal_response::Update>(response.message).participants;
        c.fill(participants[2]);
        auto handled = oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
        EXPECT_EQ(handled.has_value(), c.error.empty()) << c.name;
        if (!handled) {
            EXPECT_EQ(handled.error().text(), "internal error: participant p2 has " + c.error) << c.name;
        }
        auto event = h.events->try_receive();
        EXPECT_EQ(event.has_value(), c.error.empty()) << c.name << ": the room saw it";
    }
    // An identity of megabytes (a resume keeps every identity named): refused too, named
    // by its first bytes.
    Harness h;
    auto response = update_of(3);
    std::get<proto::signal_response::Update>(response.message).participants[2].identity.assign(15'000'000, 'i');
    auto handled = oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
    ASSERT_FALSE(handled);
    EXPECT_NE(
        handled.error().text().find("(15000000 bytes) has 15000000 bytes of identity, more than the 1024 accepted"),
        std::string::npos)
        << handled.error().text();
    EXPECT_FALSE(h.events->try_receive()) << "the room saw it";
}

// A move to another room replaces the room's records with the answer's: its own record
// and the new room's members pass the same bounds as an update's, and a move over them
// is refused whole before the room applies any of it.
TEST(ServerBounds, ARoomMoveOverTheRecordBoundsIsRefusedBeforeTheRoomSeesIt) {
    struct Case {
        const char* name;
        std::function<void(proto::RoomMovedResponse&)> fill;
        std::string error;  // none: accepted
    };
    const Case cases[] = {
        {"records within their bounds",
         [](auto& m) {
             m.participant->metadata.assign(kMaxParticipantMetadataBytes, 'x');
             m.other_participants[1].tracks.resize(kMaxTracksPerParticipant);
         },
         ""},
        {"its own record's metadata", [](auto& m) { m.participant->metadata.assign(70000, 'x'); },
         "participant me has 70000 bytes of metadata, more than the 65536 accepted"},
        {"its own record's track name",
         [](auto& m) { m.participant->tracks.push_back({.name = std::string(1500000, 'n')}); },
         "participant me has a track with 1500000 bytes of name, more than the 1024 accepted"},
        {"another member's tracks",
         [](auto& m) {
             m.other_participants[1].tracks.resize(40);
             m.other_participants[1].data_tracks.resize(25);
         },
         "participant p1 has 65 tracks, more than the 64 accepted"},
        {"another member's attributes",
         [](auto& m) { m.other_participants[0].attributes[std::string(70000, 'k')] = "v"; },
         "participant p0 has 70001 bytes of attributes, more than the 65536 accepted"},
        {"too many members", [](auto& m) { m.other_participants.resize(kMaxParticipantsPerMessage + 1); },
         "10001 participants in one message, more than the 10000 accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::RoomMovedResponse moved;
        moved.token = "new-token";
        moved.participant.emplace().identity = "me";
        moved.other_participants.resize(2);
        moved.other_participants[0].identity = "p0";
        moved.other_participants[1].identity = "p1";
        c.fill(moved);
        proto::SignalResponse response;
        response.message.emplace<proto::signal_response::RoomMoved>(std::move(moved));
        Harness h;
        auto handled = oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
        EXPECT_EQ(handled.has_value(), c.error.empty());
        if (!handled) {
            EXPECT_EQ(handled.error().text(), "internal error: " + c.error);
        }
        auto event = h.events->try_receive();
        ASSERT_EQ(event.has_value(), c.error.empty()) << "the room saw it";
        if (event) {
            ASSERT_TRUE(std::holds_alternative<se::RoomMoved>(event->value));
            EXPECT_EQ(std::get<se::RoomMoved>(event->value).moved.token, "new-token");
        }
    }
}

TEST(ServerBounds, OnlyTheFirstIceServersOfALongListAreUsed) {
    std::vector<proto::IceServer> servers(10000);
    for (auto& s : servers) s = {{"turn:a.example:3478", "turn:b.example:3478"}, "user", "secret"};
    auto config = rtc_config_from(servers, std::nullopt, {});
    std::size_t urls = 0;
    for (const auto& s : config.ice_servers) urls += s.urls.size();
    EXPECT_EQ(urls, kMaxIceServerUrls);
    EXPECT_EQ(config.ice_servers.size(), kMaxIceServerUrls / 2);

    // A server with no address is one the library refuses a configuration for.
    std::vector<proto::IceServer> empty(10000);
    EXPECT_TRUE(rtc_config_from(empty, std::nullopt, {}).ice_servers.empty());
    std::vector<proto::IceServer> few(2, proto::IceServer{{"stun:s.example"}, "", ""});
    EXPECT_EQ(rtc_config_from(few, std::nullopt, {}).ice_servers.size(), 2u);

    // The program's own list, which takes the place of the answer's (a voice grant's,
    // from the service), is bounded the same way, and a server over its own texts' bound
    // is left out of it.
    wb::RtcConfiguration given;
    given.ice_servers.assign(10000, wb::IceServer{{"turn:a.example:3478", "turn:b.example:3478"}, "u", "p"});
    given.ice_servers[0].password = std::string(kMaxIceServerTextBytes + 1, 'p');
    const auto from_grant = rtc_config_from(few, std::nullopt, given);
    urls = 0;
    for (const auto& s : from_grant.ice_servers) urls += s.urls.size();
    EXPECT_EQ(urls, kMaxIceServerUrls);
    ASSERT_EQ(from_grant.ice_servers.size(), kMaxIceServerUrls / 2);
    EXPECT_EQ(from_grant.ice_servers[0].password, "p");
}

// The library's work grows with every candidate it was given, across ICE restarts too.
// A server that re-sends its description between floods gets no new room, nor does one
// that puts new ICE credentials in every copy; a restart after a quiet spell (a network
// change) gets a call's worth again. Candidates that wait for the first description
// are bounded the same way.
TEST(ServerBounds, ACandidateFloodReachesTheLibraryOnlyWithinItsBudgetAcrossIceRestarts) {
    using namespace std::chrono_literals;
    const auto description = [](std::string ufrag, std::string pwd, int version) {
        return wb::SessionDescription(std::make_unique<wb::testing::TextDescription>(
            "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
                "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n",
            0));
    };
    Harness h;
    auto& transport = *h.session->publisher;
    auto flood = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto added = oru::test::run(
                h.io,
                transport.add_ice_candidate(wb::IceCandidate(std::make_shared<wb::testing::LoopbackCandidate>())));
            EXPECT_TRUE(added);
        }
    };
    const auto describe = [&](std::string ufrag, std::string pwd, int version) {
        ASSERT_TRUE(oru::test::run(h.io, transport.set_remote_description(description(ufrag, pwd, version))));
    };
    const auto bound = static_cast<int>(kMaxRemoteCandidates);
    flood(100);  // before any description: only the bound waits
    EXPECT_EQ(h.fake->candidates.load(), 0);
    describe("u1", "p1", 1);
    EXPECT_EQ(h.fake->candidates.load(), bound);
    flood(3000);
    EXPECT_EQ(h.fake->candidates.load(), bound);

    // Fifty re-offers of the same generation, each followed by a flood of its own.
    for (int again = 2; again < 52; ++again) {
        describe("u1", "p1", again);
        flood(bound);
    }
    EXPECT_EQ(h.fake->candidates.load(), bound) << "re-sent descriptions gave the flood new room";

    // Fifty re-offers over ten seconds, each with new credentials: only the first few
    // restarts are taken, and the candidates of all of them together get only what the
    // budget gave back meanwhile.
    const wb::RemoteCandidateLimits limits;
    const auto given_back = static_cast<int>(10s / limits.refill);
    std::size_t restarts = 0;
    std::string refusal;
    for (int r = 0; r < 50; ++r) {
        h.clock->advance(200ms);
        auto described =
            oru::test::run(h.io, transport.set_remote_description(description(
                                     "r" + std::to_string(r), r % 2 ? "p1" : "p" + std::to_string(r), 100 + r)));
        if (described)
            ++restarts;
        else
            refusal = described.error().text();
        flood(bound);
    }
    EXPECT_EQ(restarts, limits.restart_burst);
    EXPECT_EQ(refusal,
              "internal error: Publisher: remote ICE restart refused: more than 4 at once, one more each 15 s");
    EXPECT_EQ(h.fake->candidates.load(), bound + given_back) << "ICE restarts gave the flood new room";

    // A server's restart after a quiet spell finds the budget back, up to what the
    // connection may take in its life, which leaves no room for another generation.
    h.clock->advance(limits.refill * bound);
    describe("u3", "p3", 200);
    flood(3 * bound);
    const auto life = static_cast<int>(wb::remote_candidates_per_connection);
    EXPECT_EQ(h.fake->candidates.load(), life) << "a restart after a quiet spell";
    EXPECT_FALSE(transport.has_room_for_ice_restart());

    // A restart this side asked for refills the budget, but not the connection's life.
    (void)oru::test::run(h.io, transport.munge_offer_sdp({.ice_restart = true}));
    describe("own", "own", 160);
    flood(3 * bound);
    EXPECT_EQ(h.fake->candidates.load(), life) << "this side's own restart";
    h.clock->advance(100 * limits.refill * bound);
    describe("own", "own", 201);
    flood(bound);
    EXPECT_EQ(h.fake->candidates.load(), life) << "the same generation, long after";
    EXPECT_EQ(transport.remote_candidates_taken(), wb::remote_candidates_per_connection);
}

// Each resume restarts ICE, and a server brings a resume on by dropping the signalling.
// A restart of this side's own refills the budget, so a server that floods every
// generation would pile candidates up in the library restart after restart: what one
// connection takes stays bounded, and it tells the recovery when another restart
// would not find room (a fresh connection is made then). An honest server's few
// candidates per generation leave room for many restarts.
TEST(ServerBounds, OwnIceRestartsCannotPileRemoteCandidatesPastTheConnectionsBound) {
    const auto bound = static_cast<int>(kMaxRemoteCandidates);
    const auto life = static_cast<int>(wb::remote_candidates_per_connection);
    const struct {
        const char* name;
        int per_generation;
        int restarts;
        int reached;
        bool room_after;
    } cases[] = {
        {"an honest server", 2, 30, 62, true},
        {"a server flooding every generation", 3 * bound, 12, life, false},
        {"a server that floods just a generation's worth", bound, 12, life, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto& transport = *h.session->publisher;
        const auto generation = [&](int n) {
            const auto ufrag = "g" + std::to_string(n);
            auto described = oru::test::run(
                h.io,
                transport.set_remote_description(wb::SessionDescription(std::make_unique<wb::testing::TextDescription>(
                    "v=0\r\no=- 1 " + std::to_string(n + 1) +
                        " IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:" + ufrag +
                        "\r\na=ice-pwd:" + ufrag + "-pwd\r\n",
                    0))));
            ASSERT_TRUE(described) << described.error().text();
            for (int i = 0; i < c.per_generation; ++i) {
                auto added = oru::test::run(
                    h.io,
                    transport.add_ice_candidate(wb::IceCandidate(std::make_shared<wb::testing::LoopbackCandidate>())));
                ASSERT_TRUE(added);
            }
        };
        generation(0);
        for (int r = 1; r <= c.restarts; ++r) {
            // Resumes come back to back: no time passes for the budget to refill.
            ASSERT_TRUE(oru::test::run(h.io, transport.munge_offer_sdp({.ice_restart = true})));
            generation(r);
        }
        EXPECT_EQ(h.fake->candidates.load(), c.reached);
        EXPECT_LE(h.fake->candidates.load(), life);
        EXPECT_EQ(transport.has_room_for_ice_restart(), c.room_after);
    }
}

// A description's a=candidate lines, from `first` on, and the end of its candidates.
std::string listing(int first, int count) {
    std::string out;
    for (int n = first; n < first + count; ++n)
        out += fmt::format("a=candidate:{} 1 udp 2122260223 10.0.{}.{} 50000 typ host\r\n", n, n / 250, n % 250);
    return out + "a=end-of-candidates\r\n";
}

wb::SessionDescription listed_description(const std::string& ufrag, int version, const std::string& candidates) {
    return wb::SessionDescription(std::make_unique<wb::testing::TextDescription>(
        "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
            "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + ufrag + "-pwd\r\n" + candidates,
        0));
}

// The candidates a server lists in its descriptions cost the library what trickled ones
// do: past the budget they are left out of the description, which still goes in whole
// otherwise.
TEST(ServerBounds, CandidatesListedInDescriptionsReachTheLibraryOnlyWithinTheBudget) {
    using namespace std::chrono_literals;
    install_fake_bridge();
    Harness h;
    auto& transport = *h.session->publisher;
    const auto bound = static_cast<int>(kMaxRemoteCandidates);
    const wb::RemoteCandidateLimits limits;
    int next = 0;
    const auto offer = [&](const std::string& ufrag, int version, int count) {
        auto before = h.fake->listed_candidates.load();
        auto described = oru::test::run(
            h.io, transport.set_remote_description(listed_description(ufrag, version, listing(next, count))));
        next += count;
        return described ? h.fake->listed_candidates.load() - before : -1;
    };

    EXPECT_EQ(offer("u0", 1, 3000), bound) << "3,000 in one offer";
    const auto first = h.fake->remote();
    EXPECT_TRUE(
        first.starts_with("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                          "a=ice-ufrag:u0\r\na=ice-pwd:u0-pwd\r\na=candidate:0 "))
        << first.substr(0, 200);
    EXPECT_TRUE(
        first.ends_with(fmt::format("a=candidate:{} 1 udp 2122260223 10.0.0.{} 50000 typ host\r\n"
                                    "a=end-of-candidates\r\n",
                                    bound - 1, bound - 1)))
        << "the lines after those cut are kept";

    // Re-offers over ten seconds with a new batch each, every other one with new
    // credentials: whatever the generation, together they get what came back meanwhile.
    int reached = 0;
    std::string current = "u0";
    for (int r = 0; r < 50; ++r) {
        h.clock->advance(200ms);
        const auto ufrag = r % 2 ? current : "r" + std::to_string(r);
        if (auto got = offer(ufrag, 10 + r, bound); got >= 0) {
            reached += got;
            current = ufrag;
        }
    }
    EXPECT_EQ(reached, static_cast<int>(10s / limits.refill)) << "re-offers gave the flood new room";

    // A restart this side asked for gets what the connection may still take from its
    // answer's list.
    (void)oru::test::run(h.io, transport.munge_offer_sdp({.ice_restart = true}));
    EXPECT_EQ(offer("own", 100, 3 * bound), static_cast<int>(wb::remote_candidates_per_connection) - bound - reached)
        << "this side's own restart";
}

// What an honest server lists (a few host candidates, in each offer it sends again)
// reaches the library as it was sent, however the trickled ones spent the budget.
TEST(ServerBounds, AnHonestServersListedCandidatesReachTheLibraryUntouched) {
    install_fake_bridge();
    Harness h;
    auto& transport = *h.session->publisher;
    const auto honest = listing(0, 2);
    const wb::testing::LoopbackCandidate trickled;
    struct Step {
        const char* what;
        std::string candidates;
        int trickled_before;
    };
    const Step steps[] = {
        {"the first offer", honest, 0},
        {"the same offer again, the budget spent by a flood", honest, 3000},
        {"again, also listing a candidate trickled before", honest + "a=" + trickled.to_string() + "\r\n", 0},
        {"and fifty more times", honest, 0},
    };
    int version = 1;
    for (const auto& step : steps) {
        for (int n = 0; n < step.trickled_before; ++n)
            (void)oru::test::run(h.io, transport.add_ice_candidate(
                                           wb::IceCandidate(std::make_shared<wb::testing::LoopbackCandidate>())));
        for (int again = 0; again < (version > 3 ? 50 : 1); ++again) {
            auto sent = listed_description("u", version++, step.candidates);
            const auto text = sent.to_string();
            ASSERT_TRUE(oru::test::run(h.io, transport.set_remote_description(std::move(sent)))) << step.what;
            ASSERT_EQ(h.fake->remote(), text) << step.what;
        }
    }
}

// A description of `sections` audio sections bundled on one transport, as a server
// sends them; `type` as the bridge numbers it (offer 0, answer 2).
wb::SessionDescription sectioned(int sections, const std::string& ufrag, std::uint32_t type, int version) {
    std::string sdp = "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 0.0.0.0\r\n";
    for (int n = 0; n < sections; ++n)
        sdp += fmt::format(
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:{}\r\na=ice-ufrag:{}\r\na=ice-pwd:{}-pwd\r\n"
            "a=sendonly\r\na=ssrc:{} cname:x\r\n",
            n, ufrag, ufrag, 1000 + n);
    return wb::SessionDescription(std::make_unique<wb::testing::TextDescription>(std::move(sdp), type));
}

// A server's offer or answer with more media sections than a connection takes would
// hold the library's threads for as long as the connection lives: it is refused before
// the library sees it, on either connection.
TEST(ServerBounds, ADescriptionWithMoreSectionsThanAConnectionTakesNeverReachesTheLibrary) {
    install_fake_bridge();
    const auto bound = static_cast<int>(kMaxMediaSections);
    struct Case {
        const char* what;
        proto::SignalTarget target;
        std::uint32_t type;
        int sections;
        std::string error;  // empty: taken
    };
    const Case cases[] = {
        {"the subscriber's offer at the bound", proto::SignalTarget::Subscriber, 0, bound, ""},
        {"one more", proto::SignalTarget::Subscriber, 0, bound + 1,
         "internal error: Subscriber: the offer has 257 media sections, more than the 256 accepted"},
        {"a flood", proto::SignalTarget::Subscriber, 0, 2000,
         "internal error: Subscriber: the offer has 2000 media sections, more than the 256 accepted"},
        {"the publisher's answer at the bound", proto::SignalTarget::Publisher, 2, bound, ""},
        {"an answer with one more", proto::SignalTarget::Publisher, 2, bound + 1,
         "internal error: Publisher: the answer has 257 media sections, more than the 256 accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        PeerTransport transport(wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), h.fake), c.target,
                                false, h.session->options.timings, h.clock);
        auto sent = sectioned(c.sections, "u", c.type, 1);
        const auto text = sent.to_string();
        auto described = oru::test::run(h.io, transport.set_remote_description(std::move(sent)));
        if (c.error.empty()) {
            EXPECT_TRUE(described);
            EXPECT_EQ(h.fake->remote(), text);
        } else {
            ASSERT_FALSE(described);
            EXPECT_EQ(described.error().text(), c.error);
            EXPECT_EQ(h.fake->remote(), "") << "the library was given it";
        }
    }

    // Refused offers spend none of the server's ICE restarts: after a flood of them,
    // each with new credentials, an honest restart is still taken.
    Harness h;
    PeerTransport subscriber(wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), h.fake),
                             proto::SignalTarget::Subscriber, false, h.session->options.timings, h.clock);
    ASSERT_TRUE(oru::test::run(h.io, subscriber.set_remote_description(sectioned(2, "u0", 0, 1))));
    for (int r = 0; r < 10; ++r)
        EXPECT_FALSE(oru::test::run(
            h.io, subscriber.set_remote_description(sectioned(2000, "r" + std::to_string(r), 0, 2 + r))));
    auto restart = sectioned(3, "honest", 0, 20);
    const auto text = restart.to_string();
    EXPECT_TRUE(oru::test::run(h.io, subscriber.set_remote_description(std::move(restart))));
    EXPECT_EQ(h.fake->remote(), text);
}

// What a remote description adds to this side's own offer is bounded, not the whole:
// an offer of ours may already hold more than the bound (its data channel's section
// and tracks published after the sections the server asked for), and the honest
// answer to it is taken.
TEST(ServerBounds, ARemoteDescriptionIsBoundedByWhatItAddsToOurOffer) {
    const auto bound = kMaxMediaSections;
    struct Case {
        const char* what;
        std::size_t sections;
        wb::SdpType type;
        std::size_t offered;
        std::string error;  // empty: taken
    };
    const Case cases[] = {
        {"the honest answer to our offer over the bound", bound + 1, wb::SdpType::Answer, bound + 1, ""},
        {"an answer with a section our offer lacks", bound + 2, wb::SdpType::Answer, bound + 1,
         "the answer has 258 media sections, more than the 257 accepted"},
        {"an answer with no offer of ours", bound + 1, wb::SdpType::Answer, 0,
         "the answer has 257 media sections, more than the 256 accepted"},
        {"a provisional answer is an answer", 4, wb::SdpType::PrAnswer, 3,
         "the pranswer has 4 media sections, more than the 3 accepted"},
        {"the server's offer adding the most to ours", bound + 10, wb::SdpType::Offer, 10, ""},
        {"a hostile offer", 2000, wb::SdpType::Offer, bound + 1,
         "the offer has 2000 media sections, more than the 513 accepted"},
        {"an offer to a connection that never offered", bound + 1, wb::SdpType::Offer, 0,
         "the offer has 257 media sections, more than the 256 accepted"},
    };
    for (const auto& c : cases) {
        const auto refused = remote_sections_refusal(c.sections, c.type, c.offered);
        EXPECT_EQ(refused.value_or(""), c.error) << c.what;
    }
}

TEST(ServerBounds, AnOfferOverTheBoundIsAnsweredAndALaterOfferIsBoundedByIt) {
    install_fake_bridge();
    Harness h;
    PeerTransport publisher(wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), h.fake),
                            proto::SignalTarget::Publisher, false, h.session->options.timings, h.clock);
    h.fake->offer_sections = static_cast<int>(kMaxMediaSections) + 1;
    ASSERT_TRUE(oru::test::run(h.io, publisher.create_initial_offer()));
    auto answer = sectioned(static_cast<int>(kMaxMediaSections) + 1, "u", 2, 1);
    const auto text = answer.to_string();
    auto taken = oru::test::run(h.io, publisher.set_remote_description(std::move(answer)));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(h.fake->remote(), text);
    auto hostile = oru::test::run(h.io, publisher.set_remote_description(sectioned(2000, "u", 0, 2)));
    ASSERT_FALSE(hostile);
    EXPECT_NE(hostile.error().text().find("more than the 513 accepted"), std::string::npos) << hostile.error().text();
    EXPECT_EQ(h.fake->remote(), text) << "the library was given it";
}

// A track published once the connection holds all the sections it takes fails, rather
// than being reported published while no offer can carry it.
TEST(ServerBounds, APublishBeyondTheSectionsAConnectionTakesFails) {
    install_fake_bridge();
    Harness h;
    const auto& pc = h.session->publisher->peer_connection();
    h.fake->sections = static_cast<int>(kMaxMediaSections) - 1;
    EXPECT_TRUE(check_sender_room(pc));
    h.fake->sections = static_cast<int>(kMaxMediaSections);
    const auto full = check_sender_room(pc);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().text().find("cannot be published"), std::string::npos) << full.error().text();
}

// The data channels send what the server's answer offers, but never more than 64,000
// bytes in one message, whatever larger size it declares.
TEST(ServerBounds, ADataMessageIsAtMostTheAnswersOfferedSizeAndNeverOver64000Bytes) {
    install_fake_bridge();
    const struct Case {
        const char* line;
        std::uint64_t size;
    } cases[] = {
        {"a=max-message-size:262144\r\n", 64000},
        {"a=max-message-size:64001\r\n", 64000},
        {"a=max-message-size:16384\r\n", 16384},
        {"a=max-message-size:0\r\n", 0},
        {"", 64000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Harness h;
        h.session->data->max_message_size = 1;  // what an answer without the line must replace
        proto::SignalResponse response;
        response.message.emplace<proto::signal_response::Answer>(proto::SessionDescription{
            "answer", std::string("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n") + c.line, 0, {}});
        auto handled = oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
        EXPECT_TRUE(handled);
        EXPECT_EQ(h.session->data->max_message_size.load(), c.size);
    }
}

// A leave whose action the protocol does not name is a disconnect, whatever the
// number: one read as a resume would have the client come back to a server that told
// it to go, and send it a leave of its own on the way out.
TEST(ServerBounds, ALeaveWithAnActionTheProtocolDoesNotNameIsADisconnect) {
    const struct Case {
        std::int32_t action;
        CloseAction expected;
    } cases[] = {
        {0, CloseAction::Disconnect},  {1, CloseAction::Resume},
        {2, CloseAction::Reconnect},   {3, CloseAction::Disconnect},
        {-1, CloseAction::Disconnect}, {std::numeric_limits<std::int32_t>::min(), CloseAction::Disconnect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Harness h;
        proto::SignalResponse response;
        proto::LeaveRequest leave;
        leave.action = c.action;
        leave.reason = 4;
        response.message.emplace<proto::signal_response::Leave>(leave);
        auto handled = oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
        EXPECT_TRUE(handled);
        auto event = h.events->try_receive();
        ASSERT_TRUE(event);
        const auto* close = std::get_if<se::Close>(&event->value);
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(static_cast<std::uint32_t>(close->action), static_cast<std::uint32_t>(c.expected));
        EXPECT_EQ(h.session->state().disconnect_requested, c.expected == CloseAction::Disconnect);
    }
}

// Every answer's track ids are kept and none is taken out, so a server sending answers
// without end could grow them without end: they are kept for at most the sections a
// connection takes, each with texts of a track record's size, and a later answer still
// renames a section already held.
TEST(ServerBounds, TheTrackIdsAnswersNameAreKeptOnlyForTheSectionsAConnectionTakes) {
    install_fake_bridge();
    Harness h;
    const auto answer_naming = [&](std::size_t first, std::size_t count, const std::string& track) {
        std::map<std::string, std::string> ids;
        for (std::size_t i = first; i < first + count; ++i) ids.emplace(fmt::format("m{}", i), track);
        proto::SignalResponse response;
        response.message.emplace<proto::signal_response::Answer>(proto::SessionDescription{
            "answer", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", 0, std::move(ids)});
        (void)oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
    };
    const auto held = [&] { return h.session->state().track_ids_by_mid.size(); };
    answer_naming(0, 10, "TR_a");
    EXPECT_EQ(held(), 10u);
    EXPECT_EQ(session_track_id_for_mid(*h.session, "m3"), "TR_a");
    for (std::size_t round = 0; round < 20; ++round) answer_naming(1000 + round * 500, 500, "TR_b");
    EXPECT_EQ(held(), kMaxMediaSections);
    answer_naming(0, 1, "TR_renamed");
    EXPECT_EQ(session_track_id_for_mid(*h.session, "m0"), "TR_renamed");
    EXPECT_EQ(held(), kMaxMediaSections);

    Harness fresh;
    std::map<std::string, std::string> ids{{"m0", std::string(kMaxTrackTextBytes, 't')},
                                           {std::string(kMaxTrackTextBytes + 1, 'm'), "TR_c"},
                                           {"m1", std::string(kMaxTrackTextBytes + 1, 't')}};
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Answer>(
        proto::SessionDescription{"answer", "v=0\r\n", 0, std::move(ids)});
    (void)oru::test::run(fresh.io, session_on_signal_event(fresh.session, std::move(response)));
    EXPECT_EQ(fresh.session->state().track_ids_by_mid.size(), 1u);
    EXPECT_EQ(session_track_id_for_mid(*fresh.session, "m0"), std::string(kMaxTrackTextBytes, 't'));
}

// A camera started and stopped again and again takes over its stopped section under a
// new mid each time: over a long session the answers name far more mids than the
// connection has sections at once, and the newest still finds its track id.
TEST(ServerBounds, SectionsThatComeBackUnderNewMidsKeepFindingTheirTrackIds) {
    install_fake_bridge();
    Harness h;
    const auto answer_with = [&](std::size_t camera) {
        // The data section and the camera's current one.
        const auto mid = fmt::format("{}", camera + 1);
        proto::SignalResponse response;
        response.message.emplace<proto::signal_response::Answer>(proto::SessionDescription{
            "answer",
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\nm=video 9 UDP/TLS/RTP/SAVPF "
            "96\r\na=mid:" +
                mid + "\r\n",
            0,
            {{"0", "TR_data"}, {mid, fmt::format("TR_cam{}", camera)}}});
        (void)oru::test::run(h.io, session_on_signal_event(h.session, std::move(response)));
        return mid;
    };
    for (std::size_t camera = 0; camera < 2 * kMaxMediaSections; ++camera) {
        const auto mid = answer_with(camera);
        ASSERT_EQ(session_track_id_for_mid(*h.session, mid), fmt::format("TR_cam{}", camera)) << camera;
    }
    EXPECT_EQ(session_track_id_for_mid(*h.session, "0"), "TR_data");
    EXPECT_EQ(h.session->state().track_ids_by_mid.size(), 2u);
}

}  // namespace
}  // namespace oru::room::rtc_engine
