/*
 * Turns the catalogue's JSON text into typed records and refuses what the format does not name.
 * parse_whats_new_catalog checks the size, then read_catalog descends through the read functions,
 * which hand a Reader a table of member names and the functions that fill the caller's record.
 * Objects whose shape depends on "type" are collected by Reader::tagged first and read by
 * kind_members through nested readers. A failure travels up as false, while the shared fault slot
 * keeps the innermost reader's error with its place in the whole document.
 */
#include "core/whats_new.h"

#include <algorithm>
#include <array>
#include <format>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "api/json_reader.h"

namespace vorna::core {

namespace {

using api::JsonCursor;
using api::JsonError;
using api::JsonKind;
using Step = JsonCursor::Step;

// Declared ahead because Member names Reader in its function type and Reader's methods take
// Members.
class Reader;

// One member of a record: its exact name and how its value is read.
struct Member {
    std::string_view name;
    // The functions capture the record being filled by reference, so a table must not outlive the
    // call that built it.
    std::function<bool(Reader&)> read;
};

// An object read whole before its kind is known: "type" taken out, every
// other member kept as its unread text.
struct Tagged {
    struct Kept {
        std::string key;
        // A view into the document, not a copy: the nested Reader works out its position from this
        // pointer.
        std::string_view raw;
    };
    std::string type;
    std::vector<Kept> members;
};

// Joins names for error texts. Two names give "`welcome` or `content`", three give "`paragraph`,
// `bullets` or `note`", and a single name stands alone.
std::string names_list(std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of name i. With three names, i = 1 gets ", " and i = 2 gets
        // " or ", because 2 + 1 equals the count.
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += std::format("`{}`", names[i]);
    }
    return list;
}

std::string names_list(std::span<const Member> members) {
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const Member& member : members) names.push_back(member.name);
    return names_list(names);
}

// The index found here also addresses the `seen` flags kept beside the table. Names are compared
// exactly, so "Id" is not "id".
std::optional<std::size_t> member_index(std::span<const Member> members, std::string_view name) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name) return i;
    }
    return std::nullopt;
}

// Reads one part of the document: the whole of it, or a member value kept by
// a tagged object and read once its kind is known. Every failure is reported
// once, with its position in the whole document, into the shared `fault`.
class Reader {
  public:
    // `view` lies inside `document`.
    Reader(std::string_view document, std::string_view view, std::optional<JsonError>& fault)
        : document_(document),
          base_(static_cast<std::size_t>(view.data() - document.data())),
          cursor_(view),
          fault_(fault) {}

    // Lets the code outside the class report a failure of its own and check that the text has
    // ended.
    JsonCursor& cursor() noexcept { return cursor_; }

    // After a read answered false: keeps this reader's failure as the
    // document's, unless a reader nested in it already reported one.
    void settle() {
        // The first report wins. A nested reader settles before its caller does, so the more exact
        // position is kept.
        if (!fault_ && cursor_.failed()) fault_ = absolute(cursor_.error());
    }

    bool string(std::string& out) {
        if (cursor_.peek() != JsonKind::String) return cursor_.fail_invalid_type("a string");
        return cursor_.read_string(out);
    }

    // A plain JSON integer from 0 to 4,294,967,295: no sign, fraction or
    // exponent (1.0 and -0 are not integers here), never a string.
    bool u32(std::uint32_t& out) {
        // A quoted "1" stops here as a wrong type; -1 and 1.5 are numbers and get as far as the
        // range test below.
        if (cursor_.peek() != JsonKind::Number) return cursor_.fail_invalid_type("u32");
        api::JsonNumber number;
        if (!cursor_.read_number(number)) return false;
        // 4,294,967,295 passes and 4,294,967,296 fails. The test is also what makes the narrowing
        // cast below lossless.
        if (number.kind != api::JsonNumber::Kind::Unsigned ||
            number.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
            return cursor_.fail(
                std::format("invalid value: {}, expected u32", JsonCursor::describe_number(number)));
        }
        out = static_cast<std::uint32_t>(number.unsigned_value);
        return true;
    }

    // An empty array succeeds and adds nothing. When an element fails, those already read stay in
    // `out`, so a caller must not use the list after false.
    template <class Element, class ReadElement>
    bool list(std::vector<Element>& out, ReadElement read_element) {
        if (cursor_.peek() != JsonKind::Array) return cursor_.fail_invalid_type("a sequence");
        if (!cursor_.begin_array()) return false;
        bool first = true;
        for (;;) {
            switch (cursor_.next_element(first)) {
                case Step::Element: {
                    // A fresh element each round, so nothing carries over from the item before.
                    Element element;
                    if (!read_element(*this, element)) return false;
                    out.push_back(std::move(element));
                    break;
                }
                case Step::End:
                    return true;
                default:
                    return false;
            }
        }
    }

