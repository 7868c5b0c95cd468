/*
 * A helper thread waits on a condition variable and, unless the destructor wakes it first, writes
 * one byte to the FIFO.
 */
#include "fifo_unblocker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vorna::test {

FifoUnblocker::FifoUnblocker(std::string path, std::chrono::milliseconds patience)
    : thread_([this, path = std::move(path), patience] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, patience, [this] { return done_; })) return;
          struct stat info{};
          if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
          // Without O_NONBLOCK this open would itself block when nobody reads; with it the open
          // fails and the thread ends.
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) return;
          (void)!::write(fd, "x", 1);
          ::close(fd);
      }) {}

FifoUnblocker::~FifoUnblocker() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
}

}  // namespace vorna::test
