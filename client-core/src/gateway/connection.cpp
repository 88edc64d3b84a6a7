// One gateway connection attempt: hello, identify or resume, heartbeats on the
// monotonic clock, sequence numbers, ready assembly and the end of the attempt.

#include "oru/client_core/gateway/connection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/log_text.hpp"
#include "gateway_log.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
using namespace std::chrono_literals;

Duration Backoff::next(const std::function<double()>& random) {
    const Duration delay = backoff_delay(base, std::max(max, base), attempts, random());
    if (attempts != UINT32_MAX) ++attempts;
    return delay;
}

std::vector<m::Snowflake> PendingReady::missing_ids() const {
    // The expected ids are each there once, as the ready made them.
    std::vector<m::Snowflake> out;
    for (auto id : expected)
        if (!snapshots.contains(id)) out.push_back(id);
    return out;
}

bool PendingReady::add(m::Event event) {
    if (m::event_kind(event) == m::EventKind::guildCreate) {
        auto& snapshot = std::get<static_cast<std::size_t>(m::EventKind::guildCreate)>(event);
        const auto id = snapshot.guild.id;
        const bool first = !snapshots.contains(id);
        // The order starts as the expected ids; any other id in it came with a snapshot.
        const bool is_expected = expected_index.contains(id);
        if (first && !is_expected) {
            order.push_back(id);
            ++held;
        }
        if (first && is_expected && missing > 0) --missing;
        snapshots.insert_or_assign(id, std::move(snapshot));
    } else {
        buffered.push_back(std::move(event));
        ++held;
    }
    return missing == 0;
}

std::vector<m::GuildSnapshot> PendingReady::ordered_snapshots() const {
    std::vector<m::GuildSnapshot> out;
    for (auto id : order)
        if (auto it = snapshots.find(id); it != snapshots.end()) out.push_back(it->second);
    return out;
}

bool slept_between(std::int64_t wall_before_ms, TimePoint mono_before, std::int64_t wall_now_ms, TimePoint mono_now) {
    const Duration wall = std::chrono::milliseconds(wall_now_ms - wall_before_ms);
    const Duration mono = mono_now - mono_before;
    return wall - mono > Duration(5s);
}

Connection::Connection(SessionState& state, const base::Clock& clock, Timings timings, std::function<double()> random)
    : state_(state), clock_(clock), timings_(timings), random_(std::move(random)) {}

Connection::~Connection() {
    if (pending_ || fetching_ || ready_handed_out_) state_.session_id.reset();
}

void Connection::ready_installed() {
    ready_handed_out_ = false;
    report_handed_out_ = false;
    came_up();
}

void Connection::came_up() {
    if (!healthy_ && !settles_at_) settles_at_ = clock_.now() + timings_.settle_time;
}

bool Connection::settled() {
    if (settles_at_ && clock_.now() >= *settles_at_) {
        settles_at_.reset();
        healthy_ = true;
        state_.backoff.attempts = 0;
    }
    return healthy_;
}

bool Connection::lasting() { return settled() || lasting_resumed_; }

void Connection::begin() { state_.ready_deadline = clock_.now() + timings_.ready_timeout; }

void Connection::store_control(const Control& control) {
    if (control.idle) state_.idle = *control.idle;
    if (control.status) state_.pending_status = control.status;
}

std::optional<ConnectionEnd> Connection::on_control_before_hello(const Control& control) {
    if (control.stop) return EndStop{};
    store_control(control);
    return std::nullopt;
}

SendFrame Connection::identify() const {
    return SendFrame{identify_frame(state_.token, state_.idle, state_.client_info), EndRetry{}, 0ns, std::nullopt,
                     true};
}

SendFrame Connection::heartbeat(ConnectionEnd on_failure) const {
    const std::uint64_t seq = state_.session_id ? state_.last_sequence : 0;
    return SendFrame{heartbeat_frame(seq), std::move(on_failure), 0ns, std::nullopt, false};
}

void Connection::presence_update(Step& step, bool include_idle) {
    if (!state_.presence_live) return;
    if (!include_idle && !state_.pending_status) return;
    auto status = std::exchange(state_.pending_status, std::nullopt);
    step.actions.push_back(
        SendFrame{presence_frame(include_idle ? std::optional<bool>(state_.idle) : std::nullopt, status), EndRetry{},
                  0ns, status, false});
}

