#pragma once

// Running the process's default main context in a test until a condition
// holds. For tests whose code under test answers through the default context
// (idle callbacks, spawned tasks) and whose conditions may also be met by
// another process (the service double).

#include <chrono>
#include <functional>

namespace vorna::test {

// Iterates the default main context until `done` answers true or `limit`
// (real time) runs out; answers `done()`. `done` is also asked every few
// milliseconds while the loop has nothing to run, for conditions another
// process answers.
bool iterate_default_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs what is ready on the default main context.
void drain_default_context();

}  // namespace vorna::test
