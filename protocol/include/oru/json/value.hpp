#pragma once

// json::Value: a parsed JSON value tree. Numbers keep unsigned and signed 64-bit
// integers apart from doubles; an object holds each key once (a key repeated in the
// text keeps its last value) and keeps its members in ascending byte order of the
// keys, which is the order in which readers visit them and writers write them.

#include "oru/json/error.hpp"
#include "oru/json/reader.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace oru::json {

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;  // ascending byte order of the keys, each key once

    Value() = default;
    Value(std::nullptr_t);
    static Value boolean(bool v);
    static Value u64(std::uint64_t v);
    static Value i64(std::int64_t v);  // non-negative values are held as u64
    static Value f64(double v);
    static Value string(std::string v);
    static Value array();
    static Value array(Array v);
    static Value object();
    static Value number(const Number& n);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_string() const { return kind() == Kind::string; }

    bool as_bool() const { return std::get<1>(storage_); }
    std::uint64_t as_u64() const { return std::get<2>(storage_); }
    std::int64_t as_i64() const { return std::get<3>(storage_); }
    double as_f64() const { return std::get<4>(storage_); }
    const std::string& as_string() const { return std::get<5>(storage_); }
    std::string& as_string() { return std::get<5>(storage_); }
    const Array& as_array() const { return std::get<6>(storage_); }
    Array& as_array() { return std::get<6>(storage_); }
    const Object& as_object() const { return std::get<7>(storage_); }
    Object& as_object() { return std::get<7>(storage_); }

    // Objects: the member's value, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Objects: adds the member, replacing an earlier value of the same key.
    void insert(std::string key, Value value);

    // How messages describe this value ("integer `5`", "string \"x\"", "map", ...).
    std::string describe() const;

    // One complete JSON value from the reader (nested arrays and objects take the
    // reader's nesting budget).
    [[nodiscard]] static Result<Value> read(JsonReader& reader);
    // A whole document: one value and nothing but whitespace after it.
    [[nodiscard]] static Result<Value> parse(std::string_view text);

    // Compact JSON text, object keys in their (ascending) order.
    std::string to_text() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    explicit Value(Storage s);
    Storage storage_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: making or dropping the storage instantiates the
// destructor of the member list, which must not happen before.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(Storage s) : storage_(std::move(s)) {}
inline Value Value::boolean(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
inline Value Value::u64(std::uint64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
inline Value Value::f64(double v) { return Value(Storage(std::in_place_index<4>, v)); }
inline Value Value::string(std::string v) { return Value(Storage(std::in_place_index<5>, std::move(v))); }
inline Value Value::array() { return Value(Storage(std::in_place_index<6>, Array{})); }
inline Value Value::array(Array v) { return Value(Storage(std::in_place_index<6>, std::move(v))); }
inline Value Value::object() { return Value(Storage(std::in_place_index<7>, Object{})); }

}  // namespace oru::json