void Connection::send_failed(const SendFrame& frame) {
    if (frame.carried_status && !state_.pending_status) state_.pending_status = frame.carried_status;
}

// The server can answer only what it has: the time before the first send (the
// connect, the hello) is no time it had, and an identify or resume after a session
// that came up is awaited as long as the first. A server that refuses each identify
// or resume must not keep one attempt alive for ever, each refusal answered with the
// token: a later one does not start the count again, so refused resumes end the
// attempt in time and the back-off paces the next. The back-off wait before an
// identify (which may run to the back-off's maximum) is the client's own time and is
// added; it grows with each refusal, so such a chain is paced as reconnects are.
void Connection::frame_sent(const SendFrame& frame) {
    if (!frame.awaits_answer) return;
    if (!std::exchange(asked_, true))
        state_.ready_deadline = clock_.now() + timings_.ready_timeout;
    else if (frame.backoff_wait && state_.ready_deadline)
        *state_.ready_deadline += frame.delay_before;
}

Step Connection::on_first_text(std::string_view text) {
    Step step;
    auto frame = read_gateway_message(text);
    if (!frame) return step;  // keep waiting for hello
    if (frame->op != m::GatewayOp::hello) {
        // The server chose the frame, of up to the gateway's message limit (a ready lists
        // every guild), and every reconnect can meet it again: one line per interval,
        // the frame's form made only for a line that is written and only begun in it.
        static base::LogLimiter limiter;
        if (gateway_log()->should_log(spdlog::level::warn))
            if (auto held_back = limiter.admit())
                limiter.write(
                    *gateway_log(), spdlog::level::warn,
                    fmt::format("gateway: expected hello, got {}",
                                server_text_for_log(frame_debug(*frame), state_.token, LogTextForm::debug_form)),
                    *held_back);
        step.end = EndRetry{};
        return step;
    }
    const auto& hello = std::get<m::Hello>(frame->payload);
    interval_ = std::chrono::milliseconds(std::clamp<std::uint64_t>(
        hello.heartbeat_interval_ms, 1, static_cast<std::uint64_t>(max_heartbeat_interval.count())));
    if (state_.session_id) {
        step.actions.push_back(SendFrame{resume_frame(state_.token, *state_.session_id, state_.last_sequence),
                                         EndRetry{}, 0ns, std::nullopt, true});
        resume_sent_ = true;
    } else {
        step.actions.push_back(identify());
        presence_update(step, false);
    }
    answer_awaited_ = true;
    // The main loop.
    main_loop_ = true;
    const auto now = clock_.now();
    const double r = std::clamp(random_(), 0.0, 0.999999);
    next_beat_ = now + Duration(static_cast<Duration::rep>(static_cast<double>(interval_.count()) * r));
    sent_at_.reset();
    check_deadline_.reset();
    watch_wall_ms_ = clock_.unix_millis();
    watch_mono_ = now;
    return step;
}

// No frame is read during the wait before an identify or a resume, which can outlast
// the server's interval (and the back-off's the suspension bound): a beat that falls
// due meanwhile, or as it ends, goes out once the wait is over, on time rather than
// late, and the acknowledgement that could not be read is not held against the
// connection; the beat sent then must be answered as any other. Only one beat is
// forgiven so until an acknowledgement is read: a server that never acknowledges
// and refuses the session before each beat would otherwise never be held to one.
void Connection::wait_in_step(Duration delay) {
    if (!main_loop_) return;
    // The check after a suspension waits for an acknowledgement that may already be
    // there, unread: the wait is no time in which it could be read, so the check keeps
    // the time it had left, counted from the wait's end.
    if (check_deadline_) *check_deadline_ += delay;
    const auto ends = clock_.now() + delay;
    if (next_beat_ > ends) return;
    next_beat_ = ends;
    if (sent_at_ && !std::exchange(beat_forgiven_, true)) sent_at_.reset();
}

bool Connection::sleep_check() {
    const auto wall = clock_.unix_millis();
    const auto mono = clock_.now();
    const bool slept = slept_between(watch_wall_ms_, watch_mono_, wall, mono);
    watch_wall_ms_ = wall;
    watch_mono_ = mono;
    return slept;
}

