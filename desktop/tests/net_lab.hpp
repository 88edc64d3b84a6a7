#pragma once

// A small network of the tests' own, so that calls can be tried over links that lose,
// delay and break. The test process moves into a network namespace of its own, the
// hub, with a bridge. Each client, and each stand-in server, gets a namespace of its
// own, joined to the hub's bridge by one link, and faults are set on that link:
// random loss and partitions with nftables in the client's namespace, delay and
// jitter by running the link through a VDE wire filter. Nothing is changed outside
// the namespaces made here, every command is bounded in time, and everything made is
// removed when the lab ends. A run killed before its lab ends leaves nothing behind
// either: the lab's switches read a pipe only the test process holds and end when it
// closes, the wire filters end with their switches, and a guard outside the test's
// tree of processes removes the namespaces and the folder (a lab left behind all the
// same is removed by the next).

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sched.h>
#include <span>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

namespace oru::test::net {

using namespace std::chrono_literals;

// What a command printed and how it ended (-1: it did not end within its bound and
// was killed).
struct Ran {
    int status = -1;
    std::string out;
    bool ok() const { return status == 0; }
};

// A new process, tried again for a while when the machine is out of processes or
// memory for a moment (a loaded machine refuses a fork now and then); -1 when it still
// cannot. A failed fork must never be taken for a child: waiting for "-1" would reap
// any child of the test, and killing it would signal every process there is.
inline pid_t fork_retrying() {
    for (int attempt = 0;; ++attempt) {
        const pid_t pid = ::fork();
        if (pid >= 0 || (errno != EAGAIN && errno != ENOMEM) || attempt == 20) return pid;
        std::this_thread::sleep_for(100ms);
    }
}

// Runs a program with its output (and errors) captured and a bound on its time; the
// input is the text given.
inline Ran run(std::vector<std::string> argv, const std::string& input = {}, std::chrono::milliseconds bound = 10s) {
    // Close-on-exec: a program another thread starts at this moment (a recorder, a
    // client) must not inherit the output pipe, or the end of this one's output would
    // wait for the end of that one (seen: a cut that came ten seconds late).
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {-1, "pipe failed"};
    }
    const pid_t pid = fork_retrying();
    if (pid < 0) {
        const int error = errno;
        for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return {-1, fmt::format("cannot start {}: {}", argv.empty() ? "" : argv.front(), std::strerror(error))};
    }
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Ran ran;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const auto n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        ran.out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// How a client's link is made: a plain virtual cable, or a cable through a wire filter
// that delays every frame by `delay_ms` ± `jitter_ms` each way.
struct LinkShape {
    unsigned delay_ms = 0;
    unsigned jitter_ms = 0;
    bool filtered() const { return delay_ms > 0 || jitter_ms > 0; }
};

// One client's corner of the lab.
struct Client {
    std::string ns;       // the namespace's name
    std::string link;     // the client's end of its link, in its namespace
    std::string address;  // its address now
    unsigned index = 0;
};

class Lab {
public:
    // The hub's address on the bridge: each namespace's way to the others.
    static constexpr const char* hub_address = "10.77.0.1";

    // A program the lab runs and the Debian package that brings it.
    struct Tool {
        const char* program;
        const char* package;
    };
    static constexpr Tool namespace_tools[] = {{"ip", "iproute2"}, {"nft", "nftables"}};
    static constexpr Tool filter_tools[] = {
        {"vde_switch", "vde2"}, {"vde_plug", "vde2"}, {"wirefilter", "vde2"}, {"dpipe", "vde2"}};

    // Why a process of user `euid` with `tools` cannot make the lab's part that needs
    // them, in words that say what to change; none when it can.
    [[nodiscard]] static std::optional<std::string> why_not(uid_t euid, std::span<const Tool> tools) {
        if (euid != 0)
            return fmt::format("network namespaces need root (these tests run as user {}; run them as root)", euid);
        for (const auto& tool : tools)
            if (!run({"sh", "-c", fmt::format("command -v '{}'", tool.program)}).ok())
                return fmt::format("{} is not installed (Debian's package {})", tool.program, tool.package);
        return std::nullopt;
    }

