#pragma once
// Downloads a notification's picture from the service, bounded in size and time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "oru/client_core/client_ptr.hpp"
#include "oru/model/common/media_names.hpp"

namespace oru::desktop {

// The largest picture of a media kind that is downloaded: 8 MiB for pictures,
// 10 MiB for banners.
[[nodiscard]] std::uint64_t picture_download_limit(model::MediaKind kind);

// Fetches `avatar_path` with the signed-in session (10 seconds at most, the kind's
// byte limit) on the client's runtime and calls `reply` once: the bytes, or nothing
// (the reason is logged). One fetch runs at a time.
void fetch_notification_picture(client_core::ClientPtr client, std::string avatar_path,
                                std::function<void(std::optional<std::string>)> reply);

}  // namespace oru::desktop
