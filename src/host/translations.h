#pragma once

// The process locale and the gettext catalogues, set up once before any
// window or thread exists. Message ids are keys ("app_name"), so English is a
// catalogue like any other and "en" always ends the language list.

#include <optional>
#include <string>
#include <vector>

namespace vorna::host {

// The whole set-up: locale from the environment, English forced when the
// messages locale is C or POSIX, LANGUAGE rebuilt, both text domains bound.
// Writes LANGUAGE (and LC_ALL when forcing): call before any other thread.
void i18n_init();
// The same with another name for the English locale (tests name one that is
// not installed, to see the fallback): when it is missing, the first
// installed locale of `other_english` takes its place, else C.UTF-8 (where
// the C library's gettext reads no catalogue, so texts show as their ids).
void i18n_init_forcing(const char* english_locale);
void i18n_init_forcing(const char* english_locale, const std::vector<std::string>& other_english);

// $APPDIR/usr/share/locale inside an AppImage; otherwise the directory the
// build compiled its catalogues into, or the installed one when that is gone.
std::string locale_dir();
// The same for the what's-new cards' domain; installed, both are one
// directory, but the build compiles each domain into a directory of its own.
std::string whats_new_locale_dir();

void reset_locale_from_environment();
// setlocale(LC_MESSAGES, NULL), or none.
std::optional<std::string> messages_locale();
// nl_langinfo(CODESET), or the empty text.
std::string locale_charmap();
void bind_text_domain(const std::string& domain, const std::string& directory);

// The tag the service gets in "accept-language", from GLib's language list.
std::optional<std::string> accept_language();
// de_DE.UTF-8 -> "de-DE"; C, POSIX, C.* and names that cut to nothing are skipped.
std::optional<std::string> first_usable_language(const std::vector<std::string>& names);

// The rules of the set-up, without touching the process.
bool must_force_english(const std::optional<std::string>& messages);
// LANGUAGE's non-empty pieces, or (when there are none) the messages locale
// and its language; "en" appended when missing. `language` null = unset.
std::vector<std::string> language_list(const char* language, const std::optional<std::string>& messages);

// The three lines "--probe-locale" prints, without their line ends.
std::vector<std::string> probe_locale_lines();

}  // namespace vorna::host
