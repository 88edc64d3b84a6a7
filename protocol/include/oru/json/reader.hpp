#pragma once

// Pull reader over JSON text (RFC 8259, strict).
//
// The reader never throws and never stops the program: every fault of the input
// comes back as a JsonError carrying the line and column of the byte at which it was
// noticed. Strings without escapes are handed out as views into the input; only
// strings with escapes are decoded, into a scratch buffer reused for the whole
// document. Arrays and objects read through the cursors below take one unit of a
// nesting budget of 128 while they are open; a value skipped with skip_value() uses
// its own bracket stack instead, so it may nest to any depth.
//
// Two ways of reading share these rules. The cursor way (peek(), read_string(),
// begin_object() ...) keeps the position in the reader. The way of the record
// framework and of codecs' text readers keeps it in hand: a reader of that kind
//
//   static const char* read_at(JsonReader& r, const char* p, T& out);
//
// reads the value at p into `out` (a default-constructed place) and returns the
// position after it, or nullptr once it has left the fault in the reader's error slot
// (take_fault()). The position then stays in a register from one value to the next;
// the reader object holds only what does not move while reading (the input, the
// nesting budget, the scratch buffer and the fault). seek() and here() cross between
// the two ways.

#include "oru/json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace oru::json {

// A JSON number as its text decides: without fraction or exponent it is an unsigned
// or (when negative) signed 64-bit integer; every other number is a double (whole
// numbers beyond the 64-bit ranges and -0 included).
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    static Number from_u64(std::uint64_t v) { return {Kind::u64, v, 0, 0}; }
    static Number from_i64(std::int64_t v) { return {Kind::i64, 0, v, 0}; }
    static Number from_f64(double v) { return {Kind::f64, 0, 0, v}; }
    std::string describe() const;
};

namespace detail {

// Whether n bytes at a and b are equal; for the short texts of keys and names, read
// as two overlapping words of the largest size that fits (never past either end).
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        std::uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 8);
        std::memcpy(&y0, b, 8);
        std::memcpy(&x1, a + n - 8, 8);
        std::memcpy(&y1, b + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n >= 4) {
        std::uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 4);
        std::memcpy(&y0, b, 4);
        std::memcpy(&x1, a + n - 4, 4);
        std::memcpy(&y1, b + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n == 0) return true;
    // 1 to 3 bytes: the first, the middle and the last.
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace detail

class ObjectCursor;
class ArrayCursor;

class JsonReader {
public:
    static constexpr unsigned nesting_budget = 128;

    explicit JsonReader(std::string_view input) noexcept : input_(input), end_(input.data() + input.size()) {}
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    std::string_view input() const { return input_; }
    std::size_t position() const { return pos_; }

    // Passes over space, tab, line feed and carriage return, and returns the next
    // byte (0-255) without consuming it, or -1 at the end of the input.
    // Compact text has no whitespace between tokens: a byte above the space is
    // answered at once, anything else by the loop out of line.
    [[gnu::always_inline]] int peek() noexcept {
        if (pos_ < input_.size()) [[likely]] {
            const auto c = static_cast<unsigned char>(input_[pos_]);
            if (c > ' ') [[likely]]
                return c;
        }
        return peek_past_space();
    }
    void bump() noexcept { ++pos_; }

    // ---- The position in hand ----------------------------------------------------------
    const char* begin() const noexcept { return input_.data(); }
    const char* end() const noexcept { return end_; }
    const char* here() const noexcept { return input_.data() + pos_; }
    void seek(const char* p) noexcept { pos_ = static_cast<std::size_t>(p - input_.data()); }

    // Passes p over whitespace; the byte there (0-255), or -1 at the end of the input.
    [[gnu::always_inline]] int peek_at(const char*& p) const noexcept {
        if (p < end_) [[likely]] {
            const auto c = static_cast<unsigned char>(*p);
            if (c > ' ') [[likely]]
                return c;
        }
        p = past_space(p, end_);
        return p < end_ ? static_cast<unsigned char>(*p) : -1;
    }

