/*
 * Puts an awaitable, error-returning interface over the engine's peer connection and factory. An
 * asynchronous call makes a reply pair for the caller's executor, posts a job to the library's
 * thread and waits for the reply against a timer; running out of time ends the wait, not the job.
 * Engine callbacks travel the other way, through a PeerObserverHandlers object shared with the
 * engine, which also keeps the last reported states and the count of outstanding statistics
 * questions. Synchronous calls go straight to the engine object and turn its failures into
 * RtcError. The playout gains are separate, process-wide state behind a mutex.
 */
#include "oru/webrtc_binding/peer_connection.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "detail.hpp"
#include "library_reply.hpp"
#include "oru/base/log.hpp"
#include "oru/codec/stats/rtc_stats.hpp"

namespace oru::webrtc_binding {

namespace {

namespace asio = boost::asio;

// Turns a raw state number from the engine into the enum E. `last` is the highest accepted value,
// itself included.
template <typename E>
E checked_state(std::uint32_t value, std::uint32_t last, const char* fatal_text) {
    // With `last` 5, a value of 5 passes and 6 goes to fatal_internal_error. The comparison needs
    // no lower bound because the value is unsigned.
    if (value > last) fatal_internal_error(fatal_text);
    return static_cast<E>(value);
}

// Waits for the one result of an engine call, at most `bound`. A completion dropped
// by the bridge without a result gives "<operation> cancelled".
template <typename T>
asio::awaitable<std::expected<T, RtcError>> await_result(detail::ReplyWait<std::expected<T, RtcError>> reply,
                                                         std::string_view operation, std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    // The bound starts to count when this coroutine first runs, not when the engine was asked,
    // since an asio awaitable does nothing until it is awaited.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // Whichever side finishes first cancels the other: index 0 is the reply, index 1 the timer.
    // Only the wait is cancelled on a timeout; the engine call goes on and may still complete
    // later.
    auto outcome = co_await (reply.receive() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return std::unexpected(RtcError{RtcErrorKind::Internal, fmt::format("{} timed out", operation)});
    // Two layers come back: the outer one is empty when the sender was dropped, the inner expected
    // holds the engine's own value or error.
    auto got = std::get<0>(std::move(outcome));
    if (!got) co_return std::unexpected(RtcError{RtcErrorKind::Internal, fmt::format("{} cancelled", operation)});
    // The inner expected is passed on whole, so an engine error reaches the caller unchanged and
    // is not mistaken for a timeout or a cancellation.
    co_return std::move(*got);
}

// The sending end of a reply. It carries an expected, so one send covers both the success and the
// failure of an engine call.
template <typename T>
using Reply = detail::LibraryReply<std::expected<T, RtcError>>;

// A reply to the coroutine that runs on `executor`, and the wait for it.
template <typename T>
auto reply_to(const asio::any_io_executor& executor) {
    // Gives a sender and a receiver. The sender moves into the job or completion that runs on the
    // library's side; the receiver stays with the coroutine.
    return detail::make_reply<std::expected<T, RtcError>>(executor);
}

// The completion of a description call: success when the engine's error type is 0.
bridge::PeerConnection::Done complete_into(Reply<void> sender) {
    // The lambda is mutable because sending consumes the captured sender: the completion is good
    // for one call.
    return [sender = std::move(sender)](BridgeRtcError error) mutable {
        // A default-constructed expected<void> already means success, so error type 0 needs no
        // branch of its own.
        std::expected<void, RtcError> result;
        if (error.error_type != 0) result = std::unexpected(reduce_rtc_error(std::move(error)));
        // A caller that stopped waiting leaves nobody to receive it: dropped.
        std::move(sender).send(std::move(result));
    };
}

// The completion of create_offer and create_answer. Ownership of the engine's description passes
// into the SessionDescription that is sent.
bridge::PeerConnection::SdpDone sdp_into(Reply<SessionDescription> sender) {
    return [sender = std::move(sender)](
               std::expected<std::unique_ptr<bridge::SessionDescription>, BridgeRtcError> made) mutable {
        // Both outcomes are brought to one expected type before the send, so the waiting coroutine
        // sees either a description or a reduced error through the same reply.
        std::expected<SessionDescription, RtcError> result =
            made ? std::expected<SessionDescription, RtcError>(SessionDescription(std::move(*made)))
                 : std::unexpected(reduce_rtc_error(std::move(made.error())));
        std::move(sender).send(std::move(result));
    };
}

// Counts one question the engine holds, until it answers or drops it.
class HeldQuestion {
public:
    // Counts without looking at the present value, so several questions can be held at once: with
    // one already held, the count goes to 2.
    explicit HeldQuestion(std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) { ++*held_; }
    // Counts the question only when none is held: the check and the count are one step.
    static std::optional<HeldQuestion> if_none_held(std::shared_ptr<std::atomic<std::size_t>> held) {
        // The value expected for the exchange. On failure compare_exchange_strong writes the real
        // count into it, which is why it is a local that nobody reads afterwards.
        std::size_t none = 0;
        // With a count of 0 this stores 1 and goes on; with 1 or more it changes nothing. A
        // separate load and increment would let two threads both see 0 and both ask.
        if (!held->compare_exchange_strong(none, 1)) return std::nullopt;
        // The exchange has already counted this question, so the tagged constructor is used; the
        // public one would raise the count to 2 for a single question.
        return HeldQuestion(Counted{}, std::move(held));
    }
    // The moved-from object is left with a null pointer, so its destructor does not take the count
    // down a second time.
    HeldQuestion(HeldQuestion&& other) noexcept : held_(std::move(other.held_)) {}
    // Replacing held_ by assignment would lose a count that the target still has to give back.
    HeldQuestion& operator=(HeldQuestion&&) = delete;
    // Covers the question the engine drops unanswered: destroying the completion destroys this
    // object, which gives the count back.
    ~HeldQuestion() { end(); }
    // May be called more than once. The pointer is taken out first, so an explicit end() followed
    // by the destructor lowers the count exactly once.
    void end() {
        if (auto held = std::exchange(held_, nullptr)) --*held;
    }

private:
    // Tag that selects the constructor which takes over a count already made.
    struct Counted {};
    HeldQuestion(Counted, std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) {}
    // The shared counter, or null once this object has been moved from or ended. Shared ownership
    // lets the completion outlive the PeerObserverHandlers that the counter came from.
    std::shared_ptr<std::atomic<std::size_t>> held_;
};

// Builds the completion that parses the engine's report and sends the records. The held count
// lives inside the completion, so it lasts as long as the engine keeps the question, even when the
// caller has stopped waiting.
bridge::PeerConnection::StatsDone stats_into(Reply<std::vector<model::rtc_stats::RtcStats>> sender, HeldQuestion held) {
    using Stats = std::vector<model::rtc_stats::RtcStats>;
    return [sender = std::move(sender), held = std::move(held)](std::string report) mutable {
        // Read on the engine's thread; the waiting caller gets the records. A report
        // without objects comes as no text at all.
        std::expected<Stats, RtcError> result;
        // An empty report leaves `result` default-constructed, which is success with an empty
        // vector, not an error.
        if (!report.empty()) {
            // A report that cannot be parsed becomes an Internal error with the parser's text, so
            // the caller still gets an answer and does not run into its timeout.
            auto read = codec::parse_rtc_stats_report(report);
            result = read ? std::expected<Stats, RtcError>(std::move(*read))
                          : std::unexpected(RtcError{RtcErrorKind::Internal, read.error().text()});
        }
        // No longer held once answered: a caller the answer resumes may ask again.
        held.end();
        std::move(sender).send(std::move(result));
    };
}

// A statistics question's way back to `loop`, and the completion the engine calls,
// which holds the question's count until it answers or drops it.
auto stats_reply(const asio::any_io_executor& loop, HeldQuestion held) {
    // The records are delivered through `loop`, whichever thread the engine answers on.
    auto [sender, receiver] = reply_to<std::vector<model::rtc_stats::RtcStats>>(loop);
    // Only the receiver's state is handed back, not a running wait. StatsQuestion keeps it and
    // builds the ReplyWait from it when answer() is awaited, so asking and waiting can happen at
    // different times.
    return std::pair{std::move(receiver).state(), stats_into(std::move(sender), std::move(held))};
}

// Makes the question's way back to `loop` and hands the question to the engine's
// signalling thread without waiting for it (a stand-in library without a thread of its
// own is asked here); gives the state its answer comes to. The job holds the
// connection only until the engine has the question.
auto put_stats_question(const std::shared_ptr<bridge::PeerConnection>& handle, const asio::any_io_executor& loop,
                        HeldQuestion held) {
    // The completion takes over the count here, before the post. If the job is destroyed without
    // running, the completion goes with it and the count is still given back.
    auto [state, done] = stats_reply(loop, std::move(held));
    // The job has its own copy of the handle, so the connection stays alive until get_stats has
    // been called even if the caller lets go of it right away.
    handle->post_to_library([pc = handle, done = std::move(done)]() mutable { pc->get_stats(std::move(done)); });
    // The move is written out because a structured binding is not moved implicitly on return.
    return std::move(state);
}

// Hands `start(reply)` to the library object's thread, where it makes a call whose
// completion sends the reply, and waits for that reply in the caller's context, at most
// `bound`.
template <typename T, typename Start>
asio::awaitable<std::expected<T, RtcError>> call_with_reply(bridge::LibraryObject& library, Start start,
                                                            std::string_view operation,
                                                            std::chrono::milliseconds bound) {
    // Taken from the awaiting coroutine, so the reply resumes the caller on its own executor and
    // not on the library's thread.
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = reply_to<T>(executor);
    // Posting happens once the awaitable is being run, so `library` has to be alive until then.
    // After that the job depends on what `start` has captured, and it runs even if the caller's
    // wait has already timed out.
    library.post_to_library(
        [start = std::move(start), sender = std::move(sender)]() mutable { start(std::move(sender)); });
    // `operation` is a view that is read only after the wait, for the error text, so the text
    // behind it must outlive the whole call. The callers here give string literals or pass on a
    // view of their own.
    auto waiting = await_result(std::move(receiver), operation, bound);
    co_return co_await std::move(waiting);
}

// An offer or an answer, made with `make` (create_offer or create_answer).
using MakeDescription = void (bridge::PeerConnection::*)(const RtcOfferAnswerOptions&, bridge::PeerConnection::SdpDone);
// `library` and `pc` name the same engine object: the reference is used to post the job, and the
// owning pointer goes into the job to keep the object alive until the call is made.
asio::awaitable<std::expected<SessionDescription, RtcError>> create_description(
    bridge::PeerConnection& library, std::shared_ptr<bridge::PeerConnection> pc, MakeDescription make,
    RtcOfferAnswerOptions options, std::string_view operation, std::chrono::milliseconds bound) {
    // The options are copied into the job, since the job may still run after this coroutine has
    // given up and its frame is gone.
    auto calling = call_with_reply<SessionDescription>(
        library,
        [pc = std::move(pc), make, options](Reply<SessionDescription> sender) {
            ((*pc).*make)(options, sdp_into(std::move(sender)));
        },
        operation, bound);
    co_return co_await std::move(calling);
}

// The local or the remote description, applied with `apply`.
using ApplyDescription = void (bridge::PeerConnection::*)(std::unique_ptr<bridge::SessionDescription>,
                                                          bridge::PeerConnection::Done);
// Consumes the description: its engine object moves into the job and from there into the engine.
// After an error or a timeout the caller has to make a new one to try again.
asio::awaitable<std::expected<void, RtcError>> apply_description(bridge::PeerConnection& library,
                                                                 std::shared_ptr<bridge::PeerConnection> pc,
                                                                 ApplyDescription apply, SessionDescription description,
                                                                 std::string_view operation,
                                                                 std::chrono::milliseconds bound) {
    // release() runs on the caller's side while the job is built, so the job owns the bare engine
    // description and frees it if it is dropped without running.
    auto calling = call_with_reply<void>(
        library,
        [pc = std::move(pc), apply, description = std::move(description).release()](Reply<void> sender) mutable {
            ((*pc).*apply)(std::move(description), complete_into(std::move(sender)));
        },
        operation, bound);
    co_return co_await std::move(calling);
}

}  // namespace

// ---- Events ----------------------------------------------------------------------------

PeerObserverHandlers::~PeerObserverHandlers() {
    // The body runs before any member is destroyed, so each slot is set to nullptr while all the
    // other slots and the stored states still exist.
    connection_change.set(nullptr);
    data_channel.set(nullptr);
    ice_candidate.set(nullptr);
    ice_candidate_error.set(nullptr);
    ice_candidates_removed.set(nullptr);
    ice_connection_change.set(nullptr);
    ice_gathering_change.set(nullptr);
    negotiation_needed.set(nullptr);
    signaling_change.set(nullptr);
    track.set(nullptr);
}

// A state of 6 leaves last_signaling_state as it was; with a handler installed it then ends in
// fatal_internal_error.
void PeerObserverHandlers::on_signaling_change(std::uint32_t state) {
    // Kept whether or not a handler takes it; a state beyond the known ones is examined
    // only where a handler would receive it.
    if (state <= 5) last_signaling_state = static_cast<std::uint8_t>(state);
    // The conversion is passed as a callable, so the slot decides whether it runs at all. The
    // other deliver_with calls here work the same way.
    signaling_change.deliver_with(
        [&] { return std::tuple<SignalingState>(checked_state<SignalingState>(state, 5, "unknown SignalingState")); });
}

void PeerObserverHandlers::on_data_channel(std::shared_ptr<bridge::DataChannel> channel) {
    // Wrapped (and so observed) only when someone will receive it.
    data_channel.deliver_with([&] { return std::tuple<DataChannel>(DataChannel::wrap(std::move(channel))); });
}

void PeerObserverHandlers::on_negotiation_needed_event(std::uint32_t id) { negotiation_needed.deliver(id); }

// Left empty on purpose of the slot's single source: ice_connection_change is fed by the
// standardized callback below, and delivering here too would report to the same slot from two
// callbacks.
void PeerObserverHandlers::on_ice_connection_change(std::uint32_t) {}

// Accepts 0 to 7. Unlike the signalling and connection states, this one is not stored, so it can
// be learned only through a handler.
void PeerObserverHandlers::on_standardized_ice_connection_change(std::uint32_t state) {
    ice_connection_change.deliver_with([&] {
        return std::tuple<IceConnectionState>(
            checked_state<IceConnectionState>(state, 7, "unknown IceConnectionState"));
    });
}

void PeerObserverHandlers::on_connection_change(std::uint32_t state) {
    // Stored before the delivery, so a handler that calls reported_connection_state() already
    // finds the new state. It is also stored when no handler is set.
    if (state <= 5) last_connection_state = static_cast<std::uint8_t>(state);
    connection_change.deliver_with([&] {
        return std::tuple<PeerConnectionState>(
            checked_state<PeerConnectionState>(state, 5, "unknown PeerConnectionState"));
    });
}

// Accepts 0 to 2; nothing is stored, so a change without a handler leaves no trace here.
void PeerObserverHandlers::on_ice_gathering_change(std::uint32_t state) {
    ice_gathering_change.deliver_with([&] {
        return std::tuple<IceGatheringState>(checked_state<IceGatheringState>(state, 2, "unknown IceGatheringState"));
    });
}

// Takes over the engine's pointer. Without a handler no IceCandidate is built and the pointer goes
// when this call returns.
void PeerObserverHandlers::on_ice_candidate(std::shared_ptr<bridge::IceCandidate> candidate) {
    ice_candidate.deliver_with([&] { return std::tuple<IceCandidate>(IceCandidate(std::move(candidate))); });
}

// The strings are moved inside the callable, so the event is put together only when the slot asks
// for it.
void PeerObserverHandlers::on_ice_candidate_error(std::string address, std::int32_t port, std::string url,
                                                  std::int32_t error_code, std::string error_text) {
    ice_candidate_error.deliver_with([&] {
        return std::tuple<IceCandidateError>(
            IceCandidateError{std::move(address), port, std::move(url), error_code, std::move(error_text)});
    });
}

void PeerObserverHandlers::on_ice_candidates_removed(std::vector<Candidate> candidates) {
    if (candidates.empty()) return;  // nothing withdrawn is no change
    ice_candidates_removed.deliver(std::move(candidates));
}

void PeerObserverHandlers::on_track(std::shared_ptr<bridge::RtpTransceiver> transceiver) {
    // The receiver, its streams and track are fetched only for an installed handler.
    track.deliver_with([&] {
        // Everything the event needs is read from `wrapped` and `receiver` first, because both are
        // moved into the TrackEvent at the end.
        RtpTransceiver wrapped(std::move(transceiver));
        auto receiver = wrapped.receiver();
        auto streams = receiver.streams();
        auto track = receiver.track();
        // A TrackEvent holds a track by value, so a receiver without one cannot be reported and is
        // treated as fatal.
        if (!track) fatal_internal_error("MediaStreamTrack");
        // Has to be read before `wrapped` is moved into the event below.
        auto mid = wrapped.mid();
        return std::tuple<TrackEvent>(
            TrackEvent{std::move(receiver), std::move(streams), std::move(*track), std::move(wrapped), std::move(mid)});
    });
}

// ---- Peer connection -------------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<PeerObserverHandlers> handlers,
                               std::shared_ptr<bridge::PeerConnection> handle)
    : handlers_(std::move(handlers)), handle_(std::move(handle)) {}

// The gate to the engine object: an empty handle ends in fatal_internal_error here and is not
// dereferenced. The handler setters and the reported states use handlers_ and do not pass through
// it.
bridge::PeerConnection& PeerConnection::get() const {
    if (!handle_) fatal_internal_error("PeerConnection");
    return *handle_;
}

// Each is made on the library's thread; the job holds the connection, not this handle.
// Started in a statement of its own, then awaited (see in_library).
asio::awaitable<std::expected<SessionDescription, RtcError>> PeerConnection::create_offer(
    OfferOptions options, std::chrono::milliseconds bound) const {
    // This is a coroutine body, so neither the handle check nor the post happens until the
    // returned awaitable is awaited. This object must live until then; from there on the copy of
    // handle_ keeps the connection alive.
    auto calling = create_description(get(), handle_, &bridge::PeerConnection::create_offer,
                                      RtcOfferAnswerOptions::for_offer(options), "create_offer", bound);
    co_return co_await std::move(calling);
}

asio::awaitable<std::expected<SessionDescription, RtcError>> PeerConnection::create_answer(
    AnswerOptions options, std::chrono::milliseconds bound) const {
    auto calling = create_description(get(), handle_, &bridge::PeerConnection::create_answer,
                                      RtcOfferAnswerOptions::for_answer(options), "create_answer", bound);
    co_return co_await std::move(calling);
}

asio::awaitable<std::expected<void, RtcError>> PeerConnection::set_local_description(
    SessionDescription description, std::chrono::milliseconds bound) const {
    // The description is moved along at each step, so it has one owner at any time, and that owner
    // ends up being the job.
    auto calling = apply_description(get(), handle_, &bridge::PeerConnection::set_local_description,
                                     std::move(description), "set_local_description", bound);
    co_return co_await std::move(calling);
}

asio::awaitable<std::expected<void, RtcError>> PeerConnection::set_remote_description(
    SessionDescription description, std::chrono::milliseconds bound) const {
    auto calling = apply_description(get(), handle_, &bridge::PeerConnection::set_remote_description,
                                     std::move(description), "set_remote_description", bound);
    co_return co_await std::move(calling);
}

asio::awaitable<std::expected<void, RtcError>> PeerConnection::add_ice_candidate(
    IceCandidate candidate, std::chrono::milliseconds bound) const {
    // Checked before anything is posted, so a candidate without an engine object fails in the
    // caller's context and not later on the library's thread.
    if (!candidate.handle()) fatal_internal_error("IceCandidate");
    // The job keeps both the connection and the candidate's engine object; the IceCandidate
    // parameter itself is not needed once the job is made.
    auto calling = call_with_reply<void>(
        get(),
        [pc = handle_, candidate = candidate.handle()](Reply<void> sender) mutable {
            pc->add_ice_candidate(std::move(candidate), complete_into(std::move(sender)));
        },
        "add_ice_candidate", bound);
    co_return co_await std::move(calling);
}

// Asks regardless of questions already held. get() is called only for its check of the handle, on
// the caller's thread, before the question is counted.
StatsQuestion PeerConnection::ask_stats(const asio::any_io_executor& loop) const {
    (void)get();
    // The count rises before the job is posted, so an ask_stats_unless_held that starts after this
    // call sees the question even while it still waits in the library's queue.
    return StatsQuestion(put_stats_question(handle_, loop, HeldQuestion(handlers_->stats_questions_held)));
}

// Gives nullopt without asking while any question on this connection is held, including those from
// ask_stats and get_stats. That keeps repeated polling from piling up questions behind a slow
// engine.
std::optional<StatsQuestion> PeerConnection::ask_stats_unless_held(const asio::any_io_executor& loop) const {
    (void)get();
    auto held = HeldQuestion::if_none_held(handlers_->stats_questions_held);
    if (!held) return std::nullopt;
    // Moving out of the optional leaves an empty HeldQuestion behind, so the end of `held` does
    // not lower the count.
    return StatsQuestion(put_stats_question(handle_, loop, std::move(*held)));
}

// The bound runs from here, not from the moment the question was asked. A timeout does not end the
// question: it stays counted until the engine answers or drops it, so ask_stats_unless_held keeps
// giving nullopt until then.
asio::awaitable<StatsQuestion::Result> StatsQuestion::answer(std::chrono::milliseconds bound) const {
    auto waiting = await_result(detail::ReplyWait<Result>(state_), "get_stats", bound);
    co_return co_await std::move(waiting);
}

asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, RtcError>> PeerConnection::get_stats(
    std::chrono::milliseconds bound) const {
    // Kept as a local because answer() reads the question's state through its own `this`; the
    // question must outlive the awaiting below.
    const auto question = ask_stats(co_await asio::this_coro::executor);
    auto answering = question.answer(bound);
    co_return co_await std::move(answering);
}

// Success means that the job ran to its end; the job has no way to return a value or an error
// through the reply. It may also run after the caller has timed out, so whatever it refers to must
// outlive the job, not just the wait.
asio::awaitable<std::expected<void, RtcError>> detail::run_in_library(bridge::LibraryObject& library,
                                                                      std::move_only_function<void()> job,
                                                                      std::string_view operation,
                                                                      std::chrono::milliseconds bound) {
    auto calling = call_with_reply<void>(
        library,
        [job = std::move(job)](Reply<void> sender) mutable {
            job();
            // What the job holds (a copy of the handle among them) is let go of here,
            // before the caller resumes: a copy the caller drops afterwards is then the
            // last one only when the caller held it, never by a race with this thread.
            job = nullptr;
            std::move(sender).send({});
        },
        operation, bound);
    co_return co_await std::move(calling);
}

void PeerConnection::close_in_library(PeerConnection connection) {
    // Taken before the connection is moved into the job. The reference stays good after the move
    // because the engine object belongs to the moved handle and does not move itself.
    auto& library = connection.get();
    // The job holds the connection: if its copy is the last, the connection ends on the
    // library's thread, where letting go of it waits for nothing.
    library.post_to_library([connection = std::move(connection)]() mutable { connection.close(); });
}

// Gives the state from the last reported change without asking the engine; signaling_state() below
// asks it. The callback stores no value above 5, so the cast is not checked again.
SignalingState PeerConnection::reported_signaling_state() const {
    return static_cast<SignalingState>(handlers_->last_signaling_state.load());
}

PeerConnectionState PeerConnection::reported_connection_state() const {
    return static_cast<PeerConnectionState>(handlers_->last_connection_state.load());
}

// A call into the engine, with its answer checked against the same limit of 5 as the callback's.
SignalingState PeerConnection::signaling_state() const {
    return checked_state<SignalingState>(get().signaling_state(), 5, "unknown SignalingState");
}

PeerConnectionState PeerConnection::connection_state() const {
    return checked_state<PeerConnectionState>(get().connection_state(), 5, "unknown PeerConnectionState");
}

std::optional<SessionDescription> PeerConnection::current_local_description() const {
    auto copy = get().current_local_description();
    // A null from the engine means there is no such description; it becomes nullopt so that no
    // SessionDescription is built around nothing.
    if (!copy) return std::nullopt;
    return SessionDescription(std::move(copy));
}

std::optional<SessionDescription> PeerConnection::current_remote_description() const {
    auto copy = get().current_remote_description();
    if (!copy) return std::nullopt;
    return SessionDescription(std::move(copy));
}

namespace {

// Out is named by the caller and In is deduced. The engine's pointer is moved into the wrapper on
// success, and a bridge failure is translated to RtcError.
template <typename Out, typename In>
[[nodiscard]] std::expected<Out, RtcError> wrapped_or_error(std::expected<std::shared_ptr<In>, bridge::Failure> made) {
    if (!made) return std::unexpected(rtc_error_from_failure(made.error()));
    return Out(std::move(*made));
}

// The counterpart for engine calls that give no value: only the failure needs translating.
[[nodiscard]] std::expected<void, RtcError> done_or_error(std::expected<void, bridge::Failure> done) {
    if (!done) return std::unexpected(rtc_error_from_failure(done.error()));
    return {};
}

}  // namespace

std::expected<void, RtcError> PeerConnection::set_configuration(RtcConfiguration configuration) const {
    return done_or_error(get().set_configuration(bridge::Configuration::from(std::move(configuration))));
}

std::expected<void, RtcError> PeerConnection::set_bitrate(const BitrateSettings& settings) const {
    return done_or_error(get().set_bitrate(BridgeBitrateSettings::from(settings)));
}

// Closes on the calling thread; close_in_library is the form that hands the work over and returns
// without a result.
void PeerConnection::close() const { get().close(); }

std::expected<DataChannel, RtcError> PeerConnection::create_data_channel(const std::string& label,
                                                                         DataChannelInit init) const {
    // Does not use wrapped_or_error, because a DataChannel is made through wrap, which also sets
    // up its observing, and not by its constructor.
    auto made = get().create_data_channel(label, init);
    if (!made) return std::unexpected(rtc_error_from_failure(made.error()));
    return DataChannel::wrap(std::move(*made));
}

std::expected<RtpSender, RtcError> PeerConnection::add_track(const MediaStreamTrack& track,
                                                             const std::vector<std::string>& stream_ids) const {
    auto& pc = get();
    return wrapped_or_error<RtpSender>(pc.add_track(track.handle(), stream_ids));
}

std::expected<void, RtcError> PeerConnection::remove_track(RtpSender sender) const {
    auto& pc = get();
    return done_or_error(pc.remove_track(sender.handle()));
}

std::expected<RtpTransceiver, RtcError> PeerConnection::add_transceiver(const MediaStreamTrack& track,
                                                                        RtpTransceiverInit init) const {
    auto& pc = get();
    return wrapped_or_error<RtpTransceiver>(pc.add_transceiver(track.handle(), init));
}

std::expected<RtpTransceiver, RtcError> PeerConnection::add_transceiver_for_media(MediaType media,
                                                                                  RtpTransceiverInit init) const {
    return wrapped_or_error<RtpTransceiver>(get().add_transceiver_for_media(media, init));
}

std::vector<RtpTransceiver> PeerConnection::transceivers() const {
    return detail::wrap_all<RtpTransceiver>(get().transceivers());
}
std::vector<RtpReceiver> PeerConnection::receivers() const { return detail::wrap_all<RtpReceiver>(get().receivers()); }
std::vector<RtpSender> PeerConnection::senders() const { return detail::wrap_all<RtpSender>(get().senders()); }

// This and the setters below are const because they change the shared PeerObserverHandlers and not
// this object. Handles that share it also share the slots, so a handler set through one of them
// takes the place of one set through another.
void PeerConnection::on_connection_change(HandlerSlot<PeerConnectionState>::Handler handler) const {
    handlers_->connection_change.set(std::move(handler));
}
void PeerConnection::on_data_channel(HandlerSlot<DataChannel>::Handler handler) const {
    handlers_->data_channel.set(std::move(handler));
}
void PeerConnection::on_ice_candidate(HandlerSlot<IceCandidate>::Handler handler) const {
    handlers_->ice_candidate.set(std::move(handler));
}
void PeerConnection::on_ice_candidate_error(HandlerSlot<IceCandidateError>::Handler handler) const {
    handlers_->ice_candidate_error.set(std::move(handler));
}
void PeerConnection::on_ice_candidates_removed(HandlerSlot<std::vector<Candidate>>::Handler handler) const {
    handlers_->ice_candidates_removed.set(std::move(handler));
}
void PeerConnection::on_track(HandlerSlot<TrackEvent>::Handler handler) const {
    handlers_->track.set(std::move(handler));
}
void PeerConnection::on_ice_connection_change(HandlerSlot<IceConnectionState>::Handler handler) const {
    handlers_->ice_connection_change.set(std::move(handler));
}
void PeerConnection::on_ice_gathering_change(HandlerSlot<IceGatheringState>::Handler handler) const {
    handlers_->ice_gathering_change.set(std::move(handler));
}
void PeerConnection::on_signaling_change(HandlerSlot<SignalingState>::Handler handler) const {
    handlers_->signaling_change.set(std::move(handler));
}
void PeerConnection::on_negotiation_needed(HandlerSlot<std::uint32_t>::Handler handler) const {
    handlers_->negotiation_needed.set(std::move(handler));
}

// ---- Factory ---------------------------------------------------------------------------

namespace {

// Shared by all factories in the process, so the log sink is installed once however many are
// created.
std::once_flag g_log_sink_once;

}  // namespace

void forward_engine_log_line(std::string line) {
    // Removes one line ending at most, since the logger adds its own: "abc\r\n" and "abc\n" both
    // become "abc", while "abc\n\n" keeps its first newline. The two-character ending is tested
    // first, or a '\r' would stay behind.
    if (line.ends_with("\r\n"))
        line.resize(line.size() - 2);
    else if (line.ends_with('\n'))
        line.pop_back();
    // Kept for the whole process, never destroyed: the library's threads outlive main()
    // and still log while the program's statics go (a close handed to them at the end).
    static const auto& log = *new std::shared_ptr<spdlog::logger>(base::logger("webrtc_binding"));
    // The line is passed as an argument, not as the format, so braces in the engine's text are
    // printed as they are.
    if (log->should_log(spdlog::level::debug)) log->debug("{}", line);
}

std::string create_random_uuid() { return bridge::installed()->create_random_uuid(); }

PeerConnectionFactory PeerConnectionFactory::create(bool zero_playout_delay, bool enable_warp) {
    auto bridge = bridge::installed();
    // Runs before the factory is created, so lines logged during its creation are forwarded too.
    // Threads that arrive together wait for the first one to finish, and if the installation
    // throws, the next create tries again.
    std::call_once(g_log_sink_once, [&] {
        // The number that comes with a line is ignored: every engine line is logged at debug
        // level.
        bridge->install_log_sink([](std::string line, int) { forward_engine_log_line(std::move(line)); });
    });
    return PeerConnectionFactory(bridge->create_peer_connection_factory(zero_playout_delay, enable_warp));
}

// A null handle is accepted and gives an empty factory. The jobs below assign one over their copy
// to let go of the real factory early; get() on an empty one is fatal.
PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<bridge::PeerConnectionFactory> handle)
    : handle_(std::move(handle)) {}

