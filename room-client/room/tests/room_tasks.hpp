#pragma once

// What a connect or the room's own tasks do, for a room built by a test without a
// server: the room lets this struct reach them.

#include "oru/room/room/room.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace oru::room::room {

struct RoomTasks {
    static void start_data_tracks(Room& room, std::vector<proto::ParticipantInfo> others) {
        room.start_data_tracks(std::move(others));
    }
    // A local manager the test runs itself, or not at all.
    static void use_local_manager(Room& room, data_track::LocalManagerInput input) {
        room.local_tracks_.emplace(std::move(input));
    }
    static boost::asio::awaitable<std::vector<std::shared_ptr<const data_track::DataTrackInfo>>> data_tracks_for_sync(
        Room& room) {
        return room.data_tracks_for_sync();
    }
    // One more task the close waits for, as a connect starts them.
    static void add_task(Room& room, base::TaskHandle<void> task, std::string what) {
        std::lock_guard lock(room.mutex_);
        room.room_tasks_.push_back({std::move(task), std::move(what)});
    }
    // Events raised as the room's publishing raises them, hooks and all: publishing
    // itself needs a server.
    static void dispatch(Room& room, std::vector<RoomEvent> events) { room.dispatch(std::move(events)); }
};

}  // namespace oru::room::room
