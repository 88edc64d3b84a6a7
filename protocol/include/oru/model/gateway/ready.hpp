#pragma once

// The payload of the gateway's ready frame: the session, the signed-in user and the
// state the client starts from.

#include <string>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/wire/common.hpp"

namespace oru::model {

struct Ready {
    std::string session_id;
    User user;
    std::vector<Guild> guilds;
    StatusSetting status = StatusSetting::online;
    std::vector<DmChannel> dms;
    std::vector<Relationship> relationships;
    std::vector<Relationship> blocked;
    std::vector<ReadState> read_states;

    friend bool operator==(const Ready&, const Ready&) = default;
};

}  // namespace oru::model