    // The lab, or why this machine cannot make one (the namespaces need root, `ip`,
    // `nft`, and for filtered links `vde_switch`, `vde_plug`, `wirefilter`, `dpipe`).
    [[nodiscard]] static std::expected<std::unique_ptr<Lab>, std::string> open() {
        if (auto why = why_not(::geteuid(), namespace_tools)) return std::unexpected(std::move(*why));
        remove_stale();
        // A machine (a container, say) may let us run the tools but not make named
        // namespaces or filter packets in them: try both once, on a namespace of its own.
        const auto probe = fmt::format("{}{}-probe", prefix, ::getpid());
        if (!run({"ip", "netns", "add", probe}).ok()) return std::unexpected("cannot make a named network namespace");
        const auto filtered = run({"ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe"});
        (void)run({"ip", "netns", "del", probe});
        if (!filtered.ok()) return std::unexpected("cannot filter packets in a namespace: " + filtered.out);
        // Only this thread moves; what it starts later (servers, clients, commands)
        // is born in the hub.
        if (!hub_entered()) {
            if (::unshare(CLONE_NEWNET) != 0) return std::unexpected("cannot make a network namespace");
            hub_entered() = true;
            for (const auto& step : std::vector<std::vector<std::string>>{
                     {"ip", "link", "set", "lo", "up"},
                     {"ip", "link", "add", "hub", "type", "bridge"},
                     {"ip", "addr", "add", fmt::format("{}/24", hub_address), "dev", "hub"},
                     // The second subnet a client moves to when its address changes.
                     {"ip", "addr", "add", "10.78.0.1/24", "dev", "hub"},
                     {"ip", "link", "set", "hub", "up"},
                     {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}}) {
                auto ran = run(step);
                if (!ran.ok()) return std::unexpected(fmt::format("{}: {}", fmt::join(step, " "), ran.out));
            }
        }
        auto lab = std::unique_ptr<Lab>(new Lab);
        auto folder = fmt::format("{}{}-XXXXXX", folder_prefix, ::getpid());
        if (!::mkdtemp(folder.data()))
            return std::unexpected(fmt::format("cannot make the lab's folder: {}", std::strerror(errno)));
        lab->dir_ = std::move(folder);
        if (auto e = lab->start_guard(); !e) return std::unexpected(e.error());
        return lab;
    }

    ~Lab() {
        // A switch ends at the end of its input; the plugs and the filter between two
        // switches end with them, and the pipe that started them once it has reaped them.
        for (const int fd : {lifeline_, lifeline_in_})
            if (fd >= 0) ::close(fd);
        for (const pid_t pid : switches_) end_child(pid, 5s);
        for (const pid_t pid : filters_) end_child(pid, 5s, true);
        for (const auto& c : clients_) (void)run({"ip", "netns", "del", c.ns});
        for (const auto& c : clients_) (void)run({"ip", "link", "del", host_end(c)});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        // All is removed: the guard leaves without removing anything.
        if (guard_ >= 0) {
            tell_guard("done");
            ::close(guard_);
        }
    }

