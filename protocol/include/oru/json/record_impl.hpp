#pragma once

// The generic readers and writers of records. Included only by the source files that
// hold record tables (and compile them with ORU_JSON_DEFINE_RECORD), so that every
// record is compiled once.

#include "oru/json/record.hpp"

#include <boost/pfr/core.hpp>

#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace oru::json::detail {

template <class T>
using table_fields_t = std::remove_cvref_t<decltype(RecordTable<T>::fields)>;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<table_fields_t<T>>;

template <class T, std::size_t I>
constexpr const auto& field_at() {
    return std::get<I>(RecordTable<T>::fields);
}

template <class T, std::size_t I, std::size_t J>
constexpr bool same_member() {
    using A = std::remove_cvref_t<decltype(field_at<T, I>().member)>;
    using B = std::remove_cvref_t<decltype(field_at<T, J>().member)>;
    if constexpr (std::is_same_v<A, B>) {
        return field_at<T, I>().member == field_at<T, J>().member;
    } else {
        return false;
    }
}

template <class T, std::size_t I>
constexpr bool listed_again_after() {
    return []<std::size_t... J>(std::index_sequence<J...>) {
        return (false || ... || (J > I && same_member<T, I, J>()));
    }
    (std::make_index_sequence<field_count<T>>{});
}

// Every member of the struct is in its table exactly once: as many fields as the
// struct has members (counted by Boost.PFR) and no member twice.
template <class T>
constexpr bool table_lists_every_member() {
    const bool twice = []<std::size_t... I>(std::index_sequence<I...>) {
        return (false || ... || listed_again_after<T, I>());
    }
    (std::make_index_sequence<field_count<T>>{});
    return !twice && boost::pfr::tuple_size_v<T> == field_count<T>;
}

struct KeyEntry {
    std::string_view text;
    std::size_t field;
};

template <class T>
constexpr std::size_t key_count() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + (field_at<T, I>().alias.empty() ? 1u : 2u));
    }
    (std::make_index_sequence<field_count<T>>{});
}

template <class T>
constexpr auto key_entries() {
    std::array<KeyEntry, key_count<T>()> keys{};
    std::size_t n = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((keys[n++] = KeyEntry{field_at<T, I>().key, I}), ...);
        ((field_at<T, I>().alias.empty() ? void() : void(keys[n++] = KeyEntry{field_at<T, I>().alias, I})), ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return keys;
}

template <std::size_t N>
constexpr bool keys_unique(const std::array<KeyEntry, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (keys[i].text == keys[j].text) return false;
        }
    }
    return true;
}

// A key's slot in a record's hash table: its length and three of its bytes.
constexpr std::size_t key_hash(std::string_view k) {
    if (k.empty()) return 0;
    return k.size() * 31u + static_cast<unsigned char>(k[0]) * 7u + static_cast<unsigned char>(k[k.size() / 2]) * 3u +
           static_cast<unsigned char>(k[k.size() - 1]);
}

// How many of the keys that follow the last one read are compared in place before a
// key is decoded and looked up (a failed comparison mostly stops at the length).
inline constexpr std::size_t keys_tried_in_place = 8;

// A key whose text in a document needs no decoding, so that its raw bytes can be
// compared in place.
constexpr bool plain_key(std::string_view k) {
    for (const char c : k) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
    }
    return true;
}

// A key and its closing quote as two little-endian words and their masks, so that a
// key of up to 15 bytes is matched in place with two loads and no branch on its length.
struct KeyWords {
    std::uint64_t word[2] = {0, 0};
    std::uint64_t mask[2] = {0, 0};
    std::uint8_t size = 0;  // bytes compared (key and quote); 0: compared byte by byte
};

constexpr KeyWords key_words(std::string_view k) {
    KeyWords w;
    if constexpr (std::endian::native != std::endian::little) return w;
    if (k.size() + 1 > 16 || !plain_key(k)) return w;
    for (std::size_t i = 0; i <= k.size(); ++i) {
        const auto b = static_cast<unsigned char>(i < k.size() ? k[i] : '"');
        w.word[i / 8] |= std::uint64_t{b} << (8 * (i % 8));
        w.mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
    }
    w.size = static_cast<std::uint8_t>(k.size() + 1);
    return w;
}

