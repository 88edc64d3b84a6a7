#pragma once
// The updater's status as the front end sees it ("update://status").

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oru/model/shell/shell.hpp"

namespace oru::desktop {

class Updates {
public:
    // `emit` sends a status (its JSON) on "update://status" to every window; it
    // returns an error text when that fails.
    using Emit = std::function<std::optional<std::string>(std::string json)>;
    explicit Updates(Emit emit) : emit_(std::move(emit)) {}

    // The status at creation: "checking" with the start-up hold, stored, not sent.
    [[nodiscard]] model::UpdateStatus status() const;
    // Stores the status and sends it when it differs from the stored one.
    void emit_update_status(model::UpdateStatus status);

private:
    // Held from the compare to the end of the send, so that statuses reach the page in
    // the order they were stored; readers of the status never wait for the page.
    std::mutex send_mutex_;
    mutable std::mutex mutex_;
    model::UpdateStatus status_{"checking", std::nullopt, std::nullopt, std::nullopt, true};
    Emit emit_;
};

}  // namespace oru::desktop
