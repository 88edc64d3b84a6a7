#include <gtest/gtest.h>

#include "oru/codec/shell/shell.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/desktop/command_args.hpp"

using namespace oru::desktop;
using oru::json::Value;

namespace {

InvokeMessage call_with(std::string command, std::string_view args_json) {
    return InvokeMessage{std::move(command), *Value::parse(args_json)};
}

// The detail after the argument error's prefix, or "ok".
template <class R>
std::string outcome(const R& r) {
    return r ? std::string("ok") : r.error();
}

TEST(CommandArgs, ErrorNamesKeyCommandAndDetail) {
    auto call = call_with("send_message", R"({"content":null})");
    EXPECT_EQ(command_arg_id({"send_message", "channelId", call}).error(),
              "invalid args `channelId` for command `send_message`: command send_message missing required key "
              "channelId");
    EXPECT_EQ(command_arg_string({"send_message", "content", call}).error(),
              "invalid args `content` for command `send_message`: invalid type: null, expected a string");
    // A key differing only in case is missing.
    auto wrong_case = call_with("mark_read", R"({"channelID":"5"})");
    EXPECT_FALSE(command_arg_id({"mark_read", "channelId", wrong_case}));
}

TEST(CommandArgs, RawBodyFailsEvenOptionalArguments) {
    InvokeMessage raw{"ban_member", RawBody{"bytes", {}}};
    const std::string detail =
        "invalid args `reason` for command `ban_member`: command ban_member expected a value for key reason but the "
        "IPC call used a bytes payload";
    EXPECT_EQ(command_arg_optional_string({"ban_member", "reason", raw}).error(), detail);
}

TEST(CommandArgs, NonObjectPayloadMissesRequiredAndLeavesOptionalAbsent) {
    for (const char* payload : {"[1,2]", "null"}) {
        auto call = call_with("c", payload);
        EXPECT_NE(command_arg_string({"c", "name", call}).error().find("missing required key name"), std::string::npos);
        auto opt = command_arg_optional_u32({"c", "limit", call});
        ASSERT_TRUE(opt);
        EXPECT_FALSE(*opt);
    }
}

TEST(CommandArgs, OptionalNullIsAbsentButWrongKindFails) {
    auto call = call_with("c", R"({"a":null,"b":"x","e":"","f":false})");
    EXPECT_EQ(*command_arg_optional_u32({"c", "a", call}), std::nullopt);
    EXPECT_EQ(command_arg_optional_u32({"c", "b", call}).error(),
              "invalid args `b` for command `c`: invalid type: string \"x\", expected u32");
    // Empty text and false are values, not absence.
    EXPECT_EQ(*command_arg_optional_string({"c", "e", call}), std::optional<std::string>(""));
    EXPECT_EQ(*command_arg_optional_bool({"c", "f", call}), std::optional<bool>(false));
}

TEST(CommandArgs, Ids) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> id;
        const char* detail;
    };
    const Case cases[] = {
        {R"("+7")", 7, nullptr},
        {R"("007")", 7, nullptr},
        {R"("18446744073709551615")", 18446744073709551615ull, nullptr},
        {R"("18446744073709551616")", std::nullopt,
         "invalid value: string \"18446744073709551616\", expected an unsigned 64-bit integer as a decimal string"},
        {R"("")", std::nullopt, "invalid value: string \"\", expected an unsigned 64-bit integer as a decimal string"},
        {R"("+")", std::nullopt, nullptr},
        {R"("-")", std::nullopt, nullptr},
        {R"("-7")", std::nullopt, nullptr},
        {R"(" 7")", std::nullopt, nullptr},
        {R"("7 ")", std::nullopt, nullptr},
        {R"("++7")", std::nullopt, nullptr},
        {R"("7.0")", std::nullopt, nullptr},
        {"7", std::nullopt, "invalid type: integer `7`, expected an unsigned 64-bit integer as a decimal string"},
    };
    for (const auto& c : cases) {
        auto v = read_id_arg(*Value::parse(c.json));
        if (c.id) {
            ASSERT_TRUE(v) << c.json;
            EXPECT_EQ(v->value, *c.id);
        } else {
            ASSERT_FALSE(v) << c.json;
            if (c.detail) {
                EXPECT_EQ(v.error(), c.detail);
            }
        }
    }
}

