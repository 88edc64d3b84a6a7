/*
 * Turns a proxy setting into what a CONNECT tunnel needs, working only on strings and doing no
 * network I/O. The environment lookup picks the proxy URL by websocket scheme; planning splits
 * that URL into an address to dial, a tunnel target and optional credentials, and the request text
 * is built from that plan. A caller appends reply bytes until the header is complete and then asks
 * for the verdict. No state is kept between calls.
 */
#include "oru/net/proxy.hpp"

#include "oru/base/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace oru::net {

std::optional<std::string> proxy_for_scheme(std::string_view scheme, const EnvLookup& env) {
    const bool secure = scheme == "wss";
    // The lower-case name is tried only when the upper-case one is absent. An empty HTTPS_PROXY
    // therefore ends the lookup with no proxy, even if https_proxy is set.
    auto value = env(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
    if (!value) value = env(secure ? "https_proxy" : "http_proxy");
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string base64_standard(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or above would sign-extend and
        // overwrite the bits of its neighbours.
        std::uint32_t n =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes remain, and the missing ones count as zero bits. "M" (0x4D) gives
        // indexes 19 and 16, so the output is "TQ==".
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

[[nodiscard]] std::expected<ProxyPlan, std::string> plan_proxy(std::string_view proxy_url, std::string_view target_host,
                                                               std::uint16_t target_port) {
    auto parsed = boost::urls::parse_uri(proxy_url);
    if (!parsed) return std::unexpected(fmt::format("Invalid proxy URL: {}", parsed.error().message()));
    if (target_host.empty()) return std::unexpected(std::string("Target URL has no host"));
    // Port 0 is how a caller says that it has no usable port.
    if (target_port == 0) return std::unexpected(std::string("Target URL has no port and no default for scheme"));
    const auto& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty())
        return std::unexpected(std::string("Proxy URL has no host"));
    ProxyPlan plan;
    plan.proxy_host = url.host_address();
    if (url.has_port()) {
        plan.proxy_port = url.port_number();
    } else if (url.scheme() == "https") {
        plan.proxy_port = 443;
    } else {
        plan.proxy_port = 80;
    }
    plan.tunnel_target = fmt::format("{}:{}", target_host, target_port);
    if (url.has_password()) {
        // The credentials go as the URL keeps them (percent-encoding included).
        plan.authorization =
            "Basic " + base64_standard(fmt::format("{}:{}", url.encoded_user(), url.encoded_password()));
    }
    boost::urls::url for_log(url);
    for_log.remove_userinfo();
    for_log.remove_query();
    for_log.remove_fragment();
    plan.url_for_log = std::string(for_log.buffer());
    return plan;
}

std::string proxy_connect_request(const ProxyPlan& plan) {
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", plan.tunnel_target);
    if (plan.authorization) request += fmt::format("Proxy-Authorization: {}\r\n", *plan.authorization);
    request += "\r\n";
    return request;
}

// The whole reply is searched each time, since the blank line may be split across two reads.
bool proxy_reply_complete(std::string_view reply) { return reply.find("\r\n\r\n") != std::string_view::npos; }

[[nodiscard]] std::expected<void, std::string> proxy_reply_verdict(std::string_view reply) {
    std::string text = base::utf8_lossy(reply);
    std::string_view line(text);
    // With no newline, find returns npos and the whole text is taken as the status line.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("200") != std::string_view::npos) return {};
    return std::unexpected(fmt::format("Proxy connection failed: {}", line));
}

}  // namespace oru::net
