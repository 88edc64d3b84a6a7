/*
 * Sets up the chat server's shared App object and finds the route for a request. The App
 * constructor creates the gateway hub and the voice registry, then lets each group of routes
 * register itself with the router. Patterns and request paths go through the same splitting, so
 * they are compared segment by segment. Sessions are looked up by the hash of their token, and the
 * helpers at the end make the hashes, tokens and codes.
 */
#include "app.hpp"
#include "audit.hpp"
#include "extras.hpp"

#include "gateway.hpp"
#include "voice_states.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace oru::chat {

// Counts from 0. A segment that is no valid id ends the request with a not-found reply by
// throwing, so handlers need no check of their own.
model::Snowflake RouteCtx::id(std::size_t n) const {
    auto v = model::parse_id_segment(params.at(n));
    if (!v) throw ReplyError{not_found()};
    return model::Snowflake{*v};
}

namespace {
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    // The `<=` keeps a trailing empty segment: "/a/" gives "a" and "", and so does not match the
    // pattern "/a". Both "/" and "" give one empty segment.
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}
}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler h, bool auth, BodyKind body,
                 std::size_t body_limit) {
    routes_.push_back(Route{std::move(method), split_path(pattern), auth, body, body_limit, std::move(h)});
}

// The first route added wins, so a literal pattern must be added before a "{}" one that fits the
// same path. A null result with `path_known` set means that the path exists only under other
// methods. `params` is written only on a match.
const Route* Router::match(std::string_view method, std::string_view path, std::vector<std::string>& params,
                           bool& path_known) const {
    auto segs = split_path(path);
    path_known = false;
    for (const auto& r : routes_) {
        if (r.pattern.size() != segs.size()) continue;
        std::vector<std::string> got;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            if (r.pattern[i] == "{}") {
                // A placeholder needs a non-empty segment. Decoding comes after the split, so an
                // encoded slash stays inside its parameter and does not start a new segment.
                if (segs[i].empty())
                    ok = false;
                else
                    got.push_back(percent_decode(segs[i]));
            } else if (r.pattern[i] != segs[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        path_known = true;
        if (r.method != method) continue;
        params = std::move(got);
        return &r;
    }
    return nullptr;
}

App::App(boost::asio::io_context& io_, ServerConfig config_, std::unique_ptr<Database> db_)
    : io(io_),
      config(std::move(config_)),
      db(std::move(db_)),
      hub(std::make_unique<GatewayHub>(*this)),
      voice(std::make_unique<VoiceRegistry>()) {
    add_auth_routes(router);
    add_user_routes(router);
    add_guild_routes(router);
    add_message_routes(router);
    add_social_routes(router);
    add_media_routes(router);
    add_update_routes(router);
    add_voice_routes(router);
    add_moderation_routes(router);
    add_poll_routes(router);
    add_admin_routes(router);
    add_language_routes(router);
    add_audit_routes(router);
    add_extra_routes(router);
    if (config.test_mode) add_control_routes(router);
    voice->first_own_connection = next_id().value;
    load_server_flags(*this);
}

// Defined here, where the hub and registry headers are included, because destroying a unique_ptr
// needs the complete type.
App::~App() = default;

std::uint64_t App::now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Ids carry their creation time; within one millisecond (or when the clock steps
// back) the next id is the previous one plus one, so ids only grow.
model::Snowflake App::next_id() {
    std::uint64_t now = now_ms();
    // A clock set before the epoch counts as 0, since the unsigned subtraction would otherwise
    // wrap to a huge value.
    std::uint64_t since = now > model::snowflake_epoch_ms ? now - model::snowflake_epoch_ms : 0;
    // The milliseconds sit above the low 22 bits. With `since` at 5 the candidate is 20971520 +
    // 4096 = 20975616, and a second call in that millisecond returns 20975617.
    std::uint64_t candidate = (since << 22) | (1u << 12);
    last_id_ = std::max(candidate, last_id_ + 1);
    return model::Snowflake{last_id_};
}

std::string App::attachments_dir() const { return (std::filesystem::path(config.data_dir) / "attachments").string(); }

// An expired session counts as none. `token_hash` may be null and is written only when a session
// is found.
std::optional<model::Snowflake> App::user_for_token(std::string_view token, std::string* token_hash) {
    if (token.empty()) return std::nullopt;
    auto h = secret_hash(token);
    auto st = db->prepare("SELECT user_id FROM sessions WHERE token_hash = ?1 AND expires_at > ?2");
    st.bind(1, h).bind(2, now_ms());
    if (!st.step()) return std::nullopt;
    if (token_hash) *token_hash = h;
    return model::Snowflake{st.u64(0)};
}

std::string secret_hash(std::string_view secret) {
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       nullptr, 0);
    // 32 bytes make 64 hex digits, plus the terminating zero.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, out.data(), out.size());
    return std::string(hex);
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // The encoded length includes the terminating zero, which the resize below drops: 32 bytes
    // need 44 characters here and leave a token of 43.
    std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string random_code() {
    auto n = randombytes_uniform(1000000);
    std::string s = std::to_string(n);
    // Pads to six digits, so 42 becomes "000042"; the bound of 1000000 keeps the number from being
    // longer than that.
    return std::string(6 - s.size(), '0') + s;
}

}  // namespace oru::chat
