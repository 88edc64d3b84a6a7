/*
 * Turns the server's URL, the signal options and the platform's details into the WebSocket URL of
 * a join or resume. The URL takes one of two forms: plain query pairs under /rtc, or a single
 * join_request parameter under /rtc/v1. For the second, the request is written as protobuf,
 * gzipped when that makes it smaller, wrapped in an outer message and turned into base64url;
 * decoding runs the same steps backwards, so both sides must agree on field numbers and alphabet.
 * Failures of these steps come back as SignalError values. The validate URL is derived from a
 * finished join URL.
 */
#include "oru/room/signal_client/join_url.hpp"

#include "oru/base/log.hpp"
#include "oru/base/percent_encoding.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <span>
#include <fstream>
#include <utility>
#include <vector>

namespace oru::room::signal_client {

SignalSdkIdentity signal_sdk_identity_default() { return SignalSdkIdentity{}; }

SignalOptions signal_sdk_options_default() { return SignalOptions{}; }

// A null `deadline` leaves `grace` as it is. With a grace of 5000 ms, 1200.3 ms left give 1201 ms
// and 8 s left give 5000 ms. Rounding up keeps a last fraction of a millisecond from turning into
// zero.
std::chrono::milliseconds cut_bound(const CutDeadline& deadline, std::chrono::milliseconds grace) {
    if (!deadline) return grace;
    // Loaded once, so that the comparison and the subtraction below work on the same instant even
    // if another thread moves the deadline.
    const auto by = deadline->load();
    const auto now = std::chrono::steady_clock::now();
    if (by <= now) return std::chrono::milliseconds(0);
    return std::min(grace, std::chrono::ceil<std::chrono::milliseconds>(by - now));
}

ClientPlatform read_client_platform() {
    // These values stand when uname fails; an empty model means that none could be read.
    ClientPlatform platform{.os = "Linux", .os_version = "Unknown", .device_model = {}};
    utsname names{};
    if (uname(&names) == 0) {
        platform.os = names.sysname;
        platform.os_version = names.release;
    }
    std::ifstream product("/sys/class/dmi/id/product_name");
    if (product) {
        std::getline(product, platform.device_model);
        // A last line without a newline sets only eof and is kept. Failure without eof is a read
        // error, and what was read up to then is dropped.
        if (!product && !product.eof()) platform.device_model.clear();
    }
    return platform;
}

namespace {

SignalError url_error(std::string text) { return SignalError{signal_error::UrlParse{std::move(text)}}; }

}  // namespace

// Asks the system for its details anew on each call; the overload below takes them as an argument,
// so its result depends on its arguments alone.
[[nodiscard]] std::expected<std::string, SignalError> signal_join_url(std::string_view server_url,
                                                                      const SignalOptions& options,
                                                                      const JoinUrlRequest& request) {
    return signal_join_url(server_url, options, request, read_client_platform());
}

[[nodiscard]] std::expected<std::string, SignalError> signal_join_url(std::string_view server_url,
                                                                      const SignalOptions& options,
                                                                      const JoinUrlRequest& request,
                                                                      const ClientPlatform& platform) {
    // A URI reference may be relative, so "example.com" parses here, as a path; the host check
    // below refuses it. "//host" passes that check and is refused for its empty scheme.
    auto parsed = boost::urls::parse_uri_reference(server_url);
    if (!parsed) return std::unexpected(url_error(parsed.error().message()));
    boost::urls::url url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(url_error("missing host or scheme"));
    // Schemes compare without regard to case, as URL parsers lower-case them.
    std::string scheme(url.scheme());
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char can hold.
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
    if (request.use_v1) {
        url.segments().push_back("v1");
        // The query is taken in its encoded form and put back through set_encoded_query, so the
        // server URL's own parameters are not escaped twice: "a=1" becomes "a=1&join_request=...".
        std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
        if (!query.empty()) query += '&';
        query += "join_request=";
        query += base::form_urlencode(encode_join_request_param(signal_join_request(options, request, platform)));
        url.set_encoded_query(query);
        return std::string(url.buffer());
    }

    const SignalSdkIdentity& sdk = options.sdk_identity;
    // The same facts go into the v1 form through signal_join_request, there as numbers and bools.
    // A change to the protocol or client_protocol value has to be made in both places. The
    // publisher offer has no pair here; only the v1 form carries it.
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
    // Unset and empty are treated alike here: neither adds a pair.
    if (sdk.other_sdks && !sdk.other_sdks->empty()) pairs.emplace_back("other_sdks", *sdk.other_sdks);
    pairs.emplace_back("capabilities", "CAP_PACKET_TRAILER,CAP_COMPRESSION_DEFLATE_RAW");
    // The sid and the reason go out only on a reconnect in this form, whereas the v1 encoder
    // writes each of them by its own presence.
    if (request.reconnect) {
        pairs.emplace_back("reconnect", "1");
        pairs.emplace_back("sid", request.participant_sid);
        if (request.reconnect_reason) pairs.emplace_back("reconnect_reason", std::to_string(*request.reconnect_reason));
    }

    std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) query += '&';
        // Key and value are encoded separately, before the joining '=' and '&' are added, since
        // values such as the device model are free text.
        query += base::form_urlencode(key);
        query += '=';
        query += base::form_urlencode(value);
    }
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

