#pragma once

// The desktop's credential store: one secret per (service, account). "No such entry"
// is told apart from every other failure.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace oru::client_core {

struct CredentialError {
    bool no_entry = false;  // the store has no such entry
    std::string message;    // the store's own text otherwise
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    [[nodiscard]] virtual std::expected<std::string, CredentialError> get(std::string_view service,
                                                                          std::string_view account) = 0;
    [[nodiscard]] virtual std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                                                   std::string_view secret) = 0;
    [[nodiscard]] virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                                      std::string_view account) = 0;
};

// Kept in memory only, for tests and `--credentials memory`. A failure can be set to
// make every call fail with that text.
class MemoryCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] std::expected<std::string, CredentialError> get(std::string_view service,
                                                                  std::string_view account) override;
    [[nodiscard]] std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                                           std::string_view secret) override;
    [[nodiscard]] std::expected<void, CredentialError> remove(std::string_view service,
                                                              std::string_view account) override;

    void fail_with(std::string message);  // empty: work again
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::string failure_;
};

// The Secret Service of the desktop session (D-Bus), with the attributes
// service and account.
std::shared_ptr<CredentialStore> secret_service_credential_store();

}  // namespace oru::client_core
