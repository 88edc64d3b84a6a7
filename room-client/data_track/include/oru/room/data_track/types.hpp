#pragma once

// The small identifiers and records of data tracks, as the managers' inputs carry them.

#include "oru/room/proto/debug.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace oru::room::data_track {

using proto::DebugIntegers;

// The server's identifier of a data track.
struct DataTrackSid {
    std::string text;
    friend auto operator<=>(const DataTrackSid&, const DataTrackSid&) = default;
};

// A data track's publication handle (the number that travels in every packet).
struct Handle {
    std::uint16_t value = 0;
    friend auto operator<=>(const Handle&, const Handle&) = default;
};

struct DataTrackSubscribeOptions {
    std::size_t buffer_size = 0;
};

struct RemoteDataTrackPipelineOptions {
    std::size_t max_partial_frames = 0;
};

// The schema of a track's frames; shared and never changed once made.
struct DataTrackSchemaId {
    std::string name;
    std::string encoding;
};

// One published data track as the manager knows it.
struct DataTrackInfo {
    DataTrackSid sid;
    Handle pub_handle;
    std::string name;
    bool uses_e2ee = false;
    std::shared_ptr<const DataTrackSchemaId> schema;  // none when null
    std::optional<std::string> frame_encoding;
};

// Debug forms: DataTrackSid("DTR_1"), Handle(7), DataTrackSubscribeOptions { buffer_size: 4 }, ...
std::string debug(const DataTrackSid& sid);
std::string debug(Handle handle, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const DataTrackSubscribeOptions& options, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const RemoteDataTrackPipelineOptions& options, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const DataTrackInfo& info, DebugIntegers integers = DebugIntegers::decimal);

}  // namespace oru::room::data_track
