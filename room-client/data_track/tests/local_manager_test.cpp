#include "oru/room/data_track/local.hpp"

#include "oru/base/log_limit.hpp"

#include "async_support.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace oru::room::data_track {
namespace {

namespace asio = boost::asio;
namespace out = local_output;

// Results without a default value go through an optional: futures need one.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

DataTrackInfo accepted(std::uint16_t handle, std::string sid, std::string name = "track") {
    return DataTrackInfo{SidCell(std::move(sid)), Handle{handle}, std::move(name), false, nullptr, std::nullopt};
}

struct LocalFixture {
    asio::io_context ioc;
    std::optional<LocalManagerInput> input;
    std::optional<QueueReceiver<LocalDataTrackOutput>> outputs;
    std::future<void> task;

    explicit LocalFixture(std::shared_ptr<EncryptionProvider> encryption = nullptr) {
        auto parts = data_track_local_manager_new(std::move(encryption));
        input.emplace(std::move(parts.input));
        outputs.emplace(std::move(parts.outputs));
        task = test::start(ioc, data_track_local_manager_run(std::move(parts.manager)));
    }
    // The manager and its track tasks end before the context goes.
    ~LocalFixture() {
        input.reset();
        try {
            if (task.valid()) test::drive(ioc, task);
        } catch (...) {}
    }

    void send(LocalDataTrackInput event) { ASSERT_TRUE(data_track_manager_input(*input, std::move(event))); }

    LocalDataTrackOutput next() {
        auto got = test::run(ioc, outputs->receive());
        if (!got) throw std::runtime_error("the outputs ended");
        return std::move(*got);
    }
    // Nothing further comes out once the manager has handled what it has.
    bool quiet() {
        test::settle(ioc);
        return outputs->size() == 0;
    }

    // Starts a publish and returns the reply slot's receiver.
    base::OneshotReceiver<PublishResult> request(std::string name, DataTrackOptions options = {}) {
        auto [tx, rx] = base::make_oneshot<PublishResult>();
        options.name = std::move(name);
        send(local_input::PublishRequest{std::move(options), std::move(tx)});
        return std::move(rx);
    }
    PublishResult reply(base::OneshotReceiver<PublishResult>& rx) {
        auto got = test::run(ioc, optional_of(rx.receive()));
        if (!got || !*got) throw std::runtime_error("no reply");
        return std::move(**got);
    }

    // A published track: request, the server's acceptance, the handle.
    LocalDataTrack publish(std::string name, std::string sid) {
        auto rx = request(name);
        auto request_out = std::get<out::SfuPublishRequest>(next());
        auto info = accepted(request_out.fields.handle.value, std::move(sid), std::move(name));
        info.uses_e2ee = request_out.fields.uses_e2ee;
        send(SfuPublishResponse{request_out.fields.handle, std::move(info)});
        auto track = reply(rx);
        if (!track) throw std::runtime_error("publish refused");
        return std::move(*track);
    }
};

DataTrackFrame frame(std::vector<std::uint8_t> bytes, std::optional<std::uint64_t> timestamp = std::nullopt) {
    return DataTrackFrame{SharedBytes(std::move(bytes)), timestamp};
}

TEST(LocalDataTrackManager, PublishesUnderFreshHandlesAndSendsFramesAsPackets) {
    LocalFixture f;
    auto first = f.request("first");
    auto request = std::get<out::SfuPublishRequest>(f.next());
    EXPECT_EQ(request.fields.handle, Handle{1});
    EXPECT_EQ(request.fields.name, "first");
    EXPECT_FALSE(request.fields.uses_e2ee);
    auto second = f.request("second");
    EXPECT_EQ(std::get<out::SfuPublishRequest>(f.next()).fields.handle, Handle{2});

    // The server refuses the second and accepts the first.
    f.send(SfuPublishResponse{Handle{2}, PublishError{PublishError::Kind::duplicate_name, {}, {}}});
    auto refused = f.reply(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PublishError::Kind::duplicate_name);
    f.send(SfuPublishResponse{Handle{1}, accepted(1, "DTR_one", "first")});
    auto track = f.reply(first);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->info().sid.get().text, "DTR_one");

