/*
 * Reads single JSON values into integers, instants and enum ordinals through a JsonCursor. Each
 * reader peeks first, so a value of the wrong kind is reported while it still stands unread, and
 * only then consumes the token and checks its range or text. A false return means the cursor holds
 * the error.
 */
#include "api/record.h"

#include <limits>

#include "base/service_text.h"

namespace vorna::api {

bool JsonValue<std::int64_t>::read(JsonCursor& c, std::int64_t& out) {
    if (c.peek() != JsonKind::Number) return c.fail_invalid_type("i64");
    JsonNumber number;
    if (!c.read_number(number)) return false;
    switch (number.kind) {
        case JsonNumber::Kind::Negative:
            out = number.negative_value;
            return true;
        case JsonNumber::Kind::Unsigned:
            // 9223372036854775807 still fits; one more is reported as an invalid value instead of
            // wrapping to a negative number.
            if (number.unsigned_value >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return c.fail_invalid_value(JsonCursor::describe_number(number), "i64");
            }
            out = static_cast<std::int64_t>(number.unsigned_value);
            return true;
        case JsonNumber::Kind::Float:
            break;
    }
    // The token is already consumed, so fail_invalid_type() would describe the value after it; the
    // same wording is built here, as in "invalid type: floating point `1.5`, expected i64".
    return c.fail("invalid type: " + JsonCursor::describe_number(number) + ", expected i64");
}

bool JsonValue<std::uint64_t>::read(JsonCursor& c, std::uint64_t& out) {
    if (c.peek() != JsonKind::Number) return c.fail_invalid_type("u64");
    JsonNumber number;
    if (!c.read_number(number)) return false;
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            out = number.unsigned_value;
            return true;
        case JsonNumber::Kind::Negative:
            // -1 has the right type but the wrong range, hence "invalid value"; minus zero arrives
            // as a float and ends below.
            return c.fail_invalid_value(JsonCursor::describe_number(number), "u64");
        case JsonNumber::Kind::Float:
            break;
    }
    return c.fail("invalid type: " + JsonCursor::describe_number(number) + ", expected u64");
}

bool JsonValue<UtcInstant>::read(JsonCursor& c, UtcInstant& out) {
    if (c.peek() != JsonKind::String)
        return c.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string_view text;
    if (!c.read_string_view(text)) return false;
    // The view may point into the cursor's scratch buffer, so it is parsed before another string
    // is read.
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return c.fail(std::string(parsed.error()));
    out = *parsed;
    return true;
}

// Accepts a variant as a plain string or as an object with that one key and a null value. The
// ordinal is the index of the first equal entry in texts, so the table's order must agree with the
// enum's values.
bool read_enum_ordinal(JsonCursor& c, std::string_view enum_name, const std::string_view* texts,
                       std::size_t count, std::size_t& ordinal) {
    auto match = [&](std::string_view text) {
        for (std::size_t i = 0; i < count; ++i) {
            if (texts[i] == text) {
                ordinal = i;
                return true;
            }
        }
        return c.fail("unknown variant `" + bounded_service_text(text) + "`, expected " +
                      expected_variants_text(texts, count));
    };
    const JsonKind kind = c.peek();
    if (kind == JsonKind::String) {
        std::string_view text;
        return c.read_string_view(text) && match(text);
    }
    if (kind == JsonKind::Object) {
        // {"text": null}: the variant named by the only key, holding nothing.
        if (!c.begin_object()) return false;
        bool first = true;
        std::string_view key;
        const auto step = c.next_member(first, key);
        if (step == JsonCursor::Step::End)
            return c.fail("invalid type: map, expected enum " + std::string(enum_name));
        // The key is matched before reading on, as its view may not outlive the next string read.
        // The ordinal is therefore already set if a later check fails; use it only after true.
        if (step != JsonCursor::Step::Member || !match(key)) return false;
        if (c.peek() != JsonKind::Null) return c.fail_invalid_type("unit");
        if (!c.read_null()) return false;
        if (c.next_member(first, key) != JsonCursor::Step::End) {
            // A second member, as in {"a":null,"b":null}, is no failure to the cursor, so it is
            // raised here.
            return c.failed() ? false : c.fail("expected `}`");
        }
        return true;
    }
    return c.fail_invalid_type("enum " + std::string(enum_name));
}

}  // namespace vorna::api
