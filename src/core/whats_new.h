#pragma once

// The what's-new catalogue: the cards of the introduction tour and of the
// latest release's tour, as one JSON document compiled into the resource
// bundle ("/com/vornaapp/Vorna/whats-new.json").
//
// Every text on a card is a message key of the gettext domain
// "vorna-whats-new" together with its untranslated English source; the cards
// show the key's translation, never the source.
//
// The reader is strict: every member is required, an unknown or repeated
// member fails, numbers are plain unsigned 32-bit integers, and nothing but
// blanks may follow the catalogue. A catalogue is all or nothing; a broken
// one gives an error text and the program runs without its tours. Whether a
// loaded catalogue is the one the program was built with (its revision and
// release sequence) is the application's decision, not this reader's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna::core {

// One translatable text.
struct WhatsNewText {
    // Message id in the domain "vorna-whats-new".
    std::string key;
    // The untranslated English text.
    std::string source;

    friend bool operator==(const WhatsNewText&, const WhatsNewText&) = default;
};

// The picture of a content card.
enum class WhatsNewIcon : std::uint8_t {
    Sources = 0,
    Destinations = 1,
    Notifications = 2,
    Inbox = 3,
};

// One item of a bullet list.
struct WhatsNewBullet {
    std::string id;
    WhatsNewText text;

    friend bool operator==(const WhatsNewBullet&, const WhatsNewBullet&) = default;
};

struct WhatsNewParagraph {
    WhatsNewText text;
    friend bool operator==(const WhatsNewParagraph&, const WhatsNewParagraph&) = default;
};
struct WhatsNewBullets {
    std::vector<WhatsNewBullet> items;
    friend bool operator==(const WhatsNewBullets&, const WhatsNewBullets&) = default;
};
struct WhatsNewNote {
    WhatsNewText text;
    friend bool operator==(const WhatsNewNote&, const WhatsNewNote&) = default;
};
// Kinds in the order of their "type" names: "paragraph", "bullets", "note".
using WhatsNewBlockContent = std::variant<WhatsNewParagraph, WhatsNewBullets, WhatsNewNote>;

// One block of a content card; its id is unique within the card.
struct WhatsNewBlock {
    std::string id;
    WhatsNewBlockContent content;

    friend bool operator==(const WhatsNewBlock&, const WhatsNewBlock&) = default;
};

struct WhatsNewWelcome {
    WhatsNewText title;
    WhatsNewText headline;
    WhatsNewText body;
    friend bool operator==(const WhatsNewWelcome&, const WhatsNewWelcome&) = default;
};
struct WhatsNewContent {
    WhatsNewIcon icon = WhatsNewIcon::Sources;
    WhatsNewText title;
    std::vector<WhatsNewBlock> blocks;
    friend bool operator==(const WhatsNewContent&, const WhatsNewContent&) = default;
};
// Kinds in the order of their "type" names: "welcome", "content".
using WhatsNewPageContent = std::variant<WhatsNewWelcome, WhatsNewContent>;

// One card. The tour state remembers shown cards by their id.
struct WhatsNewPageDefinition {
    std::string id;
    WhatsNewPageContent content;

    friend bool operator==(const WhatsNewPageDefinition&, const WhatsNewPageDefinition&) = default;
};

// The release whose cards the what's-new tour shows.
struct WhatsNewRelease {
    // The version name ("2.0").
    std::string id;
    // The release's ordinal.
    std::uint32_t sequence = 0;
    std::vector<WhatsNewPageDefinition> pages;

    friend bool operator==(const WhatsNewRelease&, const WhatsNewRelease&) = default;
};

struct WhatsNewCatalog {
    // Format version; a returned catalogue always has 1.
    std::uint32_t schema = 0;
    // Identity of the content (not looked at here).
    std::string revision;
    std::vector<WhatsNewPageDefinition> introduction;
    WhatsNewRelease latest_version;

    friend bool operator==(const WhatsNewCatalog&, const WhatsNewCatalog&) = default;
};

// The largest document read; anything longer is refused unread.
inline constexpr std::size_t kWhatsNewCatalogLimit = 1'048'576;

// Reads a catalogue. The failures: "catalog exceeds 1 MiB" for a longer
// document (before reading any of it); the reader's text, naming the fault
// and where it was found, for anything that breaks the format; "unsupported
// schema {n}" for a well-formed catalogue of another schema than 1 (checked
// only after the whole document was read, so a document that is both of
// another schema and broken reports what is broken). Pure: no I/O, no log.
std::expected<WhatsNewCatalog, std::string> parse_whats_new_catalog(std::string_view document);

// The catalogue's name of an icon ("sources", …).
std::string_view whats_new_icon_text(WhatsNewIcon icon) noexcept;

}  // namespace vorna::core
