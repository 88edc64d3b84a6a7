// The shell's own commands and the deep-link intake, with a stand-in for the window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "oru/base/atomic_file.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/json/document.hpp"
#include "oru/model/common/ids.hpp"

namespace fs = std::filesystem;
namespace cc = oru::client_core;
namespace m = oru::model;
using namespace oru::desktop;

namespace {

// Stands in for the window: it counts or records what the shell asks of it, and the tests set
// place and updates_itself to choose what it answers.
struct FakeHost : ShellHost {
    int shown = 0;
    int refreshed = 0;
    // Channel and payload of each emit, in the order sent.
    std::vector<std::pair<std::string, std::string>> events;
    AutostartPlace place;
    void show_main_window() override { ++shown; }
    void emit(std::string channel, std::string payload) override { events.emplace_back(channel, payload); }
    AutostartPlace autostart_place() const override { return place; }
    void refresh_texts() override { ++refreshed; }
    bool updates_itself = true;
    bool self_update() const override { return updates_itself; }
};

TEST(DeepLinkGrammar, LinksByCase) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"vell://channel/1/2?message=3", "vell://channel/1/2?message=3"},
        {"Vell://friends/requests?message=9#x", "vell://friends/requests"},
        {"  VELL://dm/5///  ", "vell://dm/5"},
        {"\t\u00A0vell://dm/5\u3000\n", "vell://dm/5"},  // white space beyond ASCII is trimmed too
        {"vell://dm/5\u200B", nullptr},                  // a zero-width space is not white space
        {"vell://dm/5?foo=1&message=7&bar", "vell://dm/5?message=7"},
        {"vell://dm/5?message=1&message=2", "vell://dm/5?message=2"},
        {"vell://dm/18446744073709551615", "vell://dm/18446744073709551615"},
        {"vell://dm/0", nullptr},
        {"vell://dm/01x", nullptr},
        {"vell://dm/5?message=", nullptr},
        {"vell://dm/5?message=0", nullptr},
        {"vell://dm/18446744073709551616", nullptr},
        {"vell://dm/123456789012345678901", nullptr},
        {"vell://channel/1/2/3", nullptr},
        {"vell://dm//5", nullptr},
        {"vell:dm/5", nullptr},
        {"https://dm/5", nullptr},
        {"vell://Friends/requests", nullptr},
    };
    for (const auto& c : cases) {
        auto link = parse_deep_link(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(link) << c.text;
            continue;
        }
        ASSERT_TRUE(link) << c.text;
        EXPECT_EQ(fmt_deep_link(*link), c.canonical);
    }
    // The link is 14 + 500 = 514 bytes. An unknown key such as x would otherwise just be dropped,
    // so the length alone refuses it.
    EXPECT_FALSE(parse_deep_link("vell://dm/5?x=" + std::string(500, 'a')));  // over 512 bytes
}

TEST(DeepLinkIntake, DropsRepeatsWithinOneAndAHalfSecondsAndHoldsTheLatestUntilAsked) {
    DeepLinks links;
    FakeHost host;
    // Times are handed in, so the test needs no sleeping. An hour past the epoch keeps t0 well
    // away from a default-made time point.
    const auto t0 = DeepLinks::Clock::time_point{} + std::chrono::hours(1);
    using ms = std::chrono::milliseconds;
    using I = DeepLinks::Intake;
    EXPECT_EQ(links.handle("vell://nothing", host, t0), I::refused);
    EXPECT_EQ(host.shown, 0);  // a refused link does not bring the window up
    EXPECT_EQ(links.handle("vell://dm/5", host, t0), I::pending);
    // A later start's link arrives twice in a moment, here in another spelling: once.
    EXPECT_EQ(links.handle("VELL://dm/5/", host, t0 + ms(10)), I::duplicate);
    // Still the same link a second later; a repeat does not start the window again.
    EXPECT_EQ(links.handle("vell://dm/5", host, t0 + ms(1000)), I::duplicate);
    // The span is counted from the link that was accepted, not from its latest repeat: 1499 ms
    // after it is still a duplicate, and 1500 ms is accepted although a repeat came just 1 ms
    // before.
    EXPECT_EQ(links.handle("vell://dm/5", host, t0 + ms(1499)), I::duplicate);
    EXPECT_EQ(host.shown, 1);
    EXPECT_EQ(links.handle("vell://dm/5", host, t0 + ms(1500)), I::pending);
    // Another link is never a repeat, however soon it comes.
    EXPECT_EQ(links.handle("vell://friends/requests", host, t0 + ms(1501)), I::pending);
    // Until the page has asked for the pending link, accepted links are held and not sent as
    // events, even though each brings the window up.
    EXPECT_TRUE(host.events.empty());

    // Taking the link also marks the page as ready, which is what turns the later answer from
    // pending to emitted. A link accepted before this call replaces the one already waiting.
    auto pending = links.take_pending();  // only the latest waits
    ASSERT_TRUE(pending);
    EXPECT_EQ(fmt_deep_link(*pending), "vell://friends/requests");
    EXPECT_FALSE(links.take_pending());

    // From now on links go to the page at once.
    EXPECT_EQ(links.handle("vell://channel/1/2", host, t0 + std::chrono::seconds(2)), I::emitted);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "deeplink://open");
    // Ids travel as strings because a 64-bit id can exceed what a JavaScript number holds exactly.
    // A link without a message still carries the key, as null.
    EXPECT_EQ(host.events[0].second, R"({"kind":"channel","guildId":"1","channelId":"2","messageId":null})");
    // Four links were accepted, at 0, 1500, 1501 and 2000 ms, and each showed the window once; the
    // refused link and the three repeats did not.
    EXPECT_EQ(host.shown, 4);
}

