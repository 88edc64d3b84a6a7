// What a voice call costs each client: two oru-cli users, each on a private PulseAudio
// server, in one voice channel of the stand-in chat service with the stand-in media
// server carrying the room, a tone in bursts into the first one's microphone; for the
// same stretch a third oru-cli runs only the audio engine (the microphone test, with
// no room) as the reference. Prints each process's CPU time as a share of one core,
// beside it the CPU its own sound server spent for it (a fourth server that only
// plays the same tone tells what the tone's player costs its server), and the floor
// of a call measured in the same run: one Opus encode and one decode of the same
// tone, and the library's audio processing module with every stage on, per second
// of audio.
//
//   voice_call [--seconds N]      (30 by default)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <opus/opus.h>
#include <time.h>
#include <unistd.h>

#include "args.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
namespace voice = oru::media_engine::voice;
using namespace oru::test::voice;
using namespace std::chrono_literals;

// User plus system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields are counted after its ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What each thread of a process has used so far, by thread name (threads of one name
// summed): CPU seconds, and the times it gave up the core (it went to sleep: each is
// a wake-up later) or had it taken away.
struct ThreadUse {
    double cpu = 0;
    double sleeps = 0;
    double preempted = 0;
};

std::map<std::string, ThreadUse> thread_use(pid_t pid) {
    std::map<std::string, ThreadUse> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        ThreadUse& use = out[name];
        use.cpu += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) use.sleeps += std::stod(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:")) use.preempted += std::stod(line.substr(27));
        }
    }
    return out;
}

// Threads the WebRTC library starts for itself (the runtime's three and its task queues).
bool library_thread(const std::string& name) {
    static const char* const names[] = {"network_thread",  "worker_thread",  "signaling_threa", "AudioEncoder",
                                        "rtp_send_contro", "TaskQueuePaced", "rtc-low-prio",    "DecodingQueue",
                                        "IncomingVideoSt", "EncoderQueue"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name.starts_with(n); });
}

// Every thread that took a measurable share over the stretch, with its wake-ups and
// preemptions per second, then the process split into the library's threads, the
// audio engine's own two (its processing thread and the sound server connection's,
// which also runs the output mix) and the rest.
void print_threads(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                   double wall) {
    struct Row {
        double share, sleeps, preempted;
        std::string name;
    };
    std::vector<Row> rows;
    double library = 0, audio = 0, rest = 0, library_wakes = 0, audio_wakes = 0, rest_wakes = 0;
    for (const auto& [name, use] : after) {
        const auto it = before.find(name);
        const ThreadUse was = it == before.end() ? ThreadUse{} : it->second;
        const Row row{100.0 * (use.cpu - was.cpu) / wall, (use.sleeps - was.sleeps) / wall,
                      (use.preempted - was.preempted) / wall, name};
        if (library_thread(name)) {
            library += row.share;
            library_wakes += row.sleeps;
        } else if (name.starts_with("oru-audio-")) {
            audio += row.share;
            audio_wakes += row.sleeps;
        } else {
            rest += row.share;
            rest_wakes += row.sleeps;
        }
        if (row.share >= 0.05 || row.sleeps >= 5) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.share > b.share; });
    std::printf("      %-18s %8s %10s %10s\n", "thread", "CPU", "wakes/s", "preempt/s");
    for (const auto& r : rows)
        std::printf("      %-18s %6.2f %% %10.0f %10.0f\n", r.name.c_str(), r.share, r.sleeps, r.preempted);
    std::printf(
        "      = library threads %.2f %% (%.0f wakes/s), audio engine threads %.2f %% (%.0f/s), "
        "the rest %.2f %% (%.0f/s)\n",
        library, library_wakes, audio, audio_wakes, rest, rest_wakes);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the compute of one side of a call costs, as a share of one core: `seconds` of
// the bench's tone in bursts, encoded and decoded with Opus as a voice call sends it
// (48 kHz mono in the call's packet time, at the engine's complexity and the target
// of the channel's voice profile, in-band error correction), and the library's
// processing module with echo cancellation, gain control, high-pass and noise
// suppression on each 10 ms block, with the far end fed in.
struct Floor {
    double opus = 0;
    double module = 0;
    std::uint64_t bitrate = 0;  // the Opus target, bits per second
};

