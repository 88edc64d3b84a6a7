#include "oru/room/room/handlers.hpp"

namespace oru::room::room {

std::vector<std::int32_t> packet_trailer_features_for(const PublishOptions& options) {
    std::vector<std::int32_t> features;
    if (options.trailer_user_timestamp) features.push_back(0);
    if (options.trailer_frame_id) features.push_back(1);
    if (options.trailer_user_data) features.push_back(2);
    return features;
}

LocalParticipant make_local_participant(std::string sid, std::string identity) {
    return LocalParticipant{
        std::make_shared<LocalParticipantState>(LocalParticipantState{std::move(sid), std::move(identity)}),
        std::make_shared<ParticipantHandlers>()};
}

void set_track_muted_handler(const LocalParticipant& participant,
                             HandlerSlot<Participant, TrackPublication>::Handler handler) {
    participant.handlers->track_muted.set(std::move(handler));
}
void set_track_unmuted_handler(const LocalParticipant& participant,
                               HandlerSlot<Participant, TrackPublication>::Handler handler) {
    participant.handlers->track_unmuted.set(std::move(handler));
}
void set_metadata_changed_handler(const LocalParticipant& participant,
                                  HandlerSlot<Participant, std::string, std::string>::Handler handler) {
    participant.handlers->metadata_changed.set(std::move(handler));
}
void set_attributes_changed_handler(const LocalParticipant& participant,
                                    HandlerSlot<Participant, AttributeMap>::Handler handler) {
    participant.handlers->attributes_changed.set(std::move(handler));
}
void set_name_changed_handler(const LocalParticipant& participant,
                              HandlerSlot<Participant, std::string, std::string>::Handler handler) {
    participant.handlers->name_changed.set(std::move(handler));
}
void set_encryption_status_changed_handler(const LocalParticipant& participant,
                                           HandlerSlot<Participant, bool>::Handler handler) {
    participant.handlers->encryption_status_changed.set(std::move(handler));
}
void set_permission_changed_handler(
    const LocalParticipant& participant,
    HandlerSlot<Participant, std::optional<proto::ParticipantPermission>>::Handler handler) {
    participant.handlers->permission_changed.set(std::move(handler));
}

}  // namespace oru::room::room
