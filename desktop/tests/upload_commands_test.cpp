// The upload commands: headers read in their order, the raw body handed to the
// client's upload, and the refusals of a payload or header that does not fit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/desktop/commands.hpp"

namespace fs = std::filesystem;
namespace cc = oru::client_core;
namespace m = oru::model;
using namespace oru::desktop;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture that runs one command at a time against a real client whose upload step is replaced by a
// recorder. No thread runs the io_context in the background: the test thread drives it itself, in
// run() and in TearDown(), so nothing in the client advances between those calls.
class UploadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so it is cleared both here and in TearDown().
        dir_ = fs::temp_directory_path() / ("oru-upload-commands-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        auto config = cc::client_config_in("Oru", dir_, std::make_shared<cc::MemoryCredentialStore>());
        cc::ClientHooks hooks;
        // Stands in for the REST upload: keeps what would have been sent.
        hooks.upload_file = [this](cc::RestHandle, const cc::UploadRequest& r, cc::UploadBody&,
                                   oru::base::WatchReceiver<bool>, oru::base::WatchReceiver<bool>)
            -> boost::asio::awaitable<std::expected<m::Attachment, m::ClientError>> {
            sent_.push_back(r);
            // The address is taken from the request itself and not from the copy just stored in
            // sent_, whose bytes may live elsewhere. TheBodyIsHandedOnWithoutACopy depends on
            // this.
            sent_buffers_.push_back(r.data.data());
            // The answer is built from the request, with a fixed id of 77, so a test can predict
            // it: the body "PNGDATA" comes back with a size of 7.
            m::Attachment a;
            a.id = m::Snowflake{77};
            a.filename = r.file_name;
            a.content_type = r.content_type;
            a.size_bytes = r.data.size();
            co_return a;
        };
        client_ = *cc::Client::create(std::move(config), io_.get_executor(), std::move(hooks));
        m::User user;
        user.username = "ada";
        // Signs the client in. Without a session an upload is refused, as
        // SignedOutUploadsAnswerNotSignedIn shows.
        client_->begin_session("http://127.0.0.1:9", "token", user);
    }
    // Ended as the program ends it: what the client still writes is written before
    // the folder goes.
    void TearDown() override {
        auto ended = boost::asio::co_spawn(client_->executor(), client_->shutdown(), boost::asio::use_future);
        // An io_context that has run out of work stays stopped, and running it again returns at
        // once until it is restarted.
        io_.restart();
        // The future is polled with a zero wait because this thread is also the one that runs the
        // shutdown: blocking on the future here would wait forever.
        while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io_.run_one_for(std::chrono::milliseconds(50));
        // Rethrows whatever shutdown() threw, so a failed shutdown fails the test.
        ended.get();
        client_.reset();
        fs::remove_all(dir_);
    }

    // Runs a command to its end and returns its answer. The payload's alternative decides how the
    // command is called: a JSON value stands for ordinary arguments, a RawBody for bytes with
    // headers.
    CommandResult run(std::string command, std::variant<oru::json::Value, RawBody> payload) {
        InvokeMessage call{std::move(command), std::move(payload)};
        CommandContext context{client_, nullptr, nullptr};
        auto done = boost::asio::co_spawn(client_->executor(), run_command(std::move(context), std::move(call)),
                                          boost::asio::use_future);
        // The session's own tasks keep the context busy: run until the answer is in.
        io_.restart();
        // Each round handles at most one piece of work or gives up after 50 ms, then looks at the
        // future again. A plain run() would return only once the whole context had nothing left to
        // do, not when this command has answered.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io_.run_one_for(std::chrono::milliseconds(50));
        return done.get();
    }
    // The bytes are moved at every step from here into the message. A copy at any of them would
    // give the body a new address and break the test that compares buffers.
    CommandResult raw(std::string command, std::string bytes, Headers headers) {
        return run(std::move(command), RawBody{std::move(bytes), std::move(headers)});
    }

    // Declared before client_ so that it is destroyed after it: the client holds this context's
    // executor.
    boost::asio::io_context io_;
    fs::path dir_;
    cc::ClientPtr client_;
    std::vector<cc::UploadRequest> sent_;
    std::vector<const char*> sent_buffers_;  // where each upload's bytes were when sent
};

