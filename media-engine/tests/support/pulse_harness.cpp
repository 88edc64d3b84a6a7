/*
 * Runs a private PulseAudio server in a temporary directory, with two null sinks standing in for
 * speaker and microphone, and plays and records test tones through it. Each action is a separate
 * command-line helper (pactl, pacat, parec) started by spawn with PULSE_SERVER set to the
 * harness's socket, its data going through a pipe. A tone comes from a writer thread that feeds
 * pacat until stop_tone, while recordings are read back from parec and searched for a frequency
 * with a Goertzel filter. start must succeed before anything else is used, and the destructor
 * stops the tone, then the server, then removes the directory.
 */
#include "pulse_harness.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oru::test {

namespace {

using Clock = std::chrono::steady_clock;

// The squared magnitude of one frequency in the block, found in a single pass with two state
// values instead of a full Fourier transform. Rounding can take a result near zero slightly below
// it, so it is held at 0 for the square root taken later.
double goertzel(const std::int16_t* x, std::size_t n, double frequency, unsigned rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// Decides whether the block holds the tone by two tests together: it is loud enough, and it stands
// out from other frequencies. The second keeps loud broadband noise from counting as a tone.
ToneReading read_block(const std::int16_t* x, std::size_t n, double frequency, unsigned rate) {
    ToneReading r;
    if (n == 0) return r;
    const double power = goertzel(x, n, frequency, rate);
    // A sine of amplitude A gives a Goertzel magnitude of A * n / 2.
    const double amplitude = 2 * std::sqrt(power) / static_cast<double>(n) / 32768.0;
    // Relative to a full-scale sine: an amplitude of 0.1 reads as -20 dBFS. Zero has no logarithm,
    // so silence reads as -200.
    r.level_dbfs = amplitude > 0 ? 20 * std::log10(amplitude) : -200;
    double strongest_other = 0;
    // Comparison frequencies away from the tone: for 440 Hz they are 220, 660, 998.8 and 1057.2
    // Hz.
    for (double probe : {frequency * 0.5, frequency * 1.5, frequency * 2.27, 1000.0 + frequency * 0.13})
        strongest_other = std::max(strongest_other, goertzel(x, n, probe, rate));
    r.ratio = strongest_other > 0 ? power / strongest_other : (power > 0 ? 1e12 : 0);
    // The ratio compares powers, so 100 means the tone is 20 dB above the strongest probe.
    r.found = r.level_dbfs > -55 && r.ratio > 100;
    return r;
}

// The environment of a helper: ours, with PULSE_SERVER pointing at the harness.
struct Env {
    std::vector<std::string> owned;
    // Pointers into the strings of `owned`, so they hold only while this object lives and `owned`
    // does not change.
    std::vector<char*> ptrs;
    explicit Env(const std::string& server) {
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "PULSE_SERVER=", 13) != 0) owned.emplace_back(*e);
        owned.push_back("PULSE_SERVER=" + server);
        // Taken only once `owned` is complete, since a growing vector moves its strings and would
        // leave earlier pointers dangling.
        for (auto& s : owned) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

// Which standard stream of the child is our pipe: its input for to_child, its output for
// from_child.
enum class Pipe { none, to_child, from_child };

struct Child {
    pid_t pid = -1;
    int fd = -1;  // our end of the pipe
};

// Starts a program found through PATH, with its error output appended to `stderr_path` and its
// standard output dropped unless it is piped to us. The caller owns the returned pid and
// descriptor: it must reap the one and close the other.
[[nodiscard]] std::expected<Child, std::string> spawn(const std::vector<std::string>& args, char** envp, Pipe pipe_kind,
                                                      const std::string& stderr_path = "/dev/null") {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of every child started by this process; the copy made by
    // dup2 onto stream 0 or 1 lacks the flag and is the one end the child keeps.
    if (pipe_kind != Pipe::none && ::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipe_kind == Pipe::to_child) posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    if (pipe_kind == Pipe::from_child) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (pipe_kind != Pipe::from_child) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the child's end is closed whether or not the spawn worked. If it stayed open,
    // reading would not see the end of the stream when the child exits, and writing would not fail
    // once it is gone.
    if (pipe_kind == Pipe::to_child) {
        ::close(fds[0]);
        child.fd = fds[1];
    } else if (pipe_kind == Pipe::from_child) {
        ::close(fds[1]);
        child.fd = fds[0];
    }
    if (rc != 0) {
        if (child.fd >= 0) ::close(child.fd);
        return std::unexpected(args[0] + ": " + std::strerror(rc));
    }
    return child;
}

// Ends and reaps a child, then sets the caller's pid to -1 so that a second call does nothing. The
// check on entry matters because kill with 0 or -1 would signal a whole group of processes.
void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // A helper that ignores SIGTERM gets SIGKILL after a bounded wait.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

// Reads exactly `want` bytes, or what arrived before `deadline` or the end.
std::size_t read_until(int fd, char* out, std::size_t want, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time; an expired wait goes round again and the deadline is
        // checked anew.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const auto n = ::read(fd, out + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream: the other side has closed its end.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

ToneReading read_tone(const std::vector<std::int16_t>& samples, double frequency, unsigned rate) {
    return read_block(samples.data(), samples.size(), frequency, rate);
}

// Looks for the tone block by block, so that a short burst is not diluted by the silence around
// it. A block where the tone was found beats any where it was not, and among equals the louder
// wins. Samples shorter than one block give a default reading.
ToneReading strongest_tone(const std::vector<std::int16_t>& samples, double frequency, unsigned block_ms,
                           unsigned rate) {
    const std::size_t block = std::max<std::size_t>(1, static_cast<std::size_t>(rate) * block_ms / 1000);
    ToneReading best;
    // Blocks overlap by half: at 48000 Hz and 100 ms a block is 4800 samples and starts every
    // 2400, so a burst of 7200 samples fills at least one block wherever it begins.
    for (std::size_t at = 0; at + block <= samples.size(); at += block / 2) {
        auto r = read_block(samples.data() + at, block, frequency, rate);
        if ((r.found && !best.found) || (r.found == best.found && r.level_dbfs > best.level_dbfs)) best = r;
    }
    return best;
}

// What stop_tone and the writer thread share. The thread holds a plain pointer to it, so it must
// be joined before this is destroyed.
struct PulseHarness::ToneWriter {
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Writes the server's configuration, starts it and asks it for "info" until it answers. On every
// error return the half-built harness is destroyed, which ends a started server and removes the
// directory.
std::expected<std::unique_ptr<PulseHarness>, std::string> PulseHarness::start(std::chrono::milliseconds within) {
    // A helper that has ended must not end the test program when we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<PulseHarness> h(new PulseHarness());
    char pattern[] = "/tmp/oru-pulse-harness-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    h->dir_ = pattern;
    const auto socket = (h->dir_ / "native").string();
    h->address_ = "unix:" + socket;
    const auto config = (h->dir_ / "server.pa").string();
    // The default source is the monitor of the `mic` sink, so whatever is played into `mic` is
    // what a program recording from the default source hears.
    std::ofstream(config) << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=speaker rate=48000\n"
                          << "load-module module-null-sink sink_name=mic rate=48000\n"
                          << "set-default-sink speaker\n"
                          << "set-default-source mic.monitor\n";
    const std::string home = "HOME=" + h->dir_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + h->dir_.string();
    // The server gets only these three variables, with its home and runtime directories inside the
    // harness's own, which keeps it apart from the user's sound server and settings.
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(runtime.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    auto server = spawn({"pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                         "--log-target=stderr", "--log-level=error"},
                        envp, Pipe::none, (h->dir_ / "server.log").string());
    if (!server) return std::unexpected(server.error());
    h->server_pid_ = server->pid;

    const auto deadline = Clock::now() + within;
    for (;;) {
        if (h->ctl("info")) return h;
        int status = 0;
        if (::waitpid(h->server_pid_, &status, WNOHANG) == h->server_pid_) {
            // waitpid has already reaped it, and the number may be reused, so the destructor must
            // not signal it.
            h->server_pid_ = -1;
            std::ifstream log(h->dir_ / "server.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            return std::unexpected("pulseaudio ended at start: " + text);
        }
        if (Clock::now() > deadline) return std::unexpected("pulseaudio did not answer in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PulseHarness::~PulseHarness() {
    stop_tone();
    end_child(server_pid_);
    std::error_code ec;
    // The error_code form does not throw for a file system error, which would end the program from
    // a destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Runs pactl with `args` split at spaces; there is no quoting, so one argument cannot contain a
// space. Returns its standard output, up to 65536 bytes, or an error when it cannot start, does
// not exit in time or exits with a status other than 0.
std::expected<std::string, std::string> PulseHarness::ctl(const std::string& args) const {
    Env env(address_);
    std::vector<std::string> argv{"pactl"};
    for (std::size_t at = 0; at < args.size();) {
        auto end = args.find(' ', at);
        if (end == std::string::npos) end = args.size();
        if (end > at) argv.push_back(args.substr(at, end - at));
        at = end + 1;
    }
    auto child = spawn(argv, env.ptrs.data(), Pipe::from_child);
    if (!child) return std::unexpected(child.error());
    std::string out(1 << 16, '\0');
    const auto got = read_until(child->fd, out.data(), out.size(), Clock::now() + std::chrono::seconds(20));
    out.resize(got);
    ::close(child->fd);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::waitpid(child->pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            end_child(child->pid);
            return std::unexpected("pactl " + args + ": no answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("pactl " + args + " failed: " + out);
    return out;
}

// Plays a sine into `sink`, replacing any tone already playing, and returns once the server lists
// the player's stream. Burst and gap both zero give a continuous tone.
std::expected<void, std::string> PulseHarness::start_tone(double frequency, double amplitude,
                                                          std::chrono::milliseconds burst,
                                                          std::chrono::milliseconds gap, const std::string& sink) {
    stop_tone();
    Env env(address_);
    const auto player_log = dir_ / "tone.log";
    std::error_code ec;
    // spawn appends to the log, so an earlier player's words would otherwise show up in this one's
    // error.
    std::filesystem::remove(player_log, ec);
    auto child = spawn({"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000", "--channels=1",
                        "--raw", "--latency-msec=40"},
                       env.ptrs.data(), Pipe::to_child, player_log.string());
    if (!child) return std::unexpected(child.error());
    tone_pid_ = child->pid;
    tone_fd_ = child->fd;
    tone_ = std::make_unique<ToneWriter>();
    // Copied for the thread, so that it does not read the harness's members while stop_tone
    // changes them.
    const int fd = tone_fd_;
    auto* writer = tone_.get();
    const auto burst_samples = static_cast<std::size_t>(burst.count()) * harness_rate / 1000;
    // At 48000 Hz a burst of 200 ms and a gap of 300 ms give 9600 samples of tone in each cycle of
    // 24000.
    const auto cycle = burst_samples + static_cast<std::size_t>(gap.count()) * harness_rate / 1000;
    writer->thread = std::thread([=] {
        // 10 ms at a time; pacat takes them as fast as the sink plays, which paces us.
        std::vector<std::int16_t> block(harness_rate / 100);
        std::size_t n = 0;
        const double step = 2 * std::numbers::pi * frequency / harness_rate;
        const double peak = std::clamp(amplitude, 0.0, 1.0) * 32767.0;
        while (!writer->stop.load()) {
            for (auto& s : block) {
                const bool on = cycle == 0 || (n % cycle) < burst_samples;
                // The sample count runs on through the gaps, so each burst resumes the same sine
                // at the phase it would have had without them.
                s = on ? static_cast<std::int16_t>(std::lround(peak * std::sin(step * static_cast<double>(n)))) : 0;
                ++n;
            }
            const char* p = reinterpret_cast<const char*>(block.data());
            std::size_t left = block.size() * sizeof(std::int16_t);
            // A pipe may take only part of a block; the rest is sent before the next one, since a
            // lost odd byte would shift all later samples.
            while (left > 0 && !writer->stop.load()) {
                const auto w = ::write(fd, p, left);
                if (w < 0 && errno == EINTR) continue;
                // The player is gone, so the thread ends by itself; stop_tone still joins it.
                if (w <= 0) return;
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
    });
    // The tone plays once the server lists the player's stream. A player that ends
    // first (a sink the server does not have, a server that refused it) plays nothing,
    // and a test that went on would wait for a tone that never comes: that is an error,
    // with what the player said.
    const auto mark = "application.process.id = \"" + std::to_string(tone_pid_) + "\"";
    for (const auto deadline = Clock::now() + std::chrono::seconds(20);;) {
        int status = 0;
        if (::waitpid(tone_pid_, &status, WNOHANG) == tone_pid_) {
            // Already reaped by waitpid, so stop_tone must find no pid to signal.
            tone_pid_ = -1;
            stop_tone();
            std::ifstream log(player_log);
            std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
            return std::unexpected("the tone player into " + sink +
                                   " ended: " + (said.empty() ? "(nothing said)" : said));
        }
        if (auto inputs = ctl("list sink-inputs"); inputs && inputs->find(mark) != std::string::npos) return {};
        if (Clock::now() > deadline) {
            stop_tone();
            return std::unexpected("the tone player into " + sink + " did not start playing in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The order matters: the flag is set first, then the player is ended to free a blocked write, then
// the thread is joined, and the descriptor is closed last because the thread writes to it until
// then. Does nothing when no tone is set up.
void PulseHarness::stop_tone() {
    if (!tone_) return;
    tone_->stop = true;
    end_child(tone_pid_);  // a write blocked on the pipe now fails
    if (tone_->thread.joinable()) tone_->thread.join();
    tone_.reset();
    if (tone_fd_ >= 0) ::close(tone_fd_);
    tone_fd_ = -1;
}

std::expected<std::vector<std::int16_t>, std::string> PulseHarness::record(std::chrono::milliseconds duration,
                                                                           const std::string& source) {
    return record_until(duration, {}, source);
}

// Records mono samples from `source` until `duration` is full or `enough` accepts what has come so
// far. A full recording counts as success even if `enough` never agreed; an error means parec did
// not start or delivered too little.
std::expected<std::vector<std::int16_t>, std::string> PulseHarness::record_until(
    std::chrono::milliseconds duration, const std::function<bool(std::span<const std::int16_t>)>& enough,
    const std::string& source) {
    Env env(address_);
    auto child = spawn(
        {"parec", "--device=" + source, "--format=s16le", "--rate=48000", "--channels=1", "--raw", "--latency-msec=40"},
        env.ptrs.data(), Pipe::from_child);
    if (!child) return std::unexpected(child.error());
    std::vector<std::int16_t> samples(static_cast<std::size_t>(duration.count()) * harness_rate / 1000);
    const auto want = samples.size() * sizeof(std::int16_t);
    const auto deadline = Clock::now() + duration + std::chrono::seconds(20);
    // Whole samples at a time, so that what `enough` is shown ends on one.
    const std::size_t step = enough ? harness_rate / 5 * sizeof(std::int16_t) : want;
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t got = 0;
    bool ended_early = false;
    while (got < want) {
        const auto next = std::min(want, got + step);
        got += read_until(child->fd, bytes + got, next - got, deadline);
        if (got < next) break;
        // `enough` is shown everything since the start, not just the newest piece, and is not
        // asked about the full recording: 500 ms at 48000 Hz is checked at 200 and 400 ms only.
        if (got < want && enough && enough(std::span<const std::int16_t>(samples.data(), got / sizeof(std::int16_t)))) {
            ended_early = true;
            break;
        }
    }
    ::close(child->fd);
    // parec records until it is stopped, so it is ended here on every path.
    end_child(child->pid);
    if (ended_early) {
        samples.resize(got / sizeof(std::int16_t));
        return samples;
    }
    if (got < want)
        return std::unexpected("parec " + source + " delivered " + std::to_string(got) + " of " + std::to_string(want) +
                               " bytes");
    return samples;
}

// Records slice after slice until one holds the tone. When time runs out it still returns a value,
// the loudest reading, with `found` false, so callers must check that too; an error means a
// recording failed. At least one slice is recorded, even with a bound of zero.
std::expected<ToneReading, std::string> PulseHarness::wait_for_tone(double frequency, std::chrono::milliseconds bound,
                                                                    std::chrono::milliseconds slice,
                                                                    const std::string& source) {
    const auto deadline = Clock::now() + bound;
    ToneReading best;
    do {
        auto samples = record(slice, source);
        if (!samples) return std::unexpected(samples.error());
        auto r = strongest_tone(*samples, frequency);
        if (r.found) return r;
        if (r.level_dbfs > best.level_dbfs) best = r;
    } while (Clock::now() < deadline);
    return best;
}

}  // namespace oru::test