std::optional<TimePoint> Connection::next_deadline() const {
    std::optional<TimePoint> out;
    auto take = [&](std::optional<TimePoint> t) {
        if (t && (!out || *t < *out)) out = t;
    };
    if (main_loop_) take(next_beat_);
    take(check_deadline_);
    take(state_.ready_deadline);
    if (pending_) take(pending_->deadline);
    take(settles_at_);
    return out;
}

Step Connection::on_timer() {
    Step step;
    const auto now = clock_.now();
    (void)settled();
    if (main_loop_ && now >= next_beat_) {
        const Duration lateness = std::max(Duration(0), now - next_beat_);
        const bool watch_slept = sleep_check();
        const bool slept = lateness > Duration(5s) || watch_slept;
        if (sent_at_ && !slept) {
            gateway_log()->info("gateway: heartbeat not acknowledged, reconnecting");
            step.actions.push_back(RefreshRest{});
            step.end = EndRetry{};
            return step;
        }
        // A send that fails reconnects at once only on a session that lasted (settled,
        // or settled before a refusal its resume answered): a server that takes each
        // connection and breaks it at once must not get the next one (and the token) at
        // the round-trip rate.
        step.actions.push_back(lasting() ? heartbeat(EndReconnectNow{}) : heartbeat(EndRetry{}));
        if (slept) {
            gateway_log()->info("gateway: back from a suspension, checking the connection");
            if (!check_deadline_) check_deadline_ = now + timings_.check_timeout;
        }
        sent_at_ = now;
        next_beat_ = now + interval_;
        return step;
    }
    if (check_deadline_ && now >= *check_deadline_) {
        gateway_log()->info("gateway: no answer to the check, reconnecting now");
        step.actions.push_back(RefreshRest{});
        step.end = EndReconnectNow{};
        return step;
    }
    if (state_.ready_deadline && now >= *state_.ready_deadline) {
        gateway_log()->warn("gateway: no ready or resumed in time, reconnecting");
        step.end = EndRetry{};
        return step;
    }
    if (pending_ && now >= pending_->deadline) {
        auto ready = std::move(*pending_);
        pending_.reset();
        gateway_log()->warn("gateway: {} guild snapshot(s) missing after ready", ready.missing);
        complete_ready(step, std::move(ready));
    }
    return step;
}

Step Connection::on_control(const Control& control) {
    Step step;
    if (control.stop) {
        step.actions.push_back(CloseSocket{1000, "client closing"});
        step.end = EndStop{};
        return step;
    }
    store_control(control);
    if (state_.presence_live) {
        auto status = std::exchange(state_.pending_status, std::nullopt);
        step.actions.push_back(SendFrame{presence_frame(control.idle, status), EndRetry{}, 0ns, status, false});
    }
    return step;
}

Step Connection::on_close(std::optional<std::uint16_t> code, std::string_view reason) {
    // The form quotes the reason with its backslashes doubled already.
    gateway_log()->info("gateway: closed by server: {}",
                        server_text_for_log(close_debug(code, reason), state_.token, LogTextForm::debug_form));
    Step step;
    step.end = close_frame_end(code, reason, timings_.close_waits);
    return step;
}

Step Connection::on_read_failure(std::string_view text) {
    gateway_log()->info("gateway: connection lost: {}", server_text_for_log(text, state_.token));
    Step step;
    step.end = EndRetry{};
    return step;
}

Step Connection::on_unreadable_frame(std::string_view text) {
    Step step = on_read_failure(text);
    auto& last = state_.unreadable;
    if (state_.session_id && last && last->after_sequence == state_.last_sequence && last->failure == text) {
        gateway_log()->warn(
            "gateway: the server sent the same unreadable frame again after resuming, identifying afresh: {}",
            server_text_for_log(text, state_.token));
        last.reset();
        step.end = EndRetry{.fresh_identify = true};
        return step;
    }
    last = SessionState::UnreadableFrame{state_.last_sequence, std::string(text)};
    return step;
}

Step Connection::on_stream_end() {
    Step step;
    step.end = EndRetry{};
    return step;
}

void Connection::note_undecodable(std::string_view text) {
    ++state_.undecodable_frames;
    // At most one line a second, counting the ones left out.
    const auto now = clock_.now();
    if (logged_undecodable_ && now - last_undecodable_log_ < 1s) {
        ++undecodable_unlogged_;
        return;
    }
    // The text is the frame reader's fault, whose quoted strings come escaped.
    const auto fault = server_text_for_log(text, state_.token, LogTextForm::reader_fault);
    if (undecodable_unlogged_ > 0)
        gateway_log()->warn("gateway: ignoring undecodable frame: {} ({} more not logged)", fault,
                            undecodable_unlogged_);
    else
        gateway_log()->warn("gateway: ignoring undecodable frame: {}", fault);
    undecodable_unlogged_ = 0;
    logged_undecodable_ = true;
    last_undecodable_log_ = now;
}