// The file reaches the upload in the buffer the window read it into: no second
// copy lives while a large upload is sent.
TEST_F(UploadCommands, TheBodyIsHandedOnWithoutACopy) {
    struct Case {
        const char* command;
        Headers headers;
    };
    const Case cases[] = {
        {"upload_attachment", {{"x-channel-id", "42"}}},
        {"upload_voice",
         {{"x-channel-id", "42"},
          {"x-voice-duration-ms", "1000"},
          {"x-voice-waveform", "AAAA"},
          {"x-content-type", "audio/aac"}}},
    };
    for (const auto& c : cases) {
        // 1 MiB is far past the short strings that std::string keeps inside the object itself.
        // Moving a heap string hands over its buffer and the address stays, while moving a short
        // one copies the characters and the comparison would mean nothing.
        std::string bytes(1 << 20, 'x');
        // Read before the string is moved away. The pointer is only compared later, never
        // followed.
        const char* buffer = bytes.data();
        auto r = raw(c.command, std::move(bytes), c.headers);
        // The text after << is evaluated only when the assertion fails, so error() is not read
        // from a result that holds a value.
        ASSERT_TRUE(r) << c.command << ": " << r.error().json;
        ASSERT_FALSE(sent_buffers_.empty());
        EXPECT_EQ(sent_buffers_.back(), buffer) << c.command;
        EXPECT_EQ(sent_.back().data.size(), 1u << 20) << c.command;
    }
}

TEST_F(UploadCommands, AnAttachmentGoesUpWithItsHeadersAndAnswersTheAttachment) {
    // In the file name %C3%A9 is the two UTF-8 bytes of "é" and %20 is a space, so the command
    // must decode the header before it passes the name on.
    auto r = raw("upload_attachment", "PNGDATA",
                 {{"x-channel-id", "42"},
                  {"x-filename", "caf%C3%A9%20shot.png"},
                  {"x-content-type", "image/png"},
                  {"x-upload-id", "u-1"}});
    ASSERT_TRUE(r) << r.error().json;
    // Compared as whole text, which also fixes the order of the keys, the id written as a string,
    // and width and height present as null when the upload gave none.
    EXPECT_EQ(
        *r,
        R"({"id":"77","filename":"café shot.png","contentType":"image/png","sizeBytes":7,"width":null,"height":null})");
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].channel_id.value, 42u);
    EXPECT_EQ(sent_[0].data, "PNGDATA");
    EXPECT_EQ(sent_[0].upload_id, "u-1");
    // The plain command leaves the optional parts unset; they belong to upload_attachment_with and
    // upload_voice.
    EXPECT_FALSE(sent_[0].placeholder);
    EXPECT_FALSE(sent_[0].hd_of);
    EXPECT_FALSE(sent_[0].voice);
}

TEST_F(UploadCommands, HeaderDefaultsAndDecoding) {
    struct Case {
        Headers extra;
        const char* file_name;
        const char* content_type;
    };
    // Each row is added to a valid channel id. An absent, empty or unreadable header falls back to
    // its default and does not fail the upload. In the last row the cut-off escape "%4" stays as
    // text, and "X-Content-Type" shows that header names match whatever their case.
    const Case cases[] = {
        {{}, "file", "application/octet-stream"},
        {{{"x-filename", ""}, {"x-content-type", ""}}, "file", "application/octet-stream"},
        // Not visible ASCII: as if absent.
        {{{"x-filename", "na\xC3\xAFve"}, {"x-content-type", "text/plain\x01"}}, "file", "application/octet-stream"},
        // Bytes that are not UTF-8 become U+FFFD.
        {{{"x-filename", "a%FFb"}}, "a\uFFFDb", "application/octet-stream"},
        {{{"x-filename", "100%"}}, "100%", "application/octet-stream"},
        // A stray "%" stays and the escapes around it are still decoded.
        {{{"x-filename", "%C3%A9t%C3%A9 100%.txt"}}, "\u00E9t\u00E9 100%.txt", "application/octet-stream"},
        {{{"x-filename", "a%4"}, {"X-Content-Type", "image/png"}}, "a%4", "image/png"},
    };
    for (const auto& c : cases) {
        Headers h{{"x-channel-id", "5"}};
        h.insert(h.end(), c.extra.begin(), c.extra.end());
        // Cleared for each row so that sent_[0] is this row's request.
        sent_.clear();
        // The body is empty on purpose: an upload of zero bytes is accepted.
        auto r = raw("upload_attachment", "", h);
        ASSERT_TRUE(r) << r.error().json;
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].file_name, c.file_name);
        EXPECT_EQ(sent_[0].content_type, c.content_type);
        EXPECT_EQ(sent_[0].upload_id, "");
    }
}

