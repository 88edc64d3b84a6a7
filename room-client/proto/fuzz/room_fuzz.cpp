// libFuzzer target of the room protocol decoders (run by hand, not part of the tests).
// Arbitrary bytes as each envelope and a few records: nothing may crash, hang or grow
// without bound, and what decodes must hold together:
//   - the record's bytes decode again, to bytes that are the same (encoding is stable);
//   - the text form can be written.

#include "oru/room/proto/codec.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

namespace proto = oru::room::proto;

void check(bool ok, const char* what, const std::uint8_t* data, std::size_t size) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s (input of %zu bytes)\n", what, size);
    (void)data;
    std::abort();
}

template <class R>
void round_trip(const std::uint8_t* data, std::size_t size) {
    const auto first = proto::decode<R>(std::span(data, size));
    if (!first) {
        check(!first.error().text().empty(), "an error has a text", data, size);
        return;
    }
    const proto::Bytes bytes = proto::encode(*first);
    check(bytes.size() == proto::encoded_len(*first), "the length matches the bytes", data, size);
    const auto second = proto::decode<R>(bytes);
    check(second.has_value(), "what we write decodes", data, size);
    check(proto::encode(*second) == bytes, "encoding is stable", data, size);
    check(!proto::text_form(*second).empty(), "the text form is written", data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    round_trip<proto::DataPacket>(data, size);
    round_trip<proto::EncryptedPacketPayload>(data, size);
    round_trip<proto::SignalResponse>(data, size);
    round_trip<proto::SignalRequest>(data, size);
    round_trip<proto::SyncState>(data, size);
    return 0;
}
