/*
 * Pairs each plain struct with a RecordSchema that binds its members to JSON keys, which the
 * generic reader and writer work from. Answers are read through read_json, request bodies are
 * written through the serialize functions at the end. In sign-in, the device code from the first
 * answer goes back in the token request, whose answer carries the access token. A new member needs
 * an entry in its schema as well, or it takes no part in the JSON.
 */
#pragma once

// Sign-in (device authorization grant), session and bulk-write answers, and
// the request bodies of sign-in, sign-out and the web hand-off.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/record.h"

namespace vorna::api {

// --- answers (read) --------------------------------------------------------

struct DeviceAuthorizeOutput {
    // Sent back in DeviceTokenInput to ask for the token; the user is shown user_code instead.
    std::string device_code;
    std::int64_t expires_in = 0;  // seconds; negative values are kept as sent
    // The least wait between two token requests. The standard grant lets a server leave it out,
    // but the schema below lists it as required.
    std::int64_t interval = 0;    // seconds; negative values are kept as sent
    std::string user_code;
    std::string verification_uri;
    // The verification address with the user code already in it. It is optional in the standard
    // grant and required here.
    std::string verification_uri_complete;

    // Compares member by member. The answers have this operator; the request bodies go without.
    friend bool operator==(const DeviceAuthorizeOutput&, const DeviceAuthorizeOutput&) = default;
};

struct DeviceTokenOutput {
    std::string access_token;
    TokenType token_type = TokenType::Bearer;  // any other text fails the read

    friend bool operator==(const DeviceTokenOutput&, const DeviceTokenOutput&) = default;
};

struct SessionStatus {
    // Starts as false, so a record that was never filled in counts as signed out.
    bool authenticated = false;

    friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

struct WebHandoffOutput {
    std::string handoff_url;

    friend bool operator==(const WebHandoffOutput&, const WebHandoffOutput&) = default;
};

struct MarkReadResult {
    // No value is distinct from 0: an empty optional compares unequal to one holding 0, so test
    // for presence before using the number.
    std::optional<std::int64_t> read_watermark;

    friend bool operator==(const MarkReadResult&, const MarkReadResult&) = default;
};

struct DeleteAllResult {
    // Empty and 0 differ here too, as for the read watermark.
    std::optional<std::int64_t> delete_watermark;

    friend bool operator==(const DeleteAllResult&, const DeleteAllResult&) = default;
};

// --- request bodies (written) ------------------------------------------------

// POST "/auth/device". No label writes "{}".
struct DeviceAuthorizeInput {
    // DeviceLabel can only be made through its check, so a label over 100 characters can't get
    // this far. An empty label passes that check and is not the same as no label.
    std::optional<DeviceLabel> label;
};

// POST "/auth/token": device_code first, then grant_type.
struct DeviceTokenInput {
    std::string device_code;
    // Preset, so a caller fills in the device code alone.
    GrantType grant_type = GrantType::DeviceCode;
};

// DELETE "/auth/session" while this install's registration is known.
struct SignOutInput {
    std::optional<std::string> device;
};

// POST "/auth/handoff".
struct WebHandoffInput {
    // When set, it begins with "/" and has at most 2048 characters, as ReturnToPath can't be built
    // otherwise.
    std::optional<ReturnToPath> return_to;
};

// The specialisations must stand before any code that reads or writes these records, since the
// templates look them up by type. Throughout, optional<> is used for the std::optional members and
// required<> for the others; keep the two in step when a member's type changes.
template <>
struct RecordSchema<DeviceAuthorizeOutput> {
    static constexpr std::string_view name = "DeviceAuthorizeOutput";
    // The strings are the key names on the wire, so renaming a member is harmless to the service
    // while changing its string is not.
    static constexpr auto fields = std::tuple{
        required<&DeviceAuthorizeOutput::device_code>("device_code"),
        required<&DeviceAuthorizeOutput::expires_in>("expires_in"),
        required<&DeviceAuthorizeOutput::interval>("interval"),
        required<&DeviceAuthorizeOutput::user_code>("user_code"),
        required<&DeviceAuthorizeOutput::verification_uri>("verification_uri"),
        required<&DeviceAuthorizeOutput::verification_uri_complete>("verification_uri_complete"),
    };
};

template <>
struct RecordSchema<DeviceTokenOutput> {
    static constexpr std::string_view name = "DeviceTokenOutput";
    static constexpr auto fields = std::tuple{
        required<&DeviceTokenOutput::access_token>("access_token"),
        required<&DeviceTokenOutput::token_type>("token_type"),
    };
};

template <>
struct RecordSchema<SessionStatus> {
    static constexpr std::string_view name = "SessionStatus";
    static constexpr auto fields = std::tuple{required<&SessionStatus::authenticated>("authenticated")};
};

template <>
struct RecordSchema<WebHandoffOutput> {
    static constexpr std::string_view name = "WebHandoffOutput";
    static constexpr auto fields = std::tuple{required<&WebHandoffOutput::handoff_url>("handoff_url")};
};

template <>
struct RecordSchema<MarkReadResult> {
    static constexpr std::string_view name = "MarkReadResult";
    static constexpr auto fields = std::tuple{optional<&MarkReadResult::read_watermark>("read_watermark")};
};

template <>
struct RecordSchema<DeleteAllResult> {
    static constexpr std::string_view name = "DeleteAllResult";
    static constexpr auto fields =
        std::tuple{optional<&DeleteAllResult::delete_watermark>("delete_watermark")};
};

template <>
struct RecordSchema<DeviceAuthorizeInput> {
    static constexpr std::string_view name = "DeviceAuthorizeInput";
    static constexpr auto fields = std::tuple{optional<&DeviceAuthorizeInput::label>("label")};
};

template <>
struct RecordSchema<DeviceTokenInput> {
    static constexpr std::string_view name = "DeviceTokenInput";
    // Both entries are required, so the preset grant type is written as well, after the device
    // code.
    static constexpr auto fields = std::tuple{
        required<&DeviceTokenInput::device_code>("device_code"),
        required<&DeviceTokenInput::grant_type>("grant_type"),
    };
};

template <>
struct RecordSchema<SignOutInput> {
    static constexpr std::string_view name = "SignOutInput";
    static constexpr auto fields = std::tuple{optional<&SignOutInput::device>("device")};
};

template <>
struct RecordSchema<WebHandoffInput> {
    static constexpr std::string_view name = "WebHandoffInput";
    static constexpr auto fields = std::tuple{optional<&WebHandoffInput::return_to>("return_to")};
};

extern template std::expected<DeviceAuthorizeOutput, JsonError> read_json<DeviceAuthorizeOutput>(
    std::string_view);
extern template std::expected<DeviceTokenOutput, JsonError> read_json<DeviceTokenOutput>(std::string_view);
extern template std::expected<SessionStatus, JsonError> read_json<SessionStatus>(std::string_view);
extern template std::expected<WebHandoffOutput, JsonError> read_json<WebHandoffOutput>(std::string_view);
extern template std::expected<MarkReadResult, JsonError> read_json<MarkReadResult>(std::string_view);
extern template std::expected<DeleteAllResult, JsonError> read_json<DeleteAllResult>(std::string_view);

// The body writers under the names the service core uses; each is the
// record's own writer (compact JSON, keys in declaration order).
std::string serialize_label_request(const DeviceAuthorizeInput& body);
std::string serialize_device_token_request(const DeviceTokenInput& body);
// An unset device leaves its key out, just as an unset label does.
std::string serialize_device_body(const SignOutInput& body);
std::string serialize_handoff_request(const WebHandoffInput& body);

}  // namespace vorna::api
