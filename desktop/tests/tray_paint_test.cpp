// The tray's painted pictures: every look against its golden image, and the
// properties each look must have whatever the artwork.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "oru/desktop/tray/paint.hpp"

using namespace oru::desktop;
namespace fs = std::filesystem;

namespace {

using Pixel = std::array<int, 4>;
// Rows are packed without padding, four bytes to a pixel: with n = 32, pixel (16, 1) starts at
// byte (1 * 32 + 16) * 4 = 192. Nothing checks the range, so x and y must be below n.
Pixel at(const std::vector<std::uint8_t>& rgba, std::uint32_t n, std::uint32_t x, std::uint32_t y) {
    const auto* p = &rgba[(y * n + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Pictures as PAM files (RGB_ALPHA): readable by common image tools.
std::string pam(const std::vector<std::uint8_t>& rgba, std::uint32_t n) {
    std::string out = "P7\nWIDTH " + std::to_string(n) + "\nHEIGHT " + std::to_string(n) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // The samples follow the header as raw bytes, which is why these files are read and written in
    // binary mode.
    out.append(rgba.begin(), rgba.end());
    return out;
}

// A file that can't be opened reads as an empty string, so a missing golden image shows up as a
// difference.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name serves as the golden file's stem and as the label in failure messages; n is the side in
// pixels.
struct Look {
    const char* name;
    IconKey key;
    std::uint32_t n;
};

TEST(TrayPaint, EveryLookMatchesItsGoldenImage) {
    const Look looks[] = {
        {"idle-32", IconKey::of(BadgeKind::none, 0, IconState::idle), 32},
        {"connecting-32", IconKey::of(BadgeKind::none, 0, IconState::connecting), 32},
        {"voice-32", IconKey::of(BadgeKind::none, 0, IconState::in_voice), 32},
        {"speaking-32", IconKey::of(BadgeKind::none, 0, IconState::speaking), 32},
        {"muted-32", IconKey::of(BadgeKind::none, 0, IconState::muted), 32},
        {"deafened-32", IconKey::of(BadgeKind::none, 0, IconState::deafened), 32},
        {"dot-32", IconKey::of(BadgeKind::dot, 0, IconState::idle), 32},
        {"count3-32", IconKey::of(BadgeKind::count, 3, IconState::in_voice), 32},
        {"count10-48", IconKey::of(BadgeKind::count, 10, IconState::idle), 48},
        {"count10-64", IconKey::of(BadgeKind::count, 10, IconState::speaking), 64},
        {"muted-count-24", IconKey::of(BadgeKind::count, 4, IconState::muted), 24},
        {"muted-16", IconKey::of(BadgeKind::none, 0, IconState::muted), 16},
        {"deafened-dot-64", IconKey::of(BadgeKind::dot, 0, IconState::deafened), 64},
    };
    const fs::path golden = ORU_GOLDEN_DIR;
    // Only the variable's presence counts: set to "0" or to nothing, it still rewrites the golden
    // images.
    const bool update = std::getenv("ORU_UPDATE_GOLDEN") != nullptr;
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        const std::string painted = pam(paint_tray_icon(look.key, look.n), look.n);
        const fs::path file = golden / (std::string(look.name) + ".pam");
        // The temporary stream closes at the end of this statement, so the read below already sees
        // the new file and the comparison checks what was stored.
        if (update) std::ofstream(file, std::ios::binary | std::ios::trunc) << painted;
        const std::string expected = read_file(file);
        if (painted != expected) {
            const fs::path actual = fs::temp_directory_path() / (std::string("oru-tray-") + look.name + ".pam");
            // The picture is left in the temporary folder for comparing by eye. The failure does
            // not stop the test, so one run reports every look that differs.
            std::ofstream(actual, std::ios::binary | std::ios::trunc) << painted;
            ADD_FAILURE() << "differs from " << file << "; painted: " << actual;
        }
    }
}

TEST(TrayPaint, IdleAtTheLogosOwnSizeIsTheLogo) {
    const auto painted = paint_tray_icon(IconKey{}, 128);
    const auto logo = tray_logo();
    // The loop indexes both pictures by the logo's length, so a size mismatch has to stop the test
    // here.
    ASSERT_EQ(painted.size(), logo.size());
    int worst = 0;
    // Goes byte by byte; i - i % 4 + 3 is the alpha byte of the pixel that i belongs to. For i = 6
    // that is 6 - 2 + 3 = 7.
    for (std::size_t i = 0; i < logo.size(); ++i) {
        // Fully transparent pixels carry no colour.
        if (logo[i - i % 4 + 3] == 0) continue;
        worst = std::max(worst, std::abs(int(painted[i]) - int(logo[i])));
    }
    // One step out of 255 in a channel is allowed for rounding.
    EXPECT_LE(worst, 1);
}

TEST(TrayPaint, EachStateHasItsColours) {
    const std::uint32_t n = 32;
    auto paint = [&](IconState s, BadgeKind k = BadgeKind::none, std::uint8_t c = 0) {
        return paint_tray_icon(IconKey::of(k, c, s), n);
    };
    const Pixel green{31, 184, 114, 255}, red{229, 72, 77, 255}, amber{240, 160, 32, 255}, white{255, 255, 255, 255};
    // Speaking: the outline becomes a solid green ring; no status ring is drawn.
    EXPECT_EQ(at(paint(IconState::speaking), n, 16, 1), green);
    // The rings: amber while connecting, green in voice and muted.
    EXPECT_EQ(at(paint(IconState::connecting), n, 16, 1), amber);
    // Muting keeps the ring of being in voice; what sets it apart is the corner badge checked
    // further down.
    EXPECT_EQ(at(paint(IconState::in_voice), n, 16, 1), green);
    EXPECT_EQ(at(paint(IconState::muted), n, 16, 1), green);
    EXPECT_NE(at(paint(IconState::idle), n, 16, 1), green);
    // Deafened: a grey face (the cream centre turns blue-grey), the headphone badge, no ring.
    const auto deaf = paint(IconState::deafened);
    // A point on the face away from the ring and the corner. Less red than blue there means the
    // warm tone has gone, without fixing an exact colour.
    const Pixel face = at(deaf, n, 16, 12);
    EXPECT_LT(face[0], face[2]);
    EXPECT_NE(at(deaf, n, 16, 1), green);
    // The corner badge: N = 7 centred at (25, 25); its red and the glyph's white.
    const auto muted = paint(IconState::muted);
    // Six pixels left of the badge's centre: still inside its radius of 7, but clear of the glyph.
    EXPECT_EQ(at(muted, n, 19, 25), red);
    // One pure white pixel in the 11 by 11 square around the centre is enough; the glyph's exact
    // shape is left to the golden images.
    bool glyph = false;
    for (std::uint32_t y = 20; y < 31; ++y)
        for (std::uint32_t x = 20; x < 31; ++x) glyph |= at(muted, n, x, y) == white;
    EXPECT_TRUE(glyph);
    // The dot: blue at (27, 5), set off by a transparent gap.
    const auto dot = paint(IconState::idle, BadgeKind::dot);
    EXPECT_EQ(at(dot, n, 27, 5), (Pixel{79, 139, 245, 255}));
}

TEST(TrayPaint, CountBadgesShowDigitsOnlyWhereThereIsRoom) {
    // Counts pure white pixels in the upper right quarter, where the count badge sits. The white
    // glyph of a muted or deafened badge lies in the lower half and is not counted.
    auto whites = [](const std::vector<std::uint8_t>& rgba, std::uint32_t n) {
        int count = 0;
        for (std::uint32_t y = 0; y < n / 2; ++y)
            for (std::uint32_t x = n / 2; x < n; ++x) count += at(rgba, n, x, y) == Pixel{255, 255, 255, 255};
        return count;
    };
    struct Case {
        std::uint32_t n;
        IconState state;
        bool digits;
    };
    // At 16 pixels the digits are dropped for lack of room. Muted and deafened drop them even at
    // 32 and 64, while being in voice, which has no corner badge, keeps them at 32.
    for (const auto& c :
         {Case{16, IconState::idle, false}, Case{24, IconState::idle, true}, Case{32, IconState::in_voice, true},
          Case{32, IconState::muted, false}, Case{64, IconState::deafened, false}}) {
        const auto rgba = paint_tray_icon(IconKey::of(BadgeKind::count, 3, c.state), c.n);
        // Checked both ways: digits must appear where expected and leave no white at all where
        // not.
        EXPECT_EQ(whites(rgba, c.n) > 0, c.digits) << c.n << " " << int(c.state);
    }
    // Counts above nine read "9+": two characters, so more white than "9" alone.
    const auto nine = paint_tray_icon(IconKey::of(BadgeKind::count, 9, IconState::idle), 32);
    const auto more = paint_tray_icon(IconKey::of(BadgeKind::count, 10, IconState::idle), 32);
    EXPECT_GT(whites(more, 32), whites(nine, 32));
}

TEST(TrayPaint, TheTaskbarBadgeUsesTheBitmapFontWhenSmall) {
    const auto badge = paint_overlay_badge(3, 20);
    // "3" at scale 1 from (7, 5): its first row lights columns 8 to 11.
    EXPECT_EQ(at(badge, 20, 8, 5), (Pixel{255, 255, 255, 255}));
    // Columns 8 and 11 are the ends of the lit row. The red at 7 and 12 shows that the digit is
    // neither wider nor shifted.
    EXPECT_EQ(at(badge, 20, 11, 5), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(at(badge, 20, 7, 5), (Pixel{229, 72, 77, 255}));
    EXPECT_EQ(at(badge, 20, 12, 5), (Pixel{229, 72, 77, 255}));
}

TEST(TrayPaint, TheCacheIsEmptiedBeforeA49thPicture) {
    TrayPictureCache cache;
    // Sizes 16 to 63 make 48 different pictures of one key, which fills the cache exactly.
    for (std::uint32_t size = 16; size < 64; ++size) (void)cache.tray_icon_for(IconKey{}, size);
    EXPECT_EQ(cache.size(), 48u);
    (void)cache.tray_icon_for(IconKey{}, 20);  // held: nothing changes
    EXPECT_EQ(cache.size(), 48u);
    // Size 64 is not held and would be the 49th, so the other 48 go first and it is left alone in
    // the cache.
    const auto fresh = cache.tray_icon_for(IconKey{}, 64);
    EXPECT_EQ(cache.size(), 1u);
    // Emptying the cache must not affect the answer: the picture returned is the same as one
    // painted directly.
    EXPECT_EQ(fresh, paint_tray_icon(IconKey{}, 64));
}

}  // namespace