// The form depends on the language as well as the count: zero is plural in English but singular in
// French, and Turkish keeps the noun unchanged after a number. The German case uses the largest
// 32-bit count, which must not turn negative.
TEST(ShellTexts, PluralForms) {
    EXPECT_EQ(plural_text(Locale::en, 1), "1 notification");
    EXPECT_EQ(plural_text(Locale::en, 0), "0 notifications");
    EXPECT_EQ(plural_text(Locale::fr, 0), "0 notification");
    EXPECT_EQ(plural_text(Locale::fr, 2), "2 notifications");
    EXPECT_EQ(plural_text(Locale::tr, 5), "5 bildirim");
    EXPECT_EQ(plural_text(Locale::de, 4294967295u), "4294967295 Benachrichtigungen");
    // Texts are fetched by number and come back with their placeholders still in braces; filling
    // them in is left to the caller. The French text has a no-break space before its colon.
    EXPECT_EQ(shell_text(Locale::fr, 4), "Connexion\u00A0: {channel}");
    EXPECT_EQ(shell_text(Locale::en, 16), "{name}\u2019s stream \u2014 Vell");
}

// Gives each test a real client on an event loop that the test thread drives itself, with a fresh
// folder on disk and a FakeHost for the window. Nothing posted to the loop runs until run or
// TearDown turns it, so a test may look at or change the shared state between commands without
// locking.
class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs at the same time apart. Tests within one process share the
        // name, so the folder is cleared first to drop anything left behind.
        dir_ = fs::temp_directory_path() / ("oru-shell-commands-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        auto config = cc::client_config_in("Oru", dir_ / "data", std::make_shared<cc::MemoryCredentialStore>());
        cc::ClientHooks hooks;
        // The hook holds its own reference to the list, so the list stays alive for as long as the
        // client can still call it.
        hooks.play_effect_once = [played = played_](std::uint8_t set, std::uint8_t sound, float volume,
                                                    std::optional<std::string>) {
            played->push_back(fmt::format("{} {} {}", set, sound, volume));
        };
        client_ = *cc::Client::create(std::move(config), io_.get_executor(), std::move(hooks));
        host_ = std::make_shared<FakeHost>();
        // The three parts are the file holding the stored choice, the desktop entry that starts
        // the program, and the program path written into that entry. The first two lie under the
        // test's folder, so the user's own autostart is not touched.
        host_->place = {dir_ / "config" / "autostart.json", dir_ / "autostart" / "oru.desktop", "/opt/oru/oru"};
    }
    // The client ends as the program ends it: what it still writes (the preferences'
    // delayed save) is written before the folder goes.
    void TearDown() override {
        // Shutdown is a coroutine on the client's executor, so the loop has to be turned for it to
        // make progress; waiting on the future alone would hang.
        auto ended = boost::asio::co_spawn(client_->executor(), client_->shutdown(), boost::asio::use_future);
        io_.restart();
        io_.run();
        // Rethrows whatever shutdown threw, so a failed end shows up as a test failure.
        ended.get();
        client_.reset();
        fs::remove_all(dir_);
    }

    // Runs one command to its end and returns its result. Without a window the context carries
    // neither host nor links, as in a program that has no shell. The arguments must be valid JSON,
    // since the parse result is dereferenced unchecked.
    CommandResult run(std::string command, std::string_view args, bool with_window = true) {
        CommandContext context{client_, with_window ? host_ : nullptr, with_window ? links_ : nullptr};
        InvokeMessage call{std::move(command), *oru::json::Value::parse(args)};
        auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(context), std::move(call)),
                                          boost::asio::use_future);
        // An event loop that has run out of work stays stopped, and run would return at once
        // without this restart. The earlier command or the set-up may have left it so.
        io_.restart();
        io_.run();
        // The loop has finished its work by now, so the future is ready; it also rethrows an
        // exception that left the command.
        return done.get();
    }
    // The fallback is not JSON, so a missing file cannot be mistaken for a stored choice.
    std::string stored_choice() { return oru::base::read_file(*host_->place.choice_path).value_or("(none)"); }

    // Declared before the client so that it is destroyed after it: the client works on this loop's
    // executor.
    boost::asio::io_context io_;
    fs::path dir_;
    cc::ClientPtr client_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<DeepLinks> links_ = std::make_shared<DeepLinks>();
    // The effects played while no audio engine runs: "set sound volume".
    std::shared_ptr<std::vector<std::string>> played_ = std::make_shared<std::vector<std::string>>();
};

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
public:
    ~ScopedEnv() {
        // Newest first, so that a name set twice ends at its oldest value. With DISPLAY set to
        // ":7" and then removed, the list holds the original and ":7"; going backwards puts ":7"
        // back and then the original.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
    }
    void set(const char* name, const char* value) {
        // The old value is copied into a string before the change, because the pointer from getenv
        // may no longer be valid after setenv or unsetenv.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        // A null value removes the variable, which differs from setting it to an empty text.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    // Name and former value in the order of the changes; an empty optional means the variable was
    // not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ShellCommands, AutostartReadsAndKeepsTheOtherHalfOfTheChoice) {
    // With no choice file, autostart reads as on and hidden as off, and these defaults fill the
    // other half when just one is first written.
    EXPECT_EQ(*run("get_autostart", "{}"), "true");  // nothing stored
    EXPECT_EQ(*run("get_autostart_hidden", "{}"), "false");

    EXPECT_EQ(*run("set_autostart_hidden", R"({"hidden":true})"), "null");
    // Setting hidden alone writes both halves: enabled is stored as true, the default that was
    // read a moment before.
    EXPECT_EQ(stored_choice(), R"({"enabled":true,"hidden":true})");
    EXPECT_FALSE(fs::exists(*host_->place.entry_path));  // hidden alone leaves the entry

    EXPECT_EQ(*run("set_autostart", R"({"enabled":true})"), "null");
    // The program path is quoted in the entry, so a path with spaces stays one argument, and
    // --autostart lets the program tell this start from one by hand.
    EXPECT_NE(oru::base::read_file(*host_->place.entry_path)->find("Exec=\"/opt/oru/oru\" --autostart"),
              std::string::npos);
    EXPECT_EQ(*run("set_autostart", R"({"enabled":false})"), "null");
    // Switching off removes the entry but keeps hidden as true, so the user's choice is still
    // there when autostart comes back.
    EXPECT_EQ(stored_choice(), R"({"enabled":false,"hidden":true})");
    EXPECT_FALSE(fs::exists(*host_->place.entry_path));
    EXPECT_EQ(*run("get_autostart", "{}"), "false");
    EXPECT_EQ(*run("get_autostart_hidden", "{}"), "true");

    // A wrong argument changes nothing.
    EXPECT_FALSE(run("set_autostart", R"({"enabled":"true"})"));
    // The text "true" is not a boolean; the argument is refused before anything is written.
    EXPECT_EQ(stored_choice(), R"({"enabled":false,"hidden":true})");
}

