#pragma once
// The pictures notifications show: the author's avatar, drawn once into a small
// square PNG and kept in a folder of the user's cache ("notify-avatars"), which is
// kept small by age and count. Decoding refuses huge images before reading pixels.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oru::desktop {

inline constexpr std::uint32_t picture_side = 96;
inline constexpr std::uint32_t picture_max_source_side = 4096;
inline constexpr std::size_t pictures_kept = 200;
inline constexpr std::chrono::seconds picture_max_age{2592000};

// "notify-avatars" in the user's cache folder of the program; none without one.
[[nodiscard]] std::optional<std::filesystem::path> notification_picture_folder();

// The avatar's hash: the last segment of a "/v1/media/..." path (a trailing empty
// segment skipped) when it is 16 lower-case hexadecimal digits.
[[nodiscard]] std::optional<std::string> picture_hash(std::string_view avatar_path);

// A kept picture ("{hash}.png", ".jpg", ".gif") or one being written ("{hash}.{...}.part").
[[nodiscard]] bool is_picture_file_name(std::string_view name);

// The image's centred square, scaled down to `side` when larger, as PNG bytes.
// Fails with "image too large" (a side over 4096) or the decoder's text.
[[nodiscard]] std::expected<std::string, std::string> draw_avatar_png(std::string_view image, std::uint32_t side);

// Deletes every picture file past the newest 200 and every one older than 30 days
// against `now`; other files are never touched. A folder that cannot be read to its
// end is pruned as far as it was read; a stop asked for ends the walk early.
void prune_notification_pictures(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                                 std::stop_token stop = {});

class PictureCache {
public:
    struct Found {
        std::filesystem::path path;
    };
    struct Fetch {};
    struct None {};
    using Lookup = std::variant<Found, Fetch, None>;

    explicit PictureCache(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    // A kept picture (its time renewed, so pruning counts it fresh), or whether the
    // avatar is worth fetching.
    [[nodiscard]] Lookup lookup(std::string_view avatar_path);
    // Draws the fetched image and keeps it (written beside and renamed into place);
    // a picture that cannot be drawn or kept marks its hash failed for this run.
    [[nodiscard]] std::optional<std::filesystem::path> keep(std::string_view avatar_path, std::string_view image);
    // Prunes the folder once, as at start-up.
    void prune(std::stop_token stop = {});

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

private:
    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;  // over `failed_` and the writes
    std::set<std::string> failed_;
};

}  // namespace oru::desktop
