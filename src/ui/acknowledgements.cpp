/*
 * Turns JSON inventories of third-party software into one sorted list of licence entries. Parsing
 * descends through small readers that share a single cursor: each consumes exactly the value in
 * front of it and returns false on failure, which every caller passes straight up. Merging then
 * splits each attribution into entries of one component, drops repeats by key and orders the rest
 * by lower-cased name and version. The built-in documents come from the program's GResource data
 * and have the form the merge takes as input.
 */
#include "ui/acknowledgements.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <string>
#include <unordered_set>
#include <utility>

#include "api/json_reader.h"
#include "config.h"

namespace vorna::ui {

namespace {

using api::JsonCursor;
using api::JsonKind;
using Step = JsonCursor::Step;

// Walks one object, handing each member's key to `on_member` with the
// cursor before its value. A key seen before in the same object fails the
// read, whether the member is one we know or not.
template <class OnMember>
bool read_object(JsonCursor& cursor, OnMember&& on_member) {
    // The kind is checked before anything is consumed, so a wrong type is reported as such.
    // `on_member` must consume the whole value, by reading or skipping it, because the next step
    // expects the cursor just past it.
    if (cursor.peek() != JsonKind::Object) return cursor.fail_invalid_type("a map");
    if (!cursor.begin_object()) return false;
    std::vector<std::string> seen;
    bool first = true;
    for (;;) {
        std::string_view key_view;
        const Step step = cursor.next_member(first, key_view);
        if (step == Step::End) return true;
        if (step != Step::Member) return false;
        // An owned copy, since the key is kept in `seen` and used while the cursor moves on.
        std::string key(key_view);
        if (std::ranges::find(seen, key) != seen.end()) return cursor.fail("duplicate field `" + key + "`");
        seen.push_back(key);
        if (!on_member(key)) return false;
    }
}

// The array counterpart of `read_object`: `on_element` runs with the cursor before each element
// and must consume it. An empty array succeeds without a call.
template <class OnElement>
bool read_array(JsonCursor& cursor, OnElement&& on_element) {
    if (cursor.peek() != JsonKind::Array) return cursor.fail_invalid_type("a sequence");
    if (!cursor.begin_array()) return false;
    bool first = true;
    for (;;) {
        const Step step = cursor.next_element(first);
        if (step == Step::End) return true;
        if (step != Step::Element) return false;
        if (!on_element()) return false;
    }
}

bool read_text(JsonCursor& cursor, std::string& out) {
    if (cursor.peek() != JsonKind::String) return cursor.fail_invalid_type("a string");
    return cursor.read_string(out);
}

// Null and text are both accepted; any other kind fails, and then `out` keeps its former value.
bool read_optional_text(JsonCursor& cursor, std::optional<std::string>& out) {
    if (cursor.peek() == JsonKind::Null) {
        out.reset();
        return cursor.read_null();
    }
    std::string text;
    if (!read_text(cursor, text)) return false;
    out = std::move(text);
    return true;
}

bool read_component(JsonCursor& cursor, AcknowledgedComponent& component) {
    bool has_name = false;
    const bool read = read_object(cursor, [&](const std::string& key) {
        if (key == "name") {
            has_name = true;
            return read_text(cursor, component.name);
        }
        if (key == "version") return read_optional_text(cursor, component.version);
        if (key == "repository") return read_optional_text(cursor, component.repository);
        if (key == "homepage") return read_optional_text(cursor, component.homepage);
        // Unknown members are skipped, so an inventory may carry extra fields.
        return cursor.skip_value();
    });
    // The missing-field failure is raised only after a successful read, so it can't replace an
    // earlier error.
    return read && (has_name || cursor.fail("missing field `name`"));
}

bool read_attribution(JsonCursor& cursor, Attribution& attribution) {
    bool has_license = false;
    bool has_name = false;
    bool has_text = false;
    bool has_components = false;
    const bool read = read_object(cursor, [&](const std::string& key) {
        if (key == "license") {
            has_license = true;
            return read_text(cursor, attribution.license);
        }
        if (key == "name") {
            has_name = true;
            return read_text(cursor, attribution.name);
        }
        if (key == "text") {
            has_text = true;
            return read_text(cursor, attribution.text);
        }
        if (key == "components") {
            has_components = true;
            // The element is added first and filled in place. A failed read leaves it half filled,
            // which is harmless because `parse_acknowledgements` then discards the whole list.
            return read_array(cursor,
                              [&] { return read_component(cursor, attribution.components.emplace_back()); });
        }
        return cursor.skip_value();
    });
    // All four members must be present, but `components` may be an empty array; such an
    // attribution yields no entry when merged.
    return read && ((has_license && has_name && has_text && has_components) || cursor.fail("missing field"));
}

// The Unicode lower-case mapping, the same in every locale (the C library's
// and GLib's string functions treat "I" differently under a Turkish one).
std::string lower_case(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        // The length is always positive here, which keeps GLib from reading past the end of the
        // view. The two error values mean an invalid or an incomplete sequence; that byte is
        // copied unchanged and decoding resumes at the next one.
        const gunichar c = g_utf8_get_char_validated(at, end - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            lowered += *at++;
            continue;
        }
        // `g_unichar_to_utf8` asks for room for six bytes. The lower-case form may differ in
        // length from the original, so its returned length is used.
        std::array<char, 6> encoded{};
        const gint length = g_unichar_to_utf8(g_unichar_tolower(c), encoded.data());
        lowered.append(encoded.data(), static_cast<std::size_t>(length));
        at = g_utf8_next_char(at);
    }
    return lowered;
}

}  // namespace

