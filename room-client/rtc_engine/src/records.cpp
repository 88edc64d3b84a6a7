/*
 * Turns the engine's errors, close actions and packet kinds into text for messages and logs.
 * EngineError::text gives a readable sentence, while debug gives a constructor-like form that
 * keeps the detail. Both visit the same variant, and the last else of each takes the alternative
 * that no branch tests by name. DebugRecord builds a text with named fields through chained field
 * calls ended by finish, and debug_tuple builds the one-value form.
 */
#include "oru/room/rtc_engine/records.hpp"

#include "oru/room/proto/debug.hpp"

#include <fmt/format.h>

namespace oru::room::rtc_engine {

// The Rtc case gives a fixed sentence without the library's own message; debug() is where that
// detail can be read.
std::string EngineError::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, engine_error::Signal>)
                return fmt::format("signal failure: {}", v.error.text());
            else if constexpr (std::is_same_v<V, engine_error::Rtc>)
                return "internal webrtc failure";
            else if constexpr (std::is_same_v<V, engine_error::Connection>)
                return fmt::format("connection error: {}", v.text);
            else
                return fmt::format("internal error: {}", v.text);
        },
        value);
}

std::string EngineError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, engine_error::Signal>)
                return debug_tuple("Signal", v.error.debug());
            else if constexpr (std::is_same_v<V, engine_error::Rtc>)
                return debug_tuple("Rtc", v.error.debug());
            else if constexpr (std::is_same_v<V, engine_error::Connection>)
                return debug_tuple("Connection", proto::debug_quoted(v.text));
            else
                return debug_tuple("Internal", proto::debug_quoted(v.text));
        },
        value);
}

std::string_view debug_name(CloseAction action) {
    switch (action) {
        case CloseAction::Disconnect: return "Disconnect";
        case CloseAction::Resume: return "Resume";
        case CloseAction::Reconnect: return "Reconnect";
    }
    // Reached only by a value that matches no enumerator; it then reads as Disconnect.
    return "Disconnect";
}

std::string_view debug_name(DataPacketKind kind) { return kind == DataPacketKind::Lossy ? "Lossy" : "Reliable"; }

// The first field opens the brace and later ones add a comma, so fields a=1 and b=2 append " { a:
// 1, b: 2" and finish adds the closing brace.
DebugRecord& DebugRecord::field(std::string_view name, std::string_view debug_value) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    out_ += debug_value;
    return *this;
}

// Moves the text out, so this must be the last call on the record. Without any field no brace was
// opened and none is closed.
std::string DebugRecord::finish() {
    if (any_) out_ += " }";
    return std::move(out_);
}

std::string debug_tuple(std::string_view name, std::string_view debug_value) {
    return fmt::format("{}({})", name, debug_value);
}

}  // namespace oru::room::rtc_engine
