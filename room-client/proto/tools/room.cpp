// oru-room: the room protocol records from the command line.
//
//   oru-room decode TYPE   hexadecimal bytes on standard input -> the record's text form
//   oru-room encode TYPE   the record's JSON form on standard input -> hexadecimal bytes
//   oru-room types         the record types
//   oru-room join URL TOKEN [--v1]   joins a room (when built with the signalling client):
//                          JSON commands on standard input, the room's events as JSON lines
//   oru-room room URL TOKEN [--v1]   the same through the Room, with real media

#include "oru/room/proto/registry.hpp"

#include <cctype>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#ifdef ORU_ROOM_HOST
#include "oru/base/log.hpp"

int room_join_main(int argc, char** argv);
int room_host_main(int argc, char** argv);
#endif

namespace {

int usage() {
    std::cerr << "usage: oru-room decode TYPE < hex\n       oru-room encode TYPE < json\n       oru-room types\n"
#ifdef ORU_ROOM_HOST
                 "       oru-room join URL TOKEN [--v1]\n       oru-room room URL TOKEN [--v1]\n"
#endif
        ;
    return 2;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace proto = oru::room::proto;
#ifdef ORU_ROOM_HOST
    if (argc >= 2 && (std::string_view(argv[1]) == "join" || std::string_view(argv[1]) == "room")) {
        const int code = std::string_view(argv[1]) == "join" ? room_join_main(argc, argv) : room_host_main(argc, argv);
        // The counts of limited lines still held are written before the process ends.
        oru::base::shutdown_logging();
        return code;
    }
#endif
    if (argc == 2 && std::string_view(argv[1]) == "types") {
        for (const auto& t : proto::record_types()) std::cout << t.name << '\n';
        return 0;
    }
    if (argc != 3) return usage();
    const std::string_view command = argv[1];
    if (command != "decode" && command != "encode") return usage();
    const auto* type = proto::find_record_type(argv[2]);
    if (!type) {
        std::cerr << "oru-room: unknown type " << argv[2] << " (see oru-room types)\n";
        return 2;
    }
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (command == "decode") {
        proto::Bytes bytes;
        int high = -1;
        for (char c : input) {
            if (std::isspace(static_cast<unsigned char>(c))) continue;
            const int v = hex_value(c);
            if (v < 0) {
                std::cout << "error: not a hexadecimal digit: " << c << '\n';
                return 1;
            }
            if (high < 0) {
                high = v;
            } else {
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0) {
            std::cout << "error: odd number of hexadecimal digits\n";
            return 1;
        }
        const auto text = type->decode_to_text(bytes);
        if (!text) {
            std::cout << "error: " << text.error() << '\n';
            return 1;
        }
        std::cout << *text << '\n';
        return 0;
    }
    const auto bytes = type->encode_json(input);
    if (!bytes) {
        std::cout << "error: " << bytes.error() << '\n';
        return 1;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if (i) out += ' ';
        out += digits[(*bytes)[i] >> 4];
        out += digits[(*bytes)[i] & 15];
    }
    std::cout << out << '\n';
    return 0;
}
