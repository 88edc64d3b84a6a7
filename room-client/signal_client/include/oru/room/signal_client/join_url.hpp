#pragma once

// The signalling client's options as the join URL reads them, its SDK identification
// and the join URL that carries the client's description to the server.

#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/signal_error.hpp"

#include "oru/room/proto/signal.hpp"

#include <atomic>
#include <chrono>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oru::room::signal_client {

// The operating system's description as the join URL sends it.
struct ClientPlatform {
    std::string os;
    std::string os_version;
    std::string device_model;  // empty when unknown
};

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

// The fixed waits of the signalling client, in one place so tests can shorten them.
struct SignalTimings {
    std::chrono::milliseconds join_wait{5000};     // the JoinResponse after the upgrade
    std::chrono::milliseconds validate{3000};      // the validate request of a failed connect
    std::chrono::milliseconds close_grace{3000};   // the write task's time to close the websocket
    std::chrono::milliseconds write_limit{5000};   // one message's write; a longer one drops the connection
    std::chrono::milliseconds region_fetch{3000};  // the region list request
};

// A deadline set after the fact by whoever cuts a connect off (a close with its own
// deadline), read by the connect once it is cut: the leave and close it then makes keep
// to it as well as to the close grace. Shared by every copy of the options it is in.
using CutDeadline = std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>>;

// The time a cut connect's leave or close may take: `grace`, and no more than what is
// left of the cut deadline when there is one.
std::chrono::milliseconds cut_bound(const CutDeadline& deadline, std::chrono::milliseconds grace);

struct SignalOptions {
    SignalSdkIdentity sdk_identity = signal_sdk_identity_default();
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    bool auto_subscribe = true;
    bool adaptive_stream = false;
    bool single_pc_mode = false;
    bool legacy_client_protocol = false;
    SignalTimings timings;
    CutDeadline cut_deadline;  // none: a cut connect's leave has the close grace
};

// The default options: this library's SDK name, a 5 s connect timeout, auto-subscribe.
SignalOptions signal_sdk_options_default();

// What a single join asks beyond the options: the path, a rejoin of an existing
// session, and on the v1 path the first publisher offer.
struct JoinUrlRequest {
    bool use_v1 = false;
    bool reconnect = false;
    std::optional<std::int32_t> reconnect_reason;  // ReconnectReason code, sent unchecked
    std::string participant_sid;
    std::optional<proto::SessionDescription> publisher_offer;
};

// The join request of the v1 path (fields 3, 4, 5 and 10 are never filled here).
struct SignalJoinRequest {
    proto::SignalClientInfo client_info;
    proto::SignalConnectionSettings connection_settings;
    std::optional<proto::SessionDescription> publisher_offer;
    bool reconnect = false;
    std::optional<std::int32_t> reconnect_reason;
    std::string participant_sid;
};

// Its protobuf encoding.
proto::Bytes encode_signal_join_request(const SignalJoinRequest& request);

// What a server reads back from a join_request value: the client's description, the
// subscription settings and the rejoin details; UrlParse when it is not one.
[[nodiscard]] std::expected<SignalJoinRequest, SignalError> decode_join_request_param(std::string_view value);

// The SDK code of the v1 join request: 8 for this library, 0 for an unknown name.
std::int32_t sdk_code(std::string_view sdk);

// The v1 join request of these options and this join, as the protocol record.
SignalJoinRequest signal_join_request(const SignalOptions& options, const JoinUrlRequest& request,
                                      const ClientPlatform& platform);
// The value of the `join_request` query key: the encoded request, gzipped when that is
// shorter, wrapped, in URL-safe base64 with padding.
std::string encode_join_request_param(const SignalJoinRequest& request);

// This machine's description ("Linux", the kernel release, the DMI product name).
ClientPlatform read_client_platform();

// The join URL of `server_url`: scheme http(s) mapped to ws(s), the path segment
// "rtc" appended (and "v1" on the v1 path, whose query is the single join_request), and the client's description as
// query pairs after any query the server URL already had. Fails with UrlParse for a text that is not a URL, a URL
// without host ("missing host or scheme") or another scheme ("unsupported scheme: x").
[[nodiscard]] std::expected<std::string, SignalError> signal_join_url(std::string_view server_url,
                                                                      const SignalOptions& options,
                                                                      const JoinUrlRequest& request = {});
// The same with the platform description given (tests; the plain form reads this machine's).
[[nodiscard]] std::expected<std::string, SignalError> signal_join_url(std::string_view server_url,
                                                                      const SignalOptions& options,
                                                                      const JoinUrlRequest& request,
                                                                      const ClientPlatform& platform);

// The validate URL of a join URL: https for wss, http otherwise, "validate" appended
// to the path, the query kept.
std::string signal_validate_url(std::string_view join_url);

// Checks that "Bearer <token>" can be an HTTP header value (tab, or 0x20 and up but
// not 0x7F); TokenFormat otherwise.
[[nodiscard]] std::expected<void, SignalError> bearer_header_value(std::string_view token);
// [("Authorization", "Bearer <token>")]
HeaderList bearer_auth_header(std::string_view token);

}  // namespace oru::room::signal_client
