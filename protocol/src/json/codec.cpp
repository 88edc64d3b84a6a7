/*
 * Reads and checks the basic JSON values: integers within a range, floating-point numbers,
 * booleans, strings, and 64-bit numbers written as decimal text. Numbers from the reader, a Value
 * or Content are first brought to one Number form, so that a single pair of functions decides on
 * range and error kind. Plain counts and decimal ids have a quick path over the raw bytes; what it
 * declines goes to the full reader, which makes the errors. The word-wise digit conversion expects
 * the first character in the lowest byte, so it depends on little-endian memory order.
 */
#include "oru/json/codec.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oru::json {

void debug_quoted(std::string& out, std::string_view text) {
    // The same escaping as the description of a string, without its "string " word.
    const std::string described = describe_string(text);
    // 7 is the length of "string " with its space: string "ab" becomes "ab" with the quotes kept.
    // The number has to follow any change to that word in describe_string.
    out.append(described, 7, std::string::npos);
}

// JSON has no form for NaN or infinity, so these give a default-constructed Value instead of a
// number.
Value Codec<double>::to_value(const double& v) { return std::isfinite(v) ? Value::f64(v) : Value(); }
Value Codec<float>::to_value(const float& v) { return std::isfinite(v) ? Value::f64(v) : Value(); }

namespace detail {

namespace {

// A JSON number begins with a minus or a digit, so +5 and .5 are refused as the wrong type before
// a number token is parsed.
inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

[[nodiscard]] Result<std::uint64_t> check_unsigned(const Number& n, std::uint64_t max, std::string_view expected,
                                                   const auto& make_error) {
    // An integer outside the range is an invalid value, a fractional number an invalid type. With
    // a max of 255, 256 and -1 give the first error and 2.5 the second. The i64 kind is refused
    // without a look at its value, so non-negative numbers have to arrive as u64.
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u <= max) return n.u;
            return std::unexpected(make_error(invalid_value(n.describe(), expected)));
        case Number::Kind::i64: return std::unexpected(make_error(invalid_value(n.describe(), expected)));
        case Number::Kind::f64: break;
    }
    return std::unexpected(make_error(invalid_type(n.describe(), expected)));
}

[[nodiscard]] Result<std::int64_t> check_signed(const Number& n, std::int64_t min, std::int64_t max,
                                                std::string_view expected, const auto& make_error) {
    switch (n.kind) {
        case Number::Kind::u64:
            // Compared as unsigned, so a number above the int64 range fails here instead of
            // turning negative in the cast. This needs max to be zero or more, since a negative
            // one would become a huge bound.
            if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
            return std::unexpected(make_error(invalid_value(n.describe(), expected)));
        case Number::Kind::i64:
            if (n.i >= min && n.i <= max) return n.i;
            return std::unexpected(make_error(invalid_value(n.describe(), expected)));
        case Number::Kind::f64: break;
    }
    return std::unexpected(make_error(invalid_type(n.describe(), expected)));
}

// An empty result means "not a number" and leaves the callers to describe the original value in
// their error. Text that looks like a number is not converted.
std::optional<Number> number_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::u64: return Number::from_u64(v.as_u64());
        case Value::Kind::i64: return Number::from_i64(v.as_i64());
        case Value::Kind::f64: return Number::from_f64(v.as_f64());
        default: return std::nullopt;
    }
}

std::optional<Number> number_of(const Content& c) {
    switch (c.kind()) {
        case Content::Kind::u64: return Number::from_u64(c.as_u64());
        case Content::Kind::i64: return Number::from_i64(c.as_i64());
        case Content::Kind::f64: return Number::from_f64(c.as_f64());
        default: return std::nullopt;
    }
}

// A Value or Content has no place in a text, so both position numbers are zero. The reader
// overloads pass a lambda around r.error() instead.
JsonError no_position(std::string message) { return JsonError{std::move(message), 0, 0}; }

}  // namespace

namespace {

// The usual count or size: a few digits that end the number, read in place. false
// (nothing read) for anything else (a leading zero, a fraction or exponent, 19 digits
// or more, a value above the range), which the full number reader and its texts take.
[[gnu::always_inline]] inline bool short_unsigned(const char* p, const char* end, std::uint64_t max, std::uint64_t& out,
                                                  std::size_t& taken) {
    // Each byte read below is bounded by this count, so the text needs no terminator.
    const std::size_t room = static_cast<std::size_t>(end - p);
    std::uint64_t v = 0;
    std::size_t k = 0;
    while (k < room && k < 18 && p[k] >= '0' && p[k] <= '9') v = v * 10 + static_cast<unsigned>(p[k++] - '0');
    // At most 18 digits are taken, and 999999999999999999 is well below the u64 limit, so v cannot
    // wrap. The byte after them decides: "120," ends with k = 3 and v = 120, while "12.5" stops at
    // the dot and is declined. In a 19-digit number the byte after the 18th is again a digit.
    const bool ends = k == room || !(p[k] == '.' || p[k] == 'e' || p[k] == 'E' || (p[k] >= '0' && p[k] <= '9'));
    // A lone "0" is fine, "007" is not. The outputs are still untouched when false is returned.
    if (!ends || k == 0 || (k > 1 && p[0] == '0') || v > max) return false;
    out = v;
    taken = k;
    return true;
}

}  // namespace