TEST_F(ShellCommands, AFailedAutostartChangeIsReported) {
    // The entry's folder cannot be made: a file stands where it should be.
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "autostart") << "x"; }
    // The entry belongs in dir_/autostart, where a plain file now blocks the folder. The command
    // has to pass that failure on instead of answering null.
    auto r = run("set_autostart", R"({"enabled":true})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().json.find("autostart could not be changed"), std::string::npos) << r.error().json;
}

TEST_F(ShellCommands, CapabilitiesSaySelfUpdateIsOffWhereSomethingElseUpdatesTheProgram) {
    auto self_update = [&](bool with_window) {
        auto caps = oru::json::Value::parse(*run("get_capabilities", "{}", with_window)).value();
        return caps.find("selfUpdate")->as_bool();
    };
    EXPECT_TRUE(self_update(true));
    // The host is asked anew on each call, so changing the flag between two calls is enough.
    host_->updates_itself = false;  // installed by the package manager
    EXPECT_FALSE(self_update(true));
    EXPECT_FALSE(self_update(false));  // outside the window nothing updates
}

// The preview plays the asked sound of the asked set, or of the held theme; an unknown
// set plays as the first; only a nudge sounds at an effects volume of nothing, and a
// wrong argument plays nothing.
TEST_F(ShellCommands, PreviewSoundPlaysTheNamedSoundOfTheSet) {
    // One half is exact as a float, so the recorded volume prints as 0.5 without stray digits.
    client_->update_preferences([](cc::Preferences& p) { p.audio.effects_volume = 0.5F; });
    // Each case pairs the arguments with the expected record of set, sound and volume. For example
    // "message" of "ahsap" calls the hook with 1, 6 and 0.5, which is kept as "1 6 0.5".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"sound":"message","set":"ahsap"})", "1 6 0.5"},
        {R"({"sound":"join","set":"sade"})", "3 0 0.5"},
        {R"({"sound":"deafen","set":"kristal"})", "2 4 0.5"},  // the mute sound
        {R"({"sound":"mention"})", "0 12 0.5"},                // the held theme: klasik
        {R"({"sound":"leave","set":null})", "0 1 0.5"},
        {R"({"sound":"nudge","set":"unknown"})", "0 7 1"},  // a nudge always at full volume
        {R"({"sound":"join","set":"loud"})", "0 0 0.5"},    // a set this build does not know
    };
    for (const auto& [args, want] : cases) {
        played_->clear();
        EXPECT_EQ(*run("preview_sound", args), "null") << args;
        // Comparing the whole list also shows that the sound played once and nothing else played
        // with it.
        EXPECT_EQ(*played_, std::vector<std::string>{want}) << args;
    }
    // The list is not cleared again in this test, so the final comparison also proves that the
    // wrong arguments played nothing.
    played_->clear();
    for (const char* wrong : {R"({"sound":"boom"})", R"({"sound":"join","set":5})", R"({})", R"({"sound":3})"})
        EXPECT_FALSE(run("preview_sound", wrong)) << wrong;
    client_->update_preferences([](cc::Preferences& p) { p.audio.effects_volume = 0.0F; });
    // Silence is not an error: the command answers null as usual but leaves no record, so the
    // nudge is the one entry at the end.
    EXPECT_EQ(*run("preview_sound", R"({"sound":"message","set":"ahsap"})"), "null");
    EXPECT_EQ(*run("preview_sound", R"({"sound":"nudge","set":"ahsap"})"), "null");
    EXPECT_EQ(*played_, std::vector<std::string>{"1 7 1"});
}

