// The page's heaps: what the page may read and force of them under the test flag
// only, and the free pages the program's and the page's processes give back once
// the start-up is over and when the window is hidden.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "held_heap.hpp"
#include "log_capture.hpp"
#include "oru/desktop/gtk/batch_losses.hpp"
#include "oru/desktop/gtk/batch_runner.hpp"

#include "window_fixture.hpp"

using namespace window_test;

namespace {

// The shell's lines at debug level too, for the length of a test: a release that
// gives back little is logged below the usual level.
struct DebugLines {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("oru_desktop");
    spdlog::level::level_enum level = logger->level();
    DebugLines() { logger->set_level(spdlog::level::debug); }
    ~DebugLines() { logger->set_level(level); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;
};

// Whether the page answered a count (digits only), not a word of its own.
bool is_count(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

TEST_F(Window, ThePageCannotForceACollectionNorReadItsHeapWithoutTheTestFlag) {
    EXPECT_EQ(eval("typeof window.__oruCollectGarbage"), "undefined");
    EXPECT_EQ(eval("typeof window.__oruScriptHeap"), "undefined");
    EXPECT_EQ(eval("typeof window.__oruCHeap"), "undefined");
}

class WindowUnderAutomation : public Window {
protected:
    bool automation() const override { return true; }
};

TEST_F(WindowUnderAutomation, ThePageForcesAFullCollectionOfItsScriptHeap) {
    // Objects held strongly until the very script that drops them asks for the
    // collection and then looks: the engine's own collector has no moment between
    // the drop and the look (nothing there allocates, so nothing there can start
    // one), so only the forced collection can have taken them. They are made in an
    // earlier script, as weak references keep their target alive to the end of the
    // script that made them.
    ASSERT_EQ(eval("window.__oruHeld = []; window.__oruWeak = []; "
                   "for (let i = 0; i < 64; i++) { const o = { payload: new Array(256).fill(i) }; "
                   "window.__oruHeld.push(o); window.__oruWeak.push(new WeakRef(o)); } "
                   "'made'"),
              "made");
    const std::string gone = eval(
        "(() => { const held = window.__oruHeld, weak = window.__oruWeak; "
        "for (let i = 0; i < held.length; i++) held[i] = undefined; "
        "window.__oruCollectGarbage(); "
        "let gone = 0; for (let i = 0; i < weak.length; i++) if (weak[i].deref() === undefined) gone++; "
        "return String(gone); })()");
    // The collector scans the stack conservatively: a stale copy of a pointer may
    // keep one or two of them.
    ASSERT_FALSE(gone.empty());
    ASSERT_EQ(gone.find_first_not_of("0123456789"), std::string::npos) << gone;
    EXPECT_GE(std::stoi(gone), 56) << gone << " of 64 collected";
}

TEST_F(WindowUnderAutomation, ThePageReadsItsScriptHeapsLiveObjectsByClass) {
    // What the page holds is counted: 5000 maps kept add 5000 to the class's count.
    const auto maps = [&] {
        return eval(
            "(() => { const h = window.__oruScriptHeap(); "
            "return h.heapCapacity > 0 ? String(h.objectTypeCounts.Map ?? 0) : 'empty'; })()");
    };
    const std::string before = maps();
    ASSERT_TRUE(is_count(before)) << before;
    ASSERT_EQ(eval("window.__oruKept = Array.from({ length: 5000 }, () => new Map()); 'kept'"), "kept");
    const std::string after = maps();
    ASSERT_TRUE(is_count(after)) << after;
    EXPECT_GE(std::stol(after) - std::stol(before), 5000) << before << " -> " << after;
}

TEST_F(WindowUnderAutomation, ThePageReadsWhatTheCLibrarysHeapHandsOut) {
    // A canvas drawn in software keeps its pixels in the C library's heap: one of
    // 2000 x 2000 kept adds its 16 MB to what the heap hands out. (The process's
    // other threads allocate and free meanwhile: the bound leaves them room.)
    const auto in_use = [&] {
        return eval(
            "(() => { const h = window.__oruCHeap(); "
            "return h.arena > 0 && h.free >= 0 ? String(h.inUse) : 'empty'; })()");
    };
    const std::string before = in_use();
    ASSERT_TRUE(is_count(before)) << before;
    ASSERT_EQ(eval("(() => { const c = document.createElement('canvas'); c.width = c.height = 2000; "
                   "const g = c.getContext('2d'); g.fillStyle = '#c00'; g.fillRect(0, 0, 2000, 2000); "
                   "window.__oruCanvas = c; return g.getImageData(1999, 1999, 1, 1).data.join(); })()"),
              "204,0,0,255");
    const std::string after = in_use();
    ASSERT_TRUE(is_count(after)) << after;
    EXPECT_GE(std::stoll(after) - std::stoll(before), 12'000'000) << before << " -> " << after;
}

TEST_F(WindowUnderAutomation, TheWebProcessKeepsItsCHeapInFewArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap is not glibc's";
#endif
    // The engine's threads paint, decode and talk to the program beside the page's
    // own: each meeting a locked arena would get one of its own, keeping what it
    // freed. A few rounds of drawing and decoding give them all work.
    ASSERT_EQ(
        eval("window.__oruDrawn = undefined; (async () => { for (let i = 0; i < 8; i++) { "
             "const c = document.createElement('canvas'); c.width = c.height = 512; "
             "const g = c.getContext('2d'); g.fillStyle = `hsl(${i * 40}, 80%, 50%)`; "
             "g.fillRect(0, 0, 512, 512); g.font = '40px sans-serif'; g.fillText('arenas ' + i, 10, 100); "
             "document.body.appendChild(c); "
             "const img = new Image(); img.src = c.toDataURL('image/png'); await img.decode(); "
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); c.remove(); } "
             "return 'drawn'; })().then((v) => { window.__oruDrawn = v; }, (e) => { window.__oruDrawn = String(e); }); "
             "'started'"),
        "started");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__oruDrawn)") != "undefined"; }));
    ASSERT_EQ(eval("String(window.__oruDrawn)"), "drawn");
    const std::string arenas =
        eval("(() => { const h = window.__oruCHeap(); return h.arena > 0 ? String(h.arenas) : 'empty'; })()");
    ASSERT_TRUE(is_count(arenas)) << arenas;
    // glibc applies a bound only once it has made more than eight arenas besides its
    // main one: the page module, loaded before then, stops them there at most. (Its
    // own bound for a process with no other is eight arenas a core: 25 here.)
    EXPECT_LE(std::stoul(arenas), 9UL) << arenas << " arenas";
}

