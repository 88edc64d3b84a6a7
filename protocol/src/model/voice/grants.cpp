/*
 * Converts ICE servers to room configuration entries in the same order, with an empty string for a
 * missing username or credential.
 */
#include "oru/model/voice/grants.hpp"

namespace oru::model {

std::vector<RoomIceServer> ice_servers_to_room_config(const std::vector<IceServer>& servers) {
    std::vector<RoomIceServer> out;
    out.reserve(servers.size());
    for (const auto& s : servers) out.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
    return out;
}

}  // namespace oru::model
