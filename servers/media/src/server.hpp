#pragma once

// The stand-in media server: the signalling websocket at /rtc and /rtc/v1, the
// validate endpoint, the region list, and in test mode the control API under
// /__control/. One thread; every connection is a coroutine on it.

#include "media_peer.hpp"

#include "oru/media_token/token.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace oru::media_server {

struct ServerConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    bool allow_public = false;
    bool test_mode = false;
    media_token::Key key;
    std::int32_t ping_interval = 5;                      // seconds, told to clients in the join response
    std::int32_t ping_timeout = 15;                      // seconds; a silent client is dropped after it
    std::chrono::milliseconds departure_timeout{10000};  // a dropped client may resume this long
    std::chrono::milliseconds request_timeout{30000};    // to read one HTTP request (an upgrade too)
    std::vector<std::string> ice_urls;                   // given to clients as their ICE servers
    // "http://host:port/path": told, signed with the key, when a participant leaves a
    // room for good, so the issuer of its token can end the voice connection it granted.
    std::string webhook_url;
    // Or a file that holds that address, read at each use (written once the issuer
    // has started, when it must start after this server).
    std::string webhook_url_file;
    // Tell each video publisher which of its layers anyone receives (dynacast).
    bool dynacast = false;
    // Members one room takes at most (told to them in the room's record); a join
    // beyond it is refused, as is one past what the room's records may hold together.
    std::uint32_t max_participants = 500;
};

class Server;

// Starts accepting; the bound endpoint (port 0 picks one).
[[nodiscard]] std::expected<std::pair<std::shared_ptr<Server>, boost::asio::ip::tcp::endpoint>, std::string>
start_server(boost::asio::io_context& io, ServerConfig config, std::unique_ptr<MediaBackend> media);

// Stops accepting, ends every connection and closes every participant's media. Call it
// on the server's thread before stopping that thread.
void shutdown_server(Server& server);

}  // namespace oru::media_server
