// The page signed in to the stand-in chat service, driven as a user drives it.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>

#include "window_fixture.hpp"

using namespace window_test;

namespace {

// The stand-in chat service with its demo account, on a free port.
class ChatServer {
public:
    // Starts the server as a child process and blocks until it has printed the address it listens
    // on. The constructor reports no failure itself: when the pipe, the fork or the exec fails, or
    // the server ends without its "listening on " line, url_ stays empty, and the fixture checks
    // that before it builds a window.
    ChatServer() {
        // The process id in the name keeps test programs running at the same time out of each
        // other's data. A directory left by an earlier process with the same id is removed first,
        // so the demo data is seeded into an empty one.
        dir_ = fs::temp_directory_path() / ("oru-window-server-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        int out[2];
        // Both ends are closed on exec, so the server inherits neither. The copy that dup2 puts on
        // descriptor 1 does not carry that flag, which is why the server's standard output still
        // reaches the pipe.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child only rearranges descriptors and execs. The death signal has the kernel end the
        // server if the test program dies without running the destructor. If exec fails, _exit
        // leaves without running the exit handlers and buffered output copied from the parent, and
        // the closed pipe then tells the parent.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string data = dir_.string();
            ::execl(ORU_CHAT_SERVER, ORU_CHAT_SERVER, "--test-mode", "--seed-demo", "--listen", "127.0.0.1:0", "--data",
                    data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end just above. Were it still open, a server that died
        // before printing its address would never bring the read to an end of file, and the loop
        // below would wait forever.
        FILE* lines = ::fdopen(out[0], "r");
        char line[512];
        while (lines && std::fgets(line, sizeof line, lines)) {
            std::string_view text(line);
            constexpr std::string_view mark = "listening on ";
            if (auto at = text.find(mark); at != std::string_view::npos) {
                url_ = std::string(text.substr(at + mark.size()));
                while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
                break;
            }
        }
        // Closes the pipe's read end too, as the stream took over the descriptor.
        if (lines) std::fclose(lines);
    }
    ~ChatServer() {
        // The check matters beyond tidiness: with pid_ still -1, kill would signal every process
        // this user may signal. Waiting for the child reaps it and also makes sure that it no
        // longer writes into the directory when that is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // Empty when the server did not start.
    const std::string& url() const { return url_; }

private:
    fs::path dir_;
    // -1 until a child was forked, and also when fork failed; the destructor signals only a
    // positive value.
    pid_t pid_ = -1;
    std::string url_;
};

// The start of a script that talks to the client through the page's bridge, as the
// page does: `call` answers a command's value or throws its error, `demo_guild` is the
// demo guild as the snapshot has it. The script goes on inside its async function.
constexpr const char* bridge_script = R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const demo_guild = async () => (await call('get_snapshot', {})).guilds.find(g => g.guild.name === 'Oru Demo');)";

// A window whose client talks to a chat server of its own. Googletest builds a new fixture for
// each test, so each one starts from freshly seeded demo data: a test may ban a member or delete
// the account without another noticing.
class SignIn : public Window {
protected:
    // The server is checked before the window is made, because the window's configuration takes
    // its address. A fatal failure here makes googletest skip the test's body, so a server that
    // did not start shows as one clear message and not as a page that never signs in.
    void SetUp() override {
        ASSERT_FALSE(server_.url().empty()) << "the chat server did not start";
        Window::SetUp();
    }
    // The page signs in to the service it was built for; this client reaches it here.
    void adjust(cc::ClientConfig& config) override {
        // Reads url(), so it has to run after the server's constructor has found the address. The
        // page itself keeps the address it was built with; only the client's way there is changed.
        config.server_moves.emplace_back(ORU_DEFAULT_SERVER, server_.url());
    }
    // These tests find the guild in the guild strip (a look without the strip's layout
    // opens the guild cards instead) and read the page's English texts: they store both
    // choices before the page starts. (A page that finds a stored look but no language
    // takes itself for one that ran before languages were stored, and speaks Turkish.)
    void before_load() override {
        // The look is merged into what is stored, not written over it: with {"a":1} stored, the
        // result is {"a":1,"serverNav":"serit"}. With nothing stored getItem gives null, and the
        // '{}' stands in for it so that parsing does not fail.
        const char* strip =
            "localStorage.setItem('oru.locale', 'en');"
            "localStorage.setItem('oru.appearance', JSON.stringify(Object.assign("
            "JSON.parse(localStorage.getItem('oru.appearance') || '{}'), {serverNav: 'serit'})));";
        // Injected at document start, the script runs before the page's own scripts read the
        // storage. It runs again in each new document of the top frame, so a reload finds the same
        // two choices.
        WebKitUserScript* script = webkit_user_script_new(
            strip, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell_->view()), script);
        // The content manager holds its own reference to the script; this gives up the one made
        // here.
        webkit_user_script_unref(script);
    }
    // Fills the page's sign-in form with the demo account and waits for its guild.
    void sign_in_from_page();
    // Whether the demo guild, as the service lists it when the page asks through its
    // bridge, comes to have an item named `name` in its list `field` ("channels", "roles").
    bool service_lists(const std::string& field, const std::string& name) {
        // Polls without blocking the page. A request cannot be answered within the eval that sends
        // it, so the first pass sends it and returns 'asked', later ones return 'waiting' while
        // __asking is set, and once __listed holds the answer it is searched. If the name is
        // missing, the next pass asks the service afresh. Names are compared whole: "lounge" is
        // not found in "general,lounge-2". `name` and `field` are pasted into the script as they
        // are, so they must hold no quote, and a name no comma.
        return wait_until([&] {
            return eval(R"((() => {
                if (window.__asking) return 'waiting';
                if ((window.__listed ?? '').split(',').includes(')" +
                        name + R"(')) return 'listed';
                window.__asking = true;
                const call = (command, args) => window.__post({kind: 'invoke', command, args});
                call('get_snapshot', {}).then(r => {
                    const guild = r.value.guilds.find(g => g.guild.name === 'Oru Demo');
                    return call('refresh_guild', {guildId: guild.guild.id});
                }).then(r => {
                    window.__listed = r.ok ? r.value.)" +
                        field + R"(.map(x => x.name).join(',') : JSON.stringify(r.error);
                    window.__asking = false;
                });
                return 'asked';
            })())") == "listed";
        });
    }