bridge::PeerConnectionFactory& PeerConnectionFactory::get() const {
    if (!handle_) fatal_internal_error("PeerConnectionFactory");
    return *handle_;
}

std::expected<PeerConnection, RtcError> PeerConnectionFactory::create_peer_connection(
    RtcConfiguration configuration) const {
    // Made before the connection because the engine gets it as the observer at creation. The same
    // object then goes into the PeerConnection, so handlers set later reach the slots the engine
    // is already reporting to.
    auto handlers = std::make_shared<PeerObserverHandlers>();
    auto& factory = get();
    auto made = factory.create_peer_connection(bridge::Configuration::from(std::move(configuration)), handlers);
    // On failure the local pointer to the handlers is simply let go of; no PeerConnection is built
    // without an engine object.
    if (!made) return std::unexpected(rtc_error_from_failure(made.error()));
    return PeerConnection(std::move(handlers), std::move(*made));
}

asio::awaitable<std::expected<PeerConnection, RtcError>> PeerConnectionFactory::create_peer_connection_in_library(
    RtcConfiguration configuration, std::chrono::milliseconds bound) const {
    const auto executor = co_await asio::this_coro::executor;
    // The reply carries a finished PeerConnection, so the caller gets the handle and its handlers
    // together.
    auto [sender, receiver] = reply_to<PeerConnection>(executor);
    get().post_to_library(
        [self = *this, configuration = std::move(configuration), sender = std::move(sender)]() mutable {
            // The synchronous form does the work, here on the library's thread, using the job's
            // own copy of the factory and not the caller's `this`.
            auto made = self.create_peer_connection(std::move(configuration));
            // The caller holds the factory while it waits: this copy is never the last
            // one, whose end would wait on this very thread.
            self = PeerConnectionFactory(nullptr);
            // Must stay after the reset of `self`: once the reply is sent, the caller may resume
            // and let go of its factory while this job still exists. If the wait has already timed
            // out, nobody receives the connection and it is dropped.
            std::move(sender).send(std::move(made));
        });
    auto waiting = await_result(std::move(receiver), "create_peer_connection", bound);
    co_return co_await std::move(waiting);
}

