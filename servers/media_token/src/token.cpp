/*
 * Turns a MediaGrant into a signed text token and back. sign writes the claims as JSON, encodes
 * them and appends a MAC over the encoded text; verify recomputes that MAC over the received text
 * before it decodes or parses any claim. The claim names and the defaults for absent claims must
 * agree between the two. Apart from them, next_issue_order keeps a process-wide counter that
 * threads may advance at the same time.
 */
#include "oru/media_token/token.hpp"

#include "oru/json/value.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

namespace oru::media_token {

namespace {

std::string to_base64url(std::span<const std::uint8_t> bytes) {
    // The library's length counts a closing NUL, which the resize below cuts off: 32 bytes need 44
    // here and leave 43 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
    // Four characters decode to three bytes at most, so the text's own length is room enough; len
    // then tells the real size.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    // With no end pointer passed, a character outside the alphabet fails the whole decode instead
    // of ending it early. Empty text decodes to no bytes and is no failure.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac_of(std::string_view signed_part,
                                                              std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state state;
    // The init, update and final form takes the key's length, so a key longer than 32 bytes counts
    // in full.
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    return mac;
}

}  // namespace

[[nodiscard]] std::expected<Key, std::string> read_key_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read the media key file " + path.string());
    // The bytes are taken as they are, a closing newline included, so both holders need identical
    // files. The extra parentheses keep this from being read as a function declaration.
    Key key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() < 32) return std::unexpected("the media key file " + path.string() + " holds fewer than 32 bytes");
    return key;
}

std::string sign(const MediaGrant& grant, std::span<const std::uint8_t> key) {
    auto claims = json::Value::object();
    claims.insert("room", json::Value::string(grant.room));
    claims.insert("sub", json::Value::string(grant.identity));
    claims.insert("name", json::Value::string(grant.name));
    claims.insert("exp", json::Value::u64(grant.expires_at));
    claims.insert("pub", json::Value::boolean(grant.can_publish));
    claims.insert("subscribe", json::Value::boolean(grant.can_subscribe));
    claims.insert("data", json::Value::boolean(grant.can_publish_data));
    // From here on a claim is left out when it has its default, and verify gives the default back
    // when it is absent. For the sources this is required: verify refuses an empty list.
    if (!grant.metadata.empty()) claims.insert("metadata", json::Value::string(grant.metadata));
    if (!grant.can_publish_sources.empty()) {
        auto sources = json::Value::array();
        for (const auto& source : grant.can_publish_sources) sources.as_array().push_back(json::Value::string(source));
        claims.insert("sources", std::move(sources));
    }
    if (!grant.purpose.empty()) claims.insert("purpose", json::Value::string(grant.purpose));
    if (grant.issued_at != 0) claims.insert("iat", json::Value::u64(grant.issued_at));
    if (grant.issue_order != 0) claims.insert("order", json::Value::u64(grant.issue_order));
    std::string text = claims.to_text();
    std::string signed_part =
        "v1." + to_base64url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The MAC covers the "v1." prefix and the encoded text exactly as sent, so checking it doesn't
    // depend on how JSON is written out.
    auto mac = mac_of(signed_part, key);
    return signed_part + "." + to_base64url(mac);
}

std::string_view token_error_text(TokenError error) {
    switch (error) {
        case TokenError::malformed: return "invalid token";
        case TokenError::bad_signature: return "invalid token signature";
        case TokenError::expired: return "token expired";
    }
    // Reached just for a value outside the enum; the switch has no default, so a compiler can warn
    // when a new error lacks its text.
    return "invalid token";
}

