/*
 * Keeps small square PNGs of notification pictures in a cache folder, each named by the 16-digit
 * hash that ends its media path. A lookup answers with a file, with a request to fetch, or with
 * nothing; fetched bytes then go to keep, which decodes, crops and scales them, writes the file
 * and prunes the folder. Pictures that could not be drawn or stored are remembered in a set under
 * a mutex, so that they are not asked for again. File times serve as the record of last use, which
 * pruning depends on.
 */
#include "oru/desktop/notify/pictures.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "oru/base/log.hpp"
#include "oru/desktop/private_folder.hpp"

namespace oru::desktop {
namespace {

namespace fs = std::filesystem;

auto pictures_log() { return base::logger("oru_desktop::notifications::pictures"); }

// Exactly 16 lowercase hex digits. The hash becomes part of a file name, so this also keeps
// slashes and dots out of it.
bool is_hash(std::string_view s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Decoded {
    // Set by the size callback, read by the loop that feeds the loader, which then stops.
    bool too_large = false;
    int rows_done = 0;  // rows the decoder filled in
};

}  // namespace

std::optional<fs::path> notification_picture_folder() { return user_cache_folder("notify-avatars"); }

// One trailing slash is ignored: "/v1/media/a/0123456789abcdef/" gives "0123456789abcdef". The
// search for a slash can't fail, since the required prefix leaves at least one.
std::optional<std::string> picture_hash(std::string_view path) {
    constexpr std::string_view media = "/v1/media/";
    if (!path.starts_with(media)) return std::nullopt;
    if (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const auto last = path.substr(slash + 1);
    if (!is_hash(last)) return std::nullopt;
    return std::string(last);
}

bool is_picture_file_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || !is_hash(name.substr(0, dot))) return false;
    const auto rest = name.substr(dot + 1);
    if (rest == "png" || rest == "jpg" || rest == "gif") return true;
    // Takes in unfinished files such as "0123456789abcdef.812.part", so that pruning also clears
    // those left by an interrupted write. A name with "part" directly after the hash does not
    // count.
    return rest.size() > 4 && rest.ends_with(".part");
}

// Turns encoded image bytes into a PNG of at most side by side pixels, or an error text. The
// loader owns the decoded pixbuf, so it is released last, here or in fail.
[[nodiscard]] std::expected<std::string, std::string> draw_avatar_png(std::string_view image, std::uint32_t side) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Decoded state;
    // The size is known before any pixel is decoded: a huge image stops here.
    g_signal_connect(
        loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer p) {
            if (w > static_cast<gint>(picture_max_source_side) || h > static_cast<gint>(picture_max_source_side)) {
                static_cast<Decoded*>(p)->too_large = true;
                gdk_pixbuf_loader_set_size(l, 1, 1);
            }
        }),
        &state);
    g_signal_connect(loader, "area-updated", G_CALLBACK(+[](GdkPixbufLoader*, gint, gint y, gint, gint h, gpointer p) {
                         auto* d = static_cast<Decoded*>(p);
                         d->rows_done = std::max(d->rows_done, y + h);
                     }),
                     &state);
    GError* error = nullptr;
    // Fed in small pieces, so that decoding stops as soon as the header showed a huge image.
    bool written = true;
    for (std::size_t at = 0; written && !state.too_large && at < image.size(); at += 4096) {
        const auto piece = image.substr(at, 4096);
        written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(piece.data()), piece.size(), &error);
    }
    // The loader has to be closed before it is released, even after a failure. It gets &error only
    // while that is still empty, because GLib does not allow a set error to be overwritten.
    const bool closed = gdk_pixbuf_loader_close(loader, written && !state.too_large ? &error : nullptr);
    // The text arrives as a std::string, already copied, so clearing the error it may have come
    // from is harmless.
    auto fail = [&](std::string text) {
        g_clear_error(&error);
        g_object_unref(loader);
        return std::unexpected(std::move(text));
    };
    if (state.too_large) return fail("image too large");
    if (!written || !closed) return fail(error ? error->message : "the image could not be decoded");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) return fail("no pixels");
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    if (w <= 0 || h <= 0) return fail("no pixels");
    // A cut-off file decodes its first rows only: no picture from half an image.
    if (state.rows_done < h) return fail("the image is incomplete");
    // The centred square, then scaled down (never up).
    const int s = std::min(w, h);
    // For 300 by 200 pixels s is 200 and the square starts at x = 50, y = 0. It shares the pixels
    // of pixbuf instead of copying them.
    GdkPixbuf* square = gdk_pixbuf_new_subpixbuf(pixbuf, (w - s) / 2, (h - s) / 2, s, s);
    // A small square gets an extra reference in place of a scaled copy, so both branches leave
    // drawn with one reference of its own to release. Scaling can return null when memory runs
    // out, hence the tests of drawn below.
    GdkPixbuf* drawn = s > static_cast<int>(side) ? gdk_pixbuf_scale_simple(square, static_cast<int>(side),
                                                                            static_cast<int>(side), GDK_INTERP_HYPER)
                                                  : GDK_PIXBUF(g_object_ref(square));
    g_object_unref(square);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = drawn && gdk_pixbuf_save_to_buffer(drawn, &buffer, &size, "png", &error, nullptr);
    if (drawn) g_object_unref(drawn);
    if (!saved) return fail(error ? error->message : "the picture could not be encoded");
    std::string png(buffer, size);
    g_free(buffer);
    g_object_unref(loader);
    return png;
}

