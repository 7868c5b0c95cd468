/*
 * Names each bearer rejection in fixed text; a value outside the two enumerators also reads as
 * "Unauthorized".
 */
#include "core/credential_store.h"

namespace vorna::core {

std::string_view rejection_kind_text(RejectionKind kind) noexcept {
    switch (kind) {
        case RejectionKind::Unauthorized:
            return "Unauthorized";
        case RejectionKind::ChannelRejected:
            return "ChannelRejected";
    }
    return "Unauthorized";
}

}  // namespace vorna::core
