/*
 * Builds the settings message that tells the server how one remote publication should be sent,
 * from a single change: on or off, a size, or a quality. The helpers supply what the change leaves
 * open, namely whether the track is enabled now and whether there are layers to choose from.
 */
#include "oru/room/room/track_settings.hpp"

namespace oru::room::room {

bool publication_simulcasted(const proto::TrackInfo& info) {
    if (info.simulcast || info.layers.size() > 1) return true;
    for (const auto& codec : info.codecs)
        if (codec.layers.size() > 1) return true;
    return false;
}

bool remote_publication_is_enabled(const PublicationState& publication) {
    return publication.remote_track && publication.remote_track->rtc_track.enabled();
}

std::optional<proto::UpdateTrackSettings> track_settings_for(const PublicationState& publication,
                                                             const TrackSettingChange& change) {
    proto::UpdateTrackSettings settings;
    settings.track_sids.push_back(publication.sid);
    settings.quality = static_cast<std::int32_t>(proto::VideoQuality::Low);
    if (const auto* enabled = std::get_if<track_setting::Enabled>(&change)) {
        // The size the server last knew of the track goes along, so turning it back on
        // does not reset what it is scaled to.
        settings.disabled = !enabled->enabled;
        settings.width = publication.info.width;
        settings.height = publication.info.height;
    } else if (const auto* size = std::get_if<track_setting::Dimensions>(&change)) {
        // A resize must not turn a disabled track back on, so its present state goes along; a
        // publication without a track counts as disabled.
        settings.disabled = !remote_publication_is_enabled(publication);
        settings.width = size->width;
        settings.height = size->height;
    } else {
        // With a single layer there is no quality to pick, so no message results and the caller
        // gets nullopt.
        if (!publication_simulcasted(publication.info)) return std::nullopt;
        settings.quality = static_cast<std::int32_t>(std::get<track_setting::Quality>(change).quality);
    }
    return settings;
}

}  // namespace oru::room::room