    // A member, so it is running before SetUp and is stopped only after TearDown.
    ChatServer server_;
};

// The base of the other tests: it checks the sign-in from both sides, in the page's contents and
// in the client's own session.
TEST_F(SignIn, TheDemoAccountSignsInFromThePageAndSeesItsGuild) {
    sign_in_from_page();
    // The client core holds the session the page started.
    const auto info = session_info();
    // Fatal, since the next line reads through the result.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user.username, "demo");
}

// Follows a file from the composer's input to the message in the list. The body is made in the
// page, so no file on disk is needed.
TEST_F(SignIn, AFileAttachedInTheComposerIsUploadedAndShownInItsMessage) {
    sign_in_from_page();
    // The click opens the guild. The trailing 'ok' gives the script a string as its value, where
    // click() alone would give undefined.
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // The composer is there only once a channel is open, which takes a while after the click on
    // the guild.
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!document.querySelector('.composer input[type=file]'))") == "true";
    })) << eval("document.body.innerText.slice(0, 400)");
    // The page picks the file as a user would; its bytes go through the scheme.
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('.composer input[type=file]');
        const files = new DataTransfer();
        // Larger than the chunks the window reads a body in, and not a multiple of them.
        const bytes = new Uint8Array(600001).map((_, i) => i % 251);
        files.items.add(new File([bytes], 'report 1.bin', {type: 'application/octet-stream'}));
        input.files = files.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
        return 'picked';
    })())"),
              "picked");
    // Enter sends once the upload is done; the tray of pending files then empties.
    ASSERT_TRUE(wait_until([&] {
        // Each pass looks first and presses Enter only while files are still pending, so the key
        // is repeated until one press falls after the end of the upload. A failed tile never turns
        // into 'sent': the wait runs out and the composer's text is printed.
        return eval(R"((() => {
            if (document.querySelector('.composer .tile.failed')) return 'failed';
            if (!document.querySelector('.composer .tray')) return 'sent';
            document.querySelector('.composer textarea').dispatchEvent(
                new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
            return 'waiting';
        })())") == "sent";
    })) << eval("document.querySelector('.composer').innerText");
    // The message is looked for in the list, not the composer, so it has really been posted. On
    // failure the end of the list is printed, where the newest messages are. The size checked next
    // is 600001 / 1024 = 585.94, shown with one decimal.
    ASSERT_TRUE(wait_until([&] {
        return eval("String(document.querySelector('.list-wrap').innerText.includes('report 1.bin'))") == "true";
    })) << eval("document.querySelector('.list-wrap').innerText.slice(-400)");
    // The service got every byte (600001 bytes read as 585.9 KB).
    EXPECT_EQ(eval("String(document.querySelector('.list-wrap').innerText.includes('585.9 KB'))"), "true")
        << eval("document.querySelector('.list-wrap').innerText.slice(-400)");
    // Only for looking at the result by eye: without the variable nothing is written, and a
    // snapshot that cannot be taken does not fail the test. The surface belongs to the caller and
    // is destroyed here.
    if (const char* out = std::getenv("ORU_SCREENSHOT_UPLOAD")) {
        if (cairo_surface_t* shot = snapshot()) {
            cairo_surface_write_to_png(shot, out);
            cairo_surface_destroy(shot);
        }
    }
}

