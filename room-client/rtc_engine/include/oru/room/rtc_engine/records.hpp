#pragma once

// The engine's error, the small enumerations that travel inside a session, and the
// pieces its debug forms are made of (variant name, then fields by name).

#include "oru/room/proto/enums.hpp"
#include "oru/room/signal_client/signal_error.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace oru::room::rtc_engine {

namespace engine_error {
struct Signal {
    signal_client::SignalError error;
};
struct Rtc {
    webrtc_binding::RtcError error;
};
struct Connection {
    std::string text;
};
struct Internal {
    std::string text;
};
}  // namespace engine_error

// The failures a caller acts on beyond showing them, told by kind rather than by their
// words; every other failure is `Other`.
enum class EngineErrorKind : std::uint8_t {
    Other = 0,
    // An ask for a track whose earlier ask still waits for the server.
    TrackAlreadyPublished = 1,
};

struct EngineError {
    std::variant<engine_error::Signal, engine_error::Rtc, engine_error::Connection, engine_error::Internal> value;
    EngineErrorKind kind = EngineErrorKind::Other;

    static EngineError internal(std::string text) { return {engine_error::Internal{std::move(text)}}; }
    // Internal, "track already published".
    static EngineError track_already_published() {
        return {engine_error::Internal{"track already published"}, EngineErrorKind::TrackAlreadyPublished};
    }
    static EngineError connection(std::string text) { return {engine_error::Connection{std::move(text)}}; }

    // "signal failure: …", "internal webrtc failure", "connection error: …", "internal error: …"
    std::string text() const;
    // Internal("…"), Rtc(RtcError { error_type: …, message: "…" }), …
    std::string debug() const;
};

enum class CloseAction : std::uint32_t { Disconnect = 0, Resume = 1, Reconnect = 2 };
enum class DataPacketKind : std::uint8_t { Lossy = 0, Reliable = 1 };
using SignalTarget = proto::SignalTarget;

std::string_view debug_name(CloseAction action);
std::string_view debug_name(DataPacketKind kind);

// The name of a protocol enumeration's value; the number itself when it has none.
template <class E>
std::string enum_debug(E value) {
    auto number = static_cast<std::int32_t>(value);
    if (auto name = proto::EnumTraits<E>::desc.name_of(number)) return std::string(*name);
    return std::to_string(number);
}

// What stands in for a secret in every debug form.
inline constexpr std::string_view masked_secret = "<redacted>";

// Builds "Name { a: 1, b: \"x\" }" (or the bare name when no field is added).
class DebugRecord {
public:
    explicit DebugRecord(std::string_view name) : out_(name) {}
    DebugRecord& field(std::string_view name, std::string_view debug_value);
    std::string finish();

private:
    std::string out_;
    bool any_ = false;
};

// "Name(value)"
std::string debug_tuple(std::string_view name, std::string_view debug_value);

}  // namespace oru::room::rtc_engine
