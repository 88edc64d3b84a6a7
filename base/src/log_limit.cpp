#include "oru/base/log_limit.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_limit_thread.hpp"

namespace oru::base {

// What the count of a burst's tail is written with: the logger, the level and the
// last line written before it, cut short.
struct LogLimiter::Tail {
    // Only a registered logger can be written to later: a limiter whose logger is
    // not leaves its count to its next line.
    std::weak_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level = spdlog::level::off;
    std::string line;
    bool listed = false;  // among the limiters logging's thread looks at

    struct Due {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
        std::string line;
        std::uint64_t count;
    };
    // The limiter's count to write now, if any; `done` when the limiter no longer
    // needs looking at. `wait` is lowered to the time left of its interval.
    static std::optional<Due> take(LogLimiter& limiter, bool all, bool& done, std::chrono::nanoseconds& wait);
    static bool list_if_new(LogLimiter& limiter);
};

namespace {

std::atomic<std::uint64_t> limits_generation{0};

// How long logging's thread waits at most before it reads the limiters' clocks again:
// a clock that is not the real one (a test's) cannot be slept on.
constexpr std::chrono::seconds longest_wait{1};
// How long writes to a bounded file gather after a look before the next one: what a
// writer flooding the file adds past its bound at most (about a megabyte at full
// speed on a memory-backed file).
constexpr std::chrono::milliseconds gather_for{1};
// What is kept of the line a count is written after.
constexpr std::size_t tail_line_shown = 256;

// The limiters with lines held back that no later line has carried yet, and the one
// thread that writes their counts as their intervals end. Made once and never
// destroyed: function-static limiters leave it as the program's statics go.
class Ledger {
public:
    void list(LogLimiter* limiter) {
        std::lock_guard lock(mutex_);
        pending_.push_back(limiter);
        ++listings_;
        notify();
    }

    void forget(LogLimiter* limiter) {
        std::lock_guard lock(mutex_);
        std::erase(pending_, limiter);
    }

    void write_counts(bool all) {
        std::unique_lock lock(mutex_);
        auto lines = take(all, nullptr);
        lock.unlock();
        write(lines);
    }

    void start() {
        std::lock_guard control(control_);
        if (thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        // A process out of threads still logs: the counts of bursts' tails then wait for
        // the next line of their limiter, and a later logger tries the thread again.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            unstarted_ = true;
            return;
        }
        unstarted_ = false;
        started_by_ = ::getpid();
        // Named here rather than by the thread, so it has its name once started.
        pthread_setname_np(thread_.native_handle(), "oru-log-limits");
    }

    void watch(void (*check)(), std::chrono::milliseconds every, int fd) {
        {
            std::lock_guard lock(mutex_);
            check_ = check;
            check_every_ = every;
            check_fd_ = fd;
            next_check_ = std::chrono::steady_clock::now() + every;
            ++listings_;
            notify();
        }
        if (check) start();
    }

    // Once more where the thread could not start (not after a stop).
    void retry() {
        if (unstarted_.load()) start();
    }

    // Writes every count still held, then ends the thread.
    void stop() {
        // A forked child that ends has no copy of the thread to join, and takes no lock
        // that a thread of its parent may have held at the fork.
        if (started_by_.load() != ::getpid()) return;
        std::lock_guard control(control_);
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            notify();
        }
        thread_.join();
    }

private:
    // Under `mutex_`: removes the limiters done with and gives the counts to write.
    std::vector<LogLimiter::Tail::Due> take(bool all, std::chrono::nanoseconds* wait) {
        std::vector<LogLimiter::Tail::Due> lines;
        std::chrono::nanoseconds left = longest_wait;
        std::erase_if(pending_, [&](LogLimiter* limiter) {
            bool done = false;
            if (auto due = LogLimiter::Tail::take(*limiter, all, done, left)) lines.push_back(std::move(*due));
            return done;
        });
        if (wait) *wait = left;
        return lines;
    }

    static void write(const std::vector<LogLimiter::Tail::Due>& lines) {
        for (const auto& due : lines)
            due.logger->log(due.level, "{} more like this not logged since: {}", due.count, due.line);
    }

    // Under `mutex_`.
    void notify() {
        wake_.notify_one();
        // The thread waits on the file's changes too while it watches one.
        if (wake_fd_ >= 0) (void)!::eventfd_write(wake_fd_, 1);
    }

