#pragma once

// How a refusal of the service becomes a CoreError: the body is read as the
// API's strict Problem first, then as the core's tolerant RawProblem; the
// first "retry-after" header travels with a throttling refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/problem_records.h"
#include "api/record.h"
#include "core/core_error.h"
#include "transport/http_types.h"

namespace vorna::core {

// The tolerant reading: any code text, detail optional, members it does not
// name ignored, a member given twice refused. Also read from a JSON array of
// exactly these three values in this order.
struct RawProblem {
    std::optional<std::string> code;
    std::optional<std::string> detail;
    std::optional<std::vector<api::InvalidParam>> invalid_params;  // absent or null: none
};

// The value of a "retry-after" header in seconds: Unicode white space trimmed
// from both ends, then one or more decimal digits, optionally after one "+",
// fitting 64 bits. Anything else (a date, a sign, a unit) is none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;

// The retry-after seconds of the first "retry-after" header (names compared
// ASCII case-insensitively); a later header is never looked at.
std::optional<std::uint64_t> retry_after_of(const std::vector<transport::HttpHeader>& headers) noexcept;

// The CoreError of a response whose status is not a success. Never fails: a
// body that is no problem document becomes Serialization "status {} with
// undecodable problem body: {}". The status never selects the kind.
CoreError problem_error(const transport::HttpResponse& response);

}  // namespace vorna::core

template <>
struct vorna::api::RecordSchema<vorna::core::RawProblem> {
    static constexpr std::string_view name = "RawProblem";
    static constexpr auto fields = std::tuple{
        optional<&vorna::core::RawProblem::code>("code"),
        optional<&vorna::core::RawProblem::detail>("detail"),
        optional<&vorna::core::RawProblem::invalid_params>("invalid_params"),
    };
};