std::vector<Attribution> parse_acknowledgements(std::string_view document) {
    JsonCursor cursor(document);
    std::vector<Attribution> attributions;
    bool has_entries = false;
    const bool read = read_object(cursor, [&](const std::string& key) {
        if (key != "entries") return cursor.skip_value();
        has_entries = true;
        return read_array(cursor, [&] { return read_attribution(cursor, attributions.emplace_back()); });
    });
    // All or nothing: a failure anywhere, a missing `entries` or a failing `finish` gives an empty
    // list, the same result as an inventory without entries.
    if (!read || !has_entries || !cursor.finish()) return {};
    return attributions;
}

std::string component_names(const Attribution& entry) {
    std::string names;
    for (const AcknowledgedComponent& component : entry.components) {
        if (!names.empty()) names += ", ";
        names += component.name;
    }
    return names;
}

std::string acknowledgement_key(const Attribution& entry) {
    std::string key;
    for (const AcknowledgedComponent& component : entry.components) {
        if (!key.empty()) key += ',';
        key += component.name;
        key += '@';
        key += component.version.value_or("");
    }
    key += '\n';
    key += entry.license;
    key += '\n';
    key += entry.text;
    return key;
}

std::vector<Attribution> merge_acknowledgements(const std::vector<std::string>& documents) {
    std::vector<Attribution> entries;
    std::unordered_set<std::string> seen;
    for (const std::string& document : documents) {
        for (Attribution& attribution : parse_acknowledgements(document)) {
            for (AcknowledgedComponent& component : attribution.components) {
                // The licence fields are copied because the attribution's next component needs
                // them too; the component itself is used once and can be moved.
                Attribution entry{
                    attribution.license, attribution.name, attribution.text, {std::move(component)}};
                // The key is built before the entry is moved. The first occurrence wins, so
                // earlier documents take precedence.
                if (seen.insert(acknowledgement_key(entry)).second) entries.push_back(std::move(entry));
            }
        }
    }

    struct SortKey {
        std::string names;
        std::string version;
    };
    // Computed once per entry rather than at each comparison. `keys` and `entries` share their
    // indexes, so the sort rearranges `order` alone and leaves both in place.
    std::vector<SortKey> keys;
    keys.reserve(entries.size());
    for (const Attribution& entry : entries) {
        keys.push_back(
            {lower_case(component_names(entry)),
             entry.components.empty() ? std::string() : entry.components.front().version.value_or("")});
    }
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares its characters as unsigned bytes.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        // Lower-casing puts "abc" before "Zed", although "Z" is the smaller byte. Versions compare
        // as text, so "10.0" comes before "9.0". Entries equal in both keep the order in which
        // they were first seen.
        if (keys[a].names != keys[b].names) return keys[a].names < keys[b].names;
        return keys[a].version < keys[b].version;
    });
    std::vector<Attribution> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in `order`, so no entry is moved from twice.
    for (const std::size_t index : order) sorted.push_back(std::move(entries[index]));
    return sorted;
}

std::vector<std::string> builtin_inventory_documents() {
    std::vector<std::string> documents;
    for (const char* name : {"core", "application"}) {
        const std::string path =
            std::string(VORNA_RESOURCE_BASE_PATH) + "/acknowledgements/" + name + ".json";
        GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        // Added before the lookup result is checked, so a resource that isn't found leaves an
        // empty string and the result always has two documents, core first.
        std::string& document = documents.emplace_back();
        if (bytes == nullptr) continue;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The explicit size matters, as GBytes data need not end in a NUL. The copy must precede
        // the unref, which gives up the reference the lookup returned.
        document.assign(data, size);
        g_bytes_unref(bytes);
    }
    return documents;
}

}  // namespace vorna::ui
