#pragma once
// A library with a signalling thread of its own, where its calls run: called from any
// other thread, each call waits until that thread has run it, as the real library's
// calls do. park() keeps the thread busy until release() or the given bound, as a
// hostile peer's flood does. Connections, senders and receivers made by it, and its
// factory, share the one thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "idle_peer_connection.hpp"

namespace oru::webrtc_binding::testing {

class BusyThread {
public:
    BusyThread() : thread_([state = state_] { serve(*state); }) {}
    ~BusyThread() {
        release();
        if (on_thread()) {
            // The last holder let go inside a job on the thread itself (a job's
            // captures are its last): the thread cannot join itself, so its loop ends
            // after that job on its own, with the state its lambda holds.
            state_->stopping = true;
            thread_.detach();
            return;
        }
        post([state = state_] { state->stopping = true; });
        thread_.join();
    }

    void park(std::chrono::milliseconds bound) {
        post([state = state_, bound] {
            std::unique_lock lock(state->park_mutex);
            state->park_cv.wait_for(lock, bound, [&] { return state->released; });
        });
    }
    void release() {
        {
            std::lock_guard lock(state_->park_mutex);
            state_->released = true;
        }
        state_->park_cv.notify_all();
    }
    // Returns once every job handed over before has run and been let go of.
    void flush() const {
        call([] {});
    }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id id() const { return thread_.get_id(); }

    void post(std::move_only_function<void()> job) const {
        {
            std::lock_guard lock(state_->mutex);
            state_->jobs.push_back(std::move(job));
        }
        state_->cv.notify_one();
    }
    template <typename F>
    auto call(F f) const -> std::invoke_result_t<F&> {
        if (on_thread()) return f();
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    // What the thread works on, held by the thread too: the last holder of the
    // BusyThread may let it go from a job on the thread.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::move_only_function<void()>> jobs;
        bool stopping = false;  // the library's thread only
        std::mutex park_mutex;
        std::condition_variable park_cv;
        bool released = false;
    };

    static void serve(State& state) {
        while (!state.stopping) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(state.mutex);
                state.cv.wait(lock, [&] { return !state.jobs.empty(); });
                job = std::move(state.jobs.front());
                state.jobs.pop_front();
            }
            job();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// Work of others on the caller's executor while the library's thread is parked: a
// timer due shortly, which lets the thread go when it fires. How late it fired says
// whether the executor was held meanwhile.
class OthersTimer {
public:
    explicit OthersTimer(boost::asio::io_context& io) : timer_(io) {}

