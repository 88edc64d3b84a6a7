#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dbus/dbus.h>

#include "oru/base/log.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"

namespace oru::media_engine::audio {

// Linux has no process power throttling and no global timer resolution to request:
// its timers are already fine-grained. Nothing is raised, so nothing is given back.
bool opt_out_power_throttling() {
    base::logger("media_engine::audio::power")
        ->debug("power throttling and timer resolution need no request on this system");
    return false;
}

void end_timer_resolution() {}

std::optional<std::string> raise_realtime_priority() { return raise_realtime_priority_of(syscall(SYS_gettid)); }

std::optional<std::string> raise_realtime_priority_of(long thread_id) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        std::string text = error.message != nullptr ? error.message : "no system bus";
        dbus_error_free(&error);
        return text;
    }
    dbus_connection_set_exit_on_disconnect(bus, false);
    // rtkit refuses threads that could hog the processor: bound the real-time slice.
    rlimit limit{200000, 200000};
    setrlimit(RLIMIT_RTTIME, &limit);
    std::optional<std::string> result;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                     "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
    dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread_id);
    dbus_uint32_t priority = 10;
    dbus_message_append_args(call, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, &error);
    if (reply == nullptr) {
        result = error.message != nullptr ? error.message : "rtkit did not answer";
        dbus_error_free(&error);
    } else {
        dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return result;
}

}  // namespace oru::media_engine::audio
