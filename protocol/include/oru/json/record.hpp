#pragma once

// Records described once, by a table.
//
// A record's table names the record and lists its fields in declaration order (the
// order of the array form and of the writers). Each field is its JSON key, the member
// it fills and, where the defaults do not fit, a few modifiers:
//
//   template <>
//   struct oru::json::RecordTable<model::ReadState> {
//       static constexpr std::string_view name = "ReadState";
//       static constexpr auto fields = json::fields(
//           json::field("channelId", &model::ReadState::channel_id),
//           json::field("lastReadMessageId", &model::ReadState::last_read_message_id).default_none(),
//           json::field("lastMessageId", &model::ReadState::last_message_id).default_none(),
//           json::field("unreadCount", &model::ReadState::unread_count).or_default(),
//           json::field("mentionCount", &model::ReadState::mention_count).or_default());
//   };
//
// What the member's type says, the table need not repeat:
//   - a plain member is required: absent is "missing field", null is refused by its codec;
//   - an optional member (std::optional, or a holder that specialises OptionalTraits)
//     takes absent and null as none, and is written as null when none;
//   - a Patch<T> member is absent, cleared (null) or set, and written as nothing,
//     null or the value.
// Modifiers:
//   .or_default() / .or_default(v) / .or_default_from(f)  absent gives the default
//        (the member's value in a default-constructed record, v, or f()); the array
//        form may end before the field
//   .default_none()      an optional field the array form may also end before
//   .array_may_end_before(bool)  overrides whether the array form may end before it
//   .required()          an optional member that must be present (null still gives none)
//   .null_as_default()   null gives the default instead of being refused
//   .leniently()         the value is read whole as a value tree and then converted;
//                        a value that does not convert gives none (or the default)
//   .also("alias")       a second key for the same field (a duplicate of the first)
//   .with<C>()           read and write the value with codec C instead of Codec<X>
//   .skip_if_none() .null_if_none() .skip_if_false() .skip_if_empty()
//   .skip_if_equal(v) .never_written()                    the default writer's rule
//   .debug_as("name")    the field's name in the diagnostic form (default: the key
//                        in snake case)
//
// A modifier that cannot apply to the member (skip_if_none on an int, skip_if_equal(0)
// on a string, skip_if_empty on a number) does not compile.
//
// A header declares the record with ORU_JSON_DECLARE_RECORD(T); one source file of
// its domain holds the table and ORU_JSON_DEFINE_RECORD(T), which checks that the
// table lists every member of the struct once (counted with Boost.PFR) and compiles
// the record's readers and writers. Those are thin: each field's value is read and
// written by code keyed by the field's shape (member type, codec, reading flags), so
// fields of the same shape share one compiled body across all records. Writers that differ from the default in a few
// keys name their overrides in a writer view (see json::rule below).

#include "oru/json/codec.hpp"
#include "oru/json/patch.hpp"

#include <concepts>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace oru::json {

enum class WriteRule : std::uint8_t {
    always,         // written; an absent optional value as null
    null_if_none,   // the same, said explicitly
    skip_if_none,   // left out when the optional value is absent
    skip_if_false,  // left out when false
    skip_if_empty,  // left out when empty (or absent)
    skip_if_equal,  // left out when equal to the given value
    never,          // read, never written
};

namespace detail {
enum class Presence : std::uint8_t { required, optional, defaulted };
enum class MemberKind : std::uint8_t { plain, optional, patch };
struct NoValue {
    friend constexpr bool operator==(NoValue, NoValue) = default;
};
template <class V>
struct DefaultValue {
    V value;
};
template <class F>
struct DefaultFrom {
    F make;
};

template <class M>
constexpr MemberKind member_kind() {
    if constexpr (is_patch<M>) {
        return MemberKind::patch;
    } else if constexpr (OptionalTraits<M>::is_optional) {
        return MemberKind::optional;
    } else {
        return MemberKind::plain;
    }
}

template <class M>
struct ValueTypeOf {
    using type = M;
};
template <class M>
requires OptionalTraits<M>::is_optional struct ValueTypeOf<M> {
    using type = typename OptionalTraits<M>::value_type;
};
template <class T>
struct ValueTypeOf<Patch<T>> {
    using type = T;
};
// Whether a writer rule can apply to a member of type M (V: the value of skip_if_equal).
template <class M, class V = NoValue>
constexpr bool rule_applies(WriteRule rule) {
    constexpr MemberKind kind = member_kind<M>();
    switch (rule) {
        case WriteRule::always:
        case WriteRule::never: return true;
        case WriteRule::skip_if_none:
        case WriteRule::null_if_none: return kind == MemberKind::optional;
        case WriteRule::skip_if_false: return std::is_same_v<M, bool>;
        case WriteRule::skip_if_empty:
            if constexpr (kind == MemberKind::optional) return true;
            return kind == MemberKind::plain && requires(const M& m) { m.empty(); };
        case WriteRule::skip_if_equal:
            return kind != MemberKind::patch && requires(const M& m, const V& v) {
                { m == v } -> std::convertible_to<bool>;
            };
    }
    return false;
}

}  // namespace detail