// Capabilities say what this machine offers: the window's features in the window, the
// global keys and the overlay on an X display, shared sound with a sound server.
TEST_F(ShellCommands, CapabilitiesFollowWhatThisMachineOffers) {
    // Puts the environment back when the test ends, also after a failed assertion, so that later
    // tests see the real display and sound server.
    ScopedEnv env;
    const auto runtime = dir_ / "runtime";
    fs::create_directories(runtime);
    // The runtime folder is an empty one of the test's own; otherwise the sound server of the
    // machine running the test could be found there.
    env.set("XDG_RUNTIME_DIR", runtime.c_str());
    env.set("DISPLAY", ":7");
    // Nothing listens at this address, yet streamAudio is expected to be true: the variable being
    // set is enough, and no connection is needed.
    env.set("PULSE_SERVER", "unix:/nowhere");
    EXPECT_EQ(*run("get_capabilities", "{}"),
              R"({"inlineStream":true,"sharePicker":"list","streamAudio":true,"globalPushToTalk":true,)"
              R"("selfUpdate":true,"overlay":true})");
    // Without the window the display no longer matters: the global keys and the overlay go off
    // although DISPLAY is set. Shared sound stays on, as it depends on the sound server alone.
    EXPECT_EQ(*run("get_capabilities", "{}", false),
              R"({"inlineStream":false,"sharePicker":"list","streamAudio":true,"globalPushToTalk":false,)"
              R"("selfUpdate":false,"overlay":false})");
    env.set("DISPLAY", nullptr);
    env.set("PULSE_SERVER", nullptr);
    EXPECT_EQ(*run("get_capabilities", "{}"),
              R"({"inlineStream":true,"sharePicker":"list","streamAudio":false,"globalPushToTalk":false,)"
              R"("selfUpdate":true,"overlay":false})");
    // A sound server found by its socket in the runtime folder.
    fs::create_directories(runtime / "pulse");
    { std::ofstream(runtime / "pulse" / "native") << ""; }
    // The file is empty and ordinary, not a socket, so it is its presence that counts here.
    EXPECT_NE(run("get_capabilities", "{}")->find(R"("streamAudio":true)"), std::string::npos);
}

