#pragma once

// The one recursive walk that builds a tree from JSON text, shared by the value tree
// and buffered content. A builder says how the tree keeps what the walk finds:
//
//   using Node, List, Members;             // a value, an array's items, an object's members
//   static Node null(), boolean(bool), number(const Number&);
//   static Node string(JsonReader&, std::string_view);      // the decoded text
//   static auto key(JsonReader&, std::string_view);          // a member's key, kept
//   static void add(Members&, key, Node&&);
//   static Node list(List&&), object(Members&&);

#include "oru/json/error.hpp"
#include "oru/json/reader.hpp"

#include <string_view>
#include <utility>

namespace oru::json::detail {

// Whether text handed out by the reader lies in its input (it needed no decoding and
// may be borrowed) rather than in the reader's scratch buffer.
inline bool in_input(const JsonReader& r, std::string_view s) {
    const auto in = r.input();
    return s.data() >= in.data() && s.data() + s.size() <= in.data() + in.size();
}

template <class B>
[[nodiscard]] Result<typename B::Node> read_tree(JsonReader& r) {
    const int c = r.peek();
    switch (c) {
        case -1: return std::unexpected(r.peek_error("EOF while parsing a value"));
        case 'n':
            if (auto n = r.consume_null(); !n) return std::unexpected(n.error());
            return B::null();
        case 't':
        case 'f': {
            auto b = r.read_bool_literal();
            if (!b) return std::unexpected(b.error());
            return B::boolean(*b);
        }
        case '"': {
            r.bump();
            auto s = r.parse_string_body();
            if (!s) return std::unexpected(s.error());
            return B::string(r, *s);
        }
        case '[': {
            auto cursor = r.begin_array();
            if (!cursor) return std::unexpected(cursor.error());
            typename B::List items;
            for (;;) {
                auto more = cursor->next();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read_tree<B>(r);
                if (!item) return std::unexpected(item.error());
                items.push_back(std::move(*item));
            }
            return B::list(std::move(items));
        }
        case '{': {
            auto cursor = r.begin_object();
            if (!cursor) return std::unexpected(cursor.error());
            typename B::Members members;
            for (;;) {
                auto key = cursor->next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                auto k = B::key(r, **key);
                if (auto colon = cursor->value(); !colon) return std::unexpected(colon.error());
                auto item = read_tree<B>(r);
                if (!item) return std::unexpected(item.error());
                B::add(members, std::move(k), std::move(*item));
            }
            return B::object(std::move(members));
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = r.parse_number_token();
                if (!n) return std::unexpected(n.error());
                return B::number(*n);
            }
            return std::unexpected(r.peek_error("expected value"));
    }
}

}  // namespace oru::json::detail
