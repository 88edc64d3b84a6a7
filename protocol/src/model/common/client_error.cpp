#include "oru/model/common/client_error.hpp"

#include <array>
#include <type_traits>

#include <fmt/format.h>

namespace oru::model {

using oru::wire::wire_name;

namespace {

namespace ce = client_errors;

constexpr std::array<std::string_view, 16> kind_names = {
    "Api",           "Network",    "Timeout",   "NotSignedIn", "InvalidServerUrl",
    "Protocol",      "Storage",    "Voice",     "Audio",       "SignedOut",
    "GatewayClosed", "NotInVoice", "Cancelled", "Camera",      "CameraPermission",
    "CameraIdle",
};

// A text in the usual debug form: double quotes, with quote, backslash and control
// characters escaped.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// An enumeration's variant as the debug form names it: its wire name with a capital
// first letter (desktop -> Desktop).
std::string variant_name(std::string_view wire) {
    std::string out(wire);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace

std::string debug_string(const FieldError& error) {
    return fmt::format("FieldError {{ field: {}, message: {} }}", quoted(error.field), quoted(error.message));
}

std::string debug_string(const EmailVerification& v) {
    return fmt::format(
        "EmailVerification {{ ticket: {}, email: {}, expires_at: {}, resend_after_ms: {}, "
        "verified: {} }}",
        v.ticket ? "Some(<redacted>)" : "None", quoted(v.email),
        debug_string(Timestamp{static_cast<std::int64_t>(v.expires_at)}), v.resend_after_ms, v.verified);
}

std::string debug_string(const ApiError& error) {
    using A = ApiError;
    const std::string_view name = error.kind_name();
    return std::visit(
        [name](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, A::Validation>) {
                std::string list;
                for (const auto& f : e.errors) {
                    if (!list.empty()) list += ", ";
                    list += debug_string(f);
                }
                return fmt::format("{} {{ errors: [{}] }}", name, list);
            } else if constexpr (std::is_same_v<T, A::PlanLimitReached>) {
                return fmt::format("{} {{ key: {} }}", name, wire_name(e.key));
            } else if constexpr (std::is_same_v<T, A::EmailNotVerified>) {
                return fmt::format("{} {{ verification: {} }}", name, debug_string(e.verification));
            } else if constexpr (std::is_same_v<T, A::AccountPendingDeletion>) {
                return fmt::format("{} {{ deletion_due_at: {} }}", name, e.deletion_due_at);
            } else if constexpr (std::is_same_v<T, A::OtherDeviceInRoom>) {
                return fmt::format("{} {{ other_device: {} }}", name, variant_name(wire_name(e.other_device)));
            } else if constexpr (std::is_same_v<T, A::OwnsGuilds>) {
                std::string list;
                for (const auto id : e.guild_ids) {
                    if (!list.empty()) list += ", ";
                    list += debug_string(id);
                }
                return fmt::format("{} {{ guild_ids: [{}] }}", name, list);
            } else if constexpr (requires { e.retry_after_ms; }) {
                return fmt::format("{} {{ retry_after_ms: {} }}", name, e.retry_after_ms);
            } else if constexpr (std::is_same_v<T, A::Unknown>) {
                return fmt::format("{} {{ code: {}, message: {} }}", name, e.code, quoted(e.message));
            } else {
                return std::string(name);
            }
        },
        error.value);
}

std::string_view client_error_kind_name(ClientErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kind_names.size() ? kind_names[index] : std::string_view{};
}

std::uint32_t error_code(const ClientError& error) {
    if (const ApiError* api = error.api()) return api->code();
    // The local kinds count from 10001 in declaration order, Network first.
    return 10000u + static_cast<std::uint32_t>(error.value.index());
}

std::string client_error_text(const ClientError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ApiError>)
                return e.display_text();
            else if constexpr (std::is_same_v<T, ce::Network>)
                return "network error: " + e.text;
            else if constexpr (std::is_same_v<T, ce::Timeout>)
                return "request timed out";
            else if constexpr (std::is_same_v<T, ce::NotSignedIn>)
                return "not signed in";
            else if constexpr (std::is_same_v<T, ce::InvalidServerUrl>)
                return "invalid server URL: " + e.text;
            else if constexpr (std::is_same_v<T, ce::Protocol>)
                return "unexpected server response: " + e.text;
            else if constexpr (std::is_same_v<T, ce::Storage>)
                return "storage: " + e.text;
            else if constexpr (std::is_same_v<T, ce::Voice>)
                return "voice: " + e.text;
            else if constexpr (std::is_same_v<T, ce::Audio>)
                return "audio: " + e.text;
            else if constexpr (std::is_same_v<T, ce::SignedOut>)
                return "signed out";
            else if constexpr (std::is_same_v<T, ce::GatewayClosed>)
                return fmt::format("gateway closed the connection (code {})", e.code);
            else if constexpr (std::is_same_v<T, ce::NotInVoice>)
                return "not in voice";
            else if constexpr (std::is_same_v<T, ce::Cancelled>)
                return "cancelled";
            else if constexpr (std::is_same_v<T, ce::Camera>)
                return "camera: " + e.text;
            else if constexpr (std::is_same_v<T, ce::CameraPermission>)
                return "camera access is not allowed";
            else
                return "the camera gives no picture";
        },
        error.value);
}

std::string debug_string(const ClientError& error) {
    const std::string_view name = client_error_kind_name(error.kind());
    return std::visit(
        [name](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ApiError>) {
                return fmt::format("{}({})", name, debug_string(e));
            } else if constexpr (std::is_same_v<T, ce::GatewayClosed>) {
                return fmt::format("{}({})", name, e.code);
            } else if constexpr (requires { e.text; }) {
                return fmt::format("{}({})", name, quoted(e.text));
            } else {
                return std::string(name);
            }
        },
        error.value);
}

}  // namespace oru::model
