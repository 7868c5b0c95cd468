// The what's-new catalogue reader: the built-in catalogue, the size limit,
// the schema check after decoding, and a table of broken documents made from
// one small valid catalogue that uses every record and kind (every member
// left out, repeated, joined by an unknown one, or given a value of the wrong
// type), plus trailing text, numbers that are not plain u32 integers and
// nesting. A broken catalogue is an error text, never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <format>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/whats_new.h"

namespace vorna::core {
namespace {

// A JSON value for building test documents; members keep their order and may
// repeat, which no library tree allows.
struct JsonMember;
// Tests the catalogue reader by damaging one small valid document in many systematic ways and
// checking how the reader answers. valid_catalogue builds that document as a Json tree, all_paths
// lists its nodes, follow reaches one of them for editing, and dump turns the result into text for
// parse_whats_new_catalog. fails_to_decode then tells a decoding error with a position from the
// fixed size and schema errors. The tests edit their own trees, so damage from one case doesn't
// leak into the next. The last two tests read the shipped resource file instead and pin its ids,
// keys and order.
struct Json {
    enum class Kind { Scalar, Object, Array };
    Kind kind = Kind::Scalar;
    std::string scalar;  // as written: "\"text\"", "1", "null"
    // A vector of a type that is only declared so far is allowed here, but its elements can't be
    // used until JsonMember is complete, which is why the methods are defined below that struct.
    std::vector<JsonMember> members;
    std::vector<Json> elements;

    Json& at(std::string_view key);
    void erase(std::string_view key);
    std::string dump() const;
};

// Holds a Json by value, so it has to follow the full definition of Json.
struct JsonMember {
    std::string name;
    Json value;
};

// Returns the first member with that name. The reference points into the members vector, so adding
// or removing members of this node can invalidate it.
Json& Json::at(std::string_view key) {
    for (auto& [name, value] : members) {
        if (name == key) return value;
    }
    // A wrong key is a mistake in the test itself, so it is recorded as a failure. Returning this
    // node gives the caller a valid reference to go on with, though a following assignment then
    // replaces the whole node.
    ADD_FAILURE() << "no member " << key;
    return *this;
}

// Removes each member with that name and does nothing when there is none, unlike at, which reports
// a missing name.
void Json::erase(std::string_view key) {
    std::erase_if(members, [key](const JsonMember& member) { return member.name == key; });
}

// Writes compact JSON in stored order, without blanks or line breaks, so tests can predict columns
// and search for exact fragments. An object with a = 1 and an empty array b gives {"a":1,"b":[]}.
// Names and scalars are copied without escaping or checking, which lets a test write broken JSON
// on purpose.
std::string Json::dump() const {
    std::string out;
    // The kind alone decides which field is written. Members left on a scalar or an array would be
    // silently ignored.
    switch (kind) {
        case Kind::Scalar:
            return scalar;
        case Kind::Object:
            out = "{";
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ",";
                out += "\"" + members[i].name + "\":" + members[i].value.dump();
            }
            return out + "}";
        case Kind::Array:
            out = "[";
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i > 0) out += ",";
                out += elements[i].dump();
            }
            return out + "]";
    }
    // No enumerator leads here, as each case above returns.
    return out;
}

// Leaves the kind at its default, Scalar, so dump copies the text through untouched. It serves for
// numbers and null, and also for malformed or very deep fragments that the tree shouldn't model.
Json raw(std::string text) {
    Json value;
    value.scalar = std::move(text);
    return value;
}
// Adds the quotes but escapes nothing, so the text must not hold a quote, backslash or control
// character if the result is to be valid JSON.
Json str(std::string_view text) {
    return raw("\"" + std::string(text) + "\"");
}
Json obj(std::vector<JsonMember> members) {
    Json value;
    value.kind = Json::Kind::Object;
    value.members = std::move(members);
    return value;
}
Json arr(std::vector<Json> elements) {
    Json value;
    value.kind = Json::Kind::Array;
    value.elements = std::move(elements);
    return value;
}
Json text(std::string_view key, std::string_view source) {
    return obj({{"key", str(key)}, {"source", str(source)}});
}

