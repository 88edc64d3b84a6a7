// A notification's texts made ready for the interface language at show time.

#include <gtest/gtest.h>

#include "oru/desktop/notify/localize.hpp"

using namespace oru::desktop;
using Kind = oru::model::NotificationKind;

namespace {

// Checks how a notification's Turkish texts and deleted-user marks are put into the interface
// language, and how placeholders are matched against a text. The first test walks a table: each
// row becomes a notification through the helper, goes through localize_notification with the row's
// language, and has its title and body compared. The second test calls the two matching functions
// directly with small templates. The tests share no state, so rows can be added or reordered
// freely.
oru::client_core::DesktopNotification note(Kind kind, std::string title, std::string body, std::string group = "1") {
    oru::client_core::DesktopNotification n;
    n.kind = kind;
    n.title = std::move(title);
    n.body = std::move(body);
    n.group = std::move(group);
    return n;
}

// One row of the table. The kind is part of the input because the same words are a template for
// one kind and plain text for another: "Ada seni uyandırıyor!" is translated for a nudge and left
// as it is for a message.
struct Case {
    const char* what;
    Locale language;
    Kind kind;
    std::string title, body, group;
    std::string want_title, want_body;
};

TEST(LocalizeNotification, RewritesDeletedUsersAndTurkishTexts) {
    // The rows also fix finer rules: "@deleted:12" is replaced but "@deleted:x" is not, since no
    // number follows, and the count picks the German form, "3 weitere Personen" but "1 weitere
    // Person".
    const Case cases[] = {
        {"deleted friend request in English", Locale::en, Kind::friendRequest, "Arkadaşlık isteği",
         "deleted:77 sana arkadaşlık isteği gönderdi", "friends", "Friend request",
         "Deleted user sent you a friend request"},
        {"deleted prefix and mentions", Locale::fr, Kind::message, "deleted:5",
         "deleted:5: hi @deleted:12 and @deleted:x", "1", "Utilisateur supprimé",
         "Utilisateur supprimé: hi @Utilisateur supprimé and @deleted:x"},
        {"several reactions, three others", Locale::de, Kind::reaction, "t", "Ada ve 3 kişi daha mesajına tepki verdi",
         "reaction-1", "t", "Ada und 3 weitere Personen haben auf deine Nachricht reagiert"},
        {"several reactions, one other", Locale::de, Kind::reaction, "t", "Ada ve 1 kişi daha mesajına tepki verdi",
         "reaction-1", "t", "Ada und 1 weitere Person haben auf deine Nachricht reagiert"},
        {"one reaction", Locale::en, Kind::reaction, "t", "Ada mesajına 👍 ile tepki verdi", "reaction-1", "t",
         "Ada reacted 👍 to your message"},
        {"fixed reaction text", Locale::es, Kind::reaction, "t", "Mesajına yeni bir tepki geldi", "reaction-1", "t",
         "Nueva reacción a tu mensaje"},
        {"attachment in Spanish", Locale::es, Kind::dm, "Ada", "Ada: 📎 Dosya", "1", "Ada", "Ada: 📎 Archivo"},
        {"attachment stays in Turkish", Locale::tr, Kind::dm, "Ada", "Ada: 📎 Dosya", "1", "Ada", "Ada: 📎 Dosya"},
        {"new message", Locale::en, Kind::mention, "Ada", "Yeni mesaj", "1", "Ada", "New message"},
        {"nudge", Locale::en, Kind::nudge, "Ada", "Ada seni uyandırıyor!", "nudge-1", "Ada", "Ada is nudging you!"},
        {"test text", Locale::de, Kind::message, "Vell", "Bildirimler çalışıyor. Tıklayınca Vell açılır.", "test",
         "Vell", "Benachrichtigungen funktionieren. Klicken öffnet Vell."},
        {"no template matches", Locale::en, Kind::message, "Ada", "hello there", "1", "Ada", "hello there"},
        {"nudge text on another kind", Locale::en, Kind::message, "Ada", "Ada seni uyandırıyor!", "1", "Ada",
         "Ada seni uyandırıyor!"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure; the EXPECT checks below do not stop the loop, so several
        // rows can fail in one run.
        SCOPED_TRACE(c.what);
        const auto out = localize_notification(note(c.kind, c.title, c.body, c.group), c.language);
        EXPECT_EQ(out.title, c.want_title);
        EXPECT_EQ(out.body, c.want_body);
    }
}

TEST(LocalizeNotification, PlaceholderMatchingNeedsBothEndsWithoutOverlap) {
    // The literal is split because a hex escape takes in every hex digit after it: "ba" written
    // directly behind \x80 would become part of the escape.
    const std::string one =
        "a\xEE\x80\x80"
        "ba";
    EXPECT_EQ(match_one_placeholder("aXYba", one), "XY");
    // "a" and "ba" meet with nothing between them: a match with an empty value, which is different
    // from no match.
    EXPECT_EQ(match_one_placeholder("aba", one), "");
    EXPECT_EQ(match_one_placeholder("ba", one), std::nullopt);  // "a" and "ba" would overlap
    const std::string two = "<\xEE\x80\x80 + \xEE\x80\x81>";
    // The text holds " + " twice and the last one separates, so the first value takes "1 + 2" and
    // the second "3".
    EXPECT_EQ(match_two_placeholders("<1 + 2 + 3>", two), (std::pair<std::string, std::string>{"1 + 2", "3"}));
    EXPECT_EQ(match_two_placeholders("<1 - 2>", two), std::nullopt);
}

}  // namespace
