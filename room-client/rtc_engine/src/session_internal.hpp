#pragma once

// What the session's sources share: their loggers, the event raise and the parts of
// the publisher a connect builds.

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/session.hpp"
#include "logs.hpp"

namespace oru::room::rtc_engine::session_detail {

using Ok = std::expected<void, EngineError>;

inline const std::shared_ptr<spdlog::logger>& events_log() {
    static const auto logger = base::logger("rtc_engine::rtc_events");
    return logger;
}

// What a debug line shows of a server's description, list or answer: they can run to
// megabytes, so they are made only when debug lines are written, and only begun in the line.
constexpr std::size_t kServerTextShown = 4096;

template <class Make>
void debug_server_text(std::string_view what, Make make) {
    if (!session_log()->should_log(spdlog::level::debug)) return;
    session_log()->debug("{}: {}", what, base::peer_text(make(), kServerTextShown));
}

inline void raise(RtcSession& s, SessionEvent event) { (void)s.session_tx.send(std::move(event)); }

}  // namespace oru::room::rtc_engine::session_detail
