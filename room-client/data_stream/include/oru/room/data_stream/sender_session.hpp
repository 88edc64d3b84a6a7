#pragma once

// Whose a request or a stream is while the room's records of its members change. The
// server stamps each packet with the identity and the session (sid) of the member that
// sent it, and the data and the records travel apart: a packet may come before the
// record that explains it. The RPC server and the incoming streams both follow what
// one packet opened through the records that come after it, by the one rule below.

#include <optional>
#include <string>

namespace oru::room::data_stream {

// The sender of what one packet opened, as the server stamped it and the room read it.
struct SenderSession {
    // The identity it is credited to now.
    std::string identity;
    // The session the server stamped, when it did.
    std::optional<std::string> sid;
    // The room holds that session under another identity than `identity`. Either the
    // session was renamed to `identity` before its record came, or the server is
    // inconsistent (or hostile); until a record tells which, what it opened lasts only
    // while both the credited identity and the session stay.
    bool sid_held_elsewhere = false;

    friend bool operator==(const SenderSession&, const SenderSession&) = default;
};

// One change in the room's records of its members.
struct SessionChange {
    enum class Kind {
        joined,    // the first record of a session (a new member, or one that replaces another)
        renamed,   // a member held under another identity: `identity` is the one it leaves
        departed,  // a member that left the identity `identity`
    };
    Kind kind = Kind::departed;
    std::string identity;
    std::optional<std::string> to;   // renamed: the identity it goes on under
    std::optional<std::string> sid;  // the member's session, when the room knew it
    // departed: a known session renamed onto the identity by the record that ends this
    // member, its rename the next change.
    std::optional<std::string> successor;

    [[nodiscard]] static SessionChange joined(std::string identity, std::string sid) {
        return {Kind::joined, std::move(identity), std::nullopt, std::move(sid)};
    }
    [[nodiscard]] static SessionChange renamed(std::string from, std::string to, std::optional<std::string> sid) {
        return {Kind::renamed, std::move(from), std::move(to), std::move(sid)};
    }
    [[nodiscard]] static SessionChange departed(std::string identity, std::optional<std::string> sid,
                                                std::optional<std::string> successor = std::nullopt) {
        return {Kind::departed, std::move(identity), std::nullopt, std::move(sid), std::move(successor)};
    }
};

// What `sender` is after `change`: the same, or under the new identity of its own
// renamed session (a stream opened under the old one ends then; a request follows),
// or none when what it opened ends: nobody who now holds its identity sent it.
[[nodiscard]] std::optional<SenderSession> session_after(const SenderSession& sender, const SessionChange& change);

// A sender followed from when what it sent came through every later change of the
// room's records, by whoever made it and hears of the changes (the RPC server's
// admission, under its own lock): however many changes come before what it sent is
// placed, who sent it is known then. The incoming streams only hand it on with the
// stream its header opens.
class FollowedSender {
public:
    explicit FollowedSender(SenderSession sender) : now_(std::move(sender)) {}
    void follow(const SessionChange& change) {
        if (now_) now_ = session_after(*now_, change);
    }
    // Who it is now; none once nobody who holds its identity sent it.
    [[nodiscard]] const std::optional<SenderSession>& now() const { return now_; }

private:
    std::optional<SenderSession> now_;
};

}  // namespace oru::room::data_stream
