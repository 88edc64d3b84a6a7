// Calls over a network that misbehaves: two oru-cli users, each in a network namespace
// of its own with its own PulseAudio server, joined to the stand-in servers (each in a
// namespace of its own too) through links that lose packets at random, delay them with
// jitter, break for seconds or move to another subnet. A tone into one microphone must
// reach the other speaker through each, and what the clients report must say what the
// link did. Each case prints its figures. Every wait is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <span>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net_lab.hpp"
#include "oru/client_core/client.hpp"
#include "oru/json/value.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
namespace net = oru::test::net;
using namespace oru::test::voice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double tone_a = 440;  // A's microphone
constexpr double tone_b = 660;  // B's microphone

// The share of 20 ms blocks of `span` of a speaker that hold the tone: what a listener
// hears of a steady tone once the link has lost, late or concealed what it lost.
double tone_share(oru::test::PulseHarness& pulse, double frequency, std::chrono::milliseconds span) {
    auto samples = pulse.record(span);
    if (!samples) {
        ADD_FAILURE() << samples.error();
        return 0;
    }
    const std::size_t block = oru::test::harness_rate / 50;
    std::size_t blocks = 0, heard = 0;
    for (std::size_t at = 0; at + block <= samples->size(); at += block, ++blocks) {
        std::vector<std::int16_t> part(samples->begin() + static_cast<std::ptrdiff_t>(at),
                                       samples->begin() + static_cast<std::ptrdiff_t>(at + block));
        if (oru::test::read_tone(part, frequency).found) ++heard;
    }
    return blocks == 0 ? 0 : static_cast<double>(heard) / static_cast<double>(blocks);
}

// A number member `"key":N` of a JSON line, or a negative number when it has none.
double number_member(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    const auto value = line.substr(at + key.size() + 3);
    if (value.starts_with("null")) return -1;
    return std::atof(value.c_str());
}

// A change of the lab that failed says why in the test's failure text.
[[nodiscard]] ::testing::AssertionResult done(const std::expected<void, std::string>& step) {
    if (step) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step.error();
}

// One member's entry in a list the media server's control API gives (null when the
// list has no such member).
oru::json::Value media_member(const std::string& media_url, const std::string& list_path, const std::string& identity) {
    namespace json = oru::json;
    const auto [status, body] = http(media_url, "GET", list_path);
    EXPECT_EQ(status, 200u) << body;
    const auto list = json::Value::parse(body);
    if (list && list->is_array())
        for (const auto& member : list->as_array())
            if (const auto* id = member.find("identity"); id && id->is_string() && id->as_string() == identity)
                return member;
    return json::Value();
}

// One member's entry of what the media server's engine counted of the media on its
// connections.
oru::json::Value media_counters(const std::string& media_url, const std::string& identity) {
    return media_member(media_url, "/__control/media-counters", identity);
}

// One counter of such an entry: "sent" (what the server sends the member) or
// "received" (what the member sends), the kind, the counter's name; 0 when absent.
std::uint64_t counter(const oru::json::Value& member, std::string_view way, std::string_view kind,
                      std::string_view name) {
    const auto* w = member.is_object() ? member.find(way) : nullptr;
    const auto* k = w ? w->find(kind) : nullptr;
    const auto* n = k ? k->find(name) : nullptr;
    return n && n->kind() == oru::json::Value::Kind::u64 ? n->as_u64() : 0;
}

// A rule the lab cannot set is reported with the link it was for and what nft said,
// not as a bare "false".
TEST(NetworkLab, ARuleOnALinkThatDoesNotExistNamesTheLinkAndNftsAnswer) {
    auto lab = net::Lab::open();
    if (!lab) GTEST_SKIP() << "no test network here: " << lab.error();
    auto client = (*lab)->add_client();
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(done((*lab)->set_cut(*client, true)));
    ASSERT_TRUE(done((*lab)->set_cut(*client, false)));
    auto gone = *client;
    gone.link = "nosuch7";
    for (const auto& step : {(*lab)->set_cut(gone, true), (*lab)->set_loss(gone, 5)}) {
        ASSERT_FALSE(step);
        EXPECT_NE(step.error().find("link nosuch7"), std::string::npos) << step.error();
        EXPECT_NE(step.error().find(client->ns), std::string::npos) << step.error();
        EXPECT_NE(step.error().find("Interface does not exist"), std::string::npos) << step.error();
    }
}

// A machine that cannot make the lab skips these tests: what it is told names what is
// missing and how to get it, and a tool that is there is never named.
TEST(NetworkLab, AMachineThatCannotMakeTheLabIsToldWhy) {
    using Tool = net::Lab::Tool;
    const Tool shell{"sh", "dash"}, missing{"oru-nf-no-such-program", "oru-nf-no-such-package"};
    struct Case {
        const char* name;
        uid_t euid;
        std::vector<Tool> tools;
        std::optional<std::string> why;
    };
    const Case cases[] = {
        {"not root", 1000, {shell}, "network namespaces need root (these tests run as user 1000; run them as root)"},
        {"a missing tool",
         0,
         {missing},
         "oru-nf-no-such-program is not installed (Debian's package "
         "oru-nf-no-such-package)"},
        {"a missing tool after one that is there",
         0,
         {shell, missing},
         "oru-nf-no-such-program is not installed (Debian's package oru-nf-no-such-package)"},
        {"everything there", 0, {shell}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(net::Lab::why_not(c.euid, c.tools), c.why) << c.name;
}

// The living processes whose command line names `needle`, and what they started.
std::vector<pid_t> lab_processes(const std::string& needle) {
    struct Seen {
        pid_t pid, parent;
        std::string args;
    };
    std::vector<Seen> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state parent ...": the name may hold spaces, the state follows its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        all.push_back({pid, parent, std::move(args)});
    }
    std::vector<pid_t> found;
    for (const auto& p : all)
        if (p.args.find(needle) != std::string::npos) found.push_back(p.pid);
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& p : all)
            if (p.parent == found[i] && std::find(found.begin(), found.end(), p.pid) == found.end())
                found.push_back(p.pid);
    return found;
}

// The namespaces of the lab of process `pid` that still exist.
std::vector<std::string> lab_namespaces(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    const auto stem = fmt::format("oru-nf-{}-", pid);
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec))
        if (entry.path().filename().string().starts_with(stem)) names.push_back(entry.path().filename().string());
    return names;
}

