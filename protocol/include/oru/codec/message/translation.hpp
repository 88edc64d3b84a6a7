#pragma once

// Translations and the translation settings; written back to the front end with the
// keys that are none left out.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/translation.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::Translation)
ORU_JSON_DECLARE_RECORD(oru::model::TranslationSettings)
ORU_JSON_DECLARE_RECORD(oru::model::Transcript)
ORU_JSON_DECLARE_RECORD(oru::model::TranscriptPending)
// The inner transcript is left out while there is none.
ORU_JSON_DECLARE_RECORD(oru::model::AttachmentTranscriptStatus)
ORU_JSON_DECLARE_RECORD(oru::model::TranscriptUpdate)

// A transcript answer is untagged: read as a transcript when it is one, else as a
// pending notice; when it is neither, "data did not match any variant of untagged
// enum TranscriptAnswer". Each shape must be a JSON object.
template <>
struct oru::json::Codec<oru::model::TranscriptAnswer> {
    using T = oru::model::TranscriptAnswer;
    ORU_JSON_CODEC_FUNCTIONS
};

namespace oru::codec {

// The reply of a transcript request, from its whole text.
[[nodiscard]] json::Result<model::TranscriptAnswer> transcript_answer_from_json(std::string_view text);

}  // namespace oru::codec
