/*
 * Carries frames between the application and the packet layer in both directions. Outgoing, a
 * frame is encrypted as a whole if the track uses encryption, checked against the size limit and
 * split by the Packetizer into packets that share one frame number and timestamp. Incoming, the
 * Depacketizer collects packets by frame number until the final one arrives, and the joined
 * payload is then decrypted. Both classes keep state from call to call, so each track needs its
 * own pipeline and must feed it packets or frames one after another.
 */
#include "oru/room/data_track/pipeline.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/random.hpp"

#include <fmt/format.h>

namespace oru::room::data_track {

namespace {

const std::shared_ptr<spdlog::logger>& pipeline_log() {
    static const auto log = base::logger("data_track::remote::pipeline");
    return log;
}
const std::shared_ptr<spdlog::logger>& depacketizer_log() {
    static const auto log = base::logger("data_track::remote::depacketizer");
    return log;
}

}  // namespace

// ---- Packetizer ------------------------------------------------------------------

Packetizer::Packetizer(Handle track_handle, std::uint32_t timestamp_base, std::size_t mtu, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(clock_()),
      base_(timestamp_base),
      last_timestamp_(timestamp_base),
      mtu_(mtu),
      handle_(track_handle) {}

std::expected<std::vector<Packet>, MtuTooShort> Packetizer::packetize(SharedBytes payload,
                                                                      const Extensions& extensions) {
    // 128 bits are needed because nanoseconds times 90000 would pass the 64-bit range after about
    // 57 hours.
    const auto elapsed =
        static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start_).count());
    // A 90 kHz clock, rounded to the nearest tick: 1 ms gives 90 ticks. The cast and the addition
    // below wrap at 32 bits by design of the field.
    const auto ticks = static_cast<std::uint32_t>((elapsed * 90000 + 500000000) / 1000000000);
    std::uint32_t timestamp = base_ + ticks;
    // Keeps timestamps from going backwards. The signed difference treats a wrap as progress: from
    // 0xFFFFFFF0 to 0x10 is +32, although the number is smaller.
    if (static_cast<std::int32_t>(timestamp - last_timestamp_) < 0) timestamp = last_timestamp_;
    last_timestamp_ = timestamp;

    const auto header_len = data_track_header_len(extensions);
    // At least one payload byte must fit in a packet. Leaving here uses up no frame or sequence
    // number.
    if (mtu_ <= header_len) return std::unexpected(MtuTooShort{});
    const std::uint16_t frame_number = next_frame_number_++;
    const auto room = mtu_ - header_len;
    // Rounds up: 2500 bytes with room for 1000 make three packets of 1000, 1000 and 500. An empty
    // payload gives no packets, though its frame number is spent.
    const auto count = (payload.size() + room - 1) / room;
    std::vector<Packet> packets;
    packets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Packet p;
        // A frame of two packets is start and final; inter appears from three upwards.
        p.header.marker = count == 1       ? FrameMarker::single
                          : i == 0         ? FrameMarker::start
                          : i + 1 == count ? FrameMarker::final_
                                           : FrameMarker::inter;
        p.header.track_handle = handle_;
        // Runs on across frames, so the receiver can find gaps within a frame by counting from its
        // start packet.
        p.header.sequence = next_sequence_++;
        p.header.frame_number = frame_number;
        p.header.timestamp = timestamp;
        p.header.extensions = extensions;
        const auto offset = i * room;
        p.payload = payload.slice(offset, std::min(room, payload.size() - offset));
        packets.push_back(std::move(p));
    }
    return packets;
}

// ---- Depacketizer ------------------------------------------------------------------

std::string DropReason::text() const {
    switch (kind) {
        case Kind::interrupted: return fmt::format("interrupted by new frame {}", interrupted_by);
        case Kind::unknown_frame: return "unknown frame";
        case Kind::buffer_full: return "buffer full";
        case Kind::incomplete: return fmt::format("incomplete ({}/{})", received, expected);
    }
    return {};
}

std::string FrameDrop::text() const { return fmt::format("Frame {} dropped: {}", frame_number, reason.text()); }

// Requires a non-empty order_. That list holds the frame numbers in order of their start packets
// and must match the keys of frames_, so both are changed together.
std::optional<FrameDrop> Depacketizer::drop_oldest(std::uint16_t by, bool report) {
    const auto oldest = order_.front();
    order_.pop_front();
    frames_.erase(oldest);
    if (!report) return std::nullopt;
    return FrameDrop{oldest, {DropReason::Kind::interrupted, by, 0, 0}};
}

