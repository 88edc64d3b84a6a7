// A record that one source file keeps to itself (a type in an anonymous namespace),
// of which the file uses only the text reader: it must compile without "defined but
// not used" warnings for the readers and writers it never calls. CTest compiles it
// with -Werror.

#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"

#include <string>

namespace {

struct Note {
    std::string text;
    std::uint32_t pinned = 0;
};

}  // namespace

template <>
struct oru::json::RecordTable<Note> {
    static constexpr std::string_view name = "Note";
    static constexpr auto fields = oru::json::fields(oru::json::field("text", &Note::text),
                                                     oru::json::field("pinned", &Note::pinned).or_default());
};

ORU_JSON_DECLARE_RECORD(Note)
ORU_JSON_DEFINE_RECORD(Note)

std::size_t note_length(std::string_view text) {
    auto note = oru::json::from_text<Note>(text);
    return note ? note->text.size() : 0;
}
