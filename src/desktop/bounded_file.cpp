/*
 * Reads a whole regular file into a string within a size limit. The type and size checks look at
 * the open descriptor and not at the path, so replacing the file in between cannot slip another
 * one past them. Errors leave as an errno number with its text, apart from a missing file, which
 * is an empty optional.
 */
#include "desktop/bounded_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorna::desktop {

namespace {

BoundedFileFailure failure_of(int errno_value) {
    if (errno_value == EINVAL) return BoundedFileFailure{EINVAL, "not a regular file"};
    return BoundedFileFailure{errno_value, g_strerror(errno_value)};
}

}  // namespace

std::expected<std::optional<std::string>, BoundedFileFailure> read_bounded_file(const std::string& path,
                                                                                std::size_t max_bytes,
                                                                                LinkPolicy links) {
    // Non-blocking, so that opening a FIFO returns at once; the type check
    // below then refuses it before anything is read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // Only the last part of the path is covered: links among its parent directories are still
    // followed.
    if (links == LinkPolicy::Refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return std::optional<std::string>{};
        return std::unexpected(failure_of(error));
    }
    // The error number arrives by value, so close cannot overwrite it through errno.
    const auto fail = [fd](int error) {
        ::close(fd);
        return std::unexpected(failure_of(error));
    };
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail(errno);
    if (S_ISDIR(info.st_mode)) return fail(EISDIR);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    // With a bound of 4, a file of 5 bytes stops here; one that grows from 4 to 6 during the read
    // fills the 5-byte buffer and fails after the loop.
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > max_bytes) return fail(EFBIG);

    // The file may grow while it is read: one byte past the bound is enough
    // to tell.
    std::string content(max_bytes + 1, '\0');
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so only a count of zero means the end.
    while (filled < content.size()) {
        const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled > max_bytes) return fail(EFBIG);
    ::close(fd);
    content.resize(filled);
    return std::optional<std::string>(std::move(content));
}

}  // namespace vorna::desktop
