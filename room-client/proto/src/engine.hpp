/*
 * Turns protobuf bytes into records and back, and prints records as text, with all three driven by
 * the same field tables. Decoding runs from decode through merge_top to a dispatch slot, then to
 * the field's cardinality and its value kind; nested records re-enter through merge_nested. One
 * Reader is shared by the whole descent and carries the cursor, the error and the list budget,
 * while the nesting budget travels as an argument. Failures travel back as false, and the fields
 * on the way out add their context. Encoding measures first and then writes through an unchecked
 * pointer, so size and write must agree byte for byte.
 */
#pragma once

// The table-driven protobuf engine. A record's table (Schema<R>) lists its fields in
// declaration order; each field names its member, its value kind and its cardinality
// (plain, optional, repeated, map or oneof). From the table come:
//   - the reader: a key loop with a field-number dispatch table built at compile time;
//   - the writer: exact length first, then the fields in declaration order;
//   - the text form.
// The decode rules (nesting budget, error texts and their (record, field) chain, merge
// of repeated record fields, oneof replacement only after a successful read, map
// entries, packed and unpacked varints, UTF-8, skipping of unknown fields and groups)
// live here once.

#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/enums.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace oru::room::proto::detail {

// ---- Wire primitives ------------------------------------------------------------

enum class Wire : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5
};

// The array is indexed by the enumerator's value, so its order must follow Wire, and the argument
// must be one of the six enumerators because the index is not checked.
constexpr std::string_view wire_name(Wire w) {
    constexpr std::string_view names[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",     "ThirtyTwoBit"};
    return names[static_cast<int>(w)];
}

// A record directly inside the top one is met with 100, the next level with 99, and so on. The
// hundredth level is met with 1 and still reads; the one below it is met with 0 and fails.
inline constexpr std::uint32_t top_level_budget = 100;

bool is_utf8(const std::uint8_t* p, std::size_t n);

// A cursor over bytes it does not own; the input and the error object must both outlive it. Nested
// records use the same Reader, so list_budget covers the whole message and not one list.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    DecodeError* err;
    // What the lists and maps of this decode may still take, in bytes of their
    // elements: a few wire bytes can stand for an element of hundreds of bytes.
    std::size_t list_budget = max_decoded_list_bytes;

    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

    // Returns false so that a caller can report and leave in one expression. A second call
    // replaces the description of the first.
    bool fail(std::string description) {
        err->description = std::move(description);
        return false;
    }
    bool fail_wire(Wire got, Wire expected);
    // Comparing before subtracting keeps the unsigned budget from wrapping. Nothing is paid back
    // later, not even for a map entry that is replaced.
    bool charge(std::size_t bytes) {
        if (bytes > list_budget)
            return fail("the lists of the message take more than the " + std::to_string(max_decoded_list_bytes) +
                        " bytes accepted");
        list_budget -= bytes;
        return true;
    }
    bool varint_slow(std::uint64_t& out);

    // One-byte values, 0 to 127, are handled inline. Longer ones go to varint_slow, and so does an
    // exhausted input, which the first test keeps from being dereferenced.
    bool varint(std::uint64_t& out) {
        if (p < end && *p < 0x80) {
            out = *p++;
            return true;
        }
        return varint_slow(out);
    }

    bool key(std::uint32_t& number, Wire& wire);

    // A length prefix and the bytes it covers; the length is checked against what
    // remains before anything is allocated.
    bool span(const std::uint8_t*& data, std::size_t& size) {
        std::uint64_t len;
        if (!varint(len)) return false;
        // The comparison is made on the full 64-bit length, before it is narrowed to size_t or
        // added to the pointer, so a huge length can neither wrap nor form a pointer past the end.
        if (len > remaining()) return fail("buffer underflow");
        // This points into the input, not at a copy; a value kind that keeps the data must copy
        // it.
        data = p;
        size = static_cast<std::size_t>(len);
        p += size;
        return true;
    }
};

// Skips one field of an unknown number (groups included).
bool skip_field(Reader& r, Wire wire, std::uint32_t number, std::uint32_t depth);

// Computes the byte count without a loop from the position of the highest set bit. For 127 that is
// bit 6: (54 + 73) / 64 = 1. For 128 it is bit 7: (63 + 73) / 64 = 2. Bit 63 gives 640 / 64 = 10.
// The v | 1 makes zero count as one byte and keeps the bit position defined.
constexpr std::size_t varint_len(std::uint64_t v) {
    return static_cast<std::size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}

// The wire type fills only the low three bits and cannot change the length, so it is left out.
// Field 15 gives 120 and one byte; field 16 gives 128 and two.
constexpr std::size_t key_len(std::uint32_t number) { return varint_len(static_cast<std::uint64_t>(number) << 3); }

// Does no bounds checking: the buffer must already have the room that the matching size functions
// reported.
struct Writer {
    std::uint8_t* p;