    void start(std::function<void()> on_fire) {
        timer_.expires_after(kAfter);
        timer_.async_wait([this, on_fire = std::move(on_fire), expiry = timer_.expiry()](boost::system::error_code) {
            late_ = std::chrono::steady_clock::now() - expiry;
            on_fire();
        });
    }
    // The timer fired less than 100 ms late: the executor was not held meanwhile.
    void expect_on_time(const char* what) const {
        ASSERT_TRUE(late_) << "the timer never fired";
        const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*late_).count();
        std::printf("[figure] %s: a timer due %lld ms into a busy spell of the library fired %lld ms late\n", what,
                    static_cast<long long>(kAfter.count()), static_cast<long long>(late_ms));
        EXPECT_LT(late_ms, 100);
    }

private:
    static constexpr std::chrono::milliseconds kAfter{20};
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::duration> late_;
};

// What the library was asked, and where: a call made off its thread is counted as such.
struct BusyCounts {
    std::atomic<int> closes{0};
    std::atomic<int> data_channels{0};
    std::atomic<int> tracks_added{0};
    std::atomic<int> transceivers_added{0};
    std::atomic<int> connections{0};
    std::atomic<int> parameters_read{0};
    std::atomic<int> parameters_set{0};
    std::atomic<int> receivers_listed{0};
    std::atomic<int> bitrates{0};
    std::atomic<int> mids_read{0};
    std::atomic<int> tracks_made{0};
    std::atomic<int> jitter_delays{0};
    std::atomic<int> off_thread{0};
};

class BusyTrack final : public bridge::MediaStreamTrack {
public:
    BusyTrack(std::shared_ptr<BusyThread> thread, std::string kind, std::string id)
        : thread_(std::move(thread)), kind_(std::move(kind)), id_(std::move(id)) {}
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    void set_volume(double) override {
        thread_->call([] {});
    }
    void add_audio_sink(std::shared_ptr<AudioSink>) override {}
    void remove_audio_sink(const AudioSink*) override {}
    void add_video_sink(std::shared_ptr<bridge::VideoSink>) override {}
    void remove_video_sink(const bridge::VideoSink*) override {}

private:
    std::shared_ptr<BusyThread> thread_;
    std::string kind_, id_;
};

// Parameters with one encoding (SSRC 1234), read and written on the library's thread.
class BusySender final : public bridge::RtpSender {
public:
    BusySender(std::shared_ptr<BusyThread> thread, std::shared_ptr<BusyCounts> counts)
        : thread_(std::move(thread)), counts_(std::move(counts)) {}
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return nullptr; }
    RtpParameters parameters() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] {
            ++counts_->parameters_read;
            return parameters_;
        });
    }
    [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const RtpParameters& parameters) override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        if (refusal) return std::unexpected(*refusal);
        thread_->call([&] {
            ++counts_->parameters_set;
            parameters_ = parameters;
        });
        return {};
    }
    void set_video_encoder_backend(VideoEncoderBackend) override {}
    // Set before use: every new set of parameters is refused with this failure.
    std::optional<bridge::Failure> refusal;
    // Read once the library's thread is idle.
    RtpParameters parameters_ = [] {
        RtpParameters p;
        p.encodings.emplace_back();
        p.encodings.back().ssrc = 1234;
        return p;
    }();

private:
    std::shared_ptr<BusyThread> thread_;
    std::shared_ptr<BusyCounts> counts_;
};

class BusyReceiver final : public bridge::RtpReceiver {
public:
    BusyReceiver(std::shared_ptr<BusyThread> thread, std::shared_ptr<BusyCounts> counts,
                 std::shared_ptr<bridge::MediaStreamTrack> track)
        : thread_(std::move(thread)), counts_(std::move(counts)), track_(std::move(track)) {}
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return track_; }
    RtpParameters parameters() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] {
            ++counts_->parameters_read;
            RtpParameters p;
            p.encodings.emplace_back();
            p.encodings.back().ssrc = 4321;
            return p;
        });
    }
    std::vector<std::shared_ptr<bridge::MediaStream>> streams() const override { return {}; }
    void set_jitter_buffer_minimum_delay(std::optional<double>) override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        thread_->call([this] { ++counts_->jitter_delays; });
    }

private:
    std::shared_ptr<BusyThread> thread_;
    std::shared_ptr<BusyCounts> counts_;
    std::shared_ptr<bridge::MediaStreamTrack> track_;
};

// A data channel of the busy library: its state and id are asked on the library's
// thread, as the library's own channel is (its label is not), where the bridge answers
// both from what was last reported: the stricter case, which shows any caller that
// asks them from its own thread. report() plays the library telling the channel's
// observer of a change, from its thread.
class BusyDataChannel final : public bridge::DataChannel {
public:
    BusyDataChannel(std::shared_ptr<BusyThread> thread, std::shared_ptr<BusyCounts> counts, std::string label,
                    std::int32_t id, std::uint32_t state)
        : thread_(std::move(thread)), counts_(std::move(counts)), label_(std::move(label)), id_(id), state_(state) {}
    void register_observer(std::shared_ptr<bridge::DataChannelObserver> observer) override {
        observer_ = std::move(observer);
    }
    bool send(std::span<const std::uint8_t>, bool) override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([] { return true; });
    }
    void post_to_library(std::move_only_function<void()> job) override { thread_->post(std::move(job)); }
    std::uint32_t state() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] { return state_; });
    }
    std::int32_t id() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] { return id_; });
    }
    std::string label() const override { return label_; }
    void report(std::uint32_t state, std::int32_t id) {
        thread_->call([&] {
            state_ = state;
            id_ = id;
            if (observer_) observer_->on_state_change(state, id);
        });
    }