[[nodiscard]] Result<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view expected) {
    const int c = r.peek();
    if (c >= '0' && c <= '9') {
        std::uint64_t v;
        std::size_t k;
        // A refusal has consumed nothing, so the token parser below starts at the same digit. 300
        // with a max of 255 is declined here and then reported by check_unsigned.
        if (short_unsigned(r.here(), r.end(), max, v, k)) {
            r.advance(k);
            return v;
        }
    }
    if (!starts_number(c)) return std::unexpected(r.invalid_type(expected));
    auto n = r.parse_number_token();
    if (!n) return std::unexpected(n.error());
    return check_unsigned(*n, max, expected, [&](std::string m) { return r.error(std::move(m)); });
}

const char* read_unsigned_at(JsonReader& r, const char* p, std::uint64_t max, std::string_view expected,
                             std::uint64_t& out) {
    const int c = r.peek_at(p);
    std::size_t k;
    // Works on the position p and returns the one after the digits without calling advance().
    // Everything else is handed to the reader version, starting from p.
    if (c >= '0' && c <= '9' && short_unsigned(p, r.end(), max, out, k)) [[likely]]
        return p + k;
    return read_by_cursor(r, p, out, [&](JsonReader& rr) { return read_unsigned(rr, max, expected); });
}

const char* read_signed_at(JsonReader& r, const char* p, std::int64_t min, std::int64_t max, std::string_view expected,
                           std::int64_t& out) {
    // Signed numbers have no quick path, so even a short one goes through the token parser.
    return read_by_cursor(r, p, out, [&](JsonReader& rr) { return read_signed(rr, min, max, expected); });
}

[[nodiscard]] Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
    const auto n = number_of(v);
    if (!n) return fail(invalid_type(v.describe(), expected));
    return check_unsigned(*n, max, expected, no_position);
}

[[nodiscard]] Result<std::uint64_t> read_unsigned(const Content& c, std::uint64_t max, std::string_view expected) {
    const auto n = number_of(c);
    if (!n) return fail(invalid_type(c.describe(), expected));
    return check_unsigned(*n, max, expected, no_position);
}

[[nodiscard]] Result<std::int64_t> read_signed(JsonReader& r, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
    // Tested first so that text or an object is reported as a wrong type, not as a malformed
    // number.
    if (!starts_number(r.peek())) return std::unexpected(r.invalid_type(expected));
    auto n = r.parse_number_token();
    if (!n) return std::unexpected(n.error());
    return check_signed(*n, min, max, expected, [&](std::string m) { return r.error(std::move(m)); });
}

[[nodiscard]] Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
    const auto n = number_of(v);
    if (!n) return fail(invalid_type(v.describe(), expected));
    return check_signed(*n, min, max, expected, no_position);
}

[[nodiscard]] Result<std::int64_t> read_signed(const Content& c, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
    const auto n = number_of(c);
    if (!n) return fail(invalid_type(c.describe(), expected));
    return check_signed(*n, min, max, expected, no_position);
}

namespace {
double as_double(const Number& n) {
    switch (n.kind) {
        // Integers are accepted where a float is expected, but above 2^53 the cast may round:
        // 9007199254740993 becomes 9007199254740992.
        case Number::Kind::u64: return static_cast<double>(n.u);
        case Number::Kind::i64: return static_cast<double>(n.i);
        case Number::Kind::f64: break;
    }
    return n.f;
}
}  // namespace

[[nodiscard]] Result<double> read_float(JsonReader& r, std::string_view expected) {
    if (!starts_number(r.peek())) return std::unexpected(r.invalid_type(expected));
    auto n = r.parse_number_token();
    if (!n) return std::unexpected(n.error());
    return as_double(*n);
}

[[nodiscard]] Result<double> read_float(const Value& v, std::string_view expected) {
    const auto n = number_of(v);
    if (!n) return fail(invalid_type(v.describe(), expected));
    return as_double(*n);
}

[[nodiscard]] Result<double> read_float(const Content& c, std::string_view expected) {
    const auto n = number_of(c);
    if (!n) return fail(invalid_type(c.describe(), expected));
    return as_double(*n);
}

}  // namespace detail

Result<bool> Codec<bool>::read(JsonReader& r) { return r.read_bool_literal(); }

