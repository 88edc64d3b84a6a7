#pragma once

// The signalling client's options as the join URL reads them, its SDK identification
// and the join URL that carries the client's description to the server.

#include "oru/room/signal_client/signal_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace oru::room::signal_client {

// The name under which the signalling server knows this client library.
inline constexpr std::string_view default_sdk_name = "oru";

// Which SDK the client is: the name, and optionally its version and the other SDKs
// it runs inside.
struct SignalSdkIdentity {
    std::string sdk{default_sdk_name};
    std::optional<std::string> version;
    std::optional<std::string> other_sdks;
    friend bool operator==(const SignalSdkIdentity&, const SignalSdkIdentity&) = default;
};

// The client library's own name, no version, no other SDKs.
SignalSdkIdentity signal_sdk_identity_default();

struct SignalOptions {
    SignalSdkIdentity sdk_identity = signal_sdk_identity_default();
    bool auto_subscribe = true;
    bool adaptive_stream = false;
    bool legacy_client_protocol = false;
};

// What a single join asks beyond the options: a rejoin of an existing session.
struct JoinUrlRequest {
    bool reconnect = false;
    std::optional<std::int32_t> reconnect_reason;  // ReconnectReason code, sent unchecked
    std::string participant_sid;
};

// The operating system's description as the join URL sends it.
struct ClientPlatform {
    std::string os;
    std::string os_version;
    std::string device_model;  // empty when unknown
};

// This machine's description ("Linux", the kernel release, the DMI product name).
ClientPlatform read_client_platform();

// The join URL of `server_url`: scheme http(s) mapped to ws(s), the path segment
// "rtc" appended, and the client's description as query pairs after any query the
// server URL already had. Fails with UrlParse for a text that is not a URL, a URL
// without host ("missing host or scheme") or another scheme ("unsupported scheme: x").
std::expected<std::string, SignalError> signal_join_url(std::string_view server_url, const SignalOptions& options,
                                                        const JoinUrlRequest& request = {});
// The same with the platform description given (tests; the plain form reads this machine's).
std::expected<std::string, SignalError> signal_join_url(std::string_view server_url, const SignalOptions& options,
                                                        const JoinUrlRequest& request, const ClientPlatform& platform);

}  // namespace oru::room::signal_client