    // A frame with a timestamp leaves as packets of the track's handle.
    ASSERT_TRUE(track->try_push(frame({1, 2, 3, 4}, 77)));
    auto packets = std::get<out::PacketsAvailable>(f.next()).packets;
    ASSERT_EQ(packets.size(), 1u);
    auto parsed = data_track_parse_packet(SharedBytes(packets[0]));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.track_handle, Handle{1});
    EXPECT_EQ(parsed->header.extensions.user_timestamp, std::optional<std::uint64_t>(77));
    EXPECT_EQ(parsed->payload.to_vector(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // An empty frame still makes one event, with no packets.
    ASSERT_TRUE(track->try_push(frame({})));
    EXPECT_TRUE(std::get<out::PacketsAvailable>(f.next()).packets.empty());

    auto published = test::run(f.ioc, query_published_data_tracks(*f.input));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]->name, "first");
}

// Seals without changing the length, so a frame's packet count follows from its
// plain length and the longer header alone.
struct SameLengthSealer final : EncryptionProvider {
    [[nodiscard]] std::expected<EncryptedPayload, std::string> encrypt(SharedBytes payload) override {
        return EncryptedPayload{std::move(payload), {}, 1};
    }
    [[nodiscard]] std::size_t max_added_bytes() const override { return 0; }
    std::string debug() const override { return "SameLengthSealer"; }
};

// Seals by appending `adds` bytes (a tag); states `states` as what it adds, or keeps
// the provider's default when it does not say.
struct TaggingSealer final : EncryptionProvider {
    std::size_t adds = 0;
    std::optional<std::size_t> states;
    TaggingSealer(std::size_t adds, std::optional<std::size_t> states) : adds(adds), states(states) {}
    [[nodiscard]] std::expected<EncryptedPayload, std::string> encrypt(SharedBytes payload) override {
        auto sealed = payload.to_vector();
        sealed.resize(sealed.size() + adds, 0xAA);
        return EncryptedPayload{SharedBytes(std::move(sealed)), {}, 1};
    }
    [[nodiscard]] std::size_t max_added_bytes() const override {
        return states ? *states : EncryptionProvider::max_added_bytes();
    }
    std::string debug() const override { return "TaggingSealer"; }
};

// What encryption adds counts at the push: the largest frame whose sealed form still
// fits 128 packets goes out whole; one byte more is refused there, instead of being
// accepted and then dropped on the way out.
TEST(LocalDataTrackManager, AFrameThatOnlyEncryptionTakesPastTheBoundIsRefusedAtThePush) {
    struct Case {
        std::size_t adds;
        std::optional<std::size_t> states;
        std::size_t largest;
    };
    const std::size_t sealed_most = 128 * 15968;  // encrypted, no timestamp
    for (const auto& c :
         {Case{16, 16, sealed_most - 16}, Case{16, std::nullopt, sealed_most - kEncryptionAddedBytesBound},
          Case{3, 3, sealed_most - 3}}) {
        SCOPED_TRACE(testing::Message() << "adds " << c.adds << ", states " << c.states.value_or(999));
        LocalFixture f(std::make_shared<TaggingSealer>(c.adds, c.states));
        auto track = f.publish("sealed", "DTR_sealed");
        std::vector<std::uint8_t> payload(c.largest, 7);
        ASSERT_TRUE(track.try_push(frame(payload)));
        auto packets = std::get<out::PacketsAvailable>(f.next()).packets;
        EXPECT_EQ(packets.size(), Depacketizer::kMaxPacketsPerFrame);

        payload.push_back(1);
        auto refused = track.try_push(frame(payload));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().fault, PushFault::too_large);
        EXPECT_TRUE(f.quiet()) << "nothing of the refused frame is sent";
    }
}

