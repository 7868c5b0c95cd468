/*
 * Sets the process locale and points gettext at the program's catalogues. i18n_init_forcing does
 * the work in a fixed order: read the locale the environment asks for, derive the language list
 * and whether English must be forced, rewrite LC_ALL and LANGUAGE, set the locale again from them,
 * then bind both text domains. The environment variables and the C library's locale are the shared
 * state, so this runs before threads start. The rules in between are plain functions of their
 * arguments, and the remaining functions read the result.
 */
#include "host/translations.h"

#include <glib.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "config.h"

namespace vorna::host {

namespace {

constexpr const char* kDomain = "vorna";
constexpr const char* kWhatsNewDomain = "vorna-whats-new";

// Without a stop character the whole text is kept: "de_DE.UTF-8" cut at "@." gives "de_DE", and
// "de" stays "de".
std::string cut_at_first_of(std::string_view text, std::string_view stops) {
    const auto end = text.find_first_of(stops);
    return std::string(text.substr(0, end == std::string_view::npos ? text.size() : end));
}

std::string locale_dir_with(const char* build_dir) {
    // APPDIR wins without a check that the directory exists; an empty value counts as unset.
    const char* appdir = std::getenv("APPDIR");
    if (appdir != nullptr && *appdir != '\0') {
        return std::string(appdir) + "/usr/share/locale";
    }
    // Like the settings schema, the catalogues are first looked for where the
    // build compiled them, so the program runs from its build directory.
    if (g_file_test(build_dir, G_FILE_TEST_IS_DIR)) {
        return build_dir;
    }
    return VORNA_LOCALE_DIR;
}

}  // namespace

std::string locale_dir() {
    return locale_dir_with(VORNA_BUILD_LOCALE_DIR);
}

std::string whats_new_locale_dir() {
    return locale_dir_with(VORNA_BUILD_WHATS_NEW_LOCALE_DIR);
}

// The locale is set once at start-up, before the program starts any thread,
// and only read afterwards: setlocale's lack of thread safety cannot bite.
void reset_locale_from_environment() {
    std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe)
}

std::optional<std::string> messages_locale() {
    // A null locale argument only asks for the current name and changes nothing. The name is
    // copied because a later setlocale may overwrite the returned buffer.
    const char* name = std::setlocale(LC_MESSAGES, nullptr);  // NOLINT(concurrency-mt-unsafe)
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

std::string locale_charmap() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset == nullptr ? std::string() : std::string(codeset);
}

void bind_text_domain(const std::string& domain, const std::string& directory) {
    bindtextdomain(domain.c_str(), directory.c_str());
    // gettext would otherwise convert texts to the locale's character set; GLib expects UTF-8.
    bind_textdomain_codeset(domain.c_str(), "UTF-8");
}

bool must_force_english(const std::optional<std::string>& messages) {
    if (!messages) return true;
    // The prefix test catches names such as "C.UTF-8", where the character set is fine but gettext
    // still reads no catalogue.
    return *messages == "C" || *messages == "POSIX" || messages->starts_with("C.");
}

// The messages locale counts only when LANGUAGE gives no piece. LANGUAGE "de::fr" becomes de, fr,
// en; without it, "pt_BR.UTF-8" becomes pt_BR, pt, en, and "C.UTF-8" is cut to "C" and leaves just
// en. A LANGUAGE that is not valid UTF-8 is treated as unset.
std::vector<std::string> language_list(const char* language, const std::optional<std::string>& messages) {
    std::vector<std::string> list;
    if (language != nullptr && g_utf8_validate(language, -1, nullptr)) {
        std::string_view rest(language);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) list.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (list.empty()) {
        const std::string prefix = cut_at_first_of(messages.value_or(""), "@.");
        if (!prefix.empty() && prefix != "C" && prefix != "POSIX") {
            list.push_back(prefix);
            const auto underscore = prefix.find('_');
            if (underscore != std::string::npos) list.push_back(prefix.substr(0, underscore));
        }
    }
    // Only an exact "en" counts as present, so "en_GB" alone still gets "en" after it as the last
    // resort.
    if (std::ranges::find(list, "en") == list.end()) list.emplace_back("en");
    return list;
}

