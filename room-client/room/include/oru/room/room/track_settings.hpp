#pragma once

// What the room asks the server about a subscribed remote track: whether it is sent at
// all, the size the program shows it at and the simulcast layer it wants. Each change
// is one request of its own naming the one track; a request carries only the value its
// change is about (with whether the track is on), the others as zero.

#include "oru/room/proto/signal.hpp"
#include "oru/room/room/participant.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace oru::room::room {

namespace track_setting {
struct Enabled {
    bool enabled = true;
};
// The size the program draws the track at, in pixels.
struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct Quality {
    proto::VideoQuality quality = proto::VideoQuality::High;
};
}  // namespace track_setting

using TrackSettingChange = std::variant<track_setting::Enabled, track_setting::Dimensions, track_setting::Quality>;

// Whether the publisher sends more than one layer of the track: the record says
// simulcast, or lists more than one layer, or a codec of it has more than one.
bool publication_simulcasted(const proto::TrackInfo& info);

// Whether a track is attached to the publication and its native track is on.
bool remote_publication_is_enabled(const PublicationState& publication);

// The settings request for one change of a remote publication; none when the change
// cannot apply (a layer of a track sent in one layer only).
std::optional<proto::UpdateTrackSettings> track_settings_for(const PublicationState& publication,
                                                             const TrackSettingChange& change);

}  // namespace oru::room::room