// Screen capture and global input need no grant on an X display, and cannot be had
// without one: asking answers the same whatever kind is named.
TEST_F(ShellCommands, PermissionsAnswerWhatTheDisplayAllows) {
    ScopedEnv env;
    env.set("DISPLAY", ":7");
    EXPECT_EQ(*run("get_permissions", "{}"), R"({"screen":true,"input":true})");
    // The kind must be a string but is not checked against a list, so an unknown or empty one gets
    // the same answer. A missing, numeric or null kind is refused further down.
    for (const char* kind : {"screen", "input", "camera", ""})
        EXPECT_EQ(*run("request_permission", fmt::format(R"({{"kind":"{}"}})", kind)), "true") << kind;
    env.set("DISPLAY", nullptr);
    EXPECT_EQ(*run("get_permissions", "{}"), R"({"screen":false,"input":false})");
    EXPECT_EQ(*run("request_permission", R"({"kind":"screen"})"), "false");
    for (const char* wrong : {R"({})", R"({"kind":5})", R"({"kind":null})"})
        EXPECT_FALSE(run("request_permission", wrong)) << wrong;
}

TEST_F(ShellCommands, FocusAndPendingDeepLink) {
    EXPECT_EQ(*run("focus_main_window", "{}"), "null");
    EXPECT_EQ(host_->shown, 1);

    // The link goes straight into the same DeepLinks object that run hands to the command, as if
    // it had come from outside before the page was ready.
    EXPECT_EQ(links_->handle("vell://dm/7?message=8", *host_), DeepLinks::Intake::pending);
    EXPECT_EQ(*run("take_pending_deep_link", "{}"), R"({"kind":"dm","channelId":"7","messageId":"8"})");
    // Taking the link empties the slot, so a second request answers null and the page does not
    // open it twice.
    EXPECT_EQ(*run("take_pending_deep_link", "{}"), "null");
}

TEST_F(ShellCommands, SetLocaleTakesOnlyTheFiveCodes) {
    (void)detect_ui_locale(dir_ / "data", std::vector<std::string>{"en"});
    // The language is state of the whole process, so it is set to a known start before anything is
    // checked.
    set_current_ui_language(Locale::en);
    // Near misses: wrong case, a region suffix, a language not offered, and nothing at all. Each
    // is answered with null like a success, but the language stays as it was.
    for (const char* ignored : {"EN", "en-US", "pt", ""}) {
        EXPECT_EQ(*run("set_locale", fmt::format(R"({{"locale":"{}"}})", ignored)), "null");
        EXPECT_EQ(current_ui_language(), Locale::en);
    }
    EXPECT_EQ(host_->refreshed, 0);
    EXPECT_EQ(*run("set_locale", R"({"locale":"de"})"), "null");
    // The same code again is accepted, but it changes nothing and must not cause a second refresh.
    EXPECT_EQ(*run("set_locale", R"({"locale":"de"})"), "null");
    EXPECT_EQ(current_ui_language(), Locale::de);
    EXPECT_EQ(host_->refreshed, 1);  // only a change redraws the shell's texts
    EXPECT_FALSE(run("set_locale", R"({"locale":5})"));
}

TEST_F(ShellCommands, UserVolumesAreKeptPerUserAndKind) {
    EXPECT_EQ(*run("get_user_volumes", "{}"), "{}");
    EXPECT_EQ(*run("set_user_volume", R"({"userId":"7","volume":0.5})"), "null");
    EXPECT_EQ(*run("set_stream_volume", R"({"userId":"7","volume":2})"), "null");
    // Both volumes sit under one user without overwriting each other. The 2 was sent as an integer
    // and comes back as 2.0 because volumes are kept as floating point.
    EXPECT_EQ(*run("get_user_volumes", "{}"), R"({"7":{"voice":0.5,"stream":2.0}})");
    // A wrong argument changes nothing.
    EXPECT_FALSE(run("set_user_volume", R"({"userId":7,"volume":1})"));
    EXPECT_FALSE(run("set_user_volume", R"({"userId":"8","volume":"1"})"));
    EXPECT_EQ(*run("get_user_volumes", "{}"), R"({"7":{"voice":0.5,"stream":2.0}})");
}

