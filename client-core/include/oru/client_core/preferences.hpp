#pragma once

// The local voice and audio preferences kept in "preferences.json", and the record of
// "session.json". Both are read leniently: every preference may be missing and takes
// its default; only "serverUrl" and a push-to-talk binding's "code" and "label" are
// required.

#include <cstdint>
#include <expected>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "oru/model/account/local_files.hpp"

namespace oru::client_core {

using model::AudioSettings;
using model::GateAuto;
using model::GateManual;
using model::GatePushToTalk;
using model::GateSetting;
using model::JitterModeSetting;
using model::NoiseSuppressionLevel;
using model::PttBinding;
using model::SessionFile;
// The local preferences (not the personal settings the service keeps).
using Preferences = model::PreferencesFile;

// Pretty-printed JSON of the two files: two spaces per level, one member per line,
// ": " after a key, {} for an empty object, no line break after the last brace.
[[nodiscard]] std::string preferences_file_text(const Preferences& preferences);
[[nodiscard]] std::string session_file_text(const SessionFile& file);

// Reading; the error is the reader's message (the record is named "struct
// PreferencesFile" / "struct SessionFile" in it).
[[nodiscard]] std::expected<Preferences, std::string> read_preferences_text(std::string_view text);
[[nodiscard]] std::expected<SessionFile, std::string> read_session_file_text(std::string_view text);

// Re-indents compact JSON text as the files are written.
[[nodiscard]] std::string pretty_json(std::string_view compact);

}  // namespace oru::client_core
