// Uploads and attachment fetches.

#include "oru/client_core/parts/transfers_part.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "oru/base/notify.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/client_core/uploads.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

// Moves attachment bytes between this client and the server: uploads from a request, previews into
// memory and downloads into a folder. An upload has its texts checked first, then waits for a slot
// from the shared semaphore, then sends its body in chunks while watching two flags, its own
// cancel and the end of the session. Both fetch paths take a session handle and resolve the given
// URL against the server's own and alternate origins before any request leaves. They stream the
// reply through a sink that enforces the byte limit, and a preview refused as forbidden gets one
// more try with a fresh URL.
TransfersPart::TransfersPart(const ClientConfig& config, asio::any_io_executor executor, SessionPart& session,
                             StorePart& store, EventHub& events, UploadFile upload_file)
    : config_(config),
      executor_(std::move(executor)),
      session_(session),
      store_(store),
      events_(events),
      upload_file_(std::move(upload_file)) {}

// Refuses bad input before the upload is registered or queued, so a request with a wrong text or
// placeholder never takes a slot and never emits progress.
asio::awaitable<std::expected<m::Attachment, m::ClientError>> TransfersPart::attachment_upload(UploadRequest request) {
    if (auto checked = check_upload_texts(request.content_type, request.file_name); !checked)
        co_return std::unexpected(std::move(checked.error()));
    if (request.placeholder && !is_thumbhash_placeholder(*request.placeholder))
        co_return std::unexpected(field_error("placeholder", "not a ThumbHash"));
    auto upload = run_upload(std::move(request));
    co_return co_await std::move(upload);
}

