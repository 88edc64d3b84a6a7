#pragma once

// What survives a restart: "session.json" (server address and user, never the token),
// "preferences.json", and one credential-store entry holding the session token.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/preferences.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

using model::ClientError;

// A stored session. The token is a secret: it lives only in the credential store.
struct StoredSession {
    std::string server_url;
    std::string token;
    std::optional<model::User> user;
};

class Storage {
public:
    virtual ~Storage() = default;
    [[nodiscard]] virtual std::expected<std::optional<StoredSession>, ClientError> load_session_file() = 0;
    [[nodiscard]] virtual std::expected<void, ClientError> save_session_file(const StoredSession& session) = 0;
    [[nodiscard]] virtual std::expected<void, ClientError> write_session_json(const StoredSession& session) = 0;
    [[nodiscard]] virtual std::expected<void, ClientError> clear_session_file() = 0;
    [[nodiscard]] virtual std::expected<Preferences, ClientError> load_preferences_file() = 0;
    [[nodiscard]] virtual std::expected<void, ClientError> save_preferences_file(const Preferences& preferences) = 0;
};

// The files live in the data folder (created 0700 on first write, files 0600); the
// credential-store entry is (application name, "session").
class FileStorage final : public Storage {
public:
    FileStorage(std::string application_name, std::filesystem::path data_folder,
                std::shared_ptr<CredentialStore> credentials);

    [[nodiscard]] std::expected<std::optional<StoredSession>, ClientError> load_session_file() override;
    [[nodiscard]] std::expected<void, ClientError> save_session_file(const StoredSession& session) override;
    [[nodiscard]] std::expected<void, ClientError> write_session_json(const StoredSession& session) override;
    [[nodiscard]] std::expected<void, ClientError> clear_session_file() override;
    [[nodiscard]] std::expected<Preferences, ClientError> load_preferences_file() override;
    [[nodiscard]] std::expected<void, ClientError> save_preferences_file(const Preferences& preferences) override;

    const std::filesystem::path& data_folder() const { return data_folder_; }

private:
    [[nodiscard]] std::expected<void, ClientError> write_file(const std::string& name, const std::string& text);

    std::string application_name_;
    std::filesystem::path data_folder_;
    std::shared_ptr<CredentialStore> credentials_;
};

// Creates a folder and its missing parents, each new one readable by its owner only.
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// A file that could not be read as its record is kept aside as "<name>.bad" (replacing
// an older copy), so that the next write does not destroy what may still be saved.
void keep_unreadable_copy(const std::filesystem::path& path);

}  // namespace oru::client_core