// Two moderator actions on one member, in this order because the ban takes away the row on which
// the role's colour is read.
TEST_F(SignIn, AMembersRoleIsTakenAndTheyAreBannedFromTheirCard) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // A script expression and not a kept element: it is looked up again in every eval, so it still
    // finds the row after the page has drawn the list anew. The strings for buttons and boxes in
    // the tests below work the same way.
    const std::string sam = "document.querySelector('.members .member button.open[aria-label*=\"Sam\"]')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + sam + ")") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
    // Sam's name wears the colour of their role until it is taken from them in their card.
    const std::string moderators = "String(" + sam + ".querySelector('.name').style.color === 'rgb(59, 165, 92)')";
    // Checked before the change, so that "false" later means the colour went and not that it was
    // never there. The browser gives an inline colour back in rgb() form even if it was set as
    // hex: #3ba55c reads as rgb(59, 165, 92).
    ASSERT_EQ(eval(moderators), "true") << eval(sam + ".querySelector('.name').style.color");
    eval(sam + ".click(); 'ok'");
    const std::string roles = "document.querySelector('.card[role=dialog] button svg.lucide-shield')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + roles + ")") == "true"; }))
        << eval("String(document.querySelector('.card[role=dialog]')?.innerText)");
    // The icon identifies the item, but an SVG element has no click() method, so the click goes to
    // the button around it.
    eval(roles + ".closest('button').click(); 'ok'");
    // CSS cannot select by text, so the labels are spread into an array and searched. Without a
    // match find gives undefined, which the wait below reads as not there yet.
    const std::string role_box =
        "[...document.querySelectorAll('.card[role=dialog] label.check.role')].find(l => "
        "l.innerText.includes('Moderators'))";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + role_box + ")") == "true"; }));
    // The click that follows toggles the box, so it takes the role away only if the box was
    // ticked.
    EXPECT_EQ(eval("String(" + role_box + ".querySelector('input').checked)"), "true");
    eval(role_box + ".querySelector('input').click(); 'ok'");
    // The colour goes once the service tells the change.
    ASSERT_TRUE(wait_until([&] { return eval(moderators) == "false"; }))
        << eval(sam + ".querySelector('.name').style.color");
    // The card's ban item (found by its icon: the page may speak any language).
    const std::string ban = "document.querySelector('.card[role=dialog] button.danger svg.lucide-ban')";
    // The card is still open from the role change; nothing opens it again in between.
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + ban + ")") == "true"; }))
        << eval("String(document.querySelector('.card[role=dialog]')?.innerText)");
    eval(ban + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval("String(!!document.querySelector('.q-field input'))") == "true"; }))
        << "no ban dialog";
    // Setting an input's value from a script fires no event, so the input event is sent by hand
    // for the page to take up the text. The reason goes in before the confirming button is
    // clicked, in one script, so no redraw comes between them.
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('.q-field input');
        input.value = 'spam';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('button.btn.danger[data-autofocus]').click();
        return 'sent';
    })())"),
              "sent");
    // The service took the ban: the member leaves the list once it says so.
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + sam + ")") == "true"; }))
        << eval("document.querySelector('.members').innerText")
        << eval("document.querySelector('.toasts')?.innerText ?? ''");
}

// The vote is made in the page and then read back from the service, so a page that only counted it
// locally would fail.
TEST_F(SignIn, AVoteClickedInAPollReachesTheService) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // The poll is posted through the page's own bridge; the vote is clicked.
    eval(std::string(bridge_script) + R"(
        const guild = await demo_guild();
        const channel = guild.channels.find(c => c.name === 'general').id;
        window.__channel = channel;
        await call('send_draft', {channelId: channel, draft: {content: '', poll: {question: 'Tea or coffee?', answers: [{text: 'Tea'}, {text: 'Coffee'}]}}});
        window.__posted = true;
    })().catch(e => { window.__posted = String(e); }), 'started')");
    // __posted is undefined until the script ends, then true or the text of its error. Only true
    // ends the wait; an error lets it run out and is then printed. The script was started with a
    // comma expression, so eval returned 'started' at once while the async part went on.
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__posted)") == "true"; }))
        << eval("String(window.__posted)");
    // Matches the answer's whole text. The `?.` passes over buttons without a text element, which
    // would otherwise throw and end the search.
    const std::string coffee =
        "[...document.querySelectorAll('.poll button.answer')].find(b => b.querySelector('.text')?.innerText === "
        "'Coffee')";
    // The `!!` part comes first so that .disabled is not read from undefined while the poll has
    // not been drawn. A click on a disabled button would do nothing, hence the wait for an enabled
    // one.
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + coffee + " && !" + coffee + ".disabled)") == "true"; }))
        << eval("document.querySelector('.list-wrap')?.innerText.slice(-400) ?? ''");
    eval(coffee + ".click(); 'ok'");
    // The service counts the demo account among the answer's voters.
    eval(std::string(bridge_script) + R"(
        window.__voters = null;
        for (let i = 0; i < 100; i++) {
            const page = await call('list_messages', {channelId: window.__channel, limit: 10});
            const poll = page.find(m => m.poll && m.poll.question === 'Tea or coffee?');
            const voters = await call('poll_voters', {channelId: window.__channel, messageId: poll.id, answerId: 2});
            if (voters.length) { window.__voters = voters.map(u => u.username).join(','); return; }
            await new Promise(r => setTimeout(r, 100));
        }
        window.__voters = 'none';
    })().catch(e => { window.__voters = String(e); }), 'started')");
    // The script sets __voters to null before its first await, so it is already null when eval
    // returns; left undefined, it would pass this check at once. The script asks up to 100 times
    // with 100 ms between (some ten seconds plus the calls) and then writes 'none', so the
    // comparison below fails with a readable value.
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__voters !== null)") == "true"; }));
    EXPECT_EQ(eval("String(window.__voters)"), "demo");
}