// The type a field's codec reads: the member's type, or what its optional holds.
template <class M>
using value_type_of = typename detail::ValueTypeOf<M>::type;

// A codec of an optional field may read the whole optional instead, so that a value
// can also read as none (blank text, say); it writes and shows the held value as any
// other codec does.
template <class C, class M>
concept CodecForWholeOptional = OptionalTraits<M>::is_optional && requires(JsonReader& r, Value&& v, Content&& c) {
    { C::read(r) } -> std::same_as<Result<M>>;
    { C::read(std::move(v)) } -> std::same_as<Result<M>>;
    { C::read(std::move(c)) } -> std::same_as<Result<M>>;
} && requires(Writer& w, const value_type_of<M>& t, std::string& s) {
    C::write(w, t);
    { C::to_value(t) } -> std::same_as<Value>;
    C::debug(s, t);
};

template <class Owner, class M, class C, class D = detail::NoValue, class E = detail::NoValue>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using value_type = value_type_of<M>;
    using codec = C;
    using default_type = D;
    using equal_type = E;
    static constexpr detail::MemberKind kind = detail::member_kind<M>();

    std::string_view key;
    M Owner::*member;
    std::string_view alias = {};
    std::string_view debug_name = {};
    detail::Presence presence = detail::Presence::required;
    bool tail = false;  // the array form may end before this field
    bool null_gives_default = false;
    bool lenient = false;
    WriteRule write = WriteRule::always;
    D def = {};
    E equal = {};

    constexpr Field or_default() const {
        static_assert(kind == detail::MemberKind::plain, "an optional member is none when absent");
        Field f = *this;
        f.presence = detail::Presence::defaulted;
        f.tail = true;
        return f;
    }
    template <class V>
    constexpr auto or_default(V value) const {
        static_assert(kind == detail::MemberKind::plain, "an optional member is none when absent");
        Field<Owner, M, C, detail::DefaultValue<V>, E> f{
            key,     member, alias,   debug_name, detail::Presence::defaulted, true, null_gives_default,
            lenient, write,  {value}, equal};
        return f;
    }
    template <class F>
    constexpr auto or_default_from(F make) const {
        static_assert(kind == detail::MemberKind::plain, "an optional member is none when absent");
        Field<Owner, M, C, detail::DefaultFrom<F>, E> f{
            key,     member, alias,  debug_name, detail::Presence::defaulted, true, null_gives_default,
            lenient, write,  {make}, equal};
        return f;
    }
    constexpr Field default_none() const {
        static_assert(kind == detail::MemberKind::optional, "default_none() is for optional members");
        Field f = *this;
        f.tail = true;
        return f;
    }
    constexpr Field required() const {
        Field f = *this;
        f.presence = detail::Presence::required;
        f.tail = false;
        return f;
    }
    // Whether the array form may end before this field, where the rule the other
    // modifiers imply does not fit (a three-state field that may be left off; a
    // defaulted field whose element must still be there).
    constexpr Field array_may_end_before(bool may = true) const {
        Field f = *this;
        f.tail = may;
        return f;
    }
    constexpr Field null_as_default() const {
        static_assert(kind == detail::MemberKind::plain, "null already gives none for an optional member");
        Field f = *this;
        f.null_gives_default = true;
        return f;
    }
    constexpr Field leniently() const {
        Field f = *this;
        f.lenient = true;
        return f;
    }
    constexpr Field also(std::string_view second_key) const {
        Field f = *this;
        f.alias = second_key;
        return f;
    }
    template <class C2>
    constexpr auto with() const {
        static_assert(CodecFor<C2, value_type> || CodecForWholeOptional<C2, M>,
                      "the codec must read and write the field's value type");
        return Field<Owner, M, C2, D, E>{key,     member, alias, debug_name, presence, tail, null_gives_default,
                                         lenient, write,  def,   equal};
    }
    // A writer rule that cannot apply to the member (none of an int, emptiness of a
    // number, a string equal to 0) is refused here rather than silently ignored.
    constexpr Field skip_if_none() const {
        static_assert(detail::rule_applies<M>(WriteRule::skip_if_none), "skip_if_none() is for optional members");
        return with_rule(WriteRule::skip_if_none);
    }
    constexpr Field null_if_none() const {
        static_assert(detail::rule_applies<M>(WriteRule::null_if_none), "null_if_none() is for optional members");
        return with_rule(WriteRule::null_if_none);
    }
    constexpr Field skip_if_false() const {
        static_assert(detail::rule_applies<M>(WriteRule::skip_if_false), "skip_if_false() is for bool members");
        return with_rule(WriteRule::skip_if_false);
    }
    constexpr Field skip_if_empty() const {
        static_assert(detail::rule_applies<M>(WriteRule::skip_if_empty),
                      "skip_if_empty() is for members that can be empty (or optional ones)");
        return with_rule(WriteRule::skip_if_empty);
    }
    constexpr Field never_written() const { return with_rule(WriteRule::never); }
    template <class V>
    constexpr auto skip_if_equal(V value) const {
        static_assert(detail::rule_applies<M, V>(WriteRule::skip_if_equal),
                      "skip_if_equal(v) needs a value the member can be compared with");
        return Field<Owner, M, C, D, V>{
            key, member, alias, debug_name, presence, tail, null_gives_default, lenient, WriteRule::skip_if_equal,
            def, value};
    }
    constexpr Field debug_as(std::string_view name) const {
        Field f = *this;
        f.debug_name = name;
        return f;
    }

