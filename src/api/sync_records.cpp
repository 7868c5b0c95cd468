#include "api/sync_records.h"

namespace vorna::api {

template std::expected<SyncResponse, JsonError> read_json<SyncResponse>(std::string_view);
template std::expected<Notification, JsonError> read_json<Notification>(std::string_view);

}  // namespace vorna::api