    // An object with exactly `members`, each once, in any order.
    bool object(std::string_view expected, std::span<const Member> members) {
        if (cursor_.peek() != JsonKind::Object) return cursor_.fail_invalid_type(expected);
        if (!cursor_.begin_object()) return false;
        // One flag per table entry, by index: a flag already set exposes a repeated member, one
        // still clear at the end a missing member.
        std::vector<bool> seen(members.size(), false);
        bool first = true;
        std::string_view key;
        for (;;) {
            switch (cursor_.next_member(first, key)) {
                case Step::Member: {
                    const auto index = member_index(members, key);
                    if (!index) {
                        return cursor_.fail(
                            std::format("unknown field `{}`, expected {}", key, names_list(members)));
                    }
                    // Tested before the value is read, so a repeated member cannot overwrite the
                    // first.
                    if (seen[*index]) return cursor_.fail(std::format("duplicate field `{}`", key));
                    seen[*index] = true;
                    // The value is read by this same reader, which leaves the cursor ready for the
                    // next member.
                    if (!members[*index].read(*this)) return false;
                    break;
                }
                case Step::End:
                    // Members may come in any order, so a missing one is known only at the closing
                    // brace.
                    return all_seen(members, seen);
                default:
                    return false;
            }
        }
    }

    // An object of one of several kinds, named by its "type" member, which
    // may stand anywhere: the object is read whole first, keeping every other
    // member unread. A name that no kind of the family has fails at once.
    bool tagged(std::string_view expected, std::span<const std::string_view> family, Tagged& out) {
        if (cursor_.peek() != JsonKind::Object) return cursor_.fail_invalid_type(expected);
        if (!cursor_.begin_object()) return false;
        bool has_type = false;
        bool first = true;
        std::string_view key;
        for (;;) {
            switch (cursor_.next_member(first, key)) {
                case Step::Member: {
                    if (key == "type") {
                        if (has_type) return cursor_.fail("duplicate field `type`");
                        has_type = true;
                        if (!string(out.type)) return false;
                        break;
                    }
                    // The family joins the members of all kinds, since "type" may not have been
                    // seen yet. "items" in a note therefore passes here and is refused later by
                    // kind_members.
                    if (std::ranges::find(family, key) == family.end()) {
                        std::vector<std::string_view> names{"type"};
                        names.insert(names.end(), family.begin(), family.end());
                        return cursor_.fail(
                            std::format("unknown field `{}`, expected {}", key, names_list(names)));
                    }
                    // Copied because `key` is only a view handed out by the cursor, which moves on
                    // in skip_value.
                    std::string name(key);
                    if (std::ranges::any_of(out.members,
                                            [&name](const Tagged::Kept& kept) { return kept.key == name; })) {
                        return cursor_.fail(std::format("duplicate field `{}`", name));
                    }
                    std::string_view raw;
                    if (!cursor_.skip_value(raw)) return false;
                    out.members.push_back(Tagged::Kept{std::move(name), raw});
                    break;
                }
                case Step::End:
                    // "type" may be the last member, so its absence shows only at the end of the
                    // object.
                    if (!has_type) return cursor_.fail("missing field `type`");
                    return true;
                default:
                    return false;
            }
        }
    }

    // The kept members of a tagged object, read as the chosen kind's `members`.
    bool kind_members(const Tagged& tagged, std::span<const Member> members) {
        // These flags serve only to find missing members; tagged() has already refused repeated
        // ones.
        std::vector<bool> seen(members.size(), false);
        for (const Tagged::Kept& kept : tagged.members) {
            const auto index = member_index(members, kept.key);
            // With "type" set to "note", a kept "items" gives "unknown field `items` in variant
            // `note`, expected `text`".
            if (!index) {
                return cursor_.fail(std::format("unknown field `{}` in variant `{}`, expected {}", kept.key,
                                                tagged.type, names_list(members)));
            }
            seen[*index] = true;
            // The whole document is passed on, not this reader's part, so positions stay correct
            // however deeply tagged objects nest.
            Reader nested(document_, kept.raw, fault_);
            if (!members[*index].read(nested)) {
                // The error has to be saved now, as the nested reader and its cursor end with this
                // scope.
                nested.settle();
                return false;
            }
        }
        return all_seen(members, seen);
    }

    // Called after tagged() has succeeded, so an object with both an unknown member and an unknown
    // kind reports the member.
    bool unknown_kind(const Tagged& tagged, std::span<const std::string_view> kinds) {
        return cursor_.fail(std::format("unknown variant `{}`, expected {}", tagged.type, names_list(kinds)));
    }