// A run killed at its timeout (or by anyone) with a lab open, a filtered link in it,
// leaves no switch, plug, filter or pipe running and no namespace or folder of its lab.
TEST(NetworkLab, ALabWhoseProcessIsKilledLeavesNoProcessNamespaceOrFolderBehind) {
    if (auto why = net::Lab::why_not(::geteuid(), net::Lab::filter_tools))
        GTEST_SKIP() << "no wire filters here: " << *why;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = net::fork_retrying();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The run to be killed: a lab with one filtered link, its folder told, then waiting.
        ::close(ready[0]);
        auto lab = net::Lab::open();
        std::string said = lab ? std::string() : "no lab: " + lab.error();
        if (lab)
            if (auto c = (*lab)->add_client({.delay_ms = 5}); !c) said = "no link: " + c.error();
        if (said.empty()) said = "ready " + (*lab)->folder().string();
        said += "\n";
        (void)!::write(ready[1], said.data(), said.size());
        for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string said;
    for (const auto until = Clock::now() + 60s; said.find('\n') == std::string::npos && Clock::now() < until;) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[512];
        const auto n = ::read(ready[0], chunk, sizeof chunk);
        if (n <= 0) break;
        said.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    const auto kill_child = [&] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (!said.starts_with("ready ")) {
        kill_child();
        if (said.starts_with("no lab: ")) GTEST_SKIP() << "no test network here: " << said;
        FAIL() << "the lab was never made: " << said;
    }
    const std::string folder = said.substr(6, said.find('\n') - 6);
    // Two switches, the pipe, its two plugs and the filter: the measure sees them.
    const auto running = lab_processes(folder);
    EXPECT_GE(running.size(), 6u) << "the lab's processes are not found: the measure is broken";
    EXPECT_FALSE(lab_namespaces(child).empty());

    kill_child();
    std::vector<pid_t> left;
    std::vector<std::string> namespaces;
    bool folder_left = true;
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
        left = lab_processes(folder);
        for (const pid_t pid : running)
            if (std::find(left.begin(), left.end(), pid) == left.end() && ::kill(pid, 0) == 0) {
                // Alive under another command line: only a process of the lab's own counts.
                std::ifstream comm(fmt::format("/proc/{}/comm", pid));
                std::string name;
                std::getline(comm, name);
                if (name == "wirefilter" || name.starts_with("vde_") || name == "dpipe") left.push_back(pid);
            }
        namespaces = lab_namespaces(child);
        folder_left = std::filesystem::exists(folder);
        if (left.empty() && namespaces.empty() && !folder_left) break;
        std::this_thread::sleep_for(100ms);  // the switches end, then the guard removes what was made
    }
    EXPECT_TRUE(left.empty()) << left.size() << " of the lab's processes still run after its process was killed";
    EXPECT_TRUE(namespaces.empty()) << fmt::format("left: {}", fmt::join(namespaces, ", "));
    EXPECT_FALSE(folder_left) << folder;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    for (const auto& name : namespaces) (void)net::run({"ip", "netns", "del", name});
}

// Two users in a guild's voice channel, each behind a link of the lab.
class NetworkFault : public ::testing::Test {
protected:
    void SetUp() override {
        auto lab = net::Lab::open();
        if (!lab) GTEST_SKIP() << "no test network here: " << lab.error();
        lab_ = std::move(*lab);
    }