namespace {

// Runs `make` (a track from the factory) on the engine's signalling thread and hands the
// track back to the waiting caller.
template <typename Make>
asio::awaitable<std::expected<MediaStreamTrack, RtcError>> track_in_library(const PeerConnectionFactory& factory,
                                                                            bridge::PeerConnectionFactory& bridge,
                                                                            Make make, std::string_view operation,
                                                                            std::chrono::milliseconds bound) {
    // The track is made on the library's side but handed over through the caller's executor, as in
    // call_with_reply.
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = reply_to<MediaStreamTrack>(executor);
    bridge.post_to_library([self = factory, make = std::move(make), sender = std::move(sender)]() mutable {
        // The type is spelled out because `make` gives a plain track, while the reply carries an
        // expected. `make` works on the job's copy of the factory, which is still whole at this
        // point.
        std::expected<MediaStreamTrack, RtcError> made = make(self);
        // The caller holds the factory while it waits: this copy is never the last one,
        // whose end would wait on this very thread.
        self = PeerConnectionFactory(nullptr);
        // Sent only after the factory copy is gone, for the same reason of order as in
        // create_peer_connection_in_library.
        std::move(sender).send(std::move(made));
    });
    auto waiting = await_result(std::move(receiver), operation, bound);
    co_return co_await std::move(waiting);
}

}  // namespace