// Renames "random" to "lounge" through the context menu and the channel dialog, then asks the
// service for the name it keeps.
TEST_F(SignIn, AChannelIsRenamedFromItsMenu) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // Builds the expression that finds a channel's row by its exact name. The name goes between
    // single quotes, so it must not hold one.
    const auto row = [](const std::string& name) {
        return "[...document.querySelectorAll('[data-channel]')].find(e => e.querySelector('.name')?.innerText === '" +
               name + "')";
    };
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + row("random") + ")") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
    // A right click is only an event here. It has to bubble, as a real one does, to reach a
    // handler placed further up than the row; the coordinates tell the menu where to open.
    eval(row("random") +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 100, clientY: "
         "200})); 'ok'");
    const std::string edit = "document.querySelector('[role=menu] button.menu-item svg.lucide-pencil')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + edit + ")") == "true"; })) << "no channel menu";
    eval(edit + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!document.querySelector('#channel-form input.input'))") == "true";
    })) << "no channel dialog";
    // The input event carries the new text into the form's state; the value alone would leave the
    // dialog with the old name.
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('#channel-form input.input');
        input.value = 'lounge';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return 'typed';
    })())"),
              "typed");
    // The button lies outside the form it submits and is tied to it by its form attribute, so it
    // is selected by that. It is clicked only when enabled, since a disabled button ignores the
    // click.
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!document.querySelector('button.btn.primary[form=channel-form]').disabled)") == "true";
    }));
    eval("document.querySelector('button.btn.primary[form=channel-form]').click(); 'ok'");
    // Both halves are needed: the new name must be there and the old one gone, which tells a
    // rename from a second channel.
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + row("lounge") + " && !" + row("random") + ")") == "true"; }))
        << eval("String(document.querySelector('.toasts')?.innerText)");
    // The service kept the new name: the guild as the service lists it has it.
    EXPECT_TRUE(service_lists("channels", "lounge")) << eval("String(window.__listed)");
}

// The reaction is put there through the bridge, as only its removal is under test. Its channel,
// message and emoji stay in window.__target, which the last check uses to ask about the same
// reaction.
TEST_F(SignIn, AReactionIsRemovedFromItsChipsList) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // A reaction on Sam's welcome, put there through the page's bridge.
    eval(std::string(bridge_script) + R"(
        const guild = await demo_guild();
        const channel = guild.channels.find(c => c.name === 'general').id;
        const page = await call('list_messages', {channelId: channel, limit: 10});
        const welcome = page.find(m => m.content.startsWith('Welcome'));
        window.__target = {channelId: channel, messageId: welcome.id, emoji: '👍'};
        await call('react', window.__target);
        window.__reacted = true;
    })().catch(e => { window.__reacted = String(e); }), 'started')");
    // "true" only after the service has answered the reaction; if a call fails, the error's text
    // stands here and is printed.
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__reacted)") == "true"; }))
        << eval("String(window.__reacted)");
    // Takes the first chip on the page that is not the one for adding a reaction. The later check
    // for its absence therefore holds only when no message shown has a chip left.
    const std::string chip = "document.querySelector('.reactions button.chip:not(.add)')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + chip + ")") == "true"; }));
    // The moderator's list of who reacted, opened from the chip's context menu.
    eval(chip +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 300, clientY: "
         "300})); 'ok'");
    const std::string remove = "document.querySelector('.manage button.m-remove')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + remove + ")") == "true"; })) << "no list of who reacted";
    eval(remove + ".click(); 'ok'");
    // The page may drop the chip before the service has confirmed the removal, so this alone does
    // not prove it; the service is asked next.
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + chip + ")") == "true"; }));
    // The service has nobody left under the reaction (asked again until the removal,
    // which may still be on its way, has landed).
    EXPECT_TRUE(wait_until([&] {
        // One request at a time, as in service_lists: __asking stops a second while the first is
        // out, and an answer other than '[]' leads to another question. An error is stored as its
        // text, which is not '[]', so a failing call is never taken for an empty list.
        return eval(R"((() => {
            if (window.__asking) return 'waiting';
            if (window.__who === '[]') return 'empty';
            window.__asking = true;
            window.__post({kind: 'invoke', command: 'reaction_users', args: window.__target})
                .then(r => { window.__who = JSON.stringify(r.ok ? r.value : r.error); window.__asking = false; });
            return 'asked';
        })())") == "empty";
    })) << eval("String(window.__who)");
}

