// The JSON form of the records, read by `oru-room encode`, from the same tables:
//   - a record is an object keyed by field names ("type", "final" without the r#);
//   - numbers are JSON numbers, enumerations a number or a value name, flags true or
//     false, texts strings, bytes an array of numbers 0 to 255;
//   - an optional field or sub-record is present when its key is there (null: absent);
//   - a repeated field is an array, a map an object (numeric keys as decimal strings);
//   - a oneof is an object with one key, the variant's name: {"value": {"UserPacket": {}}}.
// Also the registry of record types that the tool lists.

#include "oru/room/proto/registry.hpp"
#include "tables.hpp"

#include "oru/json/value.hpp"

#include <charconv>
#include <fmt/format.h>

// The binary codec and the text form of each record are compiled with its table
// (data_packet.cpp, signal.cpp); this unit compiles only the JSON reader.
namespace oru::room::proto {
#define X(R) ORU_ROOM_EXTERN(R)
ORU_ROOM_DATA_RECORDS(X)
ORU_ROOM_SIGNAL_RECORDS(X)
#undef X
}  // namespace oru::room::proto

namespace oru::room::proto::detail {
namespace {

using json::Value;

std::string_view key_name(std::string_view name) { return name.starts_with("r#") ? name.substr(2) : name; }

bool fail(std::string& err, std::string text) {
    err = std::move(text);
    return false;
}

bool read_integer(const Value& v, std::int64_t lo, std::uint64_t hi, std::uint64_t& out, std::string& err) {
    if (v.kind() == Value::Kind::u64) {
        if (v.as_u64() > hi) return fail(err, fmt::format("number {} out of range", v.as_u64()));
        out = v.as_u64();
        return true;
    }
    if (v.kind() == Value::Kind::i64) {
        if (v.as_i64() < lo) return fail(err, fmt::format("number {} out of range", v.as_i64()));
        out = static_cast<std::uint64_t>(v.as_i64());
        return true;
    }
    return fail(err, "expected an integer, found " + v.describe());
}

template <class K>
struct FromJson;

template <class K, class T, std::int64_t Lo, std::uint64_t Hi>
struct IntegerFromJson {
    static bool read(const Value& v, T& out, std::string& err) {
        std::uint64_t x;
        if (!read_integer(v, Lo, Hi, x, err)) return false;
        out = static_cast<T>(x);
        return true;
    }
};

template <>
struct FromJson<KInt32> : IntegerFromJson<KInt32, std::int32_t, INT32_MIN, INT32_MAX> {};
template <>
struct FromJson<KInt64> : IntegerFromJson<KInt64, std::int64_t, INT64_MIN, INT64_MAX> {};
template <>
struct FromJson<KUInt32> : IntegerFromJson<KUInt32, std::uint32_t, 0, UINT32_MAX> {};
template <>
struct FromJson<KUInt64> : IntegerFromJson<KUInt64, std::uint64_t, 0, UINT64_MAX> {};

template <const EnumDesc& E>
struct FromJson<KEnum<E>> {
    static bool read(const Value& v, std::int32_t& out, std::string& err) {
        if (v.is_string()) {
            for (const auto& e : E.entries) {
                if (e.name == v.as_string()) {
                    out = e.number;
                    return true;
                }
            }
            return fail(err, fmt::format("unknown {} value \"{}\"", E.name, v.as_string()));
        }
        return FromJson<KInt32>::read(v, out, err);
    }
};

template <>
struct FromJson<KBool> {
    static bool read(const Value& v, bool& out, std::string& err) {
        if (v.kind() != Value::Kind::boolean) return fail(err, "expected true or false, found " + v.describe());
        out = v.as_bool();
        return true;
    }
};

template <>
struct FromJson<KFloat> {
    static bool read(const Value& v, float& out, std::string& err) {
        switch (v.kind()) {
            case Value::Kind::u64: out = static_cast<float>(v.as_u64()); return true;
            case Value::Kind::i64: out = static_cast<float>(v.as_i64()); return true;
            case Value::Kind::f64: out = static_cast<float>(v.as_f64()); return true;
            default: return fail(err, "expected a number, found " + v.describe());
        }
    }
};

template <>
struct FromJson<KString> {
    static bool read(const Value& v, std::string& out, std::string& err) {
        if (!v.is_string()) return fail(err, "expected a string, found " + v.describe());
        out = v.as_string();
        return true;
    }
};

template <>
struct FromJson<KBytes> {
    static bool read(const Value& v, Bytes& out, std::string& err) {
        if (!v.is_array()) return fail(err, "expected an array of bytes, found " + v.describe());
        out.clear();
        for (const auto& e : v.as_array()) {
            std::uint64_t b;
            if (!read_integer(e, 0, 255, b, err)) return false;
            out.push_back(static_cast<std::uint8_t>(b));
        }
        return true;
    }
};

template <class R>
bool record_from_json(const Value& v, R& out, std::string& err);

template <class M>
struct FromJson<KMsg<M>> {
    static bool read(const Value& v, M& out, std::string& err) { return record_from_json(v, out, err); }
};

// Map keys arrive as strings.
template <class K>
bool key_from_json(const std::string& key, typename K::type& out, std::string& err) {
    if constexpr (std::is_same_v<K, KString>) {
        out = key;
        return true;
    } else {
        const auto res = std::from_chars(key.data(), key.data() + key.size(), out);
        if (res.ec != std::errc{} || res.ptr != key.data() + key.size())
            return fail(err, "bad map key \"" + key + "\"");
        return true;
    }
}

template <auto M, class K>
bool field_from_json(const Plain<M, K>&, record_of<M>& rec, const Value& v, std::string& err) {
    return FromJson<K>::read(v, rec.*M, err);
}

template <auto M, class K>
bool field_from_json(const Optional<M, K>&, record_of<M>& rec, const Value& v, std::string& err) {
    if (v.is_null()) {
        (rec.*M).reset();
        return true;
    }
    auto& slot = (rec.*M).emplace();
    return FromJson<K>::read(v, slot, err);
}

template <auto M, class K>
bool field_from_json(const Repeated<M, K>&, record_of<M>& rec, const Value& v, std::string& err) {
    if (!v.is_array()) return fail(err, "expected an array, found " + v.describe());
    auto& list = rec.*M;
    list.clear();
    for (const auto& e : v.as_array()) {
        typename K::type item{};
        if (!FromJson<K>::read(e, item, err)) return false;
        list.push_back(std::move(item));
    }
    return true;
}

template <auto M, class KK, class KV>
bool field_from_json(const Map<M, KK, KV>&, record_of<M>& rec, const Value& v, std::string& err) {
    if (!v.is_object()) return fail(err, "expected an object, found " + v.describe());
    auto& map = rec.*M;
    map.clear();
    for (const auto& member : v.as_object()) {
        typename KK::type key{};
        typename KV::type value{};
        if (!key_from_json<KK>(member.key, key, err) || !FromJson<KV>::read(member.value, value, err)) return false;
        map.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
}

template <auto M, class... A>
bool field_from_json(const Oneof<M, A...>& f, record_of<M>& rec, const Value& v, std::string& err) {
    auto& var = rec.*M;
    if (v.is_null()) {
        var.template emplace<0>();
        return true;
    }
    if (!v.is_object() || v.as_object().size() != 1) return fail(err, "expected an object with one variant name");
    const auto& member = v.as_object().front();
    bool found = false;
    bool ok = true;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        (void)((std::get<J>(f.alts).name == member.key
                    ? (found = true,
                       ok = FromJson<typename std::tuple_element_t<J, std::tuple<A...>>::kind>::read(
                           member.value, var.template emplace<J + 1>(), err),
                       true)
                    : false) ||
               ...);
    }
    (std::index_sequence_for<A...>{});
    if (!found) return fail(err, "unknown variant \"" + member.key + "\"");
    return ok;
}

template <class R>
bool record_from_json(const Value& v, R& out, std::string& err) {
    if (!v.is_object()) return fail(err, fmt::format("expected a {} object, found {}", Schema<R>::name, v.describe()));
    for (const auto& member : v.as_object()) {
        bool known = false;
        bool ok = true;
        std::apply(
            [&](const auto&... f) {
                (void)((key_name(f.name) == member.key
                            ? (known = true, ok = field_from_json(f, out, member.value, err), true)
                            : false) ||
                       ...);
            },
            Schema<R>::fields);
        if (!known) return fail(err, fmt::format("unknown field `{}` of {}", member.key, Schema<R>::name));
        if (!ok) {
            err = fmt::format("{}.{}: {}", Schema<R>::name, member.key, err);
            return false;
        }
    }
    return true;
}

template <class R>
RecordType make_type() {
    return RecordType{
        Schema<R>::name,
        [](std::span<const std::uint8_t> bytes) -> std::expected<std::string, std::string> {
            auto r = decode<R>(bytes);
            if (!r) return std::unexpected(r.error().text());
            return text_form(*r);
        },
        [](std::string_view json_text) -> std::expected<Bytes, std::string> {
            auto v = Value::parse(json_text);
            if (!v) return std::unexpected(v.error().text());
            R rec{};
            std::string err;
            if (!record_from_json(*v, rec, err)) return std::unexpected(err);
            return encode(rec);
        },
    };
}

}  // namespace
}  // namespace oru::room::proto::detail

namespace oru::room::proto {

std::span<const RecordType> record_types() {
    static const std::vector<RecordType> types = [] {
        std::vector<RecordType> t;
#define X(R) t.push_back(detail::make_type<R>());
        ORU_ROOM_DATA_RECORDS(X)
        ORU_ROOM_SIGNAL_RECORDS(X)
#undef X
        return t;
    }();
    return types;
}

const RecordType* find_record_type(std::string_view name) {
    for (const auto& t : record_types()) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace oru::room::proto
