/*
 * Runs a Shutdown against recorded callbacks and checks which steps it takes, in which order and
 * how often. Recorder supplies the callbacks: they append a word to one shared list, apart from
 * the update query, which only answers a flag. The tests start the work with request() or by
 * spawning shutdown_task(), drive it on a local io_context, then compare the list.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_capture.hpp"
#include "oru/desktop/shutdown.hpp"

using namespace oru::desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Recorder {
    std::vector<std::string> steps;
    // The callbacks keep `this` and a reference to `io`, so the Recorder must stay in place and
    // both must outlive any run of the steps.
    Shutdown::Steps make(asio::io_context& io, std::chrono::milliseconds client_takes, bool update = false) {
        Shutdown::Steps s;
        s.save_window_place = [this] { steps.push_back("place"); };
        s.update_waiting = [update] { return update; };
        s.install_pending_update = [this](std::shared_ptr<Shutdown> sd) -> asio::awaitable<void> {
            steps.push_back("installing");
            co_await sd->shutdown_task();
            steps.push_back("installer");
        };
        s.close_viewers = [this] { steps.push_back("viewers"); };
        s.close_overlay = [this] { steps.push_back("overlay"); };
        s.hide_inline_view = [this] { steps.push_back("inline"); };
        // The captures live in the lambda object, not in the coroutine frame, so the stored
        // callback must stay alive until the coroutine ends. "client" is recorded only after the
        // wait, so its presence means the client really finished stopping.
        s.stop_client = [this, &io, client_takes]() -> asio::awaitable<void> {
            asio::steady_timer t(io, client_takes);
            co_await t.async_wait(asio::use_awaitable);
            steps.push_back("client");
        };
        // Stopping the context makes run_for return at once, so the 5s in the tests is an upper
        // limit, not a delay.
        s.exit = [this, &io] {
            steps.push_back("exit");
            io.stop();
        };
        return s;
    }
};

TEST(Shutdown, RepeatedRequestsRunOneShutdownInOrder) {
    asio::io_context io;
    Recorder r;
    LogCapture log("oru_desktop");
    auto sd = Shutdown::create(io.get_executor(), r.make(io, 1ms));
    sd->request();
    sd->request();  // a second exit request, e.g. from the tray
    // Checked before the context runs: request() itself must set the state.
    EXPECT_TRUE(sd->shutting_down());
    io.run_for(5s);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"place", "viewers", "overlay", "inline", "client", "exit"}));
    EXPECT_EQ(log.text(), "");  // a client that stops in time logs nothing
}

TEST(Shutdown, HangingClientIsAbandonedAtTheDeadline) {
    asio::io_context io;
    Recorder r;
    LogCapture log("oru_desktop");
    // The client needs 1h against a limit of 50ms, so its timer is still pending when "exit" stops
    // the context and "client" is never recorded.
    auto sd = Shutdown::create(io.get_executor(), r.make(io, 1h), 50ms);
    const auto start = std::chrono::steady_clock::now();
    sd->request();
    io.run_for(5s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(r.steps.back(), "exit");
    EXPECT_EQ(std::count(r.steps.begin(), r.steps.end(), "client"), 0);
    EXPECT_NE(log.text().find("core did not stop within 50ms; going on anyway"), std::string::npos);
    EXPECT_EQ(duration_text(3s), "3s");
}

TEST(Shutdown, WaitingUpdateIsInstalledAfterWindowsCloseAndClientStops) {
    asio::io_context io;
    Recorder r;
    auto sd = Shutdown::create(io.get_executor(), r.make(io, 1ms, true));
    sd->request();
    io.run_for(5s);
    // The install step awaits shutdown_task() itself, which gives the first "viewers" to "client"
    // between "installing" and "installer". The closing steps then run again before "exit", so
    // they must bear being called twice, while "place" comes once.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"place", "installing", "viewers", "overlay", "inline", "client",
                                                 "installer", "viewers", "overlay", "inline", "client", "exit"}));
}

TEST(Shutdown, AProgramWhoseUpdateRanTheShutdownTaskStillEndsOnRequest) {
    asio::io_context io;
    Recorder r;
    auto sd = Shutdown::create(io.get_executor(), r.make(io, 1ms));
    // An install that failed after its own run of the shutdown task (and whose restart
    // failed): the program must still end when asked, by the tray, a signal or the updater.
    asio::co_spawn(io, sd->shutdown_task(), asio::detached);
    io.run_for(1s);
    // A context that ran out of work counts as stopped, and without restart() the next run_for
    // would return without running anything.
    io.restart();
    EXPECT_TRUE(sd->shutting_down());
    sd->request();
    sd->request();
    io.run_for(5s);
    // The bare task adds four steps, with neither "place" nor "exit". The two requests together
    // add one full sequence, although shutting_down() was already true.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"viewers", "overlay", "inline", "client", "place", "viewers",
                                                 "overlay", "inline", "client", "exit"}));
}

}  // namespace