// The order is the point of the test: an account that owns a guild cannot go first, so the guild
// is deleted from within the account's settings, and then the account.
TEST_F(SignIn, TheAccountIsDeletedOnceItsGuildIsGone) {
    sign_in_from_page();
    // Returns a script, it does not run it. The value is pasted between single quotes, and the
    // input event makes the page notice the change.
    const auto set_input = [](const std::string& element, const std::string& value) {
        return "(() => { const e = " + element + "; e.value = '" + value +
               "'; e.dispatchEvent(new Event('input', { bubbles: true })); return 'typed'; })()";
    };
    // The parentheses let `element` be a compound expression: without them `!!a && b` would apply
    // the `!!` to `a` alone.
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    // False for an element that is missing as well as for one that is disabled, so waiting on it
    // covers both.
    const auto enabled = [&](const std::string& element) {
        return eval("String(!!(" + element + ") && !(" + element + ").disabled)") == "true";
    };
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-action=settings]')"); }))
        << "no settings button";
    eval("document.querySelector('[data-action=settings]').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=account]')"); })) << "no settings";
    eval("document.querySelector('[data-page=account]').click(); 'ok'");
    // Used twice: the first click leads to the guild that is in the way, the second one, after
    // that guild is gone, to the deletion itself.
    const std::string open_delete = "document.querySelector('[data-action=delete-account]')";
    ASSERT_TRUE(wait_until([&] { return present(open_delete); }));
    eval(open_delete + ".click(); 'ok'");
    // The owner is sent to delete their guild first; its dialog wants the name and the password.
    const std::string delete_guild = "document.querySelector('.owned .guild button.btn.danger')";
    ASSERT_TRUE(wait_until([&] { return present(delete_guild); })) << "the owned guild is not named";
    eval(delete_guild + ".click(); 'ok'");
    // Several dialogs can be open at once, the settings among them. This one is told apart by its
    // field for the guild's name, the input with autocomplete off.
    const std::string guild_dialog =
        "[...document.querySelectorAll('.dialog')].find(d => d.querySelector('input[autocomplete=off]'))";
    ASSERT_TRUE(wait_until([&] { return present(guild_dialog); })) << "no guild deletion dialog";
    EXPECT_EQ(eval(set_input(guild_dialog + ".querySelector('input[autocomplete=off]')", "Oru Demo")), "typed");
    EXPECT_EQ(eval(set_input(guild_dialog + ".querySelector('input[type=password]')", "oru-demo-password")), "typed");
    const std::string guild_confirm = guild_dialog + ".querySelector('button.btn.danger')";
    // The button is enabled only after the page has taken in both fields, which may be a moment
    // after the events were sent.
    ASSERT_TRUE(wait_until([&] { return enabled(guild_confirm); }));
    eval(guild_confirm + ".click(); 'ok'");
    // The guild leaving the strip is the sign that the deletion went through. Going on earlier
    // would find the account still owning it.
    ASSERT_TRUE(wait_until([&] {
        return !present("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')");
    })) << eval("String(document.querySelector('.toasts')?.innerText)");
    // Now the account itself goes: the password, the confirmation, and the page signs out.
    ASSERT_TRUE(wait_until([&] { return present(open_delete); }));
    eval(open_delete + ".click(); 'ok'");
    // The field is disabled while a guild is still owned, so its being enabled shows that the
    // settings have learned of the deletion too.
    ASSERT_TRUE(wait_until([&] { return enabled("document.getElementById('del-password')"); }))
        << "the password stays locked";
    EXPECT_EQ(eval(set_input("document.getElementById('del-password')", "oru-demo-password")), "typed");
    const std::string confirm = "document.querySelector('[data-action=confirm-delete]')";
    ASSERT_TRUE(wait_until([&] { return enabled(confirm); }));
    eval(confirm + ".click(); 'ok'");
    // The sign-in form's field is back, so the page has signed out by itself.
    ASSERT_TRUE(wait_until([&] { return present("document.getElementById('handle')"); }))
        << eval("document.body.innerText.slice(0, 400)");
    // The client must have dropped its session too; a page that merely showed the form would pass
    // the check above.
    EXPECT_FALSE(session_info());
}

