// A room's records within what a room may hold make a join answer a client takes: one
// message of 16 MiB at most on the wire, whose lists the decoder builds within its bound.
// The records are shaped the ways a member can make them cheap on the wire and costly
// to read, or the other way round.

#include "room_bounds.hpp"
#include "server.hpp"

#include "oru/room/proto/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace oru::media_server {
namespace {

namespace proto = room::proto;
namespace sr = proto::signal_response;

constexpr std::size_t kSignalMessageBytes = 16 * 1024 * 1024;

proto::TrackInfo track_with(const std::function<void(proto::TrackInfo&)>& shape) {
    proto::TrackInfo t;
    t.sid = "TR_0123456789ab";
    shape(t);
    return t;
}

TEST(RoomBounds, RecordsWithinTheRoomsLimitMakeAJoinAnswerAClientTakes) {
    struct Case {
        const char* what;
        std::function<void(proto::ParticipantInfo&)> shape;
    };
    const Case cases[] = {
        {"long texts",
         [](proto::ParticipantInfo& p) {
             p.metadata.assign(64 * 1024, 'm');
             p.attributes["k"] = std::string(64 * 1024, 'v');
             p.name.assign(1000, 'n');
         }},
        {"many tiny attributes",
         [](proto::ParticipantInfo& p) {
             for (int i = 0; i < 20000; ++i) p.attributes[std::to_string(i)] = {};
         }},
        {"tracks of empty layers",
         [](proto::ParticipantInfo& p) {
             for (int i = 0; i < 32; ++i)
                 p.tracks.push_back(track_with([](proto::TrackInfo& t) { t.layers.resize(16); }));
         }},
        {"tracks of features and codecs",
         [](proto::ParticipantInfo& p) {
             for (int i = 0; i < 32; ++i)
                 p.tracks.push_back(track_with([](proto::TrackInfo& t) {
                     t.audio_features.assign(16, 1);
                     t.packet_trailer_features.assign(16, 1);
                     t.codecs.resize(8);
                     for (auto& c : t.codecs) c.layers.resize(16);
                 }));
         }},
        // As many as a room takes of members.
        {"empty records", [](proto::ParticipantInfo&) {}},
    };
    for (const auto& c : cases) {
        proto::JoinResponse join;
        join.room = proto::Room{.sid = "RM_0123456789ab", .name = "r"};
        RecordWeight total;
        for (int i = 0;; ++i) {
            proto::ParticipantInfo p;
            p.sid = "PA_" + std::to_string(i);
            p.identity = "member-" + std::to_string(i);
            p.version = 1000000;
            p.permission = proto::ParticipantPermission{.can_publish_sources = {1, 2, 3, 4}};
            c.shape(p);
            auto next = total;
            next += record_weight(p);
            if (!within_room_limit(next) || join.other_participants.size() >= ServerConfig{}.max_participants) break;
            total = next;
            join.other_participants.push_back(std::move(p));
        }
        join.participant = join.other_participants.back();
        proto::SignalResponse response;
        response.message.emplace<sr::Join>(join);
        const auto bytes = proto::encode(response);
        EXPECT_LE(bytes.size(), kSignalMessageBytes) << c.what;
        const auto decoded = proto::decode<proto::SignalResponse>(bytes);
        EXPECT_TRUE(decoded) << c.what << ": " << (decoded ? "" : decoded.error().text());
        // And the limit is not so tight that a room of such records holds only a few.
        EXPECT_GE(join.other_participants.size(), 10u) << c.what;
    }
}

}  // namespace
}  // namespace oru::media_server