    // Both users signed in, A and B behind links of the given shapes; the voice
    // channel on the direct path when `direct`.
    void start(net::LinkShape a_link, net::LinkShape b_link, bool direct = false, bool camera_for_a = false) {
        auto ca = lab_->add_client(a_link);
        ASSERT_TRUE(ca) << ca.error();
        auto cb = lab_->add_client(b_link);
        ASSERT_TRUE(cb) << cb.error();
        net_a_ = *ca;
        net_b_ = *cb;
        // The stand-ins behind links of their own, so that a fault can be put on theirs.
        auto media_link = lab_->add_client();
        ASSERT_TRUE(media_link) << media_link.error();
        auto chat_link = lab_->add_client();
        ASSERT_TRUE(chat_link) << chat_link.error();
        net_media_ = *media_link;
        net_chat_ = *chat_link;
        pulse_a_ = start_pulse();
        pulse_b_ = start_pulse();
        ASSERT_TRUE(pulse_a_ && pulse_b_);
        // The media server pings every 2 s and drops a client silent for 6 s, so that a
        // ten-second outage is one both ends must notice.
        const auto start_in = [this](std::string_view stand_in, const std::function<void()>& start) {
            const auto& link = stand_in == "media" ? net_media_ : net_chat_;
            if (auto e = net::Lab::within(link, start); !e) ADD_FAILURE() << e.error();
        };
        servers_ = std::make_unique<Servers>(
            "oru-netfault", Servers::Options{.host = net_media_.address,
                                             .public_address = true,
                                             .media_args = {"--ping-interval", "2", "--ping-timeout", "6"},
                                             .chat_args = chat_args_,
                                             .chat_host = net_chat_.address,
                                             .start_in = start_in});
        ASSERT_TRUE(servers_->ok());
        api_ = std::make_unique<ct::HttpClient>(*servers_->chat);
        a_ = ct::sign_up(*api_, "anna");
        b_ = ct::sign_up(*api_, "berk");
        hall_ = make_hall(*api_, b_, a_);
        ASSERT_FALSE(hall_.voice.empty());
        if (direct) {
            auto made =
                api_->request("PATCH", "/v1/channels/" + hall_.voice,
                              R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b_.token);
            ASSERT_EQ(made.status, 200u) << made.body;
        }
        // A's log goes to the test's output as before and into a file the test reads.
        log_dir_ = fresh_dir("oru-netfault-log");
        auto a_launcher = launcher(net_a_);
        a_launcher.insert(a_launcher.end(),
                          {"bash", "-c", R"(exec "$@" 2> >(exec tee -a "$0" >&2))", (log_dir_ / "a.log").string()});
        CliOptions a_options{.stem = "oru-netfault-cli", .launcher = std::move(a_launcher)};
        if (camera_for_a) {
            a_options.env.emplace_back("ORU_TEST_CAMERA_FOLDER", servers_->test_camera_folder().string());
        }
        user_a_ = std::make_unique<CliUser>(pulse_a_->server(), servers_->service, a_, a_options);
        // B's log goes into a file too, at debug level when the test reads B's own
        // statistics lines there; those lines stay out of the test's output.
        auto b_launcher = launcher(net_b_);
        b_launcher.insert(
            b_launcher.end(),
            {"bash", "-c", R"(exec "$@" 2> >(exec tee -a "$0" | exec grep --line-buffered -v " debug " >&2))",
             (log_dir_ / "b.log").string()});
        CliOptions b_options{.stem = "oru-netfault-cli", .launcher = std::move(b_launcher)};
        if (b_debug_log_) b_options.env.emplace_back("ORU_LOG", "debug");
        user_b_ = std::make_unique<CliUser>(pulse_b_->server(), servers_->service, b_, std::move(b_options));
        ASSERT_TRUE(user_a_->signed_in() && user_b_->signed_in()) << user_a_->login_reply() << user_b_->login_reply();
        for (auto* user : {user_a_.get(), user_b_.get()}) {
            ASSERT_NE(user->call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
            if (direct) {
                ASSERT_NE(user->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\""),
                          std::string::npos);
            }
        }
        const auto join = fmt::format(R"({{"channelId":"{}"}})", hall_.voice);
        ASSERT_NE(user_b_->call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
        ASSERT_NE(user_a_->call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
        if (direct) {
            ASSERT_FALSE(user_a_->wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty())
                << user_a_->lines_with("directPair");
        } else {
            ASSERT_FALSE(user_a_->wait_event(R"("state":"connected")", 30s, hall_.voice).empty());
        }
        ASSERT_TRUE(pulse_a_->start_tone(tone_a, 0.5, 1000ms, 0ms));
        ASSERT_TRUE(pulse_b_->start_tone(tone_b, 0.5, 1000ms, 0ms));
        ASSERT_TRUE(hears(*pulse_b_, tone_a, 30s)) << "A's tone never reached B on a sound link\n" << call_state();
        ASSERT_TRUE(hears(*pulse_a_, tone_b, 30s)) << "B's tone never reached A on a sound link\n" << call_state();
    }

    void TearDown() override {
        // A client that died during the test shows only as one that stopped answering.
        for (auto [user, name] : {std::pair{user_a_.get(), "A"}, std::pair{user_b_.get(), "B"}})
            if (user)
                if (const auto ended = user->ended(std::chrono::milliseconds(0)); ended != "runs")
                    ADD_FAILURE() << name << "'s client ended before the test did: " << ended;
        user_a_.reset();
        user_b_.reset();
        std::error_code ec;
        // A failed run's logs stay for whoever reads its report.
        if (HasFailure() && !log_dir_.empty())
            std::fprintf(stderr, "the members' logs are kept in %s\n", log_dir_.c_str());
        else if (!log_dir_.empty())
            std::filesystem::remove_all(log_dir_, ec);
    }

    // The last `count` lines of a member's log.
    std::string log_tail(const char* file, std::size_t count) const {
        std::ifstream in(log_dir_ / file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 300));
        const auto from = lines.size() > count ? lines.size() - count : 0;
        std::string out;
        for (auto i = from; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

    // What each layer of the call holds when a tone does not get through: the sound
    // servers' streams (the microphone's capture, the speaker's playback), what the media
    // server counted of each member's media, and the tails of both members' logs.
    std::string call_state() {
        std::string out;
        // The members' own last statistics reports: what each engine sent and received.
        for (auto* user : {user_a_.get(), user_b_.get()}) {
            if (!user) continue;
            user->skip_events();
            std::string last;
            for (const auto& line : user->seen())
                if (line.find(R"("event":"voiceStats")") != std::string::npos) last = line;
            out += fmt::format("{}'s last statistics: {}\n", user == user_a_.get() ? "A" : "B", last.substr(0, 1500));
        }
        const auto streams = [](oru::test::PulseHarness& pulse, const char* what) {
            auto listed = pulse.ctl(what);
            return listed ? *listed : listed.error();
        };
        // Each server's players (the test's tone, the client's speaker) and recorders (the
        // client's microphone, the test's listener).
        for (auto* pulse : {pulse_a_.get(), pulse_b_.get()}) {
            if (!pulse) continue;
            const char* who = pulse == pulse_a_.get() ? "A" : "B";
            out += fmt::format("{}'s sound server, sink inputs:\n{}\nsource outputs:\n{}\n", who,
                               streams(*pulse, "list sink-inputs"), streams(*pulse, "list source-outputs"));
        }
        if (servers_) {
            out +=
                "media server's participants: " + http(servers_->media_url, "GET", "/__control/participants").second +
                "\n";
            for (const auto* who : {&a_, &b_}) {
                const auto counted = media_counters(servers_->media_url, who->id);
                out += fmt::format("media counters of {}: {}\n", who->username,
                                   counted.is_null() ? std::string("none") : counted.to_text());
            }
        }
        out += "A's log, last lines:\n" + log_tail("a.log", 40);
        out += "B's log, last lines:\n" + log_tail("b.log", 40);
        return out;
    }

    static std::vector<std::string> launcher(const net::Client& c) { return net::Lab::inside(c, {}); }

    // A's (or B's) log lines so far that hold `needle`.
    std::vector<std::string> log_lines(const char* file, const std::string& needle) const {
        std::vector<std::string> lines;
        std::ifstream in(log_dir_ / file);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> a_log_lines(const std::string& needle) const { return log_lines("a.log", needle); }

    // What B's own statistics said of the audio it received, summed over its samples
    // logged after the first `from`.
    struct Concealment {
        std::uint64_t samples = 0, concealed = 0, events = 0;
        std::size_t lines = 0;  // every such sample B has logged so far
        double share() const {
            return samples == 0 ? 0 : static_cast<double>(concealed) / static_cast<double>(samples);
        }
    };
    Concealment concealment_at_b(std::size_t from) const {
        constexpr std::string_view needle = "voice stats: audio received ";
        const auto lines = log_lines("b.log", std::string(needle));
        Concealment c;
        c.lines = lines.size();
        for (std::size_t i = from; i < lines.size(); ++i) {
            unsigned long long samples = 0, concealed = 0, events = 0;
            const auto text = lines[i].substr(lines[i].find(needle) + needle.size());
            if (std::sscanf(text.c_str(), "%llu samples, concealed %llu in %llu events", &samples, &concealed,
                            &events) != 3)
                continue;
            c.samples += samples;
            c.concealed += concealed;
            c.events += events;
        }
        return c;
    }
    // Whether the tone is heard within the bound; when it is not, what was heard instead
    // (the loudest reading of the frequency, or why the speaker could not be recorded).
    static ::testing::AssertionResult hears(oru::test::PulseHarness& pulse, double frequency,
                                            std::chrono::milliseconds bound) {
        auto reading = pulse.wait_for_tone(frequency, bound);
        if (!reading) return ::testing::AssertionFailure() << "the speaker could not be recorded: " << reading.error();
        if (reading->found) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << fmt::format("at most {:.1f} dBFS at {} Hz, {:.1f} times the strongest other frequency",
                              reading->level_dbfs, frequency, reading->ratio);
    }

    // The largest value of a statistics figure a user reported within `span`.
    static double largest_stat(CliUser& user, const std::string& key, std::chrono::milliseconds span) {
        double largest = -1;
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            const auto line = user.wait_event(R"("event":"voiceStats")", 3s);
            if (!line.empty()) largest = std::max(largest, number_member(line, key));
        }
        return largest;
    }
    double largest_stat_at_b(const std::string& key, std::chrono::milliseconds span) {
        return largest_stat(*user_b_, key, span);
    }
    // The mean of a statistics figure over the reports a user made since its events
    // were last skipped and for `span` more, with their number: each report covers the
    // second before it, so the mean of a share is the share over the whole span.
    static std::pair<double, std::size_t> mean_stat(CliUser& user, const std::string& key,
                                                    std::chrono::milliseconds span) {
        double sum = 0;
        std::size_t n = 0;
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            const auto line = user.wait_event(R"("event":"voiceStats")", 3s);
            if (line.empty()) continue;
            const double value = number_member(line, key);
            if (value < 0) continue;
            sum += value;
            ++n;
        }
        return {n == 0 ? -1 : sum / static_cast<double>(n), n};
    }

    std::unique_ptr<net::Lab> lab_;
    net::Client net_a_, net_b_, net_media_, net_chat_;
    std::unique_ptr<oru::test::PulseHarness> pulse_a_, pulse_b_;
    std::unique_ptr<Servers> servers_;
    std::unique_ptr<ct::HttpClient> api_;
    ct::Account a_, b_;
    Hall hall_;
    std::unique_ptr<CliUser> user_a_, user_b_;
    std::filesystem::path log_dir_;
    bool b_debug_log_ = false;            // set before start()
    std::vector<std::string> chat_args_;  // further options of the chat service, set before start()
};

// What a lossy or late link does to a call, through the media server and on the direct
// path: B's link at 5 % and 20 % random loss each way, or 150 ms ± 50 ms each way. A's
// tone must still reach B, and B's statistics must show the loss and what B's decoder
// concealed of it (or the deeper buffer).
struct Impairment {
    const char* name;
    const char* test_name;  // the parameter's part of the test's name
    unsigned loss_pct;
    net::LinkShape shape;
    double least_share;   // of 20 ms blocks that must still carry the tone
    bool direct = false;  // the call peer to peer instead of through the media server
    friend void PrintTo(const Impairment& i, std::ostream* os) { *os << i.name; }
};

class NetworkFaultImpaired : public NetworkFault, public ::testing::WithParamInterface<Impairment> {};

TEST_P(NetworkFaultImpaired, TheToneGetsThroughAndTheStatisticsSayWhatTheLinkDid) {
    const auto& c = GetParam();
    b_debug_log_ = true;
    start({}, c.shape, c.direct);
    if (HasFatalFailure() || IsSkipped()) return;
    const auto before_clean = concealment_at_b(0);
    const double clean = tone_share(*pulse_b_, tone_a, 4000ms);
    const auto clean_at_b = concealment_at_b(before_clean.lines);
    if (c.loss_pct > 0) {
        ASSERT_TRUE(done(lab_->set_loss(net_b_, c.loss_pct)));
    }
    (void)pulse_b_->record(1000ms);  // the link's new state reaches the buffers
    // B's voice crosses the same link to the media server, whose engine plays it out
    // and fills what went missing: its count of concealed samples, beside B's loss.
    const auto voice_of_b = [&] {
        const auto member = c.direct ? oru::json::Value() : media_counters(servers_->media_url, b_.id);
        return std::pair{counter(member, "received", "audio", "concealedSamples"),
                         counter(member, "received", "audio", "samples")};
    };
    const auto voice_before = voice_of_b();
    const auto before_impaired = concealment_at_b(0);
    user_b_->skip_events();  // B's reports from here on cover the impaired link only
    const double impaired = tone_share(*pulse_b_, tone_a, 8000ms);
    const auto voice_after = voice_of_b();
    const auto impaired_at_b = concealment_at_b(before_impaired.lines);
    const auto [loss, reports] = mean_stat(*user_b_, "lossInPct", 6s);
    const double buffer = largest_stat_at_b("jitterBufferMs", 3s);
    const auto samples = voice_after.second - voice_before.second;
    const std::string concealed =
        c.direct || samples == 0
            ? std::string("not counted")
            : fmt::format("{:.1f} %", 100.0 * static_cast<double>(voice_after.first - voice_before.first) /
                                          static_cast<double>(samples));
    std::printf(
        "[figure] %s: tone heard in %.0f %% of 20 ms blocks (clean link: %.0f %%); B's statistics: loss in "
        "%.1f %% (the mean of %zu reports over 14 s), jitter buffer %.0f ms, A's voice concealed %.1f %% of %llu "
        "samples in %llu events (clean link: "
        "%.1f %% in %llu events); B's voice concealed at the media server: %s\n",
        c.name, impaired * 100, clean * 100, loss, reports, buffer, impaired_at_b.share() * 100,
        static_cast<unsigned long long>(impaired_at_b.samples), static_cast<unsigned long long>(impaired_at_b.events),
        clean_at_b.share() * 100, static_cast<unsigned long long>(clean_at_b.events), concealed.c_str());
    EXPECT_GE(impaired, c.least_share) << "too little of A's tone reached B";
    EXPECT_GT(impaired_at_b.samples, 0u) << "B logged none of its own statistics of the audio it received";
    if (c.loss_pct > 0) {
        // Random loss over a few hundred packets each second: the share over the span
        // is near the link's, far from half or twice it.
        EXPECT_GE(reports, 8u) << "B reported its statistics too seldom to measure the loss";
        EXPECT_GT(loss, c.loss_pct / 2.0) << "B's statistics show too little of the link's loss";
        EXPECT_LT(loss, c.loss_pct * 2.0) << "B's statistics show more loss than the link made";
        EXPECT_GT(impaired_at_b.events, clean_at_b.events) << "B's statistics show no concealment of the loss";
        EXPECT_GT(impaired_at_b.share(), clean_at_b.share()) << "B concealed no more under loss than on a clean link";
    } else {
        EXPECT_GT(buffer, 40) << "B's jitter buffer did not grow for a late, jittery link";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, NetworkFaultImpaired,
    ::testing::Values(Impairment{"loss 5 %", "Loss5", 5, {}, 0.7}, Impairment{"loss 20 %", "Loss20", 20, {}, 0.4},
                      Impairment{"delay 150 ms, jitter 50 ms", "Jitter150", 0, {150, 50}, 0.6},
                      Impairment{"direct call, loss 20 %", "DirectLoss20", 20, {}, 0.4, true},
                      Impairment{
                          "direct call, delay 150 ms, jitter 50 ms", "DirectJitter150", 0, {150, 50}, 0.6, true}),
    [](const auto& info) { return std::string(info.param.test_name); });

// The media server's own link loses 10 % of its packets each way: every packet between
// the two members crosses it twice, so both hear the other through the loss and both
// members' statistics show it.
TEST_F(NetworkFault, LossOnTheMediaServersLinkIsSeenByBoth) {
    start({}, {});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(done(lab_->set_loss(net_media_, 10)));
    (void)pulse_b_->record(1000ms);  // the link's new state reaches the buffers
    // Each side is listened to, and its statistics read, over the same stretch.
    auto heard_at_b = std::async(std::launch::async, [&] { return tone_share(*pulse_b_, tone_a, 6000ms); });
    const double at_a = tone_share(*pulse_a_, tone_b, 6000ms);
    const double at_b = heard_at_b.get();
    auto stat_at_b = std::async(std::launch::async, [&] { return largest_stat(*user_b_, "lossInPct", 6s); });
    const double loss_at_a = largest_stat(*user_a_, "lossInPct", 6s);
    const double loss_at_b = stat_at_b.get();
    std::printf(
        "[figure] loss 10 %% on the media server's link: A's tone heard at B in %.0f %% of 20 ms blocks, B's at A "
        "in %.0f %%; statistics: loss in %.1f %% at A and %.1f %% at B\n",
        at_b * 100, at_a * 100, loss_at_a, loss_at_b);
    EXPECT_GE(at_b, 0.4) << "too little of A's tone reached B";
    EXPECT_GE(at_a, 0.4) << "too little of B's tone reached A";
    EXPECT_GT(loss_at_a, 10 / 4.0) << "A's statistics do not show the loss on the media server's link";
    EXPECT_GT(loss_at_b, 10 / 4.0) << "B's statistics do not show the loss on the media server's link";
}

// What each side heard, in windows of 100 ms, over one stretch recorded on both
// speakers at once while the test changes the link.
struct Heard {
    std::vector<bool> at_a, at_b;  // B's tone at A, A's tone at B
    // When each recording began (see hear()).
    Clock::time_point began_a, began_b;
    // Where `at`, a moment during the recordings, falls in each (0 when before it).
    std::chrono::milliseconds in_a(Clock::time_point at) const { return since(began_a, at); }
    std::chrono::milliseconds in_b(Clock::time_point at) const { return since(began_b, at); }

private:
    static std::chrono::milliseconds since(Clock::time_point began, Clock::time_point at) {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(at - began));
    }
};
constexpr auto window = 100ms;

std::vector<bool> windows_with(std::span<const std::int16_t> samples, double frequency) {
    const std::size_t size = oru::test::harness_rate * window.count() / 1000;
    std::vector<bool> heard;
    for (std::size_t at = 0; at + size <= samples.size(); at += size) {
        std::vector<std::int16_t> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                       samples.begin() + static_cast<std::ptrdiff_t>(at + size));
        heard.push_back(oru::test::read_tone(part, frequency).found);
    }
    return heard;
}

// Whether what one speaker heard so far (its windows, and when its recording began)
// settles what the test measures of it.
using Settled = std::function<bool(const std::vector<bool>& heard, Clock::time_point began)>;

std::chrono::milliseconds length_of(std::size_t samples) {
    return std::chrono::milliseconds(samples * 1000 / oru::test::harness_rate);
}

// One speaker's windows with `frequency`, and when its recording began: a recorder
// delivers in real time, so its end less what it delivered (its start-up, which comes
// after the call, is not in it).
std::pair<std::vector<bool>, Clock::time_point> hear(oru::test::PulseHarness& pulse, double frequency,
                                                     std::chrono::milliseconds span, const Settled& settled) {
    auto samples = settled ? pulse.record_until(span,
                                                [&](std::span<const std::int16_t> so_far) {
                                                    return settled(windows_with(so_far, frequency),
                                                                   Clock::now() - length_of(so_far.size()));
                                                })
                           : pulse.record(span);
    if (!samples) return {{}, Clock::now() - span};
    return {windows_with(*samples, frequency), Clock::now() - length_of(samples->size())};
}

// Starts recording both speakers for `span`; the result when it is over. With
// `settled`, each recording ends as soon as it settles what is measured of its side.
std::future<Heard> listen(oru::test::PulseHarness& a, oru::test::PulseHarness& b, std::chrono::milliseconds span,
                          Settled settled = {}) {
    return std::async(std::launch::async, [&a, &b, span, settled = std::move(settled)] {
        auto at_b = std::async(std::launch::async, [&] { return hear(b, tone_a, span, settled); });
        auto [at_a, began_a] = hear(a, tone_b, span, settled);
        auto [heard_b, began_b] = at_b.get();
        return Heard{.at_a = std::move(at_a), .at_b = std::move(heard_b), .began_a = began_a, .began_b = began_b};
    });
}

// From when, at or after `from`, a direction carries its tone again for a whole second;
// none when it never does in the recording.
std::optional<std::chrono::milliseconds> steady_from(const std::vector<bool>& heard, std::chrono::milliseconds from) {
    const std::size_t run = 1000ms / window;
    for (auto i = static_cast<std::size_t>(from / window); i + run <= heard.size(); ++i)
        if (std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(i),
                        heard.begin() + static_cast<std::ptrdiff_t>(i + run), [](bool h) { return h; }))
            return i * window;
    return std::nullopt;
}
// The longest stretch without the tone.
std::chrono::milliseconds longest_gap(const std::vector<bool>& heard) {
    std::size_t longest = 0, now = 0;
    for (const bool h : heard) {
        now = h ? 0 : now + 1;
        longest = std::max(longest, now);
    }
    return longest * window;
}

