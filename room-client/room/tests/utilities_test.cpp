/*
 * Checks two helpers that read numbers out of a scalability mode, and the conversion of the room's
 * SDK options into the identity used for signalling. The string helpers run as tables whose
 * failures print the input. The last test passes the converted identity on to the URL builder,
 * which shows what an empty field becomes in the join request.
 */
#include "oru/room/room/utilities.hpp"

#include <gtest/gtest.h>

namespace oru::room::room {
namespace {

// The walk starts at `position` and ends at the first byte that is no ASCII digit, so leading
// zeros are kept ("007") and a start past the end gives an empty text.
TEST(LeadingAsciiDigits, Table) {
    const struct {
        std::string_view text;
        std::size_t position;
        const char* digits;
    } cases[] = {
        {"L3T3", 1, "3"},
        {"L12T1", 1, "12"},
        {"L12", 1, "12"},
        {"LT", 1, ""},
        {"", 0, ""},
        {"L1", 5, ""},               // past the end
        {"L1\xEF\xBC\x92", 1, "1"},  // a full-width 2 stops the walk
        {"L\xEF\xBC\x92", 1, ""},
        {"x007y", 1, "007"},
        {"99", 0, "99"},
    };
    for (const auto& c : cases) EXPECT_EQ(leading_ascii_digits(c.text, c.position), c.digits) << c.text;
}

// Anything without a usable count after a capital L falls back to 1: zero, no digits, or a number
// over 32 bits. 4294967295 still fits; one more does not.
TEST(ScalabilityLayerCount, Table) {
    const struct {
        std::string_view mode;
        std::uint32_t count;
    } cases[] = {
        {"L3T3", 3},          {"L2T2_KEY", 2},
        {"L12T1", 12},        {"L1T3", 1},
        {"L0T1", 1},          {"", 1},
        {"S3T3", 1},          {"l3T3", 1},
        {"LT3", 1},           {"L4294967295", 4294967295u},
        {"L4294967296T1", 1}, {"L\xEF\xBC\x93T3", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(scalability_layer_count(c.mode), c.count) << c.mode;
}

TEST(SdkIdentityFromRoom, ReplacesEveryDefault) {
    const auto defaults = signal_sdk_identity_from_room(RoomConnectOptions{}.sdk_options);
    EXPECT_EQ(defaults.sdk, signal_client::default_sdk_name);
    EXPECT_EQ(defaults.version, "0.9.6");
    EXPECT_FALSE(defaults.other_sdks);

    // An empty version stays present; absent other SDKs stay absent.
    const auto empty = signal_sdk_identity_from_room({.sdk = "py", .version = "", .other_sdks = std::nullopt});
    EXPECT_EQ(empty, (signal_client::SignalSdkIdentity{"py", std::string{}, std::nullopt}));

    const auto full = signal_sdk_identity_from_room({.sdk = "x", .version = "1.2", .other_sdks = "web/2"});
    EXPECT_EQ(full, (signal_client::SignalSdkIdentity{"x", "1.2", "web/2"}));
}

TEST(SdkIdentityFromRoom, ReachesTheJoinUrl) {
    signal_client::SignalOptions options;
    options.sdk_identity = signal_sdk_identity_from_room({.sdk = "oru", .version = "", .other_sdks = ""});
    const auto url = signal_client::signal_join_url("https://h", options, {}, {"Linux", "6", ""});
    ASSERT_TRUE(url);
    // An empty version is still written as `version=`, while an empty `other_sdks` leaves its
    // parameter out.
    EXPECT_NE(url->find("&adaptive_stream=0&version=&capabilities="), std::string::npos) << *url;
    EXPECT_EQ(url->find("other_sdks"), std::string::npos) << *url;
}

}  // namespace
}  // namespace oru::room::room