// At p, the first byte of a key's text: the position after the key's closing quote
// when the key is `key`, else nullptr. Sixteen bytes are read where the input has them.
[[gnu::always_inline]] inline const char* match_key(const JsonReader& r, const char* p, const KeyWords& w,
                                                    std::string_view key) {
    if (w.size != 0 && r.end() - p >= 16) [[likely]] {
        std::uint64_t a0, a1;
        std::memcpy(&a0, p, 8);
        std::memcpy(&a1, p + 8, 8);
        if ((((a0 ^ w.word[0]) & w.mask[0]) | ((a1 ^ w.word[1]) & w.mask[1])) != 0) return nullptr;
        return p + w.size;
    }
    return plain_key(key) ? r.plain_key_at(p, key) : nullptr;
}

template <class T>
struct Record {
    static constexpr std::size_t N = field_count<T>;
    static constexpr auto keys = key_entries<T>();
    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);
    static_assert(keys_unique(keys), "a key (or alias) appears twice in the record's table");
    static_assert(keys.size() < 0xFFFF, "too many keys for the record's key table");

    // Open addressing, at most half full: a lookup compares one or two keys.
    static constexpr std::size_t slot_count = std::bit_ceil(keys.size() * 2 < 4 ? std::size_t{4} : keys.size() * 2);
    static constexpr std::uint16_t empty_slot = 0xFFFF;
    static constexpr auto slots = [] {
        std::array<std::uint16_t, slot_count> table{};
        for (auto& slot : table) slot = empty_slot;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::size_t h = key_hash(keys[k].text) & (slot_count - 1);
            while (table[h] != empty_slot) h = (h + 1) & (slot_count - 1);
            table[h] = static_cast<std::uint16_t>(k);
        }
        return table;
    }();

    static std::size_t lookup(std::string_view k) {
        for (std::size_t h = key_hash(k) & (slot_count - 1);; h = (h + 1) & (slot_count - 1)) {
            const std::uint16_t slot = slots[h];
            if (slot == empty_slot) return unknown;
            const KeyEntry& e = keys[slot];
            if (e.text.size() == k.size() && same_bytes(e.text.data(), k.data(), k.size())) return e.field;
        }
    }
    // A record read as one variant of an enum names itself as that variant in errors
    // (its table's `expected`), so the reader's text matches what the peer expects.
    static const std::string& struct_text() {
        static const std::string text = [] {
            if constexpr (requires { RecordTable<T>::expected; })
                return std::string(RecordTable<T>::expected);
            else
                return "struct " + std::string(RecordTable<T>::name);
        }();
        return text;
    }
    static const std::string& length_text() {
        static const std::string text = struct_length_text(struct_text(), N);
        return text;
    }
};

// ---- Field reads --------------------------------------------------------------------

// The default of a field: the value given in the table, or else the member's value in
// a default-constructed record (so a record's own member initialisers are its defaults).
template <class F>
auto make_default(const F& f) {
    using M = typename F::member_type;
    using D = typename F::default_type;
    if constexpr (std::is_same_v<D, NoValue>) {
        static const typename F::owner_type proto{};
        return M(proto.*f.member);
    } else if constexpr (requires { f.def.value; }) {
        return M(f.def.value);
    } else {
        return M(f.def.make());
    }
}

// The member as the key's absence leaves it. false: the field is required.
template <class T, std::size_t I>
bool settle_absent(T& out) {
    constexpr const auto& f = field_at<T, I>();
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::kind == MemberKind::plain) {
        if (f.presence == Presence::required) return false;
        // A record starts default-constructed, so a member without a default of the
        // table's own already holds its default.
        if constexpr (!std::is_same_v<typename F::default_type, NoValue>) out.*f.member = make_default(f);
    } else if constexpr (F::kind == MemberKind::optional) {
        if (f.presence == Presence::required) return false;
        OptionalTraits<typename F::member_type>::reset(out.*f.member);
    } else {
        // A patch member of a default-constructed record is already unchanged.
        if (f.presence == Presence::required) return false;
    }
    return true;
}