asio::awaitable<std::expected<MediaStreamTrack, RtcError>> PeerConnectionFactory::create_audio_track_in_library(
    std::string label, std::shared_ptr<NativeAudioSource> source, std::chrono::milliseconds bound) const {
    // Label and source are held by value, since the job can run after this coroutine has timed
    // out. The factory comes in as a parameter, so the lambda does not capture `this`.
    auto make = [label = std::move(label), source = std::move(source)](const PeerConnectionFactory& on_library) {
        return on_library.create_audio_track(label, source);
    };
    auto making = track_in_library(*this, get(), std::move(make), "create_audio_track", bound);
    co_return co_await std::move(making);
}

asio::awaitable<std::expected<MediaStreamTrack, RtcError>> PeerConnectionFactory::create_video_track_in_library(
    std::string label, std::shared_ptr<bridge::VideoTrackSource> source, std::chrono::milliseconds bound) const {
    // Same scheme as for audio: the captures belong to the job, and the synchronous
    // create_video_track does the work on the library's thread.
    auto make = [label = std::move(label), source = std::move(source)](const PeerConnectionFactory& on_library) {
        return on_library.create_video_track(label, source);
    };
    auto making = track_in_library(*this, get(), std::move(make), "create_video_track", bound);
    co_return co_await std::move(making);
}

