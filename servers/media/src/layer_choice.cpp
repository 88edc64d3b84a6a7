/*
 * Turns a subscriber's track settings into the size and layer to serve. wanted_size settles the
 * size, wanted_layer searches the layers with it, and picture_wanted puts the outcome into a
 * PictureWanted. Nothing is kept between calls.
 */
#include "layer_choice.hpp"

#include <algorithm>
#include <tuple>

namespace oru::media_server {

namespace proto = room::proto;

namespace {

// Every other value, unknown ones included, divides by one and so means the full picture.
std::uint32_t quality_divisor(std::int32_t quality) {
    if (quality == static_cast<std::int32_t>(proto::VideoQuality::Low)) return 4;
    if (quality == static_cast<std::int32_t>(proto::VideoQuality::Medium)) return 2;
    return 1;
}

// Widened before multiplying, so two 32-bit sides cannot overflow the product.
std::uint64_t area(const proto::VideoLayer& l) { return std::uint64_t{l.width} * l.height; }

// Sent in two layers or more, each announced with its size.
bool sized_layers(const proto::TrackInfo& t) {
    return t.layers.size() >= 2 &&
           std::ranges::all_of(t.layers, [](const auto& l) { return l.width > 0 && l.height > 0; });
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> wanted_size(const proto::TrackInfo& t,
                                                    const proto::UpdateTrackSettings* settings) {
    std::pair<std::uint32_t, std::uint32_t> full{t.width, t.height};
    if (sized_layers(t)) {
        const auto& largest =
            *std::ranges::max_element(t.layers, [](const auto& a, const auto& b) { return area(a) < area(b); });
        full = {largest.width, largest.height};
    }
    if (!settings) return full;
    // A size wins over a quality and is returned as given, even with one side zero; wanted_layer
    // then finds that side met by every layer.
    if (settings->width != 0 || settings->height != 0) return {settings->width, settings->height};
    const auto by = quality_divisor(settings->quality);
    return {full.first / by, full.second / by};
}

// The result points into t.layers, so it holds only while that list lives unchanged. Of 320x180,
// 640x360 and 1280x720, a wish for 500x300 gives 640x360, and 1920x1080 falls back to 1280x720.
const proto::VideoLayer* wanted_layer(const proto::TrackInfo& t, const proto::UpdateTrackSettings* settings) {
    if (!sized_layers(t)) return nullptr;
    const auto [width, height] = wanted_size(t, settings);
    const proto::VideoLayer* best = nullptr;
    const proto::VideoLayer* largest = nullptr;
    for (const auto& layer : t.layers) {
        if (!largest || area(layer) > area(*largest)) largest = &layer;
        if (layer.width >= width && layer.height >= height && (!best || area(layer) < area(*best))) best = &layer;
    }
    return best ? best : largest;
}

PictureWanted picture_wanted(const proto::TrackInfo& t, const proto::UpdateTrackSettings& settings, bool told_layers) {
    PictureWanted wanted{.announced_width = t.width, .announced_height = t.height};
    // A track in one layer is scaled by the quality alone, whatever size arrives.
    if (settings.width == 0 && settings.height == 0 && !sized_layers(t)) {
        wanted.scale_down = quality_divisor(settings.quality);
        return wanted;
    }
    std::tie(wanted.width, wanted.height) = wanted_size(t, &settings);
    // A wish for 640x360 met by a layer of just that size can set layer_coming; 500x300 picks the
    // same layer but differs from it, so the flag stays false.
    if (const auto* layer = wanted_layer(t, &settings))
        wanted.layer_coming = told_layers && layer->width == wanted.width && layer->height == wanted.height;
    return wanted;
}

}  // namespace oru::media_server
