#pragma once

// The two files the client keeps in its data folder: the stored session (never its
// token, which the credential store keeps) and the local preferences (not the
// personal settings the service keeps).

#include <map>
#include <optional>
#include <string>

#include "oru/model/account/user.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/shell/shell.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/voice/audio.hpp"

namespace oru::model {

// "session.json"
struct SessionFile {
    std::string server_url;
    std::optional<User> user;

    friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

// "preferences.json". A default-constructed value is what the client starts with when
// the file is missing or does not read, and what an empty object reads as.
struct PreferencesFile {
    AudioSettings audio;
    bool self_mute = false;
    bool self_deaf = false;
    std::map<Snowflake, UserVolumes> user_volumes;  // ascending user id
    std::optional<PttBinding> ptt_binding;
    std::optional<std::string> camera_device;

    friend bool operator==(const PreferencesFile&, const PreferencesFile&) = default;
};

}  // namespace oru::model
