#include "oru/desktop/deep_link.hpp"

#include <cctype>

#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/json/document.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::desktop {

namespace {

constexpr std::size_t max_link = 512;

// Only the first text is folded, so the second must already be in lower case.
bool same_letters(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    return true;
}

// Keeps empty pieces: "dm//5" gives "dm", "" and "5", and an empty text gives one empty piece. The
// pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<model::Snowflake> id_segment(std::string_view s) {
    auto v = model::parse_id_segment(s);
    if (!v) return std::nullopt;
    return model::Snowflake{*v};
}

}  // namespace

// Looks no further than the scheme, so an argument that passes can still be refused by
// parse_deep_link.
bool is_deep_link_argument(std::string_view argument) {
    constexpr std::string_view prefix = "vell://";
    if (argument.size() < prefix.size() || argument.size() > max_link) return false;
    return same_letters(argument.substr(0, prefix.size()), prefix);
}

std::vector<std::string> deep_link_arguments(std::span<const std::string> arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        if (is_deep_link_argument(a)) out.push_back(a);
    }
    return out;
}

std::optional<model::DeepLinkTarget> parse_deep_link(std::string_view text) {
    // Links pasted or passed on from elsewhere may carry any white space around them,
    // the no-break and ideographic spaces included.
    text = base::trim_whitespace(text);
    if (text.size() > max_link) return std::nullopt;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || !same_letters(text.substr(0, sep), "vell")) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    // The fragment is cut first, so a '?' or a message id behind '#' is not read. With no '#',
    // find gives npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find('#'));
    const auto q = rest.find('?');
    std::string_view path = rest.substr(0, q);
    std::optional<model::Snowflake> message;
    if (q != std::string_view::npos) {
        for (auto pair : split(rest.substr(q + 1), '&')) {
            if (!pair.starts_with("message=")) continue;
            auto id = id_segment(pair.substr(8));
            // A bad message id refuses the whole link, whatever its path. Other query keys are
            // skipped, and of several good ids the last one counts.
            if (!id) return std::nullopt;
            message = id;
        }
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto segments = split(path, '/');
    if (segments.size() == 2 && segments[0] == "friends" && segments[1] == "requests")
        return model::DeepLinkTarget{model::DeepLinkFriendRequests{}};
    if (segments.size() == 2 && segments[0] == "dm") {
        auto channel = id_segment(segments[1]);
        if (!channel) return std::nullopt;
        return model::DeepLinkTarget{model::DeepLinkDm{*channel, message}};
    }
    if (segments.size() == 3 && segments[0] == "channel") {
        auto guild = id_segment(segments[1]);
        auto channel = id_segment(segments[2]);
        if (!guild || !channel) return std::nullopt;
        return model::DeepLinkTarget{model::DeepLinkChannel{*guild, *channel, message}};
    }
    return std::nullopt;
}

DeepLinks::Intake DeepLinks::handle(std::string_view text, ShellHost& host, Clock::time_point now) {
    auto log = base::logger("oru_desktop::notifications");
    auto link = parse_deep_link(text);
    if (!link) {
        // The text itself may carry anything: it is not logged.
        log->debug("ignoring a link that is not vell://");
        return Intake::refused;
    }
    std::string canonical = fmt_deep_link(*link);
    {
        std::lock_guard lock(last_mutex_);
        if (last_ == canonical && now - last_at_ < duplicate_window) return Intake::duplicate;
        last_ = std::move(canonical);
        last_at_ = now;
    }
    host.show_main_window();
    if (ready_.load()) {
        // Emitting only queues the event for the page; it has no failure to report.
        host.emit("deeplink://open", json::to_text(*link));
        return Intake::emitted;
    }
    std::lock_guard lock(pending_mutex_);
    // One link waits at most; a newer one replaces it.
    pending_ = std::move(*link);
    return Intake::pending;
}

std::optional<model::DeepLinkTarget> DeepLinks::take_pending() {
    // From here on handle emits links instead of storing them.
    ready_.exchange(true);
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, std::nullopt);
}

}  // namespace oru::desktop
