// Housekeeping on a timer: what expires is removed even when nobody asks for it.

#include "accounts.hpp"
#include "server.hpp"
#include "store.hpp"

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>

namespace oru::chat {

namespace asio = boost::asio;

namespace {

// Database errors end here in the log, so one failed round does not stop the timer loop. The
// limiter is trimmed outside the try block and therefore also when a purge throws.
void sweep(App& app) {
    try {
        purge_expired_tickets(app);
        purge_unused_uploads(app);
    } catch (const DbError& e) {
        base::logger("chat_server::maintenance")->error("maintenance: sweep failed: {}", e.message);
    }
    app.limits.forget_full(app.now_ms());
}

asio::awaitable<void> sweep_loop(App& app) {
    asio::steady_timer timer(app.io);
    // Half the upload lifetime, held between 10 ms and one minute: a lifetime of 30,000 ms gives a
    // sweep every 15,000 ms.
    const auto every =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(app.config.upload_lifetime_ms / 2, 10, 60'000));
    for (;;) {
        timer.expires_after(every);
        // as_tuple hands the error back as a value, so a cancelled wait ends the loop quietly
        // instead of throwing.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sweep(app);
    }
}

}  // namespace

void start_maintenance(App& app) {
    // Bodies that were being received when the server last stopped.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(app.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("incoming-")) {
            // Its own error code: a file that cannot be removed must not end the walk, which stops
            // on ec.
            std::error_code rec;
            std::filesystem::remove(it->path(), rec);
        }
    }
    // Swept once right away, because the loop waits a full interval before its first sweep.
    sweep(app);
    (void)base::spawn_detached(app.io.get_executor(), sweep_loop(app), "chat_server::maintenance", "the sweep");
}

}  // namespace oru::chat
