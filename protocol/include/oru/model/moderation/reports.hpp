#pragma once

// Moderation reports: the reply to filing one and the reports a guild's moderators
// list, each with what it points at and a copy of it as the service recorded it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/wire/moderation.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/moderation/reports.hpp"

namespace oru::model {

struct ReportTargetMessage {
    Snowflake channel_id;
    Snowflake message_id;
    friend bool operator==(const ReportTargetMessage&, const ReportTargetMessage&) = default;
};
struct ReportTargetUser {
    Snowflake user_id;
    friend bool operator==(const ReportTargetUser&, const ReportTargetUser&) = default;
};
struct ReportTargetGuild {
    Snowflake guild_id;
    friend bool operator==(const ReportTargetGuild&, const ReportTargetGuild&) = default;
};
// A kind the client does not know.
struct ReportTargetUnknown {
    friend bool operator==(ReportTargetUnknown, ReportTargetUnknown) = default;
};
// What a report points at; tagged by "kind" on the wire.
using ReportTarget = std::variant<ReportTargetMessage, ReportTargetUser, ReportTargetGuild, ReportTargetUnknown>;

struct ReportedAttachment {
    Snowflake id;
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;  // bytes
    friend bool operator==(const ReportedAttachment&, const ReportedAttachment&) = default;
};

struct ReportSnapshotMessage {
    Snowflake message_id;
    std::string content;
    Snowflake author_id;
    std::string author_username;
    std::optional<std::string> author_display_name;
    std::vector<ReportedAttachment> attachments;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> edited_at;
    Snowflake channel_id;
    std::optional<std::string> channel_name;
    std::optional<Snowflake> guild_id;  // none for a direct conversation
    std::optional<std::string> guild_name;
    friend bool operator==(const ReportSnapshotMessage&, const ReportSnapshotMessage&) = default;
};
struct ReportSnapshotUser {
    Snowflake user_id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> bio;
    std::optional<std::string> avatar;
    friend bool operator==(const ReportSnapshotUser&, const ReportSnapshotUser&) = default;
};
struct ReportSnapshotGuild {
    Snowflake guild_id;
    std::string name;
    std::optional<std::string> icon;
    Snowflake owner_id;
    std::uint32_t member_count = 0;
    friend bool operator==(const ReportSnapshotGuild&, const ReportSnapshotGuild&) = default;
};
struct ReportSnapshotUnknown {
    friend bool operator==(ReportSnapshotUnknown, ReportSnapshotUnknown) = default;
};
// The reported thing as the service recorded it; tagged by "kind" on the wire.
using ReportSnapshot =
    std::variant<ReportSnapshotMessage, ReportSnapshotUser, ReportSnapshotGuild, ReportSnapshotUnknown>;

struct ReportCreated {
    Snowflake id;
    friend bool operator==(const ReportCreated&, const ReportCreated&) = default;
};

struct GuildReport {
    Snowflake id;
    ReportTarget target;
    ReportReason reason = ReportReason::other;
    std::optional<std::string> details;
    ReportSnapshot snapshot;
    ReportStatus status = ReportStatus::open;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> resolved_at;
    friend bool operator==(const GuildReport&, const GuildReport&) = default;
};

}  // namespace oru::model

// The request bodies of filing a report and setting its status.

namespace oru::model {

struct CreateReportRequest {
    ReportTarget target;
    ReportReason reason = ReportReason::other;
    std::optional<std::string> details;

    friend bool operator==(const CreateReportRequest&, const CreateReportRequest&) = default;
};

struct UpdateReportRequest {
    ReportStatus status = ReportStatus::open;

    friend bool operator==(const UpdateReportRequest&, const UpdateReportRequest&) = default;
};

}  // namespace oru::model
