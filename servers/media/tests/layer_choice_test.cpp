// What a subscriber's track settings ask of a published picture: the layer a track sent
// in layers is needed at, and how far the picture that arrives is scaled.

#include "layer_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace oru::media_server {
namespace {

namespace proto = room::proto;

// A track announced at `width` x `height`, sent in the layers given (rid, width, height).
proto::TrackInfo track_in_layers(std::uint32_t width, std::uint32_t height,
                                 const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>& layers) {
    // Fields not set here keep their defaults, so a track made with an empty layer list has just
    // its announced size to go by.
    proto::TrackInfo t;
    t.width = width;
    t.height = height;
    // The quality follows from the rid alone: "q" is Low, "h" is Medium and anything else is High.
    // The layer's size plays no part, so a track given just "q" and "h" has no High layer even
    // though its "h" is the full picture.
    for (const auto& [rid, w, h] : layers)
        t.layers.push_back(
            proto::VideoLayer{.quality = static_cast<std::int32_t>(rid == "q"   ? proto::VideoQuality::Low
                                                                   : rid == "h" ? proto::VideoQuality::Medium
                                                                                : proto::VideoQuality::High),
                              .width = w,
                              .height = h,
                              .rid = rid});
    return t;
}

// Each of these two helpers sets one kind of wish and leaves the other at its default, so a case
// exercises either the quality or the size.
proto::UpdateTrackSettings quality_setting(proto::VideoQuality q) { return {.quality = static_cast<std::int32_t>(q)}; }
proto::UpdateTrackSettings size_setting(std::uint32_t w, std::uint32_t h) { return {.width = w, .height = h}; }

TEST(LayerChoice, ASubscribersSettingsNeedALayerAndScaleThePictureThatArrives) {
    // Quarter, half and full size of the announced picture, so each quality has a layer of exactly
    // its size.
    const auto three = track_in_layers(320, 180, {{"q", 80, 45}, {"h", 160, 90}, {"f", 320, 180}});
    // Here "q" is half the announced size, not a quarter. A Low wish (160x90) therefore has no
    // layer of its own size and has to be scaled down from "q".
    const auto two = track_in_layers(640, 360, {{"q", 320, 180}, {"h", 640, 360}});
    const auto one = track_in_layers(1280, 720, {});
    const auto unsized = track_in_layers(320, 180, {{"q", 0, 0}, {"f", 0, 0}});
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    struct Case {
        const char* what;
        proto::TrackInfo track;
        proto::UpdateTrackSettings settings;
        // Compared as a string with the rid of the layer found.
        const char* layer;  // its rid; "" for none
        bool coming;        // the layer is on its way, once told
        // {0, 0} stands for no picture having arrived yet.
        Size arriving;
        // How many times smaller the arriving picture is to be made: 320 wide arriving for 80
        // wanted gives 4. It stays at 1 when the arriving picture is already smaller than the one
        // wanted.
        double scale;
    };
    // The layer counts as coming when its size is the wanted one: 160x90 matches "h", while 100x56
    // takes "h" but still needs 160 / 100 = 1.6. With nothing arrived, the announced width is
    // divided instead, 1280 / 160 = 8.
    const Case cases[] = {
        {"low of three, its layer arriving", three, quality_setting(proto::VideoQuality::Low), "q", true, {80, 45}, 1},
        {"low of three, the full one arriving",
         three,
         quality_setting(proto::VideoQuality::Low),
         "q",
         true,
         {320, 180},
         4},
        {"medium of three", three, quality_setting(proto::VideoQuality::Medium), "h", true, {320, 180}, 2},
        {"high, a smaller layer arriving: never enlarged",
         three,
         quality_setting(proto::VideoQuality::High),
         "f",
         true,
         {80, 45},
         1},
        {"a size between layers: the one that holds it", three, size_setting(100, 56), "h", false, {160, 90}, 1.6},
        {"a layer's size", three, size_setting(160, 90), "h", true, {160, 90}, 1},
        {"a width alone", three, size_setting(100, 0), "h", false, {160, 90}, 1.6},
        {"larger than any layer: the largest", three, size_setting(1280, 720), "f", false, {320, 180}, 1},
        {"low of two: a quarter, made from its low layer",
         two,
         quality_setting(proto::VideoQuality::Low),
         "q",
         false,
         {320, 180},
         2},
        {"medium of two: its low layer as it is",
         two,
         quality_setting(proto::VideoQuality::Medium),
         "q",
         true,
         {320, 180},
         1},
        {"one layer, low: a quarter of what arrives",
         one,
         quality_setting(proto::VideoQuality::Low),
         "",
         false,
         {320, 180},
         4},
        {"one layer, a size, nothing arrived: from the announced size",
         one,
         size_setting(160, 90),
         "",
         false,
         {0, 0},
         8},
        {"one layer, a size, from what arrives", one, size_setting(160, 90), "", false, {320, 180}, 2},
        {"layers of no known size count as one",
         unsized,
         quality_setting(proto::VideoQuality::Low),
         "",
         false,
         {320, 180},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* layer = wanted_layer(c.track, &c.settings);
        // A null layer is turned into an empty string, which is what the cases with "" expect, and
        // is never dereferenced.
        EXPECT_EQ(layer ? layer->rid : std::string(), c.layer);
        // The last argument says whether the publisher was told which layer is needed.
        const auto told = picture_wanted(c.track, c.settings, true);
        EXPECT_EQ(told.layer_coming, c.coming);
        // Compared with a tolerance of a few rounding steps, as 1.6 has no exact binary form.
        EXPECT_DOUBLE_EQ(told.scale_for(c.arriving), c.scale);
        // A publisher told nothing sends what it sends: no layer is on its way.
        EXPECT_FALSE(picture_wanted(c.track, c.settings, false).layer_coming);
    }
    // No settings: the full picture, at the largest layer.
    ASSERT_NE(wanted_layer(three, nullptr), nullptr);
    // Reached only once the ASSERT above has ruled out null, since a failed ASSERT leaves the
    // test.
    EXPECT_EQ(wanted_layer(three, nullptr)->rid, "f");
    // The parentheses around Size{640, 360} keep the macro from reading its comma as an argument
    // separator.
    EXPECT_EQ(wanted_size(two, nullptr), (Size{640, 360}));
}

}  // namespace
}  // namespace oru::media_server
