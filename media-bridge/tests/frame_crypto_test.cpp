#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/e2ee.hpp"
#include "../src/frame_crypto.hpp"
#include "rtc_base/ref_counted_object.h"

using namespace oru::media_bridge;
namespace c = oru::media_bridge::crypto;

namespace {

c::Bytes key() { return c::derive_key(c::Bytes{1, 2, 3}, c::Bytes{9}); }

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
        if (t.escaped) EXPECT_FALSE(has_start_code(sealed, t.prefix - 1));
        auto tail = c::read_tail(sealed);
        ASSERT_TRUE(tail.has_value());
        EXPECT_EQ(tail->key_index, 5u);
        auto back = c::decrypt_frame(sealed, *tail, key());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t.frame);
        // Another key, or any changed byte (prefix, body or tail), does not open.
        EXPECT_FALSE(c::decrypt_frame(sealed, *tail, c::derive_key(c::Bytes{1, 2, 4}, c::Bytes{9})).has_value());
        for (std::size_t at : {std::size_t{0}, sealed.size() / 2, sealed.size() - 2}) {
            auto tampered = sealed;
            tampered[at] ^= 0x01;
            auto tampered_tail = c::read_tail(tampered);
            if (tampered_tail) EXPECT_FALSE(c::decrypt_frame(tampered, *tampered_tail, key()).has_value()) << at;
        }
    }
}

TEST(FrameCrypto, EscapingRemovesEveryStartCodeAndComesBack) {
    const std::vector<c::Bytes> bodies = {
        {0, 0, 0}, {0, 0, 1}, {0, 0, 3, 0, 0, 2}, {0, 0}, {5, 0, 0, 4}, {0, 0, 3}, {},
    };
    for (int zeros : {0, 1, 2}) {
        for (const auto& body : bodies) {
            auto escaped = c::escape(body, zeros);
            c::Bytes with_prefix(static_cast<std::size_t>(zeros), 0);
            with_prefix.insert(with_prefix.end(), escaped.begin(), escaped.end());
            EXPECT_FALSE(has_start_code(with_prefix, 0)) << zeros;
            EXPECT_EQ(c::unescape(escaped, zeros), body) << zeros;
        }
    }
}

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
    explicit Marker(std::string mark) : mark_(std::move(mark)) {}
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        auto* f = static_cast<Frame*>(frame.get());
        const auto text = f->text() + mark_;
        f->SetData(rtc::ArrayView<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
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
    chain->RegisterTransformedFrameCallback(library);
    chain->Transform(std::make_unique<Frame>("frame"));
    EXPECT_EQ(library->got, std::vector<std::string>{"frame+cipher+trailer"});
    // Unregistered, nothing reaches the library, and the references the chain held are released.
    chain->UnregisterTransformedFrameCallback();
    chain->Transform(std::make_unique<Frame>("late"));
    EXPECT_EQ(library->got.size(), 1u);
    chain = nullptr;
    EXPECT_TRUE(first->HasOneRef());
    EXPECT_TRUE(second->HasOneRef());
    EXPECT_TRUE(library->HasOneRef());
}
