/*
 * Synthesizes the sound effects from formulas as one channel of 48 kHz samples. sfx_render_effect
 * looks up a recipe by sound number, turns each note into a Tone with the generators of the chosen
 * set, adds the tones up at their offsets and sends the sum through finish, which adds reverb,
 * softens it and sets the peak. Sound 7 goes through alarm instead and skips all of that. No state
 * outlives a call: the noise comes from GaussianSource objects seeded anew where they are used, so
 * the same set and sound repeat the same samples.
 */
#include "oru/media_engine/audio/sfx.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

namespace oru::media_engine::audio {

namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

using Tone = std::vector<double>;

// Chooses generator and length in set_tone. Set 0 takes both from the note instead, and set 1
// ignores the class.
enum class ToneClass { Toggle, Share, Presence, Alert };

// Rises in a straight line to 1 over `a` seconds, then falls by a factor of e every `tau` seconds.
// With a = 0.004 and tau = 0.16, t = 0.002 gives 0.5 and t = 0.164 about 0.37.
double env(double t, double a, double tau) { return std::min(1.0, t / a) * std::exp(-std::max(t - a, 0.0) / tau); }

Tone epiano_tone(double w, std::size_t n) {
    Tone x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Phase modulation at the note's own pitch. Its depth falls from 1.2 towards 0.2, so the
        // attack is bright and the rest mellow; the second voice below, 0.3 % sharp, beats slowly
        // against the first.
        const double m = std::sin(w * t) * (std::exp(-t / 0.18) + 0.2);
        x[i] = std::sin(w * t + m) * env(t, 0.008, 0.45) +
               0.35 * std::sin(1.003 * w * t + 0.8 * m) * env(t, 0.008, 0.4) +
               0.05 * std::sin(14 * w * t) * env(t, 0.0008, 0.02);
    }
    return x;
}

Tone ping_tone(double w, std::size_t n) {
    Tone x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = std::sin(w * t) * env(t, 0.004, 0.16) + 0.1 * std::sin(5.4 * w * t) * env(t, 0.0005, 0.02) +
               0.12 * std::sin(2 * w * t) * env(t, 0.001, 0.08);
    }
    return x;
}

Tone fm_bell_tone(double w, std::size_t n) {
    Tone x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The depth falls from 1.3 towards 0.2. The modulator runs at 2.76 times the pitch, not a
        // whole multiple, so its sidebands miss the harmonic series and the tone rings like a
        // bell.
        const double index = 0.2 + 1.1 * std::exp(-t / 0.12);
        x[i] = std::sin(w * t + index * std::sin(2.76 * w * t)) * env(t, 0.006, 0.32) +
               0.25 * std::sin(2 * w * t) * env(t, 0.001, 0.12);
    }
    return x;
}

Tone glide_tone(double f, double ratio, std::size_t n) {
    Tone x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double freq = f * (1.0 + (ratio - 1.0) * std::min(1.0, t / 0.12));
        // Summing the frequency sample by sample, rather than taking freq * t, keeps the phase
        // continuous while the pitch moves. The callers here pass a ratio of 1.0, which holds the
        // pitch at f.
        phase += freq;
        const double phi = kTwoPi * phase / kRate;
        x[i] = std::sin(phi + 0.25 * std::exp(-t / 0.2) * std::sin(3.5 * phi)) * env(t, 0.045, 0.3) +
               0.12 * std::sin(2 * phi) * env(t, 0.04, 0.15);
    }
    return x;
}

Tone pluck_tone(double w, double d) {
    const auto n = static_cast<std::size_t>(d * kRate);
    // The decay follows the length, but is never shorter than 0.1 s: d = 0.7 gives about 0.233 s,
    // so the tone is down to some 5 % when it ends.
    const double tau = std::max(d / 3.0, 0.1);
    Tone x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double g = std::max(t - 0.006, 0.0);
        x[i] = std::min(1.0, t / 0.006) *
               (std::sin(w * t) * std::exp(-g / tau) + 0.08 * std::sin(2 * w * t) * std::exp(-2 * g / tau));
    }
    return x;
}

