// The update route: the release offered to desktop programs. The stand-in offers
// what lies in its data folder: "updates/release.json" (the release description)
// and the files under "updates/files/"; without a description there is no update.

#include "app.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace oru::chat {
namespace {

namespace fs = std::filesystem;

fs::path updates_dir(App& app) { return fs::path(app.config.data_dir) / "updates"; }

bool plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

}  // namespace

void add_update_routes(Router& r) {
    r.add(
        "GET", "/v1/updates/{}/{}/{}/{}",
        [](RouteCtx& c) {
            std::ifstream in(updates_dir(c.app) / "release.json", std::ios::binary);
            if (!in) return no_content();
            std::ostringstream text;
            text << in.rdbuf();
            return json_reply(text.str());
        },
        false, BodyKind::none);
    r.add(
        "GET", "/v1/updates/files/{}",
        [](RouteCtx& c) {
            const std::string& name = c.params.at(0);
            const fs::path file = updates_dir(c.app) / "files" / name;
            std::error_code ec;
            if (!plain_file_name(name) || !fs::is_regular_file(file, ec)) return not_found();
            Response reply;
            reply.content_type = "application/octet-stream";
            reply.file_path = file.string();
            return reply;
        },
        false, BodyKind::none);
}

}  // namespace oru::chat
