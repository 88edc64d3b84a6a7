// The attachment upload request.

#include "oru/client_core/uploads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/percent_encoding.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/codec/message/message.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// The bytes are read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 letters would
// be negative and count as control characters.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Finishes when the flag is true, even if it was so before the wait. It must not finish merely
// because the sender is gone, since upload_file takes its end for a cancel; an upload registered
// without an id has just such a receiver.
asio::awaitable<void> until_true(base::WatchReceiver<bool> flag) {
    for (;;) {
        // Marks the value as seen, so that the wait below wakes for a later one and not for this
        // one again.
        if (flag.borrow_and_update()) co_return;
        auto changed = co_await flag.changed();
        if (!changed) {
            // The sender is gone: the flag never turns, so this wait never ends.
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                              boost::asio::steady_timer::time_point::max());
            (void)co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return;
        }
    }
}

asio::awaitable<void> until_changed(base::WatchReceiver<bool> flag) {
    // Catches a change made before this wait began. The value does not matter here, unlike in
    // until_true.
    if (flag.has_changed()) co_return;
    // A sender that goes away ends the session as surely as a change does.
    (void)co_await flag.changed();
}

}  // namespace

// The content type goes into a header as it stands, where a line break would begin another header.
// The error names the field at fault.
[[nodiscard]] std::expected<void, m::ClientError> check_upload_texts(std::string_view content_type,
                                                                     std::string_view file_name) {
    if (has_control_character(content_type))
        return std::unexpected(field_error("contentType", "must not contain control characters"));
    if (has_control_character(file_name))
        return std::unexpected(field_error("filename", "must not contain control characters"));
    return {};
}

// Adds one second for each full 65536 bytes: 10 MiB gets 160 seconds on top of the base, and a
// smaller file than 65536 bytes gets none.
Duration upload_time_limit(std::uint64_t total, Duration base) { return base + std::chrono::seconds(total / 65536); }

// Gives an empty string when there is nothing to add, so the result can be appended to the path
// directly. A placeholder "A" with hdOf 7 gives "?placeholder=A&hdOf=7". Free text is
// percent-encoded, because an ampersand in it would start a new parameter.
std::string attachment_upload_query(const UploadRequest& request) {
    std::string query;
    auto add = [&](std::string_view name, std::string_view value) {
        query += query.empty() ? '?' : '&';
        query.append(name).append("=").append(value);
    };
    if (request.voice) {
        add("voiceDurationMs", std::to_string(request.voice->first));
        add("voiceWaveform", base::encode_path_segment(request.voice->second));
    }
    if (request.placeholder) add("placeholder", base::encode_path_segment(*request.placeholder));
    if (request.hd_of) add("hdOf", std::to_string(request.hd_of->value));
    return query;
}

// Checks, builds the request, then races it against a cancel and the end of the session. The
// request and the body are held by reference, so both must outlive the returned awaitable.
asio::awaitable<std::expected<m::Attachment, m::ClientError>> upload_file(
    RestHandle handle, const UploadRequest& request, UploadBody& body, base::WatchReceiver<bool> cancel,
    base::WatchReceiver<bool> session_ended, Duration time_base) {
    using namespace asio::experimental::awaitable_operators;
    if (auto checked = check_upload_texts(request.content_type, request.file_name); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // Nothing is sent for an upload that is already cancelled or signed out. The session needs
    // this look at its value, because until_changed notices changes and would miss an end the
    // receiver has already seen.
    if (cancel.borrow()) co_return std::unexpected(m::ClientError::cancelled());
    if (session_ended.borrow()) co_return std::unexpected(m::ClientError::signed_out());
    HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = fmt::format("{}/v1/channels/{}/attachments{}", handle.base_url, request.channel_id.value,
                                   attachment_upload_query(request));
    http_request.headers.push_back({"content-type", request.content_type});
    http_request.headers.push_back({"x-filename", base::encode_path_segment(request.file_name)});
    if (handle.token) http_request.headers.push_back({"authorization", "Bearer " + *handle.token});
    // The length comes from the request and the bytes from the body, so both must describe the
    // same data.
    http_request.body_length = request.data.size();  // sent as Content-Length
    http_request.body_source = [&body] { return body.next(); };
    http_request.timeout = upload_time_limit(request.data.size(), time_base);
    // The first to finish decides and the other two are stopped. The index follows the order
    // written here: 0 the reply, 1 the cancel, 2 the session's end; reordering the operands would
    // change what the checks below mean.
    auto sent = co_await (handle.http->send(std::move(http_request)) || until_true(std::move(cancel)) ||
                          until_changed(std::move(session_ended)));
    if (sent.index() == 1) co_return std::unexpected(m::ClientError::cancelled());
    if (sent.index() == 2) co_return std::unexpected(m::ClientError::signed_out());
    auto& response = std::get<0>(sent);
    // No reply came at all, for instance when the body stopped with an error; a reply with a
    // status outside 200 to 299 is turned into an API error next.
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(api_error_from_reply(response->status, response->body));
    co_return read_reply<m::Attachment>(response->body);
}

}  // namespace oru::client_core
