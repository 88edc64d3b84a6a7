// oru-json: reads a JSON document from standard input as one of the codec's types and
// writes it back as compact JSON.
//
//   oru-json read TYPE [--from text|value|content]
//   oru-json types

#include "registry.hpp"

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::cerr << "usage: oru-json read TYPE [--from text|value|content]\n       oru-json types\n";
    return 2;
}

}  // namespace

// The exit code tells the outcomes apart: 0 for success, 1 for a document that cannot be read as
// the type, 2 for wrong arguments or an unknown type.
int main(int argc, char** argv) {
    using oru::codec::Source;
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "types" && argc == 2) {
        for (const auto& t : oru::codec::registered_types()) std::cout << t.name << '\n';
        return 0;
    }
    // With the program name counted, read TYPE gives 3 and the --from form gives 5; 4 is a flag
    // without its value. A types command with extra arguments also ends here.
    if (command != "read" || (argc != 3 && argc != 5)) return usage();
    Source from = Source::text;
    if (argc == 5) {
        const std::string_view flag = argv[3];
        const std::string_view source = argv[4];
        if (flag != "--from") return usage();
        if (source == "text") {
            from = Source::text;
        } else if (source == "value") {
            from = Source::value;
        } else if (source == "content") {
            from = Source::content;
        } else {
            return usage();
        }
    }
    // Looked up before standard input is read, so a wrong name fails without waiting for a
    // document.
    const auto* type = oru::codec::find_type(argv[2]);
    if (!type) {
        std::cerr << "oru-json: unknown type " << argv[2] << " (see oru-json types)\n";
        return 2;
    }
    const std::string document{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto result = type->read_and_write(document, from);
    if (!result) {
        // Goes to standard output, unlike the usage errors, so a caller finds either result of a
        // read in the same stream.
        std::cout << "error: " << result.error().text() << '\n';
        return 1;
    }
    std::cout << *result << '\n';
    return 0;
}
