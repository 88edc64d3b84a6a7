#include "oru/room/data_track/types.hpp"

#include <fmt/format.h>

namespace oru::room::data_track {

namespace {

constexpr std::int32_t kEncryptionGcm = 1;
constexpr std::int32_t kEncryptionCustom = 2;

FrameEncoding frame_encoding_from(const proto::DataTrackFrameEncoding& e) {
    if (auto* number = std::get_if<std::int32_t>(&e.value)) {
        if (*number >= 1 && *number <= 7) return {static_cast<FrameEncodingKind>(*number), {}};
        return {};
    }
    if (auto* text = std::get_if<std::string>(&e.value)) return {FrameEncodingKind::custom, *text};
    return {};
}

SchemaEncoding schema_encoding_from(const std::optional<proto::DataTrackSchemaEncoding>& e) {
    if (!e) return {};
    if (auto* number = std::get_if<std::int32_t>(&e->value)) {
        if (*number >= 1 && *number <= 7) return {static_cast<SchemaEncodingKind>(*number), {}};
        return {};
    }
    if (auto* text = std::get_if<std::string>(&e->value)) return {SchemaEncodingKind::custom, *text};
    return {};
}

template <class Kind>
proto::EncodingChoice encoding_choice(Kind kind, const std::string& custom) {
    if (kind == Kind::custom) return custom;
    return static_cast<std::int32_t>(kind);  // other is 0
}

proto::DataTrackFrameEncoding frame_encoding_to(const FrameEncoding& e) { return {encoding_choice(e.kind, e.custom)}; }

std::unexpected<DataTrackError> handle_failure(const HandleError& e) {
    return std::unexpected(DataTrackError{e.text()});
}

}  // namespace

[[nodiscard]] std::expected<DataTrackSid, DataTrackError> parse_data_track_sid(std::string text) {
    if (!text.starts_with("DTR_")) return std::unexpected(DataTrackError{"Invalid data track SID"});
    return DataTrackSid{std::move(text)};
}

std::string handle_text(std::uint16_t value) { return fmt::format("0x{:X}", value); }

std::string HandleError::text() const {
    if (kind == Kind::too_large) return "value too large to be a valid track handle";
    return handle_text(value) + " is reserved";
}

[[nodiscard]] std::expected<Handle, HandleError> handle_from(std::uint64_t value) {
    if (value == 0) return std::unexpected(HandleError{HandleError::Kind::reserved, 0});
    if (value > 65535) return std::unexpected(HandleError{HandleError::Kind::too_large, 0});
    return Handle{static_cast<std::uint16_t>(value)};
}

bool same_description(const DataTrackInfo& a, const DataTrackInfo& b) {
    const bool schemas =
        (!a.schema && !b.schema) || (a.schema && b.schema && (a.schema == b.schema || *a.schema == *b.schema));
    return a.name == b.name && a.uses_e2ee == b.uses_e2ee && schemas && a.frame_encoding == b.frame_encoding;
}

[[nodiscard]] std::expected<DataTrackInfo, DataTrackError> data_track_info_from_proto(proto::DataTrackInfo info) {
    auto handle = handle_from(info.pub_handle);
    if (!handle) return handle_failure(handle.error());
    if (info.encryption == kEncryptionCustom) return std::unexpected(DataTrackError{"Unsupported E2EE type: Custom"});
    DataTrackInfo out;
    out.pub_handle = *handle;
    out.uses_e2ee = info.encryption == kEncryptionGcm;
    if (info.frame_encoding) out.frame_encoding = frame_encoding_from(*info.frame_encoding);
    auto sid = parse_data_track_sid(std::move(info.sid));
    if (!sid) return std::unexpected(sid.error());
    out.sid = SidCell(std::move(*sid));
    if (info.schema)
        out.schema = std::make_shared<const DataTrackSchemaId>(
            DataTrackSchemaId{std::move(info.schema->name), schema_encoding_from(info.schema->encoding)});
    out.name = std::move(info.name);
    return out;
}

[[nodiscard]] std::expected<std::vector<DataTrackInfo>, DataTrackError> data_track_infos_from_proto(
    std::vector<proto::DataTrackInfo> infos) {
    std::vector<DataTrackInfo> out;
    out.reserve(infos.size());
    for (auto& info : infos) {
        auto converted = data_track_info_from_proto(std::move(info));
        if (!converted) return std::unexpected(converted.error());
        out.push_back(std::move(*converted));
    }
    return out;
}

proto::DataTrackSchemaId schema_id_to_proto(const DataTrackSchemaId& schema) {
    return {schema.name, proto::DataTrackSchemaEncoding{encoding_choice(schema.encoding.kind, schema.encoding.custom)}};
}

proto::DataTrackInfo data_track_info_to_proto(const DataTrackInfo& info) {
    proto::DataTrackInfo out;
    out.sid = info.sid.get().text;
    out.name = info.name;
    out.pub_handle = info.pub_handle.value;
    out.encryption = info.uses_e2ee ? kEncryptionGcm : 0;
    if (info.frame_encoding) out.frame_encoding = frame_encoding_to(*info.frame_encoding);
    if (info.schema) out.schema = schema_id_to_proto(*info.schema);
    return out;
}

proto::PublishDataTrackRequest publish_request_to_proto(const PublishRequestFields& request) {
    proto::PublishDataTrackRequest out;
    out.pub_handle = request.handle.value;
    out.name = request.name;
    out.encryption = request.uses_e2ee ? kEncryptionGcm : 0;
    if (request.frame_encoding) out.frame_encoding = frame_encoding_to(*request.frame_encoding);
    if (request.schema) out.schema = schema_id_to_proto(*request.schema);
    return out;
}

[[nodiscard]] std::expected<SfuPublishResponse, DataTrackError> sfu_publish_response_from_proto(
    proto::PublishDataTrackResponse response) {
    if (!response.info) return std::unexpected(DataTrackError{"Missing info"});
    auto info = data_track_info_from_proto(std::move(*response.info));
    if (!info) return std::unexpected(info.error());
    auto handle = info->pub_handle;
    return SfuPublishResponse{handle, std::move(*info)};
}

[[nodiscard]] std::expected<SfuUnpublishResponse, DataTrackError> sfu_unpublish_response_from_proto(
    const proto::UnpublishDataTrackResponse& response) {
    if (!response.info) return std::unexpected(DataTrackError{"Missing info"});
    auto handle = handle_from(response.info->pub_handle);
    if (!handle) return handle_failure(handle.error());
    return SfuUnpublishResponse{*handle};
}

std::optional<SfuPublishResponse> publish_error_from_request_response(const proto::RequestResponse& response) {
    const auto* request = std::get_if<proto::PublishDataTrackRequest>(&response.request);
    if (!request) return std::nullopt;
    auto handle = handle_from(request->pub_handle);
    if (!handle) return std::nullopt;
    PublishError error;
    switch (response.reason) {
        case 2: error.kind = PublishError::Kind::not_allowed; break;
        case 8: error.kind = PublishError::Kind::invalid_name; break;
        case 10: error.kind = PublishError::Kind::duplicate_name; break;
        default: error = {PublishError::Kind::internal, {}, "SFU rejected: " + response.message}; break;
    }
    return SfuPublishResponse{*handle, error};
}

[[nodiscard]] std::expected<SfuSubscriberHandles, DataTrackError> sfu_subscriber_handles_from_proto(
    const proto::DataTrackSubscriberHandles& handles) {
    SfuSubscriberHandles out;
    for (const auto& [number, track] : handles.sub_handles) {
        auto handle = handle_from(number);
        if (!handle) return handle_failure(handle.error());
        auto sid = parse_data_track_sid(track.track_sid);
        if (!sid) return std::unexpected(sid.error());
        out.mapping.emplace(*handle, std::move(*sid));
    }
    return out;
}

[[nodiscard]] std::expected<std::map<std::string, std::vector<DataTrackInfo>>, DataTrackError>
data_track_remote_updates_from_participants(std::vector<proto::ParticipantInfo>& participants,
                                            const std::optional<std::string>& skip) {
    std::map<std::string, std::vector<DataTrackInfo>> out;
    for (auto& participant : participants) {
        if (skip && participant.identity == *skip) continue;
        auto tracks = data_track_infos_from_proto(std::exchange(participant.data_tracks, {}));
        if (!tracks) return std::unexpected(tracks.error());
        out.insert_or_assign(participant.identity, std::move(*tracks));
    }
    return out;
}

}  // namespace oru::room::data_track
