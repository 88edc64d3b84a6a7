// GIF search from a fixed catalogue kept in the service itself: no outbound network.
// Categories, trending and search pages with opaque cursors, and the pictures served
// from here.

#include "extras.hpp"
#include "store.hpp"

#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"

#include <array>
#include <charconv>

namespace oru::chat {

namespace {

// Serves a GIF picker from a constant table of six topics with five numbered pictures each, built
// anew on each request. Trending and search both make a full list of catalogue entries, and page
// cuts a slice from it by the offset in the cursor; as the table never changes, the same request
// gives the same order and a cursor keeps its place. An entry's url leads back to the media route,
// which makes the picture from its name alone. The id form of query, dash and number ties the url,
// the colour lookup and local_gif together.
constexpr std::string_view provider = "oru-local";
// Without a limit the 30 trending entries come as three pages of 8 and one of 6.
constexpr std::uint32_t default_page = 8;
constexpr std::uint32_t max_page = 50;

struct Topic {
    std::string_view name;
    // Also the stem of ids and picture names ("cat" gives "cat-3"), so changing it changes the ids
    // local_gif can find.
    std::string_view query;
    std::string_view words;               // what a search finds it by
    std::array<unsigned char, 3> colour;  // its pictures' one colour
};
constexpr std::array<Topic, 6> topics = {{
    {"Cats", "cat", "cat kitten meow", {0xe8, 0x8a, 0x4c}},
    {"Dogs", "dog", "dog puppy woof", {0x5b, 0x8d, 0xef}},
    {"Happy", "happy", "happy smile joy yes", {0xf2, 0xc9, 0x4c}},
    {"Sad", "sad", "sad cry tears no", {0x6c, 0x7a, 0x9c}},
    {"Dance", "dance", "dance party music", {0xc0, 0x5b, 0xe0}},
    {"Wow", "wow", "wow surprise amazed", {0x3f, 0xbf, 0x8f}},
}};
// Numbers run from 1 to this, inclusive.
constexpr int per_topic = 5;

// The smallest GIF: one pixel of the first colour of its table, which starts at byte 13.
constexpr unsigned char pixel[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                   0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
constexpr std::size_t colour_at = 13;

// A picture of the catalogue ("cat-3.gif"): a pixel in its topic's colour, so that
// the pictures of one topic look alike and the topics apart.
std::string picture_of(std::string_view name) {
    // The length is given because the bytes hold zeros, at which a plain C string would end.
    std::string out(reinterpret_cast<const char*>(pixel), sizeof pixel);
    // The dash must follow the query directly: "cat-3.gif" takes the Cats colour, "category.gif"
    // matches no topic and keeps the table's own colour.
    for (const auto& t : topics)
        if (name.starts_with(t.query) && name.size() > t.query.size() && name[t.query.size()] == '-')
            for (std::size_t i = 0; i < 3; ++i) out[colour_at + i] = static_cast<char>(t.colour[i]);
    return out;
}

// The topic index is not checked and must be below topics.size(). Topic 0 with n 3 gives the id
// "cat-3" and the title "Cats 3".
model::Gif catalogue_gif(std::size_t topic, int n) {
    const auto& t = topics[topic];
    model::Gif g;
    g.provider = std::string(provider);
    g.id = std::string(t.query) + "-" + std::to_string(n);
    g.title = std::string(t.name) + " " + std::to_string(n);
    g.url = "/v1/gifs/media/" + g.id + ".gif";
    // Preview and full point at the same file and byte size; only the stated dimensions differ.
    g.preview = model::GifMedia{g.url, 160, 120, sizeof pixel, "image/gif"};
    g.full = model::GifMedia{g.url, 480, 360, sizeof pixel, "image/gif"};
    g.attribution = "Oru sample GIFs";
    return g;
}

// Trending: the topics' pictures interleaved; search: those whose topic words hold
// every word asked for.
std::vector<model::Gif> trending() {
    std::vector<model::Gif> out;
    // With the number as the outer loop the order is cat-1, dog-1 and so on to wow-1, then cat-2.
    for (int n = 1; n <= per_topic; ++n)
        for (std::size_t t = 0; t < topics.size(); ++t) out.push_back(catalogue_gif(t, n));
    return out;
}

std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::vector<model::Gif> search(const std::string& q) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so the loop needs no extra push after it.
    for (char ch : lower(q) + " ") {
        if (ch == ' ' || ch == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is cleared before the next word.
            word.clear();
        } else {
            word += ch;
        }
    }
    std::vector<model::Gif> out;
    for (std::size_t t = 0; t < topics.size(); ++t) {
        // Words match as substrings: "kit" finds Cats through "kitten", while "cat dog" finds
        // nothing, as no topic holds both.
        const std::string hay = std::string(topics[t].words) + " " + lower(std::string(topics[t].name));
        // A query of blanks alone matches nothing rather than everything.
        bool all = !words.empty();
        for (const auto& w : words) all = all && hay.find(w) != std::string::npos;
        if (all)
            for (int n = 1; n <= per_topic; ++n) out.push_back(catalogue_gif(t, n));
    }
    return out;
}

// A page of the list from the cursor ("g" and the offset, as the last page gave it).
Response page(const Request& req, const std::vector<model::Gif>& all) {
    std::uint64_t offset = 0;
    if (auto cursor = req.query_param("cursor")) {
        // The parse must reach the very end, so "g8x" is refused, as is a bare "g".
        const bool ok = cursor->size() > 1 && (*cursor)[0] == 'g' &&
                        std::from_chars(cursor->data() + 1, cursor->data() + cursor->size(), offset).ptr ==
                            cursor->data() + cursor->size();
        if (!ok) return bad_request("cursor", "unknown cursor");
    }
    std::uint64_t limit = default_page;
    if (auto text = req.query_param("limit")) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
        if (ec != std::errc{} || end != text->data() + text->size()) return bad_request("limit", "a number");
        // 0 becomes 1, as an empty page would hand out its own cursor again; 200 becomes 50.
        limit = std::clamp<std::uint64_t>(limit, 1, max_page);
    }
    model::GifPage p;
    for (auto i = offset; i < all.size() && p.gifs.size() < limit; ++i) p.gifs.push_back(all[i]);
    // Of 30 entries with a limit of 8, offset 16 gives "g24"; from 24 the sum is 32, so no cursor
    // marks the end.
    if (offset + limit < all.size()) p.next = "g" + std::to_string(offset + limit);
    return json_reply(json::to_text(p));
}

}  // namespace

