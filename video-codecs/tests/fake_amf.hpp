#pragma once
// An in-process AMF runtime: the published interfaces, with an encoder component backed by
// x264, so what the encoder delivers is real H.264.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oru/video_codecs/amf.hpp"

namespace oru::video_codecs::testing {

struct FakeAmf {
    bool exports = true;
    std::uint64_t version = amf::make_version(1, 5, 3, 0);
    amf::AMF_RESULT init_result = amf::AMF_OK;
    std::uint64_t init_version_asked = 0;
    amf::AMF_RESULT dx11_result = amf::AMF_OK;
    amf::AMF_RESULT component_result = amf::AMF_OK;
    amf::AMF_RESULT caps_result = amf::AMF_OK;
    std::optional<amf::AMFVariantStruct> max_level = amf::variant_int(51);
    std::vector<std::string> refused_properties;  // SetProperty answers AMF_INVALID_ARG
    amf::AMF_RESULT init_component_result = amf::AMF_OK;

    int fail_allocs = 0;                // the next N surfaces cannot be made
    int fail_submits = 0;               // the next N SubmitInput answer AMF_FAIL
    int input_full = 0;                 // the next N SubmitInput answer AMF_INPUT_FULL
    int repeat_before_output = 0;       // each output is ready only after N QueryOutput calls
    bool hold_outputs = false;          // no output ever comes
    int fail_queries = 0;               // the next N QueryOutput answer AMF_FAIL
    int skip_next_frames = 0;           // the next N inputs give no output (the component skips them)
    bool strip_parameter_sets = false;  // keyframes after the first come without SPS/PPS

    // What the encoder did.
    std::map<std::string, std::int64_t> properties;  // of the last component, booleans as 0/1
    std::vector<std::string> property_order;
    std::vector<std::int64_t> target_bitrates;  // every TargetBitrate set on the component
    std::vector<bool> forced_idr;               // per submitted surface
    int contexts_made = 0;
    int components_made = 0;
    int submits = 0;
    int queries = 0;
    int live_objects = 0;  // AMF objects not yet released
};

// Installs the fake as the runtime (forgetting the process's earlier one) and resets it.
FakeAmf& install_fake_amf();
// Back to the driver's runtime.
void remove_fake_amf();

}  // namespace oru::video_codecs::testing
