// What a voice call costs each client: two oru-cli users, each on a private PulseAudio
// server, in one voice channel of the stand-in chat service with the stand-in media
// server carrying the room, a tone in bursts into each one's microphone (440 Hz for
// the first, 660 Hz for the second, each checked at the other end); for the same
// stretch a third oru-cli runs only the audio engine (the microphone test, with no
// room) as the reference. Prints each process's CPU time as a share of one core,
// beside it the CPU its own sound server spent for it (a fourth server that only
// plays the same tone tells what the tone's player costs its server), and the floor
// of a call measured in the same run: one Opus encode and one decode of the same
// tone, and the library's audio processing module with every stage on, per second
// of audio, in a tight loop and at a call's pace (asleep between frames). Beside the
// clients' sound-server thread run three PulseAudio clients of its shape, each on a
// server of its own that hears the same tone (bare_pulse.hpp): bare, with the module
// and the remote voice's decode on its thread, and with the processing chain and the
// decode; with them each client's thread is placed as that floor, the chain's own
// layout and the rest. Beside the library's threads of each client runs, for the same
// stretch and in this process, the library's own call between two ends of its own
// (library_call.hpp) with the settings the program gives it and the same tones: each
// of its ends' threads is the floor of the same thread in a client.
//
//   voice_call [--seconds N] [--rounds N] [--before ORU-CLI] [--after ORU-CLI]
//
// --seconds: each measured stretch (30 by default); --rounds: calls per variant (1);
// --before / --after: other oru-cli binaries to compare, taking turns round by round
// (the after one is this build's unless given); medians are printed for each.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <opus/opus.h>
#include <time.h>
#include <unistd.h>

#include "args.hpp"
#include "bare_pulse.hpp"
#include "library_call.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
namespace lc = oru::bench::library_call;
namespace voice = oru::media_engine::voice;
using namespace oru::test::voice;
using namespace oru::bench;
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

// With `only`, the threads of those ids alone.
std::map<std::string, ThreadUse> thread_use(pid_t pid, const std::vector<pid_t>* only = nullptr) {
    std::map<std::string, ThreadUse> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        if (only && std::find(only->begin(), only->end(), std::stoi(task.path().filename().string())) == only->end())
            continue;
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

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the compute of one side of a call costs, as a share of one core: `seconds` of
// the bench's tone encoded with Opus as a voice call sends it (48 kHz mono in the
// call's packet time), the packets decoded again, and the library's processing module
// with echo cancellation, gain control, high-pass and noise suppression on each 10 ms
// block, with the far end fed in. The encode and the decode are apart: in a client the
// encode runs on the library's encoder thread, the decode of the remote voice on the
// thread that feeds the speaker.
struct Floor {
    double encode = 0, decode = 0;
    double module = 0;
    std::uint64_t bitrate = 0;  // the Opus target, bits per second
    // The same work at the pace of a call (one Opus frame, two processing blocks, per
    // wake-up, asleep between): what it costs a thread that sleeps between its
    // blocks, as the client's threads do.
    double encode_paced = 0, decode_paced = 0;
    double module_paced = 0;
};

// Sleeps until `at` and moves it one `period` on: a thread woken as a device wakes it.
void sleep_until_next(std::chrono::steady_clock::time_point& at, std::chrono::microseconds period) {
    std::this_thread::sleep_until(at);
    at += period;
}

// CPU of the calling thread per second of `seconds` of audio while `step(frame)` runs
// on each frame of `frames`; with `period` it sleeps until the next period before each.
template <typename Step>
double frame_share(std::size_t frames, double seconds, std::chrono::microseconds period, Step step) {
    auto wake = std::chrono::steady_clock::now();
    const double t0 = thread_cpu_seconds();
    for (std::size_t i = 0; i < frames; ++i) {
        if (period.count() > 0) sleep_until_next(wake, period);
        if (!step(i)) break;
    }
    return 100.0 * (thread_cpu_seconds() - t0) / seconds;
}

Floor measure_floor(int seconds, int paced_seconds) {
    constexpr int rate = 48000;
    const auto audio = bench_tone(seconds);
    Floor floor;
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    OpusDecoder* dec = opus_decoder_create(rate, 1, &error);
    if (enc == nullptr || dec == nullptr) return floor;
    floor.bitrate = configure_call_encoder(enc);
    constexpr std::size_t frame = rate / 1000 * voice::voice_packet_time_ms;
    const std::size_t frames = audio.size() / frame;
    const std::size_t paced_frames = std::min(frames, static_cast<std::size_t>(rate) * paced_seconds / frame);
    const std::chrono::microseconds packet_time = std::chrono::milliseconds(voice::voice_packet_time_ms);
    std::vector<std::vector<unsigned char>> packets(frames);
    std::vector<unsigned char> packet(1500);
    const auto encode = [&](std::size_t i) {
        const int bytes =
            opus_encode(enc, audio.data() + i * frame, frame, packet.data(), static_cast<opus_int32>(packet.size()));
        if (bytes < 0) return false;
        packets[i].assign(packet.begin(), packet.begin() + bytes);
        return true;
    };
    std::vector<std::int16_t> decoded(frame);
    std::size_t decoded_total = 0;
    const auto decode = [&](std::size_t i) {
        const int got =
            opus_decode(dec, packets[i].data(), static_cast<opus_int32>(packets[i].size()), decoded.data(), frame, 0);
        if (got > 0) decoded_total += static_cast<std::size_t>(got);
        return got > 0;
    };
    floor.encode = frame_share(frames, seconds, {}, encode);
    floor.decode = frame_share(frames, seconds, {}, decode);
    floor.encode_paced = frame_share(paced_frames, paced_seconds, packet_time, encode);
    floor.decode_paced = frame_share(paced_frames, paced_seconds, packet_time, decode);
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    if (decoded_total < (frames + paced_frames) * frame)
        std::fprintf(stderr, "opus decoded only %zu samples\n", decoded_total);

    oru::media_bridge::install_webrtc_runtime();
    auto module = oru::webrtc_binding::AudioProcessingModule::create(true, true, true, true);
    if (!module) return floor;
    std::array<std::int16_t, 480> block{}, far{};
    const auto process = [&](std::size_t at) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 480, far.begin());
        (void)module->process_reverse_stream(far.data(), 480, rate, 1);
        (void)module->set_stream_delay_ms(40);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 480, block.begin());
        (void)module->process_stream(block.data(), 480, rate, 1);
    };
    floor.module = frame_share(audio.size() / 480, seconds, {}, [&](std::size_t i) {
        process(i * 480);
        return true;
    });
    floor.module_paced = frame_share(static_cast<std::size_t>(rate) * paced_seconds / 960, paced_seconds,
                                     std::chrono::milliseconds(20), [&](std::size_t i) {
                                         process(i * 960);
                                         process(i * 960 + 480);
                                         return true;
                                     });
    return floor;
}