MediaStreamTrack PeerConnectionFactory::create_audio_track(const std::string& label,
                                                           std::shared_ptr<NativeAudioSource> source) const {
    return MediaStreamTrack(get().create_audio_track(label, std::move(source)));
}

std::optional<MediaStreamTrack> PeerConnectionFactory::create_device_audio_source(const std::string& label) const {
    // This call may give no track, which comes back as nullopt; create_audio_track and
    // create_video_track wrap their result without such a check.
    auto track = get().create_device_audio_source(label);
    if (!track) return std::nullopt;
    return MediaStreamTrack(std::move(track));
}

std::shared_ptr<bridge::VideoTrackSource> PeerConnectionFactory::create_video_source(std::int32_t width,
                                                                                     std::int32_t height,
                                                                                     bool is_screencast) const {
    return get().create_video_source(width, height, is_screencast);
}

MediaStreamTrack PeerConnectionFactory::create_video_track(const std::string& label,
                                                           std::shared_ptr<bridge::VideoTrackSource> source) const {
    return MediaStreamTrack(get().create_video_track(label, std::move(source)));
}

std::shared_ptr<AudioDevice> PeerConnectionFactory::audio_device_controller() const {
    auto device = get().audio_device_controller();
    if (!device) fatal_internal_error("AudioDeviceController");
    // Switched on at each call, before the device is handed out, so merely asking for the
    // controller has this side effect.
    device->set_external_playout(true);
    return device;
}

