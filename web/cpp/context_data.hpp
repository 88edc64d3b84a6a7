#pragma once
// The build-derived parts of the application context, written by the generator.

#include <span>
#include <string_view>

#include "oru/web/app_context.hpp"

namespace oru::web::detail {

struct BuildData {
    std::string_view version;
    std::span<const Directive> policy;
    std::span<const Directive> dev_policy;
    std::span<const std::string_view> script_hashes;
    std::string_view style_nonce_placeholder;
    std::string_view updater_public_key;
};

const BuildData& build_data();

}  // namespace oru::web::detail