// A client's processing chain at the default settings (the echo module with its
// high-pass, the suppressor, the gain module, the level and the gate) over a
// microphone's 10 ms blocks, in place, with silence where the gate is shut, and what
// the speaker played as its echo module's far end: the sound a client sends, for the
// library's own call to send too. The CPU it takes is kept, as it runs on that call's
// audio device thread (which plays and captures, so the two never run at once).
class ChainShape {
public:
    ChainShape() {
        oru::media_bridge::install_webrtc_runtime();
        oru::media_engine::audio::ProcessingConfig config;
        config.echo_cancellation = true;
        config.auto_gain = true;
        config.high_pass = true;
        config.noise_suppression = oru::media_engine::audio::NoiseSuppressionLevel::Standard;
        oru::media_engine::audio::configure_processing(chain_, config);
    }
    void operator()(std::int16_t* samples, std::size_t count) {
        if (count != block_.size()) return;
        const double t0 = thread_cpu_seconds();
        for (std::size_t i = 0; i < count; ++i) block_[i] = static_cast<float>(samples[i]) / 32768.0F;
        (void)oru::media_engine::audio::process_capture_frame(chain_, block_, 40, false);
        const bool open = chain_.gate.open;
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = open ? static_cast<std::int16_t>(std::lround(std::clamp(block_[i], -1.0F, 1.0F) * 32767.0F))
                              : std::int16_t{0};
        cpu_.store(cpu_.load() + thread_cpu_seconds() - t0);
    }
    void played(const std::int16_t* interleaved, std::size_t frames, std::size_t channels) {
        if (frames != far_.size() || !chain_.echo) return;
        const double t0 = thread_cpu_seconds();
        for (std::size_t f = 0; f < frames; ++f) {
            int sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
            far_[f] = static_cast<std::int16_t>(sum / static_cast<int>(channels));
        }
        (void)chain_.echo->process_reverse_stream(far_.data(), far_.size(), 48000, 1);
        cpu_.store(cpu_.load() + thread_cpu_seconds() - t0);
    }
    double cpu_seconds() const { return cpu_.load(); }

private:
    oru::media_engine::audio::ProcessingChain chain_;
    std::array<std::int16_t, 480> far_{};
    std::array<float, 480> block_{};
    std::atomic<double> cpu_{0};
};

