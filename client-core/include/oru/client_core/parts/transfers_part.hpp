#pragma once

// Uploads (three at a time, cancellable by id, with progress events) and attachment
// fetches (previews with a byte limit, downloads streamed into a folder). The part owns
// the upload slots and the registry of running uploads; it reads the session's handle
// and the store, and reports progress through the event hub. Its waits run on the
// client's executor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/semaphore.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/events.hpp"
#include "oru/client_core/parts/session_part.hpp"
#include "oru/client_core/parts/store_part.hpp"
#include "oru/client_core/transfers.hpp"

namespace oru::client_core {

class TransfersPart {
public:
    // `upload_file` replaces the upload request when given (tests).
    TransfersPart(const ClientConfig& config, boost::asio::any_io_executor executor, SessionPart& session,
                  StorePart& store, EventHub& events, UploadFile upload_file);

    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> attachment_upload(
        UploadRequest request);
    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> run_upload(UploadRequest request);
    boost::asio::awaitable<base::SemaphorePermit> upload_permit() { return upload_slots_.acquire(); }
    bool cancel_upload(const std::string& id) { return !id.empty() && uploads_.cancel(id); }

    boost::asio::awaitable<std::expected<std::string, model::ClientError>> fetch_limited(std::string url,
                                                                                         Duration timeout,
                                                                                         std::uint64_t byte_limit,
                                                                                         std::string too_large);
    boost::asio::awaitable<std::expected<std::string, model::ClientError>> attachment_preview(std::string url,
                                                                                              std::uint64_t byte_limit);
    boost::asio::awaitable<std::expected<std::filesystem::path, model::ClientError>> download_attachment(
        std::string url, std::filesystem::path folder, std::string offered_name, std::uint64_t byte_limit);
    boost::asio::awaitable<std::optional<std::string>> refresh_attachment_url(RestHandle handle, std::string url);

private:
    const ClientConfig& config_;
    boost::asio::any_io_executor executor_;
    SessionPart& session_;
    StorePart& store_;
    EventHub& events_;
    UploadFile upload_file_;
    base::Semaphore upload_slots_{3};
    UploadRegistry uploads_;
};

}  // namespace oru::client_core
