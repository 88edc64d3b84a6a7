#pragma once

// A message component pressed by a user: the service's answer to the presser, and
// the interaction as bots and the front end see it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oru/model/account/user.hpp"
#include "oru/wire/message.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model {

struct InteractionResponse {
    Snowflake id;
    InteractionResponseKind kind = InteractionResponseKind::unknown;
    // The message in its state after the interaction.
    std::optional<Message> message;

    friend bool operator==(const InteractionResponse&, const InteractionResponse&) = default;
};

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

// The click on a message component, sent with the component's custom id.
struct ComponentInteractionRequest {
    std::string custom_id;

    friend bool operator==(const ComponentInteractionRequest&, const ComponentInteractionRequest&) = default;
};

}  // namespace oru::model