  private:
    // Goes by table order and names just the first gap: an empty page object reports `id`, though
    // `content` is missing too.
    bool all_seen(std::span<const Member> members, const std::vector<bool>& seen) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!seen[i]) return cursor_.fail(std::format("missing field `{}`", members[i].name));
        }
        return true;
    }

    // A position inside this reader's part, made a position in the document.
    JsonError absolute(JsonError local) const {
        // Everything ahead of this reader's part; its line breaks give the number of lines to add.
        const std::string_view before = document_.substr(0, base_);
        const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
        const auto newline = before.rfind('\n');
        // Bytes between the last line break and the part. With base_ 30 and the break at 20, these
        // are bytes 21 to 29, so 9.
        const std::size_t column = newline == std::string_view::npos ? base_ : base_ - newline - 1;
        // Only the part's first line shares its line with earlier text: local column 5 becomes 14
        // in that example, while later lines keep their column. The test must precede the addition
        // to local.line.
        if (local.line == 1) local.column += column;
        local.line += lines;
        return local;
    }

    std::string_view document_;
    // Byte offset of this reader's part in the document, 0 for the outermost reader.
    std::size_t base_;
    JsonCursor cursor_;
    // Refers to a local of parse_whats_new_catalog and is shared with nested readers, so no reader
    // may outlive that call.
    std::optional<JsonError>& fault_;
};

// The icons read_icon accepts, in the order its error text lists them. A new icon must be added
// here as well as to whats_new_icon_text, or its name is refused.
constexpr std::array<WhatsNewIcon, 4> kIcons = {WhatsNewIcon::Sources, WhatsNewIcon::Destinations,
                                                WhatsNewIcon::Notifications, WhatsNewIcon::Inbox};

// The pattern of the plain record readers: the table is built anew for each call because its
// functions are bound to this call's `out`, and object() uses it before returning.
bool read_text(Reader& reader, WhatsNewText& out) {
    const Member members[] = {
        {"key", [&out](Reader& r) { return r.string(out.key); }},
        {"source", [&out](Reader& r) { return r.string(out.source); }},
    };
    return reader.object("struct WhatsNewText", members);
}

bool read_icon(Reader& reader, WhatsNewIcon& out) {
    std::string text;
    if (!reader.string(text)) return false;
    for (const WhatsNewIcon icon : kIcons) {
        // Compares with the same function that names icons elsewhere, so reading and naming cannot
        // drift apart. `out` changes only on a match.
        if (text == whats_new_icon_text(icon)) {
            out = icon;
            return true;
        }
    }
    // Sized in advance, since transform writes into existing elements and does not append.
    std::vector<std::string_view> names(kIcons.size());
    std::ranges::transform(kIcons, names.begin(), whats_new_icon_text);
    return reader.cursor().fail(std::format("unknown variant `{}`, expected {}", text, names_list(names)));
}

bool read_bullet(Reader& reader, WhatsNewBullet& out) {
    const Member members[] = {
        {"id", [&out](Reader& r) { return r.string(out.id); }},
        {"text", [&out](Reader& r) { return read_text(r, out.text); }},
    };
    return reader.object("struct WhatsNewBullet", members);
}

bool read_block_content(Reader& reader, WhatsNewBlockContent& out) {
    // "text" belongs to paragraphs and notes, "items" to bullet lists.
    static constexpr std::string_view kFamily[] = {"text", "items"};
    static constexpr std::string_view kKinds[] = {"paragraph", "bullets", "note"};
    Tagged tagged;
    if (!reader.tagged("enum WhatsNewBlockContent", kFamily, tagged)) return false;
    if (tagged.type == "paragraph") {
        // The alternative is created first, so the table's functions can fill it in place. Another
        // emplace on `out` would leave `kind` dangling.
        auto& kind = out.emplace<WhatsNewParagraph>();
        const Member members[] = {{"text", [&kind](Reader& r) { return read_text(r, kind.text); }}};
        return reader.kind_members(tagged, members);
    }
    if (tagged.type == "bullets") {
        auto& kind = out.emplace<WhatsNewBullets>();
        // `r` is the nested reader over the kept array text, not the `reader` that collected the
        // object.
        const Member members[] = {{"items", [&kind](Reader& r) { return r.list(kind.items, read_bullet); }}};
        return reader.kind_members(tagged, members);
    }
    // A note has the same members as a paragraph; only the type name tells them apart.
    if (tagged.type == "note") {
        auto& kind = out.emplace<WhatsNewNote>();
        const Member members[] = {{"text", [&kind](Reader& r) { return read_text(r, kind.text); }}};
        return reader.kind_members(tagged, members);
    }
    return reader.unknown_kind(tagged, kKinds);
}

