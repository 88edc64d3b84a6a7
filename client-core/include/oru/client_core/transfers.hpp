#pragma once

// Uploads (three at a time, cancellable by id, with progress events) and attachment
// fetches (with a time and a byte limit; downloads stream into the target folder).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/watch.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/server_urls.hpp"
#include "oru/model/message/message.hpp"

namespace oru::client_core {

class Client;

// Uploads known by id, so that a cancel reaches them wherever they wait.
class UploadRegistry {
public:
    static constexpr auto forget_after = std::chrono::seconds(60);

    class Guard {
    public:
        Guard(UploadRegistry* registry, std::optional<std::string> id, base::WatchReceiver<bool> cancel)
            : registry_(registry), id_(std::move(id)), cancel_(std::move(cancel)) {}
        Guard(Guard&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)),
              id_(std::move(other.id_)),
              cancel_(std::move(other.cancel_)) {}
        Guard(const Guard&) = delete;
        ~Guard();
        base::WatchReceiver<bool>& cancel() { return cancel_; }
        bool cancelled() const { return cancel_.borrow(); }

    private:
        UploadRegistry* registry_;
        std::optional<std::string> id_;
        base::WatchReceiver<bool> cancel_;
    };

    explicit UploadRegistry(std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now)
        : now_(std::move(now)) {}

    Guard register_upload(const std::string& id);
    // True when a running upload holds the id; a cancel before the upload registers is kept.
    bool cancel(const std::string& id);
    std::size_t size() const;

private:
    struct Entry {
        base::WatchSender<bool> cancel{false};
        std::chrono::steady_clock::time_point created;
        std::size_t holders = 0;
    };
    void drop_forgotten();
    void unregister(const std::string& id);

    std::function<std::chrono::steady_clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// A ThumbHash placeholder in base64url: 1 to 64 bytes once decoded.
[[nodiscard]] bool is_thumbhash_placeholder(std::string_view text);

struct UploadRequest {
    model::Snowflake channel_id;
    std::string file_name;
    std::string content_type;
    std::string data;
    std::string upload_id;
    std::optional<std::string> placeholder;
    std::optional<model::Snowflake> hd_of;
    std::optional<std::pair<std::uint32_t, std::string>> voice;  // duration in ms, waveform
};

// The body of an upload in chunks of at most 64 KiB, reporting progress about every
// hundredth of the file, and failing with "upload cancelled" once the cancel flag is set.
class UploadBody {
public:
    static constexpr std::size_t chunk_size = 65536;
    UploadBody(const std::string& data, std::function<bool()> cancelled,
               std::function<void(std::uint64_t sent, std::uint64_t total)> progress);
    [[nodiscard]] std::expected<std::string, model::ClientError> next();
    std::uint64_t step() const { return step_; }

private:
    const std::string& data_;
    std::function<bool()> cancelled_;
    std::function<void(std::uint64_t, std::uint64_t)> progress_;
    std::uint64_t sent_ = 0;
    std::uint64_t last_reported_ = 0;
    std::uint64_t step_;
};

// The upload request (`upload_file` unless a test puts another in): the handle, the
// request, its body, the upload's cancel flag and the session-ended flag.
using UploadFile = std::function<boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>>(
    RestHandle handle, const UploadRequest& request, UploadBody& body, base::WatchReceiver<bool> cancel,
    base::WatchReceiver<bool> session_ended)>;

// The attachment id in an address ".../v1/attachments/{id}[/ or ?]...".
[[nodiscard]] std::optional<model::Snowflake> attachment_id_of(std::string_view address);

}  // namespace oru::client_core
