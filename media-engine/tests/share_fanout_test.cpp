// A direct share's fan-out: each frame of the capture goes to every viewer's source as
// it is, one source per viewer session.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "oru/media_engine/video/screen_share.hpp"

namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;

namespace share_fanout_test {

// A viewer's source that keeps what it was handed.
class RecordingSource final : public wb::bridge::VideoTrackSource {
public:
    bool on_captured_frame(const wb::VideoFrame& frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        return true;
    }
    std::pair<std::int32_t, std::int32_t> video_resolution() const override { return {16, 16}; }
    std::vector<wb::VideoFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<wb::VideoFrame> frames_;
};

mv::VideoFrame frame(std::int64_t at, int rotation = 0) { return {wb::I420Buffer::create(16, 16), at, rotation}; }

TEST(ShareFanout, AShareWithoutViewersDropsItsFrames) {
    mv::ShareFanout fanout;
    auto early = frame(1);
    fanout.push(early);
    EXPECT_EQ(early.buffer.use_count(), 1) << "the fan-out kept a frame nobody watches";
    auto viewer = std::make_shared<RecordingSource>();
    fanout.add(7, viewer);
    fanout.push(frame(2));
    ASSERT_EQ(viewer->frames().size(), 1u);
    EXPECT_EQ(viewer->frames()[0].timestamp_us, 2) << "a frame from before the viewer came reached it";
}

TEST(ShareFanout, EveryViewerGetsTheSameFrame) {
    mv::ShareFanout fanout;
    std::vector<std::shared_ptr<RecordingSource>> viewers;
    for (std::uint64_t session : {3, 1, 2}) {
        viewers.push_back(std::make_shared<RecordingSource>());
        fanout.add(session, viewers.back());
    }
    EXPECT_EQ(fanout.size(), 3u);
    const auto pushed = frame(40, 90);
    fanout.push(pushed);
    for (const auto& viewer : viewers) {
        const auto got = viewer->frames();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].buffer, pushed.buffer) << "the picture was copied or swapped";
        EXPECT_EQ(got[0].timestamp_us, 40);
        EXPECT_EQ(got[0].rotation, 90);
    }
}

// A session offered again (a renegotiation) replaces its source: the old one gets
// nothing more, and removing the session stops the new one.
TEST(ShareFanout, ASecondAddForOneSessionKeepsTheSecondSource) {
    mv::ShareFanout fanout;
    auto first = std::make_shared<RecordingSource>();
    auto second = std::make_shared<RecordingSource>();
    auto other = std::make_shared<RecordingSource>();
    fanout.add(5, first);
    fanout.add(6, other);
    fanout.add(5, second);
    EXPECT_EQ(fanout.size(), 2u);
    fanout.push(frame(1));
    EXPECT_TRUE(first->frames().empty());
    EXPECT_EQ(second->frames().size(), 1u);
    fanout.remove(5);
    fanout.remove(99);  // never added: nothing happens
    fanout.push(frame(2));
    EXPECT_EQ(second->frames().size(), 1u);
    EXPECT_EQ(other->frames().size(), 2u);
    EXPECT_EQ(fanout.size(), 1u);
}

}  // namespace share_fanout_test
