#pragma once

// Declaring an API record once, and reading and writing it from that one
// declaration.
//
//   struct NextPull { std::uint64_t delay_ms = 0; NextPullWhen when{}; };
//   template <> struct RecordSchema<NextPull> {
//       static constexpr std::string_view name = "NextPull";
//       static constexpr auto fields = std::tuple{
//           required<&NextPull::delay_ms>("delay_ms"),
//           required<&NextPull::when>("when"),
//       };
//   };
//
//   read_json<NextPull>(body)  -> std::expected<NextPull, JsonError>
//   write_json(next_pull)      -> compact JSON text
//
// Fields are declared in the alphabetical order of their keys: that order is
// the order of keys when writing, the order in which absent required keys are
// reported, and the order of values in the array form. A field's value kind
// follows from its member's type (JsonValue below); its presence is one of:
//   required        key must be there with a value (null refused)
//   optional        std::optional member; absent or null is none; in the array
//                   form its element must still be there
//   defaulted_none  std::optional member; absent or null is none; in the array
//                   form it may be missing when the array ends early
//   defaulted       absent takes the member's value-initialised default (false,
//                   an empty list); null refused
// Reading accepts the object form (keys in any order, undeclared keys skipped,
// duplicates refused) and the array form (values in declaration order).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/constrained_text.h"
#include "api/date_time.h"
#include "api/enums.h"
#include "api/json_reader.h"
#include "api/json_writer.h"

namespace vorna::api {

enum class Presence : std::uint8_t { Required, Optional, DefaultedNone, Defaulted };

template <auto Member, Presence P>
struct FieldSpec {
    static constexpr auto member = Member;
    static constexpr Presence presence = P;
    std::string_view key;
};

template <auto Member>
constexpr FieldSpec<Member, Presence::Required> required(std::string_view key) {
    return {key};
}
template <auto Member>
constexpr FieldSpec<Member, Presence::Optional> optional(std::string_view key) {
    return {key};
}
template <auto Member>
constexpr FieldSpec<Member, Presence::DefaultedNone> defaulted_none(std::string_view key) {
    return {key};
}
template <auto Member>
constexpr FieldSpec<Member, Presence::Defaulted> defaulted(std::string_view key) {
    return {key};
}

// Specialised once per record: `name` and `fields` (a std::tuple of FieldSpec).
template <class R>
struct RecordSchema;

template <class R>
concept ApiRecord = requires {
    { RecordSchema<R>::name } -> std::convertible_to<std::string_view>;
    RecordSchema<R>::fields;
};

// How one value kind is read and written. Specialisations: texts, signed and
// unsigned integers, booleans, date-times, enumerations, constrained texts,
// lists and records.
template <class T>
struct JsonValue;

namespace detail {

template <class T>
struct member_type;
template <class C, class T>
struct member_type<T C::*> {
    using type = T;
};

template <class T>
struct optional_inner;
template <class T>
struct optional_inner<std::optional<T>> {
    using type = T;
};

template <class R>
using fields_t = std::remove_cvref_t<decltype(RecordSchema<R>::fields)>;

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<fields_t<R>>;

template <class R, std::size_t I>
using field_t = std::tuple_element_t<I, fields_t<R>>;

template <class R>
constexpr bool all_defaulted() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((field_t<R, I>::presence == Presence::Defaulted ||
                 field_t<R, I>::presence == Presence::DefaultedNone) &&
                ...);
    }(std::make_index_sequence<field_count<R>>{});
}

}  // namespace detail

// "struct X" and "struct X with N elements" ("element" for one field).
template <ApiRecord R>
const std::string& expecting_text() {
    static const std::string text = "struct " + std::string(RecordSchema<R>::name);
    return text;
}
template <ApiRecord R>
const std::string& array_form_text() {
    static const std::string text = expecting_text<R>() + " with " + std::to_string(detail::field_count<R>) +
                                    (detail::field_count<R> == 1 ? " element" : " elements");
    return text;
}

// --- value kinds -----------------------------------------------------------

template <>
struct JsonValue<std::string> {
    static bool read(JsonCursor& c, std::string& out) {
        if (c.peek() != JsonKind::String) return c.fail_invalid_type("a string");
        return c.read_string(out);
    }
    static void write(JsonWriter& w, const std::string& value) { w.string(value); }
};

template <>
struct JsonValue<std::int64_t> {
    static bool read(JsonCursor& c, std::int64_t& out);
    static void write(JsonWriter& w, std::int64_t value) { w.integer(value); }
};

template <>
struct JsonValue<std::uint64_t> {
    static bool read(JsonCursor& c, std::uint64_t& out);
    static void write(JsonWriter& w, std::uint64_t value) { w.unsigned_integer(value); }
};

