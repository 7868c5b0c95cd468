// Feeds arbitrary bytes to the JSON reader as every record the program reads
// from the service, and checks what must hold whatever the input: a read
// either yields a record or fails with a position inside the body, records
// that are also written read back unchanged, a sync page reads the same
// with its changes left in the body, and skipping never recurses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/api.h"

namespace {

using namespace vorna::api;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T>
void read_as(std::string_view body) {
    auto read = read_json<T>(body);
    if (!read) {
        check(!read.error().reason.empty());
        check(read.error().line >= 1);
        check(read.error().column <= body.size());
    }
}

template <class T>
void round_trip(std::string_view body) {
    auto read = read_json<T>(body);
    if (!read) return;
    const std::string written = write_json(*read);
    auto again = read_json<T>(written);
    check(again.has_value());
    check(*again == *read);
    check(write_json(*again) == written);
}

// A page read with its changes left in the body agrees with the page read
// whole: the same failure at the same place, or the same head and, read
// again from the body, the same changes.
void pages_agree(std::string_view body) {
    auto whole = read_json<SyncResponse>(body);
    auto in_body = read_json<SyncResponseInBody>(body);
    check(whole.has_value() == in_body.has_value());
    if (!whole) {
        check(whole.error().reason == in_body.error().reason);
        check(whole.error().line == in_body.error().line);
        check(whole.error().column == in_body.error().column);
        return;
    }
    check(whole->cursor == in_body->cursor && whole->next_pull == in_body->next_pull &&
          whole->notification == in_body->notification && whole->reset == in_body->reset);
    check(whole->ops.size() == in_body->ops.count);
    std::size_t at = 0;
    check(for_each_sync_op(body, in_body->ops, [&](const SyncOp& op) {
        check(at < whole->ops.size() && op == whole->ops[at]);
        ++at;
        return true;
    }));
    check(at == whole->ops.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    read_as<SyncResponse>(body);
    pages_agree(body);
    read_as<Notification>(body);
    read_as<AccountInfo>(body);
    read_as<DeviceAuthorizeOutput>(body);
    read_as<DeviceTokenOutput>(body);
    read_as<SessionStatus>(body);
    read_as<WebHandoffOutput>(body);
    read_as<MarkReadResult>(body);
    read_as<DeleteAllResult>(body);
    read_as<Problem>(body);
    read_as<Destination>(body);
    round_trip<QuietHours>(body);
    round_trip<SoundSet>(body);
    round_trip<std::string>(body);
    round_trip<std::vector<std::int64_t>>(body);

    JsonCursor cursor(body);
    std::string_view raw;
    if (cursor.skip_value(raw) && cursor.finish()) {
        // A body that is one well-formed value is skipped as a whole: the
        // raw text is the body without the blanks around it.
        constexpr std::string_view blanks = " \t\n\r";
        const auto first = body.find_first_not_of(blanks);
        check(first != std::string_view::npos);
        const auto last = body.find_last_not_of(blanks);
        check(raw == body.substr(first, last - first + 1));
    }
    (void)parse_rfc3339(body);
    return 0;
}