private:
    std::shared_ptr<BusyThread> thread_;
    std::shared_ptr<BusyCounts> counts_;
    std::string label_;
    std::int32_t id_;      // the library's thread only
    std::uint32_t state_;  // the library's thread only
    std::shared_ptr<bridge::DataChannelObserver> observer_;
};

// A section of the busy library: its mid, sender and receiver are read on the library's
// thread, as the real library's transceiver proxy does; jobs handed to it run there.
class BusyTransceiver final : public bridge::RtpTransceiver {
public:
    BusyTransceiver(std::shared_ptr<BusyThread> thread, std::shared_ptr<BusyCounts> counts, std::string mid,
                    std::shared_ptr<bridge::RtpSender> sender = nullptr,
                    std::shared_ptr<bridge::RtpReceiver> receiver = nullptr)
        : thread_(std::move(thread)),
          counts_(std::move(counts)),
          mid_(std::move(mid)),
          sender_(std::move(sender)),
          receiver_(std::move(receiver)) {}
    std::uint32_t direction() const override { return 0; }
    [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] {
            ++counts_->mids_read;
            return mid_;
        });
    }
    // Asked on the library's thread too, as the real proxy does.
    std::shared_ptr<bridge::RtpSender> sender() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] { return sender_; });
    }
    std::shared_ptr<bridge::RtpReceiver> receiver() const override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        return thread_->call([this] { return receiver_; });
    }
    [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
        const std::vector<RtpCodecCapability>&) override {
        if (!thread_->on_thread()) ++counts_->off_thread;
        thread_->call([] {});
        return {};
    }
    void post_to_library(std::move_only_function<void()> job) override { thread_->post(std::move(job)); }

private:
    std::shared_ptr<BusyThread> thread_;
    std::shared_ptr<BusyCounts> counts_;
    std::string mid_;
    std::shared_ptr<bridge::RtpSender> sender_;
    std::shared_ptr<bridge::RtpReceiver> receiver_;
};

// A connection of the busy library. Descriptions are taken at once; its offers and
// answers are a fixed text; tracks it is given get a busy sender; its receivers are
// those a test put there.
class BusyConnection : public IdlePeerConnection {
public:
    explicit BusyConnection(std::shared_ptr<BusyThread> thread = std::make_shared<BusyThread>(),
                            std::shared_ptr<BusyCounts> counts = std::make_shared<BusyCounts>())
        : thread(std::move(thread)), counts(std::move(counts)) {}

    void post_to_library(std::move_only_function<void()> job) override { thread->post(std::move(job)); }

