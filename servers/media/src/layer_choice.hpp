#pragma once

// What a subscriber's track settings ask of a published video track: the size of its
// picture and, for a track sent in layers, the layer that size needs. The server takes
// a layered track in at the largest layer any subscriber needs (it receives one stream
// per media section) and tells the publisher to send only that one.

#include "media_peer.hpp"

#include "oru/room/proto/signal.hpp"

#include <cstdint>
#include <utility>

namespace oru::media_server {

// A size asks for the picture reduced to it (never enlarged), a quality alone for the
// full picture (high), half (medium) or a quarter (low); the full picture of a track
// sent in layers is its largest layer's. No settings: the full picture.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> wanted_size(const room::proto::TrackInfo& t,
                                                                  const room::proto::UpdateTrackSettings* settings);

// Of a track sent in two layers or more, each of a known size, the smallest that holds
// the size asked for, else the largest; none for any other track.
[[nodiscard]] const room::proto::VideoLayer* wanted_layer(const room::proto::TrackInfo& t,
                                                          const room::proto::UpdateTrackSettings* settings);

// The picture a subscriber with these settings gets: scaled from the picture that
// arrives, not the one announced (a publisher may send less than it announced, or
// another layer). Where the size is its layer's and the publisher is told to send that
// layer (`told_layers`), the layer is on its way (see PictureWanted).
[[nodiscard]] PictureWanted picture_wanted(const room::proto::TrackInfo& t,
                                           const room::proto::UpdateTrackSettings& settings, bool told_layers);

}  // namespace oru::media_server
