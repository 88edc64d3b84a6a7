#pragma once

// Writes what must survive a restart off the runtime thread: the keyring (which may
// sit behind an unlock prompt), the session file and the preferences file with their
// syncs run on one thread of their own, in the order they were asked for. Preference
// saves are gathered: a burst of volume or mute changes writes the file once, after
// `save_delay`; `flush` and the lane's end write what is still waiting.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oru/base/blocking_pool.hpp"
#include "oru/client_core/storage.hpp"

namespace oru::client_core {

class StorageLane : public std::enable_shared_from_this<StorageLane> {
public:
    using ErrorReport = std::function<void(const ClientError&)>;

    // A failed write is logged, and `report` hears it (on the lane's thread).
    static std::shared_ptr<StorageLane> create(std::shared_ptr<Storage> storage, boost::asio::any_io_executor executor,
                                               std::chrono::steady_clock::duration save_delay, ErrorReport report);
    // Writes a preference change still waiting, then ends the lane's thread.
    ~StorageLane();

    void save_session(StoredSession session, bool file_only);
    void clear_session();
    // Reads the stored session after every write asked for before.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StoredSession>, ClientError>> load_session();

    // Saves these preferences after the delay, unless newer ones come first.
    void save_preferences(Preferences preferences);
    // Writes the waiting preferences now and waits for every write asked for so far.
    boost::asio::awaitable<void> flush();

    StorageLane(std::shared_ptr<Storage> storage, boost::asio::any_io_executor executor,
                std::chrono::steady_clock::duration save_delay, ErrorReport report);

private:
    // `what` names the write in the log line of its failure, written to `log_target`.
    void write(const char* what, std::function<std::expected<void, ClientError>(Storage&)> change,
               const char* log_target = "client_core::client");
    // Hands the waiting preferences, if any, to the lane's thread.
    void write_waiting_preferences();

    std::shared_ptr<Storage> storage_;
    std::chrono::steady_clock::duration save_delay_;
    ErrorReport report_;
    std::mutex mutex_;
    std::optional<Preferences> waiting_;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    base::BlockingPool pool_;
};

}  // namespace oru::client_core