// A receiver reassembles a frame of at most 128 packets: the largest frame that fits
// them is sent and arrives whole; one byte more is refused at the push and nothing of
// it is sent. The bound follows the packet header the frame gets.
TEST(LocalDataTrackManager, AFrameOfMorePacketsThanAReceiverReassemblesIsRefusedAtThePush) {
    struct Case {
        std::optional<std::uint64_t> timestamp;
        bool encrypted;
        std::size_t largest;
    };
    for (const auto& c : {Case{std::nullopt, false, 128 * 15988}, Case{5, false, 128 * 15976},
                          Case{std::nullopt, true, 128 * 15968}, Case{5, true, 128 * 15960}}) {
        SCOPED_TRACE(testing::Message() << "timestamp " << c.timestamp.has_value() << ", encrypted " << c.encrypted);
        LocalFixture f(c.encrypted ? std::make_shared<SameLengthSealer>() : nullptr);
        auto track = f.publish("big", "DTR_big");
        std::vector<std::uint8_t> payload(c.largest);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

        ASSERT_TRUE(track.try_push(frame(payload, c.timestamp)));
        auto packets = std::get<out::PacketsAvailable>(f.next()).packets;
        EXPECT_EQ(packets.size(), Depacketizer::kMaxPacketsPerFrame);
        Depacketizer receiver;
        std::optional<DepacketizedFrame> whole;
        for (auto& bytes : packets) {
            auto parsed = data_track_parse_packet(SharedBytes(std::move(bytes)));
            ASSERT_TRUE(parsed);
            auto result = receiver.depacketize(std::move(*parsed), 1);
            EXPECT_FALSE(result.drop) << result.drop->text();
            if (result.frame) whole = std::move(result.frame);
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->payload.to_vector(), payload);

        payload.push_back(1);
        auto refused = track.try_push(frame(payload, c.timestamp));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().fault, PushFault::too_large);
        EXPECT_EQ(push_fault_text(refused.error().fault), "frame too large");
        EXPECT_EQ(refused.error().value.payload.size(), c.largest + 1) << "the frame comes back whole";
        EXPECT_TRUE(f.quiet()) << "nothing of the refused frame is sent";
    }
}

TEST(LocalDataTrackManager, ATrackHoldsSixteenFramesWhileItsTaskIsBusy) {
    LocalFixture f;
    auto track = f.publish("busy", "DTR_busy");
    // The task does not run between these pushes.
    for (std::uint8_t i = 0; i < kLocalFrameQueueCapacity; ++i) ASSERT_TRUE(track.try_push(frame({i}))) << int(i);
    auto refused = track.try_push(frame({99}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, PushFault::full);
    // The sixteen leave in order.
    for (std::uint8_t i = 0; i < kLocalFrameQueueCapacity; ++i) {
        auto packets = std::get<out::PacketsAvailable>(f.next()).packets;
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(data_track_parse_packet(SharedBytes(packets[0]))->payload.to_vector(), std::vector<std::uint8_t>{i});
    }
}

TEST(LocalDataTrackManager, EncodingsMustFitTogether) {
    using F = FrameEncodingKind;
    using S = SchemaEncodingKind;
    using R = InvalidSchemaReason;
    struct Case {
        std::optional<F> frame;
        std::optional<S> schema;
        std::optional<R> refusal;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{}, S::protobuf, R::missing_frame_encoding},
        {F::protobuf, {}, R::missing_schema_id},
        {F::protobuf, S::protobuf, {}},
        {F::protobuf, S::flatbuffer, R::incompatible},
        {F::ros1, S::ros1_msg, {}},
        {F::cdr, S::omg_idl, {}},
        {F::cdr, S::ros1_msg, R::incompatible},
        {F::cbor, {}, {}},
        {F::cbor, S::json_schema, R::incompatible},
        {F::msgpack, {}, {}},
        {F::json, {}, {}},
        {F::json, S::json_schema, {}},
        {F::json, S::protobuf, R::incompatible},
        {F::custom, S::custom, {}},
        {F::other, S::other, {}},
        {F::protobuf, S::custom, R::incompatible},
    };
    for (const auto& c : cases) {
        DataTrackOptions options;
        if (c.frame) options.frame_encoding = FrameEncoding{*c.frame, *c.frame == F::custom ? "mine" : ""};
        if (c.schema)
            options.schema = std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"s", SchemaEncoding{*c.schema, {}}});
        auto checked = data_track_check_encodings(options);
        SCOPED_TRACE(::testing::Message() << "frame " << (c.frame ? static_cast<int>(*c.frame) : -1) << " schema "
                                          << (c.schema ? static_cast<int>(*c.schema) : -1));
        if (c.refusal) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.refusal);
        } else {
            EXPECT_TRUE(checked);
        }
    }

    // A refused request uses no handle.
    LocalFixture f;
    DataTrackOptions bad;
    bad.frame_encoding = FrameEncoding{F::protobuf, {}};
    auto rx = f.request("bad", bad);
    auto refused = f.reply(rx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (PublishError{PublishError::Kind::invalid_schema, R::missing_schema_id, {}}));
    auto good = f.request("good");
    EXPECT_EQ(std::get<out::SfuPublishRequest>(f.next()).fields.handle, Handle{1});
}

