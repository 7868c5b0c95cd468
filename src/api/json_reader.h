#pragma once

// A pull reader over the bytes of one JSON body. It never builds a document
// tree: callers walk objects and arrays and read each value straight into its
// destination, and values nobody asked for are skipped without being stored.
//
// Every reading call returns false once the read has failed; the first
// failure is kept and later ones are ignored, so a caller only needs to pass
// the false upwards. The failure texts are the ones users may see inside the
// core's error texts, so their wording is part of the interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::api {

// One failed read: the reason, and where in the body reading stopped (lines
// count from 1; the column counts bytes from the start of that line).
struct JsonError {
    std::string reason;
    std::size_t line = 1;
    std::size_t column = 0;

    // The reason followed by " at line {line} column {column}".
    [[nodiscard]] std::string text() const;
};

enum class JsonKind : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Invalid };

// A number token as the reader classifies it: integers without fraction or
// exponent fit one of the two integer kinds; everything else (a fraction, an
// exponent, minus zero, an integer beyond the 64-bit ranges) is a float.
struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned
    std::int64_t negative_value = 0;   // Kind::Negative, always below zero
    double float_value = 0.0;          // Kind::Float
};

class JsonCursor {
  public:
    explicit JsonCursor(std::string_view body) noexcept;

    JsonCursor(const JsonCursor&) = delete;
    JsonCursor& operator=(const JsonCursor&) = delete;

    // Skips blanks and tells what the next value is, without consuming it.
    // Defined here: record readers ask before every value.
    JsonKind peek() noexcept {
        skip_blanks();
        if (pos_ == end_) return JsonKind::End;
        switch (*pos_) {
            case '{':
                return JsonKind::Object;
            case '[':
                return JsonKind::Array;
            case '"':
                return JsonKind::String;
            case 't':
                return JsonKind::True;
            case 'f':
                return JsonKind::False;
            case 'n':
                return JsonKind::Null;
            case '-':
                return JsonKind::Number;
            default:
                return *pos_ >= '0' && *pos_ <= '9' ? JsonKind::Number : JsonKind::Invalid;
        }
    }

    // Strings. The cursor must stand before a string (peek() == String).
    // read_string_view returns a view into the body when the string holds no
    // escape, otherwise into a scratch buffer that the next string read
    // reuses: copy it before reading on.
    bool read_string(std::string& out);
    bool read_string_view(std::string_view& out);

    // Numbers, booleans and null. The cursor must stand before the token.
    bool read_number(JsonNumber& out);
    bool read_bool(bool& out);
    bool read_null();

    // Consumes a value of any kind and depth (nesting is followed with an
    // explicit stack, never with recursion). On success `raw` holds its text.
    bool skip_value();
    bool skip_value(std::string_view& raw);

    // Objects: begin_object() consumes "{"; then next_member() either reads
    // the next key and its colon (Member, the cursor then stands before the
    // value) or consumes the closing brace (End).
    enum class Step : std::uint8_t { Member, Element, End, Failed };
    bool begin_object();
    Step next_member(bool& first, std::string_view& key);

    // Arrays: begin_array() consumes "["; next_element() either leaves the
    // cursor before the next element (Element) or consumes "]" (End).
    // end_array() expects the closing bracket where no more elements may
    // stand: anything else is "trailing characters" (or "trailing comma").
    bool begin_array();
    Step next_element(bool& first);
    bool end_array();

    // After the top-level value: only blanks may follow.
    bool finish();

    // Failing. fail() reports at the current position; fail_invalid_type()
    // consumes the value that stands next and reports it with what was
    // expected, e.g. "invalid type: integer `5`, expected a string".
    bool fail(std::string reason);
    bool fail_at_next(std::string reason);
    bool fail_invalid_type(std::string_view expected);
    bool fail_invalid_value(std::string_view found, std::string_view expected);

    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] const JsonError& error() const noexcept { return error_; }
    [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }

    // Texts used in messages: "integer `5`", "floating point `1.5`",
    // "string \"a\"" (a string's first 1,000 characters, then "…"). Exposed
    // for readers built on the cursor elsewhere.
    static std::string describe_number(const JsonNumber& number);
    static std::string describe_string(std::string_view text);

  private:
    void skip_blanks() noexcept {
        while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
    }
    bool expect_literal(std::string_view rest);
    bool scan_string(std::string_view& out, bool keep);
    bool scan_number(std::string_view& token, bool& integral);
    bool fail_at_offset(std::string reason, std::size_t offset);

    const char* begin_;
    const char* pos_;
    const char* end_;
    std::string scratch_;
    bool failed_ = false;
    JsonError error_;
};

}  // namespace vorna::api