// The smallest catalogue with every record and every kind in it.
Json valid_catalogue() {
    // The welcome kind carries three texts directly and has neither icon nor blocks, which the
    // test for members of a foreign kind relies on.
    Json welcome = obj({{"id", str("welcome")},
                        {"content", obj({{"type", str("welcome")},
                                         {"title", text("w.title", "Vorna")},
                                         {"headline", text("w.headline", "Headline")},
                                         {"body", text("w.body", "Body")}})}});
    // One block of each kind, in the order paragraph, bullets, note. Tests reach them by position,
    // so reordering them breaks paths such as blocks[1].content.items.
    Json blocks = arr({
        obj({{"id", str("overview")},
             {"content", obj({{"type", str("paragraph")}, {"text", text("c.overview", "Overview:")}})}}),
        obj({{"id", str("list")},
             {"content",
              obj({{"type", str("bullets")},
                   {"items", arr({obj({{"id", str("one")}, {"text", text("c.one", "One")}})})}})}}),
        obj({{"id", str("aside")},
             {"content", obj({{"type", str("note")}, {"text", text("c.note", "Note")}})}}),
    });
    Json content = obj({{"id", str("2.0.inbox")},
                        {"content", obj({{"type", str("content")},
                                         {"icon", str("inbox")},
                                         {"title", text("c.title", "Inbox")},
                                         {"blocks", blocks}})}});
    // The content page is copied into both lists. An edit to introduction[1] therefore leaves
    // latest_version.pages[0] as it was, and a walk over the tree visits both copies.
    return obj(
        {{"schema", raw("1")},
         {"revision", str("r")},
         {"introduction", arr({welcome, content})},
         {"latest_version", obj({{"id", str("2.0")}, {"sequence", raw("2")}, {"pages", arr({content})}})}});
}

// A way through the tree: member names and array positions.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

// An empty path gives the root itself. A missing member is reported by at, while a position past
// the end throws from the vector's own at. The reference stays usable only as long as the vectors
// on the way to it aren't resized.
Json& follow(Json& root, const Path& path) {
    Json* node = &root;
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            node = &node->at(*key);
        } else {
            node = &node->elements.at(std::get<std::size_t>(step));
        }
    }
    return *node;
}

// Names a node in failure output: the steps "introduction", 0, "content" give
// "$.introduction[0].content", and the empty path gives "$".
std::string path_text(const Path& path) {
    std::string out = "$";
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            out += "." + *key;
        } else {
            out += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
        }
    }
    return out;
}

// Every node's path, the root first.
void collect_paths(const Json& node, Path& here, std::vector<Path>& out) {
    // Stores a copy, because here goes on changing during the walk. A parent comes before its
    // children: {"a":[1]} yields $, $.a and $.a[0].
    out.push_back(here);
    if (node.kind == Json::Kind::Object) {
        for (const auto& [name, value] : node.members) {
            here.emplace_back(name);
            collect_paths(value, here, out);
            // Takes the step off again, so the next sibling starts from the parent's path rather
            // than from this child's.
            here.pop_back();
        }
    } else if (node.kind == Json::Kind::Array) {
        for (std::size_t i = 0; i < node.elements.size(); ++i) {
            here.emplace_back(i);
            collect_paths(node.elements[i], here, out);
            here.pop_back();
        }
    }
}

// The paths hold names and positions, not references, so a list made from one tree also fits its
// copies.
std::vector<Path> all_paths(const Json& root) {
    std::vector<Path> out;
    Path here;
    collect_paths(root, here, out);
    return out;
}

