#include <gtest/gtest.h>

#include "oru/desktop/deep_link.hpp"

namespace {

TEST(DeepLink, ArgumentsThatCount) {
    struct Case {
        std::string arg;
        bool link;
    };
    const Case cases[] = {
        {"vell://invite/abc", true},
        {"VELL://invite/abc", true},
        {"vell://", true},
        {"vell:/invite", false},
        {"vell:", false},
        {"https://vell.example", false},
        {"--autostart", false},
        {"vell://" + std::string(505, 'a'), true},   // 512 bytes
        {"vell://" + std::string(506, 'a'), false},  // 513 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(oru::desktop::is_deep_link_argument(c.arg), c.link) << c.arg.size();
}

TEST(DeepLink, KeepsOrderAndSkipsTheRest) {
    const std::vector<std::string> args = {"--autostart", "vell://a", "x", "Vell://b"};
    EXPECT_EQ(oru::desktop::deep_link_arguments(args), (std::vector<std::string>{"vell://a", "Vell://b"}));
}

}  // namespace