TEST(LocalDataTrackManager, RepublishHoldsFramesUntilTheServerConfirmsUnderTheNewSid) {
    LocalFixture f;
    auto track = f.publish("t", "DTR_old");
    auto waiting = f.request("late");
    (void)f.next();  // its publish request

    f.send(local_input::RepublishTracks{});
    // The pending publish is told the connection went; the active track is announced
    // again under its old handle.
    auto late = f.reply(waiting);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, PublishError::Kind::disconnected);
    auto again = std::get<out::SfuPublishRequest>(f.next());
    EXPECT_EQ(again.fields.handle, Handle{1});
    EXPECT_EQ(again.fields.name, "t");

    ASSERT_TRUE(track.try_push(frame({9})));
    EXPECT_TRUE(f.quiet()) << "a frame went out before the server confirmed the track";

    f.send(SfuPublishResponse{Handle{1}, accepted(1, "DTR_new", "t")});
    test::settle(f.ioc);
    EXPECT_EQ(track.info().sid.get().text, "DTR_new");
    ASSERT_TRUE(track.try_push(frame({10})));
    auto packets = std::get<out::PacketsAvailable>(f.next()).packets;
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(data_track_parse_packet(SharedBytes(packets[0]))->payload.to_vector(), std::vector<std::uint8_t>{10});

    // A second confirmation of a published track changes nothing.
    f.send(SfuPublishResponse{Handle{1}, accepted(1, "DTR_other", "t")});
    test::settle(f.ioc);
    EXPECT_EQ(track.info().sid.get().text, "DTR_new");
    EXPECT_TRUE(track.is_published());
}

