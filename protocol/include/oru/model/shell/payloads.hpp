/*
 * Plain value records that own their strings and lists and compare member by member.
 * Notifications, poll updates and reaction updates are alternatives of ClientEventPayload, so a
 * ClientEvent can hold them directly. The camera records are not, so inside a ClientEvent they can
 * travel only as RawJson text.
 */
#pragma once

// Payloads the client writes for the front end and never reads: the camera list and
// state, desktop notifications, and poll and reaction updates.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/wire/shell.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model {

struct CameraDevice {
    std::string id;
    std::string name;
    CameraDeviceKind kind = CameraDeviceKind::builtin;

    friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

struct CameraState {
    bool on = false;
    bool paused = false;
    bool preview = false;
    // No value is distinct from an empty string, and equality tells the two apart.
    std::optional<std::string> device_id;
    bool device_lost = false;

    friend bool operator==(const CameraState&, const CameraState&) = default;
};

// One desktop notification for the front end.
struct NotificationPayload {
    NotificationKind kind = NotificationKind::message;
    // The ids are optional one by one, so check each before use; a default-constructed payload has
    // none.
    std::optional<Snowflake> guild_id;
    std::optional<Snowflake> channel_id;
    std::optional<Snowflake> message_id;
    std::optional<Snowflake> author_id;
    std::optional<std::string> author_avatar;
    std::string title;
    std::string body;
    std::string group;
    std::optional<std::string> deep_link;
    bool sound = false;

    friend bool operator==(const NotificationPayload&, const NotificationPayload&) = default;
};

struct PollUpdate {
    Snowflake channel_id;
    Snowflake message_id;
    Poll poll;

    friend bool operator==(const PollUpdate&, const PollUpdate&) = default;
};

struct ReactionsUpdate {
    Snowflake channel_id;
    Snowflake message_id;
    // Order counts in the comparison: the same reactions in another order make two updates
    // unequal.
    std::vector<Reaction> reactions;

    friend bool operator==(const ReactionsUpdate&, const ReactionsUpdate&) = default;
};

}  // namespace oru::model