// ---- The v1 join request --------------------------------------------------------------

std::int32_t sdk_code(std::string_view sdk) {
    // Names must match exactly, case included: "js" gives 1 and "JS" gives 0. Two names may share
    // a code, as "ios" and "swift" do.
    static constexpr std::pair<std::string_view, std::int32_t> table[] = {
        {"js", 1},   {"ios", 2},       {"swift", 2},       {"android", 3},        {"flutter", 4},
        {"go", 5},   {"unity", 6},     {"reactnative", 7}, {default_sdk_name, 8}, {"python", 9},
        {"cpp", 10}, {"unityweb", 11}, {"node", 12},       {"esp32", 14},
    };
    for (const auto& [name, code] : table)
        if (name == sdk) return code;
    // Zero stands for an unlisted name; signal_join_request warns on it, so no entry in the table
    // may use it.
    return 0;
}

SignalJoinRequest signal_join_request(const SignalOptions& options, const JoinUrlRequest& request,
                                      const ClientPlatform& platform) {
    SignalJoinRequest join;
    const auto& sdk = options.sdk_identity;
    join.client_info.sdk = sdk_code(sdk.sdk);
    // An unknown name does not stop the join: the request goes out with code 0 and the name is
    // only logged.
    if (join.client_info.sdk == 0)
        base::logger("signal_client")->warn("unknown SDK name in signal options: {}", sdk.sdk);
    join.client_info.version = sdk.version.value_or("");
    join.client_info.protocol = 17;
    join.client_info.os = platform.os;
    join.client_info.os_version = platform.os_version;
    join.client_info.device_model = platform.device_model;
    join.client_info.other_sdks = sdk.other_sdks.value_or("");
    join.client_info.client_protocol = options.legacy_client_protocol ? 1 : 2;
    join.client_info.capabilities = {1, 2};
    join.connection_settings.auto_subscribe = options.auto_subscribe;
    join.connection_settings.adaptive_stream = options.adaptive_stream;
    join.publisher_offer = request.publisher_offer;
    join.reconnect = request.reconnect;
    join.reconnect_reason = request.reconnect_reason;
    join.participant_sid = request.participant_sid;
    return join;
}

// Writes the fields in rising order of number, with the tags spelled out by hand: a tag is the
// field number shifted left by three, plus the wire type, so 0x12 is field 2 with a length and
// 0x38 is field 7 as a varint. The numbers must match the cases in decode_join_request_param.
proto::Bytes encode_signal_join_request(const SignalJoinRequest& request) {
    proto::Bytes out;
    proto::encode_signal_client_info(1, request.client_info, out);
    out.push_back(0x12);
    // The length goes before the message, so it has to equal exactly the number of bytes that the
    // next call appends.
    proto::encode_varint(proto::signal_connection_settings_encoded_len(request.connection_settings), out);
    proto::encode_signal_connection_settings(request.connection_settings, out);
    if (request.publisher_offer) proto::encode_session_description(6, *request.publisher_offer, out);
    if (request.reconnect) {
        out.push_back(0x38);
        out.push_back(1);
    }
    // A reason of 0 is left out, as protobuf does with default values, so a reason set to 0 and an
    // unset one give the same bytes.
    if (request.reconnect_reason && *request.reconnect_reason != 0) {
        out.push_back(0x40);
        // int32 on the wire: negative values sign-extended to ten bytes.
        proto::encode_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(*request.reconnect_reason)), out);
    }
    if (!request.participant_sid.empty()) {
        out.push_back(0x4a);
        proto::encode_varint(request.participant_sid.size(), out);
        out.insert(out.end(), request.participant_sid.begin(), request.participant_sid.end());
    }
    return out;
}

