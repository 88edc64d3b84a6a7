#pragma once

// The identifiers and records of data tracks: sids, handles, the description of a
// published track with its encodings, the publish options and failures, and the
// conversions from and to the room protocol's records.

#include "oru/room/proto/debug.hpp"
#include "oru/room/proto/signal.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace oru::room::data_track {

using proto::DebugIntegers;

// A conversion's failure: a message text.
struct DataTrackError {
    std::string message;
    friend bool operator==(const DataTrackError&, const DataTrackError&) = default;
};

// The server's identifier of a data track ("DTR_" and anything after it).
struct DataTrackSid {
    std::string text;
    friend auto operator<=>(const DataTrackSid&, const DataTrackSid&) = default;
};

// "Invalid data track SID" when the text does not begin with "DTR_".
[[nodiscard]] std::expected<DataTrackSid, DataTrackError> parse_data_track_sid(std::string text);

// A data track's 16-bit handle, 1 to 65535 (0 is reserved).
struct Handle {
    std::uint16_t value = 0;
    friend auto operator<=>(const Handle&, const Handle&) = default;
};

// "0x1F": the handle's text form.
std::string handle_text(std::uint16_t value);
inline std::string handle_text(Handle handle) { return handle_text(handle.value); }

struct HandleError {
    enum class Kind { reserved, too_large } kind = Kind::reserved;
    std::uint16_t value = 0;  // reserved only
    std::string text() const;
    friend bool operator==(const HandleError&, const HandleError&) = default;
};

[[nodiscard]] std::expected<Handle, HandleError> handle_from(std::uint64_t value);

// A sid that every copy of a track's record shares, so that a republished track's new
// sid reaches every holder.
class SidCell {
public:
    SidCell() : cell_(std::make_shared<Cell>()) {}
    SidCell(DataTrackSid sid) : cell_(std::make_shared<Cell>()) { cell_->sid = std::move(sid); }
    SidCell(std::string text) : SidCell(DataTrackSid{std::move(text)}) {}
    SidCell(const char* text) : SidCell(DataTrackSid{text}) {}

    [[nodiscard]] DataTrackSid get() const {
        std::shared_lock lock(cell_->mutex);
        return cell_->sid;
    }
    void set(DataTrackSid sid) const {
        std::unique_lock lock(cell_->mutex);
        cell_->sid = std::move(sid);
    }
    [[nodiscard]] bool same_cell(const SidCell& other) const { return cell_ == other.cell_; }

private:
    struct Cell {
        std::shared_mutex mutex;
        DataTrackSid sid;
    };
    std::shared_ptr<Cell> cell_;
};

// The well-known encodings, in wire order 1 to 7; `other` stands for 0 and unknown
// numbers, `custom` for a custom text.
enum class SchemaEncodingKind {
    other,
    protobuf,
    flatbuffer,
    ros1_msg,
    ros2_msg,
    ros2_idl,
    omg_idl,
    json_schema,
    custom
};
enum class FrameEncodingKind { other, ros1, cdr, protobuf, flatbuffer, cbor, msgpack, json, custom };

struct SchemaEncoding {
    SchemaEncodingKind kind = SchemaEncodingKind::other;
    std::string custom;
    friend bool operator==(const SchemaEncoding&, const SchemaEncoding&) = default;
};
struct FrameEncoding {
    FrameEncodingKind kind = FrameEncodingKind::other;
    std::string custom;
    friend bool operator==(const FrameEncoding&, const FrameEncoding&) = default;
};

struct DataTrackSchemaId {
    std::string name;
    SchemaEncoding encoding;
    friend bool operator==(const DataTrackSchemaId&, const DataTrackSchemaId&) = default;
};

// One published data track.
struct DataTrackInfo {
    SidCell sid;
    Handle pub_handle;
    std::string name;
    bool uses_e2ee = false;
    std::shared_ptr<const DataTrackSchemaId> schema;  // none when null
    std::optional<FrameEncoding> frame_encoding;
};

