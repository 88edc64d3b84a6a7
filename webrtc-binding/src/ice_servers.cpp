#include "oru/webrtc_binding/ice_servers.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace oru::webrtc_binding {

std::size_t BoundedIceServers::urls() const {
    std::size_t n = 0;
    for (const auto& server : servers) n += server.urls.size();
    return n;
}

bool BoundedIceServers::cut() const { return servers.size() < listed || urls() < listed_urls; }

std::string BoundedIceServers::cut_text(std::string_view lister, std::string_view kind) const {
    return fmt::format("{} {} {} servers with {} addresses ({} over their own bounds); {} with {} are used", lister,
                       listed, kind, listed_urls, oversized, servers.size(), urls());
}

namespace {

bool within_its_bounds(const IceServer& server) {
    if (server.urls.size() > kMaxUrlsPerIceServer) return false;
    if (server.username.size() > kMaxIceServerTextBytes || server.password.size() > kMaxIceServerTextBytes)
        return false;
    return std::ranges::all_of(server.urls, [](const auto& url) { return url.size() <= kMaxIceServerTextBytes; });
}

}  // namespace

BoundedIceServers bounded_ice_servers(std::vector<IceServer> servers, std::size_t most_servers) {
    BoundedIceServers out;
    out.listed = servers.size();
    const auto most = std::min(most_servers, kMaxIceServerUrls);
    std::size_t urls = 0;
    for (auto& server : servers) {
        out.listed_urls += server.urls.size();
        if (!within_its_bounds(server)) {
            ++out.oversized;
            continue;
        }
        if (out.servers.size() >= most || urls >= kMaxIceServerUrls) continue;
        if (server.urls.size() > kMaxIceServerUrls - urls) server.urls.resize(kMaxIceServerUrls - urls);
        urls += server.urls.size();
        out.servers.push_back(std::move(server));
    }
    return out;
}

}  // namespace oru::webrtc_binding
