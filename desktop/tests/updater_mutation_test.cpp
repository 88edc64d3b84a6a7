// What an update server hands out, mutated: the release description reads or is refused
// with a reason, and a downloaded file or its signature changed anywhere the key signed
// is never taken, however the change reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../base/tests/mutation_support.hpp"
#include "oru/desktop/updater/minisign.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "release_signing.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;
using oru::test::to_base64;

namespace {

const std::string release_key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

// What the key signed, as a parsed signature holds it.
struct Signed {
    std::string signature, trusted, global;
    friend bool operator==(const Signed&, const Signed&) = default;
};
std::optional<Signed> signed_parts(std::string_view signature_base64) {
    auto parsed = parse_minisign_signature(signature_base64);
    if (!parsed) return std::nullopt;
    const auto text = [](const auto& a) { return std::string(a.begin(), a.end()); };
    return Signed{text(parsed->algorithm) + text(parsed->key_id) + text(parsed->signature), parsed->trusted_comment,
                  text(parsed->global_signature)};
}

struct Folder {
    fs::path path;
    Folder() {
        char tmpl[] = "/tmp/oru-update-mutation-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Folder() { fs::remove_all(path); }
};

TEST(UpdaterMutation, AChangedFileOrSignatureIsNeverTakenAndTheDescriptionReadsOrIsRefused) {
    const oru::test::SigningKey key(release_key_id);
    const std::string program = "#!/bin/sh\necho new program\n";
    const std::string trusted = "timestamp:1700000000\tfile:oru\tversion:2.0.0";
    const auto signature_text = key.signature_file(program, trusted);
    const auto signature = to_base64(signature_text);
    const auto original = signed_parts(signature);
    ASSERT_TRUE(original);
    Folder folder;
    const auto file = folder.path / "download";
    const auto write = [&](std::string_view bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    write(program);
    // The release as signed is taken: the mutations start from one that works.
    ASSERT_EQ(verify_release_file(file, signature, key.public_text(), "2.0.0"), "2.0.0");

    oru::test::Mutator mutate(4242);
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = program, sig = signature;
        switch (round % 3) {
            case 0: bytes = mutate.binary(bytes); break;
            case 1: sig = to_base64(mutate.text(signature_text)); break;
            default: sig = mutate.text(signature); break;
        }
        write(bytes);
        slowest.time([&] {
            auto verified = verify_release_file(file, sig, key.public_text(), "2.0.0");
            if (!verified) {
                EXPECT_FALSE(verified.error().empty());
                return;
            }
            ++taken;
            // Only the unsigned comment line may differ in what was taken.
            EXPECT_EQ(bytes, program);
            EXPECT_EQ(signed_parts(sig), original);
            EXPECT_EQ(*verified, "2.0.0");
        });
    }
    // Changes of the unsigned comment alone keep the release, so some are taken.
    EXPECT_GT(taken, 0);

    const std::string description =
        R"({"version":"2.0.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://u.example/oru-2.0.0",)"
        R"("signature":")" +
        signature + R"("}}})";
    // A mutated file or signature drives no large allocation (a length field read as
    // a size would show here).
    if (largest.bytes() >= 0) {
        EXPECT_LT(largest.bytes(), 1 << 20);
    }
    int read = 0;
    std::size_t longest = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto text = mutate.text(description, 2);
        longest = std::max(longest, text.size());
        slowest.time([&] {
            auto release = read_release(text, "linux-x86_64");
            if (!release) {
                EXPECT_FALSE(release.error().empty());
                return;
            }
            ++read;
            (void)compare_versions(release->version, "1.0.0");
        });
    }
    EXPECT_GT(read, 100);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(500));
    // The description is read into a value tree, whose elements take far more than
    // the bytes of a short number: a long array allocates in proportion to the text,
    // never beyond (the answer itself is capped at 1 MiB).
    if (largest.bytes() >= 0) {
        std::printf("[figure] largest allocation %lld bytes for descriptions of at most %zu bytes\n", largest.bytes(),
                    longest);
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), 256 * longest);
    }
}

// A file's hash is read in pieces: a file of several MiB is verified without anything
// of its size being allocated.
TEST(UpdaterMutation, AFileOfSeveralMebibytesIsVerifiedWithoutHoldingItWhole) {
    const oru::test::SigningKey key(release_key_id);
    const std::string program(4 << 20, 'p');
    const std::string trusted = "timestamp:1700000000\tfile:oru\tversion:2.0.0";
    const auto signature = to_base64(key.signature_file(program, trusted));
    Folder folder;
    const auto file = folder.path / "download";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << program;
    oru::test::LargestAllocation largest;
    EXPECT_EQ(verify_release_file(file, signature, key.public_text(), "2.0.0"), "2.0.0");
    if (largest.bytes() >= 0) {
        EXPECT_LT(largest.bytes(), 1 << 20);
    }
}

}  // namespace
