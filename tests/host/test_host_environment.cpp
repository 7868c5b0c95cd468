// The host environment: the one rule for environment variables, and the
// os-release reading of the diagnostics.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/host_environment.h"

namespace vorna::host {
namespace {

// Checks two readings of the host: a variable's value, where a single blank still counts as
// content, and os-release lines, which become name and value pairs. The first test drives one
// variable through its cases and unsets it afterwards, as the environment belongs to the whole
// process. The second writes its own file and passes the path to the constructor, so the result
// doesn't depend on the machine.
TEST(HostEnvironment, EnvVarNonemptyIsSetUtf8AndNotEmpty) {
    const HostEnvironment host;
    const struct {
        const char* value;  // nullptr: unset
        std::optional<std::string> expected;
    } cases[] = {
        {"/opt/Vorna.AppImage", "/opt/Vorna.AppImage"},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {nullptr, std::nullopt},
        {" ", " "},
    };
    for (const auto& c : cases) {
        if (c.value) {
            g_setenv("VORNA_HOST_TEST", c.value, TRUE);
        } else {
            g_unsetenv("VORNA_HOST_TEST");
        }
        EXPECT_EQ(host.env_var_nonempty("VORNA_HOST_TEST"), c.expected) << (c.value ? c.value : "(unset)");
    }
    g_unsetenv("VORNA_HOST_TEST");
}

TEST(HostEnvironment, ReadsOsRelease) {
    gchar* dir = g_dir_make_tmp("vorna-host-XXXXXX", nullptr);
    const std::string path = std::string(dir) + "/os-release";
    std::ofstream(path)
        << "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION='13 (trixie)'\nID=debian\nBROKEN=\"open\n";
    const HostEnvironment host(path);
    auto fields = host.read_os_release();
    ASSERT_TRUE(fields.has_value());
    // Of four assignments three remain: quotes of either kind are stripped, and the one with an
    // unclosed quote is dropped.
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[0], std::make_pair(std::string("NAME"), std::string("Debian GNU/Linux")));
    EXPECT_EQ((*fields)[1].second, "13 (trixie)");
    EXPECT_EQ(host.os_pretty_name(), "Debian GNU/Linux 13 (trixie)");

    // The same object sees the added line, so the file is read again, and PRETTY_NAME takes
    // precedence over NAME and VERSION joined.
    std::ofstream(path, std::ios::app) << "PRETTY_NAME=\"Debian 13\"\n";
    EXPECT_EQ(host.os_pretty_name(), "Debian 13");

    EXPECT_FALSE(HostEnvironment(std::string(dir) + "/missing").read_os_release().has_value());
    EXPECT_EQ(HostEnvironment().os_release_path(), "/etc/os-release");
    g_remove(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

}  // namespace
}  // namespace vorna::host
