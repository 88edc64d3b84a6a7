/*
 * Compares whole converted lists, so a dropped, reordered or altered server fails the test.
 */
#include "oru/model/voice/grants.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

TEST(IceServersToRoomConfig, KeepsOrderAndEveryServerAbsentTextsEmpty) {
    const std::vector<IceServer> servers = {
        {{"turn:a:3478", "turns:a:5349"}, "user", "secret"},
        {{}, std::nullopt, std::nullopt},
        {{"stun:b"}, std::nullopt, "c"},
    };
    // The server without URLs still yields an entry, and the third keeps "c" although its other
    // text is absent.
    const std::vector<RoomIceServer> expected = {
        {{"turn:a:3478", "turns:a:5349"}, "user", "secret"},
        {{}, "", ""},
        {{"stun:b"}, "", "c"},
    };
    EXPECT_EQ(ice_servers_to_room_config(servers), expected);
    EXPECT_TRUE(ice_servers_to_room_config({}).empty());
}

}  // namespace
