/*
 * Checks request headers, turns them into the lines given to curl, and regroups the headers of a
 * response. Names are matched through ascii_lower, so "Accept" and "accept" are one header.
 * validate_request_headers has to come first, since request_header_lines joins name and value
 * without looking at their bytes and a line break in a value would start another header line.
 * Response values meet the stricter visible-ASCII rule, and one that fails it is emptied rather
 * than refused.
 */
#include "transport/http_headers.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>

namespace vorna::transport {

namespace {

bool is_tchar(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view lower_name) {
    return std::ranges::any_of(headers,
                               [&](const HttpHeader& h) { return ascii_lower(h.first) == lower_name; });
}

}  // namespace

bool is_header_token(std::string_view name) noexcept {
    return !name.empty() &&
           std::ranges::all_of(name, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_sendable_header_value(std::string_view value) noexcept {
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass here, so UTF-8 text can be sent, although
        // is_visible_header_value turns it down in a response.
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool is_visible_header_value(std::string_view value) noexcept {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
    });
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::expected<void, std::string> validate_request_headers(const std::vector<HttpHeader>& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_header_token(name)) return std::unexpected(std::string("invalid HTTP header name"));
        if (!is_sendable_header_value(value)) {
            return std::unexpected("invalid HTTP header value for \"" + ascii_lower(name) + "\"");
        }
    }
    return {};
}

std::vector<std::string> request_header_lines(const std::vector<HttpHeader>& headers) {
    std::vector<std::string> lines;
    // Room for the four defaults below.
    lines.reserve(headers.size() + 4);
    for (const auto& [name, value] : headers) {
        std::string line = ascii_lower(name);
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        lines.push_back(std::move(line));
    }
    // A header the request sets to an empty value still counts as present: "accept" then goes out
    // as "accept;" with no default added.
    if (!has_header(headers, "accept")) lines.emplace_back("accept: */*");
    if (!has_header(headers, "accept-encoding")) lines.emplace_back("accept-encoding: gzip");
    if (!has_header(headers, "content-type")) lines.emplace_back("content-type:");
    if (!has_header(headers, "expect")) lines.emplace_back("expect:");
    return lines;
}

std::vector<HttpHeader> normalize_response_headers(std::vector<HttpHeader> received) {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<std::string>> by_name;
    for (auto& [name, value] : received) {
        std::string lower = ascii_lower(name);
        // The key is copied, so `lower` is still whole when it moves into `order`, which is needed
        // because the map keeps no order of its own.
        auto [slot, inserted] = by_name.try_emplace(lower);
        if (inserted) order.push_back(std::move(lower));
        slot->second.push_back(is_visible_header_value(value) ? std::move(value) : std::string());
    }
    std::vector<HttpHeader> grouped;
    grouped.reserve(received.size());
    for (auto& name : order) {
        // Received as A: 1, B: 2, a: 3, the result is a: 1, a: 3, b: 2.
        for (auto& value : by_name[name]) grouped.emplace_back(name, std::move(value));
    }
    return grouped;
}

}  // namespace vorna::transport
