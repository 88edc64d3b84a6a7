#include "room_bounds.hpp"

#include "oru/room/proto/codec.hpp"

namespace oru::media_server {

namespace proto = room::proto;

namespace {

// A list grows by doubling as it is read, and the reader counts what it reserved: at
// most twice the elements it holds.
template <class T>
std::size_t list_bytes(const std::vector<T>& list) {
    return 2 * list.size() * sizeof(T);
}

std::size_t layers_bytes(const std::vector<proto::VideoLayer>& layers) { return list_bytes(layers); }

std::size_t track_bytes(const proto::TrackInfo& t) {
    std::size_t bytes = layers_bytes(t.layers) + list_bytes(t.codecs) + list_bytes(t.audio_features) +
                        list_bytes(t.packet_trailer_features);
    for (const auto& codec : t.codecs) bytes += layers_bytes(codec.layers);
    return bytes;
}

}  // namespace

RecordWeight record_weight(const proto::ParticipantInfo& info) {
    RecordWeight weight;
    // Its key and length in the list it is sent in, and its body.
    weight.wire = 6 + proto::encoded_len(info);
    // Its own entry in that list, then its lists and the nodes of its attributes.
    weight.lists = 2 * sizeof(proto::ParticipantInfo) + list_bytes(info.tracks) + list_bytes(info.data_tracks) +
                   list_bytes(info.kind_details) + list_bytes(info.capabilities) +
                   info.attributes.size() * (2 * sizeof(std::string) + 4 * sizeof(void*));
    if (info.permission) weight.lists += list_bytes(info.permission->can_publish_sources);
    for (const auto& t : info.tracks) weight.lists += track_bytes(t);
    return weight;
}

}  // namespace oru::media_server