template <>
struct JsonValue<bool> {
    static bool read(JsonCursor& c, bool& out) {
        const JsonKind kind = c.peek();
        if (kind != JsonKind::True && kind != JsonKind::False) return c.fail_invalid_type("a boolean");
        return c.read_bool(out);
    }
    static void write(JsonWriter& w, bool value) { w.boolean(value); }
};

template <>
struct JsonValue<UtcInstant> {
    static bool read(JsonCursor& c, UtcInstant& out);
    static void write(JsonWriter& w, const UtcInstant& value) { w.string(format_rfc3339(value)); }
};

// Reads an enumeration text (after unescaping, compared exactly). Besides the
// JSON string, the single-member object {"text": null} is read the same way.
bool read_enum_ordinal(JsonCursor& c, std::string_view enum_name, const std::string_view* texts,
                       std::size_t count, std::size_t& ordinal);

template <ApiEnum E>
struct JsonValue<E> {
    static bool read(JsonCursor& c, E& out) {
        std::size_t ordinal = 0;
        if (!read_enum_ordinal(c, EnumInfo<E>::name, EnumInfo<E>::texts.data(), EnumInfo<E>::texts.size(),
                               ordinal)) {
            return false;
        }
        out = static_cast<E>(ordinal);
        return true;
    }
    static void write(JsonWriter& w, E value) { w.string(enum_text(value)); }
};

template <class Rule>
struct JsonValue<ConstrainedText<Rule>> {
    static bool read(JsonCursor& c, ConstrainedText<Rule>& out) {
        if (c.peek() != JsonKind::String) return c.fail_invalid_type("a string");
        std::string_view text;
        if (!c.read_string_view(text)) return false;
        auto checked = ConstrainedText<Rule>::parse(text);
        if (!checked) return c.fail(std::string(checked.error()));
        out = std::move(*checked);
        return true;
    }
    static bool read(JsonCursor& c, std::optional<ConstrainedText<Rule>>& out) {
        if (c.peek() != JsonKind::String) return c.fail_invalid_type("a string");
        std::string_view text;
        if (!c.read_string_view(text)) return false;
        auto checked = ConstrainedText<Rule>::parse(text);
        if (!checked) return c.fail(std::string(checked.error()));
        out = std::move(*checked);
        return true;
    }
    // Writing never checks again: the value was checked when it was made.
    static void write(JsonWriter& w, const ConstrainedText<Rule>& value) { w.string(value.text()); }
};

template <class T>
struct JsonValue<std::vector<T>> {
    static bool read(JsonCursor& c, std::vector<T>& out) {
        if (c.peek() != JsonKind::Array) return c.fail_invalid_type("a sequence");
        // Elements are gathered in a per-thread spare list that keeps its
        // capacity, then moved into a list of the exact size: a long list
        // (a sync page of hundreds of changes) then costs one allocation
        // instead of a chain of growing ones, each moving every element.
        thread_local std::vector<T> spare;
        thread_local bool spare_in_use = false;
        if (spare_in_use) return read_elements(c, out);  // a list nested in its own element type
        spare_in_use = true;
        spare.clear();
        const bool ok = read_elements(c, spare);
        if (ok) {
            out.clear();
            out.reserve(spare.size());
            for (T& element : spare) out.push_back(std::move(element));
        }
        spare.clear();
        if (spare.capacity() > kSpareLimit) spare = std::vector<T>();  // keep no huge buffer alive
        spare_in_use = false;
        return ok;
    }
    static void write(JsonWriter& w, const std::vector<T>& values) {
        w.begin_array();
        for (const T& value : values) JsonValue<T>::write(w, value);
        w.end_array();
    }

  private:
    static constexpr std::size_t kSpareLimit = 4096;

    static bool read_elements(JsonCursor& c, std::vector<T>& out) {
        if (!c.begin_array()) return false;
        out.clear();
        bool first = true;
        while (true) {
            switch (c.next_element(first)) {
                case JsonCursor::Step::End:
                    return true;
                case JsonCursor::Step::Element:
                    break;
                default:
                    return false;
            }
            if (!JsonValue<T>::read(c, out.emplace_back())) return false;
        }
    }
};

// --- records ---------------------------------------------------------------

namespace detail {

template <ApiRecord R, std::size_t I>
bool read_field(JsonCursor& c, R& out) {
    using F = field_t<R, I>;
    auto& member = out.*(F::member);
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (F::presence == Presence::Optional || F::presence == Presence::DefaultedNone) {
        using Inner = typename optional_inner<Member>::type;
        if (c.peek() == JsonKind::Null) {
            member.reset();
            return c.read_null();
        }
        if constexpr (std::is_default_constructible_v<Inner>) {
            return JsonValue<Inner>::read(c, member.emplace());
        } else {
            return JsonValue<Inner>::read(c, member);  // types made only through a check
        }
    } else {
        return JsonValue<Member>::read(c, member);
    }
}

template <ApiRecord R, std::size_t... I>
int find_field(std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    (void)((std::get<I>(RecordSchema<R>::fields).key == key ? (found = static_cast<int>(I), true) : false) ||
           ...);
    return found;
}

template <ApiRecord R, std::size_t... I>
bool read_field_at(JsonCursor& c, R& out, int index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = read_field<R, I>(c, out), true) : false) || ...);
    return ok;
}

