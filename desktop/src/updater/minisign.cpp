/*
 * Reads minisign public keys and signatures, hashes a file and checks that the one signed the
 * other. Parsing goes from text to lines to base64 to fixed byte offsets, and every failure comes
 * back as a short message in the unexpected value. The parsers check only shape; verify_minisign
 * does the cryptography on the hash from blake2b_file and hands out the trusted comment after both
 * signatures hold. The version should be read by trusted_comment_version from that returned
 * comment, since the one inside a parsed signature is still unproven.
 */
#include "oru/desktop/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace oru::desktop {
namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The views point into `text`, so the string behind it must outlive them; both parsers keep `file`
// as a local for this. A final newline adds no empty line: "a\n" gives one line, "a\n\n" gives
// two.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// A file's text given directly, or as base64 of the file.
std::string file_text(std::string_view text) {
    const auto t = trim_blanks(text);
    if (t.starts_with("untrusted comment:")) return std::string(t);
    // Plain minisign text cannot pass as base64, because its first line holds a space and a colon.
    // Text that is neither form is returned trimmed, which lets a bare key line through to
    // parse_minisign_key.
    if (auto decoded = base64_decode(t); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
    return std::string(t);
}

bool ensure_sodium() {
    // The static runs sodium_init once, even with several threads arriving together. It returns 1
    // when the library was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text) {
    ensure_sodium();
    // Room for the largest result: 56 characters decode to 42 bytes, and this reserves 45. The
    // true length replaces it below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium stops at the first character it cannot use and still reports
    // success, so the text counts as base64 only if `end` reached its last character.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("not base64");
    out.resize(len);
    return out;
}

[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
    const std::string file = file_text(text);
    auto lines = lines_of(file);
    std::string_view key_line;
    // With two or more lines the key is the second, and lines after it are ignored; a single line
    // is taken as the key itself.
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:"))
        key_line = trim_blanks(lines[1]);
    else if (lines.size() == 1)
        key_line = trim_blanks(lines[0]);
    else
        return std::unexpected("not a public key");
    auto raw = base64_decode(key_line);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact size is what makes the
    // fixed offsets of the copies below valid.
    if (!raw || raw->size() != 42) return std::unexpected("not a public key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("not an Ed25519 public key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    const std::string file = file_text(text);
    auto lines = lines_of(file);
    // Exactly: the unsigned comment, the signature, the trusted comment, the global signature.
    while (!lines.empty() && trim_blanks(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return std::unexpected("malformed signature");
    constexpr std::string_view trusted = "trusted comment: ";
    if (!lines[2].starts_with(trusted)) return std::unexpected("malformed signature: no trusted comment");
    auto sig = base64_decode(trim_blanks(lines[1]));
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. Which algorithm it is gets
    // decided in verify_minisign, not here.
    if (!sig || sig->size() != 74) return std::unexpected("malformed signature");
    auto global = base64_decode(trim_blanks(lines[3]));
    if (!global || global->size() != 64) return std::unexpected("malformed signature: no global signature");
    MinisignSignature s;
    std::memcpy(s.algorithm.data(), sig->data(), 2);
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    // The comment is not trimmed: the global signature covers its exact bytes, so a blank dropped
    // here would make a good signature fail.
    s.trusted_comment = std::string(lines[2].substr(trusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

[[nodiscard]] std::expected<std::array<unsigned char, 64>, std::string> blake2b_file(
    const std::filesystem::path& file) {
    ensure_sodium();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("the downloaded file cannot be read");
    crypto_generichash_state state;
    // Unkeyed, with a 64-byte result; the length given here has to match the one passed to the
    // final call.
    crypto_generichash_init(&state, nullptr, 0, 64);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail bit as well as end of file, yet
        // its bytes still count. The loop therefore hashes whatever gcount reports, and only bad()
        // afterwards means a real read error.
        const auto n = in.gcount();
        if (n > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(n));
    }
    if (in.bad()) return std::unexpected("the downloaded file cannot be read");
    std::array<unsigned char, 64> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

[[nodiscard]] std::expected<std::string, std::string> verify_minisign(const MinisignKey& key,
                                                                      const MinisignSignature& s,
                                                                      const std::array<unsigned char, 64>& file_hash) {
    ensure_sodium();
    // Only the prehashed form: the legacy form signs the whole file in memory.
    if (s.algorithm[0] != 'E' || s.algorithm[1] != 'D') return std::unexpected("unsupported signature algorithm");
    // The id is just a label that gives a clearer message than a failed signature would; the proof
    // is in the two checks that follow.
    if (s.key_id != key.key_id) return std::unexpected("the release was signed with another key");
    if (crypto_sign_verify_detached(s.signature.data(), file_hash.data(), file_hash.size(), key.public_key.data()) != 0)
        return std::unexpected("the signature does not match the file");
    // The global signature covers the 64 signature bytes followed by the comment, which ties this
    // comment to this file. Without it, a comment from another release could be put beside a valid
    // file signature.
    std::string signed_comment(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
    signed_comment += s.trusted_comment;
    if (crypto_sign_verify_detached(s.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.public_key.data()) != 0)
        return std::unexpected("the trusted comment's signature does not match");
    return s.trusted_comment;
}

// Looks for one field among those separated by blanks: "timestamp:5 version:1.4.0" gives "1.4.0".
// Two version fields are refused rather than one being picked, and so is an empty one.
[[nodiscard]] std::expected<std::string, std::string> trusted_comment_version(std::string_view comment) {
    std::optional<std::string> found;
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        const auto field = comment.substr(0, end);
        if (field.starts_with("version:")) {
            if (found) return std::unexpected("the signature names two versions");
            found = std::string(field.substr(8));
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    if (!found || found->empty()) return std::unexpected("the signature names no version");
    return *found;
}

}  // namespace oru::desktop
