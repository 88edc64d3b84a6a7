#pragma once
// Hardware H.264 encoder transforms on the Media Foundation layer, backed by x264, so what
// the encoder delivers is real H.264; synchronous and asynchronous ones.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oru/video_codecs/mf_api.hpp"

namespace oru::video_codecs::testing {

struct FakeMfTransformPlan {
    std::u16string name = u"Fake H264 Encoder MFT";
    std::u16string vendor = u"VEN_8086";
    std::vector<std::uint8_t> luid = {};
    bool async = false;
    bool codec_api = true;
    mf::HRESULT activate_result = mf::S_OK;
    bool needs_d3d = false;       // output types are refused until a device manager is given
    int max_level = 52;           // output types with a higher level are refused
    bool refuses_levels = false;  // every output type with a level is refused
};

struct FakeMf {
    mf::HRESULT co_initialize = mf::S_OK;
    mf::HRESULT startup = mf::S_OK;
    std::vector<FakeMfTransformPlan> transforms = {FakeMfTransformPlan{}};

    // Behaviour of the activated transforms.
    std::set<mf::CodecProperty> refused;            // set_value answers E_INVALIDARG
    std::set<mf::CodecProperty> refused_streaming;  // ... once streaming
    bool offers_nv12_input = true;
    bool strip_parameter_sets = false;  // outputs carry no SPS/PPS; the output type's header has them
    int not_accepting = 0;              // the next N inputs of a synchronous transform are refused
    int stream_changes = 0;             // the next N output calls report a stream change
    int skip_next_frames = 0;           // the next N inputs give no output
    int repeat_next_outputs = 0;        // the next N outputs come twice
    bool hold_outputs = false;          // an asynchronous transform keeps its outputs
    int input_credits = 2;              // input requests an asynchronous transform starts with

    // The inbox decoder: present or not; its pictures padded to whole macroblocks with the
    // picture itself as the display aperture; the next N inputs refused.
    bool has_decoder = true;
    int decoder_not_accepting = 0;
    bool short_decoder_output = false;  // pictures come in samples smaller than their size says
    int decoder_inputs = 0;
    // With a device manager the decoder hands out textures (in the second subresource); the
    // staging textures read back from them, with a row pitch of their own.
    mf::HRESULT create_staging = mf::S_OK;
    int staging_made = 0;
    int staging_maps = 0;
    int staging_unmaps = 0;
    int texture_outputs = 0;

    // What the encoder did.
    int co_inits = 0;
    int co_uninits = 0;
    int activations = 0;
    int shutdowns = 0;
    // Sharing the device: what making the manager and handing it the device answer.
    mf::HRESULT create_manager = mf::S_OK;
    mf::HRESULT reset_device = mf::S_OK;
    int protected_devices = 0;  // devices whose multithread protection was switched on
    int managers_made = 0;
    std::uint32_t reset_token = 0;  // of the last manager made
    int managers_given = 0;
    int devices_made = 0;
    std::map<mf::CodecProperty, std::uint64_t> values;              // last accepted value of each property
    std::vector<std::pair<mf::CodecProperty, std::uint64_t>> sets;  // every accepted set
    std::vector<mf::MediaType> output_types;                        // every output type asked for (tests too)
    mf::MediaType input_type;
    std::vector<mf::Message> messages;
    std::vector<bool> forced_keys;  // per input
    int inputs = 0;
};

// Installs the fake as the platform (forgetting the process's earlier answers) and resets it.
FakeMf& install_fake_mf();
void remove_fake_mf();

}  // namespace oru::video_codecs::testing
