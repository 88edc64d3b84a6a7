// The stand-in media server's CPU while everyone in a room publishes a tone and a
// 320x180 picture and receives everyone else's: 2, 4 and 8 participants, as a share of
// one core, measured on the server process alone. Each size runs twice in the same run:
// with the media passed on undecoded (what the server does), and with every picture and
// every tone decoded and encoded again for each subscriber (--reencode-video and
// --reencode-audio, the reference). The pictures are sent in three layers (a quarter,
// half and the full size), and the server tells each publisher which to send (its
// --dynacast), which the publishers follow; with --no-dynacast the server is not told
// to (a build from before it could pick a layer takes in the largest); with --one-layer
// they are sent in one, the server told nothing. With --audio-only nobody publishes a
// picture; with --low everyone asks for the others' pictures in their low layer (a
// quarter of the size, as a grid of small tiles does); with --mixed every other one
// asks for the low layer and the rest for the full picture. A run in which anyone
// stops hearing a tone or seeing a picture at the size it asked for fails. --server
// measures another build of the server.
//
// Each figure is the median of --rounds rooms (the forwarding and the reference
// alternating, each with a fresh server), with the lowest and highest beside it. The
// server runs pinned to --server-cores and the participants to --client-cores (lists
// such as "3" or "4-5,7"); by default the cores this bench may use are split between
// them, the server getting the first half. A room size whose participants would get
// fewer cores than they need (two for 8 people with pictures, one otherwise) is not
// run, and the run says so and fails.
//
//   media_forwarding [--seconds N] [--rounds N] [--audio-only] [--low | --mixed] [--one-layer] [--no-dynacast]
//                    [--server-cores LIST] [--client-cores LIST] [--server PATH]

#include "rtc_client.hpp"

#include "args.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_token/token.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace wb = oru::webrtc_binding;
using oru::media_server::testing::Observed;
using oru::media_server::testing::RtcTestClient;
using namespace std::chrono_literals;

// A set of cores as "3-4,7" lists them; none from a list that does not read.
std::optional<cpu_set_t> cores_of(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < list.size()) {
        auto end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const auto part = list.substr(at, end - at);
        const auto dash = part.find('-');
        try {
            const int low = std::stoi(part.substr(0, dash));
            const int high = dash == std::string::npos ? low : std::stoi(part.substr(dash + 1));
            if (low < 0 || high < low || high >= CPU_SETSIZE) return std::nullopt;
            for (int c = low; c <= high; ++c) CPU_SET(c, &set);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        at = end + 1;
    }
    if (CPU_COUNT(&set) == 0) return std::nullopt;
    return set;
}

std::string list_of(const cpu_set_t& set) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(c);
        if (last > c) out += "-" + std::to_string(last);
        c = last;
    }
    return out;
}

// The cores the server runs on and those the participants run on.
struct Placement {
    cpu_set_t server, clients;
};

// The server as a process of its own, so that its CPU is its own.
class ServerProcess {
public:
    ServerProcess(const std::string& program, const std::filesystem::path& key_file, bool reencode, bool dynacast,
                  const cpu_set_t& cores) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (sched_setaffinity(0, sizeof cores, &cores) != 0) _exit(126);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            std::vector<const char*> args{program.c_str(), "--media-key-file", key_file.c_str(), "--exit-with-parent"};
            if (reencode) {
                args.push_back("--reencode-video");
                args.push_back("--reencode-audio");
            }
            if (dynacast) args.push_back("--dynacast");
            args.push_back(nullptr);
            execv(args[0], const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(out[1]);
        // "listening on http://127.0.0.1:PORT"
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        const auto colon = line.rfind(':');
        if (line.find("listening on") == std::string::npos || colon == std::string::npos)
            throw std::runtime_error("the server did not start: " + line);
        url_ = "http://127.0.0.1:" + line.substr(colon + 1);
    }
    ~ServerProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& url() const { return url_; }