[[nodiscard]] std::expected<MediaGrant, TokenError> verify(std::string_view token, std::span<const std::uint8_t> key,
                                                           std::uint64_t now) {
    if (!token.starts_with("v1.")) return std::unexpected(TokenError::malformed);
    auto dot = token.rfind('.');
    // The prefix has a dot at index 2, so finding that one last means there is no signature part,
    // as in "v1.abc".
    if (dot <= 2) return std::unexpected(TokenError::malformed);
    std::string_view signed_part = token.substr(0, dot);
    auto mac = from_base64url(token.substr(dot + 1));
    // The size must be settled first, because the comparison below reads a full MAC from both
    // buffers.
    if (!mac || mac->size() != crypto_auth_hmacsha256_BYTES) return std::unexpected(TokenError::malformed);
    auto expected_mac = mac_of(signed_part, key);
    // Compared in constant time, so the timing doesn't tell how many leading bytes matched.
    if (sodium_memcmp(mac->data(), expected_mac.data(), expected_mac.size()) != 0)
        return std::unexpected(TokenError::bad_signature);
    auto payload = from_base64url(signed_part.substr(3));
    if (!payload) return std::unexpected(TokenError::malformed);
    auto claims = json::Value::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!claims || !claims->is_object()) return std::unexpected(TokenError::malformed);
    // A claim of another type counts as absent: that refuses the token for room and sub, and gives
    // an empty string for name, metadata and purpose.
    auto text = [&](std::string_view k) -> std::optional<std::string> {
        const auto* v = claims->find(k);
        if (!v || !v->is_string()) return std::nullopt;
        return v->as_string();
    };
    // An absent or mistyped right reads as false, though MediaGrant's own default is true: a right
    // has to be stated to be granted.
    auto flag = [&](std::string_view k) {
        const auto* v = claims->find(k);
        return v && v->kind() == json::Value::Kind::boolean && v->as_bool();
    };
    MediaGrant grant;
    auto room = text("room");
    auto identity = text("sub");
    const auto* exp = claims->find("exp");
    if (!room || !identity || room->empty() || identity->empty() || !exp || exp->kind() != json::Value::Kind::u64)
        return std::unexpected(TokenError::malformed);
    grant.room = *room;
    grant.identity = *identity;
    grant.name = text("name").value_or("");
    grant.expires_at = exp->as_u64();
    grant.can_publish = flag("pub");
    grant.can_subscribe = flag("subscribe");
    grant.can_publish_data = flag("data");
    grant.metadata = text("metadata").value_or("");
    if (const auto* sources = claims->find("sources")) {
        if (!sources->is_array()) return std::unexpected(TokenError::malformed);
        for (const auto& source : sources->as_array()) {
            // One bad entry refuses the token; skipping it could leave the list empty, which means
            // every source.
            if (!source.is_string()) return std::unexpected(TokenError::malformed);
            grant.can_publish_sources.push_back(source.as_string());
        }
        // A list that names nothing would read back as "every source".
        if (grant.can_publish_sources.empty()) return std::unexpected(TokenError::malformed);
    }
    // The purpose is handed on without a check here, so telling a joining token from a
    // "permission" one is up to the caller.
    grant.purpose = text("purpose").value_or("");
    if (const auto* iat = claims->find("iat")) {
        if (iat->kind() != json::Value::Kind::u64) return std::unexpected(TokenError::malformed);
        grant.issued_at = iat->as_u64();
    }
    if (const auto* order = claims->find("order")) {
        if (order->kind() != json::Value::Kind::u64) return std::unexpected(TokenError::malformed);
        grant.issue_order = order->as_u64();
    }
    // The expiry second itself is already too late: with 1000, a now of 999 passes and 1000 does
    // not. Coming last, this answer is given just for a token that is signed and well formed.
    if (grant.expires_at <= now) return std::unexpected(TokenError::expired);
    return grant;
}

std::uint64_t unix_now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::uint64_t next_issue_order() {
    using namespace std::chrono;
    static std::atomic<std::uint64_t> last{0};
    const auto now =
        static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    auto previous = last.load();
    std::uint64_t next = 0;
    // When another thread got in first, the exchange fails and loads its value into previous, and
    // the next round goes above that. With last at 500 and a clock at 400, two racing callers get
    // 501 and 502. The result is at least 1, so it can't be mistaken for the 0 that means "not
    // told".
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

}  // namespace oru::media_token