Result<bool> Codec<bool>::read(Value&& v) {
    // Nothing is coerced: 0, 1 and the text "true" are refused as wrong types.
    if (v.kind() == Value::Kind::boolean) return v.as_bool();
    return fail(invalid_type(v.describe(), "a boolean"));
}

Result<bool> Codec<bool>::read(Content&& c) {
    if (c.kind() == Content::Kind::boolean) return c.as_bool();
    return fail(invalid_type(c.describe(), "a boolean"));
}

Result<std::string> Codec<std::string>::read(JsonReader& r) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    // Copies into a string of its own, while the two overloads below take the text out of the
    // source they were given.
    return std::string(*s);
}

Result<std::string> Codec<std::string>::read(Value&& v) {
    if (v.is_string()) return std::move(v.as_string());
    return fail(invalid_type(v.describe(), "a string"));
}

Result<std::string> Codec<std::string>::read(Content&& c) {
    if (c.is_string()) return c.take_string();
    return fail(invalid_type(c.describe(), "a string"));
}

namespace {

// Eight ASCII digits (the first in the lowest byte) as their number.
inline std::uint64_t eight_digit_value(std::uint64_t w) {
    // Takes '0' off each byte at once. No byte borrows from its neighbour because each is at least
    // 0x30, which callers must have checked.
    w -= 0x3030303030303030ULL;
    w = (w * 10) + (w >> 8);  // pairs of digits
    // For "12345678" the pairs 12, 34, 56 and 78 now sit in bytes 0, 2, 4 and 6. The first product
    // gathers 12 * 1000000 + 56 * 100 = 12005600 in its upper half, the second 34 * 10000 + 78 =
    // 340078. Their sum, shifted down, is 12345678. The lower halves add up to far less than 2^32,
    // so they carry nothing upwards.
    return (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// Eight bytes at p as their number, or -1 when one is not an ASCII digit.
inline std::int64_t eight_digits(const char* p) {
    std::uint64_t w;
    // memcpy because p may have any alignment. Eight bytes must be readable there, which the
    // caller makes sure of.
    std::memcpy(&w, p, 8);
    // Every byte 0x30-0x39: its high nibble is 3, and adding 6 keeps it 3.
    if ((w & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
        ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL) {
        // Both tests are needed: '/' (0x2F) fails the first, while ':' (0x3A) passes it and fails
        // the second as 0x40. A real result is at most 99999999, so -1 cannot be mistaken for one.
        return -1;
    }
    return static_cast<std::int64_t>(eight_digit_value(w));
}

// The number of ASCII digits that start at p (reading at most `room` bytes; a count
// of 32 means "32 or more").
inline std::size_t digit_run(const char* p, std::size_t room) {
#if defined(__SSE2__)
    // Two loads of 16 bytes may follow, so this path needs 32 readable bytes; shorter input takes
    // the byte loop.
    if (room >= 32) {
        const __m128i zero = _mm_set1_epi8('0');
        const __m128i nine = _mm_set1_epi8(9);
        const auto non_digits = [&](const char* q) {
            // Bytes below '0' wrap round to large unsigned values: the quote, 0x22, becomes 0xF2
            // and so fails the test against 9.
            const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), zero);
            const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);  // b - '0' <= 9, unsigned
            // The mask has a bit for each digit byte. Inverted and cut to 16 bits, its lowest set
            // bit is the index of the first non-digit.
            return ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
        };
        if (const unsigned m = non_digits(p)) return static_cast<std::size_t>(__builtin_ctz(m));
        const unsigned m = non_digits(p + 16);
        // __builtin_ctz is undefined for zero, so an empty mask is handled apart: 16 more digits,
        // 32 in all.
        return 16 + (m ? static_cast<std::size_t>(__builtin_ctz(m)) : 16);
    }
#endif
    std::size_t k = 0;
    while (k < room && k < 32 && p[k] >= '0' && p[k] <= '9') ++k;
    return k;
}

// The value of k (at most 19) digits known to be ASCII digits.
inline std::uint64_t short_digits_value(const char* p, std::size_t k) {
    if (k >= 16) {
        // The usual id: the last sixteen digits as two words converted side by side,
        // the one to three before them one by one.
        std::uint64_t hi, lo;
        std::memcpy(&hi, p + k - 16, 8);
        std::memcpy(&lo, p + k - 8, 8);
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < k - 16; ++i) head = head * 10 + static_cast<unsigned>(p[i] - '0');
        // With 18 digits, "123456789012345678" splits into head 12, hi 34567890 and lo 12345678.
        // The largest 19-digit number is still below 2^64, so no overflow check is needed.
        return (head * 100000000 + eight_digit_value(hi)) * 100000000 + eight_digit_value(lo);
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    // The odd digits go first so that the rest divides into whole words: 11 digits are three
    // single steps and one word.
    for (const std::size_t lead = k % 8; i < lead; ++i) value = value * 10 + static_cast<unsigned>(p[i] - '0');
    for (; i < k; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        value = value * 100000000 + eight_digit_value(w);
    }
    return value;
}

// The digits' value into `value`; false when the text is no decimal u64. (A flag and
// an out-parameter: an optional returned in registers stalls on its flag byte.)
bool parse_decimal(std::string_view s, std::uint64_t& value) {
    // One leading plus is allowed: "+5" is 5, a plus alone fails as empty, and a minus fails later
    // as a non-digit.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // Leading zeros carry nothing; past them, more than 20 digits cannot fit.
    while (s.size() > 20 && s[0] == '0') s.remove_prefix(1);
    if (s.size() > 20) return false;
    // Up to 19 digits cannot overflow; a 20th is checked.
    const std::size_t head = s.size() == 20 ? 19 : s.size();
    const char* p = s.data();
    const char* const head_end = p + head;
    value = 0;
    for (; head_end - p >= 8; p += 8) {
        const std::int64_t eight = eight_digits(p);
        // On failure value may already hold the leading digits, so callers must not use it after
        // false.
        if (eight < 0) return false;
        value = value * 100000000 + static_cast<std::uint64_t>(eight);
    }
    for (; p < head_end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (head == s.size()) return true;
    if (*p < '0' || *p > '9') return false;
    // 18446744073709551615 passes. With a final 6 the addition overflows, and twenty nines already
    // overflow in the multiplication.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(*p - '0'), &value)) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> DecimalU64::parse(std::string_view s) {
    std::uint64_t value;
    if (!parse_decimal(s, value)) return std::nullopt;
    return value;
}

namespace {

// Every id the quick path does not take: a sign, more than 20 digits, escapes, faults.
[[gnu::noinline]] Result<std::uint64_t> read_decimal_slowly(JsonReader& r) {
    // A bare number is a wrong type even if its value would fit; text that is no decimal u64 is an
    // invalid value further down.
    if (r.peek() != '"') return std::unexpected(r.invalid_type(DecimalU64::expected));
    r.bump();
    auto s = r.parse_string_body();
    if (!s) return std::unexpected(s.error());
    std::uint64_t v;
    if (parse_decimal(*s, v)) return v;
    return std::unexpected(r.error(invalid_value(describe_string(*s), DecimalU64::expected)));
}

}  // namespace

namespace {

// The usual id: up to 20 digits and the closing quote at p (after the opening one),
// read where they are: the position after the closing quote, else nullptr.
[[gnu::always_inline]] inline const char* read_decimal_quickly(const char* p, const char* end, std::uint64_t& out) {
    const auto room = static_cast<std::size_t>(end - p);
    const std::size_t k = digit_run(p, room);
    // k >= room is tested before p[k] is read, because digits may run to the end of the input with
    // no closing quote. An empty string is declined as well.
    if (k < 1 || k >= room || p[k] != '"') return nullptr;
    if (k <= 19) [[likely]] {
        out = short_digits_value(p, k);
    } else if (k > 20 || !parse_decimal(std::string_view(p, k), out)) {
        // Too many digits or an overflow is not reported here: the slow path reads the text again
        // and either accepts it, as with extra leading zeros, or makes the error.
        return nullptr;
    }
    return p + k + 1;
}

}  // namespace

namespace {

[[gnu::noinline]] const char* read_decimal_slowly_at(JsonReader& r, const char* p, std::uint64_t& out) {
    return read_by_cursor(r, p, out, read_decimal_slowly);
}

}  // namespace

const char* DecimalU64::read_at(JsonReader& r, const char* p, std::uint64_t& out) {
    if (r.peek_at(p) == '"') [[likely]] {
        // Starts behind the opening quote. After a nullptr the slow path gets p itself and so
        // begins again at the quote.
        if (const char* q = read_decimal_quickly(p + 1, r.end(), out)) [[likely]]
            return q;
    }
    return read_decimal_slowly_at(r, p, out);
}

Result<std::uint64_t> DecimalU64::read(JsonReader& r) { return read_in_hand<DecimalU64, std::uint64_t>(r); }

Result<std::uint64_t> DecimalU64::read(Value&& v) {
    // Follows the reader version: a number is a wrong type, and a string must hold a decimal u64
    // to be a valid value.
    if (!v.is_string()) return fail(invalid_type(v.describe(), expected));
    if (const auto x = parse(v.as_string())) return *x;
    return fail(invalid_value(v.describe(), expected));
}

Result<std::uint64_t> DecimalU64::read(Content&& c) {
    if (!c.is_string()) return fail(invalid_type(c.describe(), expected));
    if (const auto x = parse(c.text())) return *x;
    return fail(invalid_value(c.describe(), expected));
}

}  // namespace oru::json
