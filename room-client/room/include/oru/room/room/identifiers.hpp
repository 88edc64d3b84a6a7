#pragma once

// The names of participants and tracks. Each is one text, compared and hashed as that
// text byte for byte. A sid is the server's: only a text of at least three bytes with
// its prefix (case-sensitive) is one, so a record that names a participant or a track
// by anything else cannot pass for one. An identity is whatever the program or its
// token chose, the empty text included.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace oru::room::room {

class ParticipantIdentity {
public:
    explicit ParticipantIdentity(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    friend bool operator==(const ParticipantIdentity&, const ParticipantIdentity&) = default;
    friend std::strong_ordering operator<=>(const ParticipantIdentity&, const ParticipantIdentity&) = default;

private:
    std::string text_;
};

// What tells one kind of sid from another: its type's name and its prefix.
struct ParticipantSidKind {
    static constexpr std::string_view name = "ParticipantSid";
    static constexpr std::string_view prefix = "PA_";
};
struct TrackSidKind {
    static constexpr std::string_view name = "TrackSid";
    static constexpr std::string_view prefix = "TR_";
};

template <class Kind>
class ServerSid {
public:
    // The one test of a sid of this kind.
    [[nodiscard]] static constexpr bool valid(std::string_view text) noexcept {
        return text.size() >= 3 && text.starts_with(Kind::prefix);
    }
    // The text as a sid when it is one; else the text itself, unchanged.
    [[nodiscard]] static std::expected<ServerSid, std::string> from(std::string text) {
        if (!valid(text)) return std::unexpected(std::move(text));
        return ServerSid(std::move(text));
    }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    friend bool operator==(const ServerSid&, const ServerSid&) = default;
    friend std::strong_ordering operator<=>(const ServerSid&, const ServerSid&) = default;

private:
    explicit ServerSid(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

using ParticipantSid = ServerSid<ParticipantSidKind>;
using TrackSid = ServerSid<TrackSidKind>;

// The type's name and the text quoted, with quotes, backslashes and control characters
// escaped: TrackSid("TR_a"), ParticipantIdentity("ann").
std::string debug(const ParticipantIdentity& identity);
std::string debug(const ParticipantSid& sid);
std::string debug(const TrackSid& sid);

}  // namespace oru::room::room

template <>
struct std::hash<oru::room::room::ParticipantIdentity> {
    std::size_t operator()(const oru::room::room::ParticipantIdentity& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
template <class Kind>
struct std::hash<oru::room::room::ServerSid<Kind>> {
    std::size_t operator()(const oru::room::room::ServerSid<Kind>& sid) const noexcept {
        return std::hash<std::string>{}(sid.text());
    }
};

// Printed as the text alone.
template <>
struct fmt::formatter<oru::room::room::ParticipantIdentity> : fmt::formatter<std::string_view> {
    auto format(const oru::room::room::ParticipantIdentity& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.text(), ctx);
    }
};
template <class Kind>
struct fmt::formatter<oru::room::room::ServerSid<Kind>> : fmt::formatter<std::string_view> {
    auto format(const oru::room::room::ServerSid<Kind>& sid, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(sid.text(), ctx);
    }
};
