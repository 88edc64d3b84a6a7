#pragma once

#include "app.hpp"

#include <string>

namespace oru::chat {

struct DemoAccount {
    std::string username;
    std::string password;
};

// The demonstration world: a signed-up account, a second member, a guild with text
// and voice channels, roles and some history. Does nothing when it already exists.
DemoAccount seed_demo(App& app);

}  // namespace oru::chat
