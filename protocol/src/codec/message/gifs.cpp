// Record tables of the GIF replies.

#include "oru/codec/message/gifs.hpp"

#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Maps GIF search pages, categories and the availability status to and from JSON through one table
// for each.
template <>
struct json::RecordTable<m::GifPage> {
    using R = m::GifPage;
    static constexpr std::string_view name = "GifPage";
    // A missing gifs key reads as the default, but the key is always written, even for an empty
    // page. A missing next reads as none.
    static constexpr auto fields =
        json::fields(field("gifs", &R::gifs).or_default(), field("next", &R::next).default_none().skip_if_none());
};

// previewUrl may be missing, yet a none is still written, unlike next and provider in the
// neighbouring tables.
template <>
struct json::RecordTable<m::GifCategory> {
    using R = m::GifCategory;
    static constexpr std::string_view name = "GifCategory";
    static constexpr auto fields = json::fields(field("name", &R::name), field("query", &R::query),
                                                field("previewUrl", &R::preview_url).default_none());
};

// available is required; provider is left out when there is none.
template <>
struct json::RecordTable<m::GifStatus> {
    using R = m::GifStatus;
    static constexpr std::string_view name = "GifStatus";
    static constexpr auto fields =
        json::fields(field("available", &R::available), field("provider", &R::provider).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::GifPage)
ORU_JSON_DEFINE_RECORD(oru::model::GifCategory)
ORU_JSON_DEFINE_RECORD(oru::model::GifStatus)