    // Leaves a fault in the error slot and returns nullptr: positioned after the bytes
    // up to `consumed`, or (fail_peek) at the byte p looked at.
    [[gnu::cold]] std::nullptr_t fail(const char* consumed, std::string message);
    [[gnu::cold]] std::nullptr_t fail_peek(const char* p, std::string message) {
        return fail(p + 1, std::move(message));
    }
    [[gnu::cold]] std::nullptr_t fail(JsonError fault) noexcept {
        fault_ = std::move(fault);
        return nullptr;
    }
    // The fault a reader left (taken out of the slot).
    [[nodiscard]] JsonError take_fault() noexcept { return std::move(fault_); }
    // A result from a read in hand: the value, or the fault the read left.
    template <class T>
    [[nodiscard]] Result<T> result_of(const char* end_of_value, T&& value) {
        if (!end_of_value) [[unlikely]]
            return std::unexpected(take_fault());
        seek(end_of_value);
        return Result<T>(std::forward<T>(value));
    }

    // Readers in hand, each at p (the opening quote of a string already passed for
    // string_at; the 'n' of null_at; the bracket or brace of enter_at).
    [[nodiscard]] const char* string_at(const char* p, std::string_view& out);
    [[nodiscard]] const char* null_at(const char* p);
    [[nodiscard]] const char* bool_at(const char* p, bool& out);
    [[nodiscard]] const char* number_at(const char* p, Number& out);
    [[nodiscard]] const char* skip_at(const char* p);
    [[nodiscard]] std::nullptr_t invalid_type_at(const char* p, std::string_view expected);
    // Takes a unit of the nesting budget for the bracket at p, passing over it; nullptr
    // when the budget is spent ("recursion limit exceeded").
    [[nodiscard, gnu::always_inline]] const char* enter_at(const char* p) {
        if (--depth_left_ == 0) [[unlikely]]
            return depth_fault(p);
        return p + 1;
    }
    // A string whose text is exactly `plain` (bytes that need no decoding) at p, just
    // after its opening quote: the position after its closing quote, else nullptr
    // (no fault left).
    [[gnu::always_inline]] const char* plain_key_at(const char* p, std::string_view plain) const noexcept {
        const std::size_t n = plain.size();
        if (static_cast<std::size_t>(end_ - p) <= n || p[n] != '"') return nullptr;
        if (!detail::same_bytes(p, plain.data(), n)) return nullptr;
        return p + n + 1;
    }

    // Errors positioned at the last byte consumed, or at the byte just looked at.
    JsonError error(std::string message) const;
    JsonError peek_error(std::string message) const;
    JsonError error_at(std::size_t consumed, std::string message) const;

    // The value at the current position is not what `expected` names. Describes it,
    // reading a scalar whole ("integer `5`", "string \"x\"", "null", "sequence", ...),
    // and gives "invalid type: {found}, expected {expected}"; a syntax fault of the
    // value itself is reported instead. At the end of the input: "EOF while parsing a
    // value"; at a byte that starts no value: "expected value".
    JsonError invalid_type(std::string_view expected);

    // Scalars. Each passes over leading whitespace.
    [[nodiscard]] Result<void> read_null();          // the literal null
    [[nodiscard]] Result<bool> read_bool_literal();  // true or false (else invalid type "a boolean")
    [[nodiscard]] Result<Number> read_number();      // at '-' or a digit
    // At a '"': the decoded text, a view into the input or into the scratch buffer
    // (valid until the next string is read).
    [[nodiscard]] Result<std::string_view> read_string() {
        if (peek() != '"') return std::unexpected(invalid_type("a string"));
        bump();
        return parse_string_body();
    }
    // After 'n' was peeked: consumes the literal null.
    [[nodiscard]] Result<void> consume_null();

    // Passes over one complete value of any kind and depth, checking its syntax
    // (strings: escapes and control characters; numbers: the grammar, no range).
    [[nodiscard]] Result<void> skip_value();

    // Passes over n bytes that the caller has read and checked itself.
    void advance(std::size_t n) noexcept { pos_ += n; }

    // Where the reader stands (position and nesting budget), to come back to when a
    // quicker way of reading a value gives up.
    struct Mark {
        std::size_t pos;
        unsigned depth_left;
    };
    Mark mark() const noexcept { return {pos_, depth_left_}; }
    void reset(const Mark& m) noexcept {
        pos_ = m.pos;
        depth_left_ = m.depth_left;
    }
    // While set, skip_value() checks what it passes over as fully as reading it into a
    // value tree would (UTF-8 of strings, number ranges, the nesting budget), so that
    // reading a document straight into records refuses what reading it first into a
    // tree refuses.
    void check_skipped_values(bool on) noexcept { check_skipped_ = on; }
    bool checks_skipped_values() const noexcept { return check_skipped_; }

