// The kept pictures of notifications: names, drawing, and the folder's bounds.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main_loop_wait.hpp"
#include "oru/desktop/notify/pictures.hpp"

using namespace oru::desktop;
namespace fs = std::filesystem;

namespace {

// Checks the stored avatar pictures of notifications from file name to clean-up: which names and
// paths count, how an avatar is cropped and scaled, which files pruning deletes, and what the
// cache answers to a lookup. Images are made in memory as PNG, drawn by the code under test and
// decoded again to look at size and pixels. The folder tests work on real files whose write times
// are set by hand, because both pruning and lookup go by that time. The helper here returns a
// reference the caller must drop, or null when nothing could be decoded.
GdkPixbuf* decode(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so a reference is taken before the loader is
    // released; without it the returned pointer would dangle.
    if (p) g_object_ref(p);
    g_object_unref(loader);
    return p;
}

// An image whose rows are coloured by their index (red = row), as PNG.
std::string rows_image(int width, int height) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guchar* px = gdk_pixbuf_get_pixels(p);
    // Rows may be padded, so a row starts at y times the stride, not at y times width times 4.
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* q = px + y * stride + x * 4;
            // The cast wraps at 256: rows are told apart by red only up to 256 of them, which is
            // enough for the heights used here.
            q[0] = static_cast<guchar>(y);
            q[1] = static_cast<guchar>(x);
            q[2] = 0;
            q[3] = 255;
        }
    return oru::test::png_bytes(p);
}

TEST(NotificationPictures, NamesAndHashes) {
    struct Name {
        const char* name;
        bool picture;
    };
    // A picture name is sixteen lower-case hex digits and then .png, .jpg or .gif, or a number and
    // .part. A .part without the number, capitals or fifteen digits do not count.
    for (const auto& c :
         {Name{"0123456789abcdef.png", true}, Name{"0123456789abcdef.jpg", true}, Name{"0123456789abcdef.gif", true},
          Name{"0123456789abcdef.42.part", true}, Name{"0123456789abcdef.part", false},
          Name{"0123456789abcdef.webp", false}, Name{"0123456789ABCDEF.png", false}, Name{"0123456789abcde.png", false},
          Name{"notes.txt", false}}) {
        EXPECT_EQ(is_picture_file_name(c.name), c.picture) << c.name;
    }
    // The hash is the last path segment, with or without a slash after it. Fifteen or seventeen
    // digits, capitals, another version prefix or a full address give no hash.
    EXPECT_EQ(picture_hash("/v1/media/avatars/1/0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(picture_hash("/v1/media/avatars/1/0123456789abcdef/"), "0123456789abcdef");
    for (const char* refused : {"/v1/media/avatars/1/0123456789abcde", "/v1/media/avatars/1/0123456789abcdef0",
                                "/v1/media/avatars/1/0123456789ABCDEF", "/v2/media/avatars/1/0123456789abcdef",
                                "https://x/v1/media/avatars/1/0123456789abcdef"})
        EXPECT_EQ(picture_hash(refused), std::nullopt) << refused;
}

TEST(NotificationPictures, TheCentredSquareScaledDownNeverUp) {
    // 50 by 80: the 50 by 50 square from row 15, not scaled.
    auto small = draw_avatar_png(rows_image(50, 80), 96);
    ASSERT_TRUE(small) << small.error();
    GdkPixbuf* p = decode(*small);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(p), 50);
    EXPECT_EQ(gdk_pixbuf_get_height(p), 50);
    // 80 rows less the 50 kept leave 30, half of them above the square, so the first pixel's red
    // is 15. A crop from the top would give 0.
    EXPECT_EQ(gdk_pixbuf_get_pixels(p)[0], 15);  // the first row kept is row 15
    g_object_unref(p);
    // 300 by 200: the 200 by 200 centre, scaled to 96.
    auto large = draw_avatar_png(rows_image(300, 200), 96);
    ASSERT_TRUE(large);
    p = decode(*large);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(p), 96);
    EXPECT_EQ(gdk_pixbuf_get_height(p), 96);
    g_object_unref(p);
}

