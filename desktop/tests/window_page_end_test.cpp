// The page whose web process ends: loaded again, or left until the window is shown
// again, and the answers owed to its calls.

#include <atomic>
#include <expected>
#include <map>

#include "window_fixture.hpp"

using namespace window_test;

namespace {

// A batch of events still under way when the window closes (its page busy in the
// handler) ends with the window: no failure of the page is logged for it, and its
// answer, told after the window has gone, reaches nothing of the window's.
TEST_F(WindowStartLog, ABatchUnderWayWhenTheWindowClosesEndsWithoutAWord) {
    ShellCommandsCleared cleared;
    std::atomic<bool> busy = false;
    oru::desktop::register_shell_command("get_ptt_binding", [&](const oru::desktop::InvokeMessage&) {
        busy = true;
        return std::expected<std::string, std::string>("null");
    });
    ASSERT_EQ(eval(slow_event_handler("get_ptt_binding", 3000)), "ok");
    WebKitWebView* view = shell_->view();
    bool finalized = false;
    watch_finalized(view, finalized);
    shell_->queue().push_event("test://busy", "null");
    ASSERT_TRUE(wait_until([&] { return busy.load(); })) << "the batch never reached the page";
    close_shell();
    ASSERT_TRUE(wait_until([&] { return finalized; })) << "the view is still held";
    for (const auto& l : lines()) EXPECT_FALSE(main_batch_lost(l)) << l;
}

// A page whose process crashes is loaded again and hears the program's events in its
// new document; one that crashes again soon after is not loaded over and over.
TEST_F(WindowStartLog, APageWhoseProcessCrashesIsLoadedAgainOnce) {
    g_signal_handler_disconnect(shell_->view(), ended_handler_);
    const std::string again = "the page's process ended (it crashed): loading the page again";
    const std::string not_again = "the page's process ended again (it crashed): it is not loaded again";
    // Killed, the process has ended as a crash ends it.
    auto crash_page = [&] {
        const auto pids = page_processes();
        ASSERT_FALSE(pids.empty()) << "no page process found";
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    // The batches the new document is handed before its runtime is there.
    WebKitUserScript* keep = webkit_user_script_new("window.__oruEarly = []; window.__kept = window.__oruEarly;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell_->view()), keep);
    webkit_user_script_unref(keep);
    eval("window.__before = 1; 'ok'");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count(again) > 0; }));
    // Sent while the page's process is gone: it waits for the new document.
    shell_->queue().push_event("test://meanwhile", "null");
    ASSERT_TRUE(wait_until([&] {
        return eval("typeof window.__oruEvents === 'function' && typeof window.__before") == "undefined";
    })) << "the page was not loaded again";
    EXPECT_EQ(eval("JSON.stringify((window.__kept || []).flat().map((e) => e[0]))"), R"(["test://meanwhile"])");
    // Events reach the new document's runtime and none is lost to the old one's end.
    eval(R"(
        window.__seen = [];
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => { for (const [c] of batch) window.__seen.push(c); deliver(batch); };
        'ok';
    )");
    shell_->queue().push_event("test://after", "null");
    EXPECT_TRUE(wait_until([&] { return eval("window.__seen.includes('test://after')") == "true"; }));
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count(not_again) > 0; }));
    EXPECT_EQ(count(again), 1);
    // The page left blank, the program's events are not kept for it without end.
    for (int i = 0; i < 3; ++i) shell_->queue().push_event("test://left", "null");
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(shell_->queue().take_all().empty()) << "events are kept for a page that is not there";
    // Shown again (from the tray, a second start), the window loads its page again.
    shell_->show_main_window();
    ASSERT_TRUE(wait_until([&] { return count("the window is shown again: loading the page again") > 0; }));
    EXPECT_TRUE(wait_until([&] { return eval("typeof window.__oruEvents") == "function"; }))
        << "the page did not come back";
    EXPECT_EQ(eval("location.protocol"), "oru:");
    for (const auto& l : lines()) EXPECT_FALSE(main_batch_lost(l)) << l;
}

