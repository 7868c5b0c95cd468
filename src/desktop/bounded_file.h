#pragma once

// Reading one of the program's own small files (the sealed credential, the
// device id) from the user data directory, where anything may stand in its
// place: a FIFO that would block the main loop until a writer comes, a link
// to /dev/zero that never ends, a file of gigabytes. Only a regular file is
// read, only up to a bound, and the open never blocks.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace vorna::desktop {

struct BoundedFileFailure {
    // The system's error number (for naming the kind of failure): ELOOP for
    // a link that is not followed, EISDIR for a directory, EINVAL for any
    // other file that is not regular, EFBIG for one larger than the bound.
    int errno_value = 0;
    // The system's text for it, or "not a regular file" for EINVAL.
    std::string text;
};

enum class LinkPolicy : bool {
    // A symbolic link is refused, whatever it points to.
    Refuse,
    // A link is followed; what it points to must still be a regular file.
    Follow,
};

// The whole file, or nothing when it does not exist; a file larger than
// `max_bytes`, a file that is not regular and (under LinkPolicy::Refuse) a
// symbolic link are failures.
std::expected<std::optional<std::string>, BoundedFileFailure> read_bounded_file(const std::string& path,
                                                                                std::size_t max_bytes,
                                                                                LinkPolicy links);

}  // namespace vorna::desktop