// The start-up's work done (the first messages shown), the heap gives back the pages
// its arenas keep for what the start freed: a block freed inside an arena (once a
// large block of its own was freed, glibc takes blocks up to that size from the
// arena) no longer stays with the process.
TEST_F(WindowStartLog, TheHeapGivesBackItsFreePagesOnceTheFirstMessagesAreShown) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap is not glibc's";
#endif
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    const oru::desktop::test::HeldFreedBlock block;
    if (!block.kept()) GTEST_SKIP() << "the freed block's pages were not kept: the case shows nothing";
    EXPECT_EQ(post_mark("shown", "origin=3"), "200");
    const bool released = wait_until([&] { return block.given_back(); }, std::chrono::seconds(5));
    EXPECT_TRUE(released) << "held " << block.held() << " KiB, now " << oru::desktop::test::anonymous_kib() << " KiB";
}

// The web process's account of a release of its heap's free pages, logged as the
// page module answers: its anonymous memory before and after, in KiB.
struct PageRelease {
    long before = -1;
    long after = -1;
};
// Does `act` to the window and reads the web process's answer to the release that
// asks for, or nothing when none comes.
std::optional<PageRelease> release_after(const std::function<void()>& act,
                                         const std::function<std::vector<std::string>()>& lines) {
    const std::string_view head = "the web process released its free heap: ";
    const auto answers = [&] {
        std::vector<std::string> found;
        for (auto& l : lines())
            if (l.starts_with(head)) found.push_back(std::move(l));
        return found;
    };
    const auto earlier = answers().size();
    act();
    std::vector<std::string> now;
    if (!wait_until([&] { return (now = answers()).size() > earlier; })) return std::nullopt;
    PageRelease r;
    if (std::sscanf(now.back().c_str() + head.size(), "%ld -> %ld KiB", &r.before, &r.after) != 2) return std::nullopt;
    return r;
}