Tone click_noise(GaussianSource& source, std::size_t n) {
    Tone c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Drawn for every sample, even long after the burst has faded, so a call advances the
        // source by n numbers.
        const double z = source.next();
        c[i] = z * std::min(1.0, t / 0.0003) * std::exp(-std::max(t - 0.0003, 0.0) / 0.0025);
    }
    return c;
}

// Applies gain and tail fade itself, so its result must not go through scale_and_fade as well:
// both would be applied twice.
Tone wood_tone(double f, double gain) {
    constexpr std::size_t n = 16800;
    const double w = kTwoPi * f;
    Tone x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double a = std::min(1.0, t / 0.005);
        const double g = std::max(t - 0.005, 0.0);
        x[i] = a * (std::sin(w * t) * std::exp(-g / 0.12) + 0.18 * std::sin(3.93 * w * t) * std::exp(-g / 0.035) +
                    0.03 * std::sin(9.2 * w * t) * std::exp(-g / 0.012));
    }
    // The whole part of the frequency is the seed, so a pitch has the same click each time: D5,
    // 587.33 Hz, uses 587.
    GaussianSource source{static_cast<std::uint64_t>(f)};
    const Tone c = click_noise(source, n);
    for (std::size_t i = 0; i < n; ++i) {
        // A moving average over samples i - 3 to i + 2 dulls the click. At the ends fewer samples
        // are summed but the divisor stays 6: sample 0 gets (c[0] + c[1] + c[2]) / 6.
        const std::size_t lo = i >= 3 ? i - 3 : 0;
        const std::size_t hi = std::min(i + 3, n);
        double sum = 0.0;
        for (std::size_t k = lo; k < hi; ++k) sum += c[k];
        x[i] = (x[i] + 0.07 * (sum / 6.0)) * gain;
    }
    tail_fade(x);
    return x;
}

// Noise through a two-pole resonator whose centre moves from f0 towards f1 by equal ratios: from
// 500 to 2200 it passes about 1049 Hz halfway. `r` is the pole radius; at 1 or above the feedback
// would no longer die away.
Tone resonator_sweep(double f0, double f1, std::size_t n, double r, GaussianSource& source) {
    Tone y(n);
    double y1 = 0.0;
    double y2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double freq = f0 * std::pow(f1 / f0, static_cast<double>(i) / static_cast<double>(n));
        const double v = 2 * r * std::cos(kTwoPi * freq / kRate) * y1 - r * r * y2 + (1 - r) * source.next();
        y[i] = v;
        y2 = y1;
        y1 = v;
    }
    return y;
}

Tone whoosh(double f0, double f1) {
    constexpr std::size_t n = 17280;
    GaussianSource source{7};
    Tone y = resonator_sweep(f0, f1, n, 0.985, source);
    double peak = 0.0;
    for (double v : y) peak = std::max(peak, std::fabs(v));
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double s = std::sin(std::numbers::pi * std::min(1.0, t / 0.36));
        // Dividing by the peak first makes the level independent of the noise drawn: no sample
        // exceeds 0.06. The squared sine is 0 at both ends of the 0.36 s and 1 in the middle.
        y[i] = y[i] / (peak + 1e-9) * (s * s) * 0.06;
    }
    tail_fade(y);
    return y;
}

void scale_and_fade(Tone& t, double gain) {
    for (double& v : t) v *= gain;
    tail_fade(t);
}

// Set 2 uses glides and bells; values other than 1 and 2 fall to the plucks. Set 0 does not arrive
// here from sfx_render_effect, which sends it to klasik_note.
Tone set_tone(std::uint8_t set, ToneClass cls, double f, double gain) {
    if (set == 1) return wood_tone(f, gain);
    const double w = kTwoPi * f;
    Tone t;
    if (set == 2) {
        switch (cls) {
            case ToneClass::Toggle: t = glide_tone(f, 1.0, 21600); break;
            case ToneClass::Share: t = glide_tone(f, 1.0, 33600); break;
            case ToneClass::Presence: t = fm_bell_tone(w, 43200); break;
            case ToneClass::Alert: t = fm_bell_tone(w, 24000); break;
        }
    } else {
        switch (cls) {
            case ToneClass::Toggle: t = pluck_tone(w, 0.35); break;
            case ToneClass::Share: t = pluck_tone(w, 0.7); break;
            case ToneClass::Presence: t = pluck_tone(w, 0.9); break;
            case ToneClass::Alert: t = pluck_tone(w, 0.5); break;
        }
    }
    scale_and_fade(t, gain);
    return t;
}

