// The share picker's pictures through oru-cli, signed in to the stand-in chat service,
// on a private X display filled with one colour: the list picture as a data address
// and the live picture as raw bytes, each at its box, and no picture for an id that
// is not a source id.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_session.hpp"
#include "support/jpeg_decode.hpp"
#include "support/x_display.hpp"

namespace {

using namespace oru_cli_test;
using oru::testing::decode_jpeg;
using oru::testing::near_colour;

std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;  // the padding
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

constexpr std::uint32_t red = 0xff0000;
constexpr std::string_view data_prefix = "data:image/jpeg;base64,";

struct SharePreview : HallGuild {
    std::optional<oru::testing::XDisplay> display = oru::testing::XDisplay::start(1600, 900);

    void SetUp() override {
        HallGuild::SetUp();
        if (!display) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(display->fill(red));
        // The program started next inherits the display.
        setenv("DISPLAY", display->name().c_str(), 1);
    }
    void TearDown() override { unsetenv("DISPLAY"); }

    static std::string args(std::string_view kind, std::string_view id) {
        return fmt::format(R"({{"kind":"{}","sourceId":"{}"}})", kind, id);
    }
    // The raw bytes of a bytes reply, {"id":N,"ok_base64":"..."}; none for any other line.
    static std::optional<std::string> bytes_of(const Cli::Reply& reply) {
        const auto at = reply.text.find(R"("ok_base64":")");
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + 13;
        return base64_decode(std::string_view(reply.text).substr(from, reply.text.find('"', from) - from));
    }
};

}  // namespace

TEST_F(SharePreview, TheScreensPicturesComeAtTheirBoxesInItsColour) {
    Cli cli(server, alice);
    auto sources = cli.call("list_share_sources");
    ASSERT_TRUE(sources.ok) << sources.text;
    ASSERT_TRUE(sources.value.is_array() && !sources.value.as_array().empty()) << sources.text;
    const auto& screen = sources.value.as_array().front();
    ASSERT_EQ(screen.find("kind")->as_string(), "screen");
    const std::string id = screen.find("id")->as_string();

    // The list picture: a data address of a JPEG within 384 × 216, and "+" before the
    // id reads the same source.
    for (const std::string& asked : {id, "+" + id}) {
        auto preview = cli.call("share_preview", args("screen", asked));
        ASSERT_TRUE(preview.ok) << preview.text;
        ASSERT_TRUE(preview.value.is_string()) << preview.text;
        const auto& text = preview.value.as_string();
        ASSERT_TRUE(text.starts_with(data_prefix)) << text.substr(0, 40);
        auto decoded = decode_jpeg(base64_decode(std::string_view(text).substr(data_prefix.size())));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 384u);
        EXPECT_EQ(decoded->height, 216u);
        EXPECT_TRUE(near_colour(decoded->at(192, 108), red)) << std::hex << decoded->at(192, 108);
    }

    // The live picture: the JPEG itself as raw bytes, within 960 × 540.
    auto live = cli.call("share_preview_live", args("screen", id));
    auto bytes = bytes_of(live);
    ASSERT_TRUE(bytes) << live.text.substr(0, 200);
    auto decoded = decode_jpeg(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 960u);
    EXPECT_EQ(decoded->height, 540u);
    EXPECT_TRUE(near_colour(decoded->at(480, 270), red)) << std::hex << decoded->at(480, 270);
}

TEST_F(SharePreview, AnIdThatIsNoSourceGivesNoPictureAndAnUnknownKindIsRefused) {
    Cli cli(server, alice);
    for (const char* id : {"abc", "-1", "", "18446744073709551616", "4096", "1x"}) {
        auto preview = cli.call("share_preview", args("screen", id));
        ASSERT_TRUE(preview.ok) << id << ": " << preview.text;
        EXPECT_TRUE(preview.value.is_null()) << id << ": " << preview.text;
        auto live = cli.call("share_preview_live", args("window", id));
        EXPECT_EQ(bytes_of(live), std::optional<std::string>("")) << id << ": " << live.text;
    }
    auto tab = cli.call("share_preview", args("tab", "1"));
    EXPECT_FALSE(tab.ok) << tab.text;
    EXPECT_NE(tab.text.find("unknown variant `tab`"), std::string::npos) << tab.text;
    auto missing = cli.call("share_preview_live", R"({"kind":"screen"})");
    EXPECT_FALSE(missing.ok) << missing.text;
    EXPECT_NE(missing.text.find("sourceId"), std::string::npos) << missing.text;
}
