#include "oru/model/common/time.hpp"

#include <cstdio>

#include "oru/base/clock.hpp"
#include "oru/base/random.hpp"

namespace oru::model {

namespace {

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(std::int64_t y, int m) {
    constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::int64_t>(y - era * 400);
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {y + (m <= 2 ? 1 : 0), m, d};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at `pos`, or -1 when one of them is not a digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The instant of an RFC 3339 date-time in Unix milliseconds (negative before 1970).
std::optional<std::int64_t> parse_instant(std::string_view text) {
    if (text.size() < 20) return std::nullopt;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    int second = digits_at(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) second = 59;

    std::size_t pos = 19;
    int millis = 0;
    if (text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t n = pos - start;
        if (n == 0) return std::nullopt;
        for (std::size_t i = n; i < 3; ++i) millis *= 10;
    }
    if (pos >= text.size()) return std::nullopt;

    std::int64_t offset_minutes = 0;
    const char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
        if (pos + 1 != text.size()) return std::nullopt;
    } else if (zone == '+' || zone == '-') {
        if (pos + 6 != text.size() || text[pos + 3] != ':') return std::nullopt;
        const int oh = digits_at(text, pos + 1, 2);
        const int om = digits_at(text, pos + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (zone == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }

    // Four-digit years keep every intermediate value far inside 64 bits.
    const std::int64_t days = days_from_civil(year, month, day);
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return seconds * 1000 + millis - offset_minutes * 60000;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
    if (text.size() > 40) return std::nullopt;
    const auto instant = parse_instant(text);
    if (!instant) return std::nullopt;
    return *instant < 0 ? 0 : static_cast<std::uint64_t>(*instant);
}

std::optional<std::uint64_t> parse_rfc3339_ms_strict(std::string_view text) {
    const auto instant = parse_instant(text);
    if (!instant || *instant < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*instant);
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
    // Floor division so that times before 1970 land on the right day and second.
    std::int64_t days = unix_ms / 86400000;
    std::int64_t rest = unix_ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    const Civil date = civil_from_days(days);
    const auto millis = static_cast<int>(rest % 1000);
    const auto secs = static_cast<int>(rest / 1000);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(date.year),
                          date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60);
    std::string out(buffer, static_cast<std::size_t>(n));
    if (millis != 0) {
        n = std::snprintf(buffer, sizeof buffer, ".%03d", millis);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

std::uint64_t now_millis(const base::Clock& clock) {
    const std::int64_t ms = clock.unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_millis() { return now_millis(*base::system_clock()); }

std::string ulid_text(std::uint64_t high, std::uint64_t low) {
    const unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
    std::string out(26, '0');
    for (int i = 0; i < 26; ++i) {
        const int shift = 125 - 5 * i;
        out[static_cast<std::size_t>(i)] = ulid_alphabet[static_cast<std::size_t>((value >> shift) & 0x1F)];
    }
    return out;
}

std::string new_ulid(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) {
    std::uint64_t high = (unix_ms & 0xFFFFFFFFFFFFULL) << 16;
    high |= static_cast<std::uint64_t>(random[0]) << 8 | random[1];
    std::uint64_t low = 0;
    for (std::size_t i = 2; i < 10; ++i) low = low << 8 | random[i];
    return ulid_text(high, low);
}

std::string new_ulid(const base::Clock& clock, base::Random& random) {
    std::array<std::uint8_t, 10> bytes{};
    random.fill(bytes);
    return new_ulid(now_millis(clock), bytes);
}

std::string new_ulid() { return new_ulid(*base::system_clock(), *base::system_random()); }

}  // namespace oru::model