// Answers the server sends as often as it likes, a thousand of each: for a track
// already published, and refusals of the republish of a thousand tracks. Each writes
// one line for them all, and the tracks stay as the first answer left them.
TEST(LocalDataTrackManager, AFloodOfServerAnswersWritesOneLineOfEachKind) {
    const struct {
        const char* what;
        const char* line;
        bool republish;
    } cases[] = {
        {"a published track accepted again and again", "warning Track 0x1 already active", false},
        {"a thousand republishes refused", "warning Republish failed for track 0x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        rtc_engine::LogCapture lines("data_track::local::manager");
        LocalFixture f;
        std::vector<LocalDataTrack> tracks;
        for (int i = 0; i < (c.republish ? 1000 : 1); ++i)
            tracks.push_back(f.publish("t" + std::to_string(i), "DTR_" + std::to_string(i)));
        if (c.republish) {
            f.send(local_input::RepublishTracks{});
            for (std::size_t i = 0; i < tracks.size(); ++i) (void)std::get<out::SfuPublishRequest>(f.next());
        }
        for (int i = 0; i < 1000; ++i) {
            const Handle handle{static_cast<std::uint16_t>(c.republish ? i + 1 : 1)};
            if (c.republish)
                f.send(SfuPublishResponse{handle, PublishError{PublishError::Kind::not_allowed, {}, {}}});
            else
                f.send(SfuPublishResponse{handle, accepted(1, "DTR_again")});
            if (i % 100 == 99) test::settle(f.ioc);
        }
        test::settle(f.ioc);
        EXPECT_EQ(lines.count(c.line), 1u) << lines.text().substr(0, 500);
        EXPECT_LT(lines.text().size(), 200u) << lines.text().substr(0, 500);
        if (!c.republish) {
            EXPECT_EQ(tracks[0].info().sid.get().text, "DTR_0");
            EXPECT_TRUE(tracks[0].is_published());
        }
    }
}

TEST(LocalDataTrackManager, ReleasingTheLastHandleUnpublishesTheTrack) {
    LocalFixture f;
    {
        auto track = f.publish("gone", "DTR_gone");
        auto copy = track;
    }
    auto unpublish = std::get<out::SfuUnpublishRequest>(f.next());
    EXPECT_EQ(unpublish.handle, Handle{1});
    EXPECT_TRUE(test::run(f.ioc, query_published_data_tracks(*f.input)).empty());

    // The server's own unpublish ends a track too.
    auto other = f.publish("other", "DTR_other");
    f.send(SfuUnpublishResponse{Handle{2}});
    auto unpublished = std::get<out::SfuUnpublishRequest>(f.next());  // the track task's notice
    EXPECT_EQ(unpublished.handle, Handle{2});
    EXPECT_FALSE(other.is_published());
}

TEST(LocalDataTrackManager, ARequesterThatGaveUpGetsNothingAndTheServerIsToldToUnpublish) {
    LocalFixture f;
    {
        auto rx = f.request("impatient");
        (void)f.next();
    }
    f.send(SfuPublishResponse{Handle{1}, accepted(1, "DTR_x")});
    EXPECT_EQ(std::get<out::SfuUnpublishRequest>(f.next()).handle, Handle{1});

    // And the publish operation gives up with Timeout.
    asio::io_context ioc;
    auto parts = data_track_local_manager_new(nullptr);  // never run: nobody answers
    auto result =
        test::run(ioc, optional_of(publish_data_track(parts.input, DataTrackOptions{"slow", nullptr, std::nullopt},
                                                      std::chrono::milliseconds(20))));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, PublishError::Kind::timeout);
}

TEST(LocalDataTrackManager, ARequesterGivingUpIsReportedBeforeAnyServerAnswer) {
    rtc_engine::LogCapture lines("data_track::local::manager", spdlog::level::debug);
    LocalFixture f;
    {
        auto rx = f.request("unanswered");
        (void)f.next();
    }
    // The server has not answered: the request is withdrawn all the same, so a second
    // withdrawal finds nothing to remove.
    test::settle(f.ioc);
    EXPECT_NE(lines.text().find("Input event: PublishCancelled(PublishCancelled { handle: Handle(1) })"),
              std::string::npos)
        << lines.text();
    f.send(local_input::PublishCancelled{Handle{1}});
    test::settle(f.ioc);
    EXPECT_NE(lines.text().find("warning No descriptor for 0x1"), std::string::npos) << lines.text();
    // An acceptance arriving after all is taken back.
    f.send(SfuPublishResponse{Handle{1}, accepted(1, "DTR_late")});
    EXPECT_EQ(std::get<out::SfuUnpublishRequest>(f.next()).handle, Handle{1});

    // A requester still waiting gets the answer through, and nothing is withdrawn.
    auto waiting = f.request("patient");
    EXPECT_EQ(std::get<out::SfuPublishRequest>(f.next()).fields.handle, Handle{2});
    f.send(SfuPublishResponse{Handle{2}, accepted(2, "DTR_patient", "patient")});
    auto track = f.reply(waiting);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->info().sid.get().text, "DTR_patient");
    EXPECT_EQ(lines.text().find("PublishCancelled { handle: Handle(2) }"), std::string::npos) << lines.text();
}