// Makes a webhook in the page, reads its address once revealed, and compares it with what the
// service lists for the channel.
TEST_F(SignIn, AWebhookIsMadeInTheChannelsIntegrationsAndShowsItsAddressOnce) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    const std::string general =
        "[...document.querySelectorAll('[data-channel]')].find(e => e.querySelector('.name')?.innerText === 'general')";
    ASSERT_TRUE(wait_until([&] { return present(general); })) << eval("document.body.innerText.slice(0, 400)");
    eval(general +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 100, clientY: "
         "200})); 'ok'");
    const std::string item = "document.querySelector('[role=menu] button.menu-item svg.lucide-webhook')";
    ASSERT_TRUE(wait_until([&] { return present(item); })) << "no integrations item";
    eval(item + ".closest('button').click(); 'ok'");
    const std::string create = "document.querySelector('.hooks button.btn.primary svg.lucide-plus')";
    // The button may be drawn before it can be used; clicked while disabled, it would make no
    // webhook and the next wait would run out.
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!(" + create + ") && !" + create + ".closest('button').disabled)") == "true";
    })) << eval("String(document.querySelector('.hooks')?.innerText)");
    eval(create + ".closest('button').click(); 'ok'");
    // The new webhook's address is offered once, hidden until revealed.
    const std::string reveal = "document.querySelector('[data-fresh-url] button svg.lucide-eye')";
    ASSERT_TRUE(wait_until([&] { return present(reveal); }))
        << eval("String(document.querySelector('.hooks')?.innerText)");
    eval(reveal + ".closest('button').click(); 'ok'");
    // The eye icon goes when the address is revealed. Read before that, the code element might
    // still hold the hidden form.
    ASSERT_TRUE(wait_until([&] { return !present(reveal); }));
    const std::string url = eval("document.querySelector('[data-fresh-url] code').innerText");
    // The address must name the server that the client really talks to, not the one the page was
    // built for.
    const std::string prefix = server_.url() + "/v1/webhooks/";
    // Comparing the first characters and not calling a prefix test lets a failure print both
    // strings. An address shorter than the prefix is cut at its own end and simply compares
    // unequal.
    EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
    // The service lists it under the channel.
    eval(std::string(bridge_script) + R"(
        const guild = await demo_guild();
        const hooks = await call('list_webhooks', {channelId: guild.channels.find(c => c.name === 'general').id});
        window.__hooks = hooks.map(h => h.id).join(',');
    })().catch(e => { window.__hooks = String(e); }), 'asked')");
    // Waits for the type and not for a value, because an empty list gives the empty string, which
    // is an answer as well; the check below then reports it.
    ASSERT_TRUE(wait_until([&] { return eval("String(typeof window.__hooks === 'string')") == "true"; }));
    const std::string ids = eval("window.__hooks");
    ASSERT_FALSE(ids.empty());
    // Also shows that there is just one webhook: two would be joined as "a,b", which is not found
    // in the address. The text of a failed call would not be found either.
    EXPECT_NE(url.find("/v1/webhooks/" + ids + "/"), std::string::npos) << url << " vs " << ids;
}

// The picture's bytes are written into the page's script, so the test needs no file. The upload is
// checked in the settings' list and then at the service.
TEST_F(SignIn, ACustomEmojiIsUploadedInTheGuildsSettings) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    const std::string icon = "document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')";
    ASSERT_TRUE(wait_until([&] { return present(icon); }));
    // The guild's settings are reached from the context menu of its icon in the strip, so the
    // guild need not be open.
    eval(icon +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 40, clientY: 80})); "
         "'ok'");
    const std::string settings = "document.querySelector('[role=menu] button.menu-item svg.lucide-settings')";
    ASSERT_TRUE(wait_until([&] { return present(settings); })) << "no guild menu";
    eval(settings + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=emoji]')"); }))
        << "no guild settings";
    eval("document.querySelector('[data-page=emoji]').click(); 'ok'");
    const std::string upload = "document.querySelector('[data-setting=emojiUpload]')";
    ASSERT_TRUE(wait_until([&] { return present(upload); }));
    // A one-pixel PNG picked as a user would, then named.
    EXPECT_EQ(eval(R"((() => {
        const box = document.querySelector('[data-setting=emojiUpload]');
        const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='), c => c.charCodeAt(0));
        const files = new DataTransfer();
        files.items.add(new File([png], 'party.png', {type: 'image/png'}));
        const input = box.querySelector('input[type=file]');
        input.files = files.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
        const name = box.querySelector('input.input');
        name.value = 'party';
        name.dispatchEvent(new Event('input', {bubbles: true}));
        return 'picked';
    })())"),
              "picked");
    const std::string button = upload + ".querySelector('button.btn.primary')";
    // Both the picture and the name have to be taken in before the button is enabled. Both are set
    // by events in one script, and the page may handle the picture later.
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + button + ".disabled)") == "true"; }))
        << eval(upload + ".innerText");
    eval(button + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('li.adm-item[data-emoji=party]')"); }))
        << eval(upload + ".innerText");
    // The service has it among the guild's emoji.
    eval(std::string(bridge_script) + R"(
        const guild = await demo_guild();
        const fresh = await call('refresh_guild', {guildId: guild.guild.id});
        window.__emoji = (fresh.emojis ?? []).map(e => e.name).join(',');
    })().catch(e => { window.__emoji = String(e); }), 'asked')");
    ASSERT_TRUE(wait_until([&] { return eval("String(typeof window.__emoji === 'string')") == "true"; }));
    // An exact match, so the guild must have had no emoji of its own before. A missing list counts
    // as empty, and an error's text fails here and is printed.
    EXPECT_EQ(eval("window.__emoji"), "party");
}

