/*
 * Keeps the program's UI language and supplies the shell's texts in it. detect_ui_locale picks a
 * language from a stored choice, an existing session or a list of language names, which
 * system_languages can gather from the environment, and publishes it in an atomic. It also
 * remembers the data folder, and locale_store_choice writes there, so a choice is stored only
 * after a detection that was given a folder. Text lookups take the language as an argument and
 * don't read the atomic.
 */
#include "oru/desktop/locale.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include "oru/base/atomic_file.hpp"
#include "oru/base/log.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

namespace {

// A code's position is the numeric value of its Locale and the row of its texts: "de" is at 2, so
// it is Locale 2 and shell_texts[2]. Reordering one without the others gives the wrong language.
constexpr std::array<std::string_view, 5> codes = {"tr", "en", "de", "fr", "es"};
// English until a detection or a setter replaces it. Atomic, so threads read and change it without
// folder_mutex.
std::atomic<std::uint8_t> current{static_cast<std::uint8_t>(Locale::en)};
std::mutex folder_mutex;
// Guarded by folder_mutex; empty until detect_ui_locale is given a folder.
std::optional<fs::path> remembered_folder;

// One row per language (tr, en, de, fr, es), texts by index.
constexpr std::array<std::array<std::string_view, shell_text_count>, 5> shell_texts = {{
    {{
        "Vell'yi aç",
        "Mikrofonu kapat",
        "Sesi kapat",
        "Vell'den çık",
        "Bağlanıyor: {channel}",
        "Bağlanıyor…",
        "Seste: {channel}",
        "Seste",
        "Yeniden bağlanıyor: {channel}",
        "Yeniden bağlanıyor…",
        "Ses kapalı",
        "Mikrofon kapalı",
        "Seste değilsin",
        "{n} bildirim",
        "{n} bildirim",
        "Okunmamış mesajlar",
        "{name} yayını — Vell",
        "Yayın sesi: {percent}",
        "Ses {percent}",
        "Yayın sesini aç",
        "Yayın sesini kapat",
        "Tam ekran",
        "Tam ekrandan çık",
        "Pencereyi kapat",
        "Bildirimler çalışıyor. Tıklayınca Vell açılır.",
        "Silinmiş kullanıcı",
    }},
    {{
        "Open Vell",
        "Mute mic",
        "Turn sound off",
        "Quit Vell",
        "Connecting: {channel}",
        "Connecting…",
        "In voice: {channel}",
        "In voice",
        "Reconnecting: {channel}",
        "Reconnecting…",
        "Sound off",
        "Mic off",
        "Not in voice",
        "{n} notification",
        "{n} notifications",
        "Unread messages",
        "{name}’s stream — Vell",
        "Stream volume: {percent}",
        "Volume {percent}",
        "Unmute stream",
        "Mute stream",
        "Fullscreen",
        "Exit fullscreen",
        "Close window",
        "Notifications work. Click to open Vell.",
        "Deleted user",
    }},
    {{
        "Vell öffnen",
        "Mikro stummschalten",
        "Ton aus",
        "Vell beenden",
        "Verbinde: {channel}",
        "Verbinde…",
        "Im Sprachkanal: {channel}",
        "Im Sprachkanal",
        "Verbinde neu: {channel}",
        "Verbinde neu…",
        "Ton aus",
        "Mikro aus",
        "Nicht im Sprachkanal",
        "{n} Benachrichtigung",
        "{n} Benachrichtigungen",
        "Ungelesene Nachrichten",
        "Stream von {name} — Vell",
        "Stream-Lautstärke: {percent}",
        "Lautstärke {percent}",
        "Stream-Ton an",
        "Stream-Ton aus",
        "Vollbild",
        "Vollbild beenden",
        "Fenster schließen",
        "Benachrichtigungen funktionieren. Klicken öffnet Vell.",
        "Gelöschter Nutzer",
    }},
    {{
        "Ouvrir Vell",
        "Couper le micro",
        "Couper le son",
        "Quitter Vell",
        "Connexion\u00A0: {channel}",
        "Connexion…",
        "En vocal\u00A0: {channel}",
        "En vocal",
        "Reconnexion\u00A0: {channel}",
        "Reconnexion…",
        "Son coupé",
        "Micro coupé",
        "Pas en vocal",
        "{n} notification",
        "{n} notifications",
        "Messages non lus",
        "Stream de {name} — Vell",
        "Volume du stream\u00A0: {percent}",
        "Volume {percent}",
        "Réactiver le son du stream",
        "Couper le son du stream",
        "Plein écran",
        "Quitter le plein écran",
        "Fermer la fenêtre",
        "Les notifications fonctionnent. Clique pour ouvrir Vell.",
        "Utilisateur supprimé",
    }},
    {{
        "Abrir Vell",
        "Silenciar micro",
        "Desactivar sonido",
        "Salir de Vell",
        "Conectando: {channel}",
        "Conectando…",
        "En voz: {channel}",
        "En voz",
        "Reconectando: {channel}",
        "Reconectando…",
        "Sonido desactivado",
        "Micro desactivado",
        "No estás en voz",
        "{n} notificación",
        "{n} notificaciones",
        "Mensajes sin leer",
        "Transmisión de {name} — Vell",
        "Volumen de la transmisión: {percent}",
        "Volumen {percent}",
        "Activar sonido de la transmisión",
        "Silenciar la transmisión",
        "Pantalla completa",
        "Salir de pantalla completa",
        "Cerrar ventana",
        "Las notificaciones funcionan. Haz clic para abrir Vell.",
        "Usuario eliminado",
    }},
}};

// The result is a view into the argument, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    // Both positions are inclusive, hence the + 1: for " de\n" b is 1 and the last is 2, giving
    // length 2.
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

std::string_view locale_code(Locale locale) { return codes[static_cast<std::size_t>(locale)]; }

// Exact and case-sensitive: "DE" or "de_DE" finds nothing, so callers reduce and lower-case names
// first.
std::optional<Locale> locale_from_code(std::string_view code) {
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == code) return static_cast<Locale>(i);
    return std::nullopt;
}

