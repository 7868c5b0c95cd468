// "--probe-locale" of the real program under several locales: three lines,
// no display, no bus.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Filled by main before the tests run; the command line below is built from it.
std::string g_program;

// The status stays -1 unless the command ran and exited normally.
struct CommandResult {
    std::string out;
    int status = -1;
};

CommandResult run_command(const std::string& command) {
    CommandResult run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr)
        run.out += buffer.data();
    // The raw value is a wait status, not the exit code.
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(ProbeLocale, PrintsCharmapMessagesLocaleAndTheTranslatedName) {
    struct Case {
        const char* environment;
        const char* expected;
    };
    // The first three cases use LC_ALL, which overrides the other locale variables. The last one
    // reaches the same German locale through LANG and adds a LANGUAGE list. The name stays "Vorna"
    // in all four, so what tells the cases apart is the messages line.
    const Case cases[] = {
        // The C locale forces English.
        {"LC_ALL=C.UTF-8", "locale-charmap UTF-8\nlocale-messages en_US.UTF-8\nlocale-catalog Vorna\n"},
        {"LC_ALL=en_US.UTF-8", "locale-charmap UTF-8\nlocale-messages en_US.UTF-8\nlocale-catalog Vorna\n"},
        // No German catalogue: "en" ends the language list.
        {"LC_ALL=de_DE.UTF-8", "locale-charmap UTF-8\nlocale-messages de_DE.UTF-8\nlocale-catalog Vorna\n"},
        {"LANG=de_DE.UTF-8 LANGUAGE=de",
         "locale-charmap UTF-8\nlocale-messages de_DE.UTF-8\nlocale-catalog Vorna\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        // Inherited locale variables are removed first, so that the case's own settings alone
        // decide the result; env applies them after the removals. A second probe flag is passed as
        // well, yet the output must hold just the three locale lines.
        const CommandResult run = run_command(
            std::string(
                "env -u LC_ALL -u LANG -u LANGUAGE -u LC_MESSAGES -u DISPLAY -u WAYLAND_DISPLAY -u APPDIR "
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ") +
            c.environment + " " + g_program + " --probe-locale --probe-notification 2>/dev/null");
        EXPECT_EQ(run.out, c.expected);
        EXPECT_EQ(run.status, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Google Test's own flags are gone from argv by now, so the first argument left is the program
    // to run.
    if (argc > 1) g_program = argv[1];
    return RUN_ALL_TESTS();
}