std::optional<PageRelease> release_on_hide(GtkWidget* window, const std::function<std::vector<std::string>()>& lines) {
    return release_after([&] { gtk_widget_hide(window); }, lines);
}

// What the window is told when the user leaves it, as the window system tells it:
// the focus goes to another window, or the window is minimized. Each alone asks the
// web process for its release (without a window manager here, the events are made
// by hand).
struct LeftBy {
    const char* what;
    void (*tell)(GtkWidget* window);
};
const LeftBy left_by[] = {
    {"the focus goes elsewhere",
     [](GtkWidget* window) {
         GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
         event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
         event->focus_change.in = FALSE;
         gboolean handled = FALSE;
         g_signal_emit_by_name(window, "focus-out-event", event, &handled);
         gdk_event_free(event);
     }},
    {"it is minimized",
     [](GtkWidget* window) {
         GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
         event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
         event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
         event->window_state.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
         gboolean handled = FALSE;
         g_signal_emit_by_name(window, "window-state-event", event, &handled);
         gdk_event_free(event);
     }},
};

// Hidden, the window has its web process give back the free pages its C heap keeps;
// the process answers with its memory before and after.
TEST_F(WindowStartLog, AHiddenWindowsWebProcessReleasesItsFreeHeap) {
    const DebugLines debug;
    const auto release = release_on_hide(GTK_WIDGET(shell_->window()), [&] { return lines(); });
    ASSERT_TRUE(release.has_value()) << "the page module did not answer";
    EXPECT_GT(release->before, 0);
    EXPECT_GT(release->after, 0);
}

TEST_F(WindowStartLog, AWindowTheUserLeavesHasItsWebProcessReleaseItsFreeHeap) {
    const DebugLines debug;
    // The page's document first: a release asked before it has no module to answer.
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    GtkWidget* window = GTK_WIDGET(shell_->window());
    for (const auto& c : left_by) {
        SCOPED_TRACE(c.what);
        const auto release = release_after([&] { c.tell(window); }, [&] { return lines(); });
        EXPECT_TRUE(release.has_value()) << "no release was asked when " << c.what;
    }
}

class WindowStartLogUnderAutomation : public WindowStartLog {
protected:
    bool automation() const override { return true; }
};

// The garbage a stretch of use leaves in the page's script heap goes when the user
// leaves the window: the release the shell asks for collects it before it gives back
// the free pages. Objects only weak references still reach are the garbage here;
// those the engine's own collector took before the release show nothing, and the
// case is skipped when it took most of them.
TEST_F(WindowStartLogUnderAutomation, AWindowTheUserLeavesHasItsPagesGarbageCollected) {
    const DebugLines debug;
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    ASSERT_EQ(
        eval("window.__oruLeft = []; "
             "for (let i = 0; i < 64; i++) window.__oruLeft.push(new WeakRef({ payload: new Array(256).fill(i) })); "
             "'made'"),
        "made");
    const auto gone = [&] {
        const std::string n = eval(
            "(() => { let gone = 0; for (const w of window.__oruLeft) if (w.deref() === undefined) gone++; "
            "return String(gone); })()");
        return is_count(n) ? std::stoi(n) : -1;
    };
    const int before = gone();
    ASSERT_GE(before, 0);
    if (before > 8) GTEST_SKIP() << "the engine collected " << before << " of 64 before the window was left";
    const auto release = release_after([&] { left_by[0].tell(GTK_WIDGET(shell_->window())); }, [&] { return lines(); });
    ASSERT_TRUE(release.has_value()) << "the page module did not answer";
    // The collector scans the stack conservatively: a stale copy of a pointer may
    // keep one or two of them.
    EXPECT_GE(gone(), 56) << "of 64 collected by the release";
}