private:
    constexpr Field with_rule(WriteRule rule) const {
        Field f = *this;
        f.write = rule;
        return f;
    }
};

template <class Owner, class M>
constexpr auto field(std::string_view key, M Owner::*member) {
    using X = value_type_of<M>;
    Field<Owner, M, Codec<X>> f{key, member};
    if constexpr (detail::member_kind<M>() != detail::MemberKind::plain) f.presence = detail::Presence::optional;
    return f;
}

template <class... F>
constexpr auto fields(F... f) {
    return std::tuple<F...>{f...};
}

// Specialised per record, next to the record's other tables: name and fields.
template <class T>
struct RecordTable;

template <class T>
inline constexpr bool is_record = false;

// The readers and writers of a record, compiled once per record (ORU_JSON_DEFINE_RECORD).
template <class T>
struct RecordCodec {
    [[nodiscard]] static Result<T> read(JsonReader& r);
    // The same as read(r), into a record that the caller has just default-constructed
    // (a list's new element, say), so the record need not be moved there.
    [[nodiscard]] static Result<void> read_into(T& out, JsonReader& r);
    // The same with the position in hand (see reader.hpp): after the record, or nullptr
    // with the fault in the reader's slot.
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, T& out);
    [[nodiscard]] static Result<T> read(Value&& v);
    [[nodiscard]] static Result<T> read(Content&& c);
    static void write(Writer& w, const T& v);
    // The record's keys and values inside an object the caller has begun (after a
    // tag, say).
    static void write_fields(Writer& w, const T& v);
    static Value to_value(const T& v);
    static void debug(std::string& out, const T& v);
    static std::string_view name();
};

template <class T>
requires is_record<T>
struct Codec<T> : RecordCodec<T> {
};

// ---- Writer views: writers that differ from the default in a few keys --------------

template <class V = detail::NoValue>
struct Override {
    std::string_view key;
    WriteRule rule;
    V equal = {};
};

// One key's rule in a writer view.
constexpr Override<> rule(std::string_view key, WriteRule r) { return {key, r, {}}; }
template <class V>
constexpr Override<V> skip_if_equal(std::string_view key, V value) {
    return {key, WriteRule::skip_if_equal, value};
}
template <class... O>
constexpr auto overrides(O... o) {
    return std::tuple<O...>{o...};
}

namespace detail {
// A record that a source file keeps to itself (a type without linkage outside it)
// need not use every reader and writer that its definition compiles; naming them
// here tells the compiler that they are meant to be there (no "defined but not used").
template <class T>
inline constexpr bool record_defined = false;
template <class T>
consteval bool mark_used() {
    (void)&RecordCodec<T>::read_into;
    (void)&RecordCodec<T>::read_at;
    (void)static_cast<Result<T> (*)(JsonReader&)>(&RecordCodec<T>::read);
    (void)static_cast<Result<T> (*)(Value &&)>(&RecordCodec<T>::read);
    (void)static_cast<Result<T> (*)(Content &&)>(&RecordCodec<T>::read);
    (void)&RecordCodec<T>::write;
    (void)&RecordCodec<T>::write_fields;
    (void)&RecordCodec<T>::to_value;
    (void)&RecordCodec<T>::debug;
    (void)&RecordCodec<T>::name;
    return true;
}
}  // namespace detail

// The default writer: every field by its table's rule.
struct DefaultWriter {
    static constexpr std::tuple<> overrides{};
};

}  // namespace oru::json

// In a header of the record's domain (global namespace).
#define ORU_JSON_DECLARE_RECORD(T)                        \
    template <>                                           \
    inline constexpr bool oru::json::is_record<T> = true; \
    extern template struct oru::json::RecordCodec<T>;

// In the domain's source file, after the record's table. The table must list every
// member of the struct (a member left out would silently never be read or written).
#define ORU_JSON_DEFINE_RECORD(T)                                                                       \
    static_assert(oru::json::detail::table_lists_every_member<T>(),                                     \
                  "the record table of " #T " leaves out a member of the struct (or lists one twice)"); \
    template struct oru::json::RecordCodec<T>;                                                          \
    template <>                                                                                         \
    inline constexpr bool oru::json::detail::record_defined<T> = oru::json::detail::mark_used<T>();
