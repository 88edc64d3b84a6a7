#pragma once

// The request of an attachment upload: the file's bytes as the raw body, streamed with
// progress, raced against the user's cancel and the end of the session.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/base/watch.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/transfers.hpp"

namespace oru::client_core {

// A content type or file name from the front end with a control character (CR, LF,
// any byte below 0x20, DEL) is refused: `Validation` on "contentType" or "filename".
[[nodiscard]] std::expected<void, model::ClientError> check_upload_texts(std::string_view content_type,
                                                                         std::string_view file_name);

// `base` (60 s) plus 1 s for every full 64 KiB of the file.
[[nodiscard]] Duration upload_time_limit(std::uint64_t total, Duration base = std::chrono::seconds(60));

// The query of "/v1/channels/{}/attachments": voiceDurationMs, voiceWaveform,
// placeholder, hdOf, each only when given; empty or beginning with "?".
[[nodiscard]] std::string attachment_upload_query(const UploadRequest& request);

// POST "{base}/v1/channels/{}/attachments{query}" with the body; the stored attachment.
// `Cancelled` once `cancel` turns true, `SignedOut` once `session_ended` changes: the
// request is dropped at that moment.
boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> upload_file(
    RestHandle handle, const UploadRequest& request, UploadBody& body, base::WatchReceiver<bool> cancel,
    base::WatchReceiver<bool> session_ended, Duration time_base = std::chrono::seconds(60));

}  // namespace oru::client_core
