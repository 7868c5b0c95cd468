// Device identity: the id file, its parsing, the derived fallback and the
// nothing-at-all case, each with its one warning.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fifo_unblocker.h"
#include "host/device_identity.h"

namespace vorna::host {
namespace {

// Runs the identity lookup on real files in a temporary directory and checks both the id and the
// warnings. device_identity() takes three paths: the data directory, the machine id file and the
// Flatpak info file. A usable id file wins; failing that, an id is derived from the machine id,
// the user and the Flatpak flag; failing that too, there is none. Dir removes its tree when it
// goes out of scope, and Warnings must be alive during the call it observes. The table tests cover
// the helpers for file names and parsing.
class Dir {
  public:
    Dir() {
        gchar* made = g_dir_make_tmp("vorna-identity-XXXXXX", nullptr);
        path = made;
        g_free(made);
    }
    // The tree may hold a FIFO and a link to /dev/zero; rm removes such entries themselves without
    // opening or following them. A failed removal doesn't fail the test.
    ~Dir() {
        const std::string command = "rm -rf '" + path + "'";
        [[maybe_unused]] const int ignored = std::system(command.c_str());
    }
    std::string path;
};

// Takes over the whole "vorna" log domain but keeps warnings only. GLib holds the address of this
// object, so it must not be copied or moved while registered.
struct Warnings {
    Warnings() {
        handler = g_log_set_handler(
            "vorna", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
            [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
                if (level & G_LOG_LEVEL_WARNING) static_cast<Warnings*>(self)->lines.emplace_back(message);
            },
            this);
    }
    // Without this, a later message would be written into a destroyed object.
    ~Warnings() { g_log_remove_handler("vorna", handler); }
    guint handler;
    std::vector<std::string> lines;
};

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rest of the id is lower-cased and its dots become hyphens, so Test.Two gives test-two. A
// trailing dot yields an empty suffix, which differs from none: the file is then device-id- and
// not device-id. VornaX shares the letters but lacks the dot.
TEST(IdSuffix, OnlyForTheProgramsIdFollowedByADot) {
    const struct {
        const char* id;
        std::optional<std::string> suffix;
        const char* file;
    } cases[] = {
        {"com.vornaapp.Vorna", std::nullopt, "device-id"},
        {"com.vornaapp.Vorna.Devel", "devel", "device-id-devel"},
        {"com.vornaapp.Vorna.Test.Two", "test-two", "device-id-test-two"},
        {"com.vornaapp.Vorna.", "", "device-id-"},
        {"com.vornaapp.VornaX", std::nullopt, "device-id"},
        {"org.example.Other", std::nullopt, "device-id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(id_suffix(c.id), c.suffix) << c.id;
        EXPECT_EQ(device_id_file_name(c.id), c.file) << c.id;
    }
}

// Space around the line and the value is trimmed, but the key must be exactly id=. An empty or bad
// value ends the search: after an empty id= the following id=second is not tried.
TEST(IdFile, TheFirstIdLineDecides) {
    // The longest id accepted; with one more character it is refused, not cut.
    const std::string max(255, 'a');
    const struct {
        std::string text;
        std::optional<std::string> id;
    } cases[] = {
        {"# comment\n# more\nid=abc-123\n", "abc-123"},
        {"  id=  spaced-value  \r\n", "spaced-value"},
        {"other=1\n\nid=x\n", "x"},
        {"id=" + max + "\n", max},
        {"id=" + max + "a\n", std::nullopt},
        {"id=\nid=second\n", std::nullopt},
        {"id=has space\n", std::nullopt},
        {"id=caf\xc3\xa9\n", std::nullopt},
        {"ID=upper\n", std::nullopt},
        {"id =spaced\n", std::nullopt},
        {"#id=commented\n", std::nullopt},
        {"", std::nullopt},
        {"id=last-line-without-break", "last-line-without-break"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_id_file(c.text), c.id) << c.text;
}

TEST(DeviceIdentity, FirstRunWritesTheFileLaterRunsReadIt) {
    Dir dir;
    Warnings warnings;
    // Neither the machine id nor the Flatpak file exists, so an id can only come from the stored
    // file.
    DeviceIdentityPaths paths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/no-flatpak"};
    const auto first = device_identity("com.vornaapp.Vorna", paths);
    ASSERT_TRUE(first.device_id.has_value());
    EXPECT_EQ(first.host_name, g_get_host_name());
    const std::string file = dir.path + "/data/vorna/device-id";
    EXPECT_EQ(read(file),
              "# Random designation for this device. Do not modify. Changing the contents\n"
              "# will make Vorna think this is a new device.\n"
              "id=" +
                  *first.device_id + "\n");
    EXPECT_TRUE(g_uuid_string_is_valid(first.device_id->c_str()));
    // The file's own mode lets others read it, but the directory above it grants nothing to group
    // or others.
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir.path + "/data/vorna").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    const auto second = device_identity("com.vornaapp.Vorna", paths);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(warnings.lines.empty());

    const auto devel = device_identity("com.vornaapp.Vorna.Devel", paths);
    EXPECT_NE(devel.device_id, first.device_id);
    EXPECT_TRUE(g_file_test((dir.path + "/data/vorna/device-id-devel").c_str(), G_FILE_TEST_IS_REGULAR));
}

TEST(DeviceIdentity, UnusableFilesFallBackToTheDerivedIdAndStayAsTheyAre) {
    // The reference value is 64 hex digits, and another user or the Flatpak flag changes it. The
    // machine id files below carry blanks and a line break around the same digits, so a match also
    // shows that they are trimmed.
    const std::string derived = derived_device_id("com.vornaapp.Vorna", "0123456789abcdef", getuid(), false);
    EXPECT_EQ(derived.size(), 64u);
    EXPECT_EQ(derived.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(derived, derived_device_id("com.vornaapp.Vorna", "0123456789abcdef", getuid() + 1, false));
    EXPECT_NE(derived, derived_device_id("com.vornaapp.Vorna", "0123456789abcdef", getuid(), true));

    // The first line is a good id and the total is 8 + 65536 = 65544 bytes, so only the size can
    // be the cause of refusal.
    const std::string too_large = "id=fine\n" + std::string(64 * 1024, '#');
    const struct {
        const char* what;
        std::optional<std::string> content;  // a regular file with this content, else `plant`
        std::function<void(const std::string& file)> plant;
        std::string reason;
    } cases[] = {
        {"no id line", "# only a comment\n", {}, "it carries no usable id line"},
        {"a bad id", "id=has space\n", {}, "it carries no usable id line"},
        {"not UTF-8", "id=\xff\xfe\n", {}, "the file is not valid UTF-8 text"},
        {"a directory", std::nullopt, [](const std::string& file) { g_mkdir(file.c_str(), 0700); },
         "Is a directory"},
        // Read at start-up on the main thread: none of these may block it or
        // fill its memory.
        {"a FIFO", std::nullopt, [](const std::string& file) { ::mkfifo(file.c_str(), 0600); },
         "not a regular file"},
        {"a link to /dev/zero", std::nullopt,
         [](const std::string& file) { std::filesystem::create_symlink("/dev/zero", file); },
         "not a regular file"},
        {"a file larger than 64 KiB", too_large, {}, g_strerror(EFBIG)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        std::ofstream(dir.path + "/machine-id") << "  0123456789abcdef\n";
        const std::string file = dir.path + "/data/vorna/device-id";
        g_mkdir_with_parents((dir.path + "/data/vorna").c_str(), 0700);
        if (c.content) {
            std::ofstream(file) << *c.content;
        } else {
            c.plant(file);
        }
        Warnings warnings;
        test::FifoUnblocker unblocker(file);
        const auto started = std::chrono::steady_clock::now();
        const auto identity = device_identity(
            "com.vornaapp.Vorna",
            DeviceIdentityPaths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/x"});
        // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a
        // plain read would hang here or keep growing.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the read blocked";
        EXPECT_EQ(identity.device_id, derived);
        ASSERT_EQ(warnings.lines.size(), 1u);
        EXPECT_EQ(
            warnings.lines[0],
            "no device id could be stored, so one is derived from this machine and user (" + c.reason + ")");
        if (c.content) {
            EXPECT_EQ(read(file), *c.content) << "never rewritten";
        }
    }
}

// A link to a regular id file is followed, as it always was.
TEST(DeviceIdentity, ALinkToAnIdFileIsFollowed) {
    Dir dir;
    g_mkdir_with_parents((dir.path + "/data/vorna").c_str(), 0700);
    std::ofstream(dir.path + "/kept-id") << "id=linked-id\n";
    // The regular-file rule applies to what the link leads to: this target passes, while /dev/zero
    // above is refused.
    std::filesystem::create_symlink(dir.path + "/kept-id", dir.path + "/data/vorna/device-id");
    Warnings warnings;
    const auto identity =
        device_identity("com.vornaapp.Vorna",
                        DeviceIdentityPaths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/x"});
    EXPECT_EQ(identity.device_id, "linked-id");
    EXPECT_TRUE(warnings.lines.empty());
}

TEST(DeviceIdentity, UnwritableDirectoryAndNoMachineIdGiveNothing) {
    // An empty string means that no file is written, the other value a file that is blank once
    // trimmed. Both count as having no machine id.
    for (const char* machine_id : {"", "   \n"}) {
        Dir dir;
        // A file where the data directory should be: nothing can be created.
        std::ofstream(dir.path + "/data") << "not a directory";
        if (*machine_id) std::ofstream(dir.path + "/machine-id") << machine_id;
        Warnings warnings;
        const auto identity = device_identity(
            "com.vornaapp.Vorna",
            DeviceIdentityPaths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/x"});
        EXPECT_EQ(identity.device_id, std::nullopt);
        ASSERT_EQ(warnings.lines.size(), 1u);
        // The reason in brackets is the storage failure, not the lack of a machine id.
        EXPECT_EQ(warnings.lines[0],
                  "no device id could be stored and none could be derived, so this machine registers nothing "
                  "(Not a directory)");
    }
}

TEST(DeviceIdentity, UnwritableDirectoryWithAMachineIdDerives) {
    Dir dir;
    std::ofstream(dir.path + "/data") << "not a directory";
    std::ofstream(dir.path + "/machine-id") << "feedface\n";
    std::ofstream(dir.path + "/flatpak-info") << "[Application]\n";
    Warnings warnings;
    const auto host =
        device_identity("com.vornaapp.Vorna",
                        DeviceIdentityPaths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/x"});
    // Only the third path differs from the first call, and the id must change with it.
    const auto flatpak = device_identity(
        "com.vornaapp.Vorna",
        DeviceIdentityPaths{dir.path + "/data", dir.path + "/machine-id", dir.path + "/flatpak-info"});
    EXPECT_EQ(host.device_id, derived_device_id("com.vornaapp.Vorna", "feedface", getuid(), false));
    EXPECT_EQ(flatpak.device_id, derived_device_id("com.vornaapp.Vorna", "feedface", getuid(), true));
    // One warning for each call; the second is not suppressed as a repeat.
    EXPECT_EQ(warnings.lines.size(), 2u);
}

}  // namespace
}  // namespace vorna::host
