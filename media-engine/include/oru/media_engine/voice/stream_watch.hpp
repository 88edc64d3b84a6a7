#pragma once

// Watching a member's screen share in a voice room: the member's share publications
// subscribed and the share's picture fed to a view, which keeps showing the member's
// share when it is switched off and on again at once.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oru/media_engine/video/watched_video.hpp"
#include "oru/room/room/room.hpp"

namespace oru::media_engine::voice {

// Subscribes the member's screen-share publications and waits (250 looks, 20 ms apart)
// for the video track; the texts on failure: "{} is not in this room", "{} is not
// streaming", "{}'s stream did not start" (the identity in each).
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<video::WatchedVideo>, std::string>>
watch_room_stream(std::shared_ptr<room::room::Room> room, std::string identity);

}  // namespace oru::media_engine::voice
