#include "oru/room/data_stream/sender_session.hpp"

namespace oru::room::data_stream {

std::optional<SenderSession> session_after(const SenderSession& sender, const SessionChange& change) {
    using Kind = SessionChange::Kind;
    const bool both_known = sender.sid && change.sid;
    const bool same_session = both_known && *sender.sid == *change.sid;
    SenderSession out = sender;
    switch (change.kind) {
        case Kind::departed:
            // The session it came from left, whatever identity it was credited to.
            if (same_session) return std::nullopt;
            if (sender.identity != change.identity) return out;
            // Another session of the identity (one that replaces it, whose record has not
            // come yet) stays. One of no known session cannot be told apart, and one
            // whose session is held elsewhere has lost the member it was credited to.
            if (both_known && !sender.sid_held_elsewhere) return out;
            // Its own session takes the identity by the same record: the rename that
            // follows says it was renamed before its record came.
            if (sender.sid && sender.sid == change.successor) return out;
            return std::nullopt;
        case Kind::renamed:
            if (same_session) {
                if (sender.identity == change.identity)
                    out.identity = *change.to;
                else
                    // Its session now has the identity the server stamped: it was renamed
                    // before its record came, and what it sent is its own.
                    out.sid_held_elsewhere = sender.identity != *change.to;
                return out;
            }
            if (sender.identity == change.identity) {
                // Not that session's, when both are known: it stays where it was stamped.
                if (!both_known && !sender.sid_held_elsewhere) out.identity = *change.to;
                return out;
            }
            // Its identity passes to a session that did not send it.
            if (sender.identity == *change.to) return std::nullopt;
            return out;
        case Kind::joined:
            if (same_session) {
                // The first record of a session never seen when it sent.
                out.sid_held_elsewhere = sender.identity != change.identity;
                return out;
            }
            // Its identity goes to another session than the one it came from. Without a
            // stamped session nothing tells them apart, and it stays.
            if (sender.sid && sender.identity == change.identity) return std::nullopt;
            return out;
    }
    return out;
}

}  // namespace oru::room::data_stream