struct Layer {
    double offset;
    Tone tone;
};

Tone mix_tones(const std::vector<Layer>& layers) {
    std::size_t length = 0;
    // Offsets are cut to whole samples exactly as in the loop below, which keeps out[at + i] in
    // range. A 1000-sample tone at 0.1 s starts at sample 4800 and needs a mix of 5800.
    for (const auto& l : layers) length = std::max(length, static_cast<std::size_t>(l.offset * kRate) + l.tone.size());
    Tone out(length, 0.0);
    for (const auto& l : layers) {
        const auto at = static_cast<std::size_t>(l.offset * kRate);
        for (std::size_t i = 0; i < l.tone.size(); ++i) out[at + i] += l.tone[i];
    }
    return out;
}

// One note of a recipe: the klasik generator with its length, and the note's gain.
enum class Gen { Epiano, Ping, FmBell, Glide, Wood };
struct Note {
    double offset;
    const char* name;
    double gain;
    Gen gen;
    // In samples, so 43200 is 0.9 s. Wood notes carry 0 because wood_tone has a fixed length.
    std::size_t length;
};

Tone klasik_note(const Note& n) {
    const double f = sfx_parse_note(n.name);
    const double w = kTwoPi * f;
    Tone t;
    switch (n.gen) {
        case Gen::Wood: return wood_tone(f, n.gain);
        case Gen::Epiano: t = epiano_tone(w, n.length); break;
        case Gen::Ping: t = ping_tone(w, n.length); break;
        case Gen::FmBell: t = fm_bell_tone(w, n.length); break;
        case Gen::Glide: t = glide_tone(f, 1.0, n.length); break;
    }
    scale_and_fade(t, n.gain);
    return t;
}

struct Recipe {
    ToneClass cls;
    std::vector<Note> notes;
    int whoosh = 0;  // 1 up, -1 down
    // The peak of the finished effect in decibels relative to full scale, applied at the end of
    // finish.
    double target_db;
};

// Sounds 0 and 1, 2 and 3, and 4 and 5 are pairs: the same notes in opposite order, each keeping
// its gain. Changing one alone breaks the mirror.
Recipe recipe(std::uint8_t sound) {
    switch (sound) {
        case 0:
            return {ToneClass::Presence,
                    {{0, "C4", 1, Gen::Epiano, 43200},
                     {0.07, "E4", 1, Gen::Epiano, 43200},
                     {0.14, "G4", 1, Gen::Epiano, 43200},
                     {0.21, "C5", 0.8, Gen::Epiano, 43200}},
                    0,
                    -9.5};
        case 1:
            return {ToneClass::Presence,
                    {{0, "C5", 0.8, Gen::Epiano, 43200},
                     {0.07, "G4", 1, Gen::Epiano, 43200},
                     {0.14, "E4", 1, Gen::Epiano, 43200},
                     {0.21, "C4", 1, Gen::Epiano, 43200}},
                    0,
                    -9.5};
        case 2:
            return {ToneClass::Presence,
                    {{0, "A4", 1, Gen::Epiano, 33600}, {0.08, "E5", 0.85, Gen::Epiano, 33600}},
                    0,
                    -11};
        case 3:
            return {ToneClass::Presence,
                    {{0, "E5", 0.85, Gen::Epiano, 33600}, {0.08, "A4", 1, Gen::Epiano, 33600}},
                    0,
                    -11};
        case 4: return {ToneClass::Toggle, {{0, "D5", 1, Gen::Wood, 0}, {0.075, "G4", 0.9, Gen::Wood, 0}}, 0, -10};
        case 5: return {ToneClass::Toggle, {{0, "G4", 0.9, Gen::Wood, 0}, {0.075, "D5", 1, Gen::Wood, 0}}, 0, -10};
        case 6:
            return {ToneClass::Alert, {{0, "A5", 1, Gen::Ping, 24000}, {0.06, "E6", 0.6, Gen::Ping, 24000}}, 0, -11};
        case 8:
            return {
                ToneClass::Share, {{0.1, "E4", 1, Gen::Glide, 33600}, {0.22, "B4", 0.8, Gen::Glide, 33600}}, 1, -13};
        case 9:
            return {
                ToneClass::Share, {{0.05, "B4", 0.8, Gen::Glide, 33600}, {0.17, "E4", 1, Gen::Glide, 33600}}, -1, -13};
        case 10:
            return {
                ToneClass::Share, {{0, "G#4", 0.9, Gen::Glide, 24000}, {0.1, "C#5", 0.7, Gen::Glide, 26400}}, 0, -14};
        case 11:
            return {
                ToneClass::Alert, {{0, "D6", 0.8, Gen::Ping, 24000}, {0.09, "A5", 0.7, Gen::FmBell, 38400}}, 0, -10.5};
        // Takes every number without a case, so an unknown sound still gives an effect.
        default:
            return {ToneClass::Alert,
                    {{0, "B5", 1, Gen::FmBell, 28800},
                     {0, "E5", 0.5, Gen::Ping, 24000},
                     {0.11, "E6", 0.8, Gen::FmBell, 43200}},
                    0,
                    -9};
    }
}

