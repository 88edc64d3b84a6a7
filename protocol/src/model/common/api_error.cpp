/*
 * Converts between ApiError, a variant of known failures plus Unknown, and the flat ErrorBody, and
 * derives a code, a text and a name from the variant. api_error_from_body picks the alternative by
 * code and falls back to Unknown, keeping code and message, when the code is not listed or a field
 * it needs is absent; api_error_to_body goes the other way. The numbers in code() and in that
 * switch must agree, or an error changes its kind on the way through.
 */
#include "oru/model/common/api_error.hpp"

#include <utility>

namespace oru::model {

using oru::wire::wire_name;

namespace {

// Joins the lambdas' call operators into one overload set, so std::visit picks the arm by the type
// of the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The text must end in a space: "retry after " with 1500 gives "retry after 1500 ms".
std::string with_delay(std::string_view text, std::uint64_t ms) {
    return std::string(text) + std::to_string(ms) + " ms";
}

}  // namespace

// There is no catch-all arm, so an alternative added to the variant does not compile until it gets
// a code. Unknown reports the code it arrived with.
std::uint32_t ApiError::code() const {
    return std::visit(Overloaded{
                          [](const Validation&) -> std::uint32_t { return 40000; },
                          [](const Unauthorized&) -> std::uint32_t { return 40100; },
                          [](const Forbidden&) -> std::uint32_t { return 40300; },
                          [](const PlanLimitReached&) -> std::uint32_t { return 40301; },
                          [](const EmailNotVerified&) -> std::uint32_t { return 40302; },
                          [](const AccountPendingDeletion&) -> std::uint32_t { return 40303; },
                          [](const GuildClosed&) -> std::uint32_t { return 40304; },
                          [](const NotFound&) -> std::uint32_t { return 40400; },
                          [](const OtherDeviceInRoom&) -> std::uint32_t { return 40921; },
                          [](const CameraNotPaired&) -> std::uint32_t { return 40922; },
                          [](const CameraInUse&) -> std::uint32_t { return 40923; },
                          [](const OwnsGuilds&) -> std::uint32_t { return 40924; },
                          [](const JoinRequestRequired&) -> std::uint32_t { return 40925; },
                          [](const RateLimited&) -> std::uint32_t { return 42900; },
                          [](const UploadBudget&) -> std::uint32_t { return 42901; },
                          [](const UploadsBusy&) -> std::uint32_t { return 42902; },
                          [](const StorageFull&) -> std::uint32_t { return 50301; },
                          [](const Internal&) -> std::uint32_t { return 50000; },
                          [](const Unknown& u) -> std::uint32_t { return u.code; },
                      },
                      value);
}

// The arms that return literals name std::string as their type because std::visit needs the same
// return type from every arm; with_delay already yields it. Unknown{41800, "x"} reads "x (code
// 41800)".
std::string ApiError::display_text() const {
    return std::visit(
        Overloaded{
            [](const Validation&) -> std::string { return "invalid request"; },
            [](const Unauthorized&) -> std::string { return "unauthorized"; },
            [](const Forbidden&) -> std::string { return "missing permissions"; },
            [](const PlanLimitReached& e) -> std::string {
                return "plan limit reached: " + std::string(wire_name(e.key));
            },
            [](const EmailNotVerified&) -> std::string { return "email not verified"; },
            [](const AccountPendingDeletion&) -> std::string { return "the account is to be deleted"; },
            [](const GuildClosed&) -> std::string { return "the guild takes no new members"; },
            [](const NotFound&) -> std::string { return "not found"; },
            [](const OtherDeviceInRoom&) -> std::string { return "the account is in this room on another device"; },
            [](const CameraNotPaired&) -> std::string { return "no desktop voice connection in this channel"; },
            [](const CameraInUse&) -> std::string { return "the desktop camera is on"; },
            [](const OwnsGuilds&) -> std::string { return "the account owns guilds"; },
            [](const JoinRequestRequired&) -> std::string { return "this guild is joined by request"; },
            [](const RateLimited& e) { return with_delay("rate limited, retry after ", e.retry_after_ms); },
            [](const UploadBudget& e) {
                return with_delay("daily upload budget used up, retry after ", e.retry_after_ms);
            },
            [](const UploadsBusy& e) { return with_delay("too many uploads at once, retry after ", e.retry_after_ms); },
            [](const StorageFull&) -> std::string { return "the server is out of storage space"; },
            [](const Internal&) -> std::string { return "internal server error"; },
            [](const Unknown& u) -> std::string { return u.message + " (code " + std::to_string(u.code) + ")"; },
        },
        value);
}

// Indexed by the variant's position, so names must follow the order of the alternatives.
std::string_view ApiError::kind_name() const {
    static constexpr std::string_view names[] = {
        "Validation",
        "Unauthorized",
        "Forbidden",
        "PlanLimitReached",
        "EmailNotVerified",
        "AccountPendingDeletion",
        "GuildClosed",
        "NotFound",
        "OtherDeviceInRoom",
        "CameraNotPaired",
        "CameraInUse",
        "OwnsGuilds",
        "JoinRequestRequired",
        "RateLimited",
        "UploadBudget",
        "UploadsBusy",
        "StorageFull",
        "Internal",
        "Unknown",
    };
    // Catches a missing or extra name, but not two names in the wrong order.
    static_assert(std::size(names) == std::variant_size_v<Variant>);
    return names[value.index()];
}

ApiError api_error_from_body(ErrorBody body) {
    // Captures body by reference and moves the message out when called, not before, so the checks
    // below can still read body first.
    auto unknown = [&body]() -> ApiError { return ApiError::Unknown{body.code, std::move(body.message)}; };
    switch (body.code) {
        // For a recognised code the body's message is dropped; display_text supplies the text
        // instead.
        case 40000: return ApiError::Validation{std::move(body.errors)};
        case 40100: return ApiError::Unauthorized{};
        case 40300: return ApiError::Forbidden{};
        case 40301:
            // The key must be present and its name recognised. Otherwise the error stays 40301 as
            // Unknown, with its message.
            if (body.key) {
                if (const auto key = document_limit_key_from_name(*body.key)) return ApiError::PlanLimitReached{*key};
            }
            return unknown();
        case 40302:
            if (body.verification) return ApiError::EmailNotVerified{std::move(*body.verification)};
            return unknown();
        case 40303:
            if (body.deletion_due_at) return ApiError::AccountPendingDeletion{*body.deletion_due_at};
            return unknown();
        case 40304: return ApiError::GuildClosed{};
        case 40400: return ApiError::NotFound{};
        case 40921:
            if (body.other_device) return ApiError::OtherDeviceInRoom{*body.other_device};
            return unknown();
        case 40922: return ApiError::CameraNotPaired{};
        case 40923: return ApiError::CameraInUse{};
        case 40924:
            if (body.guild_ids) return ApiError::OwnsGuilds{std::move(*body.guild_ids)};
            return unknown();
        case 40925: return ApiError::JoinRequestRequired{};
        case 42900:
            // Without a delay there is nothing to put in RateLimited, and a made-up 0 would read
            // as retry at once. Unknown still gives 42900 from code().
            if (body.retry_after_ms) return ApiError::RateLimited{*body.retry_after_ms};
            return unknown();
        case 42901:
            if (body.retry_after_ms) return ApiError::UploadBudget{*body.retry_after_ms};
            return unknown();
        case 42902:
            if (body.retry_after_ms) return ApiError::UploadsBusy{*body.retry_after_ms};
            return unknown();
        case 50000: return ApiError::Internal{};
        case 50301: return ApiError::StorageFull{};
        default: return unknown();
    }
}

// Takes the error by value so its strings and lists can be moved into the body. code() and
// display_text() are called before the visit below, which moves out of some alternatives.
ErrorBody api_error_to_body(ApiError error) {
    ErrorBody body;
    body.code = error.code();
    // Unknown keeps its message as received. display_text would append the code, and the text
    // would grow with each pass through the two conversions.
    if (auto* unknown = std::get_if<ApiError::Unknown>(&error.value)) {
        body.message = std::move(unknown->message);
        return body;
    }
    body.message = error.display_text();
    // A specific arm is preferred over the generic one at the end, which takes the rest and does
    // nothing. A new alternative that carries data needs its own arm, since the generic one would
    // accept it and leave its fields out of the body.
    std::visit(Overloaded{
                   [&](ApiError::Validation& e) { body.errors = std::move(e.errors); },
                   [&](ApiError::PlanLimitReached& e) { body.key = std::string(wire_name(e.key)); },
                   [&](ApiError::EmailNotVerified& e) { body.verification = std::move(e.verification); },
                   [&](ApiError::AccountPendingDeletion& e) { body.deletion_due_at = e.deletion_due_at; },
                   [&](ApiError::OtherDeviceInRoom& e) { body.other_device = e.other_device; },
                   [&](ApiError::OwnsGuilds& e) { body.guild_ids = std::move(e.guild_ids); },
                   [&](ApiError::RateLimited& e) { body.retry_after_ms = e.retry_after_ms; },
                   [&](ApiError::UploadBudget& e) { body.retry_after_ms = e.retry_after_ms; },
                   [&](ApiError::UploadsBusy& e) { body.retry_after_ms = e.retry_after_ms; },
                   [](auto&) {},
               },
               error.value);
    return body;
}

// Gives the same result as a 40000 body with a single entry in errors, so callers can handle both
// alike.
ApiError field_validation_error(std::string field, std::string message) {
    return ApiError::Validation{{FieldError{std::move(field), std::move(message)}}};
}

}  // namespace oru::model
