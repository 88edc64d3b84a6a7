/*
 * Appends mailed codes to a text file in the data folder and logs the outcome without the address
 * or the code.
 */
#include "mail.hpp"

#include "app.hpp"

#include "oru/base/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>

namespace oru::chat {

std::filesystem::path mail_file(const App& app) { return std::filesystem::path(app.config.data_dir) / "mail.txt"; }

void deliver_code(App& app, const std::string& email, const std::string& code) {
    std::string address = email;
    // The cast matters: where char is signed, bytes of 0x80 and above would be negative and be
    // replaced too.
    for (char& c : address)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    const auto path = mail_file(app);
    const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(app.now_ms())};
    std::ofstream out(path, std::ios::app);
    // Flooring to seconds keeps fractions out of %S.
    out << fmt::format("{:%Y-%m-%dT%H:%M:%S}Z to {}: your code is {}\n", std::chrono::floor<std::chrono::seconds>(at),
                       address, code);
    // Flushing first lets a failed write show in the stream's state tested below.
    out.flush();
    auto log = base::logger("chat_server::mail");
    if (!out)
        log->error("mail: cannot write {}", path.string());
    else
        log->info("mail: a code was mailed; it is in {}", path.string());
}

}  // namespace oru::chat