    // Seven bits per byte, lowest group first, with the high bit set on all but the last byte: 300
    // becomes AC 02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    // Field 2 with LengthDelimited gives 2 << 3 | 2 = 18, the single byte 12 in hex.
    void key(std::uint32_t number, Wire w) {
        varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint8_t>(w));
    }
    void raw(const void* data, std::size_t n) {
        // An empty container may hand over a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(p, data, n);
        p += n;
    }
};

// ---- Text helpers -----------------------------------------------------------------

void text_quoted(std::string& out, std::string_view text);
void text_float(std::string& out, float value);
void text_bytes(std::string& out, const Bytes& bytes);
void text_enum(std::string& out, const EnumDesc& desc, std::int32_t number);
void text_unsigned(std::string& out, std::uint64_t v);
void text_signed(std::string& out, std::int64_t v);

inline constexpr std::string_view redacted = "<redacted>";

// ---- Tables -----------------------------------------------------------------------

template <class R>
struct Schema;  // name, fields

// Declared ahead because KMsg calls these operations while their definitions go through the
// tables, which are themselves built from the kinds and cardinalities below.
template <class R>
bool merge_field(R& rec, Reader& r, std::uint32_t depth);
template <class R>
bool merge_nested(R& rec, Reader& r, std::uint32_t depth);
template <class R>
std::size_t body_size(const R& rec);
template <class R>
void write_body(Writer& w, const R& rec);
template <class R>
void record_text(std::string& out, const R& rec);

// Value kinds: how one value reads, sizes, writes and prints.

struct KInt32 {
    using type = std::int32_t;
    static constexpr Wire wire = Wire::Varint;
    static constexpr bool packable = true;
    static bool read(Reader& r, type& v, std::uint32_t) {
        std::uint64_t x;
        if (!r.varint(x)) return false;
        // Only the low 32 bits are kept, which undoes the sign extension done on writing: the
        // ten-byte form of -1 comes back as -1.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
        return true;
    }
    // A negative value is sign-extended to 64 bits first, so -1 takes ten bytes while 1 takes one.
    // write widens in the same way, and the two must stay alike.
    static std::size_t size(type v) { return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
    static void write(Writer& w, type v) { w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
    static bool is_default(type v) { return v == 0; }
    static void text(std::string& out, type v) { text_signed(out, v); }
};

// Shares the int32 reading and writing, so a number without a matching name is stored and written
// back unchanged. Only the printing differs; calls are resolved on the kind's type, so hiding the
// base function is enough.
template <const EnumDesc& E>
struct KEnum : KInt32 {
    static void text(std::string& out, type v) { text_enum(out, E, v); }
};

struct KInt64 {
    using type = std::int64_t;
    static constexpr Wire wire = Wire::Varint;
    static constexpr bool packable = true;
    static bool read(Reader& r, type& v, std::uint32_t) {
        std::uint64_t x;
        if (!r.varint(x)) return false;
        v = static_cast<std::int64_t>(x);
        return true;
    }
    static std::size_t size(type v) { return varint_len(static_cast<std::uint64_t>(v)); }
    static void write(Writer& w, type v) { w.varint(static_cast<std::uint64_t>(v)); }
    static bool is_default(type v) { return v == 0; }
    static void text(std::string& out, type v) { text_signed(out, v); }
};

struct KUInt32 {
    using type = std::uint32_t;
    static constexpr Wire wire = Wire::Varint;
    static constexpr bool packable = true;
    static bool read(Reader& r, type& v, std::uint32_t) {
        std::uint64_t x;
        if (!r.varint(x)) return false;
        // Higher bits are dropped and not treated as an error: 4294967301, which is 2^32 + 5,
        // reads as 5.
        v = static_cast<std::uint32_t>(x);
        return true;
    }
    static std::size_t size(type v) { return varint_len(v); }
    static void write(Writer& w, type v) { w.varint(v); }
    static bool is_default(type v) { return v == 0; }
    static void text(std::string& out, type v) { text_unsigned(out, v); }
};

struct KUInt64 {
    using type = std::uint64_t;
    static constexpr Wire wire = Wire::Varint;
    static constexpr bool packable = true;
    static bool read(Reader& r, type& v, std::uint32_t) { return r.varint(v); }
    static std::size_t size(type v) { return varint_len(v); }
    static void write(Writer& w, type v) { w.varint(v); }
    static bool is_default(type v) { return v == 0; }
    static void text(std::string& out, type v) { text_unsigned(out, v); }
};

struct KBool {
    using type = bool;
    static constexpr Wire wire = Wire::Varint;
    static constexpr bool packable = true;
    static bool read(Reader& r, type& v, std::uint32_t) {
        std::uint64_t x;
        if (!r.varint(x)) return false;
        // Any nonzero varint counts as true. Writing always gives 0 or 1, which is why size can be
        // a constant 1.
        v = x != 0;
        return true;
    }
    static std::size_t size(type) { return 1; }
    static void write(Writer& w, type v) { w.varint(v ? 1 : 0); }
    static bool is_default(type v) { return !v; }
    static void text(std::string& out, type v) { out += v ? "true" : "false"; }
};

struct KFloat {
    using type = float;
    static constexpr Wire wire = Wire::ThirtyTwoBit;
    static constexpr bool packable = false;
    static bool read(Reader& r, type& v, std::uint32_t) {
        if (r.remaining() < 4) return r.fail("buffer underflow");
        // Built byte by byte, lowest first, so the result does not depend on the host's byte
        // order: 00 00 80 3F reads as 1.0. The shifts act on widened unsigned values.
        std::uint32_t bits = static_cast<std::uint32_t>(r.p[0]) | static_cast<std::uint32_t>(r.p[1]) << 8 |
                             static_cast<std::uint32_t>(r.p[2]) << 16 | static_cast<std::uint32_t>(r.p[3]) << 24;
        r.p += 4;
        v = std::bit_cast<float>(bits);
        return true;
    }
    static std::size_t size(type) { return 4; }
    static void write(Writer& w, type v) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        w.raw(b, 4);
    }
    // Written unless it equals 0: a NaN is written, a negative zero is not.
    static bool is_default(type v) { return v == 0.0f; }
    static void text(std::string& out, type v) { text_float(out, v); }
};

struct KString {
    using type = std::string;
    static constexpr Wire wire = Wire::LengthDelimited;
    static constexpr bool packable = false;
    static bool read(Reader& r, type& v, std::uint32_t) {
        const std::uint8_t* data;
        std::size_t n;
        if (!r.span(data, n)) return false;
        // Checked before the copy, so text that is not UTF-8 never lands in the record. Clearing
        // also removes a value that an earlier occurrence of the field had left there.
        if (!is_utf8(data, n)) {
            v.clear();
            return r.fail("invalid string value: data is not UTF-8 encoded");
        }
        v.assign(reinterpret_cast<const char*>(data), n);
        return true;
    }
    static std::size_t size(const type& v) { return varint_len(v.size()) + v.size(); }
    static void write(Writer& w, const type& v) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    }
    static bool is_default(const type& v) { return v.empty(); }
    static void text(std::string& out, const type& v) { text_quoted(out, v); }
};