// The role's creation and its naming are separate steps: the page adds a role first, and the name
// is typed into the field of the role just made.
TEST_F(SignIn, ARoleIsCreatedAndNamedInTheGuildsSettings) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    // A new user is asked how to move between guilds a moment after signing in: a
    // modal question, which takes the focus from the name typed below. Answered first.
    const std::string later =
        "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent.trim() === 'Not now')";
    // Waited for, not merely looked for: the question comes a moment after signing in, and a
    // single look could miss it and let it open later over the settings.
    ASSERT_TRUE(wait_until([&] { return present(later); })) << "no question of the first run";
    eval(later + ".click(); 'ok'");
    // Any dialog counts here, so the page is known to be free of modal ones before the menu is
    // opened.
    ASSERT_TRUE(wait_until([&] { return !present("document.querySelector('[role=dialog]')"); }));
    ASSERT_TRUE(
        wait_until([&] { return present("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')"); }));
    eval(
        "document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').dispatchEvent(new "
        "MouseEvent('contextmenu', "
        "{bubbles: true, cancelable: true, clientX: 40, clientY: 80})); 'ok'");
    const std::string settings = "document.querySelector('[role=menu] button.menu-item svg.lucide-settings')";
    ASSERT_TRUE(wait_until([&] { return present(settings); })) << "no guild menu";
    eval(settings + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=roles]')"); }))
        << "no guild settings";
    eval("document.querySelector('[data-page=roles]').click(); 'ok'");
    const std::string create = "document.querySelector('button.btn.primary.sm svg.lucide-plus')";
    ASSERT_TRUE(wait_until([&] { return present(create); }));
    const std::string count = "String(document.querySelectorAll('button[data-role]').length)";
    // The list must be filled before its length is remembered. If "0" were taken as the start, the
    // arrival of the existing roles would look like the creation of a new one.
    ASSERT_TRUE(wait_until([&] { return eval(count) != "0"; }));
    // Kept as text, as eval returns it; only whether it changes matters, so no number is needed.
    const std::string before = eval(count);
    eval(create + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval(count) != before; })) << eval(count);
    // The new role is selected once its creation is answered (its event may come first):
    // its name field takes the focus; the name is typed and saved when the field is left.
    const std::string name = "document.querySelector('input.input[maxlength=\"100\"]:not([disabled])')";
    // What the page shows when a step does not come: the focus, the field, the roles.
    const std::string seen =
        R"((() => { const a = document.activeElement; const f = )" + name +
        R"(; return 'focus: ' + (a ? a.tagName + '.' + a.className + ' ' + JSON.stringify(a.textContent.slice(0, 40)) : 'none') + '; field: ' +
        (f ? JSON.stringify(f.value) : 'none') + '; roles: ' +
        [...document.querySelectorAll('button[data-role]')].map(b => b.dataset.role +
            (b.getAttribute('aria-current') ? '*' : '')).join(',') + '; toasts: ' +
        [...document.querySelectorAll('.toast .text')].map(t => t.textContent).join(' | '); })())";
    // The focus is the sign that the new role is selected. A name typed sooner could go to the
    // role shown before it. `present` wraps the whole expression in parentheses, so both parts are
    // tested.
    ASSERT_TRUE(wait_until([&] { return present(name + " && document.activeElement === " + name); })) << eval(seen);
    // Value, input event, Enter and blur go in one script, so the page cannot redraw or move the
    // focus halfway through. Leaving the field is what saves the name.
    eval(
        "(() => { const e = " + name +
        "; e.value = 'Helpers'; e.dispatchEvent(new Event('input', {bubbles: true})); "
        "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); e.blur(); return 'typed'; })()");
    // The row's data-role carries the role's name, so the row found by it shows the renamed role
    // in the list; the service is asked after that.
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('button[data-role=\"Helpers\"]')"); }))
        << eval(seen);
    // The service keeps it.
    EXPECT_TRUE(service_lists("roles", "Helpers")) << eval("String(window.__listed)");
}

