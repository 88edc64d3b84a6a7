// Profile pictures and guild images: uploaded as raw bytes, kept under the data
// folder by content hash, served without a token at "/v1/media/{kind}/{id}/{hash}".

#include "extras.hpp"
#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/voice/grants.hpp"

#include <sodium.h>

#include <filesystem>

namespace oru::chat {

// Declared outside the anonymous namespace because it is defined elsewhere; inside it, this would
// name a different, file-local function.
std::vector<model::Snowflake> people_who_see(App& app, model::Snowflake user);

namespace {

// 8388608 bytes, handed to the router as the body limit of the three upload routes.
constexpr std::size_t max_image = 8 * 1024 * 1024;

// An exact, case-sensitive match, so a type with parameters after it is refused. Used for uploads
// and again when a stored type is read back.
bool is_image_type(std::string_view type) {
    return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// Kind "icons" and owner 42 give media/icons/42 under the data folder. The kind goes into the path
// as it is, so callers must pass a literal or a name they have checked.
std::filesystem::path media_dir(App& app, std::string_view kind, model::Snowflake owner) {
    return std::filesystem::path(app.config.data_dir) / "media" / std::string(kind) / std::to_string(owner.value);
}

// The slot is a reference into the user, so save_user stores the change. keep_image throws on a
// bad upload, which leaves the record untouched and sends no event. Removing clears only the hash
// in the record, not the file.
Response user_image(RouteCtx& c, bool banner, bool remove) {
    auto user = require_user(c.app, c.user_id);
    auto& slot = banner ? user.banner : user.avatar;
    if (remove)
        slot.reset();
    else
        slot = keep_image(c.app, c.req, banner ? "banners" : "avatars", c.user_id);
    save_user(c.app, user);
    auto text = json::to_text(user);
    c.app.hub->dispatch(people_who_see(c.app, c.user_id), "userUpdate", text);
    return json_reply(text);
}

Response guild_image(RouteCtx& c, bool banner, bool remove) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    // Checked before keep_image, so a member without the permission can't put a file in the
    // guild's folder.
    require(view, model::Permission::MANAGE_GUILD);
    auto& slot = banner ? view.guild.banner : view.guild.icon;
    if (remove)
        slot.reset();
    else
        slot = keep_image(c.app, c.req, banner ? "guild-banners" : "icons", view.guild.id);
    save_guild(c.app, view.guild);
    auto text = json::to_text(view.guild);
    c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildUpdate", text);
    return json_reply(text);
}

// The user's own avatar or banner inside one guild.
Response member_image(RouteCtx& c, bool banner, bool remove) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    // The hash is stored in this guild's member record, while the file lies in the user's folder,
    // where the same picture used in several guilds shares one file.
    auto& slot = banner ? view.member.banner : view.member.avatar;
    if (remove)
        slot.reset();
    else
        slot = keep_image(c.app, c.req, banner ? "member-banners" : "member-avatars", c.user_id);
    save_member(c.app, view.member);
    auto text = json::to_text(view.member);
    c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberUpdate", text);
    return json_reply(text);
}

// Matches what keep_image returns: 8 bytes as 16 lower-case hex digits. As the hash comes from the
// URL and becomes a file name, this also keeps slashes and dots out of the path.
bool is_hash(std::string_view h) {
    return h.size() == 16 && std::all_of(h.begin(), h.end(),
                                         [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

Response serve_media(RouteCtx& c, const std::string& kind, model::Snowflake owner, const std::string& hash) {
    if (!is_hash(hash)) return not_found();
    auto file = media_dir(c.app, kind, owner) / hash;
    if (!std::filesystem::exists(file)) return not_found();
    Response res;
    res.file_path = file.string();
    // Stays in force when the ".type" file is missing or holds something other than an accepted
    // image type.
    res.content_type = "application/octet-stream";
    if (std::FILE* t = std::fopen((file.string() + ".type").c_str(), "rb")) {
        char buf[64];
        auto n = std::fread(buf, 1, sizeof buf, t);
        std::fclose(t);
        // fread adds no terminating zero, so the string is built from the count it returned.
        std::string type(buf, n);
        if (is_image_type(type)) res.content_type = type;
    }
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A year of caching works because the name comes from the content: a new picture gets a new
    // address, and an old address never changes its bytes.
    res.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    return res;
}

}  // namespace

// Keeps the uploaded body as the owner's image of this kind; its hash names it.
std::string keep_image(App& app, const Request& req, std::string_view kind, model::Snowflake owner) {
    // Thrown rather than returned, since the return value is the hash; both checks run before
    // anything is written.
    if (!is_image_type(req.content_type)) throw ReplyError{bad_request("image", "not a PNG, JPEG, GIF or WebP image")};
    if (req.body_size == 0) throw ReplyError{bad_request("image", "empty image")};
    crypto_generichash_state state;
    // No key, so equal bytes give the same name for every owner. The 8 has to agree with the
    // digest size passed to the final call.
    crypto_generichash_init(&state, nullptr, 0, 8);
    std::FILE* f = std::fopen(req.body_file.c_str(), "rb");
    if (!f) throw DbError{"upload file vanished"};
    // Hashing in 64 KiB pieces keeps a large upload out of memory.
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) crypto_generichash_update(&state, buf, n);
    std::fclose(f);
    unsigned char digest[8];
    crypto_generichash_final(&state, digest, sizeof digest);
    // Two digits for each of the 8 bytes, plus the terminating zero that sodium_bin2hex writes.
    char hex[17];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    auto dir = media_dir(app, kind, owner);
    std::filesystem::create_directories(dir);
    std::error_code ec;
    // Moves the upload instead of copying it, so the body file is gone afterwards. A rename can't
    // cross file systems, so uploads and the data folder must share one. The error_code overload
    // lets a failure leave as DbError.
    std::filesystem::rename(req.body_file, dir / hex, ec);
    if (ec) throw DbError{"cannot keep the image: " + ec.message()};
    std::filesystem::path type_file = dir / (std::string(hex) + ".type");
    std::FILE* t = std::fopen(type_file.c_str(), "wb");
    // Failing to write the type isn't an error: the image is kept, and serve_media falls back to
    // its default type.
    if (t) {
        std::fwrite(req.content_type.data(), 1, req.content_type.size(), t);
        std::fclose(t);
    }
    return hex;
}

void add_media_routes(Router& r) {
    // One pass registers the avatar or icon routes, the other the banner routes. The handlers
    // capture the flag by value because they outlive the loop.
    for (bool banner : {false, true}) {
        std::string path = banner ? "/v1/users/@me/banner" : "/v1/users/@me/avatar";
        r.add(
            "PUT", path, [banner](RouteCtx& c) { return user_image(c, banner, false); }, true, BodyKind::upload,
            max_image);
        r.add(
            "DELETE", path, [banner](RouteCtx& c) { return user_image(c, banner, true); }, true, BodyKind::none);
        std::string gpath = banner ? "/v1/guilds/{}/banner" : "/v1/guilds/{}/icon";
        r.add(
            "PUT", gpath, [banner](RouteCtx& c) { return guild_image(c, banner, false); }, true, BodyKind::upload,
            max_image);
        r.add(
            "DELETE", gpath, [banner](RouteCtx& c) { return guild_image(c, banner, true); }, true, BodyKind::none);
        std::string mpath = banner ? "/v1/guilds/{}/members/@me/banner" : "/v1/guilds/{}/members/@me/avatar";
        r.add(
            "PUT", mpath, [banner](RouteCtx& c) { return member_image(c, banner, false); }, true, BodyKind::upload,
            max_image);
        r.add(
            "DELETE", mpath, [banner](RouteCtx& c) { return member_image(c, banner, true); }, true, BodyKind::none);
    }
    r.add(
        "GET", "/v1/media/{}/{}/{}",
        [](RouteCtx& c) {
            const auto& kind = c.params.at(0);
            // This list keeps arbitrary folder names out of media_dir; member pictures are left to
            // the longer route below.
            if (kind != "avatars" && kind != "banners" && kind != "icons" && kind != "guild-banners" &&
                kind != "webhook-avatars" && kind != "emojis")
                return not_found();
            return serve_media(c, kind, c.id(1), c.params.at(2));
        },
        false, BodyKind::none);
    // A member's own pictures are addressed by guild and user; they are kept by user.
    r.add(
        "GET", "/v1/media/{}/{}/{}/{}",
        [](RouteCtx& c) {
            const auto& kind = c.params.at(0);
            if (kind != "member-avatars" && kind != "member-banners") return not_found();
            (void)c.id(1);
            // For member-avatars/7/42/{hash} the file is looked up under user 42; guild 7 plays no
            // part in the path.
            return serve_media(c, kind, c.id(2), c.params.at(3));
        },
        false, BodyKind::none);
}

}  // namespace oru::chat