struct KBytes {
    using type = Bytes;
    static constexpr Wire wire = Wire::LengthDelimited;
    static constexpr bool packable = false;
    static bool read(Reader& r, type& v, std::uint32_t) {
        const std::uint8_t* data;
        std::size_t n;
        if (!r.span(data, n)) return false;
        // Copies out of the input and replaces what was held, so a field that occurs twice keeps
        // its last value and not the two joined.
        v.assign(data, data + n);
        return true;
    }
    static std::size_t size(const type& v) { return varint_len(v.size()) + v.size(); }
    static void write(Writer& w, const type& v) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    }
    static bool is_default(const type& v) { return v.empty(); }
    static void text(std::string& out, const type& v) { text_bytes(out, v); }
};

template <class M>
struct KMsg {
    using type = M;
    static constexpr Wire wire = Wire::LengthDelimited;
    static constexpr bool packable = false;
    static bool read(Reader& r, type& v, std::uint32_t depth) { return merge_nested(v, r, depth); }
    static std::size_t size(const type& v) {
        const std::size_t n = body_size(v);
        return varint_len(n) + n;
    }
    static void write(Writer& w, const type& v) {
        // The prefix must come before the body, so the body is measured again here. A nested
        // record is therefore measured once more for each level that encloses it.
        w.varint(body_size(v));
        write_body(w, v);
    }
    // Compares with a freshly built M, so the record type needs an equality operator. Under Plain,
    // a nested record equal to its defaults is not written and cannot be told from an absent one;
    // Optional keeps that difference.
    static bool is_default(const type& v) { return v == M{}; }
    static void text(std::string& out, const type& v) { record_text(out, v); }
};

// ---- Cardinalities ------------------------------------------------------------------

template <class T>
struct member_traits;
// Splits a member pointer's type into the record and the member's type, so a table entry needs
// only the member pointer to know both.
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using type = T;
};

template <auto M>
using record_of = typename member_traits<decltype(M)>::record;

// Called while the failure unwinds, so pairs arrive innermost first: an error in field b of a
// record held by field a adds b's pair and then a's. Returning false lets callers pass the failure
// on directly.
template <class R>
bool add_context(Reader& r, std::string_view field) {
    r.err->stack.emplace_back(Schema<R>::name, field);
    return false;
}

// A plain field: left out when it holds its default; `masked` prints "<redacted>".
template <auto M, class K>
struct Plain {
    using R = record_of<M>;
    std::uint32_t no;
    std::string_view name;
    bool masked = false;