// A decoding failure: the reader's text with its position, neither of the
// two fixed texts.
::testing::AssertionResult fails_to_decode(const std::string& document) {
    auto parsed = parse_whats_new_catalog(document);
    if (parsed) return ::testing::AssertionFailure() << "read: " << document;
    // A position alone isn't enough and neither is the absence of the fixed texts: both are
    // tested, so a case that fails for its size or schema number can't pass as a decoding error.
    if (parsed.error().find(" at line ") == std::string::npos ||
        parsed.error().starts_with("unsupported schema") || parsed.error() == "catalog exceeds 1 MiB") {
        return ::testing::AssertionFailure() << "not a decoding error: " << parsed.error();
    }
    return ::testing::AssertionSuccess();
}

// The error text, or a marker when the document was read.
std::string error_of(const std::string& document) {
    auto parsed = parse_whats_new_catalog(document);
    // The marker differs from the expected error texts, so a document that was read by mistake
    // fails the comparison and shows why.
    return parsed ? std::string("(read)") : parsed.error();
}

std::string built_in_catalogue() {
    // Without the variable the path is taken from the working directory. If the file can't be
    // opened the result is an empty string, which the caller has to check.
    const char* root = std::getenv("VORNA_SOURCE_ROOT");
    std::ifstream file(std::string(root != nullptr ? root : ".") + "/resources/whats-new.json",
                       std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(WhatsNewCatalog, TheSmallCatalogueReadsEveryRecordAndKind) {
    auto parsed = parse_whats_new_catalog(valid_catalogue().dump());
    // Fatal, because the lines below read the parsed value. The size checks further down are fatal
    // for the same reason: they guard the indexing that follows.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->schema, 1u);
    EXPECT_EQ(parsed->revision, "r");
    ASSERT_EQ(parsed->introduction.size(), 2u);
    const auto& welcome = std::get<WhatsNewWelcome>(parsed->introduction[0].content);
    EXPECT_EQ(welcome.headline, (WhatsNewText{"w.headline", "Headline"}));
    const auto& content = std::get<WhatsNewContent>(parsed->introduction[1].content);
    EXPECT_EQ(content.icon, WhatsNewIcon::Inbox);
    ASSERT_EQ(content.blocks.size(), 3u);
    EXPECT_EQ(std::get<WhatsNewParagraph>(content.blocks[0].content).text.source, "Overview:");
    EXPECT_EQ(std::get<WhatsNewBullets>(content.blocks[1].content).items,
              (std::vector<WhatsNewBullet>{{"one", {"c.one", "One"}}}));
    EXPECT_EQ(std::get<WhatsNewNote>(content.blocks[2].content).text.key, "c.note");
    EXPECT_EQ(parsed->latest_version.id, "2.0");
    EXPECT_EQ(parsed->latest_version.sequence, 2u);
    // Compares the whole page, nested blocks included, since both lists were built from the same
    // content page.
    EXPECT_EQ(parsed->latest_version.pages, (std::vector<WhatsNewPageDefinition>{parsed->introduction[1]}));
}

TEST(WhatsNewCatalog, MembersMayComeInAnyOrderAndTypeMayStandLast) {
    const auto expected = parse_whats_new_catalog(valid_catalogue().dump());
    ASSERT_TRUE(expected.has_value());
    // Every object's members reversed: "type" then follows the kind's members.
    Json reversed = valid_catalogue();
    // The path list is made once, before anything moves. It stays right during the reversal
    // because members are found by name and array elements keep their order. Scalars and arrays
    // have no members, so reversing theirs does nothing.
    for (const Path& path : all_paths(reversed)) {
        Json& node = follow(reversed, path);
        std::ranges::reverse(node.members);
    }
    // Confirms that the setup worked: a closing brace straight after the type shows it now stands
    // last in the welcome object. Without this the test could pass on an unchanged order.
    ASSERT_TRUE(reversed.dump().find(R"("type":"welcome"})") != std::string::npos);
    const auto parsed = parse_whats_new_catalog(reversed.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *expected);
}

TEST(WhatsNewCatalog, EmptyListsAndEmptyTextsAreAccepted) {
    Json catalogue = valid_catalogue();
    catalogue.at("revision") = str("");
    // This reference is used for several edits below. They change values inside the node but don't
    // resize the members vector that holds it.
    Json& content = follow(catalogue, {"introduction", std::size_t{1}, "content"});
    follow(content, {"blocks", std::size_t{1}, "content", "items"}).elements.clear();
    content.at("title") = text("", "");
    // Drops the note block, leaving the paragraph and the emptied bullet list, so the reader can't
    // be demanding one block of each kind.
    follow(content, {"blocks"}).elements.resize(2);
    follow(catalogue, {"latest_version", "pages"}).elements.clear();
    auto parsed = parse_whats_new_catalog(catalogue.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->latest_version.pages.empty());

    // Tried as a second step, so a failure shows whether the empty introduction or one of the
    // earlier edits was refused.
    catalogue.at("introduction").elements.clear();
    EXPECT_TRUE(parse_whats_new_catalog(catalogue.dump()).has_value());
}

TEST(WhatsNewCatalog, EveryMemberLeftOutFailsTheCatalogue) {
    const Json catalogue = valid_catalogue();
    int cases = 0;
    for (const Path& path : all_paths(catalogue)) {
        // The loop below walks the members of this copy while the damage is done to a fresh tree,
        // so each case lacks exactly one member.
        Json copy = catalogue;
        for (const auto& [name, value] : follow(copy, path).members) {
            Json broken = catalogue;
            follow(broken, path).erase(name);
            SCOPED_TRACE(path_text(path) + " without " + name);
            EXPECT_TRUE(fails_to_decode(broken.dump()));
            ++cases;
        }
    }
    // Guards against a walk that finds too little and passes without testing. The small catalogue
    // gives 75 cases: 4 at the root, 12 in the welcome page, 28 in the content page and 31 under
    // latest_version, which has its own copy of that page.
    EXPECT_GT(cases, 40) << "the walk must reach every record";
}

TEST(WhatsNewCatalog, EveryMemberGivenTwiceFailsTheCatalogue) {
    const Json catalogue = valid_catalogue();
    for (const Path& path : all_paths(catalogue)) {
        Json copy = catalogue;
        const auto members = follow(copy, path).members;
        for (const auto& member : members) {
            Json broken = catalogue;
            // The repeat has the same value as the first, so the reader has to refuse the
            // repetition itself and not merely a conflict between two values.
            follow(broken, path).members.push_back(member);
            SCOPED_TRACE(path_text(path) + " with " + member.name + " twice");
            EXPECT_TRUE(fails_to_decode(broken.dump()));
        }
    }
}

TEST(WhatsNewCatalog, AnUnknownMemberAtAnyLevelFailsTheCatalogue) {
    Json catalogue = valid_catalogue();
    for (const Path& path : all_paths(catalogue)) {
        // dump writes members for objects only. Adding one to a scalar or an array would leave the
        // document valid and fail the check.
        if (follow(catalogue, path).kind != Json::Kind::Object) continue;
        // Names are exact: a member spelled in another case is unknown too.
        for (const char* name : {"extra", "ID", "Type"}) {
            Json broken = catalogue;
            follow(broken, path).members.push_back({name, raw("1")});
            SCOPED_TRACE(path_text(path) + " with " + name);
            EXPECT_TRUE(fails_to_decode(broken.dump()));
        }
    }
    // A member of another kind of the same family is unknown to this kind.
    Json broken = catalogue;
    // An icon is a proper member of a content page, with a proper value, and is refused here only
    // because this page is of the welcome kind.
    follow(broken, {"introduction", std::size_t{0}, "content"}).members.push_back({"icon", str("inbox")});
    EXPECT_TRUE(fails_to_decode(broken.dump()));
}

TEST(WhatsNewCatalog, EveryValueOfTheWrongJsonTypeFailsTheCatalogue) {
    const Json catalogue = valid_catalogue();
    for (const Path& path : all_paths(catalogue)) {
        // Skips the root, whose wrong types are given as whole documents in
        // WhatIsNotAJsonCatalogueFails.
        if (path.empty()) continue;
        Json copy = catalogue;
        const Json& original = follow(copy, path);
        std::vector<Json> wrong;
        switch (original.kind) {
            case Json::Kind::Scalar:
                // A scalar is kept as written, so a leading quote marks a string. The others in
                // this catalogue are the numbers schema and sequence, which get the string "1" to
                // show that digits in quotes aren't converted.
                if (original.scalar.starts_with("\"")) {
                    wrong = {raw("null"), raw("5"), raw("true"), arr({}), obj({})};
                } else {
                    wrong = {str("1"), raw("null"), raw("false"), arr({}), obj({})};
                }
                break;
            case Json::Kind::Array:
                wrong = {raw("null"), str("x"), raw("0"), obj({})};
                break;
            case Json::Kind::Object:
                wrong = {raw("null"), str("x"), raw("0"), arr({})};
                break;
        }
        for (const Json& value : wrong) {
            Json broken = catalogue;
            // Replaces the whole node, its kind included, so nothing of the old value is left for
            // dump to write.
            follow(broken, path) = value;
            SCOPED_TRACE(path_text(path) + " = " + value.dump());
            EXPECT_TRUE(fails_to_decode(broken.dump()));
        }
    }
}

TEST(WhatsNewCatalog, KindsAndIconsAreSpelledExactly) {
    struct Case {
        const char* name;
        Path path;
        const char* value;
    };
    // These values are strings, so only their spelling can be at fault. "content" is valid for a
    // page but not for a block, which shows that the two families of kinds are kept apart.
    const Case cases[] = {
        {"kind Welcome", {"introduction", std::size_t{0}, "content", "type"}, "Welcome"},
        {"kind of a block named as a page kind",
         {"introduction", std::size_t{1}, "content", "blocks", std::size_t{0}, "content", "type"},
         "content"},
        {"kind list",
         {"introduction", std::size_t{1}, "content", "blocks", std::size_t{1}, "content", "type"},
         "list"},
        {"icon source", {"introduction", std::size_t{1}, "content", "icon"}, "source"},
        {"icon Inbox", {"introduction", std::size_t{1}, "content", "icon"}, "Inbox"},
        {"icon as its icon name", {"introduction", std::size_t{1}, "content", "icon"}, "inbox-symbolic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json broken = valid_catalogue();
        follow(broken, c.path) = str(c.value);
        EXPECT_TRUE(fails_to_decode(broken.dump()));
    }
    // All four icons read.
    for (const WhatsNewIcon icon : {WhatsNewIcon::Sources, WhatsNewIcon::Destinations,
                                    WhatsNewIcon::Notifications, WhatsNewIcon::Inbox}) {
        Json catalogue = valid_catalogue();
        // Uses the library's own spelling of each icon, so reading and writing are checked against
        // each other: the enumerator goes out as text and has to come back the same.
        follow(catalogue, {"introduction", std::size_t{1}, "content", "icon"}) =
            str(whats_new_icon_text(icon));
        auto parsed = parse_whats_new_catalog(catalogue.dump());
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(std::get<WhatsNewContent>(parsed->introduction[1].content).icon, icon);
    }
}

TEST(WhatsNewCatalog, SchemaAndSequenceArePlainUnsigned32BitIntegers) {
    // Each fails as a decoding error, never as an unsupported schema.
    for (const char* number :
         {"1.0", "1e0", "-1", "-0", "4294967296", "18446744073709551616", "\"1\"", "01"}) {
        for (const Path& path : {Path{"schema"}, Path{"latest_version", "sequence"}}) {
            SCOPED_TRACE(path_text(path) + " = " + number);
            Json broken = valid_catalogue();
            follow(broken, path) = raw(number);
            EXPECT_TRUE(fails_to_decode(broken.dump()));
        }
    }
    Json widest = valid_catalogue();
    // The largest accepted value, 2^32 - 1, is tried on sequence because schema would refuse it as
    // unsupported.
    follow(widest, {"latest_version", "sequence"}) = raw("4294967295");
    auto parsed = parse_whats_new_catalog(widest.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->latest_version.sequence, 4294967295u);
}

TEST(WhatsNewCatalog, AnotherSchemaIsRefusedOnlyAfterTheWholeDocumentRead) {
    for (const char* schema : {"2", "0", "4294967295"}) {
        Json catalogue = valid_catalogue();
        catalogue.at("schema") = raw(schema);
        // The number is repeated in the error text, so 0 and 4294967295 also show that it is kept
        // and printed without change.
        EXPECT_EQ(error_of(catalogue.dump()), std::string("unsupported schema ") + schema);
        // Broken as well: the break is what is reported.
        catalogue.members.push_back({"extra", raw("1")});
        EXPECT_TRUE(fails_to_decode(catalogue.dump())) << schema;
    }
}

TEST(WhatsNewCatalog, OnlyBlanksMayFollowTheCatalogue) {
    const std::string document = valid_catalogue().dump();
    // These four characters are the blanks JSON allows. Form feed and vertical tab, in the next
    // list, count as blanks in C but not in JSON.
    for (const char* tail : {"\n", " \t\r\n", ""}) {
        EXPECT_TRUE(parse_whats_new_catalog(document + tail).has_value())
            << "tail " << testing::PrintToString(tail);
    }
    for (const char* tail : {"{}", " x", "\n\n,", "\f", "\v", " 1", "]", "\"\""}) {
        SCOPED_TRACE(testing::PrintToString(std::string(tail)));
        EXPECT_TRUE(fails_to_decode(document + tail));
    }
    // Built with an explicit length, since a zero byte in a plain literal would end the string and
    // append nothing.
    EXPECT_TRUE(fails_to_decode(document + std::string(1, '\0')));
    EXPECT_TRUE(fails_to_decode(document + document));
}

TEST(WhatsNewCatalog, WhatIsNotAJsonCatalogueFails) {
    const std::string document = valid_catalogue().dump();
    const std::string cases[] = {
        "",
        "   ",
        "null",
        "[]",
        "\"catalogue\"",
        document.substr(0, document.size() - 1),  // cut short
        document.substr(1),                       // no opening brace
        "{\"schema\":1,}",
        // Text that is not UTF-8, and an escape for half a surrogate pair.
        R"({"schema":1,"revision":")" + std::string("\xC3\x28") +
            R"(","introduction":[],"latest_version":{"id":"","sequence":2,"pages":[]}})",
        R"({"schema":1,"revision":"\ud800","introduction":[],"latest_version":{"id":"","sequence":2,"pages":[]}})",
    };
    for (const std::string& document_case : cases) {
        // Shows at most 60 characters in the trace, with unprintable bytes escaped. A start of 0
        // is valid even for the empty case.
        SCOPED_TRACE(testing::PrintToString(document_case.substr(0, 60)));
        EXPECT_TRUE(fails_to_decode(document_case));
    }
}