// Registers the id, waits for a slot, then sends. A cancel can arrive at any of these stages, so
// the flag is looked at before queueing, during the wait, before chunks and once more after the
// send.
asio::awaitable<std::expected<m::Attachment, m::ClientError>> TransfersPart::run_upload(UploadRequest request) {
    using namespace asio::experimental::awaitable_operators;
    // The guard must live to the end of the coroutine: the wait, the body's stop check and the
    // sender all use the cancel receiver it hands out.
    auto guard = uploads_.register_upload(request.upload_id);
    if (guard.cancelled()) co_return std::unexpected(m::ClientError::cancelled());
    // An upload without an id has no cancel sender: its flag never turns, and the
    // wait must not end for it.
    auto wait_cancel = [](base::WatchReceiver<bool> r) -> asio::awaitable<void> {
        for (;;) {
            // The flag is read before waiting for a change, so a cancel set before this coroutine
            // first runs is still noticed.
            if (r.borrow_and_update()) co_return;
            auto changed = co_await r.changed();
            if (!changed) {
                // A timer at the largest time point does not expire in practice, so this branch
                // ends only when the other side of the || wins and cancels it. Returning here
                // instead would look like a cancel.
                asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
        }
    };
    // The slot is taken by a task of its own and handed over through a notify, so that
    // a cancelled upload leaves the queue without cancelling the semaphore's wait (which
    // the base semaphore does not survive); a slot granted after the cancel goes back.
    struct SlotRequest {
        // Guards the two fields below, which the waiting upload and the detached slot task both
        // touch. Whichever side locks second sees what the first one decided.
        std::mutex mutex;
        bool abandoned = false;
        std::optional<base::SemaphorePermit> permit;
        base::Notify ready;
    };
    // Shared ownership is needed because the slot task can outlive the upload: after a cancel it
    // still sits in acquire() and later locks this mutex.
    auto request_slot = std::make_shared<SlotRequest>();
    (void)base::spawn_detached(
        executor_,
        [](base::Semaphore& slots, std::shared_ptr<SlotRequest> req) -> asio::awaitable<void> {
            auto permit = co_await slots.acquire();
            std::lock_guard lock(req->mutex);
            if (req->abandoned) co_return;
            req->permit = std::move(permit);
            req->ready.notify_one();
        }(upload_slots_, request_slot),
        "client_core::uploads", "waiting for an upload slot");
    // Index 0 means the slot task signalled, index 1 means the cancel flag turned.
    auto slot = co_await (request_slot->ready.notified() || wait_cancel(guard.cancel()));
    std::optional<base::SemaphorePermit> permit;
    {
        std::lock_guard lock(request_slot->mutex);
        if (slot.index() == 1) {
            request_slot->abandoned = true;
            // The task may have stored a permit just before this lock was taken; dropping it here
            // covers that order, and the abandoned flag covers the other one, where the permit
            // arrives later.
            request_slot->permit.reset();
        } else {
            permit = std::move(request_slot->permit);
        }
    }
    if (!permit) co_return std::unexpected(m::ClientError::cancelled());
    // The handle is fetched after the wait, not before, so an upload that queued for a long time
    // uses the session as it is now.
    auto handle = session_.upload_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto* cancel = &guard.cancel();
    auto stop = std::move(handle->second);
    // The body reads both flags before every chunk: a cancel or the end of the session
    // stops the upload at the next chunk.
    UploadBody body(
        request.data, [cancel, &stop] { return cancel->borrow() || stop.borrow(); },
        [events = &events_, id = request.upload_id](std::uint64_t sent, std::uint64_t total) {
            // The hub and the id are captured by pointer and by value, so progress reports do not
            // depend on the request object.
            events->emit({ClientEventKind::uploadProgress, UploadProgress{id, sent, total}});
        });
    // The sender given to the constructor wins; without one, the default calls upload_file with
    // the configured timeout base.
    const UploadFile send =
        upload_file_ ? upload_file_
                     : UploadFile([time_base = config_.upload_timeout_base](RestHandle h, const UploadRequest& r,
                                                                            UploadBody& b, base::WatchReceiver<bool> c,
                                                                            base::WatchReceiver<bool> s) {
                           return upload_file(std::move(h), r, b, std::move(c), std::move(s), time_base);
                       });
    auto result = co_await send(handle->first, request, body, guard.cancel(), stop);
    // Frees the slot as soon as the sending is over, ahead of the checks that only choose the
    // result.
    permit->release();
    // The flags outrank the sender's own result, and cancel outranks sign-out. An upload that
    // finished just as its flag turned is therefore still reported as cancelled.
    if (guard.cancelled()) co_return std::unexpected(m::ClientError::cancelled());
    if (stop.borrow()) co_return std::unexpected(m::ClientError::signed_out());
    co_return result;
}

// Fetches a whole reply into memory, at most byte_limit bytes. The sink's callbacks refer to
// locals of this coroutine, which stay alive because it awaits the stream before returning.
asio::awaitable<std::expected<std::string, m::ClientError>> TransfersPart::fetch_limited(std::string url,
                                                                                         Duration timeout,
                                                                                         std::uint64_t byte_limit,
                                                                                         std::string too_large) {
    constexpr std::size_t error_body_cap = 1 << 20;
    std::string body;
    std::optional<unsigned> refused;
    ReplySink sink;
    sink.on_head = [&](const HttpResponse& head,
                       std::optional<std::uint64_t> length) -> std::expected<void, m::ClientError> {
        if (head.status < 200 || head.status > 299) {
            // A refusal is remembered rather than returned as an error, so that the reply goes on
            // and its body can be collected for the API error built below.
            refused = head.status;
            return {};
        }
        // A declared length over the limit fails at the head, before any of the body is kept.
        if (length && *length > byte_limit) return std::unexpected(m::ClientError::protocol(too_large));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, m::ClientError> {
        if (refused) {
            if (body.size() + chunk.size() <= error_body_cap) body.append(chunk);
            return {};
        }
        // The running check is still needed because a reply may declare no length. With a limit of
        // 1000, 900 bytes held and a chunk of 200, 1100 exceeds it and the chunk is not added.
        if (body.size() + chunk.size() > byte_limit) return std::unexpected(m::ClientError::protocol(too_large));
        body.append(chunk);
        return {};
    };
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    const auto http = session_.http();
    auto streamed = http->send_streamed(std::move(request), std::move(sink));
    auto response = co_await std::move(streamed);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (refused) co_return std::unexpected(api_error_from_reply(*refused, body));
    co_return body;
}

// Returns the bytes of an attachment for preview. Only a Forbidden answer leads to a refresh;
// other errors and successes are returned as they came.
asio::awaitable<std::expected<std::string, m::ClientError>> TransfersPart::attachment_preview(
    std::string url, std::uint64_t byte_limit) {
    auto handle = session_.rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    const auto earlier = alternate_server_origins(config_.server_moves, handle->base_url);
    auto resolved = resolve_server_url(handle->base_url, earlier, url);
    if (!resolved) co_return std::unexpected(m::ClientError::protocol("not an attachment of this server"));
    const std::string too_large = "attachment too large to preview";
    auto first = co_await fetch_limited(*resolved, std::chrono::seconds(600), byte_limit, too_large);
    const auto* api = first ? nullptr : first.error().api();
    // A failure without an API error, such as a size overrun, has no Forbidden in it and also ends
    // here.
    if (!api || !api->is<m::ApiError::Forbidden>()) co_return first;
    auto fresh = co_await refresh_attachment_url(*handle, *resolved);
    // When no fresh URL can be had, the caller gets the first refusal, not an error from the
    // refresh.
    if (!fresh) co_return first;
    // The URL from the server's reply passes the same origin check as the caller's URL did.
    auto again = resolve_server_url(handle->base_url, earlier, *fresh);
    if (!again) co_return first;
    co_return co_await fetch_limited(*again, std::chrono::seconds(600), byte_limit, too_large);
}

// Finds the message that holds the attachment in the local store, asks the server for that one
// message and takes the attachment's URL from the answer. Any step that fails gives nullopt.
asio::awaitable<std::optional<std::string>> TransfersPart::refresh_attachment_url(RestHandle handle, std::string url) {
    auto attachment = attachment_id_of(url);
    if (!attachment) co_return std::nullopt;
    auto place = store_.with([&](Store& s) { return s.find_message_by_attachment(*attachment); });
    if (!place) co_return std::nullopt;
    const auto [channel, message_id] = *place;
    // Read before the request goes out, so that the store can tell the age of the answer from
    // changes that came in while it was under way.
    const std::uint64_t asked_at = store_.tag_sequence();
    auto reply = co_await rest_request(
        handle, "GET", fmt::format("/v1/channels/{}/messages?after={}&limit=1", channel.value, message_id.value - 1),
        std::nullopt);
    if (!reply) co_return std::nullopt;
    auto page = json::from_text<std::vector<m::Message>>(*reply);
    if (!page) co_return std::nullopt;
    // If the message no longer exists, the page can hold a later one, so the id is compared before
    // anything is used.
    auto found = std::find_if(page->begin(), page->end(), [&](const m::Message& msg) { return msg.id == message_id; });
    if (found == page->end()) co_return std::nullopt;
    std::optional<std::string> fresh;
    for (const auto& a : found->attachments)
        if (a.id == *attachment) fresh = a.url;
    // The session may have changed during the request; an answer for an older generation must not
    // be written into the store. The URL is returned in either case.
    if (session_.is_current(handle.generation)) {
        store_.with([&](Store& s) {
            s.record_message_extras({*found});
            s.apply_answered_message_update(*found, asked_at);
            return 0;
        });
    }
    co_return fresh;
}

// Streams an attachment into a temporary file, then gives it a final name. An existing file is
// never overwritten, and failures after the file is created remove it.
asio::awaitable<std::expected<std::filesystem::path, m::ClientError>> TransfersPart::download_attachment(
    std::string url, std::filesystem::path folder, std::string offered_name, std::uint64_t byte_limit) {
    auto handle = session_.rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto resolved =
        resolve_server_url(handle->base_url, alternate_server_origins(config_.server_moves, handle->base_url), url);
    if (!resolved) co_return std::unexpected(m::ClientError::protocol("not an attachment of this server"));
    // The bytes go to a private temporary file in the target folder, never whole into
    // memory, and are linked under a free name only when complete.
    std::string tmpl = (folder / ".oru-download-XXXXXX").string();
    // mkstemp replaces the X characters in place, so tmpl holds the real name afterwards. The file
    // sits in the target folder because a hard link cannot cross file systems.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        co_return std::unexpected(m::ClientError::storage(
            fmt::format("{}: {}", folder.string(), std::error_code(errno, std::generic_category()).message())));
    const std::filesystem::path temp = tmpl;
    std::string error_body;
    std::optional<unsigned> refused;
    std::uint64_t written = 0;
    std::error_code write_error;
    ReplySink sink;
    sink.on_head = [&](const HttpResponse& head,
                       std::optional<std::uint64_t> length) -> std::expected<void, m::ClientError> {
        if (head.status < 200 || head.status > 299)
            refused = head.status;
        else if (length && *length > byte_limit)
            return std::unexpected(m::ClientError::protocol("attachment too large"));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, m::ClientError> {
        if (refused) {
            if (error_body.size() < (1u << 20)) error_body.append(chunk);
            return {};
        }
        if (written + chunk.size() > byte_limit)
            return std::unexpected(m::ClientError::protocol("attachment too large"));
        std::size_t done = 0;
        // write may take only part of the chunk, so the loop goes on from what was taken, and an
        // interrupted call is simply repeated.
        while (done < chunk.size()) {
            const auto n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_error = std::error_code(errno, std::generic_category());
                return std::unexpected(
                    m::ClientError::storage(fmt::format("{}: {}", temp.string(), write_error.message())));
            }
            done += static_cast<std::size_t>(n);
        }
        written += chunk.size();
        return {};
    };
    HttpRequest request;
    request.url = std::move(*resolved);
    request.timeout = std::chrono::seconds(600);
    const auto http = session_.http();
    auto streamed = http->send_streamed(std::move(request), std::move(sink));
    auto response = co_await std::move(streamed);
    // The file is closed whatever the outcome, before any return. The result is kept because a
    // close can report a write error that came late.
    const bool closed = ::close(fd) == 0;
    auto fail = [&](m::ClientError e) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };
    if (!response) co_return fail(std::move(response.error()));
    if (refused) co_return fail(api_error_from_reply(*refused, error_body));
    if (!closed)
        co_return fail(m::ClientError::storage(
            fmt::format("{}: {}", temp.string(), std::error_code(errno, std::generic_category()).message())));
    const std::string name = safe_download_name(offered_name);
    std::string stem = name, extension;
    // Splits at the last dot: "photo.tar.gz" gives "photo.tar" and ".gz", so the second try is
    // "photo.tar (2).gz".
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (int counter = 1; counter <= 9999; ++counter) {
        const auto target = folder / (counter == 1 ? name : fmt::format("{} ({}){}", stem, counter, extension));
        // link fails with EEXIST when the name is taken, so the test and the claim are one step; a
        // rename would replace the other file.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            co_return target;
        }
        // Only a taken name is worth another number. errno is left as link set it, for the message
        // below.
        if (errno != EEXIST) break;
    }
    co_return fail(m::ClientError::storage(
        fmt::format("{}: {}", folder.string(), std::error_code(errno, std::generic_category()).message())));
}

}  // namespace oru::client_core