// A side is settled once it carries its tone steadily again after the link's return
// (`returned`, from when it came): then, and half a second later too, so that a
// recording's start read a little later at its end finds the same.
Settled back_after(const std::atomic<Clock::time_point>& returned) {
    return [&returned](const std::vector<bool>& heard, Clock::time_point began) {
        const auto at = returned.load();
        if (at == Clock::time_point::max()) return false;
        const auto from = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(at - began));
        return steady_from(heard, from).has_value() && steady_from(heard, from + 500ms).has_value();
    };
}

std::string when(std::optional<std::chrono::milliseconds> at, std::chrono::milliseconds since) {
    return at ? fmt::format("{} ms", std::max<long>(0, (*at - since).count())) : std::string("never");
}

// A link is cut for ten seconds while both talk: each side's silence during the cut, and
// how long after the link's return each hears the other steadily again.
struct Outage {
    std::chrono::milliseconds silent_a{}, silent_b{};
    std::optional<std::chrono::milliseconds> back_a, back_b;  // after the return
    std::chrono::milliseconds back() const {
        if (!back_a || !back_b) return std::chrono::milliseconds::max();
        return std::max(*back_a, *back_b);
    }
    std::string text() const {
        return fmt::format("silent {} ms at A and {} ms at B; back {} at A and {} at B after the link's return",
                           silent_a.count(), silent_b.count(), when(back_a, 0ms), when(back_b, 0ms));
    }
};