TEST(WhatsNewCatalog, DeepNestingFailsWithoutExhaustingTheStack) {
    // Nested where a kind keeps its members unread (any depth is skipped
    // iteratively there), and as the whole document.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    Json catalogue = valid_catalogue();
    // The brackets go in as raw text, because dump calls itself for nested nodes and would exhaust
    // the stack before the reader was reached. At 400,000 bytes they also stay under the size
    // limit, which fails_to_decode would not accept as the cause.
    follow(catalogue, {"introduction", std::size_t{0}, "content", "title"}) = raw(deep);
    EXPECT_TRUE(fails_to_decode(catalogue.dump()));
    // Exactly at the limit, so the document is still read and the failure has to come from the
    // nesting, not from the size.
    EXPECT_TRUE(fails_to_decode(std::string(kWhatsNewCatalogLimit, '[')));
    EXPECT_TRUE(fails_to_decode(std::string(kWhatsNewCatalogLimit / 2, '{')));
}

TEST(WhatsNewCatalog, TheLimitIsOneMebibyteCountedBeforeReading) {
    std::string document = valid_catalogue().dump();
    // Blanks after the catalogue are allowed, so padding keeps it valid.
    document.resize(kWhatsNewCatalogLimit, ' ');
    EXPECT_TRUE(parse_whats_new_catalog(document).has_value()) << "exactly 1 MiB is read";
    // A line feed is an allowed blank, so the one extra byte is the only reason for the refusal.
    document.push_back('\n');
    EXPECT_EQ(error_of(document), "catalog exceeds 1 MiB");
    // Not even a broken document is looked at beyond the limit.
    EXPECT_EQ(error_of(std::string(kWhatsNewCatalogLimit + 1, 'x')), "catalog exceeds 1 MiB");
}