TEST(CommandArgs, Numbers) {
    struct Case {
        const char* json;
        const char* u32;  // "ok" or the detail
        const char* u8;
    };
    const Case cases[] = {
        {"30", "ok", "ok"},
        {"255", "ok", "ok"},
        {"256", "ok", "invalid value: integer `256`, expected u8"},
        {"4294967295", "ok", "invalid value: integer `4294967295`, expected u8"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u8"},
        {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u8"},
        {"30.0", "invalid type: floating point `30.0`, expected u32",
         "invalid type: floating point `30.0`, expected u8"},
        {"3e1", "invalid type: floating point `30.0`, expected u32",
         "invalid type: floating point `30.0`, expected u8"},
        {"true", "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u8"},
    };
    for (const auto& c : cases) {
        const Value v = *Value::parse(c.json);
        EXPECT_EQ(outcome(read_u32_arg(v)), c.u32) << c.json;
        EXPECT_EQ(outcome(read_u8_arg(v)), c.u8) << c.json;
    }
    EXPECT_EQ(*read_f32_arg(*Value::parse("1")), 1.0f);
    EXPECT_EQ(*read_f32_arg(*Value::parse("0.35")), 0.35f);
    EXPECT_EQ(read_f32_arg(*Value::parse("\"1\"")).error(), "invalid type: string \"1\", expected f32");
    EXPECT_EQ(read_bool_arg(*Value::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
}

TEST(CommandArgs, ListsFailOnTheirFirstBadElement) {
    auto call = call_with("open_dm", R"({"ids":["1","x","y"],"text":"1","none":[]})");
    EXPECT_EQ(command_arg_recipient_ids({"open_dm", "ids", call}).error(),
              "invalid args `ids` for command `open_dm`: invalid value: string \"x\", expected an unsigned 64-bit "
              "integer as a decimal string");
    EXPECT_EQ(command_arg_recipient_ids({"open_dm", "text", call}).error(),
              "invalid args `text` for command `open_dm`: invalid type: string \"1\", expected a sequence");
    EXPECT_TRUE(command_arg_recipient_ids({"open_dm", "none", call})->empty());
}

TEST(CommandArgs, AnyValueIsHandedOnUnchanged) {
    auto call = call_with("set_overlay_roster", R"({"people":null})");
    auto people = command_arg_overlay_people({"set_overlay_roster", "people", call});
    ASSERT_TRUE(people);
    EXPECT_TRUE(people->is_null());
}

// A call as oru-cli and the scheme's JSON bodies deliver it: parsed from text, where
// a key can come twice.
InvokeMessage call_from_text(std::string command, std::string_view args_json) {
    InvokeMessage call{std::move(command)};
    set_text_arguments(call, *oru::json::Content::parse(args_json));
    return call;
}

TEST(CommandArgs, ARecordFieldGivenTwiceInTheTextIsRefused) {
    struct Case {
        const char* args;
        const char* outcome;  // the detail after the argument prefix, or "ok"
    };
    const Case cases[] = {
        {R"({"settings":{"inputGain":1,"inputGain":2}})", "duplicate field `inputGain`"},
        // Inside a nested record, and in the array form's nested record.
        {R"({"settings":{"gate":{"mode":"manual","thresholdDb":-40,"thresholdDb":-30}}})",
         "duplicate field `thresholdDb`"},
        // Members with other names are ignored, repeated or not.
        {R"({"settings":{"other":1,"other":2,"inputGain":0.5}})", "ok"},
        // The argument given twice: its last copy counts, as in the value tree.
        {R"({"settings":{"inputGain":1,"inputGain":2},"settings":{"inputGain":3}})", "ok"},
        {R"({"settings":{"inputGain":3},"settings":{"inputGain":1,"inputGain":2}})", "duplicate field `inputGain`"},
        // A repeat in another argument is that argument's concern.
        {R"({"settings":{"inputGain":0.5},"camera":{"size":1,"size":2}})", "ok"},
    };
    for (const auto& c : cases) {
        auto call = call_from_text("set_audio_settings", c.args);
        auto read = command_arg_record<oru::model::AudioSettings>({"set_audio_settings", "settings", call});
        const std::string prefix = "invalid args `settings` for command `set_audio_settings`: ";
        EXPECT_EQ(outcome(read), c.outcome == std::string_view("ok") ? "ok" : prefix + c.outcome) << c.args;
    }
    // What is read does not depend on the repeat of an ignored key.
    auto read = command_arg_record<oru::model::AudioSettings>(
        {"set_audio_settings", "settings", call_from_text("set_audio_settings", cases[3].args)});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->input_gain, 3.0F);
    // An optional record: absent and null are still none; a repeat is refused.
    auto camera = call_from_text("set_viewer_camera", R"({"camera":{"corner":"topLeft","size":0.3,"size":0.2}})");
    EXPECT_EQ(outcome(command_arg_optional_record<oru::model::ViewerCamera>({"set_viewer_camera", "camera", camera})),
              "invalid args `camera` for command `set_viewer_camera`: duplicate field `size`");
    auto none = call_from_text("set_viewer_camera", R"({"camera":null,"userId":"1"})");
    EXPECT_EQ(*command_arg_optional_record<oru::model::ViewerCamera>({"set_viewer_camera", "camera", none}),
              std::nullopt);
}

TEST(CommandArgs, TextWithoutRepeatsReadsAsTheValueTreeDoes) {
    const char* args =
        R"({"n":7,"settings":{"inputDevice":"dev","gate":{"mode":"manual","thresholdDb":-40},"inputGain":2}})";
    auto from_text = call_from_text("set_audio_settings", args);
    auto from_tree = call_with("set_audio_settings", args);
    EXPECT_TRUE(from_text.as_written.empty());
    EXPECT_EQ(std::get<Value>(from_text.payload), std::get<Value>(from_tree.payload));
    auto a = command_arg_record<oru::model::AudioSettings>({"set_audio_settings", "settings", from_text});
    auto b = command_arg_record<oru::model::AudioSettings>({"set_audio_settings", "settings", from_tree});
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->input_device, std::optional<std::string>("dev"));
}

TEST(CommandArgs, Enums) {
    struct Case {
        const EnumNames* names;
        const char* json;
        const char* result;  // the index as text, or the detail
    };
    const Case cases[] = {
        {&enum_names::guild_category, R"("Gaming")", "8"},
        {&enum_names::guild_category, R"("unknown")", "8"},
        {&enum_names::share_content, R"("Motion")", "unknown variant `Motion`, expected `motion` or `detail`"},
        {&enum_names::camera_layer, R"("unknown")",
         "unknown variant `unknown`, expected one of `low`, `medium`, `high`"},
        {&enum_names::share_resolution_cap, R"("4k")",
         "unknown variant `4k`, expected one of `auto`, `720p`, `1080p`, `1440p`, `2160p`, `source`"},
        {&enum_names::share_content, R"({"detail":null})", "1"},
        {&enum_names::share_content, R"({"motion":1})", "invalid type: integer `1`, expected unit"},
        {&enum_names::share_content, R"({})", "invalid value: map, expected map with a single key"},
        {&enum_names::share_content, R"({"motion":null,"detail":null})",
         "invalid value: map, expected map with a single key"},
        {&enum_names::report_status, "2", "invalid type: integer `2`, expected string or map"},
        {&enum_names::sound_effect, "null", "invalid type: null, expected string or map"},
        {&enum_names::linked_id_provider, R"("other")", "1"},
    };
    for (const auto& c : cases) {
        auto v = read_enum_arg(*Value::parse(c.json), *c.names);
        EXPECT_EQ(v ? std::to_string(*v) : v.error(), c.result) << c.json;
    }
    auto absent = call_with("guild_reports", R"({"status":null})");
    EXPECT_EQ(*command_arg_optional_enum({"guild_reports", "status", absent}, enum_names::report_status), std::nullopt);
}

TEST(CommandArgs, HeaderValues) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"a%20b", "a b"},
        {"%C3%A9", "\xC3\xA9"},
        {"a+b", "a+b"},
        {"%41%4a", "AJ"},
        {"a%", std::nullopt},
        {"a%4", std::nullopt},
        {"%4G", std::nullopt},
        {"%-1", std::nullopt},
        {"%+1", std::nullopt},
        {"%%41", std::nullopt},
        {"%FF", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_header(c.in), c.out) << c.in;
}

}  // namespace