std::vector<float> finish(Tone x, double target_db) {
    // 0.35 s of silence for the echoes to ring out in. It also makes m at least 16800, so m - 1440
    // below cannot wrap around.
    x.resize(x.size() + 16800, 0.0);
    const std::size_t m = x.size();
    constexpr std::pair<std::size_t, double> combs[] = {{1557, 0.72}, {1617, 0.70}, {1491, 0.71}, {1422, 0.69}};
    Tone wet(m, 0.0);
    // Four feedback combs side by side. Each repeats its input every d samples, at g times the
    // level, then g squared and so on; 1557 samples are about 32 ms. A gain of 1 or more would
    // keep the echoes from dying.
    for (const auto& [d, g] : combs) {
        Tone c(m);
        for (std::size_t n = 0; n < m; ++n) c[n] = x[n] + (n >= d ? g * c[n - d] : 0.0);
        for (std::size_t n = 0; n < m; ++n) wet[n] += c[n];
    }
    for (double& v : wet) v *= 0.25;
    // Two all-pass filters in a row smear the separate repeats into a denser tail. The result
    // needs its own buffer, because wet[n - d] must still be the unfiltered value.
    for (std::size_t d : {std::size_t{225}, std::size_t{556}}) {
        Tone y(m);
        for (std::size_t n = 0; n < m; ++n) y[n] = -0.5 * wet[n] + (n >= d ? wet[n - d] + 0.5 * y[n - d] : 0.0);
        wet = std::move(y);
    }
    Tone out(m);
    for (std::size_t n = 0; n < m; ++n) out[n] = x[n] + 0.16 * wet[n];
    for (std::size_t i = 0; i < 1440 && i < m; ++i) out[m - 1440 + i] *= 1.0 - static_cast<double>(i) / 1439.0;
    // A one-pole low pass at 4.5 kHz, alpha about 0.445, run twice for a steeper slope.
    const double alpha = 1.0 - std::exp(-kTwoPi * 4500.0 / kRate);
    for (int pass = 0; pass < 2; ++pass) {
        double y = 0.0;
        for (double& v : out) {
            y = y + alpha * (v - y);
            v = y;
        }
    }
    // Measured last, since reverb, fade and filter all change the peak. A target of -14 gives a
    // peak of about 0.2; the 1e-12 avoids dividing by zero on silence.
    double peak = 0.0;
    for (double v : out) peak = std::max(peak, std::fabs(v));
    const double k = std::pow(10.0, target_db / 20.0) / (peak + 1e-12);
    std::vector<float> result(m);
    for (std::size_t n = 0; n < m; ++n) result[n] = static_cast<float>(out[n] * k);
    return result;
}

}  // namespace

