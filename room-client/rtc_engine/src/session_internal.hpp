#pragma once

// What the session's sources share: their loggers, the event raise and the parts of
// the publisher a connect builds.

#include "oru/base/log.hpp"
#include "oru/room/rtc_engine/session.hpp"

namespace oru::room::rtc_engine::session_detail {

using Ok = std::expected<void, EngineError>;

inline const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = base::logger("rtc_engine::rtc_session");
    return logger;
}

inline const std::shared_ptr<spdlog::logger>& events_log() {
    static const auto logger = base::logger("rtc_engine::rtc_events");
    return logger;
}

inline void raise(RtcSession& s, SessionEvent event) { (void)s.session_tx.send(std::move(event)); }

void forward_data_channel_events(const webrtc_binding::DataChannel& dc, DataPacketKind kind,
                                 const base::ChannelSender<RtcEvent>& rtc_tx);

}  // namespace oru::room::rtc_engine::session_detail