TEST(NotificationPictures, HugeAndBrokenImagesAreRefused) {
    // Only the width is large here; the image is 10 rows high, so one long side is enough for the
    // refusal.
    auto huge = draw_avatar_png(rows_image(4097, 10), 96);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "image too large");
    EXPECT_FALSE(draw_avatar_png("not an image at all", 96));
    // The first 60 bytes still begin like a PNG but hold no whole image, which is a different
    // failure from bytes that are no image at all.
    EXPECT_FALSE(draw_avatar_png(rows_image(40, 40).substr(0, 60), 96));
}

// A fresh folder for one test, removed before and after. The path depends only on the process id,
// so two of these must not live at once in one process: the second would empty the first.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("oru-pictures-" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    fs::path touch(const std::string& name, fs::file_time_type time) {
        const auto p = path / name;
        std::ofstream(p) << "x";
        // Set after the stream above has closed at the end of its statement; writing later would
        // replace the chosen time with the present one.
        fs::last_write_time(p, time);
        return p;
    }
};

std::string hash_of(int i) {
    // Sixteen digits and the terminator. The number is padded in hex, so 10 gives fifteen zeros
    // and an "a", a valid picture name.
    char text[17];
    std::snprintf(text, sizeof text, "%016x", i);
    return text;
}

TEST(NotificationPictures, PruningKeepsTheNewest200AndNothingOlderThan30Days) {
    Folder f;
    const auto now = fs::file_time_type::clock::now();
    // File 0 is 205 minutes old and file 204 one minute old, so a lower index means an older file
    // and the check below can go by index.
    for (int i = 0; i < 205; ++i) f.touch(hash_of(i) + ".png", now - std::chrono::minutes(205 - i));
    const auto old = f.touch(hash_of(999) + ".jpg", now - std::chrono::days(31));
    // This file and the bare .part are far past the age limit but do not have picture names, so
    // pruning must leave them alone.
    const auto other = f.touch("readme.txt", now - std::chrono::days(400));
    const auto bare_part = f.touch(hash_of(998) + ".part", now - std::chrono::days(400));
    const auto future = f.touch(hash_of(997) + ".gif", now + std::chrono::hours(1));
    prune_notification_pictures(f.path, now);
    // The future file counts as the newest: 200 kept with it, so the 6 oldest go.
    for (int i = 0; i < 205; ++i) EXPECT_EQ(fs::exists(f.path / (hash_of(i) + ".png")), i >= 6) << i;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(bare_part));
    EXPECT_TRUE(fs::exists(future));
}

TEST(NotificationPictures, LookupRenewsAKeptPictureAndRemembersFailures) {
    Folder f;
    // Twenty days old is still inside the 30 days, yet old enough to show that the lookup moves
    // the time.
    const auto kept = f.touch("00000000000000aa.jpg", fs::file_time_type::clock::now() - std::chrono::days(20));
    PictureCache cache(f.path);
    auto found = cache.lookup("/v1/media/avatars/1/00000000000000aa");
    ASSERT_TRUE(std::holds_alternative<PictureCache::Found>(found));
    EXPECT_EQ(std::get<PictureCache::Found>(found).path, kept);
    // Pruning goes by write time, so renewing it on lookup keeps a picture in use from ageing out.
    EXPECT_GT(fs::last_write_time(kept), fs::file_time_type::clock::now() - std::chrono::minutes(1));

    EXPECT_TRUE(std::holds_alternative<PictureCache::Fetch>(cache.lookup("/v1/media/avatars/1/00000000000000bb")));
    // The order matters: the hash is first unknown and to be fetched, then an image too wide to
    // draw is handed in, and after that the same lookup answers None instead of asking for another
    // fetch.
    EXPECT_EQ(cache.keep("/v1/media/avatars/1/00000000000000bb", rows_image(4097, 2)), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<PictureCache::None>(cache.lookup("/v1/media/avatars/1/00000000000000bb")));
    EXPECT_TRUE(std::holds_alternative<PictureCache::None>(cache.lookup("/v1/media/avatars/1/nothash")));
    // With no folder to keep pictures in, even a well-formed path is answered with None, not
    // Fetch.
    EXPECT_TRUE(std::holds_alternative<PictureCache::None>(
        PictureCache(std::nullopt).lookup("/v1/media/avatars/1/00000000000000cc")));
}

}  // namespace