RtpCapabilities PeerConnectionFactory::sender_capabilities(MediaType media) const {
    return get().sender_capabilities(media);
}

// ---- Playout gains ---------------------------------------------------------------------

namespace {

// Gains set per SSRC. An SSRC without an entry plays at 1.0, so the table holds only those that
// were set and not cleared.
struct GainTable {
    // Guards `gains`; the functions below hold it while they touch the map, as setting and reading
    // may come from different threads.
    std::mutex mutex;
    std::unordered_map<std::uint32_t, float> gains;
};

// The table is built on first use, which the language makes safe when several threads come first
// at once.
GainTable& gain_table() {
    static GainTable table;
    return table;
}

}  // namespace

void set_ssrc_playout_gain(std::uint32_t ssrc, float gain) {
    // Written as a negated comparison so that it catches NaN too, for which every comparison is
    // false: -0.5 and NaN both become 0, while 2.0 and infinity are stored as they are.
    if (!(gain > 0.0F)) gain = 0.0F;
    auto& table = gain_table();
    std::lock_guard lock(table.mutex);
    // Overwrites an earlier gain for the same SSRC or adds a new entry.
    table.gains[ssrc] = gain;
}

// Brings the SSRC back to the default of 1.0, which differs from setting 0, which silences it.
// Clearing one that has no entry does nothing.
void clear_ssrc_playout_gain(std::uint32_t ssrc) {
    auto& table = gain_table();
    std::lock_guard lock(table.mutex);
    table.gains.erase(ssrc);
}

// Passed on without a range check here; effective_playout_gain caps the product of master and own
// gain instead.
void set_global_playout_gain(float gain) { set_master_playout_gain(gain); }

// Multiplies the master gain by the SSRC's own gain and caps the result at 1.0. With a master of
// 0.25 an own gain of 2.0 gives 0.5; with a master of 1.0 the same gain gives 2.0, which is cut to
// 1.0.
float effective_playout_gain(std::uint32_t ssrc) {
    float own = 1.0F;
    {
        // The inner scope releases the lock right after the lookup, so the arithmetic runs without
        // it.
        auto& table = gain_table();
        std::lock_guard lock(table.mutex);
        if (auto it = table.gains.find(ssrc); it != table.gains.end()) own = it->second;
    }
    // A gain of no number (an infinite gain under a master of 0) plays as it came, never
    // as samples the mixer cannot scale.
    const float product = master_playout_gain() * own;
    // Has to come before the cap: std::min(NaN, 1.0F) returns its first argument, so the NaN would
    // pass straight through.
    if (std::isnan(product)) return 1.0F;
    // The cap alone handles an infinite gain under a positive master: infinity becomes 1.0.
    return std::min(product, 1.0F);
}

}  // namespace oru::webrtc_binding