// Runs `during` while the link is down (it must return well within the ten seconds).
template <class During>
Outage cut_for_ten_seconds(net::Lab& lab, const net::Client& link, oru::test::PulseHarness& a,
                           oru::test::PulseHarness& b, During during) {
    constexpr auto cut = 10s, after = 15s;
    // Listened to until both sides are heard steadily again, `after` at the most.
    std::atomic<Clock::time_point> returned{Clock::time_point::max()};
    auto heard = listen(a, b, cut + after, back_after(returned));
    const auto cut_at = Clock::now();
    EXPECT_TRUE(done(lab.set_cut(link, true)));
    // A cut that comes late is no ten-second cut in the recording: say so rather than
    // measure it.
    const auto cut_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at);
    EXPECT_LT(cut_took, 3s) << "the lab took " << cut_took.count() << " ms to cut the link";
    during();
    std::this_thread::sleep_until(cut_at + cut);
    EXPECT_TRUE(done(lab.set_cut(link, false)));
    const auto returned_at = Clock::now();
    returned = returned_at;
    const auto got = heard.get();
    Outage o;
    // The silence inside the cut, past what the buffers still held.
    const auto inside = [&](const std::vector<bool>& h) {
        return longest_gap(std::vector<bool>(h.begin() + std::min<std::ptrdiff_t>(std::ssize(h), 20),
                                             h.begin() + std::min<std::ptrdiff_t>(std::ssize(h), 100)));
    };
    o.silent_a = inside(got.at_a);
    o.silent_b = inside(got.at_b);
    // From the link's return as each recording has it.
    const auto return_a = got.in_a(returned_at), return_b = got.in_b(returned_at);
    if (auto at = steady_from(got.at_a, return_a)) o.back_a = *at - return_a;
    if (auto at = steady_from(got.at_b, return_b)) o.back_b = *at - return_b;
    return o;
}

// When a log line was written (its leading UTC time stamp), if it has one.
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
    std::tm tm{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &millis) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
}

// The lines written at or after `since`.
std::vector<std::string> lines_since(const std::vector<std::string>& lines,
                                     std::chrono::system_clock::time_point since) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (auto at = log_time(line); at && *at + 1ms > since) out.push_back(line);
    return out;
}

// How many copies of each text the channel holds, as B reads it.
std::vector<int> copies_in_channel(ct::HttpClient& api, const std::string& channel, const std::string& token,
                                   const std::vector<std::string>& texts) {
    auto listed = api.request("GET", fmt::format("/v1/channels/{}/messages?limit=50", channel), {}, token);
    std::vector<int> copies;
    for (const auto& text : texts) {
        int n = 0;
        // Each text ends in its own closing quote, so "… 1" never counts a copy of "… 10".
        const auto quoted = "\"" + text + "\"";
        for (auto at = listed.body.find(quoted); at != std::string::npos; at = listed.body.find(quoted, at + 1)) ++n;
        copies.push_back(n);
    }
    return copies;
}

// A's link is down for ten seconds in the middle of a call: the voice room says it is
// reconnecting; within 5 s of the link's return both hear each other again; every
// message A typed meanwhile is delivered once (and stays once after the gateway is
// back); and A's gateway resumes its session on a new connection and carries B's
// messages again. The chat service beats every 2.5 s here, so that ten seconds are
// enough for both ends to give the gateway's connection up (at its usual 41 s the old
// connection outlives the cut, and nothing would resume).
TEST_F(NetworkFault, ATenSecondOutageIsRiddenOut) {
    chat_args_ = {"--heartbeat-ms", "2500"};
    start({}, {});
    if (HasFatalFailure() || IsSkipped()) return;
    user_a_->skip_events();
    const auto cut_wall = std::chrono::system_clock::now();
    std::vector<std::string> texts, answers;
    std::string reconnecting;
    const auto type = [&] {
        texts.push_back(fmt::format("typed in the tunnel {}", texts.size() + 1));
        answers.push_back(user_a_->call(
            "send_message", fmt::format(R"({{"channelId":"{}","content":"{}"}})", hall_.text, texts.back()), 2500ms));
    };
    const auto cut_at = Clock::now();
    const auto outage = cut_for_ten_seconds(*lab_, net_a_, *pulse_a_, *pulse_b_, [&] {
        // One as the link goes, one while the gateway and the room find out, one when
        // both have given up on the link: each meets the outbox in another state. Each
        // answer is bounded, so that all is done well within the cut on a slow machine.
        for (const auto at : {0s, 3s, 6s}) {
            std::this_thread::sleep_until(cut_at + at);
            type();
        }
        // The gateway says "reconnecting" too: only the voice room's event counts.
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(cut_at + 9500ms - Clock::now());
        reconnecting = user_a_->wait_event(R"("event":"voice")", std::max(bound, 0ms), R"("state":"reconnecting")");
    });
    std::printf("[figure] outage 10 s: voice room reconnecting %s; %s\n",
                reconnecting.empty() ? "never shown" : "shown", outage.text().c_str());
    EXPECT_GE(outage.silent_b, 5s) << "the cut never showed at B: the measure is broken";
    EXPECT_FALSE(reconnecting.empty()) << "A's voice room never said it was reconnecting: "
                                       << user_a_->lines_with("reconnecting");
    EXPECT_LE(outage.back(), 5000ms) << "the call did not carry audio both ways within 5 s of the link's return; "
                                     << "the media server's participants: "
                                     << http(servers_->media_url, "GET", "/__control/participants").second
                                     << "; requests: "
                                     << http(servers_->media_url, "GET", "/__control/requests").second;

    // The messages typed during the outage: each answered (queued), then in the
    // channel once.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_FALSE(answers[i].empty()) << "send_message did not answer during the outage: " << texts[i];
    std::vector<int> copies, most(texts.size(), 0);
    const auto read = [&] {
        copies = copies_in_channel(*api_, hall_.text, b_.token, texts);
        for (std::size_t i = 0; i < copies.size(); ++i) most[i] = std::max(most[i], copies[i]);
    };
    const auto all_there = [&] { return std::all_of(copies.begin(), copies.end(), [](int n) { return n >= 1; }); };
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
        read();
        if (all_there()) break;
        std::this_thread::sleep_for(200ms);  // the outbox resends on its own schedule
    }

    // The gateway is back: a message B sends now reaches A.
    ASSERT_NE(user_b_->call("send_message", fmt::format(R"({{"channelId":"{}","content":"welcome back"}})", hall_.text))
                  .find("\"ok\""),
              std::string::npos);
    EXPECT_FALSE(user_a_->wait_event("welcome back", 20s).empty()) << "A's gateway carries no messages after the cut";
    // A new connection took the session up again where it was: the old one was given up
    // (no beat of A's answered) and a resume, not a fresh sign-in, brought A back.
    const auto given_up = lines_since(a_log_lines("gateway: heartbeat not acknowledged"), cut_wall);
    const auto resumed = lines_since(a_log_lines("gateway: resumed"), cut_wall);
    const auto first_resume = resumed.empty() ? std::nullopt : log_time(resumed.front());
    const auto return_wall = cut_wall + 10s;
    std::printf(
        "[figure] outage 10 s: A's gateway gave its connection up %zu time(s), resumed %zu time(s), the "
        "first %s after the link's return\n",
        given_up.size(), resumed.size(),
        first_resume
            ? fmt::format("{} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(*first_resume - return_wall).count())
                  .c_str()
            : "never");
    EXPECT_FALSE(given_up.empty()) << "A's gateway never noticed the cut: its old connection carried on";
    EXPECT_FALSE(resumed.empty()) << "A's gateway did not resume its session after the cut: "
                                  << fmt::format("{}", fmt::join(a_log_lines("gateway:"), "\n"));
    // A copy the outbox sends again after the first one landed comes later: the counts
    // are read on until well after the gateway is back, and the most ever seen counts.
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
        read();
        std::this_thread::sleep_for(250ms);
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(most[i], 1) << "\"" << texts[i] << "\", typed during the outage, was "
                              << (most[i] == 0 ? "lost" : "doubled");
}