    // An array even for a single number, because a Oneof answers for several and the dispatch
    // builder loops over both in the same way.
    constexpr std::array<std::uint32_t, 1> numbers() const { return {no}; }
    bool read(R& rec, Reader& r, std::uint32_t, Wire w, std::uint32_t depth) const {
        // A known field with an unexpected wire type is an error and is not skipped as unknown.
        // The || relies on fail_wire giving false, so that add_context runs as well.
        if (w != K::wire) return r.fail_wire(w, K::wire) || add_context<R>(r, name);
        if (!K::read(r, rec.*M, depth)) return add_context<R>(r, name);
        return true;
    }
    // The default test here and the one in write must be the same, or the measured length and the
    // bytes written part ways.
    std::size_t size(const R& rec) const { return K::is_default(rec.*M) ? 0 : key_len(no) + K::size(rec.*M); }
    void write(Writer& w, const R& rec) const {
        if (K::is_default(rec.*M)) return;
        w.key(no, K::wire);
        K::write(w, rec.*M);
    }
    void text(std::string& out, const R& rec) const {
        // Tested before the value is looked at, so the text does not show whether the field was
        // set.
        if (masked) {
            out += redacted;
        } else {
            K::text(out, rec.*M);
        }
    }
};

// A field with explicit presence (std::optional): a scalar or a nested record, written
// whenever present. A record occurring twice is merged into the one held.
template <auto M, class K>
struct Optional {
    using R = record_of<M>;
    std::uint32_t no;
    std::string_view name;

    constexpr std::array<std::uint32_t, 1> numbers() const { return {no}; }
    bool read(R& rec, Reader& r, std::uint32_t, Wire w, std::uint32_t depth) const {
        if (w != K::wire) return r.fail_wire(w, K::wire) || add_context<R>(r, name);
        auto& slot = rec.*M;
        // Made only when absent, so that a later occurrence of a record merges into the first. If
        // the read then fails, the slot stays engaged, but decode discards the whole record.
        if (!slot) slot.emplace();
        if (!K::read(r, *slot, depth)) return add_context<R>(r, name);
        return true;
    }
    // Presence decides, not the value: an optional integer in field 3 that holds 0 is still
    // written, as 18 00.
    std::size_t size(const R& rec) const { return (rec.*M) ? key_len(no) + K::size(*(rec.*M)) : 0; }
    void write(Writer& w, const R& rec) const {
        if (!(rec.*M)) return;
        w.key(no, K::wire);
        K::write(w, *(rec.*M));
    }
    void text(std::string& out, const R& rec) const {
        if (!(rec.*M)) {
            out += "None";
            return;
        }
        out += "Some(";
        K::text(out, *(rec.*M));
        out += ')';
    }
};

// A repeated field: one element per occurrence, in arrival order; varint kinds are
// read packed or unpacked and written packed.
template <auto M, class K>
struct Repeated {
    using R = record_of<M>;
    std::uint32_t no;
    std::string_view name;
    // The most elements one record's list takes; one more refuses the message.
    std::size_t max_count = static_cast<std::size_t>(-1);

    constexpr std::array<std::uint32_t, 1> numbers() const { return {no}; }

    // Room for one more element, checked before it is built: the list grows by steps
    // this decode pays for from its budget, so what it holds is what was charged.
    template <class L>
    bool room_for_one(L& list, Reader& r) const {
        // Counts over the whole list, so elements from several occurrences of the field add up.
        // Because size equals capacity below, this test also keeps max_count - capacity from
        // wrapping.
        if (list.size() >= max_count)
            return r.fail("the list holds more than the " + std::to_string(max_count) + " elements accepted");
        if (list.size() == list.capacity()) {
            // Capacity goes 1, 2, 4, 8, and only the added part is charged. With max_count 5, the
            // step from 4 would add 4 but is cut to 1, so capacity ends at 5.
            std::size_t grow = list.capacity() == 0 ? 1 : list.capacity();
            if (grow > max_count - list.capacity()) grow = max_count - list.capacity();
            if (!r.charge(grow * sizeof(typename L::value_type))) return false;
            list.reserve(list.capacity() + grow);
        }
        return true;
    }

