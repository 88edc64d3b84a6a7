// Paths, queries, argument checks and saving downloads.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "oru/base/atomic_file.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/requests.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace fs = std::filesystem;

// The expected strings fix the parameter order as limit, before, user, group, whatever order the
// fields were set in, and unset fields add nothing, not even a "?".
TEST(Requests, AuditLogQueryEncodesThePosition) {
    m::AuditLogQuery q;
    EXPECT_EQ(cc::build_audit_log_query(m::Snowflake{7}, q), "/v1/guilds/7/audit-log");
    // Left raw, the "&" and "=" would smuggle in a second user parameter and the "#" would cut the
    // query off as a fragment.
    q.before = "x&user=1#y";
    EXPECT_EQ(cc::build_audit_log_query(m::Snowflake{7}, q), "/v1/guilds/7/audit-log?before=x%26user%3D1%23y");
    q.limit = 50;
    q.user = m::Snowflake{9};
    q.group = m::AuditGroup::roles;
    EXPECT_EQ(cc::build_audit_log_query(m::Snowflake{7}, q),
              "/v1/guilds/7/audit-log?limit=50&before=x%26user%3D1%23y&user=9&group=roles");
}

TEST(Requests, EmojiChecks) {
    // A space becomes %20 rather than "+", while "~" is an unreserved character and stays as it
    // is.
    EXPECT_EQ(cc::emoji_name_query("party time~"), "name=party%20time~");
    EXPECT_TRUE(cc::reaction_emoji_path("👍"));
    EXPECT_TRUE(cc::reaction_emoji_path("blob:123"));
    // Refused are an empty string, plain ASCII text, two emoji parted by a space, and a control
    // character; each refusal must also carry a text that can be shown.
    for (const char* bad : {"", "a", "👍 👍", "x\x01", "smile"}) {
        auto r = cc::reaction_emoji_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(m::client_error_text(r.error()).size() > 0);
    }
}

TEST(Requests, MediaPathKinds) {
    struct Case {
        const char* path;
        std::optional<m::MediaKind> kind;
    } cases[] = {
        {"/v1/media/avatars/42/0123456789abcdef", m::MediaKind::avatars},
        {"/v1/media/member-avatars/1/42/0123456789abcdef", m::MediaKind::memberAvatars},
        {"/v1/media/member-avatars/42/0123456789abcdef", std::nullopt},
        {"/v1/media/avatars/42/0123456789ABCDEF", std::nullopt},
        {"/v1/media/avatars/42/0123456789abcdef/", std::nullopt},
        {"/v1/media/avatars/123456789012345678901/0123456789abcdef", std::nullopt},
        {"/v1/media/other/42/0123456789abcdef", std::nullopt},
    };
    // A member avatar needs two ids before the hash where a user avatar needs one. Uppercase hex,
    // a trailing slash and an unknown kind give no kind, nor does the 21-digit id, which cannot
    // fit in 64 bits.
    for (const auto& c : cases) EXPECT_EQ(cc::media_path_kind(c.path), c.kind) << c.path;
}

TEST(Requests, TicketErrors) {
    // Both errors come from field_error, so the field name is what tells them apart.
    EXPECT_TRUE(cc::is_ticket_error(cc::field_error("ticket", "expired: sign in again")));
    EXPECT_FALSE(cc::is_ticket_error(cc::field_error("code", "wrong")));
    EXPECT_FALSE(cc::is_ticket_error(m::ClientError::timeout()));
    // A status, when there is one, wins over the transport's text.
    EXPECT_EQ(cc::gateway_http_error_text(401, "x"), "HTTP 401");
    EXPECT_EQ(cc::gateway_http_error_text(std::nullopt, "reset"), "reset");
}

TEST(Downloads, SafeNames) {
    struct Case {
        std::string offered;
        std::string saved;
    } cases[] = {
        {"C:\\Users\\x\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"..", "file"},
        {"notes/..", "file"},
        {"x/", "file"},
        {"..\\..\\a.txt", "a.txt"},
        {std::string("a\0b\x1b[2J\nc.txt", 13), "a_b_[2J_c.txt"},
        {" . notes.txt . ", "notes.txt"},
        {"...", "file"},
        {"", "file"},
        {"Shortcut.LNK", "Shortcut.LNK.download"},
        {"desktop.ini", "desktop.ini.download"},
        {"con.txt", "_con.txt"},
        {"Com1.log", "_Com1.log"},
        {"COM¹", "_COM¹"},
        {"console.txt", "console.txt"},
        {std::string(245, 'a') + ".jpeg", std::string(195, 'a') + ".jpeg"},
        {std::string(205, 'b') + "." + std::string(40, 'e'), std::string(200, 'b')},
    };
    // The length cases meet at 200 bytes: 245 + 5 is cut to 195 + 5 so that ".jpeg" survives,
    // while a 40-letter extension is dropped with the cut. Reserved device names match in any case
    // and before the extension, so "con.txt" gets a prefix and "console.txt" does not. The
    // explicit 13 keeps the bytes after the embedded NUL.
    for (const auto& c : cases) EXPECT_EQ(cc::safe_download_name(c.offered), c.saved) << c.offered;
}

TEST(Downloads, NumberedAndNeverReplaced) {
    char tmpl[] = "/tmp/oru-dl-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, so it has to be a writable array.
    const fs::path folder = ::mkdtemp(tmpl);
    EXPECT_EQ(cc::save_download(folder, "report.pdf", "1").value(), folder / "report.pdf");
    EXPECT_EQ(cc::save_download(folder, "report.pdf", "2").value(), folder / "report (2).pdf");
    EXPECT_EQ(cc::save_download(folder, "report.pdf", "3").value(), folder / "report (3).pdf");
    // Each save had different contents, so reading "1" here proves the later two left the first
    // file alone.
    EXPECT_EQ(oru::base::read_file(folder / "report.pdf").value(), "1");
    // Leading dots go (no hidden files); a name without an extension is numbered at its end.
    EXPECT_EQ(cc::save_download(folder, ".gitignore", "").value(), folder / "gitignore");
    EXPECT_EQ(cc::save_download(folder, ".gitignore", "").value(), folder / "gitignore (2)");
    // A missing folder is an error; it is not created.
    EXPECT_FALSE(cc::save_download(folder / "missing", "a.txt", "x"));

    // A write that fails half way leaves no file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit drops, since an unprivileged process could not raise a lowered hard
    // limit again. With SIGXFSZ ignored, a write past 1024 bytes returns an error instead of
    // killing the test.
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked only after the old limit is back, because the limit covers
    // every file this process writes.
    auto failed = cc::save_download(folder, "big.bin", std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(folder / "big.bin"));
    fs::remove_all(folder);
}
