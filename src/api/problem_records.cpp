/*
 * Instantiates read_json for Problem once, matching the header's extern declaration.
 */
#include "api/problem_records.h"

namespace vorna::api {

template std::expected<Problem, JsonError> read_json<Problem>(std::string_view);

}  // namespace vorna::api