    bool read(R& rec, Reader& r, std::uint32_t, Wire w, std::uint32_t depth) const {
        auto& list = rec.*M;
        if constexpr (K::packable) {
            // Varint kinds accept both forms, even mixed within one message, and both append to
            // the same list. A packed run of length zero adds nothing.
            if (w == Wire::LengthDelimited) {
                std::uint64_t len;
                if (!r.varint(len)) return add_context<R>(r, name);
                if (len > r.remaining()) return r.fail("buffer underflow") || add_context<R>(r, name);
                const std::uint8_t* limit = r.p + len;
                while (r.p < limit) {
                    typename K::type v{};
                    if (!K::read(r, v, depth)) return add_context<R>(r, name);
                    if (!room_for_one(list, r)) return add_context<R>(r, name);
                    list.push_back(v);
                }
                // Element reads are bounded by the end of the input, not by limit, so the last one
                // can run over. A length of 1 followed by 80 01 reads a two-byte varint and ends
                // one past limit.
                if (r.p != limit) return r.fail("delimited length exceeded") || add_context<R>(r, name);
                return true;
            }
        }
        if (w != K::wire) return r.fail_wire(w, K::wire) || add_context<R>(r, name);
        if (!room_for_one(list, r)) return add_context<R>(r, name);
        // The element is built in place and filled there, which spares a move. If the read fails
        // it is taken off again, so the list does not keep a half-read element.
        list.emplace_back();
        if (!K::read(r, list.back(), depth)) {
            list.pop_back();
            return add_context<R>(r, name);
        }
        return true;
    }
    std::size_t packed_len(const R& rec) const {
        std::size_t n = 0;
        for (const auto& v : rec.*M) n += K::size(v);
        return n;
    }
    std::size_t size(const R& rec) const {
        const auto& list = rec.*M;
        if (list.empty()) return 0;
        // Packed, the list shares one key and one length: field 4 holding 1 and 300 is 22 03 01 AC
        // 02, five bytes, counted as 1 + 1 + 3.
        if constexpr (K::packable) {
            const std::size_t n = packed_len(rec);
            return key_len(no) + varint_len(n) + n;
        } else {
            // Here each element carries its own key. Elements equal to their default are counted
            // too, since dropping one would shift those after it.
            std::size_t n = key_len(no) * list.size();
            for (const auto& v : list) n += K::size(v);
            return n;
        }
    }
    void write(Writer& w, const R& rec) const {
        const auto& list = rec.*M;
        if (list.empty()) return;
        if constexpr (K::packable) {
            w.key(no, Wire::LengthDelimited);
            w.varint(packed_len(rec));
            for (const auto& v : list) K::write(w, v);
        } else {
            for (const auto& v : list) {
                w.key(no, K::wire);
                K::write(w, v);
            }
        }
    }
    void text(std::string& out, const R& rec) const {
        out += '[';
        bool first = true;
        for (const auto& v : rec.*M) {
            if (!first) out += ", ";
            first = false;
            K::text(out, v);
        }
        out += ']';
    }
};

// A map field: each occurrence is one entry record (key field 1, value field 2) that
// costs one level of the budget; the last entry for a key wins.
template <auto M, class KK, class KV>
struct Map {
    using R = record_of<M>;
    std::uint32_t no;
    std::string_view name;

    constexpr std::array<std::uint32_t, 1> numbers() const { return {no}; }

    bool read_entry(Reader& r, typename KK::type& key, typename KV::type& value, std::uint32_t depth) const {
        // The entry takes one level, and a record as its value takes another in merge_nested, so a
        // map of records costs two levels per step down.
        if (depth == 0) return r.fail("recursion limit reached");
        std::uint64_t len;
        if (!r.varint(len)) return false;
        if (len > r.remaining()) return r.fail("buffer underflow");
        const std::uint8_t* limit = r.p + len;
        while (r.p < limit) {
            std::uint32_t n;
            Wire w;
            if (!r.key(n, w)) return false;
            // Key and value may come in either order or be missing; what is missing keeps the
            // default that read passed in. Other field numbers inside the entry are skipped.
            if (n == 1) {
                if (w != KK::wire) return r.fail_wire(w, KK::wire);
                if (!KK::read(r, key, depth - 1)) return false;
            } else if (n == 2) {
                if (w != KV::wire) return r.fail_wire(w, KV::wire);
                if (!KV::read(r, value, depth - 1)) return false;
            } else if (!skip_field(r, w, n, depth - 1)) {
                return false;
            }
        }
        if (r.p != limit) return r.fail("delimited length exceeded");
        return true;
    }
    bool read(R& rec, Reader& r, std::uint32_t, Wire w, std::uint32_t depth) const {
        if (w != Wire::LengthDelimited) return r.fail_wire(w, Wire::LengthDelimited) || add_context<R>(r, name);
        // Each entry starts from fresh values, so a repeated key replaces the earlier value whole,
        // even when the value is a record, and does not merge with it.
        typename KK::type key{};
        typename KV::type value{};
        if (!read_entry(r, key, value, depth)) return add_context<R>(r, name);
        // An entry's node holds its key, its value and a few links.
        if (!r.charge(sizeof(key) + sizeof(value) + 4 * sizeof(void*))) return add_context<R>(r, name);
        (rec.*M).insert_or_assign(std::move(key), std::move(value));
        return true;
    }
    // The 1 stands for the field key, as numbers 1 and 2 both fit in one byte. The string key "a"
    // with the unsigned value 7 gives (1 + 2) + (1 + 1) = 5.
    static std::size_t entry_len(const typename KK::type& k, const typename KV::type& v) {
        return (KK::is_default(k) ? 0 : 1 + KK::size(k)) + (KV::is_default(v) ? 0 : 1 + KV::size(v));
    }
    std::size_t size(const R& rec) const {
        std::size_t n = 0;
        for (const auto& [k, v] : rec.*M) {
            const std::size_t e = entry_len(k, v);
            n += key_len(no) + varint_len(e) + e;
        }
        return n;
    }
    void write(Writer& w, const R& rec) const {
        for (const auto& [k, v] : rec.*M) {
            w.key(no, Wire::LengthDelimited);
            w.varint(entry_len(k, v));
            // Leaving out a default key or value loses nothing, since read_entry starts from the
            // same defaults. An entry with both at default is written as a length of zero.
            if (!KK::is_default(k)) {
                w.key(1, KK::wire);
                KK::write(w, k);
            }
            if (!KV::is_default(v)) {
                w.key(2, KV::wire);
                KV::write(w, v);
            }
        }
    }
    void text(std::string& out, const R& rec) const {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : rec.*M) {
            if (!first) out += ", ";
            first = false;
            KK::text(out, k);
            out += ": ";
            KV::text(out, v);
        }
        out += '}';
    }
};

