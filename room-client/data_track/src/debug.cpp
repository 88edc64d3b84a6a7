/*
 * Turns the data-track identifiers, records and manager inputs into one-line debug text. The two
 * input overloads at the end visit the variant and build the text from the inside out: they pick a
 * form by the held type, which calls the smaller overloads for sids, handles, options, encodings
 * and track infos. Nothing is stored or changed here; the mutable state read is a track's shared
 * sid and whether a reply slot is closed. The encoding and error names come from tables indexed by
 * enum value, so those tables and the enums have to change together.
 */
#include "oru/room/data_track/local.hpp"
#include "oru/room/data_track/remote_input.hpp"

#include <span>
#include <type_traits>

namespace oru::room::data_track {

// The manager and its peers tell the inputs apart by position.
using Inputs = decltype(RemoteDataTrackInput::value);
// Three positions are pinned: 2, 4 and 7. An alternative inserted ahead of one of them shifts its
// index and stops the build, while one appended after Shutdown, as SubscribeCancelled is at index
// 8, leaves them alone.
static_assert(std::is_same_v<std::variant_alternative_t<2, Inputs>, SfuPublicationUpdates>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Inputs>, SetPipelineOptions>);
static_assert(std::is_same_v<std::variant_alternative_t<7, Inputs>, remote_input::Shutdown>);

namespace {

// `key` and `value` are callables that turn one key and one mapped value into text. Entries come
// in the map's own iteration order, which for the std::map fields passed here is sorted by key, so
// equal maps print alike. An empty map gives "{}".
template <class Map, class Key, class Value>
std::string map_form(const Map& map, Key key, Value value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += key(k) + ": " + value(v);
    }
    return out + "}";
}

// The `record` overloads give only the inner part, "Name { ... }"; the caller adds the outer
// "Name( ... )" of the variant.
std::string record(std::string_view inner_name, const SubscribeRequest& r, DebugIntegers integers) {
    // The slot itself has no printable value, so its state stands in for it. It is read at the
    // moment of printing: the same request can print false first and true once its subscriber has
    // given up.
    const std::string sender = r.result_tx.is_closed() ? "true" : "false";
    return std::string(inner_name) + " { sid: " + debug(r.sid) + ", options: " + debug(r.options, integers) +
           ", result_tx: Sender { receiver_gone: " + sender + " } }";
}
// The integer format is unnamed because a sid is text; the parameter stays so that the overloads
// are all called the same way.
std::string record(std::string_view inner_name, const UnsubscribeRequest& r, DebugIntegers) {
    return std::string(inner_name) + " { sid: " + debug(r.sid) + " }";
}
std::string record(std::string_view inner_name, const SetPipelineOptions& r, DebugIntegers integers) {
    return std::string(inner_name) + " { sid: " + debug(r.sid) + ", options: " + debug(r.options, integers) + " }";
}
// A mapping of handle 7 to DTR_1 prints as SfuSubscriberHandles { mapping: {Handle(7):
// DataTrackSid("DTR_1")} }.
std::string record(std::string_view inner_name, const SfuSubscriberHandles& r, DebugIntegers integers) {
    return std::string(inner_name) + " { mapping: " +
           map_form(
               r.mapping, [&](Handle h) { return debug(h, integers); },
               [](const DataTrackSid& sid) { return debug(sid); }) +
           " }";
}
std::string record(std::string_view inner_name, const SfuPublicationUpdates& r, DebugIntegers integers) {
    // A publisher with no tracks still gets its entry, with "[]" as the value, so an update that
    // empties a publisher's list can be told from one that doesn't name the publisher.
    auto list = [&](const std::vector<DataTrackInfo>& infos) {
        std::string out = "[";
        for (std::size_t i = 0; i < infos.size(); ++i) {
            if (i) out += ", ";
            out += debug(infos[i], integers);
        }
        return out + "]";
    };
    return std::string(inner_name) + " { updates: " +
           map_form(
               r.updates, [](const std::string& identity) { return proto::debug_quoted(identity); }, list) +
           " }";
}

}  // namespace

std::string debug(const DataTrackSid& sid) { return "DataTrackSid(" + proto::debug_quoted(sid.text) + ")"; }

std::string debug(Handle handle, DebugIntegers integers) {
    return "Handle(" + proto::debug_integer(handle.value, integers) + ")";
}

