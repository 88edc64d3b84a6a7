#pragma once

// The stand-in sends no real mail: each code it mails is written to a file in its
// data folder instead, where a user of the local demo reads it to sign up.

#include <filesystem>
#include <string>

namespace oru::chat {

struct App;

// The file the mailed codes go to, in the data folder (readable by its owner only,
// like everything there).
[[nodiscard]] std::filesystem::path mail_file(const App& app);

// Appends one line, "<UTC time> to <address>: your code is <code>", to the mail file;
// the log says only that a code was mailed and where it lies. Control characters of
// the address are written as "?", so an address cannot add lines of its own.
void deliver_code(App& app, const std::string& email, const std::string& code);

}  // namespace oru::chat