// One member of a oneof: its field number, value kind and variant name.
template <std::uint32_t No, class K>
struct Alt {
    // The number is part of the type, so Oneof can list and compare its numbers without an Alt
    // object.
    static constexpr std::uint32_t no = No;
    using kind = K;
    std::string_view name;
    bool masked = false;
};

// A oneof over a std::variant whose index J+1 holds the J-th member. A field of the
// member already held merges into it; another member is read from its defaults and
// replaces what was held only when it reads without error.
template <auto M, class... A>
struct Oneof {
    using R = record_of<M>;
    using V = typename member_traits<decltype(M)>::type;
    std::string_view name;
    std::tuple<A...> alts;

    // The one extra alternative is index 0, the state in which nothing is held. The assert in
    // read_alt checks that the members stand in the same order as the variant's alternatives.
    static_assert(std::variant_size_v<V> == sizeof...(A) + 1);

    constexpr std::array<std::uint32_t, sizeof...(A)> numbers() const { return {A::no...}; }

    template <std::size_t J>
    bool read_alt(R& rec, Reader& r, Wire w, std::uint32_t depth) const {
        using Al = std::tuple_element_t<J, std::tuple<A...>>;
        using K = typename Al::kind;
        static_assert(std::is_same_v<std::variant_alternative_t<J + 1, V>, typename K::type>);
        if (w != K::wire) return r.fail_wire(w, K::wire) || add_context<R>(r, name);
        auto& v = rec.*M;
        // A record merges here and a scalar is simply overwritten. This path reads in place, so a
        // failed read may leave the held member partly changed.
        if (v.index() == J + 1) {
            if (!K::read(r, std::get<J + 1>(v), depth)) return add_context<R>(r, name);
            return true;
        }
        typename K::type fresh{};
        if (!K::read(r, fresh, depth)) return add_context<R>(r, name);
        v.template emplace<J + 1>(std::move(fresh));
        return true;
    }
    bool read(R& rec, Reader& r, std::uint32_t number, Wire w, std::uint32_t depth) const {
        return [&]<std::size_t... J>(std::index_sequence<J...>) {
            // The fold stops at the first member whose number matches, and its own value says only
            // that one was found. Whether the read succeeded is carried by ok.
            bool ok = false;
            (void)((A::no == number ? (ok = read_alt<J>(rec, r, w, depth), true) : false) || ...);
            return ok;
        }
        (std::index_sequence_for<A...>{});
    }

    // Calls f with the table entry and the value of the member held, and not at all at index 0.
    // The lambda is compiled for each member, so f must accept them all.
    template <class F>
    void visit(const R& rec, F&& f) const {
        const auto& v = rec.*M;
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            (void)((v.index() == J + 1 ? (f(std::get<J>(alts), std::get<J + 1>(v)), true) : false) || ...);
        }
        (std::index_sequence_for<A...>{});
    }

    std::size_t size(const R& rec) const {
        std::size_t n = 0;
        visit(rec, [&](const auto& alt, const auto& value) {
            using K = typename std::decay_t<decltype(alt)>::kind;
            // There is no default test: which member is chosen is itself information, so a oneof
            // holding false or an empty string is still written.
            n = key_len(std::decay_t<decltype(alt)>::no) + K::size(value);
        });
        return n;
    }
    void write(Writer& w, const R& rec) const {
        visit(rec, [&](const auto& alt, const auto& value) {
            using Al = std::decay_t<decltype(alt)>;
            w.key(Al::no, Al::kind::wire);
            Al::kind::write(w, value);
        });
    }
    // The variant alone: "Name(value)"; "None" when nothing is held.
    void variant_text(std::string& out, const R& rec) const {
        if ((rec.*M).index() == 0) {
            out += "None";
            return;
        }
        visit(rec, [&](const auto& alt, const auto& value) {
            using Al = std::decay_t<decltype(alt)>;
            out += alt.name;
            out += '(';
            // The member's name is printed even when its value is masked, so the text still tells
            // which one was held.
            if (alt.masked) {
                out += redacted;
            } else {
                Al::kind::text(out, value);
            }
            out += ')';
        });
    }
    void text(std::string& out, const R& rec) const {
        if ((rec.*M).index() == 0) {
            out += "None";
            return;
        }
        // Wrapped as an optional would be: a member X holding 5 prints as Some(X(5)) here and as
        // X(5) from variant_text.
        out += "Some(";
        variant_text(out, rec);
        out += ')';
    }
};

