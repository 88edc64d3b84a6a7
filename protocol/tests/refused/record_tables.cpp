// Record tables the framework must refuse when compiling: each case is compiled on its
// own (ORU_REFUSED_CASE) and must fail with the reason the case names. CTest runs them.

#include "oru/json/record_impl.hpp"

#include <optional>
#include <string>

namespace fixture {
struct Pair {
    int count = 0;
    std::string name;
    std::optional<int> limit;
};
}  // namespace fixture

ORU_JSON_DECLARE_RECORD(fixture::Pair)

template <>
struct oru::json::RecordTable<fixture::Pair> {
    static constexpr std::string_view name = "Pair";
#if ORU_REFUSED_CASE == 1  // a member left out of the table
    static constexpr auto fields =
        json::fields(json::field("count", &fixture::Pair::count), json::field("name", &fixture::Pair::name));
#elif ORU_REFUSED_CASE == 2  // skip_if_none on a member that is never none
    static constexpr auto fields =
        json::fields(json::field("count", &fixture::Pair::count).skip_if_none(),
                     json::field("name", &fixture::Pair::name), json::field("limit", &fixture::Pair::limit));
#elif ORU_REFUSED_CASE == 3  // skip_if_equal with a value the member cannot equal
    static constexpr auto fields = json::fields(json::field("count", &fixture::Pair::count),
                                                json::field("name", &fixture::Pair::name).skip_if_equal(0),
                                                json::field("limit", &fixture::Pair::limit));
#elif ORU_REFUSED_CASE == 4  // skip_if_empty on a member without emptiness
    static constexpr auto fields =
        json::fields(json::field("count", &fixture::Pair::count).skip_if_empty(),
                     json::field("name", &fixture::Pair::name), json::field("limit", &fixture::Pair::limit));
#elif ORU_REFUSED_CASE == 5  // a member listed twice (and so another left out)
    static constexpr auto fields =
        json::fields(json::field("count", &fixture::Pair::count), json::field("name", &fixture::Pair::name),
                     json::field("other", &fixture::Pair::name));
#else                        // the complete table, which compiles
    static constexpr auto fields =
        json::fields(json::field("count", &fixture::Pair::count), json::field("name", &fixture::Pair::name),
                     json::field("limit", &fixture::Pair::limit).skip_if_none());
#endif
};

ORU_JSON_DEFINE_RECORD(fixture::Pair)
