#pragma once

// The fixed settings the client is built with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oru/client_core/gateway/hold_limits.hpp"
#include "oru/client_core/storage.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

using Duration = std::chrono::nanoseconds;

class ExternalVoiceEngine;  // voice.hpp

// Which audio engine voice uses: the machine's devices, virtual input and output (the
// object belongs to the voice code), a voice engine the host runs (`external`; there
// is no audio engine of the program's own), or no voice at all.
struct AudioBackend {
    enum class Kind : std::uint8_t { Devices, Virtual, External, None };
    Kind kind = Kind::Devices;
    std::shared_ptr<void> object;
    std::shared_ptr<ExternalVoiceEngine> external;
};

struct ClientConfig {
    std::shared_ptr<Storage> storage;
    AudioBackend audio_backend;
    std::string user_agent;
    std::vector<std::pair<std::string, std::string>> server_moves;  // (from, to)
    std::optional<std::string> locale;
    std::shared_ptr<const std::vector<std::string>> root_certificates;  // DER
    Duration request_timeout = std::chrono::seconds(15);
    Duration connect_timeout = std::chrono::seconds(10);
    Duration gateway_reconnect_base = std::chrono::milliseconds(500);
    Duration gateway_reconnect_max = std::chrono::seconds(30);
    Duration gateway_ready_timeout = std::chrono::seconds(30);
    Duration gateway_check_timeout = std::chrono::seconds(5);
    // How long a session must have stayed up (after its ready or resumed) before the
    // reconnect back-off starts over and a server's reconnect is followed at once.
    Duration gateway_settle_time = std::chrono::seconds(5);
    // The least waits before reconnecting after the server's close 4000 (its own
    // error) and 4008 (the client sent too much).
    Duration gateway_reset_wait = std::chrono::seconds(1);
    Duration gateway_rate_limit_wait = std::chrono::seconds(5);
    Duration outbox_retry_base = std::chrono::seconds(1);
    Duration outbox_retry_max = std::chrono::seconds(30);
    Duration ready_assembly_timeout = std::chrono::seconds(10);
    // What a ready waiting for its guilds may hold of what comes after it: the
    // dispatches besides its own guilds' snapshots, and the bytes of every frame (see
    // the gateway's hold limits for why these).
    std::size_t gateway_held_dispatches = gateway::HoldLimits{}.dispatches;
    std::uint64_t gateway_held_bytes = gateway::HoldLimits{}.bytes;
    Duration upload_timeout_base = std::chrono::seconds(60);
    Duration image_upload_timeout = std::chrono::seconds(120);  // an avatar or banner PUT
    Duration read_ack_gather = std::chrono::milliseconds(750);
    Duration read_ack_retry = std::chrono::seconds(3);
    // How long after a dropped voice room it is joined again; zero: never.
    Duration voice_rejoin_window = std::chrono::seconds(120);
    Duration gateway_extra_timeout = std::chrono::seconds(8);
    // The least time between two typing indicators for one channel.
    Duration typing_interval = std::chrono::seconds(8);
    // The largest gateway message read, and how many messages the socket's reader may
    // be ahead of the loop that handles them.
    std::uint64_t gateway_message_max = std::uint64_t{8} << 20;
    std::size_t gateway_frames_ahead = 64;
    // How long a message the server accepted, but whose reply did not read, waits for
    // its gateway echo before the channel's history is asked for it.
    Duration outbox_echo_wait = std::chrono::seconds(10);
    // How long preference changes gather before the file is written once.
    Duration preferences_save_delay = std::chrono::milliseconds(500);
    std::uint64_t store_limit = 200;
    std::uint8_t device_form = 255;
};

// "{name}/{version} (linux; {machine})".
[[nodiscard]] std::string user_agent_for(std::string_view name, std::string_view version);

// The data folder of an application: $XDG_CONFIG_HOME/<name>, else ~/.config/<name>;
// `Storage` "no config directory on this system" when neither can be found.
[[nodiscard]] std::expected<std::filesystem::path, ClientError> config_dir_for(std::string_view application_name);

// The log folder: $XDG_STATE_HOME/<name>, else ~/.local/state/<name>.
[[nodiscard]] std::optional<std::filesystem::path> state_dir_for(std::string_view application_name);

// The defaults, with file storage in the application's data folder over the given
// credential store (the desktop's Secret Service when none is given).
[[nodiscard]] std::expected<ClientConfig, ClientError> client_config_new(
    std::string_view application_name, std::shared_ptr<CredentialStore> credentials = nullptr);

// The same over an explicit data folder.
[[nodiscard]] ClientConfig client_config_in(std::string_view application_name, std::filesystem::path data_folder,
                                            std::shared_ptr<CredentialStore> credentials);

// The address to use for a normalized server address after the service moves.
[[nodiscard]] std::string redirect_server_url(const ClientConfig& config, const std::string& server_url);

// A typed server address: trimmed, "https://" added when it has no scheme, only http
// and https, a host and no credentials; the normalized form has no trailing "/".
[[nodiscard]] std::expected<std::string, ClientError> parse_server_url(std::string_view text);

}  // namespace oru::client_core