// Takes one packet and may return a finished frame, a drop, both or neither. A drop can concern
// another frame than the packet's own, as when a new frame pushes out the oldest partial one.
DepacketizeResult Depacketizer::depacketize(Packet packet, std::size_t max_partial_frames) {
    DepacketizeResult out;
    const auto& h = packet.header;
    const auto frame_number = h.frame_number;
    switch (h.marker) {
        case FrameMarker::single:
            // A single-packet frame is not stored, yet it still pushes out the oldest partial
            // frame once the limit is reached; with a limit of 1, it replaces whatever was in
            // progress.
            if (!order_.empty() && order_.size() >= max_partial_frames) out.drop = drop_oldest(frame_number, true);
            out.frame = DepacketizedFrame{h.extensions, std::move(packet.payload)};
            return out;
        case FrameMarker::start: {
            bool first = true;
            // A loop, because the limit may have been lowered since the last packet. Only the
            // first eviction is reported. The empty test also ends it when the limit is 0.
            while (!order_.empty() && order_.size() >= max_partial_frames) {
                auto drop = drop_oldest(frame_number, first);
                if (first) out.drop = drop;
                first = false;
            }
            // The frame's extensions come from its start packet; those on later packets are not
            // read.
            PartialFrame partial{h.extensions, h.sequence, {}};
            partial.packets.emplace(h.sequence, std::move(packet.payload));
            auto [it, inserted] = frames_.insert_or_assign(frame_number, std::move(partial));
            (void)it;
            // A repeated start for a frame still held begins it afresh but keeps its place, so the
            // number is not listed twice.
            if (inserted) order_.push_back(frame_number);
            return out;
        }
        case FrameMarker::inter:
        case FrameMarker::final_: break;
    }
    auto it = frames_.find(frame_number);
    // The start packet was lost, came late, or its frame was already dropped; without a start
    // there is no sequence to count from.
    if (it == frames_.end()) {
        out.drop = FrameDrop{frame_number, {DropReason::Kind::unknown_frame, 0, 0, 0}};
        return out;
    }
    auto& partial = it->second;
    // Tested before the insert, so a frame holds at most kMaxPacketsPerFrame packets, the final
    // one included. This is the bound that data_track_max_frame_payload relies on.
    if (partial.packets.size() >= kMaxPacketsPerFrame) {
        frames_.erase(it);
        order_.remove(frame_number);
        out.drop = FrameDrop{frame_number, {DropReason::Kind::buffer_full, 0, 0, 0}};
        return out;
    }
    auto [slot, inserted] = partial.packets.insert_or_assign(h.sequence, std::move(packet.payload));
    (void)slot;
    if (!inserted)
        ORU_LOG_LIMITED(depacketizer_log(), spdlog::level::warn,
                        "Duplicate packet for sequence {} on frame {}, replacing with latest", h.sequence,
                        frame_number);
    if (h.marker == FrameMarker::inter) return out;

    // The final packet settles the frame at once; packets that arrive later are not waited for.
    // The contents are moved out first, since erasing the entry ends the life of partial.
    PartialFrame done = std::move(partial);
    frames_.erase(it);
    order_.remove(frame_number);
    const auto received = static_cast<std::uint16_t>(done.packets.size());
    const std::uint16_t end = h.sequence;
    std::size_t total = 0;
    for (const auto& [seq, bytes] : done.packets) total += bytes.size();
    std::vector<std::uint8_t> buffer;
    buffer.reserve(total);
    // Walks the sequence numbers from start to end in 16 bits, so the counter passes from 65535 to
    // 0. A frame from 65534 to 1 is four packets, and expected comes out as 1 - 65534 + 1, which
    // is 4 modulo 65536.
    for (std::uint16_t s = done.start_sequence;; ++s) {
        auto piece = done.packets.find(s);
        if (piece == done.packets.end()) {
            const auto expected = static_cast<std::uint16_t>(end - done.start_sequence + 1);
            out.drop = FrameDrop{frame_number, {DropReason::Kind::incomplete, 0, received, expected}};
            return out;
        }
        auto bytes = piece->second.span();
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        // Tested after the append and not in the loop header, so that the last piece is included.
        if (s == end) break;
    }
    out.frame = DepacketizedFrame{done.extensions, SharedBytes(std::move(buffer))};
    return out;
}