// The demo guild is made public with a description, which then serves to recognise its entry in
// the directory.
TEST_F(SignIn, APublicGuildIsListedInTheDirectory) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    // The guild is opened to the directory through the page's bridge.
    eval(std::string(bridge_script) + R"(
        const guild = await demo_guild();
        window.__guild = guild.guild.id;
        await call('set_guild_access', {guildId: guild.guild.id, access: 'public', description: 'Board games', category: 'gaming', locale: null});
        window.__opened = true;
    })().catch(e => { window.__opened = String(e); }), 'started')");
    // The guild's id is in window.__guild by now, as the script sets it before its call; the
    // card's selector below reads it in the page.
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__opened)") == "true"; }))
        << eval("String(window.__opened)");
    // Home, then the directory page, which lists it with its description. The page
    // may still open the channel it restores after a first click (a slow machine
    // signs in before that): home is asked for again each second until it shows.
    const std::string discover = "document.querySelector('button.page svg.lucide-compass')";
    // The clock's zero point, long past as a rule, so that the first pass clicks without waiting a
    // second.
    auto last_click = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(wait_until([&] {
        // Looked for before each click, so home is not clicked again once it shows. After a click
        // the pass still returns false: the page needs time to answer, and a later pass sees the
        // result.
        if (present(discover)) return true;
        if (std::chrono::steady_clock::now() - last_click > std::chrono::seconds(1)) {
            eval("document.querySelector('nav.row button.item')?.click(); 'ok'");
            last_click = std::chrono::steady_clock::now();
        }
        return false;
    })) << eval("document.body.innerText.slice(0, 400)");
    eval(discover + ".closest('button').click(); 'ok'");
    // The id is joined in by the page's own script when the expression runs, so the C++ side never
    // has to read it.
    const std::string card = "document.querySelector('article.dcard[data-guild=\"' + window.__guild + '\"]')";
    ASSERT_TRUE(wait_until([&] { return present(card); })) << eval("document.body.innerText.slice(0, 600)");
    EXPECT_NE(eval(card + ".innerText").find("Board games"), std::string::npos) << eval(card + ".innerText");
}

// The sign-in has to work when the credentials cannot be stored: the user gets a notice, and the
// session holds.
TEST_F(SignIn, WithoutAKeyringTheSignInHoldsAndTheUserIsToldOnce) {
    // Set before signing in, so that the failure is already in place when the client turns to the
    // keyring.
    credentials_->fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
    sign_in_from_page();
    const std::string keyring = "no keyring is available";
    ASSERT_TRUE(wait_until([&] {
        return eval("String(document.querySelector('.toasts').innerText.includes('" + keyring + "'))") == "true";
    })) << eval("document.querySelector('.toasts').innerText");
    // The notice must not come as an error, since the sign-in itself succeeded. Toasts of the
    // error class are counted after the notice has appeared, so an empty list is not mistaken for
    // success.
    EXPECT_EQ(eval("String(document.querySelectorAll('.toast.error').length)"), "0")
        << eval("document.querySelector('.toasts').innerText");
    ASSERT_TRUE(session_info());  // signed in all the same
}

// On a normal return the page is signed in and knows the demo guild, which the tests rely on when
// they click its icon. It returns void because googletest's fatal assertions need that; such a
// failure leaves this function and is recorded for the test.
void SignIn::sign_in_from_page() {
    ASSERT_TRUE(wait_until([&] { return eval("String(!!document.getElementById('handle'))") == "true"; }))
        << "no sign-in form";
    // Both fields are filled with an input event each, since the page does not see a value set
    // from a script. The form goes out through its submit button, so the page's own handling of it
    // is run.
    EXPECT_EQ(eval(R"((() => {
        const put = (id, v) => {
            const e = document.getElementById(id);
            e.value = v;
            e.dispatchEvent(new Event('input', { bubbles: true }));
        };
        put('handle', 'demo');
        put('password', 'oru-demo-password');
        document.querySelector('form.form button[type=submit]').click();
        return 'sent';
    })())"),
              "sent");
    // Searches the markup, not the visible text: the strip names the guild in a button's
    // aria-label, which innerText does not contain.
    ASSERT_TRUE(wait_until([&] { return eval("String(document.body.innerHTML.includes('Oru Demo'))") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
}

}  // namespace