void i18n_init() {
    i18n_init_forcing("en_US.UTF-8");
}

void i18n_init_forcing(const char* english_locale) {
    i18n_init_forcing(english_locale, {"en_GB.UTF-8", "en_IE.UTF-8", "en_CA.UTF-8", "en_AU.UTF-8",
                                       "en_NZ.UTF-8", "en_ZA.UTF-8", "en_IN.UTF-8"});
}

void i18n_init_forcing(const char* english_locale, const std::vector<std::string>& other_english) {
    reset_locale_from_environment();
    // Read before the environment is rewritten, since the pointer from getenv may not survive a
    // later g_setenv; language_list copies its pieces. At program start a locale that is not
    // installed leaves the C library in "C", so that case is forced to English as well.
    const std::optional<std::string> messages = messages_locale();
    const bool force_english = must_force_english(messages);
    const std::vector<std::string> list = language_list(std::getenv("LANGUAGE"), messages);

    // Forcing replaces the locale, not the user's languages: with LANG=C and LANGUAGE=de the list
    // is still de:en, and the forced locale is what lets gettext follow it.
    if (force_english) g_setenv("LC_ALL", english_locale, TRUE);
    std::string joined;
    for (const std::string& entry : list) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    g_setenv("LANGUAGE", joined.c_str(), TRUE);

    // setlocale gives null and changes nothing when the locale is unavailable. The fallback is
    // limited to the forced case, the one in which LC_ALL was replaced here.
    if (std::setlocale(LC_ALL, "") == nullptr && force_english) {  // NOLINT(concurrency-mt-unsafe)
        // Without that locale the C library would stay in ASCII "C", where
        // gettext ignores LANGUAGE and every text shows as its message id.
        // It ignores the catalogues in C.UTF-8 too, so another English
        // locale is the next best; C.UTF-8 at least keeps texts in UTF-8.
        std::string chosen = "C.UTF-8";
        for (const std::string& candidate : other_english) {
            // newlocale tests whether a locale is installed without changing the process locale.
            // The first hit wins, so the order of the candidates is their preference.
            if (locale_t probe = newlocale(LC_ALL_MASK, candidate.c_str(), nullptr)) {
                freelocale(probe);
                chosen = candidate;
                break;
            }
        }
        g_setenv("LC_ALL", chosen.c_str(), TRUE);
        std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe)
        log_message(chosen == "C.UTF-8" ? std::string("no English locale is installed (") + english_locale +
                                              " included); texts show as their message ids"
                                        : std::string("the ") + english_locale +
                                              " locale is not installed; English texts use " + chosen);
    }

    bind_text_domain(kWhatsNewDomain, whats_new_locale_dir());
    bind_text_domain(kDomain, locale_dir());
    // Lookups that name no domain go to this one; the what's-new texts have to be asked for by
    // their own domain.
    textdomain(kDomain);
}

std::optional<std::string> first_usable_language(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string cut = cut_at_first_of(name, "@.");
        if (cut.empty() || cut == "POSIX" || cut == "C" || cut.starts_with("C.")) continue;
        std::ranges::replace(cut, '_', '-');
        return cut;
    }
    return std::nullopt;
}

// GLib works its list out from the environment, so i18n_init has to run first for the rebuilt
// LANGUAGE to count. The names belong to GLib and are copied.
std::optional<std::string> accept_language() {
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
        names.emplace_back(*name);
    }
    return first_usable_language(names);
}

std::vector<std::string> probe_locale_lines() {
    return {
        "locale-charmap " + locale_charmap(),
        "locale-messages " + messages_locale().value_or(""),
        std::string("locale-catalog ") + g_dgettext(kDomain, "app_name"),
    };
}

}  // namespace vorna::host