bool local_gif_provider(std::string_view from) { return from == provider; }

// Compares against each id as catalogue_gif builds it, so "cat-6" and "cat-03" find nothing.
std::optional<model::Gif> local_gif(std::string_view from, std::string_view id) {
    if (from != provider) return std::nullopt;
    for (std::size_t t = 0; t < topics.size(); ++t)
        for (int n = 1; n <= per_topic; ++n)
            if (auto g = catalogue_gif(t, n); g.id == id) return g;
    return std::nullopt;
}

void add_gif_routes(Router& r) {
    r.add(
        "GET", "/v1/gifs",
        [](RouteCtx&) {
            return json_reply(json::to_text(model::GifStatus{true, std::string(provider)}));
        },
        true, BodyKind::none);
    r.add(
        "GET", "/v1/gifs/categories",
        [](RouteCtx&) {
            std::vector<model::GifCategory> out;
            for (std::size_t t = 0; t < topics.size(); ++t)
                out.push_back(
                    {std::string(topics[t].name), std::string(topics[t].query), catalogue_gif(t, 1).preview.url});
            return json_reply(list_json(out));
        },
        true, BodyKind::none);
    r.add(
        "GET", "/v1/gifs/trending", [](RouteCtx& c) { return page(c.req, trending()); }, true, BodyKind::none);
    r.add(
        "GET", "/v1/gifs/search",
        [](RouteCtx& c) {
            auto q = c.req.query_param("q");
            // A query of blanks passes here and gets an empty page from search.
            if (!q || q->empty()) return bad_request("q", "empty");
            return page(c.req, search(*q));
        },
        true, BodyKind::none);
    r.add(
        "GET", "/v1/gifs/media/{}",
        [](RouteCtx& c) {
            Response res;
            const std::string_view path = c.req.path;
            res.body = picture_of(path.substr(path.rfind('/') + 1));
            res.content_type = "image/gif";
            return res;
        },
        false, BodyKind::none);
}

}  // namespace oru::chat