Locale current_ui_language() { return static_cast<Locale>(current.load()); }
void set_current_ui_language(Locale locale) { current.store(static_cast<std::uint8_t>(locale)); }
// Returns the language that was set before, in one atomic step, so no change by another thread is
// lost between reading and writing.
Locale exchange_current_ui_language(Locale locale) {
    return static_cast<Locale>(current.exchange(static_cast<std::uint8_t>(locale)));
}

std::string_view shell_text(Locale locale, std::size_t index) {
    const auto l = static_cast<std::size_t>(locale);
    // An out-of-range locale falls back to row 0, Turkish. The index has no such fallback and must
    // be below shell_text_count.
    return shell_texts[l < shell_texts.size() ? l : 0][index];
}

std::string plural_text(Locale locale, std::uint32_t count) {
    // French counts zero as singular: 0 gives "0 notification" in French but "0 notifications" in
    // English.
    const bool singular = count == 1 || (locale == Locale::fr && count == 0);
    std::string text(shell_text(locale, singular ? 13 : 14));
    const std::string digits = std::to_string(count);
    // The search resumes behind the inserted digits, so the inserted text is not scanned again.
    for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + digits.size()))
        text.replace(at, 3, digits);
    return text;
}

// Names come in order of preference, unreduced and possibly repeated; LANGUAGE goes first since it
// is itself a preference list.
std::vector<std::string> system_languages() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            // Empty parts are skipped: "fr::de" gives "fr" and "de". Without a colon, npos makes
            // substr take the whole remainder.
            if (auto part = rest.substr(0, colon); !part.empty()) out.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) out.emplace_back(v);
    return out;
}

// The first source that yields a supported language wins: stored choice, existing session,
// language names in order, then English.
Locale detect_ui_locale(const std::optional<fs::path>& data_folder, std::span<const std::string> languages) {
    auto decide = [&]() -> Locale {
        if (data_folder) {
            {
                std::lock_guard lock(folder_mutex);
                // The first folder stays: a later call with another one reads from that one, but
                // choices are still written to the first.
                if (!remembered_folder) remembered_folder = *data_folder;
            }
            // A missing file or unknown code falls through to the next source. Trimming lets a
            // file ending in a newline match.
            if (auto text = base::read_file(*data_folder / "ui-locale"))
                if (auto l = locale_from_code(trim(*text))) return *l;
            std::error_code ec;
            // A session without a usable stored choice means Turkish, whatever the system
            // languages are. With ec, a failed check counts as no session instead of throwing.
            if (fs::exists(*data_folder / "session.json", ec)) return Locale::tr;
        }
        for (const auto& name : languages) {
            // Cuts region and encoding: "de_AT.UTF-8" and "de-AT" both become "de". "C.UTF-8"
            // becomes "c", which matches no code, so the next name is tried.
            std::string primary = name.substr(0, name.find_first_of("-._"));
            if (primary.empty()) continue;
            for (char& c : primary)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (auto l = locale_from_code(primary)) return *l;
        }
        return Locale::en;
    };
    const Locale l = decide();
    set_current_ui_language(l);
    return l;
}

void locale_store_choice(Locale locale) {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(folder_mutex);
        // Copied so that the lock isn't held during disk work.
        folder = remembered_folder;
    }
    if (!folder) return;
    std::error_code ec;
    // The error isn't checked here: if the folder can't be made, the write below fails and is
    // logged. The running language is unaffected either way.
    fs::create_directories(*folder, ec);
    if (auto written = base::write_file_atomic(*folder / "ui-locale", locale_code(locale)); !written)
        base::logger("oru_desktop::locale")->debug("storing the UI language failed: {}", written.error().message());
}

}  // namespace oru::desktop
