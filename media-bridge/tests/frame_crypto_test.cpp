/*
 * Checks frame and data-packet encryption from the byte level up. The first tests seal and open
 * plain byte vectors: layout, sealing, reading the tail and opening, for several codecs and for
 * damaged input. The next ones push simple frames through transformers, first two markers in a
 * chain, then a pair of cryptors whose output is collected as text. The last test drives the
 * data-packet cryptor and compares its error texts word for word. The transformer tests read the
 * collected result right after Transform returns, so they count on delivery within that call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/e2ee.hpp"
#include "../src/frame_crypto.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "rtc_base/ref_counted_object.h"

using namespace oru::media_bridge;
namespace c = oru::media_bridge::crypto;
namespace wb = oru::webrtc_binding;

namespace {

// Derived anew on each call, so the tests also rely on the same material and salt giving the same
// key. The wrong keys below change one byte of the material, {1, 2, 4}, and keep the salt.
c::Bytes key() { return c::derive_key(c::Bytes{1, 2, 3}, c::Bytes{9}); }

// Looks for two zeros followed by 0, 1 or 2, beginning at from. Two zeros and a 3 are allowed,
// since that is the escaped form. Writing the bound as i + 2 < size keeps inputs shorter than
// three bytes from underflowing.
bool has_start_code(c::ByteView data, std::size_t from) {
    for (std::size_t i = from; i + 2 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] <= 2) return true;
    return false;
}

}  // namespace

TEST(FrameCrypto, FramesRoundTripAndKeepTheirClearPrefix) {
    // An H.264 key frame: SPS, PPS, then an IDR slice whose body is full of zeros, which
    // sealed and escaped must show no start code.
    c::Bytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
    // The frame is now 3022 bytes. Its first 22 are the parameter sets, the last start code, the
    // slice's header byte 0x65 and the two bytes after it, and that is the clear prefix the table
    // expects.
    h264.resize(h264.size() + 3000, 0);
    c::Bytes vp8(500);
    for (std::size_t i = 0; i < vp8.size(); ++i) vp8[i] = static_cast<std::uint8_t>(i * 7);
    struct Case {
        const char* name;
        c::Codec codec;
        bool key_frame;
        c::Bytes frame;
        std::size_t prefix;
        bool escaped;
    };
    // The prefix is capped by the frame: a VP8 key frame keeps 10 bytes clear, but the three-byte
    // one keeps 3 and has nothing left to seal. It must still gain a tail and open again.
    const std::vector<Case> cases = {
        {"audio", c::Codec::Other, false, c::Bytes(80, 0x11), 0, false},
        {"vp8 key frame", c::Codec::Vp8, true, vp8, 10, false},
        {"vp8 delta frame", c::Codec::Vp8, false, vp8, 3, false},
        {"vp8 frame shorter than its prefix", c::Codec::Vp8, true, c::Bytes{1, 2, 3}, 3, false},
        {"h264 key frame", c::Codec::H264, true, h264, 22, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto layout = c::layout_for(t.codec, t.key_frame, t.frame);
        EXPECT_EQ(layout.clear_prefix, t.prefix);
        EXPECT_EQ(layout.escaped, t.escaped);
        const auto sealed = c::encrypt_frame(t.frame, layout, key(), 5);
        ASSERT_GT(sealed.size(), t.frame.size());
        EXPECT_TRUE(std::equal(t.frame.begin(), t.frame.begin() + t.prefix, sealed.begin()));
        if (t.escaped) {
            // Starts at the last clear byte, index 21, because the prefix before it holds the
            // frame's real start codes.
            EXPECT_FALSE(has_start_code(sealed, t.prefix - 1));
        }
        // The key index is read from the sealed bytes themselves, which is how a receiver learns
        // which key to use.
        auto tail = c::read_tail(sealed);
        ASSERT_TRUE(tail.has_value());
        EXPECT_EQ(tail->key_index, 5u);
        auto back = c::decrypt_frame(sealed, *tail, key());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t.frame);
        // Another key, or any changed byte (prefix, body or tail), does not open.
        EXPECT_FALSE(c::decrypt_frame(sealed, *tail, c::derive_key(c::Bytes{1, 2, 4}, c::Bytes{9})).has_value());
        // For the audio frame, which has no clear prefix, position 0 is already sealed body; for
        // the others it is a clear byte, so this also shows that the prefix is authenticated.
        for (std::size_t at : {std::size_t{0}, sealed.size() / 2, sealed.size() - 2}) {
            auto tampered = sealed;
            tampered[at] ^= 0x01;
            auto tampered_tail = c::read_tail(tampered);
            // A changed byte near the end can make the tail unreadable, which is a refusal as
            // well, so there is nothing more to check.
            if (tampered_tail) {
                EXPECT_FALSE(c::decrypt_frame(tampered, *tampered_tail, key()).has_value()) << at;
            }
        }
    }
}

namespace {

// An AV1 temporal unit: a temporal delimiter, a sequence header and a frame OBU, each
// with a size field (so the form that comes back is the form that went in).
c::Bytes av1_unit() {
    c::Bytes unit = {0x12, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x2A};  // TD, sequence header
    c::Bytes frame(300);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    unit.push_back(0x32);  // frame OBU, size field
    // The size 300 as LEB128, low seven bits first: 300 & 0x7F is 44, so 0xAC with the
    // continuation bit, then 300 >> 7 is 2. The payload starts at offset 11 and the whole unit is
    // 311 bytes.
    unit.push_back(static_cast<std::uint8_t>(0x80 | (frame.size() & 0x7F)));
    unit.push_back(static_cast<std::uint8_t>(frame.size() >> 7));
    unit.insert(unit.end(), frame.begin(), frame.end());
    return unit;
}

// What the network may make of a sealed unit: the temporal delimiter dropped and the
// last OBU's size field left off.
c::Bytes as_depacketized(const c::Bytes& sealed) {
    c::Bytes out(sealed.begin() + 2, sealed.end());  // the delimiter is two bytes
    // The crypto OBU is last: 0x2A, size 33, then its payload.
    const auto at = out.size() - 35;
    // EXPECT and not ASSERT, because the helper returns a value.
    EXPECT_EQ(out[at], 0x2A);
    // Clears bit 0x02, the flag that says a size field follows, so the size byte after it has to
    // go too. An OBU without a size runs to the end of the data, which works for the last one
    // alone.
    out[at] = 0x28;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    return out;
}

}  // namespace

TEST(FrameCrypto, Av1FramesStayOneObuSequenceWithTheirSequenceHeaderClear) {
    const auto unit = av1_unit();
    const auto layout = c::layout_for(c::Codec::Av1, true, unit);
    EXPECT_TRUE(layout.av1);
    const auto sealed = c::encrypt_frame(unit, layout, key(), 9);
    // The same OBUs in the same places, the sequence header unchanged, the frame's
    // payload sealed, and the crypto OBU last.
    ASSERT_EQ(sealed.size(), unit.size() + 35);
    // Eleven bytes stay clear: the delimiter (2), the sequence header with its header and size
    // (6), and the frame OBU's header and two size bytes (3). As the size bytes still say 300,
    // sealing must not change the payload's length.
    EXPECT_TRUE(std::equal(unit.begin(), unit.begin() + 11, sealed.begin()));
    EXPECT_FALSE(std::equal(unit.begin() + 11, unit.end(), sealed.begin() + 11));
    EXPECT_EQ(sealed[unit.size()], 0x2A);
    EXPECT_EQ(sealed[unit.size() + 1], 33);
    EXPECT_EQ(sealed[unit.size() + 2], 30);

    auto tail = c::read_tail(sealed);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->av1);
    EXPECT_EQ(tail->key_index, 9u);
    EXPECT_EQ(c::decrypt_frame(sealed, *tail, key()), unit);
    // Rewritten on the way, it still opens, to the unit without its delimiter.
    const auto received = as_depacketized(sealed);
    auto received_tail = c::read_tail(received);
    ASSERT_TRUE(received_tail);
    // That this opens shows that neither the delimiter nor the last OBU's size field is covered by
    // the authentication. Covering either would break frames that were rewritten like this.
    EXPECT_EQ(c::decrypt_frame(received, *received_tail, key()), c::Bytes(unit.begin() + 2, unit.end()));

    EXPECT_FALSE(c::decrypt_frame(sealed, *tail, c::derive_key(c::Bytes{1, 2, 4}, c::Bytes{9})));
    // A changed byte of the sequence header, of an OBU header, of the sealed payload or
    // of the tag does not open.
    for (std::size_t at : {std::size_t{5}, std::size_t{8}, std::size_t{100}, unit.size() + 4}) {
        auto tampered = sealed;
        // Offset 8 is the frame OBU's header. Flipping 0x08 turns 0x32 into 0x3A, another OBU type
        // with the size flag intact, while 0x01 would touch just the reserved bit.
        tampered[at] ^= at == 8 ? 0x08 : 0x01;
        auto t = c::read_tail(tampered);
        if (t) {
            EXPECT_FALSE(c::decrypt_frame(tampered, *t, key())) << at;
        }
    }
}

TEST(FrameCrypto, Av1FramesThatAreNoObuSequenceAreRefused) {
    const std::vector<c::Bytes> frames = {
        {0x92, 0x00},              // forbidden bit
        {0x0E},                    // extension cut off
        {0x0A, 0x85},              // size field cut off
        {0x0A, 0x05, 0x01, 0x02},  // size past the end
    };
    // Layout and sealing both run inside the EXPECT_THROW, so either of them may be the one that
    // refuses.
    for (const auto& f : frames)
        EXPECT_THROW((void)c::encrypt_frame(f, c::layout_for(c::Codec::Av1, false, f), key(), 1),
                     std::invalid_argument);
    // A frame sealed in another form does not open as AV1, and the other way round.
    const auto vp8 = c::encrypt_frame(c::Bytes(50, 7), c::layout_for(c::Codec::Vp8, true, c::Bytes(50, 7)), key(), 1);
    auto tail = c::read_tail(vp8);
    ASSERT_TRUE(tail);
    // Forces the AV1 path onto bytes sealed in the VP8 form. Opening has to answer with an empty
    // result here, where sealing a malformed unit throws: received bytes can be anything.
    tail->av1 = true;
    EXPECT_FALSE(c::decrypt_frame(vp8, *tail, key()));
}

TEST(FrameCrypto, EscapingRemovesEveryStartCodeAndComesBack) {
    // The bodies include {0, 0, 3}, where the escape byte occurs in the data itself and must not
    // be lost on the way back, {5, 0, 0, 4}, which holds no forbidden run, and an empty body.
    const std::vector<c::Bytes> bodies = {
        {0, 0, 0}, {0, 0, 1}, {0, 0, 3, 0, 0, 2}, {0, 0}, {5, 0, 0, 4}, {0, 0, 3}, {},
    };
    // zeros is how many zero bytes stand directly before the body. They count because a start code
    // can span the border: one zero in front of {0, 1} already makes one.
    for (int zeros : {0, 1, 2}) {
        for (const auto& body : bodies) {
            auto escaped = c::escape(body, zeros);
            // Puts those zeros back in front, so that the search also covers the border. unescape
            // has to be told the same count, as it sees the body alone.
            c::Bytes with_prefix(static_cast<std::size_t>(zeros), 0);
            with_prefix.insert(with_prefix.end(), escaped.begin(), escaped.end());
            EXPECT_FALSE(has_start_code(with_prefix, 0)) << zeros;
            EXPECT_EQ(c::unescape(escaped, zeros), body) << zeros;
        }
    }
}

// Sender and receiver take ratchet steps separately, so equal input must give equal output, and
// another salt another result. The last check keeps the step apart from derive_key, so the next
// material is not simply the key derived from the current one.
TEST(FrameCrypto, ARatchetStepIsNewMaterialUnderTheSalt) {
    const c::Bytes material = {1, 2, 3};
    EXPECT_NE(c::ratchet(material, c::Bytes{1}), material);
    EXPECT_NE(c::ratchet(material, c::Bytes{1}), c::ratchet(material, c::Bytes{2}));
    EXPECT_EQ(c::ratchet(material, c::Bytes{1}), c::ratchet(material, c::Bytes{1}));
    EXPECT_NE(c::ratchet(material, c::Bytes{1}), c::derive_key(material, c::Bytes{1}));
}

namespace {

// A frame that only carries bytes.
class Frame final : public webrtc::TransformableFrameInterface {
public:
    explicit Frame(std::string text) : data_(text.begin(), text.end()) {}
    rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
    // The view passed in must not point into data_ itself, since assigning a vector from its own
    // elements is undefined. Marker builds a separate string first.
    void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return 96; }
    uint32_t GetSsrc() const override { return 1; }
    uint32_t GetTimestamp() const override { return 2; }
    std::string text() const { return std::string(data_.begin(), data_.end()); }

private:
    std::vector<uint8_t> data_;
};

// Appends its mark to every frame and hands it to its registered callback.
class Marker : public webrtc::FrameTransformerInterface {
public:
    // Not final, like Collector below, because RefCountedObject derives from the class to add the
    // reference count.
    explicit Marker(std::string mark) : mark_(std::move(mark)) {}
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        // The cast is valid because the tests send nothing but Frame objects through here.
        auto* f = static_cast<Frame*>(frame.get());
        const auto text = f->text() + mark_;
        f->SetData(rtc::ArrayView<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        // Without a callback the frame is destroyed when the function returns, so it is dropped in
        // silence.
        if (callback_) callback_->OnTransformedFrame(std::move(frame));
    }
    void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> c) override {
        callback_ = std::move(c);
    }
    void UnregisterTransformedFrameCallback() override { callback_ = nullptr; }

private:
    std::string mark_;
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
};

class Collector : public webrtc::TransformedFrameCallback {
public:
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        // Keeps a copy of the text; the frame itself ends with this call.
        got.push_back(static_cast<Frame*>(frame.get())->text());
    }
    std::vector<std::string> got;
};

}  // namespace

TEST(ChainedTransformer, TheFirstTransformRunsFirstAndTheLibraryGetsWhatTheSecondHandsOn) {
    rtc::scoped_refptr<rtc::RefCountedObject<Marker>> first(new rtc::RefCountedObject<Marker>("+cipher"));
    rtc::scoped_refptr<rtc::RefCountedObject<Marker>> second(new rtc::RefCountedObject<Marker>("+trailer"));
    rtc::scoped_refptr<rtc::RefCountedObject<Collector>> library(new rtc::RefCountedObject<Collector>());
    auto chain = make_chain(first, second);
    // Registered on the chain, not on second: wiring the two transforms together is the chain's
    // work.
    chain->RegisterTransformedFrameCallback(library);
    chain->Transform(std::make_unique<Frame>("frame"));
    EXPECT_EQ(library->got, std::vector<std::string>{"frame+cipher+trailer"});
    // Unregistered, nothing reaches the library, and the references the chain held are released.
    chain->UnregisterTransformedFrameCallback();
    chain->Transform(std::make_unique<Frame>("late"));
    EXPECT_EQ(library->got.size(), 1u);
    chain = nullptr;
    // One reference each means that just the local variables are left, so the chain formed no
    // cycle that would keep the transforms alive.
    EXPECT_TRUE(first->HasOneRef());
    EXPECT_TRUE(second->HasOneRef());
    EXPECT_TRUE(library->HasOneRef());
}

namespace {

// One cryptor on each side of a fake frame path, with the states each reported.
struct CryptorPair {
    // The sender's key is set at index 0 and the receiver's at receive_index, so a value other
    // than 0 gives a receiver that lacks the key the frames name. The window goes into the options
    // of both providers.
    CryptorPair(std::vector<std::uint8_t> send_key, std::vector<std::uint8_t> receive_key, std::uint32_t window,
                std::uint32_t receive_index = 0) {
        install_bridge();  // the key provider ratchets through the installed engine
        wb::KeyProviderOptions options{false, {4, 2}, window, 16};
        send_keys = std::make_shared<wb::KeyProvider>(options);
        receive_keys = std::make_shared<wb::KeyProvider>(options);
        EXPECT_TRUE(send_keys->set_key("alice", 0, send_key));
        EXPECT_TRUE(receive_keys->set_key("alice", receive_index, receive_key));
        for (auto* o : {&send_observer, &receive_observer}) {
            auto* seen = o == &send_observer ? &send_states : &receive_states;
            (*o)->set_handler([seen](std::string, wb::FrameCryptionState s) { seen->push_back(s); });
        }
        sender = make_frame_cryptor("alice", true, false, send_keys, send_observer);
        receiver = make_frame_cryptor("alice", false, false, receive_keys, receive_observer);
        // Both cryptors are switched on explicitly and given a collector before the first frame,
        // so each test begins with a working path and then changes one thing.
        set_frame_cryptor_enabled(*sender, true);
        set_frame_cryptor_enabled(*receiver, true);
        sender->RegisterTransformedFrameCallback(sent);
        receiver->RegisterTransformedFrameCallback(received);
    }
    // The frame as the sender hands it on.
    std::string seal(const std::string& text) {
        sender->Transform(std::make_unique<Frame>(text));
        // Gives the newest frame collected, or an empty string while there is none.
        return sent->got.empty() ? std::string() : sent->got.back();
    }
    std::optional<std::string> open(const std::string& wire) {
        const auto before = received->got.size();
        receiver->Transform(std::make_unique<Frame>(wire));
        // Compares the count before and after, so a refused frame gives nullopt and not the text
        // of an earlier one.
        if (received->got.size() == before) return std::nullopt;
        return received->got.back();
    }
    std::shared_ptr<wb::KeyProvider> send_keys, receive_keys;
    std::shared_ptr<wb::FrameCryptorObserver> send_observer = std::make_shared<wb::FrameCryptorObserver>();
    std::shared_ptr<wb::FrameCryptorObserver> receive_observer = std::make_shared<wb::FrameCryptorObserver>();
    std::vector<wb::FrameCryptionState> send_states, receive_states;
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> sender, receiver;
    rtc::scoped_refptr<rtc::RefCountedObject<Collector>> sent{new rtc::RefCountedObject<Collector>()};
    rtc::scoped_refptr<rtc::RefCountedObject<Collector>> received{new rtc::RefCountedObject<Collector>()};
};

using S = wb::FrameCryptionState;
const std::vector<std::uint8_t> kA = {1, 1, 1, 1};
const std::vector<std::uint8_t> kB = {2, 2, 2, 2};

}  // namespace

TEST(FrameCryptorTransform, RoundTripsAndRefusesWrongKeysAndTamperedFrames) {
    CryptorPair same(kA, kA, 0);
    const auto wire = same.seal("an audio frame");
    EXPECT_NE(wire, "an audio frame");
    EXPECT_EQ(same.open(wire), "an audio frame");
    auto tampered = wire;
    tampered[3] ^= 0x20;
    EXPECT_EQ(same.open(tampered), std::nullopt);
    EXPECT_EQ(same.send_states, (std::vector{S::Ok}));
    // Opening the untouched frame comes first, which shows that the later refusal is due to the
    // changed byte.
    EXPECT_EQ(same.receive_states, (std::vector{S::Ok, S::DecryptionFailed}));

    // The window of 4 lets the receiver try ratcheted forms of its key, but none of them leads
    // from kB to kA. The failed search is reported as a single DecryptionFailed.
    CryptorPair other(kA, kB, 4);
    EXPECT_EQ(other.open(other.seal("frame")), std::nullopt);
    EXPECT_EQ(other.receive_states, (std::vector{S::DecryptionFailed}));

    // The receiver has the key only at another index.
    CryptorPair elsewhere(kA, kA, 0, 1);
    EXPECT_EQ(elsewhere.open(elsewhere.seal("frame")), std::nullopt);
    // MissingKey and not DecryptionFailed: the frame names index 0, where this receiver has no
    // key, so there is nothing to try.
    EXPECT_EQ(elsewhere.receive_states, (std::vector{S::MissingKey}));
}

TEST(FrameCryptorTransform, ARatchetedSenderIsFollowedWithinTheWindow) {
    // The sender goes two steps ahead, within a window of 3. The pair further down has a window of
    // 1, which the same two steps exceed.
    CryptorPair pair(kA, kA, 3);
    ASSERT_TRUE(pair.send_keys->ratchet_key("alice", 0).has_value());
    ASSERT_TRUE(pair.send_keys->ratchet_key("alice", 0).has_value());
    EXPECT_EQ(pair.open(pair.seal("first")), "first");
    EXPECT_EQ(pair.receive_states, (std::vector{S::KeyRatcheted}));
    // The receiver kept the ratcheted key: the next frame opens at once.
    EXPECT_EQ(pair.receive_keys->export_key("alice", 0), pair.send_keys->export_key("alice", 0));
    EXPECT_EQ(pair.open(pair.seal("second")), "second");
    // The second frame reports Ok and not KeyRatcheted, which shows that no second search was
    // needed.
    EXPECT_EQ(pair.receive_states, (std::vector{S::KeyRatcheted, S::Ok}));

    CryptorPair short_window(kA, kA, 1);
    ASSERT_TRUE(short_window.send_keys->ratchet_key("alice", 0).has_value());
    ASSERT_TRUE(short_window.send_keys->ratchet_key("alice", 0).has_value());
    EXPECT_EQ(short_window.open(short_window.seal("frame")), std::nullopt);
    EXPECT_EQ(short_window.receive_states, (std::vector{S::DecryptionFailed}));
}

TEST(FrameCryptorTransform, ServerFramesEndingInTheSifTrailerPassUntouched) {
    CryptorPair pair(kA, kA, 0);
    // The text is handed to the receiver without being sealed. Ending in the trailer it passes and
    // reports no state; with one letter changed it is treated as a sealed frame and fails.
    pair.receive_keys->set_sif_trailer({'S', 'I', 'F'});
    EXPECT_EQ(pair.open("server frame SIF"), "server frame SIF");
    EXPECT_EQ(pair.open("server frame SIX"), std::nullopt);
    EXPECT_EQ(pair.receive_states, (std::vector{S::DecryptionFailed}));
}

TEST(FrameCryptorTransform, SwitchedOffItHandsFramesOnAndWithoutACallbackItReportsInternalError) {
    CryptorPair pair(kA, kA, 0);
    set_frame_cryptor_enabled(*pair.sender, false);
    EXPECT_EQ(pair.seal("plain"), "plain");
    pair.receiver->UnregisterTransformedFrameCallback();
    EXPECT_EQ(pair.open("x"), std::nullopt);
    // The text "x" was not sealed, yet the state is InternalError and not DecryptionFailed: the
    // absent callback is noticed before the frame is judged.
    EXPECT_EQ(pair.receive_states, (std::vector{S::InternalError}));
}

TEST(DataPacketCryptor, RoundTripsWithAFreshIvAndNamesEachFailure) {
    install_bridge();
    auto keys = std::make_shared<wb::KeyProvider>(wb::KeyProviderOptions{false, {4, 2}, 2, 16});
    ASSERT_TRUE(keys->set_key("alice", 3, kA));
    auto cryptor = wb::DataPacketCryptor::create(wb::EncryptionAlgorithm::AesGcm, keys);
    ASSERT_TRUE(cryptor.has_value()) << cryptor.error();
    const std::vector<std::uint8_t> payload = {'h', 'i', '!', 0, 1};
    auto one = cryptor->encrypt("alice", 3, payload);
    // The same payload under the same key a second time: IV and ciphertext must both differ,
    // because AES-GCM loses its protection when an IV is reused with a key.
    auto two = cryptor->encrypt("alice", 3, payload);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->iv.size(), 12u);
    EXPECT_NE(one->iv, two->iv);
    EXPECT_NE(one->data, two->data);
    EXPECT_EQ(one->key_index, 3u);
    EXPECT_EQ(cryptor->decrypt("alice", *one), payload);
    // The index travels as one byte: only its low 8 bits choose the key.
    auto wide = *one;
    // 259 has the low byte 3, so the packet still finds alice's key at index 3.
    wide.key_index = 256 + 3;
    EXPECT_EQ(cryptor->decrypt("alice", wide), payload);
    // Sealing asked for a wide index uses and names the key of its low byte, which the
    // reader opens it by.
    auto sealed_wide = cryptor->encrypt("alice", 256 + 3, payload);
    ASSERT_TRUE(sealed_wide.has_value()) << sealed_wide.error();
    EXPECT_EQ(sealed_wide->key_index, 3u);
    EXPECT_EQ(cryptor->decrypt("alice", *sealed_wide), payload);

    struct Case {
        const char* name;
        wb::EncryptedDataPacket packet;
        std::string error;
    };
    auto tampered = *one;
    tampered.data[0] ^= 1;
    // The error texts are compared whole, so rewording a message breaks these cases. In the last
    // one index 300 is reduced to 300 - 256 = 44, and the message names the reduced index.
    const std::vector<Case> cases = {
        {"tampered", tampered,
         "Decryption failed: Failed to decrypt data packet: the packet does not open with the key"},
        {"short iv",
         {one->data, {1, 2, 3}, 3},
         "Decryption failed: Failed to decrypt data packet: the IV is 3 bytes, not 12"},
        {"no key",
         {one->data, one->iv, 4},
         "Decryption failed: Failed to decrypt data packet: no key for alice at index 4"},
        {"no key at the low byte of a wide index",
         {one->data, one->iv, 300},
         "Decryption failed: Failed to decrypt data packet: no key for alice at index 44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = cryptor->decrypt("alice", c.packet);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.error);
    }
    // Keys belong to a participant and an index together: index 3 is set for alice, which does not
    // help bob.
    auto no_key = cryptor->encrypt("bob", 3, payload);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), "Encryption failed: Failed to encrypt data packet: no key for bob at index 3");

    // A sender that ratcheted ahead within the window is still read, and the key follows.
    auto ahead = std::make_shared<wb::KeyProvider>(wb::KeyProviderOptions{false, {4, 2}, 0, 16});
    ASSERT_TRUE(ahead->set_key("alice", 3, kA));
    // One step ahead, within the window of 2 that the reading provider was given. The sending
    // provider needs no window of its own for this.
    ASSERT_TRUE(ahead->ratchet_key("alice", 3).has_value());
    auto sent = wb::DataPacketCryptor::create(wb::EncryptionAlgorithm::AesGcm, ahead)->encrypt("alice", 3, payload);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(cryptor->decrypt("alice", *sent), payload);
    // Reading the packet advanced the key in keys, which the checks above share, so this part
    // comes last.
    EXPECT_EQ(keys->export_key("alice", 3), ahead->export_key("alice", 3));
}
