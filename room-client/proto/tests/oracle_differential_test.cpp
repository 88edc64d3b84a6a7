// Differential test against libprotobuf's code generated from room.proto: random
// records of every type, written by libprotobuf, read by our codec, written again by
// our codec and read back by libprotobuf must be the same record field for field; and
// what we write reads back in our codec as the same value and the same bytes.

#include "test_util.hpp"

#include "oru/room/proto/records.hpp"
#include "room.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <random>

namespace oru::room::proto {
namespace {

namespace pb = google::protobuf;

// Holds our codec against libprotobuf on random records. RandomMessage fills any generated message
// through descriptors and reflection, so it needs no code per record type, and its private helpers
// draw the values from one generator. The template below sends each message through libprotobuf,
// our decoder, our encoder and libprotobuf again, compares the two ends, and then checks that our
// own bytes read back unchanged. The X lists supply the record types, and each type's name doubles
// as its name in the schema. A last test goes the other way, starting from a record built with our
// types.
class RandomMessage {
public:
    // The same seed gives the same message with the same standard library, so a failing round can
    // be run again by its number.
    explicit RandomMessage(std::uint32_t seed) : rng_(seed) {}

    // Handles oneofs first and plain fields after. Setting a oneof member clears the others, so
    // each oneof is given at most one member instead of having its fields visited in turn.
    void fill(pb::Message& m, int depth) {
        const auto* d = m.GetDescriptor();
        const auto* refl = m.GetReflection();
        for (int i = 0; i < d->oneof_decl_count(); ++i) {
            const auto* oneof = d->oneof_decl(i);
            // Synthetic oneofs stand for single optional fields, which the second loop treats as
            // plain ones. A real oneof stays unset one time in three.
            if (oneof->is_synthetic() || pick(3) == 0) continue;
            set_field(m, oneof->field(static_cast<int>(pick(oneof->field_count()))), depth);
        }
        for (int i = 0; i < d->field_count(); ++i) {
            const auto* f = d->field(i);
            // Members of real oneofs were dealt with above; setting them here would replace the
            // member already picked. A proto3 optional field has no real oneof and goes on.
            if (f->real_containing_oneof()) continue;
            if (f->is_repeated()) {
                // pick(1) can only be 0, so lists are empty from max_depth on; above that they get
                // 0 to 3 elements.
                const auto n = pick(depth >= max_depth ? 1 : 4);
                for (std::uint32_t k = 0; k < n; ++k) add_element(m, f, depth);
                continue;
            }
            if (pick(3) == 0) continue;  // left at its default or absent
            // Stops plain message fields from nesting deeper. A message picked as a oneof member
            // is not held back by this check and is filled one level further down.
            if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth >= max_depth) continue;
            set_field(m, f, depth);
        }
        (void)refl;
    }

private:
    static constexpr int max_depth = 4;

    // Draws from 0 to n - 1. The caller must pass at least 1, because n is unsigned and 0 - 1
    // would wrap to the largest value.
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

    // Mixes sizes on purpose: a uniform 64-bit draw alone would almost always give long varints
    // and hardly ever a zero, the value that plain fields leave out.
    std::uint64_t number() {
        switch (pick(5)) {
            case 0: return 0;
            case 1: return pick(200);
            case 2: return std::uniform_int_distribution<std::uint64_t>()(rng_);
            // Gives -1 to -1000 as unsigned bits. A draw of 0 becomes 2^64 - 1, which takes all
            // ten bytes of a varint.
            case 3: return static_cast<std::uint64_t>(-static_cast<std::int64_t>(pick(1000)) - 1);
            default: return pick(1u << 20);
        }
    }

    // Joins whole pieces, so a multi-byte character is never split and the result is valid UTF-8,
    // as a proto3 string has to be. Zero pieces give the empty string.
    std::string text() {
        static constexpr const char* pieces[] = {"a",  "PA_", "TR_x", "é", "ü", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                 "\"", "\\",  "\n",   " ", "0"};
        std::string s;
        const auto n = pick(6);
        for (std::uint32_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
        return s;
    }

    // Any byte value may occur here, so these strings are often not UTF-8 and show that bytes
    // fields are not checked as text.
    std::string bytes() {
        std::string s;
        const auto n = pick(6);
        for (std::uint32_t i = 0; i < n; ++i) s += static_cast<char>(pick(256));
        return s;
    }

    // Finite values only: a NaN does not equal itself and would fail the comparisons even after a
    // perfect round trip.
    float real() {
        static constexpr float values[] = {0.0f, 0.5f, 1.0f, -3.25f, 1e-7f, 3.4e38f, 123.456f};
        return values[pick(std::size(values))];
    }

    // One draw in four ignores the enum's own values, since proto3 keeps unknown numbers and both
    // codecs have to carry them through. The cast keeps the low 32 bits.
    int enum_number(const pb::FieldDescriptor* f) {
        if (pick(4) == 0) return static_cast<int>(number());  // outside the set, maybe negative
        const auto* e = f->enum_type();
        // Picks by position and then asks for the number, because an enum's numbers may have gaps.
        return e->value(static_cast<int>(pick(e->value_count())))->number();
    }

    // Sets one singular field. For a message it calls fill again, which makes the two functions
    // recursive.
    void set_field(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
        const auto* r = m.GetReflection();
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(number())); break;
            case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(number())); break;
            case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(number())); break;
            case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, number()); break;
            case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, pick(2) == 1); break;
            case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, real()); break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, real()); break;
            // SetEnumValue takes a plain int and so accepts numbers without a name, which a setter
            // based on enum descriptors could not express.
            case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_number(f)); break;
            case pb::FieldDescriptor::CPPTYPE_STRING:
                // Strings and bytes share one C++ type in reflection, so the declared type has to
                // decide whether arbitrary bytes are allowed.
                r->SetString(&m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
                break;
            // MutableMessage marks the field as present even if fill then leaves everything inside
            // at its default, so empty nested records are covered too.
            case pb::FieldDescriptor::CPPTYPE_MESSAGE: fill(*r->MutableMessage(&m, f), depth + 1); break;
        }
    }

    // Appends one element to a repeated field, with cases only for the element kinds the schema
    // uses.
    void add_element(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
        const auto* r = m.GetReflection();
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(number())); break;
            case pb::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_number(f)); break;
            case pb::FieldDescriptor::CPPTYPE_STRING:
                r->AddString(&m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
                break;
            // Map entries arrive here as messages with a key and a value field, so two entries can
            // get the same key.
            case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
                if (depth >= max_depth && !f->is_map()) return;
                fill(*r->AddMessage(&m, f), depth + 1);
                break;
            }
            // A new kind of list in the schema fails the test here instead of going untested.
            default: FAIL() << "no repeated field of this kind in room.proto: " << f->full_name();
        }
    }

    std::mt19937 rng_;
};