std::string debug(const DataTrackSubscribeOptions& options, DebugIntegers integers) {
    return "DataTrackSubscribeOptions { buffer_size: " + proto::debug_integer(options.buffer_size, integers) + " }";
}

std::string debug(const RemoteDataTrackPipelineOptions& options, DebugIntegers integers) {
    return "RemoteDataTrackPipelineOptions { max_partial_frames: " +
           proto::debug_integer(options.max_partial_frames, integers) + " }";
}

namespace {
// Indexed by the enum's numeric value, so the order must follow FrameEncodingKind and
// SchemaEncodingKind: cdr is 2 and gives "Cdr". `custom` has no entry, so a new kind placed before
// it needs a name here at the same position.
constexpr const char* kFrameNames[] = {"Other", "Ros1", "Cdr", "Protobuf", "Flatbuffer", "Cbor", "Msgpack", "Json"};
constexpr const char* kSchemaNames[] = {"Other",   "Protobuf", "Flatbuffer", "Ros1Msg",
                                        "Ros2Msg", "Ros2Idl",  "OmgIdl",     "JsonSchema"};
}  // namespace

std::string debug(const FrameEncoding& encoding) {
    // Has to come before the lookup: custom is 8, one past the last index of the eight-entry
    // table.
    if (encoding.kind == FrameEncodingKind::custom) return "Custom(" + proto::debug_quoted(encoding.custom) + ")";
    return kFrameNames[static_cast<int>(encoding.kind)];
}

std::string debug(const SchemaEncoding& encoding) {
    if (encoding.kind == SchemaEncodingKind::custom) return "Custom(" + proto::debug_quoted(encoding.custom) + ")";
    return kSchemaNames[static_cast<int>(encoding.kind)];
}

namespace {
// A null schema is a valid state, a track without one, and prints as "None".
std::string schema_form(const std::shared_ptr<const DataTrackSchemaId>& schema) {
    if (!schema) return "None";
    return "Some(DataTrackSchemaId { name: " + proto::debug_quoted(schema->name) +
           ", encoding: " + debug(schema->encoding) + " })";
}
std::string frame_encoding_form(const std::optional<FrameEncoding>& encoding) {
    return encoding ? "Some(" + debug(*encoding) + ")" : "None";
}
}  // namespace

std::string debug(const DataTrackInfo& info, DebugIntegers integers) {
    const std::string schema = schema_form(info.schema);
    const std::string frame = frame_encoding_form(info.frame_encoding);
    // The sid is copied out under its cell's shared lock, so a track republished since this info
    // was made prints its new sid.
    return "DataTrackInfo { sid: " + debug(info.sid.get()) + ", pub_handle: " + debug(info.pub_handle, integers) +
           ", name: " + proto::debug_quoted(info.name) + ", uses_e2ee: " + (info.uses_e2ee ? "true" : "false") +
           ", schema: " + schema + ", frame_encoding: " + frame + " }";
}

namespace {

// Both tables follow the order of PublishError::Kind and InvalidSchemaReason, here with an entry
// for each enumerator.
constexpr const char* kPublishErrorNames[] = {"NotAllowed",   "DuplicateName", "InvalidName",   "Timeout",
                                              "LimitReached", "Disconnected",  "InvalidSchema", "Internal"};
constexpr const char* kSchemaReasonNames[] = {"MissingFrameEncoding", "MissingSchemaId", "Incompatible"};

// Only two kinds carry a detail: invalid_schema with missing_schema_id gives
// InvalidSchema(MissingSchemaId), and internal gives its quoted message. For the rest, `reason`
// and `message` mean nothing and are left out.
std::string publish_error_form(const PublishError& error) {
    const std::string name = kPublishErrorNames[static_cast<int>(error.kind)];
    if (error.kind == PublishError::Kind::invalid_schema)
        return name + "(" + kSchemaReasonNames[static_cast<int>(error.reason)] + ")";
    if (error.kind == PublishError::Kind::internal) return name + "(" + proto::debug_quoted(error.message) + ")";
    return name;
}

// A template because the reply type differs between inputs; the text matches the one in the
// SubscribeRequest record.
template <class T>
std::string sender_form(const base::OneshotSender<T>& sender) {
    return std::string("Sender { receiver_gone: ") + (sender.is_closed() ? "true" : "false") + " }";
}

// Each input prints as its variant wrapping the record of the same name.
std::string wrapped(std::string_view name, std::string_view fields) {
    return std::string(name) + "(" + std::string(name) + " { " + std::string(fields) + " })";
}

}  // namespace

