#pragma once

// Moderation reports: the reply to filing one, and the reports of a guild, each with
// the reported thing as identifiers and as the service's copy of it.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/moderation/reports.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::ReportTargetMessage)
ORU_JSON_DECLARE_RECORD(oru::model::ReportTargetUser)
ORU_JSON_DECLARE_RECORD(oru::model::ReportTargetGuild)
ORU_JSON_DECLARE_RECORD(oru::model::ReportedAttachment)
ORU_JSON_DECLARE_RECORD(oru::model::ReportSnapshotMessage)
ORU_JSON_DECLARE_RECORD(oru::model::ReportSnapshotUser)
ORU_JSON_DECLARE_RECORD(oru::model::ReportSnapshotGuild)
ORU_JSON_DECLARE_RECORD(oru::model::ReportCreated)
ORU_JSON_DECLARE_RECORD(oru::model::GuildReport)
ORU_JSON_DECLARE_RECORD(oru::model::CreateReportRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateReportRequest)

// ReportTarget and ReportSnapshot are tagged by their key "kind" ("message", "user",
// "guild"; any other kind is the Unknown variant, whose other keys are dropped). The
// tag may stand anywhere in the object; in the array form it is the first element.
// Written with "kind" first, then the variant's keys.
template <>
struct oru::json::Codec<oru::model::ReportTarget> {
    using T = model::ReportTarget;
    ORU_JSON_CODEC_FUNCTIONS
};

template <>
struct oru::json::Codec<oru::model::ReportSnapshot> {
    using T = model::ReportSnapshot;
    ORU_JSON_CODEC_FUNCTIONS
};