// A's link breaks; it comes back for the signalling only (what travels over UDP, the
// call's media, is still held), so that A's room resumes its session at the media
// server but cannot finish the resume, whose end waits for the media to flow again; and
// the link breaks again then, in the middle of that resume, for longer than the
// signalling's pings last. After the second return the call carries audio both ways
// within 5 s, and A's room still follows the room: a member who joins afterwards is
// heard by A.
TEST_F(NetworkFault, ASecondCutDuringTheResumeIsRecoveredAndLaterJoinsAreSeen) {
    start({}, {});
    if (HasFatalFailure() || IsSkipped()) return;
    const auto resumes = [&] {
        const auto member = media_member(servers_->media_url, "/__control/participants", a_.id);
        const auto* n = member.is_object() ? member.find("resumes") : nullptr;
        return n && n->kind() == oru::json::Value::Kind::u64 ? n->as_u64() : 0;
    };
    constexpr auto second = 8s, after = 15s;
    std::chrono::milliseconds noticed{};
    std::optional<std::chrono::milliseconds> resuming_after;
    Clock::time_point second_at;
    std::string recovered_before;
    int attempts = 0, restarted_instead = 0;
    // A drop that the room recovers from by a fresh join instead of a resume is made
    // again (see below).
    for (int attempt = 0; attempt < 4; ++attempt) {
        attempts = attempt + 1;
        if (attempt > 0) {
            // The room was connected again at that cut, which lasted a moment only:
            // too short for its pings to notice, as a rule.
            ASSERT_TRUE(done(lab_->set_cut(net_a_, false)));
            std::this_thread::sleep_for(2s);
            // On a loaded machine the moment can outlast them: the room is reconnecting
            // already, and the next drop is made once it is connected again, or its
            // "reconnecting" would have been said before the drop.
            user_a_->skip_events();
            std::string last_state;
            for (const auto& line : user_a_->seen())
                if (line.starts_with(R"({"event":"voice")")) last_state = line;
            if (last_state.find(R"("state":"reconnecting")") != std::string::npos) {
                ASSERT_FALSE(user_a_->wait_event(R"("event":"voice")", 30s, R"("state":"connected")").empty())
                    << "A's room did not come back from the moment between two drops: "
                    << user_a_->lines_with(R"("event":"voice")");
            }
        }
        const auto resumes_before = resumes();
        user_a_->skip_events();
        ASSERT_TRUE(done(lab_->set_cut(net_a_, true)));
        const auto first_at = Clock::now();
        // Its pings time out 6 s into the cut.
        const auto reconnecting = user_a_->wait_event(R"("event":"voice")", 15s, R"("state":"reconnecting")");
        ASSERT_FALSE(reconnecting.empty()) << "A's voice room never said it was reconnecting in the first cut: "
                                           << user_a_->lines_with("reconnecting");
        noticed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_at);
        const auto seen_at_return = user_a_->seen().size();
        // The link comes back for the signalling only: the resume is held until the
        // media flows, so that the second cut is certain to fall inside it.
        ASSERT_TRUE(done(lab_->set_media_cut(net_a_, true)));
        const auto first_back = Clock::now();
        resuming_after.reset();
        for (const auto until = first_back + 20s; !resuming_after && Clock::now() < until;) {
            if (resumes() > resumes_before)
                resuming_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_back);
            else
                std::this_thread::sleep_for(5ms);  // polling the server for the resume it took
        }
        if (!resuming_after) {
            // A resume tried while the link was still cut fails, and the room then rightly
            // starts over with a fresh join. That is recovery too, but there was no resume
            // for the second cut to fall into: once the room is connected again, the drop
            // is made again.
            ++restarted_instead;
            ASSERT_TRUE(done(lab_->set_cut(net_a_, false)));
            ASSERT_FALSE(user_a_->wait_event(R"("event":"voice")", 30s, R"("state":"connected")").empty())
                << "A's room neither resumed nor came back by a fresh join after the first cut: "
                << user_a_->lines_with(R"("event":"voice")") << "; the media server's participants: "
                << http(servers_->media_url, "GET", "/__control/participants").second;
            continue;
        }
        second_at = Clock::now();
        ASSERT_TRUE(done(lab_->set_cut(net_a_, true)));
        // Whether A's room had already said it was connected again, with no media
        // through: then the second cut fell after a resume that claimed too early to be
        // over. (What A printed up to the cut is read in first.)
        user_a_->skip_events();
        recovered_before.clear();
        for (std::size_t i = seen_at_return; i < user_a_->seen().size(); ++i) {
            const auto& line = user_a_->seen()[i];
            if (line.starts_with(R"({"event":"voice")") && line.find(R"("state":"connected")") != std::string::npos)
                recovered_before = line;
        }
        break;
    }
    ASSERT_TRUE(resuming_after) << "in " << attempts << " drops A's room never resumed at the server ("
                                << restarted_instead << " came back by a fresh join instead): "
                                << http(servers_->media_url, "GET", "/__control/participants").second;
    // Listened to from the second cut on: the return is measured from the moment the link
    // came back, as each recording has it.
    std::atomic<Clock::time_point> returned{Clock::time_point::max()};
    auto heard = listen(*pulse_a_, *pulse_b_, second + after, back_after(returned));
    std::this_thread::sleep_until(second_at + second);
    ASSERT_TRUE(done(lab_->set_cut(net_a_, false)));
    const auto returned_at = Clock::now();
    returned = returned_at;
    const auto got = heard.get();
    const auto return_a = got.in_a(returned_at), return_b = got.in_b(returned_at);
    const auto back_a = steady_from(got.at_a, return_a), back_b = steady_from(got.at_b, return_b);
    Outage o;
    if (back_a) o.back_a = *back_a - return_a;
    if (back_b) o.back_b = *back_b - return_b;

    // A member who joins now, behind a sound link of its own, with a tone of its own.
    constexpr double tone_c = 1800;
    auto cc = lab_->add_client();
    ASSERT_TRUE(cc) << cc.error();
    auto pulse_c = start_pulse();
    ASSERT_TRUE(pulse_c);
    const auto c = ct::sign_up(*api_, "cora");
    const auto code =
        ct::str(api_->request("POST", "/v1/guilds/" + hall_.guild + "/invites", "{}", b_.token).json(), "code");
    ASSERT_EQ(api_->request("POST", "/v1/invites/" + code, {}, c.token).status, 200u);
    CliUser user_c(pulse_c->server(), servers_->service, c,
                   CliOptions{.stem = "oru-netfault-cli", .launcher = launcher(*cc)});
    ASSERT_TRUE(user_c.signed_in()) << user_c.login_reply();
    ASSERT_NE(user_c.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(user_c.call("join_voice", fmt::format(R"({{"channelId":"{}"}})", hall_.voice)).find(R"("kind":"joined")"),
              std::string::npos);
    ASSERT_FALSE(user_c.wait_event(R"("state":"connected")", 30s, hall_.voice).empty());
    ASSERT_TRUE(pulse_c->start_tone(tone_c, 0.5, 1000ms, 0ms));
    const auto joined_at = Clock::now();
    const bool b_hears_c = hears(*pulse_b_, tone_c, 20s);
    const bool a_hears_c = hears(*pulse_a_, tone_c, 15s);
    const auto a_heard_c_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined_at);
    std::printf(
        "[figure] double drop: A's room reconnecting %lld ms into the first cut, resumed at the server %lld ms "
        "after the return, cut again then for %lld s (A's room %s); after the second return: back %s at A and %s "
        "at B; a member who joined later heard by B: %s, by A: %s (%lld ms after its tone began); drops made: %d, of "
        "which %d came back by a fresh join instead of a resume\n",
        static_cast<long long>(noticed.count()), static_cast<long long>(resuming_after->count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(second).count()),
        recovered_before.empty() ? "still resuming" : "had recovered already", when(o.back_a, 0ms).c_str(),
        when(o.back_b, 0ms).c_str(), b_hears_c ? "yes" : "no", a_hears_c ? "yes" : "no",
        static_cast<long long>(a_heard_c_after.count()), attempts, restarted_instead);
    EXPECT_TRUE(recovered_before.empty())
        << "A's room said it was connected again while no media could reach it: " << recovered_before;
    EXPECT_LE(o.back(), 5000ms) << "the call did not carry audio both ways within 5 s of the second return; A's "
                                   "room: "
                                << user_a_->lines_with(R"("event":"voice")") << "; the media server's participants: "
                                << http(servers_->media_url, "GET", "/__control/participants").second;
    ASSERT_TRUE(b_hears_c) << "B never heard the member who joined later: the measure is broken; the media "
                              "server's participants: "
                           << http(servers_->media_url, "GET", "/__control/participants").second;
    EXPECT_TRUE(a_hears_c) << "A never heard the member who joined after its second cut; the media server's "
                              "participants: "
                           << http(servers_->media_url, "GET", "/__control/participants").second;
}