// Box-Muller: two uniform numbers give two normal ones. The second is cached, so every other call
// only hands it out and leaves `state` alone.
double GaussianSource::next() {
    if (has_cached) {
        has_cached = false;
        return cached;
    }
    auto uniform = [this] {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z = z ^ (z >> 31);
        // The top 53 bits plus one, times 2^-53, lie above 0 and at most at 1, so log(u1) below
        // stays finite.
        return static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
    };
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = kTwoPi * u2;
    cached = r * std::sin(theta);
    has_cached = true;
    return r * std::cos(theta);
}

// Brings the last 384 samples (8 ms) down to exactly 0, so a tone cut off mid-wave does not click.
// Tones of 384 samples or fewer are left as they are.
void tail_fade(std::vector<double>& tone) {
    if (tone.size() <= 384) return;
    const std::size_t start = tone.size() - 384;
    for (std::size_t i = 0; i < 384; ++i) tone[start + i] *= 1.0 - static_cast<double>(i) / 383.0;
}

// Accepts a letter A to G, an optional # and one digit; anything else, E# and B# included, ends
// the process.
double sfx_parse_note(std::string_view name) {
    if (name.size() < 2 || name.size() > 3) std::abort();
    const bool sharp = name.size() == 3;
    if (sharp && name[1] != '#') std::abort();
    const char octave_char = name.back();
    if (octave_char < '0' || octave_char > '9') std::abort();
    int s = 0;
    switch (name[0]) {
        case 'A': s = sharp ? -47 : -48; break;
        case 'B':
            if (sharp) std::abort();
            s = -46;
            break;
        case 'C': s = sharp ? -56 : -57; break;
        case 'D': s = sharp ? -54 : -55; break;
        case 'E':
            if (sharp) std::abort();
            s = -53;
            break;
        case 'F': s = sharp ? -51 : -52; break;
        case 'G': s = sharp ? -49 : -50; break;
        default: std::abort();
    }
    const int octave = octave_char - '0';
    // `s` is the letter's distance from A4 in semitones, before the octave is added: A4 is -48 +
    // 48 = 0, so 440 Hz, and C4 is -57 + 48 = -9, about 261.63 Hz.
    return 440.0 * std::pow(2.0, static_cast<double>(s + 12 * octave) / 12.0);
}

std::vector<float> alarm() {
    std::vector<float> out(72000, 0.0F);
    const float two_pi = 6.28318530717958647692F;
    // A beep starts every 0.25 s and lasts 0.18 s, leaving 70 ms of silence. The last one ends at
    // sample 68640 of 72000.
    for (int k = 0; k < 6; ++k) {
        const float f = k % 2 == 0 ? 880.0F : 1174.66F;
        float theta = 0.0F;
        const std::size_t start = static_cast<std::size_t>(12000 * k);
        for (std::size_t i = 0; i < 8640; ++i) {
            // Wrapping keeps theta small, where a float is still precise. It is inaudible because
            // the harmonics below are whole multiples.
            theta = std::fmod(theta + two_pi * f / 48000.0F, two_pi);
            const float tau = static_cast<float>(i) / 48000.0F;
            // Odd harmonics approach a square wave. Their sum peaks near 0.93, so the division
            // brings it to about 1.
            const float w = (std::sin(theta) + std::sin(3.0F * theta) / 3.0F + std::sin(5.0F * theta) / 5.0F) / 0.92F;
            const float e = std::clamp(std::min({tau / 0.006F, 1.0F, (0.18F - tau) / 0.006F}), 0.0F, 1.0F);
            out[start + i] = w * e * 0.6F;
        }
    }
    return out;
}

std::vector<float> sfx_render_effect(std::uint8_t set, std::uint8_t sound) {
    // The alarm is the same in every set and keeps its own level, with no reverb.
    if (sound == 7) return alarm();
    const Recipe r = recipe(sound);
    std::vector<Layer> layers;
    if (r.whoosh > 0) layers.push_back({0.0, whoosh(500, 2200)});
    if (r.whoosh < 0) layers.push_back({0.0, whoosh(2200, 500)});
    for (const Note& n : r.notes) {
        if (set == 0) {
            layers.push_back({n.offset, klasik_note(n)});
        } else {
            layers.push_back({n.offset, set_tone(set, r.cls, sfx_parse_note(n.name), n.gain)});
        }
    }
    return finish(mix_tones(layers), r.target_db);
}

}  // namespace oru::media_engine::audio
