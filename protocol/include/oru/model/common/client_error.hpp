#pragma once

// The one error of the client core and of every front-end command.
//
// It either carries the service's own error (a refused request) or one of a small
// fixed set of local failures. Each kind has a display text (shown to the user and
// written into logs), a numeric code the front end branches on, and a debug form.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "oru/model/common/api_error.hpp"

namespace oru::model {

// The kinds in declaration order; the order fixes the codes 10001 to 10015.
enum class ClientErrorKind : std::uint8_t {
    Api,
    Network,
    Timeout,
    NotSignedIn,
    InvalidServerUrl,
    Protocol,
    Storage,
    Voice,
    Audio,
    SignedOut,
    GatewayClosed,
    NotInVoice,
    Cancelled,
    Camera,
    CameraPermission,
    CameraIdle,
};

namespace client_errors {

// A kind with a text carries it owned and shows it in place of the template's {}.
struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
};
struct Timeout {
    friend bool operator==(Timeout, Timeout) = default;
};
struct NotSignedIn {
    friend bool operator==(NotSignedIn, NotSignedIn) = default;
};
struct InvalidServerUrl {
    std::string text;
    friend bool operator==(const InvalidServerUrl&, const InvalidServerUrl&) = default;
};
struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct Storage {
    std::string text;
    friend bool operator==(const Storage&, const Storage&) = default;
};
struct Voice {
    std::string text;
    friend bool operator==(const Voice&, const Voice&) = default;
};
struct Audio {
    std::string text;
    friend bool operator==(const Audio&, const Audio&) = default;
};
struct SignedOut {
    friend bool operator==(SignedOut, SignedOut) = default;
};
// The close code of the gateway's WebSocket.
struct GatewayClosed {
    std::uint16_t code = 0;
    friend bool operator==(GatewayClosed, GatewayClosed) = default;
};
struct NotInVoice {
    friend bool operator==(NotInVoice, NotInVoice) = default;
};
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};
struct Camera {
    std::string text;
    friend bool operator==(const Camera&, const Camera&) = default;
};
struct CameraPermission {
    friend bool operator==(CameraPermission, CameraPermission) = default;
};
struct CameraIdle {
    friend bool operator==(CameraIdle, CameraIdle) = default;
};

}  // namespace client_errors

struct ClientError {
    // Alternatives in the order of ClientErrorKind.
    using Variant = std::variant<ApiError, client_errors::Network, client_errors::Timeout, client_errors::NotSignedIn,
                                 client_errors::InvalidServerUrl, client_errors::Protocol, client_errors::Storage,
                                 client_errors::Voice, client_errors::Audio, client_errors::SignedOut,
                                 client_errors::GatewayClosed, client_errors::NotInVoice, client_errors::Cancelled,
                                 client_errors::Camera, client_errors::CameraPermission, client_errors::CameraIdle>;

    Variant value;

    [[nodiscard]] ClientErrorKind kind() const { return static_cast<ClientErrorKind>(value.index()); }
    // The held service error; only for kind() == Api.
    [[nodiscard]] const ApiError* api() const { return std::get_if<ApiError>(&value); }

    [[nodiscard]] static ClientError from_api(ApiError error) { return {Variant{std::move(error)}}; }
    [[nodiscard]] static ClientError network(std::string text) { return {client_errors::Network{std::move(text)}}; }
    [[nodiscard]] static ClientError timeout() { return {client_errors::Timeout{}}; }
    [[nodiscard]] static ClientError not_signed_in() { return {client_errors::NotSignedIn{}}; }
    [[nodiscard]] static ClientError invalid_server_url(std::string text) {
        return {client_errors::InvalidServerUrl{std::move(text)}};
    }
    [[nodiscard]] static ClientError protocol(std::string text) { return {client_errors::Protocol{std::move(text)}}; }
    [[nodiscard]] static ClientError storage(std::string text) { return {client_errors::Storage{std::move(text)}}; }
    [[nodiscard]] static ClientError voice(std::string text) { return {client_errors::Voice{std::move(text)}}; }
    [[nodiscard]] static ClientError audio(std::string text) { return {client_errors::Audio{std::move(text)}}; }
    [[nodiscard]] static ClientError signed_out() { return {client_errors::SignedOut{}}; }
    [[nodiscard]] static ClientError gateway_closed(std::uint16_t code) { return {client_errors::GatewayClosed{code}}; }
    [[nodiscard]] static ClientError not_in_voice() { return {client_errors::NotInVoice{}}; }
    [[nodiscard]] static ClientError cancelled() { return {client_errors::Cancelled{}}; }
    [[nodiscard]] static ClientError camera(std::string text) { return {client_errors::Camera{std::move(text)}}; }
    [[nodiscard]] static ClientError camera_permission() { return {client_errors::CameraPermission{}}; }
    [[nodiscard]] static ClientError camera_idle() { return {client_errors::CameraIdle{}}; }

    friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The numeric code: 10001 to 10015 for the local kinds, the service error's own code
// for Api (the code as received for an error the client does not know).
[[nodiscard]] std::uint32_t error_code(const ClientError& error);

// The display text, e.g. "network error: connection refused", "request timed out",
// "gateway closed the connection (code 4000)"; for Api the service error's text.
[[nodiscard]] std::string client_error_text(const ClientError& error);

// The kind's name, e.g. "Network".
[[nodiscard]] std::string_view client_error_kind_name(ClientErrorKind kind);

// The debug form for logs: the kind's name, and for a kind with a payload the payload's
// debug form in parentheses: a text quoted with the usual escapes (Network("x")), the
// close code in decimal (GatewayClosed(4000)), the service error in its own debug form.
[[nodiscard]] std::string debug_string(const ClientError& error);

// Debug forms of the service's error records, for logs only. A verification ticket is
// a secret handle and is never printed: a present ticket shows as Some(<redacted>).
//   FieldError { field: "name", message: "too long" }
//   EmailVerification { ticket: None, email: "a@b.c", expires_at: Timestamp(1), resend_after_ms: 60000, verified: false
//   } RateLimited { retry_after_ms: 1500 }, Unknown { code: 40999, message: "x" }, NotFound
[[nodiscard]] std::string debug_string(const FieldError& error);
[[nodiscard]] std::string debug_string(const EmailVerification& verification);
[[nodiscard]] std::string debug_string(const ApiError& error);

// The error a shell command fails with: a client error, or a failure of the command
// layer itself with its own code and message (for example 10101 from the viewer and
// inline-view commands).
struct CommandLayerError {
    std::uint32_t code = 0;
    std::string message;
    friend bool operator==(const CommandLayerError&, const CommandLayerError&) = default;
};

struct CommandError {
    std::variant<ClientError, CommandLayerError> value;
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace oru::model
