#include <gtest/gtest.h>

#include <algorithm>

#include "oru/desktop/dispatcher.hpp"
#include "oru/web/commands.hpp"

using namespace oru::desktop;

namespace {

TEST(Dispatcher, EveryManifestCommandHasAnAnswer) {
    // Built rows run; every other row of the manifest answers an error naming it.
    std::size_t built = 0;
    for (const auto& info : oru::web::commands()) {
        for (const char* window : {"main", "overlay"}) {
            auto refused = refuse_command(window, info.name);
            if (!oru::web::command_allowed(window, info.name)) {
                ASSERT_TRUE(refused) << info.name;
                EXPECT_NE(refused->find("not allowed in the " + std::string(window)), std::string::npos);
            } else if (!command_built(info.name)) {
                ASSERT_TRUE(refused) << info.name;
                EXPECT_NE(refused->find(std::string(info.name)), std::string::npos) << *refused;
            } else {
                EXPECT_FALSE(refused) << info.name << " " << *refused;
            }
        }
        if (command_built(info.name)) ++built;
    }
    EXPECT_GT(built, 0u);
}

TEST(Dispatcher, TheTableHoldsOnlyManifestCommands) {
    // A body under a name the front end does not know could never be reached, and
    // a name given twice would hide one of its bodies.
    const auto names = built_command_names();
    for (const auto name : names) EXPECT_NE(oru::web::find_command(name), nullptr) << name;
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_TRUE(command_built("login"));
    EXPECT_FALSE(command_built("Login"));
    EXPECT_FALSE(command_built("login "));
}

TEST(Dispatcher, RefusalsByCase) {
    struct Case {
        const char* window;
        const char* command;
        const char* says;  // nullptr: allowed
    };
    const Case cases[] = {
        {"main", "login", nullptr},
        {"main", "no_such_command", "command no_such_command not found"},
        {"viewer", "login", "not allowed in the viewer window"},
        {"overlay", "login", "not allowed in the overlay window"},
        // Raw-body and bytes commands reach their bodies, which read the payload.
        {"main", "upload_attachment", nullptr},
        {"main", "attachment_bytes", nullptr},
        {"main", "share_preview", nullptr},
    };
    for (const auto& c : cases) {
        auto refused = refuse_command(c.window, c.command);
        if (!c.says) {
            EXPECT_FALSE(refused) << c.command;
        } else {
            ASSERT_TRUE(refused) << c.command;
            EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
            EXPECT_EQ(refused->front(), '"');  // a JSON string
        }
    }
}

}  // namespace
