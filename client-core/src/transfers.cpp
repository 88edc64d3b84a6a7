// Uploads and attachment fetches.

#include "oru/client_core/transfers.hpp"
#include "oru/base/task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/client_core/uploads.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

UploadRegistry::Guard::~Guard() {
    if (registry_ && id_) registry_->unregister(*id_);
}

// Expects the mutex to be held. An entry without holders comes from a cancel whose upload has not
// registered; it is kept for a limited time.
void UploadRegistry::drop_forgotten() {
    const auto now = now_();
    std::erase_if(entries_,
                  [&](const auto& kv) { return kv.second.holders == 0 && now - kv.second.created >= forget_after; });
}

// An upload may register after its cancel: it then joins the entry that cancel left and finds the
// flag already true. Uploads sharing an id share one flag. Without an id nothing is stored, and
// the receiver's sender is gone on return, so that upload cannot be cancelled here.
UploadRegistry::Guard UploadRegistry::register_upload(const std::string& id) {
    if (id.empty()) {
        base::WatchSender<bool> nobody(false);
        return Guard(this, std::nullopt, nobody.subscribe());
    }
    std::lock_guard lock(mutex_);
    drop_forgotten();
    auto [it, fresh] = entries_.try_emplace(id);
    if (fresh) it->second.created = now_();
    ++it->second.holders;
    return Guard(this, id, it->second.cancel.subscribe());
}

// Returns whether an upload holds the id now. On false the word is still kept for one that
// registers soon.
bool UploadRegistry::cancel(const std::string& id) {
    if (id.empty()) return false;
    std::lock_guard lock(mutex_);
    drop_forgotten();
    auto [it, fresh] = entries_.try_emplace(id);
    if (fresh) it->second.created = now_();
    it->second.cancel.send(true);
    return it->second.holders > 0;
}

void UploadRegistry::unregister(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The last holder takes the entry along, so an old cancel does not stop a later upload with
    // the same id.
    if (it->second.holders <= 1)
        entries_.erase(it);
    else
        --it->second.holders;
}

std::size_t UploadRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Accepts URL-safe base64, padded or not, that decodes to 1 to 64 bytes.
bool is_thumbhash_placeholder(std::string_view text) {
    std::size_t padding = 0;
    while (!text.empty() && text.back() == '=') {
        ++padding;
        text.remove_suffix(1);
    }
    if (padding > 2) return false;
    if (padding > 0 && (text.size() + padding) % 4 != 0) return false;
    // One leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return false;
    for (char c : text) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    // Four characters give three bytes, and a rest of two or three gives one or two: 27 characters
    // make 6 * 3 + 2 = 20 bytes.
    const std::size_t bytes = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
    return bytes >= 1 && bytes <= 64;
}

UploadBody::UploadBody(const std::string& data, std::function<bool()> cancelled,
                       std::function<void(std::uint64_t, std::uint64_t)> progress)
    : data_(data),
      cancelled_(std::move(cancelled)),
      progress_(std::move(progress)),
      step_(std::max<std::uint64_t>(data.size() / 100, 1)) {}

// Hands out the next piece; an empty string means the end, and a cancel ends the body with an
// error.
std::expected<std::string, m::ClientError> UploadBody::next() {
    if (sent_ >= data_.size()) return std::string();
    if (cancelled_()) return std::unexpected(m::ClientError::network("upload cancelled"));
    const std::size_t n = std::min<std::size_t>(chunk_size, data_.size() - sent_);
    std::string chunk = data_.substr(static_cast<std::size_t>(sent_), n);
    sent_ += n;
    // Progress is told about once per hundredth and at the end. For 100000 bytes the step is 1000,
    // so pieces of 400 first report at 1200. The second look at the flag keeps progress from
    // following a cancel that came meanwhile.
    if (!cancelled_() && (sent_ == data_.size() || sent_ >= last_reported_ + step_)) {
        last_reported_ = sent_;
        progress_(sent_, data_.size());
    }
    return chunk;
}

// Takes the digits after the marker up to the next slash or question mark:
// "/v1/attachments/42/cat.png" gives 42.
std::optional<m::Snowflake> attachment_id_of(std::string_view address) {
    constexpr std::string_view marker = "/v1/attachments/";
    const auto p = address.find(marker);
    if (p == std::string_view::npos) return std::nullopt;
    auto rest = address.substr(p + marker.size());
    rest = rest.substr(0, rest.find_first_of("/?"));
    if (rest.empty() || rest.size() > 20 || rest.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Twenty digits can still exceed 64 bits, and stoull then throws.
    try {
        return m::Snowflake{std::stoull(std::string(rest))};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace oru::client_core