inline DataTrackSid data_track_info_sid(const DataTrackInfo& info) { return info.sid.get(); }

// Same name, encryption, schema and frame encoding (the sid and handle aside).
bool same_description(const DataTrackInfo& a, const DataTrackInfo& b);

struct DataTrackOptions {
    std::string name;
    std::shared_ptr<const DataTrackSchemaId> schema;
    std::optional<FrameEncoding> frame_encoding;
};

struct DataTrackSubscribeOptions {
    std::size_t buffer_size = 0;
};

struct RemoteDataTrackPipelineOptions {
    std::size_t max_partial_frames = 0;
};

enum class InvalidSchemaReason { missing_frame_encoding, missing_schema_id, incompatible };

struct PublishError {
    enum class Kind {
        not_allowed,
        duplicate_name,
        invalid_name,
        timeout,
        limit_reached,
        disconnected,
        invalid_schema,
        internal
    };
    Kind kind = Kind::internal;
    InvalidSchemaReason reason{};  // invalid_schema only
    std::string message;           // internal only
    friend bool operator==(const PublishError&, const PublishError&) = default;
};

// The manager inputs that the engine builds from the server's replies.
struct SfuPublishResponse {
    Handle handle;
    std::variant<DataTrackInfo, PublishError> result;
};
struct SfuUnpublishResponse {
    Handle handle;
};
// Which track sid each of this subscriber's handles stands for.
struct SfuSubscriberHandles {
    std::map<Handle, DataTrackSid> mapping;
};

// What the local manager asks the server for when it publishes.
struct PublishRequestFields {
    Handle handle;
    std::string name;
    bool uses_e2ee = false;
    std::shared_ptr<const DataTrackSchemaId> schema;
    std::optional<FrameEncoding> frame_encoding;
};

[[nodiscard]] std::expected<DataTrackInfo, DataTrackError> data_track_info_from_proto(proto::DataTrackInfo info);
[[nodiscard]] std::expected<std::vector<DataTrackInfo>, DataTrackError> data_track_infos_from_proto(
    std::vector<proto::DataTrackInfo> infos);
proto::DataTrackInfo data_track_info_to_proto(const DataTrackInfo& info);
proto::DataTrackSchemaId schema_id_to_proto(const DataTrackSchemaId& schema);
proto::PublishDataTrackRequest publish_request_to_proto(const PublishRequestFields& request);
[[nodiscard]] std::expected<SfuPublishResponse, DataTrackError> sfu_publish_response_from_proto(
    proto::PublishDataTrackResponse response);
[[nodiscard]] std::expected<SfuUnpublishResponse, DataTrackError> sfu_unpublish_response_from_proto(
    const proto::UnpublishDataTrackResponse& response);
std::optional<SfuPublishResponse> publish_error_from_request_response(const proto::RequestResponse& response);
[[nodiscard]] std::expected<SfuSubscriberHandles, DataTrackError> sfu_subscriber_handles_from_proto(
    const proto::DataTrackSubscriberHandles& handles);

// Per participant identity, that participant's published data tracks; `skip` leaves
// one identity out (the local participant's).
[[nodiscard]] std::expected<std::map<std::string, std::vector<DataTrackInfo>>, DataTrackError>
data_track_remote_updates_from_participants(std::vector<proto::ParticipantInfo>& participants,
                                            const std::optional<std::string>& skip);

// Debug forms: DataTrackSid("DTR_1"), Handle(7), DataTrackSubscribeOptions { buffer_size: 4 }, ...
std::string debug(const DataTrackSid& sid);
std::string debug(Handle handle, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const DataTrackSubscribeOptions& options, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const RemoteDataTrackPipelineOptions& options, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const DataTrackInfo& info, DebugIntegers integers = DebugIntegers::decimal);
std::string debug(const FrameEncoding& encoding);
std::string debug(const SchemaEncoding& encoding);

}  // namespace oru::room::data_track