template <auto M, class K>
constexpr Plain<M, K> plain(std::uint32_t no, std::string_view name, bool masked = false) {
    return {no, name, masked};
}
template <auto M, class K>
constexpr Optional<M, K> optional(std::uint32_t no, std::string_view name) {
    return {no, name};
}
template <auto M, class K>
constexpr Repeated<M, K> repeated(std::uint32_t no, std::string_view name) {
    // Leaves max_count at the largest size_t, so only the byte budget of the decode limits the
    // list.
    return {no, name};
}
template <auto M, class K>
constexpr Repeated<M, K> repeated_at_most(std::uint32_t no, std::string_view name, std::size_t max_count) {
    return {no, name, max_count};
}
template <auto M, class KK, class KV>
constexpr Map<M, KK, KV> map(std::uint32_t no, std::string_view name) {
    return {no, name};
}
template <auto M, class... A>
constexpr Oneof<M, A...> oneof(std::string_view name, A... alts) {
    return {name, std::tuple<A...>{alts...}};
}

// ---- The generic record operations --------------------------------------------------

template <class R>
using ReadFn = bool (*)(R&, Reader&, std::uint32_t, Wire, std::uint32_t);

// Gives each field a plain function of one signature, so that fields of different types fit in one
// pointer array. The number is passed along because a Oneof needs it to pick its member.
template <class R, std::size_t I>
bool read_thunk(R& rec, Reader& r, std::uint32_t no, Wire w, std::uint32_t depth) {
    return std::get<I>(Schema<R>::fields).read(rec, r, no, w, depth);
}

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

template <class R>
constexpr std::uint32_t max_number() {
    std::uint32_t m = 0;
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 for (auto n : f.numbers()) m = n > m ? n : m;
             }()),
             ...);
        },
        Schema<R>::fields);
    return m;
}

// One slot per number up to the largest in use, so a high field number makes a large table. Fields
// 1, 2 and 5 give six slots, with 0, 3 and 4 null. Numbers must be distinct within a record: a
// later field would take over the slot of an earlier one.
template <class R>
constexpr auto make_dispatch() {
    std::array<ReadFn<R>, max_number<R>() + 1> table{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             for (auto n : std::get<I>(Schema<R>::fields).numbers()) table[n] = &read_thunk<R, I>;
         }()),
         ...);
    }
    (std::make_index_sequence<field_count<R>>{});
    return table;
}

template <class R>
inline constexpr auto dispatch = make_dispatch<R>();

template <class R>
bool merge_keyed(R& rec, Reader& r, std::uint32_t no, Wire w, std::uint32_t depth) {
    // The size test must come before the lookup, as the number comes from the input. A number
    // beyond the table and one with a null slot both end in skip_field.
    if (no < dispatch<R>.size()) {
        if (const auto fn = dispatch<R>[no]) return fn(rec, r, no, w, depth);
    }
    return skip_field(r, w, no, depth);
}

template <class R>
bool merge_field(R& rec, Reader& r, std::uint32_t depth) {
    std::uint32_t no;
    Wire w;
    if (!r.key(no, w)) return false;
    return merge_keyed(rec, r, no, w, depth);
}

// A nested record met with `depth` levels of budget: its fields are read with one less.
template <class R>
bool merge_nested(R& rec, Reader& r, std::uint32_t depth) {
    // Tested before anything is read, so the recursion is bounded by the budget and not by the
    // input. An empty nested record at budget 0 fails too.
    if (depth == 0) return r.fail("recursion limit reached");
    std::uint64_t len;
    if (!r.varint(len)) return false;
    if (len > r.remaining()) return r.fail("buffer underflow");
    const std::uint8_t* limit = r.p + len;
    while (r.p < limit) {
        if (!merge_field(rec, r, depth - 1)) return false;
    }
    // Fields are checked against the end of the input only, so one may run past limit into the
    // bytes that follow. Comparing afterwards catches this; stopping exactly at limit is the only
    // success.
    if (r.p != limit) return r.fail("delimited length exceeded");
    return true;
}