// The largest payload that the receiving side can still reassemble: the room in one packet times
// the packet limit, or 0 if the header alone fills the MTU.
std::size_t data_track_max_frame_payload(const Extensions& extensions, std::size_t mtu) {
    const auto header_len = data_track_header_len(extensions);
    return mtu <= header_len ? 0 : (mtu - header_len) * Depacketizer::kMaxPacketsPerFrame;
}

// ---- Pipelines ---------------------------------------------------------------------

std::string LocalPipelineError::text() const {
    switch (kind) {
        case Kind::mtu_too_short: return "MTU is too short to send frame";
        case Kind::frame_too_large: return "Frame is too large to send";
        case Kind::encryption: break;
    }
    return "Encryption failed: " + message;
}

LocalDataTrackPipeline::LocalDataTrackPipeline(const DataTrackInfo& info, std::shared_ptr<EncryptionProvider> provider)
    : encryption(info.uses_e2ee ? std::move(provider) : nullptr),
      packetizer(info.pub_handle, static_cast<std::uint32_t>(base::system_random()->next_u64())) {}

[[nodiscard]] std::expected<std::vector<Packet>, LocalPipelineError> data_track_local_pipeline(
    LocalDataTrackPipeline& pipeline, DataTrackFrame frame) {
    Extensions extensions;
    extensions.user_timestamp = frame.user_timestamp;
    auto payload = std::move(frame.payload);
    if (pipeline.encryption) {
        auto encrypted = pipeline.encryption->encrypt(std::move(payload));
        if (!encrypted)
            return std::unexpected(LocalPipelineError{LocalPipelineError::Kind::encryption, encrypted.error()});
        payload = std::move(encrypted->payload);
        extensions.e2ee = E2eeExt{encrypted->key_index, encrypted->iv};
    }
    // The push already refuses a frame too large for its track; what encryption adds can
    // still take one past the bound, and then nothing of it goes out.
    const auto mtu = pipeline.packetizer.mtu();
    // The MTU is tested first because the limit is 0 when no payload fits; such a frame would be
    // called too large, while packetize below reports the real cause.
    if (mtu > data_track_header_len(extensions) && payload.size() > data_track_max_frame_payload(extensions, mtu))
        return std::unexpected(LocalPipelineError{LocalPipelineError::Kind::frame_too_large, {}});
    auto packets = pipeline.packetizer.packetize(std::move(payload), extensions);
    if (!packets) return std::unexpected(LocalPipelineError{LocalPipelineError::Kind::mtu_too_short, {}});
    return std::move(*packets);
}

// Feeds one received packet in and returns a frame when one is complete. An empty result is the
// usual case in the middle of a frame and also stands for drops and failed decryption, which are
// only logged.
std::optional<DataTrackFrame> data_track_remote_pipeline(RemoteDataTrackPipeline& pipeline, Packet packet) {
    // Read anew for each packet, so a changed limit takes effect on a running track. Without
    // options, one partial frame is kept.
    const auto limit = pipeline.options ? pipeline.options->load(std::memory_order_relaxed) : 1;
    auto result = pipeline.depacketizer.depacketize(std::move(packet), limit);
    if (result.drop) pipeline_log()->debug("{}", result.drop->text());
    if (!result.frame) return std::nullopt;
    auto& frame = *result.frame;
    if (!pipeline.decryption) return DataTrackFrame{std::move(frame.payload), frame.extensions.user_timestamp};
    // With a provider set, a frame that lacks the key index and iv is discarded and not passed on
    // as plain data.
    if (!frame.extensions.e2ee) {
        ORU_LOG_LIMITED(pipeline_log(), spdlog::level::err, "Missing E2EE meta");
        return std::nullopt;
    }
    std::string identity = pipeline.publisher_identity ? *pipeline.publisher_identity : std::string();
    auto plain = pipeline.decryption->decrypt(
        {std::move(frame.payload), frame.extensions.e2ee->iv, frame.extensions.e2ee->key_index}, std::move(identity));
    if (!plain) {
        ORU_LOG_LIMITED(pipeline_log(), spdlog::level::err, "Decryption failed: {}", plain.error());
        return std::nullopt;
    }
    return DataTrackFrame{std::move(*plain), frame.extensions.user_timestamp};
}

}  // namespace oru::room::data_track