TEST_F(ShellCommands, WithoutTheWindowTheWindowCommandsSaySo) {
    // These three need the host or the pending links, both of which are null here, so they must
    // check for that before using them.
    for (const char* command : {"focus_main_window", "get_autostart", "take_pending_deep_link"}) {
        auto r = run(command, "{}", false);
        ASSERT_FALSE(r) << command;
        EXPECT_NE(r.error().json.find("is not available here"), std::string::npos) << r.error().json;
    }
    // The commands the window registers for itself say what they need, never that
    // the build lacks them.
    const std::pair<const char*, const char*> needs[] = {
        {"check_for_updates", "updater"},
        {"install_update", "updater"},
        {"get_update_status", "updater"},
        {"defer_update", "updater"},
        {"minimize_window", "main window"},
        {"set_close_to_tray", "tray"},
        {"overlay_state", "overlay"},
        {"set_ptt_binding", "input hooks"},
        {"test_notification", "desktop notifications"},
        {"request_attention", "main window"},
        {"set_fullscreen", "main window"},
    };
    // Nothing in this program registers bodies for these names, so the answer comes from the
    // built-in entry, which names the object it lacks.
    for (const auto& [command, object] : needs) {
        auto r = run(command, "{}", false);
        ASSERT_FALSE(r) << command;
        EXPECT_EQ(r.error().json,
                  fmt::format(R"("command {} is not available here: it needs the {}")", command, object));
    }
    auto unknown = run("no_such_command", "{}", false);
    // A name that no table holds gets a different text, so a caller can tell a missing window from
    // a misspelt command.
    EXPECT_EQ(unknown.error().json, R"("command no_such_command not found in this build")");
}

}  // namespace

namespace {

// Viewer windows as far as the camera inset goes: only user 7 has one.
class InsetHost final : public StreamWindowHost {
public:
    // One request to show or remove a camera inset, as it reached the host.
    struct Call {
        std::uint64_t user;
        // Empty when the caller asked for the inset to be taken away.
        std::optional<m::ViewerCamera> camera;
        // Tells whether a lookup came along; the lookup itself is not kept or called.
        bool finds_camera;
    };
    std::vector<Call> calls;

    [[nodiscard]] std::expected<void, std::string> open(std::uint64_t, std::shared_ptr<cc::FrameSource>, std::string,
                                                        ViewerAccess, Opened) override {
        return std::unexpected(std::string("not here"));
    }
    // Agrees with show_camera below: both treat user 7 as the one member with a window.
    bool is_open(std::uint64_t user) override { return user == 7; }
    bool close(std::uint64_t) override { return false; }
    bool any_in_view() override { return false; }
    bool main_in_view() override { return false; }
    bool show_camera(std::uint64_t user, std::optional<m::ViewerCamera> camera, CameraLookup lookup) override {
        // The call is recorded before the answer is chosen, so requests for members without a
        // window count too.
        calls.push_back({user, camera, lookup != nullptr});
        return user == 7;
    }
};

// Lets the inline view hold tiles without drawing: it reports itself as still running and ignores
// being woken.
class StandInRenderer final : public InlineRenderer {
public:
    bool finished() const override { return false; }
    void wake() override {}
};

}  // namespace

// Tiles sent as text may repeat a key: a tile's field or a rectangle's given twice is
// the argument's error, a repeated member the tile does not read is ignored.
TEST_F(ShellCommands, AnInlineTileWithAFieldGivenTwiceIsRefused) {
    auto viewers = std::make_shared<Viewers>();
    auto call = [&](std::string_view args) {
        CommandContext context{client_, host_, links_, viewers};
        InvokeMessage message{"set_inline_viewports"};
        // The arguments go in as parsed text content, which still holds both members of a repeated
        // key; without that the duplicates below could not be reported.
        set_text_arguments(message, *oru::json::Content::parse(args));
        auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(context), std::move(message)),
                                          boost::asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    };
    // Each case pairs the arguments with the field the error must name. The last has a good first
    // tile and repeats x inside the clip of the second, so nested records of later tiles are
    // checked as well.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"tiles":[{"userId":"7","userId":"8","rect":{"x":0,"y":0,"width":4,"height":4}}]})", "userId"},
        {R"({"tiles":[{"userId":"7","rect":{"x":0,"y":0,"width":4,"height":4,"width":5}}]})", "width"},
        {R"({"tiles":[{"userId":"7","rect":{"x":0,"y":0,"width":4,"height":4}},)"
         R"({"userId":"8","rect":{"x":0,"y":0,"width":4,"height":4},"clip":{"x":1,"x":2,"y":0,"width":1,"height":1}}]})",
         "x"},
    };
    for (const auto& [args, field] : cases) {
        auto r = call(args);
        ASSERT_FALSE(r) << args;
        EXPECT_EQ(
            r.error().json,
            fmt::format(R"("invalid args `tiles` for command `set_inline_viewports`: duplicate field `{}`")", field))
            << args;
    }
    EXPECT_EQ(call(R"({"tiles":[{"userId":"7","rect":{"x":0,"y":0,"width":4,"height":4},"note":1,"note":2}]})"),
              CommandResult("null"));
}