Floor measure_floor(int seconds) {
    constexpr int rate = 48000;
    std::vector<std::int16_t> audio(static_cast<std::size_t>(rate) * seconds);
    for (std::size_t n = 0; n < audio.size(); ++n) {
        const bool on = (n % (rate * 6 / 10)) < static_cast<std::size_t>(rate * 4 / 10);  // 400 ms on, 200 off
        audio[n] = on ? static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2 * M_PI * 440.0 * n / rate))) : 0;
    }
    Floor floor;
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    OpusDecoder* dec = opus_decoder_create(rate, 1, &error);
    if (enc == nullptr || dec == nullptr) return floor;
    // The engine's encoder runs at complexity 10 at every rate; the channel here has
    // the default voice profile.
    const auto target = voice::voice_bitrate(static_cast<std::uint8_t>(oru::model::AudioProfile::voice), false, 0);
    floor.bitrate = target.first;
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(target.first)));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(1));
    constexpr std::size_t frame = rate / 1000 * voice::voice_packet_time_ms;
    std::vector<unsigned char> packet(1500);
    std::vector<std::int16_t> decoded(frame);
    std::size_t decoded_total = 0;
    double t0 = thread_cpu_seconds();
    for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
        const int bytes =
            opus_encode(enc, audio.data() + at, frame, packet.data(), static_cast<opus_int32>(packet.size()));
        if (bytes < 0) break;
        const int frames = opus_decode(dec, packet.data(), bytes, decoded.data(), frame, 0);
        if (frames > 0) decoded_total += static_cast<std::size_t>(frames);
    }
    floor.opus = 100.0 * (thread_cpu_seconds() - t0) / seconds;
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    if (decoded_total + frame < audio.size()) std::fprintf(stderr, "opus decoded only %zu samples\n", decoded_total);

    oru::media_bridge::install_webrtc_runtime();
    auto module = oru::webrtc_binding::AudioProcessingModule::create(true, true, true, true);
    if (!module) return floor;
    std::array<std::int16_t, 480> block{}, far{};
    t0 = thread_cpu_seconds();
    for (std::size_t at = 0; at + 480 <= audio.size(); at += 480) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 480, far.begin());
        (void)module->process_reverse_stream(far.data(), 480, rate, 1);
        (void)module->set_stream_delay_ms(40);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 480, block.begin());
        (void)module->process_stream(block.data(), 480, rate, 1);
    }
    floor.module = 100.0 * (thread_cpu_seconds() - t0) / seconds;
    return floor;
}