template <class R>
bool merge_top(R& rec, Reader& r) {
    while (r.p < r.end) {
        std::uint32_t no;
        Wire w;
        // The key is read here and not through merge_field, because the number is needed once the
        // field has failed. A bad key at this level leaves top_field untouched.
        if (!r.key(no, w)) return false;
        if (!merge_keyed(rec, r, no, w, top_level_budget)) {
            // The stack cannot always tell: a record that overruns its own length, or
            // a bad key inside it, fails before any field of it adds a pair.
            r.err->top_field = no;
            return false;
        }
    }
    return true;
}

template <class R>
std::size_t body_size(const R& rec) {
    // The leading zero fixes the sum's type and gives a record without fields a length of 0.
    return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + f.size(rec)); }, Schema<R>::fields);
}

template <class R>
void write_body(Writer& w, const R& rec) {
    // Bytes follow the table's order, not the field numbers, so reordering a table changes the
    // encoding, though decoding accepts either order.
    std::apply([&](const auto&... f) { (f.write(w, rec), ...); }, Schema<R>::fields);
}

// Tells oneof table entries apart by their type, so record_text can choose at compile time which
// fields each of its two passes prints.
template <class F>
constexpr bool is_oneof = false;
template <auto M, class... A>
constexpr bool is_oneof<Oneof<M, A...>> = true;

// The fields in declaration order, except that oneofs print after every other field.
template <class R>
void record_text(std::string& out, const R& rec) {
    out += Schema<R>::name;
    out += " { ";
    bool first = true;
    // The first flag is shared by both passes, so the commas come out right even when a record has
    // only oneofs: R { x: Some(A(1)), y: None }.
    auto one = [&](const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        f.text(out, rec);
    };
    std::apply(
        [&](const auto&... f) {
            ((is_oneof<std::decay_t<decltype(f)>> ? void() : one(f)), ...);
            ((is_oneof<std::decay_t<decltype(f)>> ? one(f) : void()), ...);
        },
        Schema<R>::fields);
    out += " }";
}

}  // namespace oru::room::proto::detail

namespace oru::room::proto {

// All or nothing: on failure the partly filled record is dropped and only the error comes back. An
// empty span is valid and gives a record with its defaults, since the field loop never runs.
template <class R>
[[nodiscard]] std::expected<R, DecodeError> decode(std::span<const std::uint8_t> bytes) {
    DecodeError err;
    detail::Reader r{bytes.data(), bytes.data() + bytes.size(), &err};
    R rec{};
    if (!detail::merge_top(rec, r)) return std::unexpected(std::move(err));
    return rec;
}

template <class R>
std::size_t encoded_len(const R& record) {
    return detail::body_size(record);
}

// Keeps what out already holds and adds the fields after it, with no key or length in front; a
// caller that nests the result must write those itself.
template <class R>
void append_body(const R& record, Bytes& out) {
    const std::size_t n = detail::body_size(record);
    const std::size_t at = out.size();
    out.resize(at + n);
    // Taken only after the resize, which may move the buffer. From here on nothing checks the
    // bounds, so the room is exactly the n bytes just measured.
    detail::Writer w{out.data() + at};
    detail::write_body(w, record);
}

template <class R>
Bytes encode(const R& record) {
    Bytes out;
    append_body(record, out);
    return out;
}

// Appends without clearing, so several records can be printed into one string; text_form starts
// from an empty one.
template <class R>
void append_text_form(std::string& out, const R& record) {
    detail::record_text(out, record);
}

template <class R>
std::string text_form(const R& record) {
    std::string out;
    detail::record_text(out, record);
    return out;
}

template <class R>
std::string_view record_name() {
    return detail::Schema<R>::name;
}

}  // namespace oru::room::proto

// The codec functions of one record, each declared after `prefix`: `template` makes
// them, `extern template` says they are made elsewhere.
#define ORU_ROOM_CODEC_FUNCTIONS(prefix, R)                                        \
    prefix std::expected<R, DecodeError> decode<R>(std::span<const std::uint8_t>); \
    prefix Bytes encode<R>(const R&);                                              \
    prefix std::size_t encoded_len<R>(const R&);                                   \
    prefix void append_body<R>(const R&, Bytes&);                                  \
    prefix std::string text_form<R>(const R&);                                     \
    prefix void append_text_form<R>(std::string&, const R&);                       \
    prefix std::string_view record_name<R>();

// The template bodies are visible in this header, so the extern form only stops a unit from
// compiling them again. Each record declared extern needs one instantiation in the program, or the
// link can fail.
#define ORU_ROOM_INSTANTIATE(R) ORU_ROOM_CODEC_FUNCTIONS(template, R)

// Declares the instantiations that `ORU_ROOM_INSTANTIATE` makes once, beside each
// record's table, so that a unit which only calls a record's codec does not compile
// it again.
#define ORU_ROOM_EXTERN(R) ORU_ROOM_CODEC_FUNCTIONS(extern template, R)
