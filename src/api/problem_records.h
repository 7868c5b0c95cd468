#pragma once

// The strict reading of a problem document (RFC 7807 style). The code must
// be one of the known problem codes; `invalid_params` may be left out (an
// empty list) but not given as null. The core also has a tolerant reading of
// its own for building its errors.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "api/record.h"

namespace vorna::api {

struct InvalidParam {
    std::string name;
    std::string pointer;
    std::string reason;

    friend bool operator==(const InvalidParam&, const InvalidParam&) = default;
};

struct Problem {
    ProblemCode code = ProblemCode::AccessDenied;
    std::string detail;
    std::string instance;
    std::vector<InvalidParam> invalid_params;
    std::int64_t status = 0;  // as the document states it; never compared with the HTTP status
    std::string title;

    friend bool operator==(const Problem&, const Problem&) = default;
};

template <>
struct RecordSchema<InvalidParam> {
    static constexpr std::string_view name = "InvalidParam";
    static constexpr auto fields = std::tuple{
        required<&InvalidParam::name>("name"),
        required<&InvalidParam::pointer>("pointer"),
        required<&InvalidParam::reason>("reason"),
    };
};

template <>
struct RecordSchema<Problem> {
    static constexpr std::string_view name = "Problem";
    static constexpr auto fields = std::tuple{
        required<&Problem::code>("code"),         required<&Problem::detail>("detail"),
        required<&Problem::instance>("instance"), defaulted<&Problem::invalid_params>("invalid_params"),
        required<&Problem::status>("status"),     required<&Problem::title>("title"),
    };
};

extern template std::expected<Problem, JsonError> read_json<Problem>(std::string_view);

}  // namespace vorna::api