template <class R>
void differential(std::string_view full_name, int rounds) {
    // Looks the type up by name among the generated types; a misspelt or renamed record gives null
    // and ends this call at the assertion.
    const auto* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
    ASSERT_NE(desc, nullptr) << full_name;
    // The factory keeps the prototype, while each message from New() belongs to the caller, hence
    // the unique_ptr below.
    const auto* prototype = pb::MessageFactory::generated_factory()->GetPrototype(desc);
    for (int round = 0; round < rounds; ++round) {
        std::unique_ptr<pb::Message> random(prototype->New());
        // The seed depends only on the round and the length of the name, so every run tests the
        // same records.
        RandomMessage(static_cast<std::uint32_t>(round * 7919 + full_name.size())).fill(*random, 0);
        // Parsed once by libprotobuf itself, so that map entries with one key are one.
        std::unique_ptr<pb::Message> original(prototype->New());
        ASSERT_TRUE(original->ParseFromString(random->SerializeAsString()));
        const std::string theirs = original->SerializeAsString();

        // libprotobuf writes into a std::string, while our decoder takes unsigned bytes; the span
        // only views them.
        const auto ours = decode<R>(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
        ASSERT_TRUE(ours) << full_name << " round " << round << ": " << ours.error().text() << "\n"
                          << original->DebugString();
        const Bytes mine = encode(*ours);

        std::unique_ptr<pb::Message> back(prototype->New());
        ASSERT_TRUE(back->ParseFromArray(mine.data(), static_cast<int>(mine.size()))) << full_name;
        std::string diff;
        pb::util::MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        // Compares fields and not bytes, because two valid encodings may order fields and map
        // entries differently. The report has to be attached before Compare runs.
        EXPECT_TRUE(differ.Compare(*original, *back)) << full_name << " round " << round << ":\n"
                                                      << diff << "\noriginal:\n"
                                                      << original->DebugString();

        // Second trip, on our own bytes: the value must be equal and the encoding must already be
        // in its final form after one pass.
        const auto again = decode<R>(mine);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, *ours) << full_name;
        EXPECT_EQ(encode(*again), mine) << full_name;
    }
}

TEST(OracleDifferential, EveryRecordAgainstLibprotobuf) {
    constexpr int rounds = 200;
// Update is declared inside another message in the schema, so its full name needs the outer one;
// for the rest the C++ name is the schema name.
#define X(R)                                                                                                         \
    differential<R>(std::is_same_v<R, Update> ? "oru.room.wire.UpdateDataSubscription.Update" : "oru.room.wire." #R, \
                    rounds);
    // The lists expand to one differential call per record, so a record added to them is tested
    // without a change here.
    ORU_ROOM_DATA_RECORDS(X)
    ORU_ROOM_SIGNAL_RECORDS(X)
#undef X
}

// libprotobuf writes plain fields in field-number order; what it writes for a whole
// join answer must read in our codec into the same record as our own bytes do.
TEST(OracleDifferential, ParsesOurEnvelopeBytes) {
    SignalResponse response;
    // The index picks the member and emplace returns a reference to it, so the fields below are
    // filled in place.
    auto& join = response.message.emplace<signal_response::Join>();
    // The negative tick count checks that sign extension agrees on both sides.
    join.room = Room{.sid = "RM_1", .name = "r", .turn_password = "p", .version = TimedVersion{.ticks = -1}};
    join.participant = ParticipantInfo{.sid = "PA_1", .kind = 7, .attributes = {{"a", "b"}}, .capabilities = {1, 2}};
    join.ice_servers = {IceServer{.urls = {"turn:h"}, .username = "u", .credential = "c"}};
    join.ping_timeout = 15;
    const Bytes ours = encode(response);
    oru::room::wire::SignalResponse theirs;
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    // Read through the generated accessors, so a field written under a wrong number shows up here
    // and not only in our own round trip.
    EXPECT_EQ(theirs.join().room().version().ticks(), -1);
    EXPECT_EQ(theirs.join().participant().kind(), 7);
    EXPECT_EQ(theirs.join().participant().capabilities_size(), 2);
    EXPECT_EQ(theirs.join().ice_servers(0).credential(), "c");
    const std::string reencoded = theirs.SerializeAsString();
    const auto back =
        decode<SignalResponse>(std::span(reinterpret_cast<const std::uint8_t*>(reencoded.data()), reencoded.size()));
    ASSERT_TRUE(back);
    // The whole record is compared, so a field lost on either leg fails even if it has no check of
    // its own above.
    EXPECT_EQ(*back, response);
}

}  // namespace
}  // namespace oru::room::proto
