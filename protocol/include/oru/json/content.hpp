#pragma once

// json::Content: buffered content, an in-memory copy of one JSON value kept for a
// reader that must look ahead before it knows what it reads (a frame whose tag may
// come after its payload, an internally tagged or untagged value). Unlike a value
// tree, an object keeps its members in document order with repeated keys kept.
// Strings without escapes are views into the source text, which must outlive the
// content; strings with escapes (and every string copied from a value tree) are owned.

#include "oru/json/error.hpp"
#include "oru/json/reader.hpp"
#include "oru/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oru::json {

struct ContentEntry;

class Content {
public:
    enum class Kind : std::uint8_t { unit, boolean, u64, i64, f64, string, sequence, map };
    using Sequence = std::vector<Content>;
    using Map = std::vector<ContentEntry>;  // document order, repeated keys kept

    Content() = default;  // unit (JSON null)
    static Content boolean(bool v);
    static Content u64(std::uint64_t v);
    static Content i64(std::int64_t v);
    static Content f64(double v);
    static Content string(std::string v);
    static Content borrowed(std::string_view v);
    static Content sequence();
    static Content sequence(Sequence v);
    static Content map(Map v);
    static Content number(const Number& n);

    Kind kind() const;
    bool is_unit() const { return storage_.index() == 0; }
    bool is_map() const { return storage_.index() == 8; }
    bool is_sequence() const { return storage_.index() == 7; }
    bool is_string() const { return storage_.index() == 5 || storage_.index() == 6; }
    bool is_borrowed() const { return storage_.index() == 6; }

    bool as_bool() const { return std::get<1>(storage_); }
    std::uint64_t as_u64() const { return std::get<2>(storage_); }
    std::int64_t as_i64() const { return std::get<3>(storage_); }
    double as_f64() const { return std::get<4>(storage_); }
    // Strings: the text, owned or borrowed.
    std::string_view text() const;
    // Strings: the text as an owned string (moved when owned, copied when borrowed).
    std::string take_string();
    Sequence& as_sequence() { return std::get<7>(storage_); }
    const Sequence& as_sequence() const { return std::get<7>(storage_); }
    Map& as_map();
    const Map& as_map() const;

    std::string describe() const;

    // One complete JSON value from the reader; strings without escapes borrow from
    // the reader's input.
    [[nodiscard]] static Result<Content> read(JsonReader& reader);
    [[nodiscard]] static Result<Content> parse(std::string_view text);

    // The value tree holding the same value (a repeated key keeps its last value).
    Value to_value() &&;
    static Content from_value(Value value);

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                                 std::string_view, Sequence, Map>;
    explicit Content(Storage s);
    Storage storage_;
};

struct ContentEntry {
    Content key;  // always a string for content made from JSON
    Content value;
};

// Defined once ContentEntry is complete: making or dropping the storage instantiates
// the destructor of the entry list, which must not happen before.
inline Content::Content(Storage s) : storage_(std::move(s)) {}
inline Content Content::boolean(bool v) { return Content(Storage(std::in_place_index<1>, v)); }
inline Content Content::u64(std::uint64_t v) { return Content(Storage(std::in_place_index<2>, v)); }
inline Content Content::i64(std::int64_t v) { return Content(Storage(std::in_place_index<3>, v)); }
inline Content Content::f64(double v) { return Content(Storage(std::in_place_index<4>, v)); }
inline Content Content::string(std::string v) { return Content(Storage(std::in_place_index<5>, std::move(v))); }
inline Content Content::borrowed(std::string_view v) { return Content(Storage(std::in_place_index<6>, v)); }
inline Content Content::sequence() { return Content(Storage(std::in_place_index<7>, Sequence{})); }
inline Content Content::sequence(Sequence v) { return Content(Storage(std::in_place_index<7>, std::move(v))); }

}  // namespace oru::json
