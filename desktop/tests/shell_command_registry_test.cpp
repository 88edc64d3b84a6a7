/*
 * Checks how shell commands read their arguments and how a command body is registered and found.
 * Messages are built from JSON text and passed straight to the argument readers, with no window,
 * client or event loop. The expected errors are complete JSON strings, outer quotes included,
 * because that is the form in which a reader returns them. The last test changes the registry
 * shared by the process, so its lookup before registration has to come first.
 */
#include <gtest/gtest.h>

#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/dispatcher.hpp"
#include "oru/desktop/shell_commands.hpp"

using namespace oru::desktop;
namespace json = oru::json;

namespace {

// The parse result is dereferenced unchecked, so text must be valid JSON; it need not be an
// object, as the array case shows.
InvokeMessage call(std::string_view command, std::string_view text) {
    return InvokeMessage{std::string(command), *json::Value::parse(text)};
}

TEST(ShellCommandRegistry, BooleanArgument) {
    // A case holds either the value read or the exact error text, so one comparison covers both
    // outcomes.
    struct Case {
        std::string_view args;
        std::expected<bool, std::string> result;
    };
    // Unrelated members are ignored, and an array counts as an object without the key. A quote
    // inside a wrong string is escaped twice, once when the value is quoted in the message and
    // once when the message becomes a JSON string, so a"b ends up with three backslashes before
    // its quote.
    const Case cases[] = {
        {R"({"enabled":true})", true},
        {R"({"enabled":false,"other":1})", false},
        {R"({})",
         std::unexpected(
             R"("invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled")")},
        {R"([true])",
         std::unexpected(
             R"("invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled")")},
        {R"({"enabled":1})",
         std::unexpected(
             R"("invalid args `enabled` for command `set_close_to_tray`: invalid type: integer `1`, expected a boolean")")},
        {R"({"enabled":null})",
         std::unexpected(
             R"("invalid args `enabled` for command `set_close_to_tray`: invalid type: null, expected a boolean")")},
        {R"({"enabled":"a\"b"})",
         std::unexpected(
             R"("invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"a\\\"b\", expected a boolean")")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bool_argument(call("set_close_to_tray", c.args), "enabled"), c.result) << c.args;
    // A raw body names no argument: it fails like any command's would.
    const InvokeMessage raw{"set_close_to_tray", RawBody{"true", {}}};
    // The body's bytes spell true, yet they are not read as a value; the error names the bytes
    // payload instead.
    EXPECT_EQ(
        bool_argument(raw, "enabled").error(),
        R"("invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key enabled but the IPC call used a bytes payload")");
}

TEST(ShellCommandRegistry, RecordArgument) {
    auto binds = record_argument<std::vector<oru::model::KeybindSpec>>(
        call("set_keybinds", R"({"binds":[{"action":"mute","code":"KeyM","ctrl":true}]})"), "binds");
    ASSERT_TRUE(binds) << binds.error();
    ASSERT_EQ(binds->size(), 1u);
    // ctrl is checked because it is an optional member: the last test below reads a bind that
    // leaves it out.
    EXPECT_TRUE((*binds)[0].ctrl);
    auto missing = record_argument<std::vector<oru::model::KeybindSpec>>(call("set_keybinds", "{}"), "binds");
    EXPECT_EQ(missing.error(),
              R"("invalid args `binds` for command `set_keybinds`: command set_keybinds missing required key binds")");
    auto bad = record_argument<std::vector<oru::model::KeybindSpec>>(
        call("set_keybinds", R"({"binds":[{"action":"a"}]})"), "binds");
    ASSERT_FALSE(bad);
    // Only the start is compared, which pins the argument and command named but leaves the
    // reader's reason for the missing code free.
    EXPECT_TRUE(bad.error().starts_with(R"("invalid args `binds` for command `set_keybinds`: )")) << bad.error();
}

TEST(ShellCommandRegistry, OptionalRecordArgument) {
    using Bind = oru::model::KeybindSpec;
    auto read = [](std::string_view text) { return optional_record_argument<Bind>(call("x", text), "bind"); };
    // An absent key and an explicit null both give an empty optional and no error. A present but
    // incomplete record is still an error, as the last case shows.
    EXPECT_EQ(read("{}").value(), std::nullopt);
    EXPECT_EQ(read(R"({"bind":null})").value(), std::nullopt);
    // The expected bind names two fields, so the others have to come out at their defaults.
    EXPECT_EQ(read(R"({"bind":{"action":"a","code":"KeyV"}})").value(), std::optional<Bind>(Bind{"a", "KeyV"}));
    auto bad = read(R"({"bind":{"code":"KeyV"}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), R"("invalid args `bind` for command `x`: missing field `action`")");
}

TEST(ShellCommandRegistry, RegisteredCommandsCountAsBuiltAndAreAllowedPerWindow) {
    // Before the window registers its body, the table's entry answers that it needs
    // the window; the registered body comes first once there.
    EXPECT_FALSE(find_shell_command("check_for_updates"));
    // An empty answer means the command is allowed. It is the same before and after registration,
    // so permission does not depend on a body being there.
    EXPECT_EQ(refuse_command("main", "check_for_updates"), std::nullopt);
    register_shell_command("check_for_updates",
                           [](const InvokeMessage&) -> std::expected<std::string, std::string> { return "null"; });
    EXPECT_EQ(refuse_command("main", "check_for_updates"), std::nullopt);
    auto body = find_shell_command("check_for_updates");
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)(call("check_for_updates", "{}")), "null");
    // Lookup goes by the whole name, so a known name with a suffix finds nothing.
    EXPECT_FALSE(find_shell_command("set_keybinds_x"));
}

}  // namespace