// A page whose process ends while its first load is under way (nothing committed, so
// nothing to reload) is loaded again from its address.
class WindowFirstLoadCrash : public WindowStartLog {
protected:
    void before_load() override {
        g_signal_connect(shell_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             auto* f = static_cast<WindowFirstLoadCrash*>(p);
                             if (e == WEBKIT_LOAD_STARTED) f->started_ = true;
                             if (e == WEBKIT_LOAD_COMMITTED) f->committed_ = true;
                         }),
                         this);
        ASSERT_TRUE(wait_until([&] { return started_ && !page_processes().empty(); }));
        killed_before_commit_ = !committed_;
        for (pid_t pid : page_processes()) ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return count("the page's process ended") > 0; }));
    }
    bool started_ = false;
    bool committed_ = false;
    bool killed_before_commit_ = false;
};

TEST_F(WindowFirstLoadCrash, ThePageIsLoadedFromItsAddress) {
    if (!killed_before_commit_) GTEST_SKIP() << "the first load committed before its process could be ended";
    EXPECT_EQ(eval("location.protocol"), "oru:");
    EXPECT_EQ(count("the page's process ended (it crashed): loading the page again"), 1);
}

// A call the page made before its process ended is answered after the page was
// loaded again, and after it was left: the answer goes nowhere (its document is
// gone), never into the new document, whose own calls get their own answers.
TEST_F(WindowStartLog, AnswersOwedToAnEndedPageReachNoOtherDocument) {
    g_signal_handler_disconnect(shell_->view(), ended_handler_);
    ShellCommandsCleared cleared;
    // The test's calls carry a tag and wait for the test; the page's own are answered.
    std::mutex held_mutex;
    std::map<std::string, oru::desktop::ShellReply> held;
    oru::desktop::register_deferred_shell_command(
        "get_update_status", [&](const oru::desktop::InvokeMessage& call, oru::desktop::ShellReply reply) {
            const auto* args = std::get_if<oru::json::Value>(&call.payload);
            const auto* tag = args ? args->find("tag") : nullptr;
            if (!tag || !tag->is_string()) return reply(std::string(R"({"state":"upToDate","startup":false})"));
            std::lock_guard lock(held_mutex);
            held.emplace(tag->as_string(), std::move(reply));
        });
    const auto answer = [&](const std::string& tag) {
        oru::desktop::ShellReply reply;
        {
            std::lock_guard lock(held_mutex);
            reply = std::move(held.at(tag));
        }
        reply("\"" + tag + "\"");
    };
    // The page calls; its answer lands in window.__held.
    const auto start_call = [&](const std::string& tag) {
        ASSERT_EQ(eval("window.__before = 1; window.__held = undefined; "
                       "window.__post({kind: 'invoke', command: 'get_update_status', args: {tag: '" +
                       tag + "'}}).then(r => { window.__held = JSON.stringify(r); }); 'sent'"),
                  "sent");
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(held_mutex);
            return held.contains(tag);
        }));
    };
    const auto crash_page = [] {
        const auto pids = page_processes();
        ASSERT_FALSE(pids.empty()) << "no page process found";
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    const auto new_document = [&] {
        return wait_until(
            [&] { return eval("typeof window.__oruEvents === 'function' && typeof window.__before") == "undefined"; });
    };
    const std::string unknown = "{kind: 'invoke', command: 'no_such_command', args: {}}";
    const std::string unknown_answer = R"({"ok":false,"error":"command no_such_command not found"})";

    start_call("ended");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count("the page's process ended (it crashed)") > 0; }));
    ASSERT_TRUE(new_document()) << "the page was not loaded again";
    start_call("new");
    answer("ended");
    // Answers are taken in order: once a later call is answered, the owed one was.
    EXPECT_EQ(call(unknown), unknown_answer);
    EXPECT_EQ(eval("String(window.__held)"), "undefined") << "the ended page's answer reached the new document";
    answer("new");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__held)") != "undefined"; }));
    EXPECT_EQ(eval("window.__held"), R"({"ok":true,"value":"new"})");

    // Ended again soon after, the page is left with a call out; its answer comes while
    // no document is there, and the page shown again is answered as before.
    start_call("left");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count("the page's process ended again (it crashed)") > 0; }));
    answer("left");
    shell_->show_main_window();
    ASSERT_TRUE(new_document()) << "the page did not come back";
    EXPECT_EQ(call(unknown), unknown_answer);
    start_call("shown again");
    answer("shown again");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__held)") != "undefined"; }));
    EXPECT_EQ(eval("window.__held"), R"({"ok":true,"value":"shown again"})");
}

}  // namespace