// A tile and each of its rectangles come as an object or as an array of their fields
// in order, sent as text or as a value; what either form leaves out or gives wrong
// is refused with the reader's reason, and nothing is stored.
TEST_F(ShellCommands, InlineTilesReadAsObjectsOrAsArraysOfTheirFields) {
    auto viewers = std::make_shared<Viewers>();
    auto& view = *viewers->inline_view();
    // Sends the same tiles down either of the two argument paths, which must agree on what is
    // stored and on the wording of each error.
    auto call = [&](std::string_view args, bool as_text) {
        CommandContext context{client_, host_, links_, viewers};
        InvokeMessage message{"set_inline_viewports"};
        if (as_text)
            set_text_arguments(message, *oru::json::Content::parse(args));
        else
            message.payload = *oru::json::Value::parse(args);
        auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(context), std::move(message)),
                                          boost::asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    };
    // The clip is the part of the rectangle that starts at zero: x runs from -3 to -3 + 40 = 37,
    // so the visible part begins at 0 and is 37 wide. Top and height are the same in both.
    const InlineRect rect{-3, 5, 40, 30}, clip{0, 5, 37, 30};
    // The stream's clip equals its rectangle, which is what a tile sent without a clip, or with
    // null for it, must be read as. The flag next to the id tells a member's camera from their
    // stream.
    const InlineViewport stream{{m::Snowflake{7}, false}, rect, rect}, camera{{m::Snowflake{7}, true}, rect, clip};
    // A marker stored before each case. If it is still there afterwards, the command stored
    // nothing.
    const InlineViewport before{{m::Snowflake{9}, false}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    struct Stored {
        const char* tiles;
        std::vector<InlineViewport> viewports;
    };
    // The array form is id, camera flag, rectangle, clip, and each rectangle may take either form
    // on its own. A plus before the id is read away, the order of tiles is kept, and an empty list
    // is a valid request that clears the viewports.
    const Stored stored[] = {
        {R"([{"userId":"7","rect":{"x":-3,"y":5,"width":40,"height":30}}])", {stream}},
        {R"([["7",false,[-3,5,40,30],null]])", {stream}},
        {R"([["+7",true,{"x":-3,"y":5,"width":40,"height":30},[0,5,37,30]]])", {camera}},
        {R"([{"userId":"7","camera":true,"rect":[-3,5,40,30],"clip":{"x":0,"y":5,"width":37,"height":30}},)"
         R"(["7",false,[-3,5,40,30],null]])",
         {camera, stream}},
        {R"([])", {}},
    };
    // An object may leave out the clip, but an array must give all four places, with null for no
    // clip: three are too few and five too many. Position is signed and size is not, so -3 passes
    // as x while -40 fails as a width.
    const std::pair<const char*, const char*> refused[] = {
        {R"([["7",false,[-3,5,40,30]]])", "invalid length 3, expected struct InlineTile with 4 elements"},
        {R"([["7",false,[-3,5,40,30],null,1]])", "invalid length 5, expected fewer elements in array"},
        {R"([["7",false,[-3,5,40],null]])", "invalid length 3, expected struct InlineRect with 4 elements"},
        {R"([["7",null,[-3,5,40,30],null]])", "invalid type: null, expected a boolean"},
        {R"([["7",false,[-3,5,-40,30],null]])", "invalid value: integer `-40`, expected u32"},
        {R"([["7",false,[-3.5,5,40,30],null]])", "invalid type: floating point `-3.5`, expected i32"},
        {R"([[7,false,[-3,5,40,30],null]])",
         "invalid type: integer `7`, expected an unsigned 64-bit integer as a decimal string"},
        {R"([{"userId":"7","rect":[-3,5,40,30],"clip":"all"}])",
         "invalid type: string \"all\", expected struct InlineRect"},
        {R"([["7",false,[-3,5,40,30],null],"7"])", "invalid type: string \"7\", expected struct InlineTile"},
        {R"({"userId":"7"})", "invalid type: map, expected a sequence"},
    };
    for (const bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "as text" : "as a value");
        for (const auto& c : stored) {
            SCOPED_TRACE(c.tiles);
            view.set_viewports({before});
            auto r = call(fmt::format(R"({{"tiles":{}}})", c.tiles), as_text);
            ASSERT_TRUE(r) << r.error().json;
            EXPECT_EQ(view.with_shared([](const InlineShared& s) { return s.viewports; }), c.viewports);
        }
        for (const auto& [tiles, reason] : refused) {
            SCOPED_TRACE(tiles);
            view.set_viewports({before});
            auto r = call(fmt::format(R"({{"tiles":{}}})", tiles), as_text);
            ASSERT_FALSE(r);
            // The reason is turned into JSON text here because some reasons contain quotes, such
            // as the one about "all", and these must appear escaped in the error.
            EXPECT_EQ(r.error().json, oru::json::to_text(fmt::format(
                                          "invalid args `tiles` for command `set_inline_viewports`: {}", reason)));
            // The whole list is read before any of it is stored: a good tile followed by the bare
            // "7" still leaves the marker in place.
            EXPECT_EQ(view.with_shared([](const InlineShared& s) { return s.viewports; }),
                      std::vector<InlineViewport>{before});
        }
    }
}