// The settings the call runs with are the defaults (echo cancellation, suppression,
// gain control, the automatic gate): what a user's call costs.
int run(int seconds) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    auto pulse_r = start_pulse();
    auto pulse_t = start_pulse();  // plays the tone and serves no client
    if (!pulse_a || !pulse_b || !pulse_r || !pulse_t) return 1;

    // Not in test mode: the media server runs as it would for a user.
    Servers servers("oru-bench-call", {.test_mode = false});
    if (!servers.ok()) {
        std::fprintf(stderr, "the media server did not start\n");
        return 1;
    }
    const auto& service = servers.service;

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    auto r = ct::sign_up(api, "reference");
    const auto voice = make_hall(api, b, a).voice;

    CliUser ca(pulse_a->server(), service, a, {.stem = "oru-bench-cli"});
    CliUser cb(pulse_b->server(), service, b, {.stem = "oru-bench-cli"});
    CliUser cr(pulse_r->server(), service, r, {.stem = "oru-bench-cli"});
    if (!ca.signed_in() || !cb.signed_in() || !cr.signed_in()) {
        std::fprintf(stderr, "a client did not sign in\n");
        return 1;
    }
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    for (CliUser* user : {&ca, &cb}) {
        const std::string answer = user->call("join_voice", join);
        if (answer.find(R"("kind":"joined")") == std::string::npos) {
            std::fprintf(stderr, "a client did not join: %s\n", answer.c_str());
            return 1;
        }
    }
    if (cr.call("set_mic_test", R"({"enabled":true})").find("\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "the reference's microphone test did not start\n");
        return 1;
    }
    if (!pulse_a->start_tone(440, 0.5, 400ms, 200ms) || !pulse_r->start_tone(440, 0.5, 400ms, 200ms) ||
        !pulse_t->start_tone(440, 0.5, 400ms, 200ms))
        return 1;
    // The call has settled once B hears A.
    if (!pulse_b->wait_for_tone(440, 30s).value_or(oru::test::ToneReading{}).found) {
        std::fprintf(stderr, "B never heard A\n");
        return 1;
    }

    const pid_t pids[] = {ca.pid(), cb.pid(), cr.pid()};
    const pid_t servers_of[] = {pulse_a->server_pid(), pulse_b->server_pid(), pulse_r->server_pid(),
                                pulse_t->server_pid()};
    double before[3], server_before[4];
    std::map<std::string, ThreadUse> threads_before[3], server_threads_before[4];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpu_seconds(pids[i]);
        threads_before[i] = thread_use(pids[i]);
    }
    for (int i = 0; i < 4; ++i) {
        server_before[i] = cpu_seconds(servers_of[i]);
        server_threads_before[i] = thread_use(servers_of[i]);
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the stretch measured
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double share[3], server_share[4];
    std::map<std::string, ThreadUse> threads_after[3], server_threads_after[4];
    for (int i = 0; i < 3; ++i) {
        share[i] = 100.0 * (cpu_seconds(pids[i]) - before[i]) / wall;
        threads_after[i] = thread_use(pids[i]);
    }
    for (int i = 0; i < 4; ++i) {
        server_share[i] = 100.0 * (cpu_seconds(servers_of[i]) - server_before[i]) / wall;
        server_threads_after[i] = thread_use(servers_of[i]);
    }
    const Floor floor = measure_floor(seconds);

    // A's and the reference's servers also play the tone: what the tone-only server
    // spent is taken off theirs.
    const double tone = server_share[3];
    const double for_client[3] = {std::max(0.0, server_share[0] - tone), server_share[1],
                                  std::max(0.0, server_share[2] - tone)};
    std::printf("voice call over %.1f s, CPU as a share of one core\n", wall);
    std::printf("  %-30s %9s %16s %9s\n", "", "process", "sound server", "together");
    const char* labels[] = {"client A (speaking)", "client B (listening)", "audio engine alone (mic test)"};
    for (int i = 0; i < 3; ++i)
        std::printf("  %-30s %7.2f %% %14.2f %% %7.2f %%\n", labels[i], share[i], for_client[i],
                    share[i] + for_client[i]);
    std::printf(
        "  (each sound server in all: A %.2f %%, B %.2f %%, reference %.2f %%; the tone's player alone %.2f %%)\n",
        server_share[0], server_share[1], server_share[2], tone);
    std::printf(
        "  floor of one side of a call, same run: Opus encode + decode %.2f %% (%u ms frames, complexity 10, "
        "%.0f kbit/s), processing module %.2f %%, together %.2f %%\n",
        floor.opus, voice::voice_packet_time_ms, static_cast<double>(floor.bitrate) / 1000, floor.module,
        floor.opus + floor.module);
    std::printf("  goal: at most 5 %% per client, its sound server's share included\n");
    const char* names[] = {"client A", "client B", "audio engine alone"};
    for (int i = 0; i < 3; ++i) {
        std::printf("  threads of %s:\n", names[i]);
        print_threads(threads_before[i], threads_after[i], wall);
    }
    const char* server_names[] = {"A's sound server", "B's sound server", "the reference's sound server",
                                  "the tone-only sound server"};
    for (int i = 0; i < 4; ++i) {
        std::printf("  threads of %s:\n", server_names[i]);
        print_threads(server_threads_before[i], server_threads_after[i], wall);
    }

    cr.call("set_mic_test", R"({"enabled":false})");
    ca.call("leave_voice");
    cb.call("leave_voice");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(oru::bench::Args(argc, argv).count("--seconds", 30)); }
