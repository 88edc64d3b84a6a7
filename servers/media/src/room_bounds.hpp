#pragma once

// What a room as a whole may hold of its members' records. Every member is sent every
// other member's record, and a newcomer all of them in its one join answer: past what a
// client takes in one message, no one could join the room any more, however small each
// record stays within its own bounds.

#include "oru/room/proto/signal.hpp"

#include <cstddef>

namespace oru::media_server {

// What one record costs a member that receives it: its bytes on the wire, and what its
// lists and maps build in the reader's memory (a few bytes on the wire can stand for an
// element of a hundred bytes there, so the wire alone does not bound it).
struct RecordWeight {
    std::size_t wire = 0;
    std::size_t lists = 0;

    RecordWeight& operator+=(const RecordWeight& other) {
        wire += other.wire;
        lists += other.lists;
        return *this;
    }
};

// As a reader of the record inside a list of participants counts it: the record's
// entry in that list included.
[[nodiscard]] RecordWeight record_weight(const room::proto::ParticipantInfo& info);

// The clients read a signalling message of 16 MiB at most, and refuse one whose lists
// would build more than 64 MiB. The records of a room together stay well inside both,
// which leaves the rest of a join answer (the room, the ICE servers, its own fields)
// ample room.
inline constexpr RecordWeight kRoomRecordLimit{12 * 1024 * 1024, 32 * 1024 * 1024};

[[nodiscard]] inline bool within_room_limit(const RecordWeight& weight) {
    return weight.wire <= kRoomRecordLimit.wire && weight.lists <= kRoomRecordLimit.lists;
}

}  // namespace oru::media_server