TEST_F(UploadCommands, UploadWithCarriesThePlaceholderAndTheHdOriginal) {
    // The placeholder travels on as the text it came in, while the id is parsed: a leading plus is
    // allowed, so "+9" becomes 9.
    auto r = raw("upload_attachment_with", "x", {{"x-channel-id", "5"}, {"x-placeholder", "AAEC"}, {"x-hd-of", "+9"}});
    ASSERT_TRUE(r) << r.error().json;
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].placeholder, "AAEC");
    ASSERT_TRUE(sent_[0].hd_of);
    EXPECT_EQ(sent_[0].hd_of->value, 9u);
    // An empty value counts as none.
    sent_.clear();
    ASSERT_TRUE(raw("upload_attachment_with", "x", {{"x-channel-id", "5"}, {"x-hd-of", ""}}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_FALSE(sent_[0].hd_of);
}

TEST_F(UploadCommands, AVoiceMessageIsNamedAndTypedByItsNormalizedContentType) {
    struct Case {
        const char* content_type;
        const char* file_name;
        const char* sent_type;
    };
    // The type is trimmed, lower-cased and cut at the semicolon: " Audio/MP4 ; codecs=mp4a"
    // becomes "audio/mp4". The file's ending follows from the result. "audio/x-m4a" shares the m4a
    // ending but is sent under its own name, not rewritten to "audio/mp4".
    const Case cases[] = {{" Audio/MP4 ; codecs=mp4a", "sesli-mesaj.m4a", "audio/mp4"},
                          {"audio/aac", "sesli-mesaj.aac", "audio/aac"},
                          {"audio/x-m4a", "sesli-mesaj.m4a", "audio/x-m4a"}};
    for (const auto& c : cases) {
        sent_.clear();
        auto r = raw("upload_voice", "AAAA",
                     {{"x-channel-id", "5"},
                      {"x-content-type", c.content_type},
                      {"x-upload-id", "v"},
                      {"x-voice-duration-ms", "+1500"},
                      {"x-voice-waveform", "AAEC"}});
        ASSERT_TRUE(r) << c.content_type << " " << r.error().json;
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].file_name, c.file_name);
        EXPECT_EQ(sent_[0].content_type, c.sent_type);
        ASSERT_TRUE(sent_[0].voice);
        EXPECT_EQ(sent_[0].voice->first, 1500u);
        EXPECT_EQ(sent_[0].voice->second, "AAEC");  // sent as given
    }
}

