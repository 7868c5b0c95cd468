#pragma once

// Reading a FIFO blocks until someone writes to it. A test that checks that
// a FIFO is never read keeps one of these while it reads: should the read
// block after all, the FIFO gets a byte and is closed after a while, so that
// the test fails on its timing instead of hanging.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vorna::test {

class FifoUnblocker {
  public:
    // Watches `path`, which need not be a FIFO (then nothing is written).
    explicit FifoUnblocker(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~FifoUnblocker();
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace vorna::test
