#pragma once

// What a watchdog's lines say of the event a handler was given.

#include <cstdint>
#include <string>
#include <string_view>

namespace oru::room::rtc_engine {

// The event's kind, the connection it is of, and for kinds that can be large how much
// they hold. Never the event's whole text: a server's message of a few hundred
// kilobytes prints to tens of megabytes, and made for every event it would cost that
// whether a line is written or not. Names of static storage and a number: nothing is
// made until a line is written.
struct WatchedEvent {
    std::string_view kind;
    std::string_view target = {};   // "publisher" or "subscriber"; empty when of neither
    std::string_view counted = {};  // what `count` counts; empty when nothing is counted
    std::uint64_t count = 0;
    // "Update (participants: 3000)", "Trickle (subscriber, candidate bytes: 230)".
    std::string text() const;
};

}  // namespace oru::room::rtc_engine
