/*
 * Reads JSON text from a buffer held by JsonReader, together with a position and a nesting budget.
 * Two styles share that state: methods that move pos_ and return a Result, and the _at methods,
 * which take and return a pointer and give null after storing the error in fault_. ObjectCursor
 * and ArrayCursor walk members and elements on top of it, and give their nesting level back when
 * they consume the closing bracket. Strings come back as views into the input or, if they had
 * escapes, into one scratch buffer that the next such string overwrites.
 */
#include "oru/json/reader.hpp"

#include "oru/base/utf8.hpp"
#include "oru/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oru::json {

// kind decides which of the three members is read; the floating-point case shares the final
// return.
std::string Number::describe() const {
    switch (kind) {
        case Kind::u64: return describe_integer(u);
        case Kind::i64: return describe_integer(i);
        case Kind::f64: break;
    }
    return describe_float(f);
}

JsonError JsonReader::error_at(std::size_t consumed, std::string message) const {
    // peek_error passes one more than the position, which lies past the end once the input is used
    // up.
    if (consumed > input_.size()) consumed = input_.size();
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    const char* data = input_.data();
    for (std::size_t i = 0; i < consumed;) {
        const void* nl = std::memchr(data + i, '\n', consumed - i);
        if (!nl) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        ++line;
        line_start = at + 1;
        i = at + 1;
    }
    return JsonError{std::move(message), line, static_cast<std::uint32_t>(consumed - line_start)};
}

// Leaves pos_ on the byte it returns, or returns -1 at the end of the input. The byte is read as
// unsigned, so one at or above 0x80 cannot be mistaken for that -1.
int JsonReader::peek_past_space() noexcept {
    while (pos_ < input_.size()) {
        const auto c = static_cast<unsigned char>(input_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
    }
    return -1;
}

// For faults found after consuming the bad byte: the column is that of the last byte before pos_.
JsonError JsonReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// For a byte that was looked at but not consumed. In `[x` with pos_ at 1, the error is at column
// 2, the x itself.
JsonError JsonReader::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

// Builds the error for a value of the wrong kind. A scalar is read in full so that the message can
// quote it, and if it is malformed its own syntax error is returned instead. Arrays and objects
// are only named, so the reader stays on their opening bracket.
JsonError JsonReader::invalid_type(std::string_view expected) {
    const int c = peek();
    if (c < 0) return peek_error("EOF while parsing a value");
    std::string found;
    switch (c) {
        case 'n':
            bump();
            if (auto r = parse_ident("ull"); !r) return r.error();
            found = describe_null;
            break;
        case 't':
            bump();
            if (auto r = parse_ident("rue"); !r) return r.error();
            found = describe_bool(true);
            break;
        case 'f':
            bump();
            if (auto r = parse_ident("alse"); !r) return r.error();
            found = describe_bool(false);
            break;
        case '"': {
            bump();
            auto s = parse_string_body();
            if (!s) return s.error();
            // Copies the text into the message, so it does not matter that s may view the scratch
            // buffer.
            found = describe_string(*s);
            break;
        }
        case '[': found = describe_sequence; break;
        case '{': found = describe_map; break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = parse_number_token();
                if (!n) return n.error();
                found = n->describe();
                break;
            }
            return peek_error("expected value");
    }
    // The qualifier is needed: a plain invalid_type would name this member function.
    return error(json::invalid_type(found, expected));
}

// Checks the rest of a literal whose first letter the caller has consumed. The differing byte is
// consumed before the comparison, so the error position includes it.
Result<void> JsonReader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a value"));
        const char got = input_[pos_++];
        if (got != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

namespace {

// Whether the four bytes at p spell the literal (the common case, checked at once).
inline bool four_bytes_are(const char* p, const char (&lit)[5]) {
    // memcpy allows an unaligned address, and as both sides are loaded the same way the byte order
    // does not matter. The caller must make sure that four bytes can be read at p.
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, lit, 4);
    return a == b;
}

}  // namespace

// The caller has already seen an 'n' at pos_. Text that is too short or misspelt goes byte by byte
// through parse_ident, which finds the exact place of the fault.
Result<void> JsonReader::consume_null() {
    if (input_.size() - pos_ >= 4 && four_bytes_are(input_.data() + pos_, "null")) {
        pos_ += 4;
        return {};
    }
    bump();
    return parse_ident("ull");
}

Result<void> JsonReader::read_null() {
    const int c = peek();
    if (c == 'n') return consume_null();
    return std::unexpected(invalid_type("unit"));
}