bool read_block(Reader& reader, WhatsNewBlock& out) {
    const Member members[] = {
        {"id", [&out](Reader& r) { return r.string(out.id); }},
        {"content", [&out](Reader& r) { return read_block_content(r, out.content); }},
    };
    return reader.object("struct WhatsNewBlock", members);
}

bool read_page_content(Reader& reader, WhatsNewPageContent& out) {
    // "title" occurs in both kinds and is listed once. An "icon" on a welcome page passes this
    // list but fails in kind_members, which expects `title`, `headline` or `body`.
    static constexpr std::string_view kFamily[] = {"title", "headline", "body", "icon", "blocks"};
    static constexpr std::string_view kKinds[] = {"welcome", "content"};
    Tagged tagged;
    if (!reader.tagged("enum WhatsNewPageContent", kFamily, tagged)) return false;
    if (tagged.type == "welcome") {
        auto& kind = out.emplace<WhatsNewWelcome>();
        const Member members[] = {
            {"title", [&kind](Reader& r) { return read_text(r, kind.title); }},
            {"headline", [&kind](Reader& r) { return read_text(r, kind.headline); }},
            {"body", [&kind](Reader& r) { return read_text(r, kind.body); }},
        };
        return reader.kind_members(tagged, members);
    }
    if (tagged.type == "content") {
        auto& kind = out.emplace<WhatsNewContent>();
        const Member members[] = {
            {"icon", [&kind](Reader& r) { return read_icon(r, kind.icon); }},
            {"title", [&kind](Reader& r) { return read_text(r, kind.title); }},
            {"blocks", [&kind](Reader& r) { return r.list(kind.blocks, read_block); }},
        };
        return reader.kind_members(tagged, members);
    }
    return reader.unknown_kind(tagged, kKinds);
}

// Serves the introduction and the release's pages alike.
bool read_page(Reader& reader, WhatsNewPageDefinition& out) {
    const Member members[] = {
        {"id", [&out](Reader& r) { return r.string(out.id); }},
        {"content", [&out](Reader& r) { return read_page_content(r, out.content); }},
    };
    return reader.object("struct WhatsNewPageDefinition", members);
}

bool read_release(Reader& reader, WhatsNewRelease& out) {
    const Member members[] = {
        {"id", [&out](Reader& r) { return r.string(out.id); }},
        {"sequence", [&out](Reader& r) { return r.u32(out.sequence); }},
        {"pages", [&out](Reader& r) { return r.list(out.pages, read_page); }},
    };
    return reader.object("struct WhatsNewRelease", members);
}

// The schema number is only stored here; parse_whats_new_catalog judges it after the whole text
// has been read.
bool read_catalog(Reader& reader, WhatsNewCatalog& out) {
    const Member members[] = {
        {"schema", [&out](Reader& r) { return r.u32(out.schema); }},
        {"revision", [&out](Reader& r) { return r.string(out.revision); }},
        {"introduction", [&out](Reader& r) { return r.list(out.introduction, read_page); }},
        {"latest_version", [&out](Reader& r) { return read_release(r, out.latest_version); }},
    };
    return reader.object("struct WhatsNewCatalog", members);
}

}  // namespace

std::string_view whats_new_icon_text(WhatsNewIcon icon) noexcept {
    switch (icon) {
        case WhatsNewIcon::Sources:
            return "sources";
        case WhatsNewIcon::Destinations:
            return "destinations";
        case WhatsNewIcon::Notifications:
            return "notifications";
        case WhatsNewIcon::Inbox:
            return "inbox";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new icon lacks a name.
    return {};
}

std::expected<WhatsNewCatalog, std::string> parse_whats_new_catalog(std::string_view document) {
    // The limit bounds the work before a single byte is looked at.
    if (document.size() > kWhatsNewCatalogLimit) return std::unexpected(std::string("catalog exceeds 1 MiB"));

    WhatsNewCatalog catalog;
    std::optional<JsonError> fault;
    // The document is passed both as the whole and as the part to read, which makes the base
    // offset 0.
    Reader reader(document, document, fault);
    // finish() runs only after a successful read and refuses text left behind the catalogue;
    // settle() picks up its error in the same way.
    if (!read_catalog(reader, catalog) || !reader.cursor().finish()) {
        reader.settle();
        // The partly filled catalogue is dropped. The fixed text covers a false answer for which
        // no error was recorded.
        return std::unexpected(fault ? fault->text() : std::string("the catalogue could not be read"));
    }
    // Only a catalogue that read cleanly is judged by its schema: a document
    // of another format version that is also broken reports what is broken.
    if (catalog.schema != 1) return std::unexpected(std::format("unsupported schema {}", catalog.schema));
    return catalog;
}

}  // namespace vorna::core
