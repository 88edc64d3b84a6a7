#include "oru/client_core/storage_lane.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "oru/base/log.hpp"

namespace oru::client_core {

namespace asio = boost::asio;

namespace {
// Writes queued behind a keyring prompt; more than this means something is stuck.
constexpr std::size_t max_queued_writes = 256;
}  // namespace

StorageLane::StorageLane(std::shared_ptr<Storage> storage, asio::any_io_executor executor,
                         std::chrono::steady_clock::duration save_delay, ErrorReport report)
    : storage_(std::move(storage)),
      save_delay_(save_delay),
      report_(std::move(report)),
      timer_(std::move(executor)),
      pool_("oru-storage", 1, max_queued_writes) {}

std::shared_ptr<StorageLane> StorageLane::create(std::shared_ptr<Storage> storage, asio::any_io_executor executor,
                                                 std::chrono::steady_clock::duration save_delay, ErrorReport report) {
    return std::make_shared<StorageLane>(std::move(storage), std::move(executor), save_delay, std::move(report));
}

StorageLane::~StorageLane() {
    // Nothing the user changed is lost at exit: the pool runs what is queued before
    // its thread ends.
    write_waiting_preferences();
    pool_.stop();
}

void StorageLane::write(const char* what, std::function<std::expected<void, ClientError>(Storage&)> change,
                        const char* log_target) {
    if (!storage_) return;
    auto fail = [what, log_target](const ErrorReport& report, const ClientError& error) {
        base::logger(log_target)->warn("{} failed: {}", what, model::client_error_text(error));
        if (report) report(error);
    };
    auto accepted = pool_.post([storage = storage_, report = report_, change = std::move(change), fail] {
        if (auto done = change(*storage); !done) fail(report, done.error());
    });
    if (!accepted) fail(report_, ClientError{model::client_errors::Storage{"too many writes are waiting"}});
}

void StorageLane::save_session(StoredSession session, bool file_only) {
    write("storing the session", [session = std::move(session), file_only](Storage& s) {
        return file_only ? s.write_session_json(session) : s.save_session_file(session);
    });
}

void StorageLane::clear_session() {
    write("clearing the stored session", [](Storage& s) { return s.clear_session_file(); });
}

asio::awaitable<std::expected<std::optional<StoredSession>, ClientError>> StorageLane::load_session() {
    if (!storage_) co_return std::optional<StoredSession>{};
    // The read is a named awaitable: g++ 12 destroys a temporary argument of a
    // coroutine twice when the call sits in a co_await expression, and here that
    // temporary is a lambda holding the storage (its count would drop one too many).
    auto read = pool_.run([storage = storage_] { return storage->load_session_file(); });
    auto loaded = co_await std::move(read);
    if (!loaded)
        co_return std::unexpected(
            ClientError{model::client_errors::Storage{base::blocking_error_text(loaded.error())}});
    co_return std::move(*loaded);
}

void StorageLane::save_preferences(Preferences preferences) {
    if (!storage_) return;
    std::lock_guard lock(mutex_);
    waiting_ = std::move(preferences);
    if (timer_armed_) return;
    timer_armed_ = true;
    timer_.expires_after(save_delay_);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->write_waiting_preferences();
    });
}

void StorageLane::write_waiting_preferences() {
    std::optional<Preferences> preferences;
    {
        std::lock_guard lock(mutex_);
        preferences = std::exchange(waiting_, std::nullopt);
        timer_armed_ = false;
    }
    if (!preferences) return;
    // The preferences hold the voice and audio settings; their failure is the voice
    // side's line.
    write(
        "saving preferences",
        [preferences = std::move(*preferences)](Storage& s) { return s.save_preferences_file(preferences); },
        "client_core::voice");
}

asio::awaitable<void> StorageLane::flush() {
    {
        std::lock_guard lock(mutex_);
        if (timer_armed_) timer_.cancel();
    }
    write_waiting_preferences();
    (void)co_await pool_.run([] {});
}

}  // namespace oru::client_core