    // The lab's own folder (its switches' sockets and their logs).
    const std::filesystem::path& folder() const { return dir_; }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // A client namespace joined to the hub, at 10.77.0.(index + 1).
    [[nodiscard]] std::expected<Client, std::string> add_client(LinkShape shape = {}) {
        Client c;
        c.index = static_cast<unsigned>(clients_.size()) + 1;
        c.ns = fmt::format("{}{}-{}", prefix, ::getpid(), c.index);
        c.address = fmt::format("10.77.0.{}", c.index + 1);
        c.link = fmt::format("c{}", c.index);
        // The guard knows of the namespace before it exists: a kill in between leaves
        // nothing behind.
        tell_guard("ns " + c.ns);
        if (auto ran = run({"ip", "netns", "add", c.ns}); !ran.ok()) return std::unexpected(ran.out);
        clients_.push_back(c);
        if (!shape.filtered()) {
            if (auto e = steps({{"ip", "link", "add", c.link, "type", "veth", "peer", "name", host_end(c)},
                                {"ip", "link", "set", c.link, "netns", c.ns}});
                !e)
                return std::unexpected(e.error());
        } else if (auto e = filtered_link(c, shape); !e) {
            return std::unexpected(e.error());
        }
        const auto in_ns = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), {"ip", "netns", "exec", c.ns});
            return argv;
        };
        if (auto e = steps({{"ip", "link", "set", host_end(c), "master", "hub", "up"},
                            in_ns({"ip", "link", "set", "lo", "up"}),
                            in_ns({"ip", "addr", "add", c.address + "/24", "dev", c.link}),
                            in_ns({"ip", "link", "set", c.link, "up"}),
                            in_ns({"ip", "route", "add", "default", "via", hub_address})});
            !e)
            return std::unexpected(e.error());
        // The fault table: empty chains on the way in and out of the link.
        const auto table = fmt::format(
            "table inet fault {{\n"
            "  chain in {{ type filter hook input priority 0; policy accept; }}\n"
            "  chain out {{ type filter hook output priority 0; policy accept; }}\n"
            "}}\n");
        if (auto ran = run(in_ns({"nft", "-f", "-"}), table); !ran.ok()) return std::unexpected("nft: " + ran.out);
        return clients_.back();
    }

    // The command line that runs `argv` in the client's namespace (the program named
    // by its full path, for callers that do not search PATH).
    static std::vector<std::string> inside(const Client& c, std::vector<std::string> argv) {
        std::string ip = "ip";
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
            if (::access((std::string(dir) + "ip").c_str(), X_OK) == 0) {
                ip = std::string(dir) + "ip";
                break;
            }
        argv.insert(argv.begin(), {ip, "netns", "exec", c.ns});
        return argv;
    }

    // Runs `start` with this thread in the client's namespace, so that a program it
    // starts is born there (a stand-in server, say), then brings the thread back.
    [[nodiscard]] static std::expected<void, std::string> within(const Client& c, const std::function<void()>& start) {
        const int there = ::open(fmt::format("/run/netns/{}", c.ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (there < 0) return std::unexpected(fmt::format("cannot open namespace {}: {}", c.ns, std::strerror(errno)));
        const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (here < 0 || ::setns(there, CLONE_NEWNET) != 0) {
            const auto why = fmt::format("cannot enter namespace {}: {}", c.ns, std::strerror(errno));
            ::close(there);
            if (here >= 0) ::close(here);
            return std::unexpected(why);
        }
        ::close(there);
        // Back even when the start throws: a thread left in a client's namespace would
        // start everything after it there.
        struct Back {
            int here;
            ~Back() {
                if (::setns(here, CLONE_NEWNET) != 0) std::abort();
                ::close(here);
            }
        } back{here};
        start();
        return {};
    }

    // Drops a share of the packets on the client's link, each way, at random (0 ends it).
    [[nodiscard]] std::expected<void, std::string> set_loss(const Client& c, unsigned percent) {
        return faults(c, percent == 0 ? std::string() : fmt::format("numgen random mod 100 < {} drop", percent));
    }
    // Cuts the client's link both ways, or mends it.
    [[nodiscard]] std::expected<void, std::string> set_cut(const Client& c, bool cut) {
        return faults(c, cut ? "drop" : "");
    }
    // Cuts only what travels over UDP on the client's link, both ways (a call's media;
    // its signalling over TCP still gets through), or mends the link.
    [[nodiscard]] std::expected<void, std::string> set_media_cut(const Client& c, bool cut) {
        return faults(c, cut ? "meta l4proto udp drop" : "");
    }
    // Cuts only the way to the client (what it sends still goes out), or mends it; the
    // random loss of `loss_percent` stays on both ways meanwhile.
    [[nodiscard]] std::expected<void, std::string> set_downlink_cut(const Client& c, bool cut,
                                                                    unsigned loss_percent = 0) {
        const auto loss =
            loss_percent == 0 ? std::string() : fmt::format("numgen random mod 100 < {} drop", loss_percent);
        return faults(c, cut ? "drop" : loss, loss);
    }

    // What the client's namespace holds now (addresses, fault rules, sockets): for a
    // failure's text when a fault did not do what it should.
    [[nodiscard]] static std::string describe(const Client& c) {
        std::string out;
        for (const auto& step : std::vector<std::vector<std::string>>{
                 {"ip", "-brief", "addr"}, {"nft", "list", "table", "inet", "fault"}, {"ss", "-uatnp"}})
            out += fmt::format("$ {}\n{}", fmt::join(step, " "), run(inside(c, step)).out);
        return out;
    }

    // Moves the client to another subnet, as a laptop does that hands over from one
    // network to the next: the new address and its route come first, then the old
    // address goes, and with it every connection bound to it. In that order the
    // client's first try on the new network cannot meet a moment with no route at
    // all, however slowly a loaded machine runs the three commands.
    [[nodiscard]] std::expected<void, std::string> move_client(Client& c) {
        const auto next = fmt::format("10.78.0.{}", c.index + 1);
        auto e = steps({{"ip", "-n", c.ns, "addr", "add", next + "/24", "dev", c.link},
                        {"ip", "-n", c.ns, "route", "replace", "default", "via", "10.78.0.1", "src", next},
                        {"ip", "-n", c.ns, "addr", "del", c.address + "/24", "dev", c.link}});
        if (e) c.address = next;
        return e;
    }

private:
    static constexpr const char* prefix = "oru-nf-";
    static constexpr const char* folder_prefix = "/tmp/oru-netlab-";
    Lab() = default;

    // Starts the guard: a shell outside the test's tree of processes (a run killed with
    // all its children, as ctest kills one at its timeout, must not take the guard
    // along), in a session of its own (a ^C to the test's terminal neither), that reads
    // the names of the lab's namespaces from a socket only the test process holds.
    // Told "done" it leaves; at the socket's end without it (the test process is gone
    // and its lab with it), it removes those namespaces and the lab's folder.
    [[nodiscard]] std::expected<void, std::string> start_guard() {
        int line[2], life[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0)
            return std::unexpected(fmt::format("cannot make the lab's guard line: {}", std::strerror(errno)));
        if (::pipe2(life, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(line[0]);
            ::close(line[1]);
            return std::unexpected(fmt::format("cannot make the lab's switch line: {}", std::strerror(error)));
        }
        guard_ = line[0];
        lifeline_ = life[1];
        lifeline_in_ = life[0];
        static constexpr const char* script =
            "names=\n"
            "while read -r what name; do\n"
            "  case \"$what\" in\n"
            "    ns) names=\"$names $name\" ;;\n"
            "    done) exit 0 ;;\n"
            "  esac\n"
            "done\n"
            "for ns in $names; do ip netns del \"$ns\"; done\n"
            "rm -rf -- \"$0\"\n";
        const std::string folder = dir_.string();
        const pid_t middle = fork_retrying();
        if (middle < 0) {
            const int error = errno;
            ::close(line[1]);
            return std::unexpected(fmt::format("cannot start the lab's guard: {}", std::strerror(error)));
        }
        if (middle == 0) {
            // Only calls a child of a threaded process may make, up to the program.
            if (::fork() == 0) {
                ::setsid();
                ::dup2(line[1], 0);
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("sh", "sh", "-c", script, folder.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(0);
        }
        ::close(line[1]);
        ::waitpid(middle, nullptr, 0);
        return {};
    }

    // One line to the guard; a guard already gone is no fault of the test's (sent, not
    // written: a closed line must not end the test process with SIGPIPE).
    void tell_guard(const std::string& what) const {
        const auto text = what + "\n";
        if (guard_ >= 0) (void)!::send(guard_, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Waits within `bound` for a child to end, then kills it (with its process group
    // when `group`).
    static void end_child(pid_t pid, std::chrono::milliseconds bound, bool group = false) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(group ? -pid : pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(20ms);  // a switch cleans up its sockets as it ends, the rest follow
        }
    }

    // Starts a switch in the foreground with a tap `device` (in the namespace `ns`, or
    // the hub's when empty), its input the lab's switch line: it ends when the line
    // ends, as the lab does or the test process however it ends.
    [[nodiscard]] std::expected<void, std::string> start_switch(const std::string& ns, const std::string& sock,
                                                                const std::string& device) {
        std::vector<std::string> argv = {"vde_switch", "--sock", sock, "--tap", device};
        if (!ns.empty()) {
            const Client in{.ns = ns};
            argv = inside(in, std::move(argv));
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const std::string log = sock + ".log";
        const pid_t pid = fork_retrying();
        if (pid < 0) return std::unexpected(fmt::format("cannot start a switch: {}", std::strerror(errno)));
        if (pid == 0) {
            ::dup2(lifeline_in_, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        switches_.push_back(pid);
        return {};
    }

    static bool& hub_entered() {
        static bool entered = false;
        return entered;
    }
    static std::string host_end(const Client& c) { return fmt::format("h{}-{}", ::getpid() % 100000, c.index); }

    // Namespaces of runs whose process is gone.
    static void remove_stale() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const auto pid = std::atoi(name.c_str() + std::string_view(prefix).size());
            if (pid > 0 && ::kill(pid, 0) != 0) (void)run({"ip", "netns", "del", name});
        }
        // And the folders of labs whose process is gone (their switches ended with it).
        const auto folders = std::filesystem::path(folder_prefix).parent_path();
        const auto stem = std::filesystem::path(folder_prefix).filename().string();
        for (const auto& entry : std::filesystem::directory_iterator(folders, ec)) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with(stem)) continue;
            const auto pid = std::atoi(name.c_str() + stem.size());
            std::error_code removing;
            if (pid > 0 && ::kill(pid, 0) != 0) std::filesystem::remove_all(entry.path(), removing);
        }
    }

    [[nodiscard]] static std::expected<void, std::string> steps(const std::vector<std::vector<std::string>>& list) {
        for (const auto& step : list)
            if (auto ran = run(step); !ran.ok())
                return std::unexpected(fmt::format("{}: {}", fmt::join(step, " "), ran.out));
        return {};
    }

    // Sets the link's fault rule (none: the link is whole). The rule names the link by
    // its interface, so nft itself refuses a link that does not exist rather than
    // loading a rule that matches nothing. Under many tests at once nft has been seen
    // to refuse a rule it takes a moment later: a refused rule is tried once more
    // after a short pause, and what nft said both times is in the answer.
    [[nodiscard]] std::expected<void, std::string> faults(const Client& c, const std::string& rule) {
        return faults(c, rule, rule);
    }
    // The same with a rule of its own for each way: `in` for what comes to the client,
    // `out` for what it sends.
    [[nodiscard]] std::expected<void, std::string> faults(const Client& c, const std::string& in,
                                                          const std::string& out) {
        std::string script = "flush chain inet fault in\nflush chain inet fault out\n";
        if (!in.empty()) script += fmt::format("add rule inet fault in iif \"{}\" {}\n", c.link, in);
        if (!out.empty()) script += fmt::format("add rule inet fault out oif \"{}\" {}\n", c.link, out);
        const auto rule =
            in == out ? in : fmt::format("in: {}; out: {}", in.empty() ? "none" : in, out.empty() ? "none" : out);
        const auto said = [](const Ran& ran) {
            return ran.status < 0 ? fmt::format("did not end within its bound: {}", ran.out)
                                  : fmt::format("exit {}: {}", ran.status, ran.out);
        };
        const auto first = run(inside(c, {"nft", "-f", "-"}), script);
        if (first.ok()) return {};
        std::this_thread::sleep_for(300ms);
        const auto again = run(inside(c, {"nft", "-f", "-"}), script);
        if (again.ok()) return {};
        return std::unexpected(fmt::format("nft refused the rule \"{}\" on link {} in namespace {}, twice: {}; then {}",
                                           rule.empty() ? "none" : rule, c.link, c.ns, said(first), said(again)));
    }

    // Two VDE switches, one with a tap in the client's namespace and one with a tap in
    // the hub, joined through a wire filter.
    // Waits, within `bound`, for a network device to exist (in the namespace `ns`, or
    // in the lab's own when empty).
    [[nodiscard]] static std::expected<void, std::string> wait_for_device(const std::string& ns,
                                                                          const std::string& device,
                                                                          std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::vector<std::string> show = {"ip", "link", "show", "dev", device};
        if (!ns.empty()) show.insert(show.begin() + 1, {"-n", ns});
        for (;;) {
            auto shown = run(show);
            if (shown.ok()) return {};
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected(
                    fmt::format("the device {} did not appear within {} ms: {}", device, bound.count(), shown.out));
            std::this_thread::sleep_for(50ms);  // polling the kernel for a device another process makes
        }
    }

    [[nodiscard]] std::expected<void, std::string> filtered_link(const Client& c, LinkShape shape) {
        if (auto why = why_not(::geteuid(), filter_tools)) return std::unexpected(std::move(*why));
        const auto near = (dir_ / fmt::format("sw{}", c.index)).string();
        const auto far = (dir_ / fmt::format("hub{}", c.index)).string();
        if (auto e = start_switch(c.ns, near, c.link); !e) return e;
        if (auto e = start_switch({}, far, host_end(c)); !e) return e;
        // A switch makes its tap device a moment after it has started: on a busy machine
        // a good while after.
        for (const auto& [ns, device] : {std::pair{c.ns, c.link}, std::pair{std::string(), host_end(c)}})
            if (auto e = wait_for_device(ns, device, 10s); !e) return e;
        const auto delay = fmt::format("{}+{}", shape.delay_ms, shape.jitter_ms);
        const pid_t pid = fork_retrying();
        if (pid < 0) return std::unexpected(fmt::format("cannot start the wire filter: {}", std::strerror(errno)));
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execlp("dpipe", "dpipe", "vde_plug", near.c_str(), "=", "wirefilter", "--delay", delay.c_str(), "=",
                     "vde_plug", far.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        filters_.push_back(pid);
        return {};
    }

    std::filesystem::path dir_;
    std::vector<Client> clients_;
    std::vector<pid_t> filters_;
    std::vector<pid_t> switches_;
    int guard_ = -1;        // the test's end of the guard's line
    int lifeline_ = -1;     // the test's end of the switches' line, never written
    int lifeline_in_ = -1;  // the switches' end of it
};

}  // namespace oru::test::net