// A moves to another subnet mid-call (its old address and every connection on it are
// gone): A's room notices the change and restarts ICE over a resumed session (no full
// reconnect, and well before its signalling pings would time out), and the call
// carries audio both ways again.
TEST_F(NetworkFault, ANewAddressMidCallIsFollowed) {
    start({}, {});
    if (HasFatalFailure() || IsSkipped()) return;
    auto heard = listen(*pulse_a_, *pulse_b_, 30s);
    const auto moved_at = std::chrono::system_clock::now();
    ASSERT_TRUE(done(lab_->move_client(net_a_)));
    const auto got = heard.get();
    const auto end_a = steady_from(got.at_a, 25s), end_b = steady_from(got.at_b, 25s);
    const auto noticed = lines_since(a_log_lines("local candidate(s) of the"), moved_at);
    const auto resumes = lines_since(a_log_lines("resuming connection"), moved_at);
    const auto restarts = lines_since(a_log_lines("restarting connection"), moved_at);
    const auto first_resume = resumes.empty() ? std::nullopt : log_time(resumes.front());
    const auto resumed_after = first_resume
                                   ? std::chrono::duration_cast<std::chrono::milliseconds>(*first_resume - moved_at)
                                   : std::chrono::milliseconds::max();
    std::printf(
        "[figure] address change: longest silence %lld ms at A and %lld ms at B; both hear the other at the "
        "end: %s; A's connections reported the change %zu time(s); A resumed with an ICE restart %zu time(s), "
        "the first %s after the move; full reconnects %zu\n",
        static_cast<long long>(longest_gap(got.at_a).count()), static_cast<long long>(longest_gap(got.at_b).count()),
        end_a && end_b ? "yes" : "no", noticed.size(), resumes.size(),
        first_resume ? fmt::format("{} ms", resumed_after.count()).c_str() : "never", restarts.size());
    EXPECT_FALSE(noticed.empty()) << "A's room never noticed that its network changed";
    EXPECT_FALSE(resumes.empty()) << "A's room did not resume (and so did not restart ICE) after the move";
    // The signalling's pings time out 6 s after the move: a resume that late is the
    // time-out's, not the network change's.
    EXPECT_LT(resumed_after, 5s) << "A's ICE restart waited for the signalling to time out";
    EXPECT_TRUE(restarts.empty()) << "A rejoined from scratch instead of restarting ICE: " << restarts.front();
    EXPECT_TRUE(end_a && end_b) << "the call did not carry audio both ways again after A moved";
    EXPECT_LT(std::max(longest_gap(got.at_a), longest_gap(got.at_b)), 20s);
}

// A direct call, peer to peer, through 5 % loss on B's link and then a 10 s outage of
// A's.
TEST_F(NetworkFault, ADirectCallHoldsThroughLossAndAnOutage) {
    start({}, {}, true);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(done(lab_->set_loss(net_b_, 5)));
    (void)pulse_b_->record(1000ms);
    const double impaired = tone_share(*pulse_b_, tone_a, 6000ms);
    const double loss = largest_stat_at_b("lossInPct", 6s);
    ASSERT_TRUE(done(lab_->set_loss(net_b_, 0)));
    std::string during_cut;
    const auto outage = cut_for_ten_seconds(*lab_, net_a_, *pulse_a_, *pulse_b_, [&] {
        std::this_thread::sleep_for(2s);
        during_cut = net::Lab::describe(net_a_) + "\n(B) " + net::Lab::describe(net_b_);
    });
    std::printf(
        "[figure] direct call: tone heard in %.0f %% of 20 ms blocks at 5 %% loss, B's statistics: loss in %.1f %%; "
        "outage 10 s: %s\n",
        impaired * 100, loss, outage.text().c_str());
    EXPECT_GE(impaired, 0.7);
    EXPECT_GT(loss, 5 / 4.0) << "B's statistics do not show the direct link's loss";
    EXPECT_GE(outage.silent_b, 5s) << "the cut never showed at B: the measure is broken; A's namespace during the "
                                      "cut:\n"
                                   << during_cut;
    EXPECT_LE(outage.back(), 5000ms) << "the direct call did not carry audio both ways within 5 s of the return";
}