TEST(WhatsNewCatalog, AFaultInsideAKindIsPlacedInTheWholeDocument) {
    // The kind's members are read after its "type"; the position must still
    // be the document's, here on the third line.
    Json catalogue = valid_catalogue();
    follow(catalogue, {"introduction", std::size_t{0}, "content", "body"}) =
        raw("{\"key\":\n\n  5,\"source\":\"\"}");
    const std::string document = catalogue.dump();
    // Skips the two blanks to land on the 5 itself. The search for the last line feed before it
    // then gives the start of its line.
    const auto five = document.find("  5,") + 2;
    const auto line_start = document.rfind('\n', five) + 1;
    const auto parsed = parse_whats_new_catalog(document);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(std::format(" at line 3 column {}", five - line_start + 1)),
              std::string::npos)
        << parsed.error();

    // On the document's one line, the column counts from its start.
    Json one_line = valid_catalogue();
    follow(one_line, {"introduction", std::size_t{0}, "content", "headline"}) =
        raw(R"({"key":7,"source":""})");
    const std::string flat = one_line.dump();
    // The 7 is six characters after the start of "key":7, counting the quotes and the colon, and
    // columns start at 1, which makes the offset 7.
    EXPECT_NE(error_of(flat).find(std::format(" at line 1 column {}", flat.find("\"key\":7") + 7)),
              std::string::npos)
        << error_of(flat);
}

