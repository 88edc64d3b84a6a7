#include "oru/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "log_limit_thread.hpp"

namespace oru::base {

namespace {

std::once_flag init_once;
std::mutex loggers_mutex;

// How often our own lines make the sink look at the file's real size.
constexpr std::uint64_t size_check_every = 64 * 1024;
// How often the file's size is looked at whoever writes, beside the look after each
// write (where the kernel tells of writes): the toolkit and the web engine's processes
// write to standard error straight, past our logger.
constexpr std::chrono::milliseconds size_watch_every{250};

// Held while the file's size is looked at and while the file is emptied, and while
// the limit changes.
std::mutex bound_mutex;
std::atomic<std::uint64_t> file_limit{0};

// Under `bound_mutex`: the file past the limit starts again, with a line that says so.
void bound_file() {
    const auto limit = file_limit.load(std::memory_order_relaxed);
    if (limit == 0) return;
    const int fd = ::fileno(stderr);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= limit) return;
    std::fflush(stderr);
    if (::ftruncate(fd, 0) != 0) return;
    // Writes append (the file is open for appending), so they go on from the start.
    const auto note = fmt::format("log file passed {} bytes: emptied, earlier lines dropped\n", limit);
    (void)!::write(fd, note.data(), note.size());
}

// Standard error, kept within the limit when it is a file.
class CappedStderrSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        inner_->log(msg);
        if (file_limit.load(std::memory_order_relaxed) == 0) return;
        std::lock_guard lock(bound_mutex);
        written_ += msg.payload.size() + 32;  // the pattern's time, level and target
        if (written_ < size_check_every) return;
        written_ = 0;
        bound_file();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_ = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    std::uint64_t written_ = 0;  // under bound_mutex
};

// Run by logging's thread while a limit is set, so that lines of other writers are
// bounded too. A writer never waits for it: it only looks at the size, and empties the
// file past the limit.
void watch_file() {
    // A first look without the lock: it follows every write, and our own writer would
    // otherwise wait for it at each line's end.
    const auto limit = file_limit.load(std::memory_order_relaxed);
    struct stat st {};
    if (limit == 0 || ::fstat(::fileno(stderr), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit) return;
    std::lock_guard bound(bound_mutex);
    bound_file();
}

spdlog::sink_ptr shared_sink() {
    static spdlog::sink_ptr sink = std::make_shared<CappedStderrSink>();
    return sink;
}

}  // namespace

spdlog::level::level_enum parse_log_level(std::string_view text) {
    if (text == "trace") return spdlog::level::trace;
    if (text == "debug") return spdlog::level::debug;
    if (text == "info") return spdlog::level::info;
    if (text == "warn" || text == "warning") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    if (text == "off") return spdlog::level::off;
    return spdlog::level::info;
}

namespace {

// Once per process, by whichever comes first: a logger or `init_logging`.
void set_up() {
    std::call_once(init_once, [] {
        const char* env = std::getenv(std::string(log_level_variable).c_str());
        spdlog::set_level(parse_log_level(env ? env : "info"));
        spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
        detail::start_log_limit_thread();
        // A program that ends without `shutdown_logging` still ends the thread before
        // the loggers it writes to go (their registry was made first: it goes later).
        static const struct EndAtExit {
            ~EndAtExit() { detail::stop_log_limit_thread(); }
        } end_at_exit;
    });
}

}  // namespace

void init_logging() {
    set_up();
    // Once more after a shutdown: the file's limit outlives it, and so does its watch.
    detail::start_log_limit_thread();
}

void shutdown_logging() {
    // Our lines after it are still bounded by the sink.
    detail::stop_log_limit_thread();
}

void limit_log_file(std::uint64_t max_bytes) {
    {
        std::lock_guard lock(bound_mutex);
        file_limit.store(max_bytes, std::memory_order_relaxed);
    }
    detail::watch_log_file(max_bytes > 0 ? watch_file : nullptr, size_watch_every, STDERR_FILENO);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    set_up();
    // Started already, unless the process had no thread to give it then.
    detail::retry_log_limit_thread();
    std::lock_guard lock(loggers_mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto made = std::make_shared<spdlog::logger>(name, shared_sink());
    made->set_level(spdlog::get_level());
    made->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::register_logger(made);
    return made;
}

}  // namespace oru::base
