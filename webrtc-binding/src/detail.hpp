#pragma once

// Helpers the binding's units share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace oru::webrtc_binding::detail {

// An unsigned hexadecimal field of a bridge failure text: digits 0-9, a-f, A-F; a
// single leading '+' may stand in for a digit. Anything else (also every byte of a
// multi-byte character) gives none.
inline std::optional<std::uint64_t> hex_field(std::string_view field) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '+' && i == 0) continue;
        std::uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The process's one engine of a kind (the frame cryptor's, the packet trailer's):
// replaced by each install, read by its users from any thread.
template <typename Engine>
class InstalledEngine {
public:
    static void install(Engine engine) {
        auto shared = std::make_shared<const Engine>(std::move(engine));
        std::lock_guard lock(slot().mutex);
        slot().engine = std::move(shared);
    }
    static std::shared_ptr<const Engine> current() {
        std::lock_guard lock(slot().mutex);
        return slot().engine;
    }

private:
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const Engine> engine;
    };
    static Slot& slot() {
        static Slot s;
        return s;
    }
};

// True when the byte at `at` continues a multi-byte character.
inline bool splits_character(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Wraps each bridge handle of a list into its binding value, in order.
template <typename Out, typename In>
std::vector<Out> wrap_all(std::vector<std::shared_ptr<In>> handles) {
    std::vector<Out> out;
    out.reserve(handles.size());
    for (auto& h : handles) out.emplace_back(std::move(h));
    return out;
}

}  // namespace oru::webrtc_binding::detail