// Removes pictures beyond the newest pictures_kept and those older than picture_max_age; other
// files in the folder are left alone. A stop during the walk removes nothing, a stop during
// removal leaves the remaining files.
void prune_notification_pictures(const fs::path& folder, fs::file_time_type now, std::stop_token stop) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // Stepped with an error code: a read error part-way (a failing disk or share) ends
    // the walk instead of throwing on a thread of its own, which would end the program.
    // The rules then apply to the files read so far; the rest wait for the next prune.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return;
        const auto& e = *it;
        const std::string name = e.path().filename().string();
        if (!is_picture_file_name(name)) continue;
        std::error_code stat_ec;
        // A file may vanish between being listed and being examined; it is skipped and the walk
        // goes on, which is why this error code is separate from ec.
        if (e.is_directory(stat_ec) || stat_ec) continue;
        const auto time = e.last_write_time(stat_ec);
        if (stat_ec) continue;
        entries.push_back({e.path(), time});
    }
    // Newest first, so that an entry's index is its rank for the limit below. The path settles
    // equal times.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.time != b.time) return a.time > b.time;
        return a.path > b.path;
    });
    if (ec) pictures_log()->debug("pruning the notification pictures stopped: {}", ec.message());
    for (std::size_t i = 0; i < entries.size() && !stop.stop_requested(); ++i) {
        // A time in the future never counts as old. Such a file can still go by its rank.
        const bool old = entries[i].time < now && now - entries[i].time > picture_max_age;
        if (i >= pictures_kept || old) fs::remove(entries[i].path, ec);
    }
}

// Found means a file is on disk, Fetch that the caller may download the picture and pass it to
// keep, None that there is no folder, no valid hash or an earlier failure. The disk is asked
// first, so an existing file wins over a remembered failure.
PictureCache::Lookup PictureCache::lookup(std::string_view avatar_path) {
    const auto hash = picture_hash(avatar_path);
    if (!folder_ || !hash) return None{};
    for (const char* ext : {"png", "jpg", "gif"}) {
        const fs::path path = *folder_ / (*hash + "." + ext);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        // Marks the picture as just used, so pruning by time drops the ones unused for longest. If
        // this fails, the picture is returned all the same.
        fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
        return Found{path};
    }
    std::lock_guard lock(mutex_);
    if (failed_.contains(*hash)) return None{};
    return Fetch{};
}

// Returns the path of the stored PNG. A failure to draw or store also bars the hash from later
// fetches through failed_, whereas a missing folder or an invalid hash is not recorded.
std::optional<fs::path> PictureCache::keep(std::string_view avatar_path, std::string_view image) {
    const auto hash = picture_hash(avatar_path);
    if (!folder_ || !hash) return std::nullopt;
    auto mark_failed = [&] {
        std::lock_guard lock(mutex_);
        failed_.insert(*hash);
        return std::nullopt;
    };
    auto png = draw_avatar_png(image, picture_side);
    if (!png) {
        pictures_log()->debug("a notification's picture could not be drawn: {}", png.error());
        return mark_failed();
    }
    const fs::path target = *folder_ / (*hash + ".png");
    // The process id keeps two running processes from writing to the same unfinished file.
    const fs::path part = *folder_ / (*hash + "." + std::to_string(::getpid()) + ".part");
    std::error_code ec;
    // The cache holds what others sent to the user: the user's alone.
    if (auto folder = private_folder(*folder_); !folder) {
        pictures_log()->debug("keeping a notification's picture failed: {}", folder.error());
        return mark_failed();
    }
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(png->data(), static_cast<std::streamsize>(png->size()));
        // Closed before the test, since buffered bytes may fail to reach the disk only now. A file
        // that could not be opened shows up in the same test.
        out.close();
        if (!out) ec = std::make_error_code(std::errc::io_error);
    }
    // Renaming within one folder puts the complete file in place in a single step, so a lookup
    // never finds a half-written PNG under the final name.
    if (!ec) fs::rename(part, target, ec);
    if (ec) {
        pictures_log()->debug("keeping a notification's picture failed: {}", ec.message());
        std::error_code ignored;
        fs::remove(part, ignored);
        return mark_failed();
    }
    prune_notification_pictures(*folder_, fs::file_time_type::clock::now());
    return target;
}

void PictureCache::prune(std::stop_token stop) {
    if (folder_) prune_notification_pictures(*folder_, fs::file_time_type::clock::now(), stop);
}

}  // namespace oru::desktop
