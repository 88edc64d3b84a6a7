#pragma once

// The request bodies of filing a report and setting its status.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/ids.hpp"
#include "oru/model/rest_reports.hpp"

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