    // Under `mutex_`, by the thread: has the kernel tell it of every write to the file
    // now behind `check_fd_`, whoever writes (a descriptor that standard error was
    // moved to is followed). False when that cannot be had: the periodic look alone
    // then bounds the file.
    bool follow_file() {
        if (!check_ || check_fd_ < 0 || wake_fd_ < 0) return drop_file_watch();
        struct stat st {};
        if (::fstat(check_fd_, &st) != 0 || !S_ISREG(st.st_mode)) return drop_file_watch();
        if (watched_ >= 0 && st.st_dev == watched_dev_ && st.st_ino == watched_ino_) return true;
        drop_file_watch();
        if (notify_fd_ < 0) notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify_fd_ < 0) return false;
        // The descriptor's own link reaches the file even when its name is gone.
        const auto link = "/proc/self/fd/" + std::to_string(check_fd_);
        watched_ = ::inotify_add_watch(notify_fd_, link.c_str(), IN_MODIFY);
        if (watched_ < 0) return false;
        watched_dev_ = st.st_dev;
        watched_ino_ = st.st_ino;
        return true;
    }

    bool drop_file_watch() {
        if (watched_ >= 0) ::inotify_rm_watch(notify_fd_, watched_);
        watched_ = -1;
        return false;
    }

    // Waits, without `mutex_`, for a wake, a write to the watched file or `wait`;
    // true when the file was written to.
    bool wait_for_file(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wait) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
        // Right after a look that a write brought, the next writes are left to gather
        // for a moment: the kernel then folds them into one word and wakes no one for
        // them, so a busy writer does not pay for a wake at each of its lines.
        const auto now = std::chrono::steady_clock::now();
        const bool gathering = now < gather_until_;
        if (gathering) wait = std::min<std::chrono::nanoseconds>(wait, gather_until_ - now);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(wait, {}));
        lock.unlock();
        const int ready = ::poll(fds, gathering ? 1 : 2,
                                 static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 1000)));
        bool written = false;
        if (ready > 0) {
            eventfd_t count = 0;
            if (fds[0].revents & POLLIN) (void)!::eventfd_read(wake_fd_, &count);
            if (fds[1].revents & POLLIN) {
                // Only that something was written matters, not what or how often.
                alignas(inotify_event) char events[4096];
                while (::read(notify_fd_, events, sizeof events) > 0) {}
                written = true;
            }
        }
        lock.lock();
        return written;
    }

    void run() {
        std::unique_lock lock(mutex_);
        bool written = false;
        while (!stopping_) {
            if (const auto check = check_; check && (written || std::chrono::steady_clock::now() >= next_check_)) {
                if (std::exchange(written, false)) gather_until_ = std::chrono::steady_clock::now() + gather_for;
                next_check_ = std::chrono::steady_clock::now() + check_every_;
                lock.unlock();
                check();
                lock.lock();
                continue;
            }
            std::chrono::nanoseconds wait{};
            auto lines = take(false, &wait);
            if (!lines.empty()) {
                lock.unlock();
                write(lines);
                lock.lock();
                continue;
            }
            if (check_) wait = std::min<std::chrono::nanoseconds>(wait, next_check_ - std::chrono::steady_clock::now());
            if (follow_file()) {
                // Woken by each write, so a writer flooding the file finds it bounded
                // while it writes, not only at the next look.
                written = wait_for_file(lock, wait);
                continue;
            }
            const auto seen = listings_;
            const auto woken = [&] { return stopping_ || listings_ != seen; };
            if (pending_.empty() && !check_)
                wake_.wait(lock, woken);
            else
                wake_.wait_for(lock, wait, woken);
        }
        drop_file_watch();
        // The program ends: what was held back is counted now, or never.
        auto lines = take(true, nullptr);
        lock.unlock();
        write(lines);
    }

    std::mutex control_;  // one start or stop at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<LogLimiter*> pending_;
    std::uint64_t listings_ = 0;  // also raised when the file's watch changes
    bool stopping_ = false;
    void (*check_)() = nullptr;
    int check_fd_ = -1;  // the file `check_` bounds
    std::chrono::milliseconds check_every_{};
    std::chrono::steady_clock::time_point next_check_;
    std::thread thread_;
    std::atomic<pid_t> started_by_{0};
    std::atomic<bool> unstarted_{false};  // its start found no thread to be had
    // Wakes the thread where it waits on the file's changes; -1 when none could be had.
    int wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The kernel's word of writes to the file, and the file it watches (the thread's).
    int notify_fd_ = -1;
    int watched_ = -1;
    std::chrono::steady_clock::time_point gather_until_;
    dev_t watched_dev_{};
    ino_t watched_ino_{};
};

