#pragma once
// Checking a release's signature: minisign's format with Ed25519 over the file's
// BLAKE2b-512 hash (the prehashed form only), and the global signature over the
// trusted comment. Only what the key signed is believed: the version comes from the
// trusted comment, never from the unsigned comment line or the release description.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace oru::desktop {

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
};

// The key from the base64 text of a public-key file ("untrusted comment: ..." and
// the key line) or from the key line alone.
[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// A signature file's parts, from the base64 text of the whole file (or the file's text).
struct MinisignSignature {
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The file's BLAKE2b-512 hash, read in pieces.
[[nodiscard]] std::expected<std::array<unsigned char, 64>, std::string> blake2b_file(const std::filesystem::path& file);

// Checks the signature of a file whose hash is given against the key. The trusted
// comment on success.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                                      const MinisignSignature& signature,
                                                                      const std::array<unsigned char, 64>& file_hash);

// The version the trusted comment names ("version:1.2.3" among its tab- or
// space-separated fields), or an error when it names none.
[[nodiscard]] std::expected<std::string, std::string> trusted_comment_version(std::string_view comment);

// Strict base64 (standard alphabet, padding as needed).
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace oru::desktop
