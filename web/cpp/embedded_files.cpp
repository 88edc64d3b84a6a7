#include "oru/web/embedded_files.hpp"

#include <brotli/decode.h>

#include <unordered_map>

namespace oru::web {

const EmbeddedFile* find_embedded_file(std::string_view path) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const EmbeddedFile*> m;
        for (const auto& f : embedded_files()) m.emplace(f.path, &f);
        return m;
    }();
    auto it = index.find(path);
    return it == index.end() ? nullptr : it->second;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Decode into exactly the recorded size and require the stream to end
    // there: a stream longer or shorter than recorded counts as corrupt.
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    size_t in_left = file.compressed.size();
    auto* in = reinterpret_cast<const uint8_t*>(file.compressed.data());
    size_t out_left = out.size();
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    const auto result = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &dst, nullptr);
    BrotliDecoderDestroyInstance(st);
    const size_t decoded = out.size() - out_left;
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size || in_left != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace oru::web
