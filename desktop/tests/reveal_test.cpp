// Showing a saved file in the file manager, against a file manager on a private bus
// that holds its answer: the runtime thread goes on meanwhile.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "../src/commands/downloads.hpp"
#include "oru/desktop/commands.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two arguments, an array of strings and a string, are what the handler in `run` unpacks; a
// change here needs the same change in its format string.
constexpr const char* file_manager_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// The desktop's file manager on a thread of its own: it keeps every ShowItems call
// unanswered until `answer`.
class HeldFileManager {
public:
    // Returns once `run` has set `ready_`, which it does even when it could not get the bus or the
    // name. Whether the name was obtained is a separate question, for `owned`.
    HeldFileManager() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return ready_; });
    }
    // A call still held is answered first, so its sender is not left waiting; then the loop is
    // stopped, which lets `run` do its cleanup and the join return.
    ~HeldFileManager() {
        answer();
        g_main_loop_quit(loop_);
        thread_.join();
    }
    [[nodiscard]] bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // The items of the call it holds, waiting (bounded) for one to come.
    std::optional<std::string> held_item(std::chrono::milliseconds limit) {
        // The wait ends early once a call is held. On a timeout `item_` is returned as it stands:
        // none if no call ever came, otherwise the item of the latest one, as `answer` does not
        // clear it.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return held_ != nullptr; });
        return item_;
    }
    // Returning the value gives up the invocation, so the pointer is cleared with it. That makes a
    // second call harmless: the test answers and the destructor does so again.
    void answer() {
        std::lock_guard lock(mutex_);
        if (held_) g_dbus_method_invocation_return_value(held_, nullptr);
        held_ = nullptr;
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers the calls of a registered object to the context that was the thread's
        // default at registration. Pushing this one first brings ShowItems to this thread's loop,
        // not to the default context, which nothing here runs.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(file_manager_xml, nullptr);
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<HeldFileManager*>(data);
                const gchar** items = nullptr;
                // The format allocates the array but borrows its strings from `args`, hence the
                // plain `g_free` of the array and the copy into `item_` before that. The null
                // pointer skips the second argument.
                g_variant_get(args, "(^a&ss)", &items, nullptr);
                std::lock_guard lock(self->mutex_);
                self->item_ = items && items[0] ? items[0] : "";
                g_free(items);
                // Keeping the invocation without replying is what holds the caller; `notify_all`
                // wakes `held_item`.
                self->held_ = invocation;
                self->changed_.notify_all();
            },
            nullptr,
            nullptr,
            {}};
        bool owned = false;
        if (bus) {
            // The object is registered before the name is requested, so that a call sent to the
            // name finds the object there.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &table, this,
                                              nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // Another result, or no reply within 5 seconds, leaves `owned` false and the test
                // stops at its first assertion.
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // Set last and under the mutex: whoever sees `ready_` also sees `loop_` and the
            // outcome of the name request.
            std::lock_guard lock(mutex_);
            owned_ = owned;
            ready_ = true;
            changed_.notify_all();
        }
        g_main_loop_run(loop_);
        if (bus) g_object_unref(bus);
        if (error) g_error_free(error);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, owned_ = false;
    GDBusMethodInvocation* held_ = nullptr;
    std::optional<std::string> item_;
};

// One thread runs both the command and a timer. If the command blocked that thread for the file
// manager's reply, the timer that releases the reply could not run first, and `ticked_first` would
// stay false.
TEST(RevealDownloaded, TheRuntimeGoesOnWhileTheFileManagerTakesItsTime) {
    HeldFileManager file_manager;
    ASSERT_TRUE(file_manager.owned()) << "no private session bus";
    char tmpl[] = "/tmp/oru-reveal-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto saved = dir / "report.pdf";
    std::ofstream(saved) << "x";
    oru::desktop::commands::mark_downloaded_file(saved);

    asio::io_context runtime;
    oru::desktop::InvokeMessage call{"reveal_downloaded",
                                     *oru::json::Value::parse(R"({"path":")" + saved.string() + R"("})")};
    std::optional<oru::desktop::CommandResult> result;
    bool ticked_first = false;
    asio::co_spawn(runtime, oru::desktop::run_command({}, std::move(call)),
                   [&](std::exception_ptr, oru::desktop::CommandResult r) { result = std::move(r); });
    // The file manager holds its answer until this timer, on the same runtime, has run.
    asio::steady_timer timer(runtime, 100ms);
    timer.async_wait([&](auto) {
        // No result after 100 ms, with the timer running, means the command is suspended and not
        // blocking.
        ticked_first = !result.has_value();
        // This wait does block the runtime thread, for up to 3 seconds, so the call has to reach
        // the file manager without further help from that thread.
        const auto item = file_manager.held_item(3s);
        EXPECT_EQ(item, "file://" + saved.string());
        file_manager.answer();
    });
    const auto start = std::chrono::steady_clock::now();
    // Returns when no work is left, that is after both the timer's handler and the command's
    // completion.
    runtime.run();
    EXPECT_TRUE(ticked_first) << "the command held the runtime thread";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The optional tells whether the command finished, the value inside whether it succeeded;
    // hence the double dereference for the reply text.
    ASSERT_TRUE(result && *result) << "no answer";
    EXPECT_EQ(**result, "null");
    fs::remove_all(dir);
}

}  // namespace
