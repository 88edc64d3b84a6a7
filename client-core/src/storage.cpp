// Local storage of the session and the preferences.

#include "oru/client_core/storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "oru/base/atomic_file.hpp"
#include "oru/base/log.hpp"

namespace oru::client_core {

namespace fs = std::filesystem;

namespace {

// Keeps the session and the preferences as files in one data folder, while the session's token
// goes to the credential store instead. A missing file is a normal state, a file whose content
// cannot be understood is copied aside and treated as absent, and other read failures are returned
// as errors. Saves go through write_file, which creates the folder and replaces the file
// atomically. A stored session therefore has two halves, and loading one needs both.
constexpr std::string_view session_name = "session.json";
constexpr std::string_view preferences_name = "preferences.json";
// Saving, loading and clearing must use this same account name, or a token would be left behind or
// not found.
constexpr std::string_view credential_account = "session";

ClientError path_error(const fs::path& path, const std::error_code& ec) {
    return ClientError::storage(fmt::format("{}: {}", path.string(), ec.message()));
}

ClientError credential_error(const CredentialError& e) {
    return ClientError::storage(fmt::format("credential store: {}", e.message));
}

// Error, nothing (missing or unreadable), or the text.
[[nodiscard]] std::expected<std::optional<std::string>, ClientError> read_text(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) {
        // Only a missing file counts as nothing. A denied permission, for example, stays an error,
        // so the caller does not take it for a first start.
        if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(path_error(path, text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

// The copy is made because the caller goes on as if the file were absent, and the next save would
// replace the original.
void warn_unreadable(const fs::path& path, const std::string& message) {
    base::logger("client_core::storage")->warn("ignoring unreadable {}: {}", path.string(), message);
    keep_unreadable_copy(path);
}

}  // namespace

// Creates missing parents first: with only "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c".
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    // Ends the recursion at the root, which is its own parent, and at a bare relative name, which
    // has none.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = create_private_folders(folder.parent_path()); !parent) return parent;
    }
    // New folders are open to their owner only; folders that exist keep their mode. EEXIST is
    // accepted because another process may create the folder between the check above and this
    // call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

// Best effort: a failed copy is logged and the caller carries on.
void keep_unreadable_copy(const fs::path& path) {
    std::error_code ec;
    fs::path bad = path;
    // Appends to the whole name, giving "session.json.bad". A single copy is kept per file, as a
    // later one overwrites it.
    bad += ".bad";
    fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec);
    if (ec)
        base::logger("client_core::storage")->warn("keeping a copy of {} failed: {}", path.string(), ec.message());
    else
        fs::permissions(bad, fs::perms::owner_read | fs::perms::owner_write, ec);
}

FileStorage::FileStorage(std::string application_name, fs::path data_folder,
                         std::shared_ptr<CredentialStore> credentials)
    : application_name_(std::move(application_name)),
      data_folder_(std::move(data_folder)),
      credentials_(std::move(credentials)) {}

// The folder is checked on every write, so one deleted while the program runs is made again.
std::expected<void, ClientError> FileStorage::write_file(const std::string& name, const std::string& text) {
    if (auto made = create_private_folders(data_folder_); !made)
        return std::unexpected(path_error(data_folder_, made.error()));
    const fs::path target = data_folder_ / name;
    // One writer per file at a time, flushed to disk before the rename.
    if (auto written = base::write_file_atomic(target, text); !written)
        return std::unexpected(path_error(target, written.error()));
    return {};
}

std::expected<std::optional<StoredSession>, ClientError> FileStorage::load_session_file() {
    const fs::path path = data_folder_ / session_name;
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Without a session file the credential store is not asked at all.
    if (!*text) return std::nullopt;
    auto file = read_session_file_text(**text);
    if (!file) {
        warn_unreadable(path, file.error());
        return std::nullopt;
    }
    auto token = credentials_->get(application_name_, credential_account);
    if (!token) {
        // A session file without its token counts as not signed in, while any other failure of the
        // store is reported, so the caller can tell the two apart.
        if (token.error().no_entry) return std::nullopt;
        return std::unexpected(credential_error(token.error()));
    }
    return StoredSession{std::move(file->server_url), std::move(*token), std::move(file->user)};
}

// The token is stored first: if that fails, the session file is left untouched.
std::expected<void, ClientError> FileStorage::save_session_file(const StoredSession& session) {
    if (auto stored = credentials_->set(application_name_, credential_account, session.token); !stored)
        return std::unexpected(credential_error(stored.error()));
    return write_session_json(session);
}

// Writes the file half alone and leaves the stored token as it is.
std::expected<void, ClientError> FileStorage::write_session_json(const StoredSession& session) {
    return write_file(std::string(session_name), session_file_text(SessionFile{session.server_url, session.user}));
}

std::expected<void, ClientError> FileStorage::clear_session_file() {
    std::expected<void, ClientError> result;
    const fs::path path = data_folder_ / session_name;
    std::error_code ec;
    // A file that was already gone is no failure, so clearing twice succeeds.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        result = std::unexpected(path_error(path, ec));
    // Runs even when the file could not be removed, so that the token does not outlive the
    // sign-out because of a file error. If both fail, the credential error is the one returned.
    auto removed = credentials_->remove(application_name_, credential_account);
    if (!removed && !removed.error().no_entry) return std::unexpected(credential_error(removed.error()));
    return result;
}

// Missing or unreadable preferences give the defaults; only a failed read is an error.
std::expected<Preferences, ClientError> FileStorage::load_preferences_file() {
    const fs::path path = data_folder_ / preferences_name;
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return Preferences{};
    auto prefs = read_preferences_text(**text);
    if (!prefs) {
        warn_unreadable(path, prefs.error());
        return Preferences{};
    }
    return std::move(*prefs);
}

std::expected<void, ClientError> FileStorage::save_preferences_file(const Preferences& preferences) {
    return write_file(std::string(preferences_name), preferences_file_text(preferences));
}

}  // namespace oru::client_core
