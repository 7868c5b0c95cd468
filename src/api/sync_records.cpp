#include "api/sync_records.h"

namespace vorna::api {

bool JsonValue<SyncOpsInBody>::read(JsonCursor& c, SyncOpsInBody& out) {
    if (c.peek() != JsonKind::Array) return c.fail_invalid_type("a sequence");
    const std::size_t offset = c.offset();
    if (!c.begin_array()) return false;
    std::size_t count = 0;
    bool first = true;
    for (;;) {
        switch (c.next_element(first)) {
            case JsonCursor::Step::End:
                out = SyncOpsInBody{offset, c.offset() - offset, count};
                return true;
            case JsonCursor::Step::Element:
                break;
            default:
                return false;
        }
        // Each change is read whole, then dropped: a page of two million
        // changes never holds more than one of them.
        SyncOp op;
        if (!JsonValue<SyncOp>::read(c, op)) return false;
        ++count;
    }
}

template std::expected<SyncResponse, JsonError> read_json<SyncResponse>(std::string_view);
template std::expected<SyncResponseInBody, JsonError> read_json<SyncResponseInBody>(std::string_view);
template std::expected<Notification, JsonError> read_json<Notification>(std::string_view);

}  // namespace vorna::api
