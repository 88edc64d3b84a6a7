#pragma once

// The service's error record and the client's reading of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/limits.hpp"

namespace oru::model {

// A pending e-mail verification.
struct EmailVerification {
    std::optional<std::string> ticket;
    std::string email;
    std::uint64_t expires_at = 0;  // Unix milliseconds
    std::uint64_t resend_after_ms = 0;
    bool verified = false;

    friend bool operator==(const EmailVerification&, const EmailVerification&) = default;
};

// One field's error inside an error body.
struct FieldError {
    std::string field;
    std::string message;

    friend bool operator==(const FieldError&, const FieldError&) = default;
};

// The REST error body.
struct ErrorBody {
    std::uint32_t code = 0;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;
    std::optional<std::string> key;
    std::vector<FieldError> errors;
    std::optional<EmailVerification> verification;
    std::optional<VoiceDevice> other_device;
    std::optional<std::uint64_t> deletion_due_at;  // Unix milliseconds
    std::optional<std::vector<Snowflake>> guild_ids;

    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The error of a failed REST reply, one kind per service code.
struct ApiError {
    struct Validation {
        std::vector<FieldError> errors;
        friend bool operator==(const Validation&, const Validation&) = default;
    };
    struct Unauthorized {
        friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
    };
    struct Forbidden {
        friend bool operator==(const Forbidden&, const Forbidden&) = default;
    };
    struct PlanLimitReached {
        LimitKey key = LimitKey::max_file_size_bytes;
        friend bool operator==(const PlanLimitReached&, const PlanLimitReached&) = default;
    };
    struct EmailNotVerified {
        EmailVerification verification;
        friend bool operator==(const EmailNotVerified&, const EmailNotVerified&) = default;
    };
    struct AccountPendingDeletion {
        std::uint64_t deletion_due_at = 0;  // Unix milliseconds
        friend bool operator==(const AccountPendingDeletion&, const AccountPendingDeletion&) = default;
    };
    struct GuildClosed {
        friend bool operator==(const GuildClosed&, const GuildClosed&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct OtherDeviceInRoom {
        VoiceDevice other_device = VoiceDevice::desktop;
        friend bool operator==(const OtherDeviceInRoom&, const OtherDeviceInRoom&) = default;
    };
    struct CameraNotPaired {
        friend bool operator==(const CameraNotPaired&, const CameraNotPaired&) = default;
    };
    struct CameraInUse {
        friend bool operator==(const CameraInUse&, const CameraInUse&) = default;
    };
    struct OwnsGuilds {
        std::vector<Snowflake> guild_ids;
        friend bool operator==(const OwnsGuilds&, const OwnsGuilds&) = default;
    };
    struct JoinRequestRequired {
        friend bool operator==(const JoinRequestRequired&, const JoinRequestRequired&) = default;
    };
    struct RateLimited {
        std::uint64_t retry_after_ms = 0;
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    struct UploadBudget {
        std::uint64_t retry_after_ms = 0;
        friend bool operator==(const UploadBudget&, const UploadBudget&) = default;
    };
    struct UploadsBusy {
        std::uint64_t retry_after_ms = 0;
        friend bool operator==(const UploadsBusy&, const UploadsBusy&) = default;
    };
    struct StorageFull {
        friend bool operator==(const StorageFull&, const StorageFull&) = default;
    };
    struct Internal {
        friend bool operator==(const Internal&, const Internal&) = default;
    };
    // Any other code, or a listed code whose data was missing: the server's own code
    // and message as received.
    struct Unknown {
        std::uint32_t code = 0;
        std::string message;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Variant =
        std::variant<Validation, Unauthorized, Forbidden, PlanLimitReached, EmailNotVerified, AccountPendingDeletion,
                     GuildClosed, NotFound, OtherDeviceInRoom, CameraNotPaired, CameraInUse, OwnsGuilds,
                     JoinRequestRequired, RateLimited, UploadBudget, UploadsBusy, StorageFull, Internal, Unknown>;

    Variant value;

    ApiError() = default;
    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ApiError>)ApiError(T&& kind)
        : value(std::forward<T>(kind)) {}

    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&value);
    }

    // The five-digit code (for Unknown the code it holds).
    [[nodiscard]] std::uint32_t code() const;
    // The text the user is shown ("invalid request", "plan limit reached: max_bots", ...).
    [[nodiscard]] std::string display_text() const;
    // The kind's name ("Validation", "PlanLimitReached", ...).
    [[nodiscard]] std::string_view kind_name() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The error that a code selects; a listed code whose data is missing, a 40301 whose
// key names no plan limit and every unlisted code give Unknown with the body's code
// and message. Never fails.
[[nodiscard]] ApiError api_error_from_body(ErrorBody body);

// The body of an error: its code, its display text (for Unknown the held message),
// and the one key its kind carries. Never fails.
[[nodiscard]] ErrorBody api_error_to_body(ApiError error);

// A Validation error with exactly one field error.
[[nodiscard]] ApiError field_validation_error(std::string field, std::string message);

}  // namespace oru::model
