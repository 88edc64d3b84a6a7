#pragma once

// Request bodies the service reads that the protocol module does not describe yet.
// Kept here, private to the server, until the protocol module carries them.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oru::chat {

struct CreateMessageBody {
    std::string content;
    std::optional<std::string> nonce;
    std::vector<model::Snowflake> attachment_ids;
    std::optional<model::Snowflake> reply_to;
    bool mention_replied = false;
    bool plain = false;
};

}  // namespace oru::chat

ORU_JSON_DECLARE_RECORD(oru::chat::CreateMessageBody)