TEST_F(UploadCommands, RefusalsByCase) {
    const Headers voice_ok{{"x-channel-id", "5"},
                           {"x-content-type", "audio/mp4"},
                           {"x-voice-duration-ms", "1500"},
                           {"x-voice-waveform", "AAEC"}};
    // Builds the valid voice headers with one of them changed, so a refusal can only come from
    // that header. An empty value leaves the header out altogether; any other value is put at the
    // end of the list in place of the old one.
    auto voice_with = [&](std::string key, std::string value) {
        Headers h;
        for (const auto& [k, v] : voice_ok)
            if (k != key) h.emplace_back(k, v);
        if (!value.empty()) h.emplace_back(key, value);
        return h;
    };
    struct Case {
        const char* command;
        Headers headers;
        const char* says;
    };
    // 4294967296 is 2^32, one more than 32 unsigned bits hold, and must be refused rather than
    // wrap round to 0. A duration of "0" does parse, and is turned down later with a different
    // error, code 40000.
    const Case cases[] = {
        {"upload_attachment", {}, R"("code":10005,"message":"unexpected server response: upload: x-channel-id")"},
        {"upload_attachment", {{"x-channel-id", "12a"}}, "upload: x-channel-id"},
        {"upload_attachment", {{"x-channel-id", "-3"}}, "upload: x-channel-id"},
        // The high-definition id is read first: its failure hides the missing channel.
        {"upload_attachment_with", {{"x-hd-of", "nine"}}, "upload: x-hd-of"},
        {"upload_attachment_with", {{"x-channel-id", "5"}, {"x-placeholder", "!!"}}, "not a ThumbHash"},
        {"upload_voice", voice_with("x-voice-duration-ms", ""), "upload: x-voice-duration-ms"},
        {"upload_voice", voice_with("x-voice-duration-ms", "4294967296"), "upload: x-voice-duration-ms"},
        {"upload_voice", voice_with("x-voice-duration-ms", "1.5"), "upload: x-voice-duration-ms"},
        {"upload_voice", voice_with("x-voice-waveform", ""), "upload: x-voice-waveform"},
        {"upload_voice", voice_with("x-channel-id", ""), "upload: x-channel-id"},
        {"upload_voice", voice_with("x-voice-duration-ms", "0"), R"("code":40000)"},
        {"upload_voice", voice_with("x-content-type", "audio/ogg"), "a voice message must be audio/mp4"},
    };
    for (const auto& c : cases) {
        auto r = raw(c.command, "AAAA", c.headers);
        ASSERT_FALSE(r) << c.command << " " << *r;
        // Only a part of the error is looked for, so a row can name the header at fault, the code
        // or the message, whichever tells its case apart.
        EXPECT_NE(r.error().json.find(c.says), std::string::npos) << c.command << " " << r.error().json;
    }
    EXPECT_TRUE(sent_.empty());  // nothing refused went out
}

TEST_F(UploadCommands, JsonPayloadsAndRawBodiesGoWhereTheyBelong) {
    // An upload sent as JSON is refused by its body, and nothing is uploaded.
    for (const char* command : {"upload_attachment", "upload_attachment_with", "upload_voice"}) {
        // The payload even carries a channel id, yet the kind of payload is what decides the
        // refusal.
        auto r = run(command, *oru::json::Value::parse(R"({"channelId":"5"})"));
        ASSERT_FALSE(r) << command;
        EXPECT_NE(r.error().json.find("unexpected server response: upload: expected a raw body"), std::string::npos)
            << r.error().json;
    }
    // A command that reads JSON arguments refuses a raw body on its first argument.
    auto r = raw("cancel_upload", "x", {{"x-upload-id", "u"}});
    ASSERT_FALSE(r);
    // The error names the JSON key uploadId although an x-upload-id header was sent: headers do
    // not stand in for arguments.
    EXPECT_NE(r.error().json.find("expected a value for key uploadId but the IPC call used a bytes payload"),
              std::string::npos)
        << r.error().json;
    EXPECT_TRUE(sent_.empty());
}

TEST_F(UploadCommands, SignedOutUploadsAnswerNotSignedIn) {
    // The second client gets a folder inside dir_, apart from the first one's files but still
    // removed by TearDown().
    auto config = cc::client_config_in("Oru", dir_ / "out", std::make_shared<cc::MemoryCredentialStore>());
    // Replaces the fixture's client with one on which begin_session() is never called. The upload
    // below has a valid channel id, so the missing session is the only reason left to refuse it.
    client_ = *cc::Client::create(std::move(config), io_.get_executor());
    auto r = raw("upload_attachment", "x", {{"x-channel-id", "5"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().json.find("not signed in"), std::string::npos) << r.error().json;
}

}  // namespace