TEST_F(ShellCommands, AViewerCameraGoesToTheMembersWindowAndLeavesTheInlineView) {
    auto viewers = std::make_shared<Viewers>();
    auto host = std::make_shared<InsetHost>();
    viewers->set_host(host);
    auto& tiles = *viewers->inline_view();
    // Gives the view a renderer that does nothing, so that showing a tile succeeds without any
    // graphics.
    tiles.set_renderer_starter(
        [](std::shared_ptr<InlineView>) -> std::expected<std::unique_ptr<InlineRenderer>, std::string> {
            return std::make_unique<StandInRenderer>();
        });
    for (std::uint64_t user : {7, 8})
        ASSERT_TRUE(tiles.show({m::Snowflake{user}, true}, std::make_shared<cc::FrameSource>(), false));
    // Lists the users of the tiles in the order held. The ids are copied out inside the callback,
    // so nothing refers to the shared state after it returns.
    auto cameras = [&] {
        return tiles.with_shared([](InlineShared& s) {
            std::vector<std::uint64_t> out;
            for (const auto& t : s.sources) out.push_back(t.key.user_id.value);
            return out;
        });
    };
    auto call = [&](std::string_view args) {
        CommandContext context{client_, host_, links_, viewers};
        InvokeMessage message{"set_viewer_camera", *oru::json::Value::parse(args)};
        auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(context), std::move(message)),
                                          boost::asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    };

    // A member without a window: asked, nothing else changes.
    EXPECT_EQ(call(R"({"userId":"8","camera":{"corner":"topLeft","size":0.3}})"), CommandResult("null"));
    // The host answered false for user 8, and the tile may leave the inline view only once a
    // window has taken the camera over; otherwise it would be shown nowhere.
    EXPECT_EQ(cameras(), (std::vector<std::uint64_t>{7, 8}));
    // The member with a window: the camera leaves the inline view.
    EXPECT_EQ(call(R"({"userId":"7","camera":["bottomRight",0.25,true]})"), CommandResult("null"));
    EXPECT_EQ(cameras(), (std::vector<std::uint64_t>{8}));
    // The request for user 8 is the first of the two, so the one for user 7 is read at index 1.
    ASSERT_EQ(host->calls.size(), 2u);
    // The camera was sent as an array of its fields in order. One quarter is exact in binary, so
    // comparing for equality is sound.
    EXPECT_EQ(host->calls[1].camera, (m::ViewerCamera{m::Corner::bottomRight, 0.25, true}));
    EXPECT_TRUE(host->calls[1].finds_camera);
    // No camera takes the inset away and leaves the inline view alone.
    ASSERT_TRUE(tiles.show({m::Snowflake{7}, true}, std::make_shared<cc::FrameSource>(), false));
    EXPECT_EQ(call(R"({"userId":"7","camera":null})"), CommandResult("null"));
    EXPECT_EQ(cameras(), (std::vector<std::uint64_t>{8, 7}));
    EXPECT_FALSE(host->calls.back().camera);
    // A camera the record does not read is the argument's error.
    auto bad = call(R"({"userId":"7","camera":{"corner":"middle","size":0.3}})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().json.find("unknown variant `middle`"), std::string::npos) << bad.error().json;
    // Still the three earlier requests: the bad corner was refused before the host was asked.
    EXPECT_EQ(host->calls.size(), 3u);
    // Outside a shell with viewer windows the command is not available.
    CommandContext bare{client_, nullptr, nullptr, nullptr};
    // The message is built by hand because the helper above fills in the viewers, which this case
    // leaves out.
    InvokeMessage message{"set_viewer_camera", *oru::json::Value::parse(R"({"userId":"7"})")};
    auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(bare), std::move(message)),
                                      boost::asio::use_future);
    io_.restart();
    io_.run();
    auto refused = done.get();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().json.find("needs the viewers"), std::string::npos) << refused.error().json;
}
