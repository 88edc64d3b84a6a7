#pragma once
// The one orderly end of the process, whatever asks for it (an exit request, closing
// the main window with close-to-tray off, the tray's quit item, a signal): the first
// request saves the window placement and starts one shutdown task; later requests do
// nothing. The task installs a waiting update, closes the extra windows, gives the
// client a bounded time to stop, and asks the shell to exit with status 0.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace oru::desktop {

// "3s", "250ms": a duration as the shutdown's warning writes it.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds d);

class Shutdown : public std::enable_shared_from_this<Shutdown> {
public:
    struct Steps {
        std::function<void()> save_window_place;
        // Ends a download of an update in progress (its file with it).
        std::function<void()> stop_updates;
        // Whether a downloaded update waits; and installing it (which runs the
        // shutdown task itself before it starts the installer).
        std::function<bool()> update_waiting;
        std::function<boost::asio::awaitable<void>(std::shared_ptr<Shutdown>)> install_pending_update;
        std::function<void()> close_viewers;
        std::function<void()> close_overlay;
        std::function<void()> hide_inline_view;
        std::function<boost::asio::awaitable<void>()> stop_client;
        // Asks the shell to exit with status 0 (from the runtime's thread).
        std::function<void()> exit;
    };

    static std::shared_ptr<Shutdown> create(boost::asio::any_io_executor executor, Steps steps,
                                            std::chrono::milliseconds client_deadline = std::chrono::seconds(3));

    // From any thread; returns at once. Only the first call does anything. The
    // updater's own run of the shutdown task counts as no request: a restart after
    // an install that failed can still end the program this way.
    void request();
    [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }

    // Ends an update's download, closes the extra windows and stops the client
    // within the deadline; harmless when run twice (the update installer runs it too).
    boost::asio::awaitable<void> shutdown_task();

private:
    Shutdown(boost::asio::any_io_executor executor, Steps steps, std::chrono::milliseconds deadline)
        : executor_(std::move(executor)), steps_(std::move(steps)), deadline_(deadline) {}
    boost::asio::awaitable<void> wait_update_then_exit();

    boost::asio::any_io_executor executor_;
    Steps steps_;
    std::chrono::milliseconds deadline_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> requested_{false};
};

}  // namespace oru::desktop