Ledger& ledger() {
    static Ledger* made = new Ledger;
    return *made;
}

}  // namespace

std::optional<LogLimiter::Tail::Due> LogLimiter::Tail::take(LogLimiter& limiter, bool all, bool& done,
                                                            std::chrono::nanoseconds& wait) {
    std::lock_guard lock(limiter.mutex_);
    auto& tail = *limiter.tail_;
    // What was held back before the limits were reset is not counted after.
    if (limiter.generation_ != limits_generation.load(std::memory_order_relaxed)) limiter.held_back_ = 0;
    if (limiter.held_back_ > 0 && !all) {
        const auto since = limiter.clock_->now() - *limiter.last_;
        if (since < limiter.interval_) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(limiter.interval_ - since));
            return std::nullopt;
        }
    }
    done = true;
    tail.listed = false;
    auto log = tail.logger.lock();
    if (limiter.held_back_ == 0 || !log) return std::nullopt;  // a later line carried the count
    return Due{std::move(log), tail.level, tail.line, std::exchange(limiter.held_back_, 0)};
}

bool LogLimiter::Tail::list_if_new(LogLimiter& limiter) {
    // Only a limiter that wrote a line knows where its count goes.
    return limiter.tail_ && !limiter.tail_->logger.expired() && !std::exchange(limiter.tail_->listed, true);
}

namespace detail {
void start_log_limit_thread() { ledger().start(); }
void retry_log_limit_thread() { ledger().retry(); }
void stop_log_limit_thread() { ledger().stop(); }
void watch_log_file(void (*check)(), std::chrono::milliseconds every, int fd) { ledger().watch(check, every, fd); }
}  // namespace detail

void reset_log_limits() { limits_generation.fetch_add(1, std::memory_order_relaxed); }

void write_held_back_counts(bool all) { ledger().write_counts(all); }

LogLimiter::LogLimiter(std::chrono::nanoseconds interval, std::shared_ptr<const Clock> clock)
    : interval_(interval), clock_(std::move(clock)) {}

LogLimiter::~LogLimiter() { ledger().forget(this); }

std::optional<std::uint64_t> LogLimiter::admit() {
    const auto now = clock_->now();
    bool newly_held = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto generation = limits_generation.load(std::memory_order_relaxed); generation != generation_) {
            generation_ = generation;
            last_.reset();
            held_back_ = 0;
        }
        if (!last_ || now - *last_ >= interval_) {
            last_ = now;
            return std::exchange(held_back_, 0);
        }
        ++held_back_;
        newly_held = Tail::list_if_new(*this);
    }
    // (Outside the limiter's lock: logging's thread takes its own lock first.)
    if (newly_held) ledger().list(this);
    return std::nullopt;
}

void LogLimiter::write(spdlog::logger& log, spdlog::level::level_enum level, std::string line,
                       std::uint64_t held_back) {
    if (held_back == 0)
        log.log(level, "{}", line);
    else
        log.log(level, "{} ({} more like this not logged)", line, held_back);
    auto registered = spdlog::get(log.name());
    if (registered.get() != &log) registered.reset();
    std::lock_guard lock(mutex_);
    if (!tail_) tail_ = std::make_unique<Tail>();
    tail_->logger = registered;
    tail_->level = level;
    tail_->line = peer_text(line, tail_line_shown);
}

std::string peer_text(std::string_view text, std::size_t shown) {
    if (text.size() <= shown) return std::string(text);
    std::size_t cut = shown;
    // Back off to the start of a UTF-8 sequence, so the prefix stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut_peer_text(text.substr(0, cut), text.size());
}

std::string cut_peer_text(std::string_view kept, std::size_t full_size) {
    return fmt::format("{}…({} bytes)", kept, full_size);
}

}  // namespace oru::base
