#include "oru/room/signal_client/join_url.hpp"

#include "oru/base/percent_encoding.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <utility>
#include <vector>

namespace oru::room::signal_client {

SignalSdkIdentity signal_sdk_identity_default() { return SignalSdkIdentity{}; }

ClientPlatform read_client_platform() {
    ClientPlatform platform{.os = "Linux", .os_version = "Unknown", .device_model = {}};
    utsname names{};
    if (uname(&names) == 0) {
        platform.os = names.sysname;
        platform.os_version = names.release;
    }
    std::ifstream product("/sys/class/dmi/id/product_name");
    if (product) {
        std::getline(product, platform.device_model);
        if (!product && !product.eof()) platform.device_model.clear();
    }
    return platform;
}

namespace {

SignalError url_error(std::string text) { return SignalError{signal_error::UrlParse{std::move(text)}}; }

}  // namespace

std::expected<std::string, SignalError> signal_join_url(std::string_view server_url, const SignalOptions& options,
                                                        const JoinUrlRequest& request) {
    return signal_join_url(server_url, options, request, read_client_platform());
}

std::expected<std::string, SignalError> signal_join_url(std::string_view server_url, const SignalOptions& options,
                                                        const JoinUrlRequest& request, const ClientPlatform& platform) {
    auto parsed = boost::urls::parse_uri_reference(server_url);
    if (!parsed) return std::unexpected(url_error(parsed.error().message()));
    boost::urls::url url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(url_error("missing host or scheme"));
    // Schemes compare without regard to case, as URL parsers lower-case them.
    std::string scheme(url.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https" || scheme == "wss") {
        url.set_scheme("wss");
    } else if (scheme == "http" || scheme == "ws") {
        url.set_scheme("ws");
    } else {
        return std::unexpected(url_error(fmt::format("unsupported scheme: {}", scheme)));
    }
    // "https://host" and "https://host/" both end up with the path /rtc.
    if (url.encoded_path() == "/") url.set_encoded_path("");
    url.segments().push_back("rtc");

    const SignalSdkIdentity& sdk = options.sdk_identity;
    std::vector<std::pair<std::string_view, std::string>> pairs{
        {"sdk", sdk.sdk},
        {"os", platform.os},
        {"os_version", platform.os_version},
        {"device_model", platform.device_model},
        {"protocol", "17"},
        {"client_protocol", options.legacy_client_protocol ? "1" : "2"},
        {"auto_subscribe", options.auto_subscribe ? "1" : "0"},
        {"adaptive_stream", options.adaptive_stream ? "1" : "0"},
    };
    if (sdk.version) pairs.emplace_back("version", *sdk.version);
    if (sdk.other_sdks && !sdk.other_sdks->empty()) pairs.emplace_back("other_sdks", *sdk.other_sdks);
    pairs.emplace_back("capabilities", "CAP_PACKET_TRAILER,CAP_COMPRESSION_DEFLATE_RAW");
    if (request.reconnect) {
        pairs.emplace_back("reconnect", "1");
        pairs.emplace_back("sid", request.participant_sid);
        if (request.reconnect_reason) pairs.emplace_back("reconnect_reason", std::to_string(*request.reconnect_reason));
    }

    std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) query += '&';
        query += base::form_urlencode(key);
        query += '=';
        query += base::form_urlencode(value);
    }
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

}  // namespace oru::room::signal_client