// The video of one member as the media server counted it: the retransmission requests
// (NACK) and key-frame requests (PLI and FIR) the member made of the picture the server
// sends it, and the packets resent and key frames the server sent it; the key-frame
// requests the server made of the member's own picture.
struct VideoFeedback {
    std::uint64_t frames_sent = 0, key_frames_sent = 0, requests_made = 0, requests_received = 0;
    std::uint64_t nacks_made = 0, resent = 0;
};

VideoFeedback video_feedback(const std::string& media_url, const std::string& identity) {
    const auto member = media_counters(media_url, identity);
    const auto video = [&](std::string_view way, std::string_view name) { return counter(member, way, "video", name); };
    return {.frames_sent = video("sent", "frames"),
            .key_frames_sent = video("sent", "keyFrames"),
            .requests_made = video("sent", "plis") + video("sent", "firs"),
            .requests_received = video("received", "plis") + video("received", "firs"),
            .nacks_made = video("sent", "nacks"),
            .resent = video("sent", "retransmitted")};
}

// The frame rate of the pictures B decodes, from one of its statistics lines (0 when
// none arrive).
double decoded_fps(const std::string& line) {
    const auto at = line.find("\"streamsIn\":[");
    if (at == std::string::npos) return 0;
    return std::max(0.0, number_member(line.substr(at), "fps"));
}

// A camera call through 5 % loss on B's link: B keeps decoding A's camera (lost
// packets are resent or the picture is asked for again, and the frames keep coming).
// Loss that retransmissions mend needs no new key frame; so the way down to B then
// breaks for four seconds, still at 5 % loss, longer than a sender keeps packets to send
// again: B can go on only from a key frame. Only A can make one (the media server
// forwards the picture undecoded), and A is asked either way: by B, whose requests still
// go out and are passed on, when frames were lost on B's link; or by the server itself,
// whose sender to B skipped frames while B's link was cut and can only start again at a
// key frame (B then sees no gap and has nothing to ask for). The key frame reaches B,
// and B decodes again.
TEST_F(NetworkFault, ACameraKeepsDecodingThroughLoss) {
    start({}, {}, false, true);
    if (HasFatalFailure() || IsSkipped()) return;
    const auto started = user_a_->call("start_desktop_camera", R"({"resolution":"360p"})");
    ASSERT_NE(started.find(R"("on":true)"), std::string::npos)
        << "A's camera start answered " << (started.empty() ? "nothing: A " + user_a_->ended() : started);
    ASSERT_NE(
        user_b_->call("watch_camera", fmt::format(R"({{"userId":"{}","layer":"high"}})", a_.id)).find(R"("ok":null)"),
        std::string::npos);
    double clean = 0;
    for (int i = 0; i < 20 && clean <= 0; ++i) clean = decoded_fps(user_b_->wait_event(R"("event":"voiceStats")", 5s));
    ASSERT_GT(clean, 0) << "B never decoded A's camera on a sound link";
    const auto at_b = [&] { return video_feedback(servers_->media_url, b_.id); };
    const auto at_a = [&] { return video_feedback(servers_->media_url, a_.id); };
    const auto clean_b = at_b();
    ASSERT_GT(clean_b.frames_sent, 0u) << "the media server counts no picture sent to B: "
                                       << http(servers_->media_url, "GET", "/__control/media-counters").second;
    ASSERT_TRUE(done(lab_->set_loss(net_b_, 5)));
    user_b_->skip_events();
    const auto rates_for = [&](std::chrono::milliseconds span) {
        std::vector<double> rates;
        for (const auto until = Clock::now() + span; Clock::now() < until;) {
            const auto line = user_b_->wait_event(R"("event":"voiceStats")", 5s);
            if (!line.empty()) rates.push_back(decoded_fps(line));
        }
        return rates;
    };
    auto rates = rates_for(15s);
    ASSERT_FALSE(rates.empty()) << "B reported no statistics under loss";
    const auto lossy_b = at_b(), lossy_a = at_a();
    const auto stalled = std::count_if(rates.begin(), rates.end(), [](double fps) { return fps <= 0; });
    std::string each_second;
    for (const double fps : rates) each_second += fmt::format(" {:.0f}", fps);
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];

    // Four seconds with nothing reaching B, then the link whole again at 5 % loss: short
    // of the signalling's ping time-out, so the room rides it out on its connections.
    ASSERT_TRUE(done(lab_->set_downlink_cut(net_b_, true, 5)));
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(done(lab_->set_downlink_cut(net_b_, false, 5)));
    const auto back_at = Clock::now();
    user_b_->skip_events();
    std::optional<std::chrono::milliseconds> decoding_again;
    for (const auto until = back_at + 10s; !decoding_again && Clock::now() < until;) {
        if (decoded_fps(user_b_->wait_event(R"("event":"voiceStats")", 3s)) > 0)
            decoding_again = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back_at);
    }
    const auto after_b = at_b(), after_a = at_a();
    // Under load the break can outlast B's connections, and B makes them anew: the
    // server's counters of B then start again from zero with the new connection.
    const bool reconnected = after_b.frames_sent < lossy_b.frames_sent;
    const auto since_break = [&](std::uint64_t VideoFeedback::*field) {
        return reconnected ? after_b.*field : after_b.*field - lossy_b.*field;
    };
    std::printf(
        "[figure] camera at 5 %% loss: B decoded a median %.1f fps (clean link %.1f fps); %zd of %zu seconds "
        "without a picture (fps each second:%s); retransmission requests by B %llu, packets resent to B %llu; "
        "key-frame requests by B %llu, key frames sent to B %llu; after a 4 s "
        "break of the way down to B%s: B decoding again after %s, requests by B %llu, passed on to A %llu, key frames "
        "sent to B %llu\n",
        median, clean, stalled, rates.size(), each_second.c_str(),
        static_cast<unsigned long long>(lossy_b.nacks_made - clean_b.nacks_made),
        static_cast<unsigned long long>(lossy_b.resent - clean_b.resent),
        static_cast<unsigned long long>(lossy_b.requests_made - clean_b.requests_made),
        static_cast<unsigned long long>(lossy_b.key_frames_sent - clean_b.key_frames_sent),
        reconnected ? " (B's connections made anew)" : "", when(decoding_again, 0ms).c_str(),
        static_cast<unsigned long long>(since_break(&VideoFeedback::requests_made)),
        static_cast<unsigned long long>(after_a.requests_received - lossy_a.requests_received),
        static_cast<unsigned long long>(since_break(&VideoFeedback::key_frames_sent)));
    EXPECT_GT(median, clean / 3) << "B's picture slowed to a crawl at 5 % loss";
    // Every packet B lost is resent, the probing padding included (it has a stream of
    // its own): the picture never waits for a key frame behind a gap. A second is left
    // for a slow machine.
    EXPECT_LE(stalled, 1) << "B's picture stopped under 5 % loss";
    EXPECT_GT(lossy_b.resent, clean_b.resent) << "the media server resent nothing B lost";
    EXPECT_GT(since_break(&VideoFeedback::frames_sent), 0u) << "the media server stopped sending B the picture";
    // Whoever asked, A was asked and the key frame went to B. That a subscriber's own
    // request goes on to the producer is the passthrough encoder's test; that the relay
    // asks the publisher, the media server's.
    EXPECT_GT(after_a.requests_received, lossy_a.requests_received)
        << "A was never asked for a key frame after B's break (requests by B: "
        << since_break(&VideoFeedback::requests_made) << ")";
    EXPECT_GT(since_break(&VideoFeedback::key_frames_sent), 0u) << "no key frame reached B after its break";
    // When B asks, it does so at its own pace, after up to 3 s without a frame it can
    // decode; the answer itself takes a round trip.
    EXPECT_TRUE(decoding_again && *decoding_again <= 6s)
        << "B decoded A's camera again " << when(decoding_again, 0ms) << " after its link came back";
}

}  // namespace