// What one call measured: per process (A, B, the engine alone) its own CPU and its
// sound server's share for it, per thread of each its CPU and wake-ups a second.
struct ThreadRate {
    double share = 0, wakes = 0, preempted = 0;
};
// A bare client's loop thread over the stretch, its server's share for it, and how
// much audio it moved each second (seconds of capture read and of playback written,
// blocks processed and seconds decoded by its work).
struct BareFigures {
    ThreadRate thread;
    double server = 0;
    double read = 0, written = 0, blocks = 0, decoded = 0;
};
struct CallFigures {
    double own[3] = {}, server[3] = {};
    std::map<std::string, ThreadRate> threads[3];
    Floor floor;
    BareFigures bare, floor_client, chain_client;
    // The library's own call over the same stretch, its ends A and B: per thread, the
    // whole, and what each end heard of the other.
    std::map<std::string, ThreadRate> library_threads[2];
    double library_own[2] = {};
    double library_shape[2] = {};  // the chain shaping its ends' sound, on their device threads
    lc::Hearing library_hears[2];
};

std::map<std::string, ThreadRate> thread_rates(const std::map<std::string, ThreadUse>& before,
                                               const std::map<std::string, ThreadUse>& after, double wall) {
    std::map<std::string, ThreadRate> out;
    for (const auto& [name, use] : after) {
        const auto it = before.find(name);
        const ThreadUse was = it == before.end() ? ThreadUse{} : it->second;
        out[name] = {100.0 * (use.cpu - was.cpu) / wall, (use.sleeps - was.sleeps) / wall,
                     (use.preempted - was.preempted) / wall};
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The oru-cli a variant runs: this build's, or another binary given on the command
// line (started through a shell that execs it, so the process measured is that one).
CliOptions cli_options(const std::string& binary) {
    CliOptions options{.stem = "oru-bench-cli"};
    if (!binary.empty()) options.launcher = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", binary};
    return options;
}

struct Scene {
    std::unique_ptr<oru::test::PulseHarness> pulse_a, pulse_b, pulse_r, pulse_t, pulse_bare, pulse_floor, pulse_chain;
    // The bare client, the bare client with the floor's work, and with the processing
    // chain and the decode, each on a server of its own that hears the same tone.
    std::unique_ptr<FloorWork> work, chain_work;
    std::unique_ptr<BarePulseClient> bare, floor_client, chain_client;
    std::unique_ptr<Servers> servers;
    ct::Account a, b, r;
    std::string voice;
};

// A measured call of `seconds` with clients of one variant: A and B speak in bursts at
// two frequencies, each must hear the other before and after the stretch.
std::optional<CallFigures> measure_call(Scene& scene, const std::string& binary, int seconds) {
    const std::string& service = scene.servers->service;
    CliUser ca(scene.pulse_a->server(), service, scene.a, cli_options(binary));
    CliUser cb(scene.pulse_b->server(), service, scene.b, cli_options(binary));
    CliUser cr(scene.pulse_r->server(), service, scene.r, cli_options(binary));
    if (!ca.signed_in() || !cb.signed_in() || !cr.signed_in()) {
        std::fprintf(stderr, "a client did not sign in\n");
        return std::nullopt;
    }
    // The last round's client of the same user may still be listed in the channel.
    const auto join = fmt::format(R"({{"channelId":"{}","replaceOtherDevice":true}})", scene.voice);
    for (CliUser* user : {&ca, &cb}) {
        const std::string answer = user->call("join_voice", join);
        if (answer.find(R"("kind":"joined")") == std::string::npos) {
            std::fprintf(stderr, "a client did not join: %s\n", answer.c_str());
            return std::nullopt;
        }
    }
    if (cr.call("set_mic_test", R"({"enabled":true})").find("\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "the reference's microphone test did not start\n");
        return std::nullopt;
    }
    // Each way must carry its tone: B hears A's 440 Hz, A hears B's 660 Hz.
    const auto both_hear = [&](std::chrono::seconds bound, const char* when) {
        const bool b_hears = scene.pulse_b->wait_for_tone(440, bound).value_or(oru::test::ToneReading{}).found;
        const bool a_hears = scene.pulse_a->wait_for_tone(660, bound).value_or(oru::test::ToneReading{}).found;
        if (!b_hears) std::fprintf(stderr, "B did not hear A %s\n", when);
        if (!a_hears) std::fprintf(stderr, "A did not hear B %s\n", when);
        return a_hears && b_hears;
    };
    if (!both_hear(30s, "once the call began")) return std::nullopt;

    // The library's own call beside ours, for the same stretch, with the settings the
    // program gives the library and the same tones as the clients' microphones hear.
    auto settings = lc::LibraryCallSettings::program(
        static_cast<int>(
            voice::voice_bitrate(static_cast<std::uint8_t>(oru::model::AudioProfile::voice), false, 0).first),
        voice::voice_packet_time_ms);
    settings.tone_a = {.frequency = 440, .amplitude = 16383, .on = 48000 * 4 / 10, .off = 48000 * 2 / 10};
    settings.tone_b = {.frequency = 660, .amplitude = 16383, .on = 48000 * 4 / 10, .off = 48000 * 2 / 10};
    // Most blocks that carry the tone (a third of them are silent, and the echo
    // module takes some away while both ends sound at once, as in the clients).
    settings.heard_share = 0.75 * settings.tone_a.sounding_share();
    // Each end sends what a client's chain makes of its tone: the encoder's cost
    // depends on the sound it is given.
    auto shape_a = std::make_shared<ChainShape>(), shape_b = std::make_shared<ChainShape>();
    settings.shape_a = [shape_a](std::int16_t* s, std::size_t n) { (*shape_a)(s, n); };
    settings.shape_b = [shape_b](std::int16_t* s, std::size_t n) { (*shape_b)(s, n); };
    settings.played_a = [shape_a](const std::int16_t* s, std::size_t f, std::size_t c) { shape_a->played(s, f, c); };
    settings.played_b = [shape_b](const std::int16_t* s, std::size_t f, std::size_t c) { shape_b->played(s, f, c); };
    lc::LibraryCall library(settings);
    if (!library.connected()) return std::nullopt;

    const pid_t pids[] = {ca.pid(), cb.pid(), cr.pid()};
    // The tone-only server last.
    const pid_t servers_of[] = {scene.pulse_a->server_pid(),     scene.pulse_b->server_pid(),
                                scene.pulse_r->server_pid(),     scene.pulse_bare->server_pid(),
                                scene.pulse_floor->server_pid(), scene.pulse_chain->server_pid(),
                                scene.pulse_t->server_pid()};
    constexpr int server_count = 7;
    double before[3], server_before[server_count];
    std::map<std::string, ThreadUse> threads_before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpu_seconds(pids[i]);
        threads_before[i] = thread_use(pids[i]);
    }
    const auto own_before = thread_use(::getpid());
    const std::uint64_t moved_before[] = {scene.bare->read_samples(),           scene.bare->written_samples(),
                                          scene.floor_client->read_samples(),   scene.floor_client->written_samples(),
                                          scene.work->blocks_processed(),       scene.work->samples_decoded(),
                                          scene.chain_client->read_samples(),   scene.chain_client->written_samples(),
                                          scene.chain_work->blocks_processed(), scene.chain_work->samples_decoded()};
    for (int i = 0; i < server_count; ++i) server_before[i] = cpu_seconds(servers_of[i]);
    std::map<std::string, ThreadUse> library_before[2];
    for (int e = 0; e < 2; ++e) {
        const auto tids = library.threads_of(e);
        library_before[e] = thread_use(::getpid(), &tids);
    }
    library.reset_meters();
    const double shape_before[] = {shape_a->cpu_seconds(), shape_b->cpu_seconds()};
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the stretch measured
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CallFigures figures;
    for (int e = 0; e < 2; ++e) {
        const auto tids = library.threads_of(e);
        figures.library_threads[e] = thread_rates(library_before[e], thread_use(::getpid(), &tids), wall);
        for (const auto& [name, rate] : figures.library_threads[e]) figures.library_own[e] += rate.share;
        figures.library_shape[e] = 100.0 * ((e == 0 ? shape_a : shape_b)->cpu_seconds() - shape_before[e]) / wall;
    }
    figures.library_hears[0] = library.a_hears_b();
    figures.library_hears[1] = library.b_hears_a();
    if (!library.both_ways()) {
        std::fprintf(
            stderr,
            "the library's own call did not carry its tones both ways (A heard %zu of %zu blocks, B %zu of %zu)\n",
            figures.library_hears[0].heard, figures.library_hears[0].blocks, figures.library_hears[1].heard,
            figures.library_hears[1].blocks);
        return std::nullopt;
    }
    double server_share[server_count];
    for (int i = 0; i < 3; ++i) {
        figures.own[i] = 100.0 * (cpu_seconds(pids[i]) - before[i]) / wall;
        figures.threads[i] = thread_rates(threads_before[i], thread_use(pids[i]), wall);
    }
    const auto own_rates = thread_rates(own_before, thread_use(::getpid()), wall);
    const std::uint64_t moved_after[] = {scene.bare->read_samples(),           scene.bare->written_samples(),
                                         scene.floor_client->read_samples(),   scene.floor_client->written_samples(),
                                         scene.work->blocks_processed(),       scene.work->samples_decoded(),
                                         scene.chain_client->read_samples(),   scene.chain_client->written_samples(),
                                         scene.chain_work->blocks_processed(), scene.chain_work->samples_decoded()};
    for (int i = 0; i < server_count; ++i)
        server_share[i] = 100.0 * (cpu_seconds(servers_of[i]) - server_before[i]) / wall;
    // Every client's server also plays a tone: what the tone-only server spent is
    // taken off each.
    const double tone_only = server_share[server_count - 1];
    for (int i = 0; i < 3; ++i) figures.server[i] = std::max(0.0, server_share[i] - tone_only);
    const auto moved = [&](int k, double per_second) {
        return static_cast<double>(moved_after[k] - moved_before[k]) / per_second / wall;
    };
    const auto rate_of = [&](const char* name) {
        const auto it = own_rates.find(name);
        return it == own_rates.end() ? ThreadRate{} : it->second;
    };
    // A bare client's figures: its thread, its server's share, the samples of both
    // channels (48 kHz) it read and wrote from `first` on, then the blocks processed
    // and the samples decoded on it (none for the bare one).
    const auto client = [&](const char* thread, int server, int first, bool works) {
        return BareFigures{rate_of(thread),
                           std::max(0.0, server_share[server] - tone_only),
                           moved(first, 96000),
                           moved(first + 1, 96000),
                           works ? moved(first + 2, 1) : 0,
                           works ? moved(first + 3, 48000) : 0};
    };
    figures.bare = client("bare-pulse", 3, 0, false);
    figures.floor_client = client("floor-pulse", 4, 2, true);
    figures.chain_client = client("chain-pulse", 5, 6, true);
    if (!both_hear(10s, "at the end of the stretch")) return std::nullopt;
    figures.floor = measure_floor(seconds, std::min(seconds, 5));

    cr.call("set_mic_test", R"({"enabled":false})");
    ca.call("leave_voice");
    cb.call("leave_voice");
    return figures;
}

// Per thread name, the median over the calls of what `threads_of` answers for each
// (a thread missing from a call counts as idle there).
template <typename Get>
std::map<std::string, ThreadRate> median_threads(const std::vector<CallFigures>& calls, Get threads_of) {
    std::map<std::string, std::vector<ThreadRate>> by_name;
    for (const auto& c : calls)
        for (const auto& [name, rate] : threads_of(c)) by_name[name].push_back(rate);
    std::map<std::string, ThreadRate> out;
    for (const auto& [name, rates] : by_name) {
        std::vector<double> share, wake, pre;
        for (const auto& r : rates) {
            share.push_back(r.share);
            wake.push_back(r.wakes);
            pre.push_back(r.preempted);
        }
        share.resize(calls.size(), 0);
        wake.resize(calls.size(), 0);
        pre.resize(calls.size(), 0);
        out[name] = {median(share), median(wake), median(pre)};
    }
    return out;
}

// One client's threads beside those of the same end of the library's own call in the
// same stretch: the library's threads of each by name, the client's sound-server
// thread and the library call's test audio device (each end's capture, mixing,
// decode and playout), and their sums.
void print_beside_library(const char* label, const std::vector<CallFigures>& calls, int i) {
    const auto ours = median_threads(
        calls, [i](const CallFigures& c) -> const auto& { return c.threads[i]; });
    const auto theirs = median_threads(calls, [i](const CallFigures& c) { return c.library_threads[i]; });
    std::vector<std::string> names;
    for (const auto* m : {&ours, &theirs})
        for (const auto& [name, rate] : *m)
            if ((library_thread(name) || name == "oru-audio-pulse" || name.starts_with("TestAudioDevice")) &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    const auto rate_in = [](const std::map<std::string, ThreadRate>& m, const std::string& name) {
        const auto it = m.find(name);
        return it == m.end() ? ThreadRate{} : it->second;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
        return rate_in(ours, x).share + rate_in(theirs, x).share > rate_in(ours, y).share + rate_in(theirs, y).share;
    });
    std::printf("  %s beside the library's own call (its end %c, the same stretch, the program's settings):\n", label,
                i == 0 ? 'A' : 'B');
    std::printf("      %-18s %8s %8s %9s   %8s %8s %9s\n", "thread", "ours", "wakes/s", "preempt/s", "library",
                "wakes/s", "preempt/s");
    ThreadRate ours_sum, theirs_sum;
    for (const auto& name : names) {
        const ThreadRate o = rate_in(ours, name), t = rate_in(theirs, name);
        if (o.share < 0.05 && t.share < 0.05 && o.wakes < 5 && t.wakes < 5) continue;
        std::printf("      %-18s %6.2f %% %8.0f %9.0f   %6.2f %% %8.0f %9.0f\n", name.c_str(), o.share, o.wakes,
                    o.preempted, t.share, t.wakes, t.preempted);
        if (library_thread(name)) {
            ours_sum.share += o.share;
            ours_sum.wakes += o.wakes;
            ours_sum.preempted += o.preempted;
            theirs_sum.share += t.share;
            theirs_sum.wakes += t.wakes;
            theirs_sum.preempted += t.preempted;
        }
    }
    std::printf("      %-18s %6.2f %% %8.0f %9.0f   %6.2f %% %8.0f %9.0f\n", "= library threads", ours_sum.share,
                ours_sum.wakes, ours_sum.preempted, theirs_sum.share, theirs_sum.wakes, theirs_sum.preempted);
}

// Medians over the rounds of one variant, with each process's threads.
void print_variant(const char* title, const std::vector<CallFigures>& calls) {
    const auto med = [&](auto get) {
        std::vector<double> v;
        for (const auto& c : calls) v.push_back(get(c));
        return median(v);
    };
    std::printf("%s: medians of %zu calls, CPU as a share of one core\n", title, calls.size());
    std::printf("  %-30s %9s %16s %9s\n", "", "process", "sound server", "together");
    const char* labels[] = {"client A", "client B", "audio engine alone (mic test)"};
    for (int i = 0; i < 3; ++i) {
        const double own = med([i](const CallFigures& c) { return c.own[i]; });
        const double server = med([i](const CallFigures& c) { return c.server[i]; });
        const double both = med([i](const CallFigures& c) { return c.own[i] + c.server[i]; });
        std::printf("  %-30s %7.2f %% %14.2f %% %7.2f %%\n", labels[i], own, server, both);
    }
    const double encode = med([](const CallFigures& c) { return c.floor.encode; });
    const double decode = med([](const CallFigures& c) { return c.floor.decode; });
    const double module = med([](const CallFigures& c) { return c.floor.module; });
    std::printf(
        "  floor of one side of a call: Opus encode %.2f %% + decode %.2f %% (%u ms frames, complexity 10, "
        "%.0f kbit/s), processing module %.2f %%, together %.2f %%\n",
        encode, decode, voice::voice_packet_time_ms, static_cast<double>(calls.front().floor.bitrate) / 1000, module,
        encode + decode + module);
    const double encode_paced = med([](const CallFigures& c) { return c.floor.encode_paced; });
    const double decode_paced = med([](const CallFigures& c) { return c.floor.decode_paced; });
    const double module_paced = med([](const CallFigures& c) { return c.floor.module_paced; });
    std::printf(
        "  the same at a call's pace (a frame every %u ms, two blocks every 20 ms, asleep between): Opus encode "
        "%.2f %% + decode %.2f %%, processing module %.2f %%, together %.2f %%\n",
        voice::voice_packet_time_ms, encode_paced, decode_paced, module_paced,
        encode_paced + decode_paced + module_paced);
    // The bare clients, beside the engine's pulse thread of each client.
    const auto bare_line = [&](const char* label, BareFigures CallFigures::*which) {
        const auto get = [&](auto field) { return med([&](const CallFigures& c) { return field(c.*which); }); };
        const double share = get([](const BareFigures& f) { return f.thread.share; });
        const double server = get([](const BareFigures& f) { return f.server; });
        std::printf(
            "  %-44s %6.2f %% (%.0f wakes/s, %.0f preempted/s), its server %.2f %%, together %.2f %%; "
            "moved %.2f s read and %.2f s written a second",
            label, share, get([](const BareFigures& f) { return f.thread.wakes; }),
            get([](const BareFigures& f) { return f.thread.preempted; }), server, share + server,
            get([](const BareFigures& f) { return f.read; }), get([](const BareFigures& f) { return f.written; }));
        if (which != &CallFigures::bare)
            std::printf(", %.0f blocks processed and %.2f s decoded a second",
                        get([](const BareFigures& f) { return f.blocks; }),
                        get([](const BareFigures& f) { return f.decoded; }));
        std::printf("\n");
        return std::pair{share, server};
    };
    std::printf("  a PulseAudio client of the engine's shape (the same streams, attributes and timing reads):\n");
    const auto [bare, bare_server] = bare_line("bare, moving the audio and nothing else", &CallFigures::bare);
    const double floor_pulse = bare_line("the same with the module and the decode", &CallFigures::floor_client).first;
    const double chain_pulse =
        bare_line("the same with the processing chain and the decode", &CallFigures::chain_client).first;
    // Each client's threads beside what was measured of them in this run: the sound-
    // server thread against the bare clients, the library's threads with the encode
    // that runs on one of them, the server's share against the bare client's server.
    for (int i = 0; i < 2; ++i) {
        const auto thread = [&](auto pick) {
            return med([&](const CallFigures& c) {
                double sum = 0;
                for (const auto& [name, rate] : c.threads[i])
                    if (pick(name)) sum += rate.share;
                return sum;
            });
        };
        const double pulse = thread([](const std::string& n) { return n == "oru-audio-pulse"; });
        const double library = thread(library_thread);
        const double encoder = thread([](const std::string& n) { return n.starts_with("AudioEncoder"); });
        const double rest = thread([](const std::string& n) { return n != "oru-audio-pulse" && !library_thread(n); });
        const double server = med([i](const CallFigures& c) { return c.server[i]; });
        const double together = med([i](const CallFigures& c) { return c.own[i] + c.server[i]; });
        // The same end of the library's own call: its threads of the same names, and
        // its test audio device's.
        const auto library_own = [&](auto pick) {
            return med([&](const CallFigures& c) {
                double sum = 0;
                for (const auto& [name, rate] : c.library_threads[i])
                    if (pick(name)) sum += rate.share;
                return sum;
            });
        };
        const double library_reference = library_own(library_thread);
        const double library_encoder = library_own([](const std::string& n) { return n.starts_with("AudioEncoder"); });
        const double library_device =
            library_own([](const std::string& n) { return n.starts_with("TestAudioDevice"); });
        const double library_whole = med([i](const CallFigures& c) { return c.library_own[i]; });
        const double library_shape = med([i](const CallFigures& c) { return c.library_shape[i]; });
        std::printf("  %s by thread, beside its floor in this run (share of one core):\n", labels[i]);
        std::printf(
            "      sound-server thread  %6.2f %%  floor %.2f (a bare client's %.2f, the module and the decode on it "
            "%.2f); the chain's stages beyond the module %.2f; the rest %.2f\n",
            pulse, floor_pulse, bare, floor_pulse - bare, chain_pulse - floor_pulse, pulse - chain_pulse);
        std::printf(
            "      library threads      %6.2f %%  floor %.2f: the same threads in the library's own call (the encoder "
            "thread %.2f there, %.2f here; the Opus encode at a call's pace %.2f); above it %.2f\n",
            library, library_reference, library_encoder, encoder, encode_paced, library - library_reference);
        std::printf(
            "                                the library's own call's test audio device (capture, mixing, decode, "
            "playout) %.2f, of which our chain shaping the sound it sends %.2f; that end in all %.2f\n",
            library_device, library_shape, library_whole);
        std::printf("      other threads        %6.2f %%\n", rest);
        std::printf("      its sound server     %6.2f %%  floor %.2f (the bare client's server)\n", server,
                    bare_server);
        // What the library does on the client's sound-server thread (the capture into
        // its sender, the jitter buffer, mixing and playout beyond the plain decode) is
        // what its own call's device thread does, less the chain that shapes that
        // call's sound there and the decode already in the floor; its device's own
        // wake-ups stay in, so this leans high.
        const double library_audio = std::max(0.0, library_device - library_shape - decode_paced);
        std::printf(
            "      the library's audio path on the sound-server thread %.2f (its own call's device thread less our "
            "chain and the paced decode); the pulse thread's rest beyond it %.2f\n",
            library_audio, pulse - chain_pulse - library_audio);
        const double floor_all = floor_pulse + library_audio + library_reference + bare_server;
        std::printf(
            "      together             %6.2f %%  floor %.2f (the pulse thread's %.2f + the library's audio path "
            "%.2f + the library's own call's threads %.2f + the bare client's server %.2f); above it %.2f: the "
            "chain's stages %.2f, the pulse thread's rest %.2f, the library threads above the library's own %.2f, "
            "the sound server above the bare client's %.2f, other threads %.2f\n",
            together, floor_all, floor_pulse, library_audio, library_reference, bare_server, together - floor_all,
            chain_pulse - floor_pulse, pulse - chain_pulse - library_audio, library - library_reference,
            server - bare_server, rest);
    }
    for (int i = 0; i < 2; ++i) print_beside_library(labels[i], calls, i);
    for (int i = 0; i < 2; ++i) {
        const double heard = med([i](const CallFigures& c) { return c.library_hears[i].share(); });
        std::printf(
            "  the library's own call: %s heard the other's tone in %.1f %% of the blocks (%.1f %% carry it, at least "
            "%.1f %% must be heard)\n",
            i == 0 ? "A" : "B", heard * 100, 100.0 * 2 / 3, 75.0 * 2 / 3);
    }
    for (int i = 0; i < 3; ++i) {
        std::printf("  threads of %s:\n", labels[i]);
        struct Row {
            std::string name;
            double share, wakes, preempted;
        };
        std::vector<Row> rows;
        double library = 0, audio = 0, rest = 0, library_wakes = 0, audio_wakes = 0, rest_wakes = 0, wakes = 0;
        for (const auto& [name, rate] : median_threads(
                 calls, [i](const CallFigures& c) -> const auto& { return c.threads[i]; })) {
            const Row row{name, rate.share, rate.wakes, rate.preempted};
            if (library_thread(name)) {
                library += row.share;
                library_wakes += row.wakes;
            } else if (name.starts_with("oru-audio-")) {
                audio += row.share;
                audio_wakes += row.wakes;
            } else {
                rest += row.share;
                rest_wakes += row.wakes;
            }
            wakes += row.wakes;
            if (row.share >= 0.05 || row.wakes >= 5) rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.share > y.share; });
        std::printf("      %-18s %8s %10s %10s\n", "thread", "CPU", "wakes/s", "preempt/s");
        for (const auto& r : rows)
            std::printf("      %-18s %6.2f %% %10.0f %10.0f\n", r.name.c_str(), r.share, r.wakes, r.preempted);
        std::printf(
            "      = library threads %.2f %% (%.0f wakes/s), audio engine threads %.2f %% (%.0f/s), "
            "the rest %.2f %% (%.0f/s); %.0f wake-ups a second in all\n",
            library, library_wakes, audio, audio_wakes, rest, rest_wakes, wakes);
    }
}

// The settings the call runs with are the defaults (echo cancellation, suppression,
// gain control, the automatic gate): what a user's call costs. With `--before` (and
// `--after`), two oru-cli binaries take turns round by round, first one then the
// other, so both are measured under the same load.
int run(int seconds, int rounds, const std::optional<std::string>& before, const std::optional<std::string>& after) {
    Scene scene;
    scene.pulse_a = start_pulse();
    scene.pulse_b = start_pulse();
    scene.pulse_r = start_pulse();
    scene.pulse_t = start_pulse();  // plays a tone and serves no client
    scene.pulse_bare = start_pulse();
    scene.pulse_floor = start_pulse();
    scene.pulse_chain = start_pulse();
    if (!scene.pulse_a || !scene.pulse_b || !scene.pulse_r || !scene.pulse_t || !scene.pulse_bare ||
        !scene.pulse_floor || !scene.pulse_chain)
        return 1;

    // Not in test mode: the media server runs as it would for a user.
    scene.servers = std::make_unique<Servers>("oru-bench-call", Servers::Options{.test_mode = false});
    if (!scene.servers->ok()) {
        std::fprintf(stderr, "the media server did not start\n");
        return 1;
    }
    ct::HttpClient api(*scene.servers->chat);
    scene.a = ct::sign_up(api, "anna");
    scene.b = ct::sign_up(api, "berk");
    scene.r = ct::sign_up(api, "reference");
    scene.voice = make_hall(api, scene.b, scene.a).voice;
    if (!scene.pulse_a->start_tone(440, 0.5, 400ms, 200ms) || !scene.pulse_b->start_tone(660, 0.5, 400ms, 200ms) ||
        !scene.pulse_r->start_tone(440, 0.5, 400ms, 200ms) || !scene.pulse_t->start_tone(440, 0.5, 400ms, 200ms) ||
        !scene.pulse_bare->start_tone(440, 0.5, 400ms, 200ms) ||
        !scene.pulse_floor->start_tone(440, 0.5, 400ms, 200ms) ||
        !scene.pulse_chain->start_tone(440, 0.5, 400ms, 200ms))
        return 1;
    scene.work = std::make_unique<FloorWork>();
    scene.chain_work = std::make_unique<FloorWork>(true);
    scene.bare = std::make_unique<BarePulseClient>(scene.pulse_bare->server(), "bare-pulse");
    scene.floor_client =
        std::make_unique<BarePulseClient>(scene.pulse_floor->server(), "floor-pulse", scene.work.get());
    scene.chain_client =
        std::make_unique<BarePulseClient>(scene.pulse_chain->server(), "chain-pulse", scene.chain_work.get());
    if (!scene.work->ok() || !scene.chain_work->ok() || !scene.bare->ok() || !scene.floor_client->ok() ||
        !scene.chain_client->ok()) {
        std::fprintf(stderr, "the bare clients did not start\n");
        return 1;
    }

    struct Variant {
        std::string title, binary;
        std::vector<CallFigures> calls;
    };
    std::vector<Variant> variants;
    if (before) variants.push_back({fmt::format("before ({})", *before), *before, {}});
    variants.push_back(
        {after ? fmt::format("after ({})", *after) : std::string(before ? "after (this build)" : "this build"),
         after.value_or(""),
         {}});
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < variants.size(); ++k) {
            // Alternate which goes first, so neither always meets the other's leftovers.
            Variant& v = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
            auto call = measure_call(scene, v.binary, seconds);
            if (!call) {
                std::fprintf(stderr, "%s: round %d failed\n", v.title.c_str(), round + 1);
                return 1;
            }
            std::fprintf(stderr, "%s, round %d: A %.2f + %.2f %%, B %.2f + %.2f %%\n", v.title.c_str(), round + 1,
                         call->own[0], call->server[0], call->own[1], call->server[1]);
            v.calls.push_back(std::move(*call));
        }
    std::printf("voice call, %d s stretches, %d round(s)\n", seconds, rounds);
    for (const auto& v : variants) print_variant(v.title.c_str(), v.calls);
    std::printf("goal: at most 5 %% per client, its sound server's share included\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const oru::bench::Args args(argc, argv);
    return run(args.count("--seconds", 30), args.count("--rounds", 1), args.text("--before"), args.text("--after"));
}