// A window the user keeps focused is never left, so no release is asked for it: the
// page module's own look collects the script heap in full once the web process has
// grown by the step since the last full collection, and the shell logs it. The growth
// here is a kept canvas drawn in software (64 MB in the C heap, which the engine's
// collector does not count, so it starts no collection of its own); objects only weak
// references reach are the garbage waiting meanwhile. Without growth the look
// collects nothing: each collection pauses the page.
TEST_F(WindowStartLogUnderAutomation, AFocusedWindowsPageHasItsGarbageCollectedAsItGrows) {
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    const std::string head = "the web process collected its script heap as it grew: ";
    const auto collections = [&] {
        std::vector<std::string> found;
        for (auto& l : lines())
            if (l.starts_with(head)) found.push_back(std::move(l));
        return found;
    };
    // A look each second under the test: a few pass before the growth, so that it
    // counts from a mark set before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto earlier = collections().size();
    ASSERT_EQ(
        eval("window.__oruGrown = []; "
             "for (let i = 0; i < 64; i++) window.__oruGrown.push(new WeakRef({ payload: new Array(256).fill(i) })); "
             "'made'"),
        "made");
    const auto gone = [&] {
        const std::string n = eval(
            "(() => { let gone = 0; for (const w of window.__oruGrown) if (w.deref() === undefined) gone++; "
            "return String(gone); })()");
        return is_count(n) ? std::stoi(n) : -1;
    };
    const int before = gone();
    ASSERT_GE(before, 0);
    if (before > 8) GTEST_SKIP() << "the engine collected " << before << " of 64 before the growth";
    ASSERT_EQ(eval("(() => { const c = document.createElement('canvas'); c.width = c.height = 4000; "
                   "const g = c.getContext('2d'); g.fillStyle = '#0c0'; g.fillRect(0, 0, 4000, 4000); "
                   "window.__oruGrowth = c; return g.getImageData(3999, 3999, 1, 1).data.join(); })()"),
              "0,204,0,255");
    std::vector<std::string> now;
    ASSERT_TRUE(wait_until([&] { return (now = collections()).size() > earlier; }, std::chrono::seconds(10)))
        << "no collection while the page grew";
    long from = -1, to = -1;
    ASSERT_EQ(std::sscanf(now.back().c_str() + head.size(), "%ld -> %ld KiB", &from, &to), 2) << now.back();
    EXPECT_GT(from, 0) << now.back();
    // The collector scans the stack conservatively: a stale copy of a pointer may
    // keep one or two of them.
    EXPECT_GE(gone(), 56) << "of 64 collected by the look";
    // Three looks without more growth collect nothing more.
    const auto after = collections().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(collections().size(), after);
}

// Under a WebDriver test both page modules load: the test module leaves the web
// process's heap a freed 24 MiB block whose pages it keeps, and hiding the window
// gives them back.
TEST_F(WindowStartLogUnderAutomation, AFreedBlockInTheWebProcessIsGivenBackWhenTheWindowIsHidden) {
    const std::string kept = eval("String(window.__oruHoldFreedBlock())");
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(kept.find_first_not_of("-0123456789"), std::string::npos) << kept;
    if (std::stol(kept) < 20 * 1024) GTEST_SKIP() << "the freed block's pages were not kept (" << kept << " KiB)";
    const auto release = release_on_hide(GTK_WIDGET(shell_->window()), [&] { return lines(); });
    ASSERT_TRUE(release.has_value()) << "the page module did not answer";
    // The page goes on working meanwhile and may take part of the 24 MiB block again
    // (15.7, 16.6 and 12.0 MiB came back on loaded machines, 5.8 and 4.9 MiB on one that
    // ran eight builds beside it; without a release nothing does, and a bare hide grows
    // the process by a MiB or two): an eighth of it back is the release.
    EXPECT_GE(release->before - release->after, 3 * 1024)
        << "kept " << kept << " KiB; " << release->before << " -> " << release->after << " KiB";
}

