#pragma once

// What a connect or the room's own tasks do, for a room built by a test without a
// server: the room lets this struct reach them.

#include "oru/room/room/room.hpp"

#include <cstdint>
#include <map>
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
    // The data plumbing a connect would start, started by the test on an executor of
    // its own.
    static void use_data(Room& room, std::shared_ptr<rpc::RoomData> data) {
        std::lock_guard lock(room.mutex_);
        room.data_ = std::move(data);
    }
    // One more task the close waits for, as a connect starts them.
    static void add_task(Room& room, base::TaskHandle<void> task, std::string what) {
        std::lock_guard lock(room.mutex_);
        room.room_tasks_.push_back({std::move(task), std::move(what)});
    }
    // A restart's republish of one track whose old publication is gone already, as the
    // restart numbered `restart` runs it.
    static boost::asio::awaitable<void> republish(Room& room, LocalTrack track, PublishOptions options,
                                                  std::string old_sid, std::uint64_t restart) {
        return room.republish_one(
            Room::Republish{std::move(old_sid), std::move(track), std::move(options), std::nullopt, {}}, true, restart);
    }
    // The tracks (by cid) counted as asking the server now: by a republish, then by the
    // program's own publish.
    static std::pair<std::map<std::string, int>, std::map<std::string, int>> asks(Room& room) {
        std::lock_guard lock(room.mutex_);
        return {room.republish_out_, room.program_asks_};
    }
    // The waits for each of the room's tasks to end, bounded: they outlive the room.
    static std::vector<std::pair<std::string, boost::asio::awaitable<std::expected<void, base::TaskError>>>> ends(
        Room& room, std::chrono::steady_clock::duration bound) {
        std::lock_guard lock(room.mutex_);
        std::vector<std::pair<std::string, boost::asio::awaitable<std::expected<void, base::TaskError>>>> out;
        for (const auto& [task, what] : room.room_tasks_) out.emplace_back(what, task.join_for(bound));
        return out;
    }
    // Events raised as the room's publishing raises them, hooks and all: publishing
    // itself needs a server.
    static void dispatch(Room& room, std::vector<RoomEvent> events) { room.dispatch(std::move(events)); }
};

}  // namespace oru::room::room
