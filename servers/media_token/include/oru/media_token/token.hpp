#pragma once

// The access token of a media room: minted by the chat service for a voice grant,
// checked by the media server. Both hold the same key, read from a file named on their
// command lines; the token is "v1." + base64url(JSON claims) + "." + base64url(HMAC-SHA256).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru::media_token {

struct MediaGrant {
    std::string room;
    std::string identity;
    std::string name;
    std::uint64_t expires_at = 0;  // Unix seconds
    bool can_publish = true;
    bool can_subscribe = true;
    bool can_publish_data = true;
    // What the issuer wants back when the media server reports on this participant
    // (the chat service puts the voice connection's id here); empty: none.
    std::string metadata{};
    // The sources the holder may publish ("microphone", "camera", "screen_share",
    // "screen_share_audio"); empty: every source the publish right covers. A member
    // the issuer has muted is granted the others only.
    std::vector<std::string> can_publish_sources{};
    // Empty for a token that joins a room. "permission": the issuer tells the media
    // server what a member already in the room may now do; such a token joins nothing.
    std::string purpose{};
    // When it was issued (Unix seconds; 0: not told): a change of rights the issuer
    // made later outweighs what an older token says.
    std::uint64_t issued_at = 0;
    // Where it stands among what its issuer issued (0: not told): the larger, the later,
    // and no two of the issuer's tokens alike, so it orders a token and a change of rights
    // issued within the same second. Between a token that tells it and one that does not,
    // `issued_at` decides.
    std::uint64_t issue_order = 0;
    friend bool operator==(const MediaGrant&, const MediaGrant&) = default;
};

using Key = std::vector<std::uint8_t>;

// The shared key: the file's bytes, at least 32 of them.
[[nodiscard]] std::expected<Key, std::string> read_key_file(const std::filesystem::path& path);

std::string sign(const MediaGrant& grant, std::span<const std::uint8_t> key);

enum class TokenError { malformed, bad_signature, expired };
std::string_view token_error_text(TokenError error);

// The grant of a token signed with `key` that has not expired at `now` (Unix seconds).
[[nodiscard]] std::expected<MediaGrant, TokenError> verify(std::string_view token, std::span<const std::uint8_t> key,
                                                           std::uint64_t now);

std::uint64_t unix_now();

// The `issue_order` of the next token this process issues: microseconds since the Unix
// epoch, made larger than every one it handed out before, so it never ties (a restarted
// issuer goes on above its earlier ones as its clock has moved on).
std::uint64_t next_issue_order();

}  // namespace oru::media_token