template <MemberKind K, class M, class X>
void store(M& member, X&& value) {
    if constexpr (K == MemberKind::optional && std::is_same_v<std::remove_cvref_t<X>, M>) {
        member = std::forward<X>(value);  // a codec that reads the whole optional
    } else if constexpr (K == MemberKind::optional) {
        OptionalTraits<M>::set(member, std::forward<X>(value));
    } else if constexpr (K == MemberKind::patch) {
        member = M::set(std::forward<X>(value));
    } else {
        member = std::forward<X>(value);
    }
}

// A field given null: none, cleared or the default. false: null is the codec's to judge.
template <MemberKind K, bool NullGivesDefault, class M>
bool store_null(M& member, const M* def) {
    if constexpr (K == MemberKind::optional) {
        OptionalTraits<M>::reset(member);
        return true;
    } else if constexpr (K == MemberKind::patch) {
        member = M::cleared();
        return true;
    } else if constexpr (NullGivesDefault) {
        member = *def;
        return true;
    } else {
        return false;
    }
}

// A lenient field whose value did not convert.
template <MemberKind K, class M>
void store_dropped(M& member, const M* def) {
    if constexpr (K == MemberKind::optional) {
        OptionalTraits<M>::reset(member);
    } else if constexpr (K == MemberKind::patch) {
        member = M{};
    } else {
        member = *def;
    }
}

// Reading one field's value into its member. Keyed by the field's shape (the member's
// type, its codec and the two flags that change reading), not by record and field:
// the fields of one shape share one compiled body, whatever record holds them.
template <class M, class C, bool Lenient, bool NullGivesDefault>
struct ReadShape {
    static constexpr MemberKind kind = member_kind<M>();

    // From text, the position in hand: after the value, or nullptr with the fault in
    // the reader's slot.
    [[gnu::noinline]] static const char* text(JsonReader& r, const char* p, M& member, const M* def) {
        if constexpr (Lenient) {
            r.seek(p);
            auto tree = Value::read(r);
            if (!tree) return r.fail(std::move(tree.error()));
            auto x = C::read(std::move(*tree));
            if (x) {
                store<kind>(member, std::move(*x));
            } else {
                store_dropped<kind>(member, def);
            }
            return r.here();
        } else {
            if (r.peek_at(p) == 'n' && store_null<kind, NullGivesDefault>(member, def)) return r.null_at(p);
            using X = value_type_of<M>;
            if constexpr (kind == MemberKind::optional && CodecForWholeOptional<C, M> && !CodecFor<C, X>) {
                // The codec reads the whole optional (a value may also read as none).
                return read_value_at<C>(r, p, member);
            } else if constexpr (kind == MemberKind::plain) {
                // A plain member of a record being read is still as its default
                // construction left it: the value is read where it stays.
                return read_value_at<C>(r, p, member);
            } else if constexpr (kind == MemberKind::optional && requires { OptionalTraits<M>::emplace(member); }) {
                // So is an optional one (or a box), given a default-constructed value first.
                return read_value_at<C>(r, p, OptionalTraits<M>::emplace(member));
            } else {
                X x{};
                p = read_value_at<C>(r, p, x);
                if (p) [[likely]]
                    store<kind>(member, std::move(x));
                return p;
            }
        }
    }

    [[gnu::noinline]] static Result<void> value(M& member, const M* def, Value&& v) {
        if constexpr (Lenient) {
            auto x = C::read(std::move(v));
            if (x) {
                store<kind>(member, std::move(*x));
            } else {
                store_dropped<kind>(member, def);
            }
            return {};
        } else {
            if (v.is_null() && store_null<kind, NullGivesDefault>(member, def)) return {};
            auto x = C::read(std::move(v));
            if (!x) return std::unexpected(std::move(x.error()));
            store<kind>(member, std::move(*x));
            return {};
        }
    }