Result<bool> JsonReader::read_bool_literal() {
    const int c = peek();
    if (input_.size() - pos_ >= 4 && four_bytes_are(input_.data() + pos_, "true")) {
        pos_ += 4;
        return true;
    }
    // The four-byte comparison covers only the letters after the first, so c has to confirm the
    // 'f'.
    if (input_.size() - pos_ >= 5 && four_bytes_are(input_.data() + pos_ + 1, "alse") && c == 'f') {
        pos_ += 5;
        return false;
    }
    // Reached when the literal is cut short or misspelt; the byte-by-byte check then words the
    // error.
    if (c == 't') {
        bump();
        if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
        return true;
    }
    if (c == 'f') {
        bump();
        if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

// The first byte alone decides: a JSON number starts with a minus or a digit, and anything else is
// a type error rather than a malformed number.
Result<Number> JsonReader::read_number() {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number_token();
    return std::unexpected(invalid_type("a number"));
}

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first significant digit of a number token, for telling an
// overflow from an underflow when the token does not fit a double.
long magnitude_of(std::string_view token) {
    // A positive result means a magnitude of 1 or more. `123e400` has three integer digits and
    // gives 403, an overflow; `0.001e-400` has two zeros after the point and gives -402, an
    // underflow.
    std::size_t i = token[0] == '-' ? 1 : 0;
    long int_digits = 0;
    long leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    while (i < token.size() && is_digit(token[i])) {
        // A leading zero is not significant and must not count, or `0.5` would seem to have an
        // integer digit.
        if (token[i] != '0' || seen_nonzero) {
            seen_nonzero = true;
            ++int_digits;
        }
        ++i;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        while (i < token.size() && is_digit(token[i])) {
            if (!seen_nonzero) {
                if (token[i] == '0') {
                    ++leading_fraction_zeros;
                } else {
                    seen_nonzero = true;
                }
            }
            ++i;
        }
    }
    long exp = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool neg = false;
        if (token[i] == '+' || token[i] == '-') neg = token[i++] == '-';
        while (i < token.size() && is_digit(token[i])) {
            // Stops growing at six digits, so a long exponent cannot overflow the variable.
            if (exp < 100000) exp = exp * 10 + (token[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    return int_digits > 0 ? int_digits + exp : exp - leading_fraction_zeros;
}

}  // namespace

// Needs a byte at pos_, normally a minus or a digit. The grammar is checked by hand while the
// integer digits are added up, so an integer that fits needs no second pass; fractions, exponents
// and integers that are too large go to std::from_chars.
Result<Number> JsonReader::parse_number_token() {
    const std::size_t start = pos_;
    const std::size_t n = input_.size();
    const char* d = input_.data();
    bool negative = false;
    if (d[pos_] == '-') {
        negative = true;
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
    }
    std::uint64_t sig = 0;
    bool overflow = false;
    const int first = static_cast<unsigned char>(d[pos_]);
    if (first == '0') {
        // A zero has to stand alone before a fraction or exponent, so `01` is refused, with the
        // error on the second digit.
        ++pos_;
        if (pos_ < n && is_digit(d[pos_])) return std::unexpected(peek_error("invalid number"));
    } else if (is_digit(first)) {
        while (pos_ < n && is_digit(d[pos_])) {
            const unsigned digit = static_cast<unsigned>(d[pos_] - '0');
            if (!overflow) {
                // The test comes before the multiplication, which could wrap. 18446744073709551615
                // still fits; with a final 6 the limit is passed, and the remaining digits are
                // only stepped over, as the token will be read as a double.
                if (sig > (UINT64_MAX - digit) / 10) {
                    overflow = true;
                } else {
                    sig = sig * 10 + digit;
                }
            }
            ++pos_;
        }
    } else {
        // The bad byte is consumed first so that error() counts it; the fraction and exponent
        // checks below do the same.
        ++pos_;
        return std::unexpected(error("invalid number"));
    }
    bool is_float = overflow;
    if (pos_ < n && d[pos_] == '.') {
        is_float = true;
        // At least one digit must follow the point, so `1.` and `1.e5` are errors.
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(d[pos_])) {
            ++pos_;
            return std::unexpected(error("invalid number"));
        }
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
    }
    if (pos_ < n && (d[pos_] == 'e' || d[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n && (d[pos_] == '+' || d[pos_] == '-')) ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(d[pos_])) {
            ++pos_;
            return std::unexpected(error("invalid number"));
        }
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
    }
    if (!is_float) {
        if (!negative) return Number::from_u64(sig);
        // -0 is left out because an integer would lose its sign; it goes on to become the double
        // -0.0. The limit is 2^63, the magnitude of the smallest int64. The subtraction wraps to
        // the two's complement form, so 5 gives -5, and larger magnitudes fall through to a
        // double.
        if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
            return Number::from_i64(static_cast<std::int64_t>(0 - sig));
        }
    }
    const std::string_view token = input_.substr(start, pos_ - start);
    double value = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    // std::from_chars reports too large and too small alike, so magnitude_of separates them:
    // `1e400` is an error, `1e-400` becomes a zero with the sign of the token.
    if (res.ec == std::errc::result_out_of_range) {
        if (magnitude_of(token) > 0) return std::unexpected(error("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{} || res.ptr != token.data() + token.size()) {
        return std::unexpected(error("invalid number"));
    }
    return Number::from_f64(value);
}

// Follows the grammar and error positions of parse_number_token, so the two must be changed
// together. No value is computed, so the range is not checked and `1e400` passes.
Result<void> JsonReader::skip_number_token() {
    const std::size_t n = input_.size();
    const char* d = input_.data();
    if (d[pos_] == '-') {
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
    }
    if (d[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(d[pos_])) return std::unexpected(peek_error("invalid number"));
    } else if (is_digit(d[pos_])) {
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
    } else {
        ++pos_;
        return std::unexpected(error("invalid number"));
    }
    if (pos_ < n && d[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(d[pos_])) {
            ++pos_;
            return std::unexpected(error("invalid number"));
        }
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
    }
    if (pos_ < n && (d[pos_] == 'e' || d[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (d[pos_] == '+' || d[pos_] == '-')) ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(d[pos_])) {
            ++pos_;
            return std::unexpected(error("invalid number"));
        }
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
    }
    return {};
}

namespace {

// Has 1 in each of the eight bytes, so multiplying it by a byte value repeats that value across
// the word.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Sets bit 7 of zero bytes: subtracting 1 from 0 borrows into that bit, and ~v drops bytes that
// had it set already.
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Bytes that end a plain run inside a string: '"', '\\' and control bytes. Only the
// lowest flagged byte is exact (a borrow may flag bytes above it).
inline std::uint64_t special_bytes(std::uint64_t w) {
    // XOR with the repeated character turns each matching byte into zero.
    const std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
    const std::uint64_t backslash = has_zero_byte(w ^ (kOnes * '\\'));
    // A byte below 0x20 (high bit clear): (b - 0x20) borrows into bit 7.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    return quote | backslash | control;
}

// The first byte at or after p that ends a plain run of string text ('"', '\\' or a
// control byte), or end. Sets `high` when a byte at or above 0x80 was passed over.
// Sixteen bytes at a time where SSE2 is there, eight at a time otherwise.
inline const char* scan_plain(const char* p, const char* end, bool& high) noexcept {
#if defined(__SSE2__)
    // 0x1F is the highest control byte; the unsigned minimum stands in for an unsigned comparison,
    // which SSE2 lacks for bytes.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    // Two blocks per round while there is room: one branch per 32 bytes of text.
    while (end - p >= 32) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i s0 = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, quote), _mm_cmpeq_epi8(v0, backslash)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v0, control), v0));
        const __m128i s1 = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v1, quote), _mm_cmpeq_epi8(v1, backslash)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v1, control), v1));
        // One bit per byte, with the first block in the low half, so the lowest set bit is the
        // first stop in text order.
        const auto m =
            static_cast<unsigned>(_mm_movemask_epi8(s0)) | (static_cast<unsigned>(_mm_movemask_epi8(s1)) << 16);
        // movemask takes the top bit of each byte, so h marks the bytes at or above 0x80.
        const auto h =
            static_cast<unsigned>(_mm_movemask_epi8(v0)) | (static_cast<unsigned>(_mm_movemask_epi8(v1)) << 16);
        if (m != 0) {
            // m & (0u - m) keeps the lowest set bit, and subtracting one gives a mask of the bytes
            // before it: 0b1000 becomes 0b0111. Bytes after the stop do not belong to the run and
            // must not set high.
            if (h & ((m & (0u - m)) - 1)) high = true;
            return p + __builtin_ctz(m);
        }
        if (h) high = true;
        p += 32;
    }
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // b <= 0x1F exactly when min(b, 0x1F) == b (unsigned).
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(special));
        const auto h = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (m != 0) {
            if (h & ((m & (0u - m)) - 1)) high = true;
            return p + __builtin_ctz(m);
        }
        if (h) high = true;
        p += 16;
    }
