/*
 * Checks the built program from outside and two of its parts from within. The version test runs
 * the program through a shell and compares its output and exit status, while the other tests call
 * strip_app_flags directly and look up names in the linked resource bundle. The program's path
 * reaches the version test through the environment variable VORNA_PROGRAM, which main sets from
 * its first argument. Without that argument the variable must already be set.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_main.h"
extern "C" {
#include "vorna-resources.h"
}

namespace {

// A status of -1 means that the shell could not be started or did not exit normally.
struct CommandResult {
    std::string out;
    int status = -1;
};

// Runs a shell command and captures its standard output and exit status.
CommandResult run_command(const std::string& command) {
    CommandResult run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 256> buffer{};
    // Each call takes at most 255 characters, so a longer line arrives in pieces that are joined
    // here. Output is read to its end before the pipe is closed.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        run.out += buffer.data();
    }
    // pclose gives a wait status, from which the exit code still has to be extracted.
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(ProgramEntry, VersionPrintsOneLineAndExitsZeroWhateverElseIsGiven) {
    for (const char* args : {"--version", "--hidden --version",
                             "--version --probe-locale --probe-notification", "--version --version"}) {
        SCOPED_TRACE(args);
        // No display and no session bus: the version line must come before
        // anything that would need them.
        const CommandResult run =
            run_command(std::string("env -u DISPLAY -u WAYLAND_DISPLAY "
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ") +
                        std::getenv("VORNA_PROGRAM") + " " + args + " 2>/dev/null");
        EXPECT_EQ(run.out, "vorna 2.0.0.1481\n");
        EXPECT_EQ(run.status, 0);
    }
}

TEST(ProgramEntry, StripAppFlagsRemovesEveryOccurrenceAndKeepsTheRestInOrder) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Only exact matches go: "--hidden=1" and "-hidden" stay, and so does the program name in
    // front.
    const std::vector<Case> cases = {
        {{"vorna"}, {"vorna"}},
        {{"vorna", "--hidden"}, {"vorna"}},
        {{"vorna", "--hidden", "--gapplication-service", "--hidden", "--probe-notification", "x"},
         {"vorna", "--gapplication-service", "x"}},
        {{"vorna", "--hidden=1", "-hidden"}, {"vorna", "--hidden=1", "-hidden"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorna::app::strip_app_flags(c.in), c.out);
    }
}

// GTK finds the window's template, the style sheet and the icons by these
// names under the application's resource base path.
TEST(ResourceBundle, HoldsEachResourceAtTheNameItIsLookedUpBy) {
    vorna_register_resource();
    GResource* bundle = vorna_get_resource();
    ASSERT_NE(bundle, nullptr);
    // The lookup asks the bundle itself and wants only to know whether the name exists, so size
    // and flags are passed as null.
    for (const char* path : {
             "/com/vornaapp/Vorna/window.ui",
             "/com/vornaapp/Vorna/style.css",
             "/com/vornaapp/Vorna/icons/scalable/apps/com.vornaapp.Vorna.svg",
             "/com/vornaapp/Vorna/hicolor/512x512/apps/com.vornaapp.Vorna.png",
         }) {
        EXPECT_TRUE(
            g_resource_get_info(bundle, path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
            << path;
    }
    vorna_unregister_resource();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so argv[1] is the program's
    // path. The final 1 replaces a value that was set before.
    if (argc > 1) setenv("VORNA_PROGRAM", argv[1], 1);
    return RUN_ALL_TESTS();
}