    [[gnu::noinline]] static Result<void> content(M& member, const M* def, Content&& c) {
        if constexpr (Lenient) {
            auto x = C::read(std::move(c).to_value());
            if (x) {
                store<kind>(member, std::move(*x));
            } else {
                store_dropped<kind>(member, def);
            }
            return {};
        } else {
            if (c.is_unit() && store_null<kind, NullGivesDefault>(member, def)) return {};
            auto x = C::read(std::move(c));
            if (!x) return std::unexpected(std::move(x.error()));
            store<kind>(member, std::move(*x));
            return {};
        }
    }
};

template <class T, std::size_t I>
using field_type_at = std::remove_cvref_t<decltype(field_at<T, I>())>;

template <class T, std::size_t I>
using read_shape_at = ReadShape<typename field_type_at<T, I>::member_type, typename field_type_at<T, I>::codec,
                                field_at<T, I>().lenient, field_at<T, I>().null_gives_default>;

// The default a plain field takes for null or a lenient value that did not convert,
// made once; no default is needed otherwise.
template <class T, std::size_t I>
const typename field_type_at<T, I>::member_type* default_of() {
    constexpr const auto& f = field_at<T, I>();
    using F = field_type_at<T, I>;
    if constexpr (F::kind == MemberKind::plain && (f.null_gives_default || f.lenient)) {
        static const typename F::member_type value = make_default(f);
        return &value;
    } else {
        return nullptr;
    }
}

// Field i of a record read from text: a direct call of its shape's reader with the
// member's address, chosen by a switch that the fold below compiles to.
template <class T, std::size_t... I>
[[gnu::always_inline]] inline const char* read_field_text(std::size_t i, JsonReader& r, const char* p, T& out,
                                                          std::index_sequence<I...>) {
    const char* q = nullptr;
    (void)((i == I && (q = read_shape_at<T, I>::text(r, p, out.*field_at<T, I>().member, default_of<T, I>()), true)) ||
           ...);
    return q;
}

template <class T, std::size_t I>
[[nodiscard]] Result<void> read_field_value(T& out, Value&& v) {
    return read_shape_at<T, I>::value(out.*field_at<T, I>().member, default_of<T, I>(), std::move(v));
}

template <class T, std::size_t I>
[[nodiscard]] Result<void> read_field_content(T& out, Content&& c) {
    return read_shape_at<T, I>::content(out.*field_at<T, I>().member, default_of<T, I>(), std::move(c));
}

template <class T>
struct Dispatch {
    static constexpr std::size_t N = field_count<T>;
    template <std::size_t... I>
    static constexpr auto value(std::index_sequence<I...>) {
        return std::array<Result<void> (*)(T&, Value &&), N>{&read_field_value<T, I>...};
    }
    template <std::size_t... I>
    static constexpr auto content(std::index_sequence<I...>) {
        return std::array<Result<void> (*)(T&, Content &&), N>{&read_field_content<T, I>...};
    }
    template <std::size_t... I>
    static constexpr auto absent(std::index_sequence<I...>) {
        return std::array<bool (*)(T&), N>{&settle_absent<T, I>...};
    }
    template <std::size_t... I>
    static constexpr auto tails(std::index_sequence<I...>) {
        return std::array<bool, N>{field_at<T, I>().tail...};
    }
    template <std::size_t... I>
    static constexpr auto main_keys(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{field_at<T, I>().key...};
    }
    template <std::size_t... I>
    static constexpr auto plain_keys(std::index_sequence<I...>) {
        return std::array<bool, N>{plain_key(field_at<T, I>().key)...};
    }
    template <std::size_t... I>
    static constexpr auto words_of_keys(std::index_sequence<I...>) {
        return std::array<KeyWords, N>{key_words(field_at<T, I>().key)...};
    }
    static constexpr auto read_value = value(std::make_index_sequence<N>{});
    static constexpr auto read_content = content(std::make_index_sequence<N>{});
    static constexpr auto settle = absent(std::make_index_sequence<N>{});
    static constexpr auto tail = tails(std::make_index_sequence<N>{});
    static constexpr auto key = main_keys(std::make_index_sequence<N>{});
    static constexpr auto plain = plain_keys(std::make_index_sequence<N>{});
    static constexpr auto words = words_of_keys(std::make_index_sequence<N>{});
};

