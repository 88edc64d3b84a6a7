#pragma once

// Links between guild members and accounts at an outside service, and the one-key
// {"userId"} bodies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/wire/account.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

struct LinkedId {
    LinkedIdProvider provider = LinkedIdProvider::unknown;
    std::string external_id;  // the provider's own identifier, kept unchanged
    Snowflake user_id;
    std::optional<Snowflake> set_by;
    std::uint64_t created_at = 0;  // Unix milliseconds

    friend bool operator==(const LinkedId&, const LinkedId&) = default;
};

struct LinkedIds {
    std::vector<LinkedId> links;

    friend bool operator==(const LinkedIds&, const LinkedIds&) = default;
};

// {"userId"}: the payload of a relationship that ended, and the body of linking an
// external id to a member.
struct UserIdObject {
    Snowflake user_id;

    friend bool operator==(const UserIdObject&, const UserIdObject&) = default;
};
using RelationshipRemove = UserIdObject;
using SetLinkedIdRequest = UserIdObject;

}  // namespace oru::model