namespace {

// One gzip stream, level 6, with the plain header (mtime 0, OS byte 255), so equal
// input gives equal output.
std::optional<proto::Bytes> gzip(const proto::Bytes& input) {
    z_stream z{};
    // 15 is the largest window, and the added 16 asks zlib for a gzip wrapper in place of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    gz_header header{};
    header.os = 255;
    // zlib keeps only the pointer, so `header` has to live until deflate has written it out.
    deflateSetHeader(&z, &header);
    // Asked for after the header is set, so that the bound covers it. The buffer has to take the
    // whole output, because deflate is called just once.
    proto::Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 32);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    std::size_t produced = z.total_out;
    deflateEnd(&z);
    // Anything but the end of the stream means that the output is incomplete. The caller then
    // sends the request uncompressed.
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<proto::Bytes> gunzip(std::span<const std::uint8_t> input) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    proto::Bytes out;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    std::uint8_t chunk[16384];
    int rc = Z_OK;
    // Z_OK means that there may be more to come. Input that is empty or cut short ends the loop
    // with Z_BUF_ERROR once no progress is possible, and so gives nullopt.
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        // A join request is small; anything this large is not one.
        if (out.size() > 1024 * 1024) rc = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// The position of a character is its six-bit value, and both directions use this one table. '-'
// and '_' take the places of '+' and '/', which have meanings of their own in a URL.
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make four characters, and a shorter rest is padded with '=': 4d 61 6e gives "TWFu",
// 4d 61 gives "TWE=" and 4d alone gives "TQ==".
std::string base64url(const proto::Bytes& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += url_alphabet[(n >> shift) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out += url_alphabet[(n >> 18) & 63];
        out += url_alphabet[(n >> 12) & 63];
        out += rest == 2 ? url_alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Takes text with or without padding. For "TQ" the values 19 and 16 make acc 1232 with 12 bits;
// shifted right by 4 that is 0x4d, and the four bits left over are filling and are dropped.
std::optional<proto::Bytes> unbase64url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    proto::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = std::strchr(url_alphabet, c);
        // strchr also finds the terminating zero of the table, so a zero byte in the text needs
        // its own test.
        if (!at || c == '\0') return std::nullopt;
        // The old high bits fall off the top of the unsigned value; at most the lowest 12 bits are
        // still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(at - url_alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// A minimal protobuf field walker for the server's reading of the join request.
struct Field {
    std::uint32_t number = 0;
    std::uint64_t varint = 0;
    // A view into the buffer given to fields_of, which must outlive the field. For a varint field
    // it stays empty, as `varint` stays 0 for a field with a length.
    std::span<const std::uint8_t> bytes;
};

// Moves `in` past the bytes it reads, low seven bits first: ac 02 is 44 + (2 << 7) = 300. Gives
// nullopt when the input ends inside a number or when a tenth byte still announces another.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        std::uint8_t b = in.front();
        in = in.subspan(1);
        value |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return value;
    }
    return std::nullopt;
}

// Keeps the fields in wire order, repeated ones included. Empty input is a valid message without
// fields; one malformed field refuses the whole input.
std::optional<std::vector<Field>> fields_of(std::span<const std::uint8_t> in) {
    std::vector<Field> fields;
    while (!in.empty()) {
        auto key = read_varint(in);
        if (!key) return std::nullopt;
        Field f;
        f.number = static_cast<std::uint32_t>(*key >> 3);
        switch (*key & 7) {
            case 0: {
                auto v = read_varint(in);
                if (!v) return std::nullopt;
                f.varint = *v;
                break;
            }
            case 2: {
                auto len = read_varint(in);
                // Tested before the cut, since subspan with a length beyond the end is undefined.
                if (!len || *len > in.size()) return std::nullopt;
                f.bytes = in.subspan(0, *len);
                in = in.subspan(*len);
                break;
            }
            // The fixed-width and group wire types are not read, so a message that uses one is
            // refused even if the field's number is unknown.
            default: return std::nullopt;
        }
        fields.push_back(f);
    }
    return fields;
}

}  // namespace