// After the object: the first required field not seen, in declaration order, fails
// (the fields before it are settled, those after it are not).
template <class T, class MakeError>
[[nodiscard]] Result<void> settle_unseen(T& out, const std::bitset<field_count<T>>& seen, const MakeError& make_error) {
    std::size_t missing = field_count<T>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((seen[I] || settle_absent<T, I>(out) || (missing = I, false)) && ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    if (missing != field_count<T>) return std::unexpected(make_error(missing_field(Dispatch<T>::key[missing])));
    return {};
}

inline JsonError plain_error(std::string m) { return JsonError{std::move(m), 0, 0}; }

}  // namespace oru::json::detail

namespace oru::json {

template <class T>
[[nodiscard]] Result<T> RecordCodec<T>::read(JsonReader& r) {
    // One result object on every path, so that the record is built where the caller
    // receives it.
    return read_in_hand<RecordCodec<T>, T>(r);
}

template <class T>
[[nodiscard]] Result<void> RecordCodec<T>::read_into(T& out, JsonReader& r) {
    const char* p = read_at(r, r.here(), out);
    if (!p) [[unlikely]]
        return std::unexpected(r.take_fault());
    r.seek(p);
    return {};
}

namespace detail {

// The array form: the fields in table order, those the table lets the array end
// before may be left off.
template <class T>
[[gnu::noinline]] const char* read_record_array(JsonReader& r, const char* p, T& out) {
    using R = Record<T>;
    using D = Dispatch<T>;
    r.seek(p);
    auto cursor = r.begin_array();
    if (!cursor) return r.fail(std::move(cursor.error()));
    bool ended = false;
    for (std::size_t i = 0; i < R::N; ++i) {
        if (!ended) {
            auto more = cursor->next();
            if (!more) return r.fail(std::move(more.error()));
            ended = !*more;
        }
        if (!ended) {
            const char* q = read_field_text(i, r, r.here(), out, std::make_index_sequence<R::N>{});
            if (!q) return q;
            r.seek(q);
        } else if (!D::tail[i] || !D::settle[i](out)) {
            return r.fail(r.here(), invalid_length(i, R::length_text()));
        }
    }
    if (!ended) {
        if (auto c = cursor->close(); !c) return r.fail(std::move(c.error()));
    }
    return r.here();
}

template <class T>
[[gnu::noinline]] const char* settle_unseen_at(JsonReader& r, const char* p, T& out,
                                               const std::bitset<field_count<T>>& seen) {
    if (auto s = settle_unseen(out, seen, [&](std::string m) { return JsonError{std::move(m), 0, 0}; }); !s) {
        return r.fail(p, std::move(s.error().message));
    }
    return p;
}

}  // namespace detail

template <class T>
const char* RecordCodec<T>::read_at(JsonReader& r, const char* p, T& out) {
    using R = detail::Record<T>;
    using D = detail::Dispatch<T>;
    constexpr auto fields = std::make_index_sequence<R::N>{};
    const int c = r.peek_at(p);
    if (c != '{') [[unlikely]] {
        if (c == '[') return detail::read_record_array(r, p, out);
        if (c < 0) return r.fail_peek(p, "EOF while parsing a value");
        return r.invalid_type_at(p, R::struct_text());
    }
    p = r.enter_at(p);
    if (!p) [[unlikely]]
        return p;
    std::bitset<R::N> seen;
    // Writers put the fields in table order, leaving some out: the keys after the last
    // one read are tried first, in place; any other key is decoded and looked up.
    std::size_t expected = 0;
    int k = r.peek_at(p);
    if (k == '}') {
        r.leave();
        return detail::settle_unseen_at(r, p + 1, out, seen);
    }
    if (k < 0) [[unlikely]]
        return r.fail_peek(p, "EOF while parsing an object");
    for (;;) {
        if (k != '"') [[unlikely]]
            return r.fail_peek(p, "key must be a string");
        ++p;
        std::size_t i = R::unknown;
        for (std::size_t j = expected; j < R::N && j < expected + detail::keys_tried_in_place; ++j) {
            if (const char* q = detail::match_key(r, p, D::words[j], D::key[j])) {
                i = j;
                p = q;
                break;
            }
        }
        if (i == R::unknown) {
            std::string_view key;
            p = r.string_at(p, key);
            if (!p) [[unlikely]]
                return p;
            i = R::lookup(key);
        }
        if (i != R::unknown && seen[i]) [[unlikely]]
            return r.fail(p, duplicate_field(D::key[i]));
        const int colon = r.peek_at(p);
        if (colon != ':') [[unlikely]] {
            if (colon < 0) return r.fail_peek(p, "EOF while parsing an object");
            return r.fail_peek(p, "expected `:`");
        }
        ++p;
        if (i == R::unknown) {
            p = r.skip_at(p);
        } else {
            p = detail::read_field_text(i, r, p, out, fields);
            seen.set(i);
            expected = i + 1;
        }
        if (!p) [[unlikely]]
            return p;
        const int next = r.peek_at(p);
        if (next == ',') {
            ++p;
            k = r.peek_at(p);
            if (k == '"') [[likely]]
                continue;
            if (k == '}') return r.fail_peek(p, "trailing comma");
            if (k < 0) return r.fail_peek(p, "EOF while parsing a value");
            continue;  // "key must be a string"
        }
        if (next == '}') [[likely]]
            break;
        if (next < 0) return r.fail_peek(p, "EOF while parsing an object");
        return r.fail_peek(p, "expected `,` or `}`");
    }
    r.leave();
    ++p;  // the closing brace
    // Every field seen: nothing to settle.
    if (seen.all()) [[likely]]
        return p;
    return detail::settle_unseen_at(r, p, out, seen);
}

template <class T>
[[nodiscard]] Result<T> RecordCodec<T>::read(Value&& v) {
    using R = detail::Record<T>;
    using D = detail::Dispatch<T>;
    if (v.is_object()) {
        T out{};
        std::bitset<R::N> seen;
        for (auto& m : v.as_object()) {
            const std::size_t i = R::lookup(m.key);
            if (i == R::unknown) continue;
            if (seen[i]) return fail(duplicate_field(D::key[i]));
            if (auto x = D::read_value[i](out, std::move(m.value)); !x) return std::unexpected(std::move(x.error()));
            seen.set(i);
        }
        if (auto s = detail::settle_unseen(out, seen, detail::plain_error); !s) {
            return std::unexpected(std::move(s.error()));
        }
        return out;
    }
    if (v.is_array()) {
        auto& items = v.as_array();
        T out{};
        for (std::size_t i = 0; i < R::N; ++i) {
            if (i < items.size()) {
                if (auto x = D::read_value[i](out, std::move(items[i])); !x)
                    return std::unexpected(std::move(x.error()));
            } else if (!D::tail[i] || !D::settle[i](out)) {
                return fail(invalid_length(i, R::length_text()));
            }
        }
        if (items.size() > R::N) return fail(invalid_length(items.size(), "fewer elements in array"));
        return out;
    }
    return fail(invalid_type(v.describe(), R::struct_text()));
}

template <class T>
[[nodiscard]] Result<T> RecordCodec<T>::read(Content&& c) {
    using R = detail::Record<T>;
    using D = detail::Dispatch<T>;
    if (c.is_map()) {
        T out{};
        std::bitset<R::N> seen;
        for (auto& entry : c.as_map()) {
            const std::size_t i = R::lookup(entry.key.text());
            if (i == R::unknown) continue;
            if (seen[i]) return fail(duplicate_field(D::key[i]));
            if (auto x = D::read_content[i](out, std::move(entry.value)); !x) {
                return std::unexpected(std::move(x.error()));
            }
            seen.set(i);
        }
        if (auto s = detail::settle_unseen(out, seen, detail::plain_error); !s) {
            return std::unexpected(std::move(s.error()));
        }
        return out;
    }
    if (c.is_sequence()) {
        auto& items = c.as_sequence();
        T out{};
        for (std::size_t i = 0; i < R::N; ++i) {
            if (i < items.size()) {
                if (auto x = D::read_content[i](out, std::move(items[i])); !x) {
                    return std::unexpected(std::move(x.error()));
                }
            } else if (!D::tail[i] || !D::settle[i](out)) {
                return fail(invalid_length(i, R::length_text()));
            }
        }
        if (items.size() > R::N) {
            return fail(invalid_length(
                items.size(), std::to_string(R::N) + (R::N == 1 ? " element in sequence" : " elements in sequence")));
        }
        return out;
    }
    return fail(invalid_type(c.describe(), R::struct_text()));
}

// ---- Writers ------------------------------------------------------------------------

namespace detail {

template <class View, class T, std::size_t I>
constexpr std::size_t override_index() {
    return []<std::size_t... J>(std::index_sequence<J...>) {
        constexpr std::string_view key = field_at<T, I>().key;
        (void)key;
        std::size_t found = static_cast<std::size_t>(-1);
        ((std::get<J>(View::overrides).key == key ? (found = J, 0) : 0), ...);
        return found;
    }
    (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(View::overrides)>>>{});
}

template <class T>
constexpr bool has_key(std::string_view key) {
    for (const auto& e : Record<T>::keys) {
        if (e.text == key) return true;
    }
    return false;
}

template <class View, class T>
constexpr bool all_overrides_known() {
    return []<std::size_t... J>(std::index_sequence<J...>) {
        return (true && ... && has_key<T>(std::get<J>(View::overrides).key));
    }
    (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(View::overrides)>>>{});
}

// Whether the member is left out by the rule.
template <class M, class Eq>
bool left_out(WriteRule rule, const M& m, const Eq& equal) {
    constexpr MemberKind kind = member_kind<M>();
    if constexpr (kind == MemberKind::patch) {
        return m.is_unchanged();
    } else {
        switch (rule) {
            case WriteRule::never: return true;
            case WriteRule::skip_if_none:
                if constexpr (kind == MemberKind::optional) return !OptionalTraits<M>::has(m);
                return false;
            case WriteRule::skip_if_false:
                if constexpr (std::is_same_v<M, bool>) return !m;
                return false;
            case WriteRule::skip_if_empty:
                if constexpr (kind == MemberKind::optional) {
                    if (!OptionalTraits<M>::has(m)) return true;
                    if constexpr (requires { OptionalTraits<M>::get(m).empty(); })
                        return OptionalTraits<M>::get(m).empty();
                    return false;
                } else if constexpr (requires { m.empty(); }) {
                    return m.empty();
                } else {
                    return false;
                }
            case WriteRule::skip_if_equal:
                if constexpr (requires { m == equal; }) return m == equal;
                return false;
            case WriteRule::always:
            case WriteRule::null_if_none: return false;
        }
        return false;
    }
}

// Whether the writer `View` leaves field I of `v` out: its override's rule where it
// names one, else the table's rule.
template <class View, class T, std::size_t I>
bool field_left_out(const T& v) {
    constexpr const auto& f = field_at<T, I>();
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*f.member;
    constexpr std::size_t o = override_index<View, T, I>();
    if constexpr (o != static_cast<std::size_t>(-1)) {
        constexpr const auto& ov = std::get<o>(View::overrides);
        static_assert(rule_applies<typename F::member_type, std::remove_cvref_t<decltype(ov.equal)>>(ov.rule),
                      "a writer view gives a key a rule that cannot apply to its member");
        return left_out(ov.rule, m, ov.equal);
    } else {
        return left_out(f.write, m, f.equal);
    }
}

// Writing one member's value (after its key), keyed by the member's type and codec.
template <class M, class C>
struct WriteShape {
    static constexpr MemberKind kind = member_kind<M>();