// The catalogue the program ships.
TEST(BuiltInWhatsNewCatalog, LoadsWithFiveIntroductionAndFourReleaseCards) {
    const std::string document = built_in_catalogue();
    // Has to come before the line feed check: for an empty text, size() - 1 wraps round to the
    // value find returns for no match, and the comparison would pass.
    ASSERT_FALSE(document.empty()) << "resources/whats-new.json not found under VORNA_SOURCE_ROOT";
    EXPECT_EQ(document.find('\n'), document.size() - 1) << "one line followed by a line feed";
    auto parsed = parse_whats_new_catalog(document);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->schema, 1u);
    EXPECT_EQ(parsed->revision.size(), 64u);
    // The length and the alphabet are checked apart, so together they demand 64 lowercase
    // hexadecimal digits; uppercase ones fail.
    EXPECT_TRUE(std::ranges::all_of(parsed->revision, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << parsed->revision;
    EXPECT_EQ(parsed->latest_version.id, "2.0");
    EXPECT_EQ(parsed->latest_version.sequence, 2u);

    std::vector<std::string> intro_ids;
    for (const auto& page : parsed->introduction) intro_ids.push_back(page.id);
    EXPECT_EQ(intro_ids, (std::vector<std::string>{"welcome", "2.0.sources", "2.0.destinations",
                                                   "2.0.notifications", "2.0.inbox"}));
    // The release's cards are the introduction's, member for member.
    EXPECT_EQ(
        parsed->latest_version.pages,
        std::vector<WhatsNewPageDefinition>(parsed->introduction.begin() + 1, parsed->introduction.end()));
}

TEST(BuiltInWhatsNewCatalog, EveryKeyFollowsTheSchemeAndNamesItsCard) {
    auto parsed = parse_whats_new_catalog(built_in_catalogue());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Gathers the keys checked in this test. A set keeps one copy of each, so a key used twice
    // shows up as a smaller total at the end.
    std::set<std::string> keys;
    // Asking for the wrong kind throws, which fails the test here rather than letting later checks
    // run on a mistaken page.
    const auto& welcome = std::get<WhatsNewWelcome>(parsed->introduction.at(0).content);
    EXPECT_EQ(welcome.title, (WhatsNewText{"whatsnew.welcome.title", "Vorna"}));
    EXPECT_EQ(welcome.headline.key, "whatsnew.welcome.headline");
    EXPECT_EQ(welcome.body.key, "whatsnew.welcome.body");
    keys.insert({welcome.title.key, welcome.headline.key, welcome.body.key});

    struct Card {
        const char* topic;
        WhatsNewIcon icon;
        const char* title;
        std::vector<std::string> bullets;
    };
    // The order matters: card i is matched with introduction page i + 1, because page 0 is the
    // welcome. The bullets are listed in the order they are shown in the catalogue.
    const Card cards[] = {
        {"sources", WhatsNewIcon::Sources, "Sources", {"api", "email", "heartbeats", "feeds", "webhooks"}},
        {"destinations",
         WhatsNewIcon::Destinations,
         "Destinations",
         {"devices", "chat", "incident", "email", "webhook"}},
        {"notifications", WhatsNewIcon::Notifications, "Priorities", {"quiet-hours", "minimum-priority"}},
        {"inbox", WhatsNewIcon::Inbox, "Inbox", {"search", "filter", "display", "shared"}},
    };
    for (std::size_t i = 0; i < std::size(cards); ++i) {
        const Card& card = cards[i];
        SCOPED_TRACE(card.topic);
        // Ties the key to the card. For the inbox, whose page id is "2.0.inbox", the search bullet
        // must have the key "whatsnew.inbox.blocks.capabilities.items.search.text".
        const std::string prefix = std::string("whatsnew.") + card.topic;
        const auto& page = parsed->introduction.at(i + 1);
        EXPECT_EQ(page.id, std::string("2.0.") + card.topic);
        const auto& content = std::get<WhatsNewContent>(page.content);
        EXPECT_EQ(content.icon, card.icon);
        EXPECT_EQ(content.title, (WhatsNewText{prefix + ".title", card.title}));
        ASSERT_EQ(content.blocks.size(), 2u);
        EXPECT_EQ(content.blocks[0].id, "overview");
        const auto& overview = std::get<WhatsNewParagraph>(content.blocks[0].content);
        EXPECT_EQ(overview.text.key, prefix + ".blocks.overview.text");
        EXPECT_TRUE(overview.text.source.ends_with(":")) << "leads into the list";
        EXPECT_EQ(content.blocks[1].id, "capabilities");
        const auto& bullets = std::get<WhatsNewBullets>(content.blocks[1].content);
        std::vector<std::string> ids;
        for (const auto& item : bullets.items) {
            ids.push_back(item.id);
            EXPECT_EQ(item.text.key, prefix + ".blocks.capabilities.items." + item.id + ".text");
            EXPECT_FALSE(item.text.source.empty());
            keys.insert(item.text.key);
        }
        // Compares the ids as a list, so a missing, added or moved bullet fails even when its key
        // is well formed.
        EXPECT_EQ(ids, card.bullets);
        keys.insert({content.title.key, overview.text.key});
    }
    // 3 welcome keys, 8 for the title and overview of four cards, and 5 + 5 + 2 + 4 = 16 bullets
    // make 27. Adding or removing a bullet changes this total as well as the table above.
    EXPECT_EQ(keys.size(), 27u);
}

}  // namespace
}  // namespace vorna::core
