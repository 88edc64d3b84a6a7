/*
 * Checks the URL rules of navigation as plain calls on strings, with no window or main loop. Two
 * tables pair URLs with expected answers, one for which pages count as the program's own and a
 * stricter one for which may call commands; the last test covers the scheme and the navigation
 * decision.
 */
#include <gtest/gtest.h>

#include "oru/desktop/navigation.hpp"

namespace {

struct Case {
    const char* url;
    // The answer expected from the function its table is run through, so true means something
    // different in each test.
    bool app;
};

TEST(Navigation, OnlyTheProgramsOwnOriginIsAnAppUrl) {
    // A port other than the default makes a URL foreign: https with :443 passes, with :8443 it
    // fails.
    const Case cases[] = {
        {"oru://localhost/index.html", true},
        {"oru://localhost/assets/x.js?v=1#top", true},
        {"oru://user@localhost/", true},
        {"https://oru.localhost/index.html", true},
        {"http://oru.localhost/", true},
        {"https://oru.localhost:443/", true},  // the default port is no port
        {"https://oru.localhost:8443/", false},
        {"oru://localhost:1420/", false},
        {"oru://example.com/", false},
        {"oru:/localhost", false},
        {"https://example.com/", false},
        {"https://a.oru.localhost/", false},
        {"https://oru.localhost.evil/", false},
        {"https://ORU.localhost/", false},  // byte for byte
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    // A failed row prints its URL and the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(oru::desktop::is_app_url(c.url), c.app) << c.url;
}

TEST(Navigation, OnlyPagesServedThroughTheProgramsSchemeMayCallCommands) {
    // Both oru.localhost rows are true in the table above, so neither check can replace the other.
    const Case cases[] = {
        {"oru://localhost/index.html", true},
        {"oru://localhost/settings?tab=1#x", true},
        {"http://oru.localhost/", false},  // shown, but served by whoever listens on loopback
        {"https://oru.localhost/index.html", false},
        {"oru://localhost:1420/", false},
        {"oru://example.com/", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(oru::desktop::may_call_commands(c.url), c.app) << c.url;
}

TEST(Navigation, RefusalNamesOnlyTheScheme) {
    // The scheme comes back in lower case, without the path or token.
    EXPECT_EQ(oru::desktop::url_scheme("HTTPS://example.com/secret?token=1"), "https");
    EXPECT_EQ(oru::desktop::url_scheme("about:blank"), "about");
    EXPECT_FALSE(oru::desktop::allow_navigation("data:text/html,x"));
    EXPECT_TRUE(oru::desktop::allow_navigation("oru://localhost/"));
}

}  // namespace
