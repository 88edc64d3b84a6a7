/*
 * Renders participant and track ids as a kind name followed by the quoted text in parentheses,
 * each overload handing its name and text to one shared helper so the forms stay alike.
 */
#include "oru/room/room/identifiers.hpp"

#include "oru/room/proto/debug.hpp"

namespace oru::room::room {

namespace {

std::string debug_form(std::string_view name, std::string_view text) {
    std::string out(name);
    out += '(';
    out += proto::debug_quoted(text);
    out += ')';
    return out;
}

}  // namespace

std::string debug(const ParticipantIdentity& identity) { return debug_form("ParticipantIdentity", identity.text()); }
std::string debug(const ParticipantSid& sid) { return debug_form(ParticipantSidKind::name, sid.text()); }
std::string debug(const TrackSid& sid) { return debug_form(TrackSidKind::name, sid.text()); }

}  // namespace oru::room::room
