#pragma once

// The acknowledgements: the software this build is made from, each package
// with its licence. The build writes two inventory documents from the
// packages of its build root (resources/generate_acknowledgements.py) and
// compiles them into the resource bundle: first the core's part, then the
// application's. They overlap, so the about dialog merges them, drops
// repeats and sorts the result. Nothing is fetched or read from disk.
//
// An inventory is a JSON object:
//   {"entries": [{"license": "<SPDX id>", "name": "<licence name>",
//                 "text": "<full licence text>",
//                 "components": [{"name": "...", "version": "..." | null,
//                                 "repository": "..." | null,
//                                 "homepage": "..." | null}]}]}
// Members not listed are ignored; an absent optional member and a null one
// both mean none; a member given twice in one object, listed or not, makes
// the document unreadable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::ui {

struct AcknowledgedComponent {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> repository;
    std::optional<std::string> homepage;

    friend bool operator==(const AcknowledgedComponent&, const AcknowledgedComponent&) = default;
};

// One licence with the packages under it. An acknowledgement entry is an
// Attribution with exactly one component.
struct Attribution {
    std::string license;
    std::string name;
    std::string text;
    std::vector<AcknowledgedComponent> components;

    friend bool operator==(const Attribution&, const Attribution&) = default;
};

// The attributions of one document, in document order; the empty list for a
// document that does not read (any error: syntax, a missing member, a wrong
// type, a repeated member, anything after the value). Nothing is logged.
std::vector<Attribution> parse_acknowledgements(std::string_view document);

// The documents' entries one component each, the first of any repeat kept
// (same names and versions, licence id and licence text), sorted stably by
// the lower-cased names, then the first version, both compared as bytes.
std::vector<Attribution> merge_acknowledgements(const std::vector<std::string>& documents);

// The names of the entry's components joined with ", ".
std::string component_names(const Attribution& entry);

// What makes two entries the same: "name@version" of every component joined
// with ",", a line feed, the licence id, a line feed, the licence text.
std::string acknowledgement_key(const Attribution& entry);

// The two documents compiled into the program, core first; a document that
// is missing from the resource bundle is given as the empty text.
std::vector<std::string> builtin_inventory_documents();

}  // namespace vorna::ui