TEST(LocalDataTrackManager, NoControlInputIsLostWhileTheManagerIsBusy) {
    // 600 queries queued before the manager takes any: each gets its answer.
    asio::io_context ioc;
    auto parts = data_track_local_manager_new(nullptr);
    std::vector<base::OneshotReceiver<std::vector<std::shared_ptr<const DataTrackInfo>>>> replies;
    for (int i = 0; i < 600; ++i) {
        auto [tx, rx] = base::make_oneshot<std::vector<std::shared_ptr<const DataTrackInfo>>>();
        ASSERT_TRUE(data_track_manager_input(parts.input, local_input::QueryPublished{std::move(tx)})) << i;
        replies.push_back(std::move(rx));
    }
    auto task = test::start(ioc, data_track_local_manager_run(std::move(parts.manager)));
    for (auto& rx : replies) EXPECT_TRUE(test::run(ioc, rx.receive()));
}

TEST(LocalDataTrackManager, ShutdownEndsEveryTrackTaskAndAnswersPendingRequests) {
    LocalFixture f;
    auto track = f.publish("a", "DTR_a");
    auto second = f.publish("b", "DTR_b");
    auto pending = f.request("c");
    (void)f.next();
    f.send(local_input::Shutdown{});
    // Inputs that pile up behind the shutdown (and the track tasks' final notices)
    // cannot hold it up.
    for (int i = 0; i < 600; ++i) f.send(local_input::RepublishTracks{});
    auto reply = f.reply(pending);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, PublishError::Kind::disconnected);
    test::drive(f.ioc, f.task);
    EXPECT_FALSE(track.is_published());
    EXPECT_FALSE(second.is_published());
    // A manager that has ended takes no input.
    EXPECT_FALSE(data_track_manager_input(*f.input, local_input::RepublishTracks{}));
    EXPECT_FALSE(track.try_push(frame({1})));
}

TEST(LocalDataTrackManager, ShutdownEndsTheTasksOfTracksTheTableNoLongerNames) {
    // A track can leave the table with its task still running; the shutdown ends it
    // all the same, and with the last task gone the outputs end too.
    struct Case {
        const char* name;
        std::function<void(LocalFixture&)> leave_table;
    };
    const std::vector<Case> cases = {
        {"cancelled while published", [](LocalFixture& f) { f.send(local_input::PublishCancelled{Handle{1}}); }},
        {"refused on republish",
         [](LocalFixture& f) {
             f.send(local_input::RepublishTracks{});
             (void)std::get<out::SfuPublishRequest>(f.next());
             f.send(SfuPublishResponse{Handle{1}, PublishError{PublishError::Kind::not_allowed, {}, {}}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalFixture f;
        auto track = f.publish("kept", "DTR_kept");
        c.leave_table(f);
        EXPECT_TRUE(test::run(f.ioc, query_published_data_tracks(*f.input)).empty());
        EXPECT_TRUE(track.is_published()) << "the task keeps its state while the manager runs";

        f.send(local_input::Shutdown{});
        test::drive(f.ioc, f.task);
        test::settle(f.ioc);
        EXPECT_FALSE(track.is_published());
        EXPECT_FALSE(track.try_push(frame({1})));
        while (f.outputs->try_receive()) {}
        EXPECT_TRUE(f.outputs->finished()) << "a track task still holds the outputs open";
    }
}

TEST(LocalDataTrackManager, ReleasingTheRoomsInputShutsTheManagerDown) {
    asio::io_context ioc;
    auto parts = data_track_local_manager_new(nullptr);
    auto task = test::start(ioc, data_track_local_manager_run(std::move(parts.manager)));
    { auto released = std::move(parts.input); }
    test::drive(ioc, task);
}

}  // namespace
}  // namespace oru::room::data_track
