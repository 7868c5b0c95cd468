#pragma once

#include <string>
#include <string_view>

#include "api/record.h"

namespace vorna::api {

// The reason a body fails to read as T, or "(read)" when it reads.
template <class T>
std::string failure_of(std::string_view body) {
    auto read = read_json<T>(body);
    return read ? std::string("(read)") : read.error().reason;
}

}  // namespace vorna::api