#endif
    // With SSE2 at most 15 bytes remain here; without it this loop does the main work.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (const std::uint64_t m = special_bytes(w)) {
            // The flag is bit 7 of its byte, so a shift by 3 turns the bit index into a byte
            // index: bit 23 is byte 2. This relies on the first text byte being the lowest in w,
            // as on little-endian machines.
            const int at = __builtin_ctzll(m) >> 3;
            // The mask covers the bytes before the stop: at 2 keeps the low 16 bits.
            if (at > 0 && (w & kHighs & ((std::uint64_t{1} << (at * 8)) - 1))) high = true;
            return p + at;
        }
        if (w & kHighs) high = true;
        p += 8;
    }
    // The last bytes, fewer than eight, are taken singly so that nothing past end is read.
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        if (c >= 0x80) high = true;
    }
    return p;
}

// Returns -1 for a byte that is no hex digit, which callers test as negative.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point as UTF-8 at out; the number of bytes written (1 to 4).
std::size_t put_utf8(char* out, std::uint32_t cp) {
    // out needs room for four bytes. The leading byte states the length and each later one carries
    // six bits: 0xE9 becomes 0xC3 0xA9. Surrogates are not checked for here; decode_escaped
    // rejects or joins them first.
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

// Expects the opening quote to be consumed already. It wraps string_at, turning a null result back
// into the stored error. A view into the scratch buffer holds only until the next escaped string
// is decoded.
Result<std::string_view> JsonReader::parse_string_body() {
    std::string_view text;
    const char* p = string_at(here(), text);
    if (!p) [[unlikely]]
        return std::unexpected(take_fault());
    seek(p);
    return text;
}

// p stands just after the opening quote, and the result just after the closing one. A string
// without escapes costs one scan and no copy.
const char* JsonReader::string_at(const char* p, std::string_view& out) {
    // Lets pure ASCII text go without the UTF-8 check.
    bool high = false;
    const char* q = scan_plain(p, end_, high);
    if (q >= end_) return fail(end_, "EOF while parsing a string");
    if (*q == '"') {
        // Text without escapes: a view into the input.
        if (high && !base::is_valid_utf8(std::string_view(p, static_cast<std::size_t>(q - p)))) {
            return fail(q + 1, "invalid unicode code point");
        }
        out = std::string_view(p, static_cast<std::size_t>(q - p));
        return q + 1;
    }
    if (*q != '\\') return fail(q + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    // decode_escaped starts at pos_, which must therefore be the first backslash. It also gets the
    // offset of the string's start, to copy the plain text before the escape, and high, so that
    // bytes seen so far still count for the UTF-8 check.
    seek(q);
    auto text = decode_escaped(static_cast<std::size_t>(p - input_.data()), high);
    if (!text) [[unlikely]]
        return fail(std::move(text.error()));
    out = *text;
    return here();
}

// The caller has seen an 'n' at p. On a mismatch the first letter is stepped over and parse_ident
// finds the fault.
const char* JsonReader::null_at(const char* p) {
    if (end_ - p >= 4 && four_bytes_are(p, "null")) [[likely]]
        return p + 4;
    seek(p + 1);
    if (auto n = parse_ident("ull"); !n) return fail(std::move(n.error()));
    return here();
}

const char* JsonReader::bool_at(const char* p, bool& out) {
    const int c = peek_at(p);
    if (end_ - p >= 4 && four_bytes_are(p, "true")) {
        out = true;
        return p + 4;
    }
    if (c == 'f' && end_ - p >= 5 && four_bytes_are(p + 1, "alse")) {
        out = false;
        return p + 5;
    }
    // Everything else, from a cut literal to another type, goes through the slower reader, which
    // words the error.
    seek(p);
    auto b = read_bool_literal();
    if (!b) return fail(std::move(b.error()));
    out = *b;
    return here();
}

// Works through pos_: seek before, here() after. p must stand on the number itself, since no
// whitespace is passed over.
const char* JsonReader::number_at(const char* p, Number& out) {
    seek(p);
    auto n = parse_number_token();
    if (!n) return fail(std::move(n.error()));
    out = *n;
    return here();
}

// Same pattern as number_at; pos_ is updated as well, so both styles may be mixed afterwards.
const char* JsonReader::skip_at(const char* p) {
    seek(p);
    if (auto s = skip_value(); !s) return fail(std::move(s.error()));
    return here();
}

// invalid_type reads from pos_, so p has to be stored there first. The null result lets a caller
// return the call directly.
std::nullptr_t JsonReader::invalid_type_at(const char* p, std::string_view expected) {
    seek(p);
    return fail(invalid_type(expected));
}

// consumed is the end of the bytes the position should count, so callers pass q + 1 to include the
// byte at q. The error waits in fault_, because a null pointer cannot carry it.
std::nullptr_t JsonReader::fail(const char* consumed, std::string message) {
    fault_ = error_at(static_cast<std::size_t>(consumed - input_.data()), std::move(message));
    return nullptr;
}

// depth_error takes its position from pos_, which the pointer style may have left behind.
std::nullptr_t JsonReader::depth_fault(const char* p) {
    seek(p);
    return fail(depth_error());
}

// Returns end when only whitespace is left, so the caller must test for that before reading the
// byte.
const char* JsonReader::past_space(const char* p, const char* end) noexcept {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    return p;
}

// From the first backslash of a string on: the decoded text goes to the scratch
// buffer, used as raw storage of which `len` bytes hold the text so far. Plain runs
// are copied a block at a time (a whole block is stored, and only the bytes before a
// quote, backslash or control byte count), so the buffer keeps a block of room.
Result<std::string_view> JsonReader::decode_escaped(std::size_t start, bool high) {
    const char* d = input_.data();
    const std::size_t n = input_.size();
    // Equal to the width of an SSE2 register, so a single load and store moves one block.
    constexpr std::size_t block = 16;
    std::size_t len = 0;
    // The position and the buffer stay in registers: the bytes stored through `char*`
    // could otherwise be any member, reloaded after every store.
    std::size_t pos = pos_;
    char* buf = scratch_.data();
    std::size_t cap = scratch_.size();
    // Returns the place to write, with at least extra bytes free behind it. Growing may move the
    // buffer, so buf and cap are read again and a pointer from an earlier call must not be used.
    const auto room = [&](std::size_t extra) __attribute__((always_inline)) {
        if (len + extra > cap) [[unlikely]] {
            buf = grow_scratch(len + extra);
            cap = scratch_.size();
        }
        return buf + len;
    };
    // error() works from pos_, which is stale while the local copy advances, so the copy is
    // written back first.
    const auto err = [&](std::string message) {
        pos_ = pos;
        return error(std::move(message));
    };
    // The plain text before the first escape.
    std::memcpy(room(pos - start + block), d + start, pos - start);
    len = pos - start;
    for (;;) {
        // d[pos] is a backslash.
        ++pos;
        if (pos >= n) return std::unexpected(err("EOF while parsing a string"));
        // Four bytes is the most that one escape can write: a joined surrogate pair.
        char* out = room(4);
        // The letter is consumed as it is read, so the invalid escape error in the default case
        // counts it.
        switch (d[pos++]) {
            case '"':
                *out = '"';
                ++len;
                break;
            case '\\':
                *out = '\\';
                ++len;
                break;
            case '/':
                *out = '/';
                ++len;
                break;
            case 'b':
                *out = '\b';
                ++len;
                break;
            case 'f':
                *out = '\f';
                ++len;
                break;
            case 'n':
                *out = '\n';
                ++len;
                break;
            case 'r':
                *out = '\r';
                ++len;
                break;
            case 't':
                *out = '\t';
                ++len;
                break;
            case 'u': {
                auto read_hex = [&]() -> Result<std::uint32_t> {
                    // One test covers all four digits, so the loop below needs no bounds check.
                    // Moving pos to n puts the error at the end of the input.
                    if (n - pos < 4) {
                        pos = n;
                        return std::unexpected(err("EOF while parsing a string"));
                    }
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hex_value(d[pos++]);
                        if (h < 0) return std::unexpected(err("invalid escape"));
                        // Each digit shifts in four bits, the first being the highest: `00e9`
                        // gives 0xE9.
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    return v;
                };
                auto first = read_hex();
                if (!first) return std::unexpected(first.error());
                std::uint32_t cp = *first;
                // A unit in this range is the second half of a pair, so it cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(err("lone leading surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos >= n) return std::unexpected(err("EOF while parsing a string"));
                    if (d[pos] != '\\') {
                        ++pos;
                        return std::unexpected(err("unexpected end of hex escape"));
                    }
                    ++pos;
                    if (pos >= n) return std::unexpected(err("EOF while parsing a string"));
                    if (d[pos] != 'u') {
                        ++pos;
                        return std::unexpected(err("unexpected end of hex escape"));
                    }
                    ++pos;
                    auto second = read_hex();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF) {
                        return std::unexpected(err("lone leading surrogate in hex escape"));
                    }
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200,
                    // which is 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                // out is still valid: reading the hex digits asks for no room, so the buffer has
                // not moved.
                len += put_utf8(out, cp);
                break;
            }
            default: return std::unexpected(err("invalid escape"));
        }
        // The plain run after the escape, copied as it is scanned.
        for (;;) {
            // A whole block can no longer be read from the input here, so the rest is scanned and
            // exactly k bytes are copied. The loop ends either way, at a stop byte or at the end
            // of the input.
            if (n - pos < block) {
                const char* stop = scan_plain(d + pos, d + n, high);
                const auto k = static_cast<std::size_t>(stop - (d + pos));
                std::memcpy(room(k), d + pos, k);
                len += k;
                pos += k;
                break;
            }
            // Asked for again on each round, since len has grown and the store below writes a full
            // block.
            char* to = room(block);
#if defined(__SSE2__)
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
            const auto m = static_cast<unsigned>(_mm_movemask_epi8(special));
            const auto h = static_cast<unsigned>(_mm_movemask_epi8(v));
            const std::size_t k = m ? static_cast<std::size_t>(__builtin_ctz(m)) : block;
            // With k at 16 the mask is 0xFFFF and covers the whole block; with a smaller k, bytes
            // after the stop are left out.
            if (h & ((1u << k) - 1)) high = true;
#else
            std::memcpy(to, d + pos, block);
            bool block_high = false;
            const std::size_t k =
                static_cast<std::size_t>(scan_plain(d + pos, d + pos + block, block_high) - (d + pos));
            if (block_high) high = true;
#endif
            len += k;
            pos += k;
            // A short block means that pos now stands on a stop byte; after a full one the run
            // goes on.
            if (k < block) break;
        }
        // The run can also end because the input did, so this is tested before d[pos] is read.
        if (pos >= n) return std::unexpected(err("EOF while parsing a string"));
        const char c = d[pos];
        if (c == '"') break;
        if (c != '\\') {
            ++pos;
            return std::unexpected(err("control character (\\u0000-\\u001F) found while parsing a string"));
        }
    }
    // pos stands on the closing quote.
    const std::size_t end = pos++;
    pos_ = pos;
    // The raw input is checked instead of the decoded text: escapes are plain ASCII there, and
    // what they decode to is valid already, so bad bytes can come only from the plain runs.
    if (high && !base::is_valid_utf8(input_.substr(start, end - start))) {
        return std::unexpected(err("invalid unicode code point"));
    }
    return std::string_view(buf, len);
}

// Doubling keeps repeated growth cheap, need covers one long string, and 64 is the smallest size.
// resize keeps the text decoded so far, but pointers into the old buffer may become invalid.
char* JsonReader::grow_scratch(std::size_t need) {
    scratch_.resize(std::max({scratch_.size() * 2, need, std::size_t{64}}));
    return scratch_.data();
}

Result<void> JsonReader::skip_string_body() {
    const char* d = input_.data();
    const std::size_t n = input_.size();
    bool high = false;  // a skipped string's UTF-8 is not checked
    for (;;) {
        pos_ = static_cast<std::size_t>(scan_plain(d + pos_, d + n, high) - d);
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(d[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
            const char e = d[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u':
                    // Bounds are tested per digit, so a bad digit is reported even when the input
                    // ends before the fourth.
                    for (int i = 0; i < 4; ++i) {
                        if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
                        if (hex_value(d[pos_++]) < 0) return std::unexpected(error("invalid escape"));
                    }
                    break;
                default: return std::unexpected(error("invalid escape"));
            }
            continue;
        }
        // The scan stops only at a quote, a backslash or a control byte.
        ++pos_;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

// Steps over one value of any kind by a loop, so deep nesting costs a byte per level in brackets_
// rather than call stack. The outer loop reads the start of a value; the inner one handles what
// may follow it.
Result<void> JsonReader::skip_value() {
    // Reads the value into a tree and drops it, so a skipped value has to pass whatever
    // Value::read demands.
    if (check_skipped_) [[unlikely]] {
        auto tree = Value::read(*this);
        if (!tree) return std::unexpected(std::move(tree.error()));
        return {};
    }
    // The bracket stack: one byte per open array or object.
    brackets_.clear();
    for (;;) {
        // A value starts here.
        int c = peek();
        if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (c) {
            case 'n':
                bump();
                if (auto r = parse_ident("ull"); !r) return r;
                break;
            case 't':
                bump();
                if (auto r = parse_ident("rue"); !r) return r;
                break;
            case 'f':
                bump();
                if (auto r = parse_ident("alse"); !r) return r;
                break;
            case '"':
                bump();
                if (auto r = skip_string_body(); !r) return r;
                break;
            case '[': {
                bump();
                // An empty array is a finished value at once. Otherwise the bracket is pushed and
                // the outer loop reads the first element.
                const int next = peek();
                if (next == ']') {
                    bump();
                    break;
                }
                if (next < 0) return std::unexpected(peek_error("EOF while parsing a list"));
                brackets_ += '[';
                continue;  // the first element follows
            }
            case '{': {
                bump();
                // The first key and its colon are read here, because the outer loop expects a
                // value; later keys are read after their comma in the inner loop.
                const int next = peek();
                if (next == '}') {
                    bump();
                    break;
                }
                if (next < 0) return std::unexpected(peek_error("EOF while parsing an object"));
                if (next != '"') return std::unexpected(peek_error("key must be a string"));
                bump();
                if (auto r = skip_string_body(); !r) return r;
                const int colon = peek();
                if (colon < 0) return std::unexpected(peek_error("EOF while parsing an object"));
                if (colon != ':') return std::unexpected(peek_error("expected `:`"));
                bump();
                brackets_ += '{';
                continue;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    if (auto r = skip_number_token(); !r) return r;
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }
        // A value ended: close brackets or move to the next element or member.
        for (;;) {
            // With no bracket open, the value that just ended is the one to be skipped.
            if (brackets_.empty()) return {};
            const char open = brackets_.back();
            const int next = peek();
            if (open == '[') {
                if (next < 0) return std::unexpected(peek_error("EOF while parsing a list"));
                if (next == ']') {
                    bump();
                    brackets_.pop_back();
                    // A closed array is itself a value that ended, so the bracket around it is
                    // looked at next: after the 1 in `[[1]]` this pops twice.
                    continue;
                }
                if (next != ',') return std::unexpected(peek_error("expected `,` or `]`"));
                bump();
                // Checked before going on, so that `[1,]` is reported as a trailing comma and not
                // as a missing value.
                const int after = peek();
                if (after == ']') return std::unexpected(peek_error("trailing comma"));
                if (after < 0) return std::unexpected(peek_error("EOF while parsing a value"));
                break;
            }
            if (next < 0) return std::unexpected(peek_error("EOF while parsing an object"));
            if (next == '}') {
                bump();
                brackets_.pop_back();
                continue;
            }
            if (next != ',') return std::unexpected(peek_error("expected `,` or `}`"));
            bump();
            const int key = peek();
            if (key == '}') return std::unexpected(peek_error("trailing comma"));
            if (key < 0) return std::unexpected(peek_error("EOF while parsing a value"));
            if (key != '"') return std::unexpected(peek_error("key must be a string"));
            bump();
            if (auto r = skip_string_body(); !r) return r;
            const int colon = peek();
            if (colon < 0) return std::unexpected(peek_error("EOF while parsing an object"));
            if (colon != ':') return std::unexpected(peek_error("expected `:`"));
            bump();
            // Leaves the inner loop with the reader just after the colon, where the outer loop
            // reads the member's value.
            break;
        }
    }
}

// To be called after the top-level value: whitespace may follow, anything else is an error.
Result<void> JsonReader::finish() {
    if (peek() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// Adds one level back to depth_left_ before building the error. The position counts the opening
// bracket, which has not been consumed.
JsonError JsonReader::depth_error() {
    ++depth_left_;
    return peek_error("recursion limit exceeded");
}

// The reader must stand on the opening brace. The depth is checked before the brace is consumed,
// and the level is given back when next_key reaches the closing brace.
Result<ObjectCursor> JsonReader::begin_object() {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    bump();
    return ObjectCursor(*this);
}

// The same contract for an opening bracket; the level is given back by next() or close().
Result<ArrayCursor> JsonReader::begin_array() {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    bump();
    return ArrayCursor(*this);
}

// Returns the next key, or an empty optional once the closing brace is consumed. state_ records
// where the reader stands: before the first key, after a key, or after a colon. The key may view
// the scratch buffer, so it has to be used or copied before another escaped string is read.
Result<std::optional<std::string_view>> ObjectCursor::next_key() {
    JsonReader& r = *r_;
    switch (state_) {
        // Asking again after the end leaves the reader untouched.
        case State::done: return std::optional<std::string_view>{};
        case State::key:
            // The caller did not ask for the last key's value, so its colon and value are passed
            // over first. Unknown keys can thus simply be ignored.
            if (auto s = skip(); !s) return std::unexpected(s.error());
            [[fallthrough]];
        case State::value: {
            // Relies on the caller having read the whole value after value(); only a comma or the
            // brace can follow it.
            const int c = r.peek();
            if (c < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
            if (c == '}') break;
            if (c != ',') return std::unexpected(r.peek_error("expected `,` or `}`"));
            r.bump();
            const int k = r.peek();
            if (k == '"') {
                r.bump();
                auto key = r.parse_string_body();
                if (!key) return std::unexpected(key.error());
                state_ = State::key;
                return std::optional<std::string_view>(*key);
            }
            if (k == '}') return std::unexpected(r.peek_error("trailing comma"));
            if (k < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
            return std::unexpected(r.peek_error("key must be a string"));
        }
        case State::first: {
            const int c = r.peek();
            if (c < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
            if (c == '}') break;
            if (c != '"') return std::unexpected(r.peek_error("key must be a string"));
            r.bump();
            auto key = r.parse_string_body();
            if (!key) return std::unexpected(key.error());
            state_ = State::key;
            return std::optional<std::string_view>(*key);
        }
    }
    // The break statements for '}' meet here, so an empty object and a filled one end the same
    // way.
    r.bump();  // the closing brace
    r.leave();
    state_ = State::done;
    return std::optional<std::string_view>{};
}

// Consumes the colon only. The caller must then read exactly one value before asking for the next
// key.
Result<void> ObjectCursor::value() {
    JsonReader& r = *r_;
    const int c = r.peek();
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
    if (c != ':') return std::unexpected(r.peek_error("expected `:`"));
    r.bump();
    state_ = State::value;
    return {};
}

// Valid only right after next_key returned a key, since value() expects the colon next.
Result<void> ObjectCursor::skip() {
    if (auto v = value(); !v) return v;
    return r_->skip_value();
}

// Returns true with the reader on the first byte of an element, or false once the closing bracket
// is consumed.
Result<bool> ArrayCursor::next() {
    JsonReader& r = *r_;
    switch (state_) {
        case State::done: return false;
        case State::element:
            // An unmoved position means that the caller did not read the element, so it is
            // skipped. This works because a JSON value takes at least one byte.
            if (r.position() == element_start_) {
                if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
            }
            {
                const int c = r.peek();
                if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
                if (c == ']') break;
                if (c != ',') return std::unexpected(r.peek_error("expected `,` or `]`"));
                r.bump();
                const int e = r.peek();
                if (e == ']') return std::unexpected(r.peek_error("trailing comma"));
                if (e < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
                // Recorded after peek() has passed the whitespace; otherwise a caller that only
                // peeked would seem to have read the element.
                element_start_ = r.position();
                return true;
            }
        case State::first: {
            const int c = r.peek();
            if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
            if (c == ']') break;
            state_ = State::element;
            element_start_ = r.position();
            return true;
        }
    }
    // Reached from both breaks on ']', so the nesting level is given back once per array.
    r.bump();  // the closing bracket
    r.leave();
    state_ = State::done;
    return false;
}

// Ends an array from which the caller wants no more elements, and does nothing if next() has
// already reached the end. An element left over is an error, not skipped.
Result<void> ArrayCursor::close() {
    JsonReader& r = *r_;
    if (state_ == State::done) return {};
    const int c = r.peek();
    if (c == ']') {
        r.bump();
        r.leave();
        state_ = State::done;
        return {};
    }
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
    // After one element was read, `[1,]` gives "trailing comma" and `[1,2]` gives "trailing
    // characters". Before the first element a comma is just a stray byte and takes the last
    // return.
    if (c == ',' && state_ == State::element) {
        r.bump();
        if (r.peek() == ']') return std::unexpected(r.peek_error("trailing comma"));
        return std::unexpected(r.peek_error("trailing characters"));
    }
    return std::unexpected(r.peek_error("trailing characters"));
}

}  // namespace oru::json