    // A connection that gives sections offers a session the parser takes (with no media
    // in it); the others a text it refuses.
    void create_offer(const RtcOfferAnswerOptions&, SdpDone done) override {
        done(std::make_unique<TextDescription>(
            gives_sections ? "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" : "v=0\r\n", 0));
    }
    void create_answer(const RtcOfferAnswerOptions&, SdpDone done) override {
        done(std::make_unique<TextDescription>("v=0\r\n", 2));
    }
    void close() override {
        counted([this] { ++counts->closes; });
    }
    // Asked on the library's thread: `stats_report` (set there) gives the text, else an
    // empty report.
    void get_stats(StatsDone done) override { done(stats_report ? stats_report() : std::string("[]")); }
    [[nodiscard]] std::expected<void, bridge::Failure> set_bitrate(const BridgeBitrateSettings&) override {
        counted([this] { ++counts->bitrates; });
        return {};
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::DataChannel>, bridge::Failure> create_data_channel(
        const std::string&, const DataChannelInit&) override {
        counted([this] { ++counts->data_channels; });
        return std::unexpected(refusal());
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpSender>, bridge::Failure> add_track(
        std::shared_ptr<bridge::MediaStreamTrack>, const std::vector<std::string>&) override {
        counted([this] { ++counts->tracks_added; });
        return std::make_shared<BusySender>(thread, counts);
    }
    // Refused unless `gives_sections`, so that no transceiver objects are needed where
    // what counts is where it ran; a section given has a busy sender, kept as the last.
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack>, const RtpTransceiverInit&) override {
        return counted([this]() -> std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> {
            ++counts->transceivers_added;
            if (!gives_sections) return std::unexpected(refusal());
            last_sender = std::make_shared<BusySender>(thread, counts);
            return std::make_shared<BusyTransceiver>(thread, counts, std::to_string(counts->transceivers_added - 1),
                                                     last_sender);
        });
    }
    std::vector<std::shared_ptr<bridge::RtpReceiver>> receivers() const override {
        return counted([this] {
            ++counts->receivers_listed;
            return receivers_;
        });
    }
    void add_receiver(std::shared_ptr<bridge::RtpReceiver> receiver) {
        thread->call([&] { receivers_.push_back(std::move(receiver)); });
    }

    std::shared_ptr<BusyThread> thread;
    std::shared_ptr<BusyCounts> counts;
    bool gives_sections = false;
    std::shared_ptr<BusySender> last_sender;    // the library's thread, or once it is idle
    std::function<std::string()> stats_report;  // the library's thread
    // Whom the library tells of the connection's events, from its thread; not kept
    // alive by the connection, as the real library's is not.
    std::weak_ptr<bridge::PeerConnectionObserver> observer;

protected:
    template <typename F>
    auto counted(F f) const -> std::invoke_result_t<F&> {
        if (!thread->on_thread()) ++counts->off_thread;
        return thread->call(std::move(f));
    }

private:
    std::vector<std::shared_ptr<bridge::RtpReceiver>> receivers_;  // the library's thread only
};

// The busy library's factory: its connections share its thread and counts; the last
// one made is kept for the test.
class BusyFactory final : public bridge::PeerConnectionFactory {
public:
    BusyFactory() = default;
    void post_to_library(std::move_only_function<void()> job) override { thread->post(std::move(job)); }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::PeerConnection>, bridge::Failure> create_peer_connection(
        const bridge::Configuration&, std::shared_ptr<bridge::PeerConnectionObserver> observer) override {
        if (!thread->on_thread()) ++counts->off_thread;
        return thread->call([this, &observer]() -> std::shared_ptr<bridge::PeerConnection> {
            ++counts->connections;
            last = std::make_shared<BusyConnection>(thread, counts);
            last->gives_sections = gives_sections;
            last->observer = observer;
            return last;
        });
    }
    // Tracks are made on the library's thread, as the real factory's proxy does.
    std::shared_ptr<bridge::MediaStreamTrack> create_audio_track(const std::string& label,
                                                                 std::shared_ptr<NativeAudioSource>) override {
        return made_track("audio", label);
    }
    std::shared_ptr<bridge::VideoTrackSource> create_video_source(std::int32_t, std::int32_t, bool) override {
        return nullptr;
    }
    std::shared_ptr<bridge::MediaStreamTrack> create_video_track(const std::string& label,
                                                                 std::shared_ptr<bridge::VideoTrackSource>) override {
        return made_track("video", label);
    }
    std::shared_ptr<AudioDevice> audio_device_controller() override { return nullptr; }
    RtpCapabilities sender_capabilities(MediaType) override { return {}; }
    std::unique_ptr<AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }

    std::shared_ptr<BusyThread> thread = std::make_shared<BusyThread>();
    std::shared_ptr<BusyCounts> counts = std::make_shared<BusyCounts>();
    bool gives_sections = false;           // for the connections made from then on
    std::shared_ptr<BusyConnection> last;  // the library's thread, or once it is idle

private:
    std::shared_ptr<bridge::MediaStreamTrack> made_track(const char* kind, const std::string& label) const {
        if (!thread->on_thread()) ++counts->off_thread;
        return thread->call([&]() -> std::shared_ptr<bridge::MediaStreamTrack> {
            ++counts->tracks_made;
            return std::make_shared<BusyTrack>(thread, kind, label);
        });
    }
};

}  // namespace oru::webrtc_binding::testing