// The engine keeps every distinct script it ran compiled, the script's text with it,
// in a cache that a collection does not empty: events handed over inside scripts of
// their own left the page holding a compiled script per batch. Each of these batches
// is different and reaches the page on its own, and the page holds none of them
// once it has heard them.
TEST_F(WindowUnderAutomation, EventBatchesLeaveNoCompiledScriptsBehind) {
    ASSERT_EQ(eval(R"(
        window.__heard = 0;
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => { window.__heard += batch.length; deliver(batch); };
        'ok';
    )"),
              "ok");
    const auto programs = [&] {
        return eval(
            "(() => { window.__oruCollectGarbage(); "
            "return String(window.__oruScriptHeap().objectTypeCounts.UnlinkedProgramCodeBlock ?? 0); })()");
    };
    const std::string before = programs();
    ASSERT_TRUE(is_count(before)) << before;
    constexpr int batches = 200;
    for (int i = 1; i <= batches; ++i) {
        shell_->queue().push_event("test://heard", R"({"text":"line )" + std::to_string(i) + R"( of the batches"})");
        ASSERT_TRUE(wait_until([&] { return eval("String(window.__heard)") == std::to_string(i); }))
            << "batch " << i << " did not reach the page";
    }
    const std::string after = programs();
    ASSERT_TRUE(is_count(after)) << after;
    // The few scripts of the test's own are cached once each.
    EXPECT_LT(std::stol(after) - std::stol(before), batches / 10) << before << " -> " << after;
}

// A payload reaches the page's runtime as the values it describes, whatever its text
// holds: a key "__proto__" stays an ordinary key (a script's object literal would have
// made it the object's prototype), and a stray byte that is not UTF-8 does not lose the
// batch.
TEST_F(WindowUnderAutomation, EventPayloadsReachThePageAsTheirValues) {
    ASSERT_EQ(eval(R"(
        window.__got = [];
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => { for (const e of batch) window.__got.push(e); deliver(batch); };
        'ok';
    )"),
              "ok");
    shell_->queue().push_event("test://values", R"({"__proto__":{"polluted":true},"text":"a \"quote\" and \u00e9"})");
    shell_->queue().push_event("test://values", std::string("{\"text\":\"bad \xff byte\"}"));
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__got.length)") == "2"; }))
        << eval("String(window.__got.length)");
    EXPECT_EQ(eval("JSON.stringify(window.__got[0])"),
              R"(["test://values",{"__proto__":{"polluted":true},"text":"a \"quote\" and é"}])");
    EXPECT_EQ(eval("String(Object.getPrototypeOf(window.__got[0][1]) === Object.prototype && "
                   "window.__got[0][1].polluted === undefined)"),
              "true");
    EXPECT_EQ(eval("window.__got[1][1].text"), "bad \xef\xbf\xbd byte");
}

}  // namespace

