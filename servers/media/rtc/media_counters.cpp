/*
 * Sums the engine's per-stream records into named counters and hands them out as JSON. The reader
 * awaits each connection's report in turn and pools the records, so streams on different
 * connections add up under the same kind. The pure counting step then sorts outbound and inbound
 * records into two separate tables, skips other record types, and turns both into objects.
 */
#include "media_counters.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace oru::media_server {

namespace rs = model::rtc_stats;

namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Packets lost may be negative (duplicates counted): it never takes from the sum.
std::uint64_t not_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// Adds one stream to its kind's totals. Indexing starts a missing counter at zero, so these names
// appear even when nothing was counted.
void count_sent(Counts& c, const rs::OutboundRtpStats& out) {
    c["packets"] += out.sent.packets_sent;
    c["retransmitted"] += out.outbound.retransmitted_packets_sent;
    c["frames"] += out.outbound.frames_sent;
    c["keyFrames"] += out.outbound.key_frames_encoded;
    c["nacks"] += out.outbound.nack_count;
    c["plis"] += out.outbound.pli_count;
    c["firs"] += out.outbound.fir_count;
    // A picture is either passed on as its publisher encoded it (by the pre-encoded
    // pass-through, as the stats name it) or encoded here.
    if (out.rtp_stream.kind == "video") {
        const bool passed_on =
            out.outbound.encoder_implementation.find("pre-encoded pass-through") != std::string::npos;
        // The stream's whole frame total goes under one name: with 300 frames passed on and 120
        // encoded in another stream, "frames" is 420. A name no stream used is absent.
        c[passed_on ? "passedOnFrames" : "encodedFrames"] += out.outbound.frames_sent;
    }
}

void count_received(Counts& c, const rs::InboundRtpStats& in) {
    c["packets"] += in.received.packets_received;
    c["retransmitted"] += in.inbound.retransmitted_packets_received;
    // Clamped per stream before adding: losses of -3 and 5 give 5, not 2.
    c["lost"] += not_negative(in.received.packets_lost);
    c["frames"] += in.inbound.frames_decoded;
    c["keyFrames"] += in.inbound.key_frames_decoded;
    c["nacks"] += in.inbound.nack_count;
    c["plis"] += in.inbound.pli_count;
    c["firs"] += in.inbound.fir_count;
    if (in.rtp_stream.kind == "audio") {
        c["samples"] += in.inbound.total_samples_received;
        c["concealedSamples"] += in.inbound.concealed_samples;
        c["concealmentEvents"] += in.inbound.concealment_events;
    }
}

json::Value object_of(const std::map<std::string, Counts>& by_kind) {
    auto o = json::Value::object();
    for (const auto& [kind, counts] : by_kind) {
        auto k = json::Value::object();
        for (const auto& [name, n] : counts) k.insert(name, json::Value::u64(n));
        o.insert(kind, std::move(k));
    }
    return o;
}

}  // namespace

json::Value media_counters_of(const std::vector<rs::RtcStats>& records) {
    std::map<std::string, Counts> sent, received;
    for (const auto& record : records) {
        // A kind's entry is made only by a record of it; with none, "sent" is an empty object.
        if (const auto* out = std::get_if<rs::OutboundRtpStats>(&record))
            count_sent(sent[out->rtp_stream.kind], *out);
        else if (const auto* in = std::get_if<rs::InboundRtpStats>(&record))
            count_received(received[in->rtp_stream.kind], *in);
    }
    auto o = json::Value::object();
    o.insert("sent", object_of(sent));
    o.insert("received", object_of(received));
    return o;
}

// Taken by value so the connections live in the coroutine across its suspensions, even when the
// caller passes a temporary.
boost::asio::awaitable<json::Value> read_media_counters(std::vector<webrtc_binding::PeerConnection> connections) {
    std::vector<rs::RtcStats> all;
    for (const auto& connection : connections) {
        auto report = co_await connection.get_stats();
        if (!report) continue;
        for (auto& r : *report) all.push_back(std::move(r));
    }
    co_return media_counters_of(all);
}

}  // namespace oru::media_server