    [[gnu::noinline]] static void write(Writer& w, const M& m) {
        if constexpr (kind == MemberKind::optional) {
            if (!OptionalTraits<M>::has(m)) return w.null();
            C::write(w, OptionalTraits<M>::get(m));
        } else if constexpr (kind == MemberKind::patch) {
            if (m.is_cleared()) return w.null();
            C::write(w, m.value());
        } else {
            C::write(w, m);
        }
    }

    [[gnu::noinline]] static Value to_value(const M& m) {
        if constexpr (kind == MemberKind::optional) {
            if (OptionalTraits<M>::has(m)) return C::to_value(OptionalTraits<M>::get(m));
            return Value();
        } else if constexpr (kind == MemberKind::patch) {
            if (m.is_set()) return C::to_value(m.value());
            return Value();
        } else {
            return C::to_value(m);
        }
    }

    [[gnu::noinline]] static void debug(std::string& out, const M& m) {
        if constexpr (kind == MemberKind::optional) {
            if (!OptionalTraits<M>::has(m)) {
                out += "None";
                return;
            }
            out += "Some(";
            C::debug(out, OptionalTraits<M>::get(m));
            out += ')';
        } else if constexpr (kind == MemberKind::patch) {
            if (m.is_unchanged()) {
                out += "Unchanged";
            } else if (m.is_cleared()) {
                out += "Cleared";
            } else {
                out += "Set(";
                C::debug(out, m.value());
                out += ')';
            }
        } else {
            C::debug(out, m);
        }
    }
};

template <class T, std::size_t I>
using write_shape_at = WriteShape<typename field_type_at<T, I>::member_type, typename field_type_at<T, I>::codec>;

template <class View, class T, std::size_t I>
void write_field(Writer& w, const T& v) {
    constexpr const auto& f = field_at<T, I>();
    if (field_left_out<View, T, I>(v)) return;
    w.key(f.key);
    write_shape_at<T, I>::write(w, v.*f.member);
}

template <class View, class T, std::size_t I>
void insert_field(Value& obj, const T& v) {
    constexpr const auto& f = field_at<T, I>();
    if (field_left_out<View, T, I>(v)) return;
    obj.insert(std::string(f.key), write_shape_at<T, I>::to_value(v.*f.member));
}

inline std::string snake_case(std::string_view key) {
    std::string out;
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

template <class T, std::size_t I>
void debug_field(std::string& out, const T& v) {
    constexpr const auto& f = field_at<T, I>();
    if constexpr (I > 0) out += ", ";
    if (f.debug_name.empty()) {
        out += snake_case(f.key);
    } else {
        out += f.debug_name;
    }
    out += ": ";
    write_shape_at<T, I>::debug(out, v.*f.member);
}

}  // namespace detail

// The record as compact JSON under a writer view.
template <class T, class View = DefaultWriter>
void write_record_fields(Writer& w, const T& v) {
    static_assert(detail::all_overrides_known<View, T>(), "a writer view names a key the record does not have");
    [&]<std::size_t... I>(std::index_sequence<I...>) { (detail::write_field<View, T, I>(w, v), ...); }
    (std::make_index_sequence<detail::field_count<T>>{});
}

template <class T, class View = DefaultWriter>
void write_record(Writer& w, const T& v) {
    w.begin_object();
    write_record_fields<T, View>(w, v);
    w.end_object();
}

template <class T, class View = DefaultWriter>
Value record_to_value(const T& v) {
    static_assert(detail::all_overrides_known<View, T>(), "a writer view names a key the record does not have");
    Value obj = Value::object();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (detail::insert_field<View, T, I>(obj, v), ...); }
    (std::make_index_sequence<detail::field_count<T>>{});
    return obj;
}

template <class T>
void RecordCodec<T>::write(Writer& w, const T& v) {
    write_record<T, DefaultWriter>(w, v);
}

template <class T>
void RecordCodec<T>::write_fields(Writer& w, const T& v) {
    write_record_fields<T, DefaultWriter>(w, v);
}

template <class T>
Value RecordCodec<T>::to_value(const T& v) {
    return record_to_value<T, DefaultWriter>(v);
}

template <class T>
std::string_view RecordCodec<T>::name() {
    return RecordTable<T>::name;
}

template <class T>
void RecordCodec<T>::debug(std::string& out, const T& v) {
    out += RecordTable<T>::name;
    out += " { ";
    [&]<std::size_t... I>(std::index_sequence<I...>) { (detail::debug_field<T, I>(out, v), ...); }
    (std::make_index_sequence<detail::field_count<T>>{});
    out += " }";
}

}  // namespace oru::json