void Connection::reuse(Step&& done) {
    done.actions.clear();
    if (done.actions.capacity() > spare_actions_.capacity()) spare_actions_ = std::move(done.actions);
}

Step Connection::on_text(std::string_view text) {
    Step step;
    step.actions.swap(spare_actions_);
    auto frame = read_gateway_message(text);
    if (!frame) {
        note_undecodable(frame.error().text());
        return step;
    }
    switch (frame->op) {
        case m::GatewayOp::hello:
        case m::GatewayOp::identify:
        case m::GatewayOp::resume:
        case m::GatewayOp::updatePresence: break;
        case m::GatewayOp::ready: handle_ready(step, std::move(std::get<ReadyPayload>(frame->payload))); break;
        case m::GatewayOp::dispatch:
            handle_dispatch(step, std::move(std::get<DispatchPayload>(frame->payload)), text.size());
            break;
        case m::GatewayOp::heartbeat: {
            step.actions.push_back(heartbeat(EndRetry{}));
            const auto now = clock_.now();
            sent_at_ = now;
            next_beat_ = now + interval_;
            break;
        }
        case m::GatewayOp::heartbeatAck: {
            check_deadline_.reset();
            beat_forgiven_ = false;
            if (auto sent = std::exchange(sent_at_, std::nullopt)) {
                const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *sent).count();
                const auto ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rtt, 0, 4294967295LL));
                step.actions.push_back(RecordLatency{ms});
            }
            break;
        }
        case m::GatewayOp::resumed: {
            // Only the answer to a resume this attempt sent brings the session up: each
            // one reports the connection, which starts REST work and makes the waiting
            // outbox due at once, so a server repeating it must not drive that work.
            if (!std::exchange(resume_sent_, false)) {
                ORU_LOG_LIMITED(gateway_log(), spdlog::level::warn,
                                "gateway: ignoring a resumed that answers no resume");
                break;
            }
            // A server may answer every resume at once: one line per interval.
            ORU_LOG_LIMITED(gateway_log(), spdlog::level::info, "gateway: resumed");
            answer_awaited_ = false;
            asked_ = false;
            lasting_resumed_ = std::exchange(lasting_refused_, false);
            state_.ready_deadline.reset();
            presence_update(step, true);
            // The session resumed is that of a ready not yet installed: the connection
            // is reported once, when that ready is in the store.
            if (pending_ || fetching_) {
                report_owed_ = true;
                break;
            }
            if (ready_handed_out_ && report_handed_out_) break;
            came_up();
            step.actions.push_back(ReportResumed{});
            break;
        }
        case m::GatewayOp::reconnect: {
            ORU_LOG_LIMITED(gateway_log(), spdlog::level::info, "gateway: server asked to reconnect");
            step.actions.push_back(CloseSocket{1001, "reconnecting"});
            // At once only after a session that came up and lasted: a server that asks
            // every attempt to reconnect before, or just after, its ready or resumed
            // would otherwise get connections (each carrying the token) as fast as they
            // can be made, so such an attempt counts as failed and the back-off paces
            // the next one. A session that lasted, was refused once and resumed is still
            // the one that lasted; the next attempt has to settle anew all the same.
            if (lasting())
                step.end = EndReconnectNow{};
            else
                step.end = EndRetry{};
            break;
        }
        case m::GatewayOp::invalidSession: {
            const bool resumable = std::get<m::InvalidSession>(frame->payload).resumable;
            const auto wait = [this] {
                const double r = std::clamp(random_(), 0.0, 0.999999);
                return 1000ms + std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(r * 2000)));
            };
            // A ready still waiting for its guilds, or not yet installed, has not come up
            // at all; a session that came up and has not lasted the settle time was as
            // good as refused.
            const bool installing = pending_ || fetching_ || ready_handed_out_;
            const bool unsettled = installing || (settles_at_ && !settled());
            const bool lasted = healthy_ && !unsettled;
            lasting_refused_ = false;
            lasting_resumed_ = false;
            if (resumable && state_.session_id) {
                // A server that answers each resume and then refuses the session again
                // would otherwise get a resume (with the token), and bring on the
                // connection's report and its loads, every few seconds for as long as it
                // likes: from the second session (or ready) in an attempt that came since
                // the last identify or resume and is refused before it settled, each such
                // round counts as a failed attempt, and the back-off paces the next
                // resume. The first is resumed after the ordinary wait: after an outage
                // the back-off has grown, and a single refusal of a resume that worked
                // must not keep the client offline for its longest wait. Refusals of
                // resumes that got no answer are bounded by the ready time-out instead.
                // The session the resume brings back settles anew (for the back-off and
                // the pacing of refusals), though one that had lasted still reconnects at
                // once when asked.
                SendFrame resume{resume_frame(state_.token, *state_.session_id, state_.last_sequence), EndRetry{},
                                 wait(), std::nullopt, true};
                if (unsettled && !asked_ && std::exchange(refused_unsettled_, true)) {
                    resume.delay_before = std::max<Duration>(resume.delay_before, state_.backoff.next(random_));
                    resume.backoff_wait = true;
                }
                wait_in_step(resume.delay_before);
                step.actions.push_back(std::move(resume));
                resume_sent_ = true;
                answer_awaited_ = true;
                lasting_refused_ = lasted;
                healthy_ = false;
                settles_at_.reset();
            } else {
                // Without a session id the frame refused was our identify, and a session
                // this attempt brought up that has not lasted the settle time was as good
                // as refused: answering each with another identify at once would let the
                // server drive one (with the token) per round trip, so it waits as a
                // resume does, and longer as the back-off grows. A settled session that
                // is refused, or a refused resume, is still followed by an identify at once.
                const bool paced = !state_.session_id || unsettled;
                ORU_LOG_LIMITED(gateway_log(), spdlog::level::info, "gateway: session invalid, identifying again");
                state_.session_id.reset();
                pending_.reset();
                drop_fetch();
                resume_sent_ = false;
                auto again = identify();
                answer_awaited_ = true;
                if (paced) {
                    again.delay_before = std::max<Duration>(wait(), state_.backoff.next(random_));
                    again.backoff_wait = true;
                    wait_in_step(again.delay_before);
                }
                step.actions.push_back(std::move(again));
                presence_update(step, false);
                // The session is gone: the ready the identify brings settles anew.
                healthy_ = false;
                settles_at_.reset();
            }
            break;
        }
    }
    return step;
}