    // User and system time so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses and may hold spaces.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) {
                stime = std::stoul(field);
                break;
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// The server's CPU, as a share of one core, over `seconds` once everyone receives
// everyone else's picture; a negative figure when the room never got there.
struct Workload {
    std::string server = ORU_MEDIA_SERVER_PATH;
    int seconds = 10;
    bool audio_only = false;
    bool low = false;
    bool mixed = false;  // every other participant asks for the low layer
    Placement placement{};
    bool layers = true;
    bool dynacast = true;  // with layers: the server tells the publishers which to send
};

// The cores the participants of a room need of their own. Each participant encodes its
// picture in three layers and its tone, and decodes and plays everyone else's: on this
// machine (load 14-19) they took about 18 % of a core at 2 people, 42 % at 4 and
// 92-117 % at 8, and with tones alone 10 %, 28 % and 61 %. Kept under about three
// quarters busy they keep up with the machine's other load; one core for 8 people
// with pictures does not, and each of its rooms would only fail.
int participant_cores_needed(int people, bool audio_only) {
    if (audio_only) return 1;
    return people <= 4 ? 1 : 2;
}

// This process's user and system time so far, in seconds: the participants'.
double own_cpu_seconds() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// A room's figures, as shares of one core: the server's (negative when not everyone had
// everyone's media as asked) and the participants' own.
struct Figure {
    double server = -1;
    double participants = -1;
};

Figure measure(const std::filesystem::path& key_file, const oru::media_token::Key& key, bool reencode, int people,
               const Workload& work) {
    const int seconds = work.seconds;
    const bool audio_only = work.audio_only;
    ServerProcess server(work.server, key_file, reencode, work.layers && work.dynacast, work.placement.server);
    std::vector<std::unique_ptr<RtcTestClient>> room;
    const auto name = std::string(reencode ? "reencode-" : "forward-") + std::to_string(people);
    for (int i = 0; i < people; ++i) {
        const auto identity = "p" + std::to_string(i);
        auto token = oru::media_token::sign(
            {.room = name, .identity = identity, .expires_at = oru::media_token::unix_now() + 3600}, key);
        room.push_back(std::make_unique<RtcTestClient>(server.url(), token));
        room.back()->negotiate();
    }
    for (int i = 0; i < people; ++i) {
        room[static_cast<std::size_t>(i)]->publish_tone("mic-" + std::to_string(i));
        if (audio_only) continue;
        if (work.layers)
            room[static_cast<std::size_t>(i)]->publish_layered_picture("cam-" + std::to_string(i), {"q", "h", "f"});
        else
            room[static_cast<std::size_t>(i)]->publish_picture("cam-" + std::to_string(i));
    }
    // Each hears the others and, with pictures, sees them: every remote track has come,
    // a tone is in what plays and frames keep coming in at full size. Checked before the
    // measurement and again after it, from fresh samples and counts, so a server that
    // stopped passing either on fails the run instead of looking cheaper.
    std::vector<int> widths(static_cast<std::size_t>(people), 320);
    // One bound for the whole room, not one for each participant in turn.
    const auto everyone_gets_everything = [&](const char* when) {
        for (auto& c : room)
            c->change([](Observed& o) {
                o.frames = 0;
                o.audio.clear();
            });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (std::size_t i = 0; i < room.size(); ++i) {
            auto& c = room[i];
            const int width = widths[i];
            const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
            const bool got = c->wait(
                [people, audio_only, width](const Observed& o) {
                    return std::ssize(o.track_streams) >= people - 1 &&
                           oru::media_server::testing::has_tone(o.audio, o.audio_rate) &&
                           (audio_only || (o.width == width && o.frames > 10 * (people - 1)));
                },
                std::max(left, std::chrono::seconds(1)));
            if (got) continue;
            c->read([&](const Observed& o) {
                std::fprintf(stderr,
                             "%s, %s: %s got %zu remote tracks, %s, %d frames (the last %dx%d), %zu samples held\n",
                             name.c_str(), when, c->sid().c_str(), o.track_streams.size(),
                             oru::media_server::testing::has_tone(o.audio, o.audio_rate) ? "a tone" : "no tone",
                             o.frames, o.width, o.height, o.audio.size());
                return 0;
            });
            return false;
        }
        return true;
    };
    if (!everyone_gets_everything("before")) return {};
    if ((work.low || work.mixed) && !audio_only) {
        // Each remote track arrives in a stream named "<publisher sid>|<track sid>".
        namespace proto = oru::room::proto;
        for (std::size_t i = 0; i < room.size(); ++i) {
            if (work.mixed && i % 2 == 0) continue;
            auto& c = room[i];
            widths[i] = 80;
            proto::UpdateTrackSettings settings{.quality = static_cast<std::int32_t>(proto::VideoQuality::Low)};
            c->read([&](const Observed& o) {
                for (const auto& stream : o.track_streams)
                    if (const auto bar = stream.find('|'); bar != std::string::npos)
                        settings.track_sids.push_back(stream.substr(bar + 1));
                return 0;
            });
            proto::SignalRequest request;
            request.message.emplace<proto::signal_request::TrackSetting>(std::move(settings));
            c->request(std::move(request));
        }
        if (!everyone_gets_everything("in the layers asked for")) return {};
    }
    const double before = server.cpu_seconds(), own_before = own_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double spent = server.cpu_seconds() - before, own = own_cpu_seconds() - own_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool still = everyone_gets_everything("after");
    for (auto& c : room) c->close();
    return {still ? 100.0 * spent / wall : -1, 100.0 * own / wall};
}

// The median of the rooms that had everyone's media everywhere, with the lowest and
// the highest, and how many did not (a server that could not keep up is not cheaper).
struct Spread {
    double median = -1, low = -1, high = -1;
    std::size_t failed = 0;
};

Spread spread_of(std::vector<double> figures) {
    Spread out;
    out.failed = static_cast<std::size_t>(std::ranges::count_if(figures, [](double f) { return f < 0; }));
    std::erase_if(figures, [](double f) { return f < 0; });
    if (figures.empty()) return out;
    std::ranges::sort(figures);
    const auto n = figures.size();
    out.median = n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    out.low = figures.front();
    out.high = figures.back();
    return out;
}

std::string text_of(const Spread& s) {
    char out[96];
    if (s.median < 0) return "failed";
    if (s.failed == 0)
        std::snprintf(out, sizeof out, "%.1f%% (%.1f-%.1f)", s.median, s.low, s.high);
    else
        std::snprintf(out, sizeof out, "%.1f%% (%.1f-%.1f) %zu failed", s.median, s.low, s.high, s.failed);
    return out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    const oru::bench::Args args(argc, argv);
    Workload work;
    work.seconds = args.count("--seconds", 10);
    work.audio_only = args.has("--audio-only");
    work.low = args.has("--low");
    work.mixed = args.has("--mixed") && !work.low;
    work.layers = !args.has("--one-layer");
    work.dynacast = !args.has("--no-dynacast");
    const int rounds = args.count("--rounds", 3);
    if (const auto server = args.text("--server")) work.server = *server;

    // Placed before any thread starts: the participants' threads take the main thread's cores.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::fprintf(stderr, "cannot read this process's cores\n");
        return 2;
    }
    {
        std::vector<int> mine;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) mine.push_back(c);
        CPU_ZERO(&work.placement.server);
        CPU_ZERO(&work.placement.clients);
        const auto half = (mine.size() + 1) / 2;
        for (std::size_t i = 0; i < mine.size(); ++i)
            CPU_SET(mine[i], i < half || mine.size() == 1 ? &work.placement.server : &work.placement.clients);
        if (mine.size() == 1) work.placement.clients = work.placement.server;
    }
    for (const auto& [flag, into] :
         {std::pair{"--server-cores", &work.placement.server}, std::pair{"--client-cores", &work.placement.clients}}) {
        const auto given = args.text(flag);
        if (!given) continue;
        const auto set = cores_of(*given);
        if (!set) {
            std::fprintf(stderr, "%s wants a list of cores such as 3-4,7, not \"%s\"\n", flag, given->c_str());
            return 2;
        }
        *into = *set;
    }
    if (sched_setaffinity(0, sizeof work.placement.clients, &work.placement.clients) != 0) {
        std::fprintf(stderr, "cannot run the participants on cores %s\n", list_of(work.placement.clients).c_str());
        return 2;
    }
    const int seconds = work.seconds;
    const bool audio_only = work.audio_only, low = work.low;
    oru::media_bridge::install_bridge();

    const auto key_file = std::filesystem::temp_directory_path() / ("media-forwarding-" + std::to_string(getpid()));
    oru::media_token::Key key(32);
    std::random_device random;
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    {
        std::ofstream out(key_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    }

    std::printf(
        "media server CPU (%% of one core) over %d s, everyone publishing a tone%s%s\n", seconds,
        audio_only ? " (no pictures)"
        : low      ? " and a 320x180 picture, received in its low layer (80x45)"
        : work.mixed
            ? " and a 320x180 picture, received by every other one in its low layer (80x45), by the rest in full"
            : " and a 320x180 picture",
        audio_only      ? ""
        : !work.layers  ? ", sent in one layer"
        : work.dynacast ? ", sent in 3 layers as the server tells"
                        : ", sent in 3 layers, the server telling nothing");
    std::printf("server: %s\n", work.server.c_str());
    std::printf("server on cores %s (at most %d%%), participants on cores %s\n", list_of(work.placement.server).c_str(),
                100 * CPU_COUNT(&work.placement.server), list_of(work.placement.clients).c_str());
    std::printf("median of %d rooms each (lowest-highest), forwarding and reference alternating\n", rounds);
    std::printf("%-14s %34s %34s %14s %10s\n", "participants", "forwarded", "re-encoded (reference)", "their own CPU",
                "load avg");
    int failed = 0, not_run = 0;
    const int client_cores = CPU_COUNT(&work.placement.clients);
    for (int people : {2, 4, 8}) {
        if (const int needed = participant_cores_needed(people, audio_only); client_cores < needed) {
            // A room that cannot keep everyone's media going only waits for what never comes.
            std::printf(
                "%-14d not run: %d participants need %d cores of their own and have %d (cores %s); give them "
                "%d or more with --client-cores (the default split gives them half)\n",
                people, people, needed, client_cores, list_of(work.placement.clients).c_str(), needed);
            ++not_run;
            continue;
        }
        const auto load_before = load_average();
        std::vector<double> forwarded, reencoded, participants;
        for (int round = 0; round < rounds; ++round) {
            for (const bool reencode : {false, true}) {
                const auto figure = measure(key_file, key, reencode, people, work);
                (reencode ? reencoded : forwarded).push_back(figure.server);
                if (figure.server >= 0) participants.push_back(figure.participants);
            }
        }
        const auto f = spread_of(forwarded), r = spread_of(reencoded), p = spread_of(participants);
        if (f.failed > 0 || r.failed > 0) ++failed;
        std::printf("%-14d %34s %34s %14s %4s-%-5s\n", people, text_of(f).c_str(), text_of(r).c_str(),
                    p.median < 0 ? "-" : (std::to_string(static_cast<int>(p.median + 0.5)) + "%").c_str(),
                    load_before.c_str(), load_average().c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove(key_file);
    if (failed)
        std::printf("(failed: rooms in which not everyone had everyone's media as asked, left out of the median)\n");
    return failed || not_run ? 1 : 0;
}