template <ApiRecord R>
bool read_object_form(JsonCursor& c, R& out) {
    constexpr std::size_t N = field_count<R>;
    static_assert(N <= 64);
    std::bitset<N> seen;
    if (!c.begin_object()) return false;
    bool first = true;
    std::string_view key;
    while (true) {
        const auto step = c.next_member(first, key);
        if (step == JsonCursor::Step::End) break;
        if (step != JsonCursor::Step::Member) return false;
        const int index = find_field<R>(key, std::make_index_sequence<N>{});
        if (index < 0) {
            if (!c.skip_value()) return false;
            continue;
        }
        if (seen.test(static_cast<std::size_t>(index))) {
            return c.fail("duplicate field `" + std::string(key) + "`");
        }
        seen.set(static_cast<std::size_t>(index));
        if (!read_field_at(c, out, index, std::make_index_sequence<N>{})) return false;
    }
    // Absent required keys are reported in declaration order, after the
    // closing brace; absent optional and defaulted fields keep their value-
    // initialised state (none, false, empty).
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = true;
        (void)((field_t<R, I>::presence == Presence::Required && !seen.test(I)
                    ? (ok = c.fail("missing field `" + std::string(std::get<I>(RecordSchema<R>::fields).key) +
                                   "`"),
                       true)
                    : false) ||
               ...);
        return ok;
    }(std::make_index_sequence<N>{});
}

template <ApiRecord R>
bool read_array_form(JsonCursor& c, R& out) {
    constexpr std::size_t N = field_count<R>;
    if (!c.begin_array()) return false;
    bool first = true;
    bool ended = false;
    bool ok = true;
    auto element = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        if (!ok) return;
        if (!ended) {
            switch (c.next_element(first)) {
                case JsonCursor::Step::End:
                    ended = true;
                    break;
                case JsonCursor::Step::Element:
                    ok = read_field<R, I>(c, out);
                    return;
                default:
                    ok = false;
                    return;
            }
        }
        // The array ended before this field: defaulted fields take their
        // default; the first other field makes the array too short.
        constexpr Presence p = field_t<R, I>::presence;
        if constexpr (p != Presence::Defaulted && p != Presence::DefaultedNone) {
            ok = c.fail("invalid length " + std::to_string(I) + ", expected " + array_form_text<R>());
        }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (element(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    return ended || c.end_array();
}

template <ApiRecord R, std::size_t I>
void write_field(JsonWriter& w, const R& value) {
    using F = field_t<R, I>;
    const auto& member = value.*(F::member);
    using Member = std::remove_cvref_t<decltype(member)>;
    const std::string_view key = std::get<I>(RecordSchema<R>::fields).key;
    if constexpr (F::presence == Presence::Optional || F::presence == Presence::DefaultedNone) {
        if (!member.has_value()) return;  // a field without a value is left out, never null
        w.key(key);
        JsonValue<typename optional_inner<Member>::type>::write(w, *member);
    } else {
        w.key(key);
        JsonValue<Member>::write(w, member);
    }
}

}  // namespace detail

template <ApiRecord R>
struct JsonValue<R> {
    static bool read(JsonCursor& c, R& out) {
        switch (c.peek()) {
            case JsonKind::Object:
                return detail::read_object_form(c, out);
            case JsonKind::Array:
                return detail::read_array_form(c, out);
            default:
                return c.fail_invalid_type(expecting_text<R>());
        }
    }
    static void write(JsonWriter& w, const R& value) {
        w.begin_object();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (detail::write_field<R, I>(w, value), ...);
        }(std::make_index_sequence<detail::field_count<R>>{});
        w.end_object();
    }
};

// Reads one whole body as a value of T: the value, with nothing but blanks
// after it, or the one failure that ended the read.
template <class T>
std::expected<T, JsonError> read_json(std::string_view body) {
    JsonCursor cursor(body);
    if constexpr (std::is_default_constructible_v<T>) {
        T value{};
        if (!JsonValue<T>::read(cursor, value) || !cursor.finish()) return std::unexpected(cursor.error());
        return value;
    } else {
        std::optional<T> value;  // types made only through a check
        if (!JsonValue<T>::read(cursor, value) || !cursor.finish()) return std::unexpected(cursor.error());
        return std::move(*value);
    }
}

// Writes a value as compact JSON. Never fails.
template <class T>
std::string write_json(const T& value) {
    JsonWriter writer;
    JsonValue<T>::write(writer, value);
    return std::move(writer).take();
}

}  // namespace vorna::api