void Connection::handle_ready(Step& step, ReadyPayload&& payload) {
    auto ready = std::optional<ReadyPayload>(std::move(payload));
    // A ready answers a resume too, with a new session: a resumed after it answers nothing.
    resume_sent_ = false;
    asked_ = false;
    lasting_refused_ = false;  // a new session, which has to settle
    lasting_resumed_ = false;
    // Only a ready that answers our identify or resume brings the session up: each
    // report of the connection starts the session's follow-up loads over REST, so a
    // server repeating the ready must not drive that work. A ready that answers
    // nothing came on a connection that missed nothing; it is installed all the same,
    // and a later one replacing a ready still waiting for its guilds carries the report.
    if (std::exchange(answer_awaited_, false))
        report_owed_ = true;
    else
        ORU_LOG_LIMITED(gateway_log(), spdlog::level::warn,
                        "gateway: a ready that answers no identify or resume, installed without reloading");
    state_.session_id = ready->session_id;
    state_.last_sequence = 0;
    PendingReady pending;
    pending.expected_index.reserve(ready->guilds.size());
    for (const auto& g : ready->guilds) {
        if (pending.expected_index.insert(g.id).second) {
            pending.expected.push_back(g.id);
            pending.order.push_back(g.id);
        }
    }
    pending.missing = pending.expected.size();
    ready->guilds.clear();
    pending.ready = std::move(*ready);
    pending.deadline = clock_.now() + timings_.snapshot_wait;
    drop_fetch();  // a new ready replaces one whose snapshots are still being fetched
    if (pending.missing == 0) {
        pending_.reset();
        complete_ready(step, std::move(pending));
    } else {
        pending_ = std::move(pending);
    }
}

