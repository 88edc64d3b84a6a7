// Credential stores: in memory, and the desktop's Secret Service.

#include "oru/client_core/credentials.hpp"

#include <libsecret/secret.h>

namespace oru::client_core {

// The flag in the error separates the two outcomes a caller must tell apart: true means there is
// no such entry, false means the store itself failed. A failure set through fail_with() is
// reported before the entries are looked at.
std::expected<std::string, CredentialError> MemoryCredentialStore::get(std::string_view service,
                                                                       std::string_view account) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(CredentialError{false, failure_});
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::unexpected(CredentialError{true, "no such entry"});
    return it->second;
}

// An entry with the same service and account is overwritten without notice.
std::expected<void, CredentialError> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                                std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(CredentialError{false, failure_});
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(CredentialError{false, failure_});
    // Removing an entry that is not there is reported as missing, not as success, so a second
    // removal of the same entry gives an error with the flag set.
    if (entries_.erase({std::string(service), std::string(account)}) == 0)
        return std::unexpected(CredentialError{true, "no such entry"});
    return {};
}

// Makes get, set and remove fail with this message until an empty one is passed. The entries are
// kept meanwhile and are available again afterwards.
void MemoryCredentialStore::fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

// Counts the entries even while a failure is set.
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {

// The schema is a function-local static, so the pointer stays valid for the rest of the program.
// Its name takes part in matching, as no flag turns that off: under a different name, items stored
// earlier would no longer be found. The entry with the null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.oru.Session",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes over the error and frees it, so the caller must not touch it afterwards. The message is
// copied out first. A null error is accepted, and the result is always marked as a failure, not as
// a missing entry.
CredentialError take_error(GError* error) {
    CredentialError out{false, error && error->message ? error->message : "unknown failure"};
    if (error) g_error_free(error);
    return out;
}

// Uses libsecret's synchronous calls, which block until the service answers and may wait for the
// user to unlock the keyring. They should not be made on a thread that has to stay responsive. The
// class holds no state of its own.
class SecretServiceStore final : public CredentialStore {
public:
    [[nodiscard]] std::expected<std::string, CredentialError> get(std::string_view service,
                                                                  std::string_view account) override {
        // The C interface needs null-terminated strings, which a string_view does not promise, so
        // copies are made. The same goes for the other two methods.
        const std::string s(service), a(account);
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        // A null secret comes back both on failure and when nothing matches. The error has to be
        // tested first, or a failing service would look like a missing entry.
        if (error) return std::unexpected(take_error(error));
        if (!secret) return std::unexpected(CredentialError{true, "no such entry"});
        std::string out(secret);
        // The secret is copied before this call, which wipes the memory as well as freeing it.
        secret_password_free(secret);
        return out;
    }

    [[nodiscard]] std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                                           std::string_view secret) override {
        const std::string s(service), a(account), p(secret);
        // The label is what keyring tools show to the user; lookups go by the two attributes.
        // Storing again under the same attributes replaces the item.
        const std::string label = s + " " + a;
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr, &error,
                                       "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        if (!ok) return std::unexpected(CredentialError{false, "the secret was not stored"});
        return {};
    }

    [[nodiscard]] std::expected<void, CredentialError> remove(std::string_view service,
                                                              std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        // With no error set, false means that nothing matched, which is reported just as the
        // in-memory store reports it.
        if (!removed) return std::unexpected(CredentialError{true, "no such entry"});
        return {};
    }
};

}  // namespace

// Each call makes a new object, but all of them reach the same service and therefore see the same
// entries.
std::shared_ptr<CredentialStore> secret_service_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace oru::client_core
