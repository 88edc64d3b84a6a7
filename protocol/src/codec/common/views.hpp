#pragma once

// A record's codec under a writer view: reads as the record's own codec, writes with
// the view's overrides. For nested records whose holder writes them differently from
// their default writer. Only for the record sources, which include the impl.

#include "oru/json/record_impl.hpp"

namespace oru::codec::detail {

template <class T, class View>
struct ViewCodec {
    static const char* read_at(json::JsonReader& r, const char* p, T& out) {
        return json::read_value_at<json::Codec<T>>(r, p, out);
    }
    [[nodiscard]] static json::Result<T> read(json::JsonReader& r) { return json::read_in_hand<ViewCodec, T>(r); }
    [[nodiscard]] static json::Result<T> read(json::Value&& v) { return json::Codec<T>::read(std::move(v)); }
    [[nodiscard]] static json::Result<T> read(json::Content&& c) { return json::Codec<T>::read(std::move(c)); }
    static void write(json::Writer& w, const T& v) { json::write_record<T, View>(w, v); }
    static json::Value to_value(const T& v) { return json::record_to_value<T, View>(v); }
    static void debug(std::string& out, const T& v) { json::Codec<T>::debug(out, v); }
};

}  // namespace oru::codec::detail