// The ready came, so "no ready in time" no longer applies; the back-off starts over
// only once the ready is installed and has lasted the settle time, so a server that
// closes while the snapshots are fetched, or just after the ready, keeps the client
// backing off.
void Connection::complete_ready(Step& step, PendingReady ready) {
    // A resume sent after the ready (the server refused it as resumable) still awaits
    // its answer, within its own count.
    if (!asked_) state_.ready_deadline.reset();
    auto missing = ready.missing_ids();
    if (missing.empty()) {
        hand_out(step, std::move(ready));
        return;
    }
    // The fetches run beside the connection, which goes on beating and reading; the
    // dispatches that come meanwhile wait on the ready, so the store sees them after it.
    fetching_ = std::move(ready);
    step.actions.push_back(FetchSnapshots{++fetch_round_, std::move(missing)});
}

void Connection::drop_fetch() {
    if (!fetching_) return;
    fetching_.reset();
    ++fetch_round_;
}

Step Connection::on_snapshots_fetched(std::uint64_t round,
                                      std::vector<std::pair<m::Snowflake, m::GuildSnapshot>> snapshots) {
    Step step;
    if (!fetching_ || round != fetch_round_) return step;
    auto ready = std::move(*fetching_);
    fetching_.reset();
    for (auto& [id, snapshot] : snapshots) ready.snapshots.insert_or_assign(id, std::move(snapshot));
    hand_out(step, std::move(ready));
    return step;
}

void Connection::hand_out(Step& step, PendingReady ready) {
    ready_handed_out_ = true;
    report_handed_out_ = std::exchange(report_owed_, false);
    step.actions.push_back(CompleteReady{std::move(ready), report_handed_out_});
}

bool Connection::holds_too_much(const PendingReady& ready) const {
    return ready.held > timings_.hold.dispatches || ready.held_bytes > timings_.hold.bytes;
}

// Dropping the held dispatches leaves the store without them, so the session cannot go
// on: a resume would replay what was dropped (or the server's queue of it), so the next
// attempt identifies afresh and gets a whole new ready. Not installed, the ready leaves
// the back-off growing, so a server that floods every ready is met ever later.
void Connection::give_up_ready(Step& step) {
    const auto& ready = fetching_ ? *fetching_ : *pending_;
    gateway_log()->warn(
        "gateway: {} dispatches ({} bytes) came while the ready waited for its guilds, more than the client holds; "
        "dropping them and identifying afresh",
        ready.held, ready.held_bytes);
    pending_.reset();
    drop_fetch();
    state_.session_id.reset();
    state_.last_sequence = 0;
    step.actions.push_back(CloseSocket{1008, "too much before the ready"});
    step.end = EndRetry{.fresh_identify = true};
}

void Connection::handle_dispatch(Step& step, DispatchPayload&& payload, std::size_t frame_bytes) {
    auto* dispatch = &payload;
    if (state_.session_id) {
        if (dispatch->seq <= state_.last_sequence) return;
        state_.last_sequence = dispatch->seq;
    }
    m::Event& event = dispatch->event;
    const auto kind = m::event_kind(event);
    if (!state_.presence_live) {
        bool starts = kind == m::EventKind::presenceUpdate;
        if (kind == m::EventKind::guildCreate)
            starts = std::get<static_cast<std::size_t>(m::EventKind::guildCreate)>(event).presence_version != 0;
        if (starts) {
            state_.presence_live = true;
            if (state_.idle || state_.pending_status) {
                auto status = std::exchange(state_.pending_status, std::nullopt);
                step.actions.push_back(
                    SendFrame{presence_frame(state_.idle ? std::optional<bool>(true) : std::nullopt, status),
                              EndRetry{}, 0ns, status, false});
            }
        }
    }
    if (fetching_) {
        fetching_->buffered.push_back(std::move(event));
        ++fetching_->held;
        fetching_->held_bytes += frame_bytes;
        if (holds_too_much(*fetching_)) give_up_ready(step);
        return;
    }
    if (pending_) {
        pending_->held_bytes += frame_bytes;
        const bool complete = pending_->add(std::move(event));
        if (holds_too_much(*pending_)) {
            give_up_ready(step);
            return;
        }
        if (complete) {
            auto ready = std::move(*pending_);
            pending_.reset();
            complete_ready(step, std::move(ready));
        }
        return;
    }
    step.actions.emplace_back(std::in_place_type<ApplyEvent>, std::move(event));
}

}  // namespace oru::client_core::gateway