namespace {

// The lines of a capture that carry `text`.
std::vector<std::string> lines_with(const LogCapture& log, std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace

// A batch that reaches a page that is not the program's (a blank one before the first
// load, an error page) is refused there and the refusal logged: kept in the early
// queue, where no runtime would ever read it, the events would pile up unseen.
TEST_F(Window, ABatchOnAPageThatIsNotTheProgramsIsRefusedAndLogged) {
    LogCapture log("oru_desktop");
    WebKitWebView* other = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(other);
    bool loaded = false;
    g_signal_connect(other, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(other, "<p>another page</p>", nullptr);
    ASSERT_TRUE(wait_until([&] { return loaded; }));
    oru::desktop::run_event_batch(other, R"([["probe://x",{"a":1}]])", oru::desktop::main_page_losses({"probe://x"}));
    EXPECT_TRUE(wait_until([&] { return !lines_with(log, "not the program's page").empty(); })) << log.text();
    EXPECT_EQ(lines_with(log, "not the program's page"),
              std::vector<std::string>{"events did not reach the page: Error: not the program's page"});
    EXPECT_EQ(eval("typeof window.__oruEvents", other), "undefined");
    g_object_unref(other);
}

// A batch the main page does not take is lost to the front end: told once for each
// kind of event it held (two client events make one line), each kind in the words,
// under the logger and at the level its own failed sending is told with. Kinds with
// no words of their own (the window's size, inline video) share one line.
TEST_F(Window, ABatchTheMainPageDoesNotTakeIsToldForEachKindOfEventItHeld) {
    LogCapture events("oru_desktop::events"), input("oru_desktop::input"), updater("oru_desktop::updater"),
        links("oru_desktop::notifications"), overlay("oru_desktop::overlay"), desktop("oru_desktop");
    const auto updater_level = updater.log->level();
    updater.log->set_level(spdlog::level::debug);
    ASSERT_EQ(eval("window.__oruEvents = () => { throw new Error('refused by the test'); }; 'ok'"), "ok");
    using oru::desktop::QueueItem;
    const auto event = [](std::string channel, std::string json) {
        return QueueItem{QueueItem::Kind::event, std::move(channel), std::move(json), 0, true};
    };
    shell_->queue().push_all({event("client://event", R"({"type":"ready","data":{}})"),
                              event("keybind://action", R"({"action":"toggleMute","down":true})"),
                              event("client://event", R"({"type":"ready","data":{}})"),
                              event("update://status", R"({"state":"upToDate","startup":false})"),
                              event("deeplink://open", R"({"kind":"friends"})"),
                              event("overlay://placed", R"({"x":0.5,"y":0.5})"), event("window://resized", "null"),
                              event("inline://failed", "\"7\"")});
    const std::string refused = "refused by the test";
    ASSERT_TRUE(wait_until([&] { return !lines_with(events, refused).empty(); })) << "the lost batch was not told";
    // Batches reach the page in order: once a later one is in, the first one's answer is too.
    ASSERT_EQ(eval("window.__oruEvents = (b) => { window.__after = b[0][0]; }; 'ok'"), "ok");
    shell_->queue().push_event("test://taken", "null");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__after)") == "test://taken"; }));
    updater.log->set_level(updater_level);
    const std::string error = "Error: " + refused;
    EXPECT_EQ(lines_with(events, refused), std::vector<std::string>{"forwarding a client event failed: " + error});
    EXPECT_EQ(lines_with(input, refused), std::vector<std::string>{"keybinds: could not reach the UI: " + error});
    EXPECT_EQ(lines_with(updater, refused), std::vector<std::string>{"update status event failed: " + error});
    EXPECT_EQ(lines_with(links, refused), std::vector<std::string>{"emitting a deep link failed: " + error});
    EXPECT_EQ(lines_with(overlay, refused), std::vector<std::string>{"overlay: could not report its place: " + error});
    EXPECT_EQ(lines_with(desktop, refused), std::vector<std::string>{"events did not reach the page: " + error});
}

// A lost batch of the updater's status alone is told at debug level only: it is not
// among the lines the program writes as usual.
TEST_F(Window, ALostUpdateStatusBatchIsToldAtDebugOnly) {
    LogCapture updater("oru_desktop::updater"), events("oru_desktop::events"), desktop("oru_desktop");
    const auto updater_level = updater.log->level();
    updater.log->set_level(spdlog::level::info);
    ASSERT_EQ(eval("window.__refused = 0; window.__oruEvents = () => { ++window.__refused; "
                   "throw new Error('refused by the test'); }; 'ok'"),
              "ok");
    shell_->queue().push_event("update://status", R"({"state":"upToDate","startup":false})");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__refused)") == "1"; })) << "the batch never came";
    ASSERT_EQ(eval("window.__oruEvents = (b) => { window.__after = b[0][0]; }; 'ok'"), "ok");
    shell_->queue().push_event("test://taken", "null");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__after)") == "test://taken"; }));
    updater.log->set_level(updater_level);
    EXPECT_EQ(updater.text(), "");
    EXPECT_EQ(lines_with(events, "refused by the test"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(desktop, "refused by the test"), std::vector<std::string>{});
}