    // After the document's value: only whitespace may follow ("trailing characters").
    [[nodiscard]] Result<void> finish();

    // Structures. begin_* expect the bracket to be the next byte (peek() first);
    // they take one unit of the nesting budget ("recursion limit exceeded").
    [[nodiscard]] Result<ObjectCursor> begin_object();
    [[nodiscard]] Result<ArrayCursor> begin_array();

    // Nesting budget for readers that consume brackets themselves.
    [[nodiscard, gnu::always_inline]] Result<void> enter() {
        if (--depth_left_ == 0) [[unlikely]]
            return std::unexpected(depth_error());
        return {};
    }
    void leave() noexcept { ++depth_left_; }

    // Low-level pieces used by the cursors and hand-written readers.
    [[nodiscard]] Result<void> parse_ident(std::string_view rest);  // after the first letter
    [[nodiscard]] Result<std::string_view> parse_string_body();     // after the opening quote
    [[nodiscard]] Result<Number> parse_number_token();              // at '-' or a digit
    [[nodiscard]] Result<void> skip_string_body();                  // after the opening quote
    [[nodiscard]] Result<void> skip_number_token();

private:
    [[gnu::noinline]] int peek_past_space() noexcept;
    [[gnu::noinline]] static const char* past_space(const char* p, const char* end) noexcept;
    JsonError depth_error();
    [[gnu::cold]] std::nullptr_t depth_fault(const char* p);
    [[nodiscard]] Result<std::string_view> decode_escaped(std::size_t start, bool high);
    [[gnu::noinline]] char* grow_scratch(std::size_t need);

    std::string_view input_;
    const char* end_;
    std::size_t pos_ = 0;
    unsigned depth_left_ = nesting_budget;
    bool check_skipped_ = false;
    std::string scratch_;
    std::string brackets_;
    JsonError fault_;
};

// A value read the cursor way from p, into `out`, for a reader in hand: the position
// after it, or nullptr with the fault in the slot.
template <class U, class F>
[[nodiscard]] const char* read_by_cursor(JsonReader& r, const char* p, U& out, F&& read) {
    r.seek(p);
    auto x = read(r);
    if (!x) [[unlikely]]
        return r.fail(std::move(x.error()));
    out = static_cast<U>(std::move(*x));
    return r.here();
}

// Members of an object, in document order. The cursor keeps its own state, so no
// order of calls can break the reader: asking for the next key while a key's value
// is still unread skips that value first.
class ObjectCursor {
public:
    explicit ObjectCursor(JsonReader& reader) noexcept : r_(&reader) {}

    // The next key (decoded; valid until the next string is read), or nullopt once
    // the closing brace has been consumed (the nesting level is then given back).
    [[nodiscard]] Result<std::optional<std::string_view>> next_key();
    // Consumes the ':' after the key; the reader then stands before the value.
    [[nodiscard]] Result<void> value();
    // Consumes the ':' and passes over the value.
    [[nodiscard]] Result<void> skip();
    JsonReader& reader() { return *r_; }

private:
    enum class State : std::uint8_t { first, key, value, done };
    JsonReader* r_;
    State state_ = State::first;
};

// Elements of an array, in order.
class ArrayCursor {
public:
    explicit ArrayCursor(JsonReader& reader) noexcept : r_(&reader) {}

    // true when an element follows (the reader stands before it); false once the
    // closing bracket has been consumed (the nesting level is then given back). An
    // element left unread is skipped first.
    [[nodiscard]] Result<bool> next();
    // For a fixed number of elements: the array must end here. A further element is
    // "trailing characters", a comma before the bracket "trailing comma".
    [[nodiscard]] Result<void> close();
    JsonReader& reader() { return *r_; }

private:
    enum class State : std::uint8_t { first, element, done };
    JsonReader* r_;
    State state_ = State::first;
    std::size_t element_start_ = 0;
};

}  // namespace oru::json
