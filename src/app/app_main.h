#pragma once

#include <string>
#include <vector>

namespace vorna::app {

// The whole process: answers "--version", registers the resource bundle,
// runs the application and returns its exit status.
int app_main(int argc, char** argv);

// The arguments in order, without every "--hidden" and "--probe-notification";
// those are the program's own and GApplication must not see them.
std::vector<std::string> strip_app_flags(const std::vector<std::string>& args);

// "vorna 2.0.0.1481"
std::string version_line();

}  // namespace vorna::app
