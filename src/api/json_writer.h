#pragma once

// Compact JSON output: no blanks or line breaks. Texts are escaped the way
// the service expects (quotation mark, backslash and the short control
// escapes; other control characters as \u00XX in lower-case hex; everything
// else, "/" and U+007F included, unchanged). Writing never fails: bytes of a
// text that are not well-formed UTF-8 are written as U+FFFD, so the output
// is always valid JSON.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::api {

class JsonWriter {
  public:
    JsonWriter() { out_.reserve(128); }

    void begin_object() {
        separate();
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    void begin_array() {
        separate();
        out_.push_back('[');
        first_ = true;
    }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    // A member key; the next value written is its value.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A value that is already JSON text, written unchanged.
    void raw(std::string_view json);

    [[nodiscard]] const std::string& text() const& noexcept { return out_; }
    [[nodiscard]] std::string take() && noexcept { return std::move(out_); }

  private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_) {
            out_.push_back(',');
        }
        first_ = false;
    }
    void escaped(std::string_view text);

    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace vorna::api
