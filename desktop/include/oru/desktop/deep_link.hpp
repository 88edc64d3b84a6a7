#pragma once
// Links of the program's own scheme "vell": on a command line, their grammar, and
// the intake that brings the main window forward and hands each link to the front
// end, or keeps it until the front end asks.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oru/client_core/notifications.hpp"
#include "oru/model/shell/shell.hpp"

namespace oru::desktop {

class ShellHost;

// An argument of 7 to 512 bytes that starts with "vell://", letters compared
// without regard to case.
[[nodiscard]] bool is_deep_link_argument(std::string_view argument);

// The deep-link arguments among `arguments`, in order.
[[nodiscard]] std::vector<std::string> deep_link_arguments(std::span<const std::string> arguments);

// "vell://channel/G/C", "vell://dm/C" (each with "?message=M" when a message is
// named) or "vell://friends/requests"; nullopt for any other text.
[[nodiscard]] std::optional<model::DeepLinkTarget> parse_deep_link(std::string_view text);
// The canonical text of a link: the one the notifications carry.
using client_core::notifications::fmt_deep_link;

// The links that reached the program: the last one accepted (to drop the same link
// arriving twice in a moment), the one waiting for the front end, and whether the
// front end has asked for it yet.
class DeepLinks {
public:
    using Clock = std::chrono::steady_clock;
    // A link equal to the last one accepted less than this before is dropped: a
    // later start hands its links over twice (through the desktop and directly),
    // and a toast clicked twice in a moment opens its place once.
    static constexpr std::chrono::milliseconds duplicate_window{1500};

    enum class Intake { refused, duplicate, emitted, pending };
    // Takes a link: shows the main window and sends it on "deeplink://open" when
    // the front end is ready, else keeps it as the pending link (the latest wins).
    Intake handle(std::string_view text, ShellHost& host, Clock::time_point now = Clock::now());

    // The front end is ready from now on; the link that waited for it, if any.
    std::optional<model::DeepLinkTarget> take_pending();

private:
    std::mutex last_mutex_;
    std::optional<std::string> last_;
    Clock::time_point last_at_{};
    std::mutex pending_mutex_;
    std::optional<model::DeepLinkTarget> pending_;
    std::atomic<bool> ready_{false};
};

}  // namespace oru::desktop
