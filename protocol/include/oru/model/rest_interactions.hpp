#pragma once

// A message component pressed by a user: the service's answer to the presser, and
// the interaction as bots and the front end see it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oru/model/enum_info.hpp"
#include "oru/model/enums.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/message.hpp"
#include "oru/model/user.hpp"

namespace oru::model {

struct InteractionResponse {
    Snowflake id;
    InteractionResponseKind kind = InteractionResponseKind::unknown;
    // The message in its state after the interaction.
    std::optional<Message> message;

    friend bool operator==(const InteractionResponse&, const InteractionResponse&) = default;
};

enum class InteractionKind : std::uint8_t { button, unknown };

struct Interaction {
    Snowflake id;
    InteractionKind kind = InteractionKind::button;
    Snowflake guild_id;
    Snowflake channel_id;
    Message message;
    std::string custom_id;
    User user;

    friend bool operator==(const Interaction&, const Interaction&) = default;
};

}  // namespace oru::model

template <>
struct oru::model::EnumInfo<oru::model::InteractionKind> {
    static constexpr std::string_view name = "InteractionKind";
    static constexpr std::array<std::string_view, 2> wire = {"button", "unknown"};
    static constexpr std::optional<std::size_t> catch_all = 1;
};