// Takes no integer format, so the nested handles and infos print with the default, decimal.
std::string debug(const LocalDataTrackInput& input) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, local_input::PublishRequest>) {
                const auto& o = v.options;
                return wrapped("PublishRequest", "options: DataTrackOptions { name: " + proto::debug_quoted(o.name) +
                                                     ", schema: " + schema_form(o.schema) +
                                                     ", frame_encoding: " + frame_encoding_form(o.frame_encoding) +
                                                     " }, result_tx: " + sender_form(v.result_tx));
            } else if constexpr (std::is_same_v<T, local_input::PublishCancelled>) {
                return wrapped("PublishCancelled", "handle: " + debug(v.handle));
            } else if constexpr (std::is_same_v<T, local_input::QueryPublished>) {
                return wrapped("QueryPublished", "result_tx: " + sender_form(v.result_tx));
            } else if constexpr (std::is_same_v<T, local_input::UnpublishRequest>) {
                return wrapped("UnpublishRequest", "handle: " + debug(v.handle));
            } else if constexpr (std::is_same_v<T, SfuPublishResponse>) {
                // Index 0 is the track info, by the order of the variant in SfuPublishResponse. If
                // that order changed, std::get would throw here.
                const std::string result = v.result.index() == 0
                                               ? "Ok(" + debug(std::get<DataTrackInfo>(v.result)) + ")"
                                               : "Err(" + publish_error_form(std::get<PublishError>(v.result)) + ")";
                return wrapped("SfuPublishResponse", "handle: " + debug(v.handle) + ", result: " + result);
            } else if constexpr (std::is_same_v<T, SfuUnpublishResponse>) {
                return wrapped("SfuUnpublishResponse", "handle: " + debug(v.handle));
            } else if constexpr (std::is_same_v<T, local_input::RepublishTracks>) {
                return "RepublishTracks";
            } else {
                // Checked only for a type that no branch above took, so a new input without its
                // own branch fails to compile instead of printing as "Shutdown".
                static_assert(std::is_same_v<T, local_input::Shutdown>);
                return "Shutdown";
            }
        },
        input);
}

// Passes `integers` down to the records, so handles and sizes nested inside an input follow the
// caller's choice.
std::string debug(const RemoteDataTrackInput& input, DebugIntegers integers) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, SubscribeRequest>) {
                return "SubscribeRequest(" + record("SubscribeRequest", v, integers) + ")";
            } else if constexpr (std::is_same_v<T, UnsubscribeRequest>) {
                return "UnsubscribeRequest(" + record("UnsubscribeRequest", v, integers) + ")";
            } else if constexpr (std::is_same_v<T, SfuPublicationUpdates>) {
                return "SfuPublicationUpdates(" + record("SfuPublicationUpdates", v, integers) + ")";
            } else if constexpr (std::is_same_v<T, SfuSubscriberHandles>) {
                return "SfuSubscriberHandles(" + record("SfuSubscriberHandles", v, integers) + ")";
            } else if constexpr (std::is_same_v<T, SetPipelineOptions>) {
                return "SetPipelineOptions(" + record("SetPipelineOptions", v, integers) + ")";
            } else if constexpr (std::is_same_v<T, remote_input::PacketReceived>) {
                // The payload goes straight into the parentheses, with no inner record around it;
                // the span views the packet's bytes without copying them.
                return "PacketReceived(" + proto::debug_byte_string(std::span<const std::uint8_t>(v.bytes)) + ")";
            } else if constexpr (std::is_same_v<T, remote_input::ResendSubscriptionUpdates>) {
                return "ResendSubscriptionUpdates";
            } else if constexpr (std::is_same_v<T, remote_input::Shutdown>) {
                return "Shutdown";
            } else {
                static_assert(std::is_same_v<T, remote_input::SubscribeCancelled>);
                // Written out here because `record` has no overload for this type; the shape is
                // the same as UnsubscribeRequest's.
                return "SubscribeCancelled(SubscribeCancelled { sid: " + debug(v.sid) + " })";
            }
        },
        input.value);
}

}  // namespace oru::room::data_track
