/*
 * Lists the accepted texts for an unknown-variant message, worded by their number; from three
 * texts on, commas separate them and no "or" precedes the last.
 */
#include "api/enums.h"

namespace vorna::api {

std::string expected_variants_text(const std::string_view* texts, std::size_t count) {
    std::string out;
    if (count == 0) return "there are no variants";
    if (count == 1) return "`" + std::string(texts[0]) + "`";
    if (count == 2) return "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out += texts[i];
        out += '`';
    }
    return out;
}

}  // namespace vorna::api