std::string encode_join_request_param(const SignalJoinRequest& request) {
    proto::Bytes plain = encode_signal_join_request(request);
    proto::Bytes wrapped;
    auto compressed = gzip(plain);
    // The gzip header and trailer make a very short request longer, so the smaller of the two
    // forms is sent. Field 1 of the wrapper is written only for the compressed one; the decoder
    // takes its absence as plain.
    const bool use_gzip = compressed && compressed->size() < plain.size();
    const proto::Bytes& payload = use_gzip ? *compressed : plain;
    if (use_gzip) {
        wrapped.push_back(0x08);
        wrapped.push_back(1);
    }
    if (!payload.empty()) {
        wrapped.push_back(0x12);
        proto::encode_varint(payload.size(), wrapped);
        wrapped.insert(wrapped.end(), payload.begin(), payload.end());
    }
    return base64url(wrapped);
}

[[nodiscard]] std::expected<SignalJoinRequest, SignalError> decode_join_request_param(std::string_view value) {
    auto refuse = [](std::string text) {
        return std::unexpected(SignalError{signal_error::UrlParse{std::move(text)}});
    };
    auto raw = unbase64url(value);
    if (!raw) return refuse("join_request is not base64url");
    auto outer = fields_of(*raw);
    if (!outer) return refuse("join_request is not a wrapped join request");
    bool compressed = false;
    std::span<const std::uint8_t> payload;
    // Both fields are collected before anything is inflated, so their order does not matter, and
    // the last one wins if a number is repeated.
    for (const auto& f : *outer) {
        if (f.number == 1) compressed = f.varint == 1;
        if (f.number == 2) payload = f.bytes;
    }
    // Declared outside the block because `payload`, and through it the fields in `inner`, point
    // into this buffer until the end of the function.
    proto::Bytes inflated;
    if (compressed) {
        auto out = gunzip(payload);
        if (!out) return refuse("join_request does not inflate");
        inflated = std::move(*out);
        payload = inflated;
    }
    // With no payload and no compression flag there are no fields, and the result is a default
    // request; with the flag set, the empty payload has already failed to inflate.
    auto inner = fields_of(payload);
    if (!inner) return refuse("join_request is not a join request");
    SignalJoinRequest join;
    for (const auto& f : *inner) {
        switch (f.number) {
            case 1: {
                auto info = proto::decode<proto::SignalClientInfo>(f.bytes);
                if (!info) return refuse(info.error().text());
                join.client_info = std::move(*info);
                break;
            }
            case 2: {
                auto settings = proto::decode<proto::SignalConnectionSettings>(f.bytes);
                if (!settings) return refuse(settings.error().text());
                join.connection_settings = *settings;
                break;
            }
            case 6: {
                auto offer = proto::decode<proto::SessionDescription>(f.bytes);
                if (!offer) return refuse(offer.error().text());
                join.publisher_offer = std::move(*offer);
                break;
            }
            case 7: join.reconnect = f.varint != 0; break;
            // The cast keeps the low 32 bits, which undoes the encoder's sign extension: ten bytes
            // for -1 give -1 again.
            case 8: join.reconnect_reason = static_cast<std::int32_t>(f.varint); break;
            case 9: join.participant_sid.assign(f.bytes.begin(), f.bytes.end()); break;
            default: break;
        }
    }
    return join;
}

// ---- Validate URL and the bearer header ---------------------------------------------

std::string signal_validate_url(std::string_view join_url) {
    auto parsed = boost::urls::parse_uri_reference(join_url);
    // There is no way to report an error here, so text that does not parse is returned unchanged.
    if (!parsed) return std::string(join_url);
    boost::urls::url url = *parsed;
    url.set_scheme(url.scheme() == "wss" ? "https" : "http");
    url.segments().push_back("validate");
    return std::string(url.buffer());
}

// Gives a verdict only. Control characters other than tab are refused, among them the CR and LF
// that would end the header line; bytes from 0x80 up pass, and so does an empty token.
[[nodiscard]] std::expected<void, SignalError> bearer_header_value(std::string_view token) {
    for (unsigned char c : token)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return std::unexpected(SignalError{signal_error::TokenFormat{}});
    return {};
}

// Does not check the token itself, so bearer_header_value has to be asked first.
HeaderList bearer_auth_header(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

}  // namespace oru::room::signal_client
