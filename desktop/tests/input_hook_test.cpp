#include <gtest/gtest.h>

#include <thread>

#include "log_capture.hpp"
#include "oru/desktop/input/input_hook.hpp"

using namespace oru::desktop;

namespace {

KeyEvent key(std::string_view name, bool down) {
    const KeyCode k = key_code_for_name(name);
    return k.kind == KeyCode::virtual_key ? KeyEvent{0, k.code, false, down}
                                          : KeyEvent{k.code, 0, k.flag != 0, down};
}

struct Ptt : ::testing::Test {
    InputHook hook;
    std::vector<bool> reported;
    std::vector<std::string> emitted;
    void SetUp() override {
        hook.set_push_to_talk = [this](bool held) { reported.push_back(held); };
        hook.emit = [this](std::string_view, std::string payload) -> std::optional<std::string> {
            emitted.push_back(std::move(payload));
            return std::nullopt;
        };
    }
};

TEST_F(Ptt, KeyHeldOnceAndReleasedOnce) {
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", "V"});
    dispatch_input_event(hook, key("KeyV", true));
    dispatch_input_event(hook, key("KeyV", true));  // auto-repeat
    dispatch_input_event(hook, key("KeyB", true));
    dispatch_input_event(hook, key("KeyV", false));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, ExtraMouseButton) {
    set_ptt_key(hook, oru::client_core::PttBinding{"Mouse4", ""});
    dispatch_input_event(hook, ExtraButtonEvent{true, true});  // the second button
    dispatch_input_event(hook, ExtraButtonEvent{false, true});
    dispatch_input_event(hook, ExtraButtonEvent{false, false});
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, ChangingTheBindingWhileHeldReleasesAtOnce) {
    set_ptt_key(hook, oru::client_core::PttBinding{"F13", ""});
    dispatch_input_event(hook, key("F13", true));
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", ""});
    dispatch_input_event(hook, key("F13", false));  // the old key's release changes nothing
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, KeyWithoutCodeNeverReacts) {
    set_ptt_key(hook, oru::client_core::PttBinding{"Pause", ""});
    dispatch_input_event(hook, KeyEvent{0, 0, false, true});  // an event without codes
    dispatch_input_event(hook, key("KeyA", true));
    set_ptt_key(hook, std::nullopt);
    dispatch_input_event(hook, KeyEvent{0, 0, false, true});
    EXPECT_TRUE(reported.empty());
}

TEST_F(Ptt, KeyBindsFireThroughTheDispatcherAlongsidePushToTalk) {
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", ""});
    set_keybind_list(hook.binds, {{"deafen", "KeyV"}});
    auto channel = std::make_shared<InputChannel>();
    auto shared = std::shared_ptr<InputHook>(&hook, [](InputHook*) {});
    std::thread dispatcher([&] { run_input_dispatcher(shared, channel); });
    channel->send(key("KeyV", true));
    channel->send(key("KeyV", false));
    channel->close();
    dispatcher.join();  // ends once the channel is closed and drained
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(emitted, (std::vector<std::string>{R"({"action":"deafen","down":true})",
                                                 R"({"action":"deafen","down":false})"}));
}

TEST(InputHooks, InstalledOncePerProcess) {
    LogCapture log("oru_desktop::input::windows");
    std::atomic<int> bodies{0};
    auto body = [&bodies](std::shared_ptr<InputChannel> channel, std::stop_token) {
        ++bodies;
        channel->send(KeyEvent{0x1E, 0, false, true});
        channel->close();
    };
    auto first = std::make_shared<InputChannel>();
    ASSERT_TRUE(install_input_hooks(first, body));
    EXPECT_TRUE(first->receive());  // the hook thread runs the body with the channel
    EXPECT_FALSE(install_input_hooks(std::make_shared<InputChannel>(), body));
    EXPECT_NE(log.str().find("input hooks already installed"), std::string::npos);
    EXPECT_FALSE(first->receive());  // closed by the one body that ran
    EXPECT_EQ(bodies.load(), 1);
}

TEST(XKeycodes, KernelCodesBecomeSetOneScanCodes) {
    struct Case {
        std::uint32_t x_keycode;
        std::string_view name;
    };
    // X key codes are the kernel's input codes plus 8.
    const Case cases[] = {
        {9, "Escape"}, {38, "KeyA"}, {10, "Digit1"}, {95, "F11"}, {96, "F12"}, {191, "F13"}, {202, "F24"},
        {87, "Numpad1"}, {115, "End"}, {105, "ControlRight"}, {37, "ControlLeft"}, {104, "NumpadEnter"},
        {36, "Enter"}, {77, "NumLock"}, {133, "MetaLeft"}, {135, "ContextMenu"}, {107, "PrintScreen"},
        {94, "IntlBackslash"}, {113, "ArrowLeft"}, {108, "AltRight"},
    };
    for (const auto& c : cases) {
        const KeyEvent event = key_event_from_x_keycode(c.x_keycode, true);
        EXPECT_TRUE(key_matches(key_code_for_name(c.name), event)) << c.name;
        EXPECT_TRUE(event.down);
    }
    // End and Numpad1 share a scan code; each X key matches only its own name.
    EXPECT_FALSE(key_matches(key_code_for_name("Numpad1"), key_event_from_x_keycode(115, true)));
    EXPECT_FALSE(key_matches(key_code_for_name("KeyA"), key_event_from_x_keycode(3, false)));
}

}  // namespace
