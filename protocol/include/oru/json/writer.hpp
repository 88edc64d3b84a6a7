#pragma once

// Compact JSON text writer: no whitespace between tokens. Commas are placed by the
// writer itself, so callers only say what comes next.

#include <cstdint>
#include <string>
#include <string_view>

namespace oru::json {

class Writer {
public:
    explicit Writer(std::string& out) : out_(&out) {}

    void null() {
        prefix();
        out_->append("null");
    }
    void boolean(bool v) {
        prefix();
        out_->append(v ? "true" : "false");
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Shortest text that reads back as the same number; a non-finite number is null.
    void f64(double v);
    void f32(float v);
    void string(std::string_view v);
    // A string holding the decimal digits of v (identifiers, permission sets).
    void decimal_string(std::uint64_t v);
    // Text that is already JSON (a value's own text).
    void raw(std::string_view json) {
        prefix();
        out_->append(json);
    }

    void begin_object() {
        prefix();
        out_->push_back('{');
        need_comma_ = false;
    }
    void end_object() {
        out_->push_back('}');
        need_comma_ = true;
    }
    void begin_array() {
        prefix();
        out_->push_back('[');
        need_comma_ = false;
    }
    void end_array() {
        out_->push_back(']');
        need_comma_ = true;
    }
    // An object member's key; the member's value follows.
    void key(std::string_view k);

    std::string& out() { return *out_; }

private:
    void prefix() {
        if (need_comma_) out_->push_back(',');
        need_comma_ = true;
    }
    std::string* out_;
    bool need_comma_ = false;
};

// Appends the JSON string form of text (quotes included).
void append_escaped(std::string& out, std::string_view text);

}  // namespace oru::json
