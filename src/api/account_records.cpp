/*
 * Compiles the account reader once, for the header's extern template declaration.
 */
#include "api/account_records.h"

namespace vorna::api {

template std::expected<AccountInfo, JsonError> read_json<AccountInfo>(std::string_view);

}  // namespace vorna::api
