// The sealed credential file: sealing itself, and FileCredentialStore against
// the fake Secret portal (every load, save and clear outcome).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "desktop/bounded_file.h"
#include "desktop/file_credential_store.h"
#include "desktop/sealed_credentials.h"
#include "fifo_unblocker.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The bytes the fake portal hands over for a length and a seed.
std::vector<unsigned char> fake_secret(std::size_t length, int seed) {
    // Byte i is (seed + 7 * i) mod 256, so seed 1 starts 1, 8, 15, and byte 37 wraps from 260 to
    // 4. The formula has to stay the same as the fake portal's: a test below seals with it and
    // expects the store to open the result.
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((seed + 7 * i) % 256);
    return bytes;
}

TEST(Sealing, RoundTripsWithAFreshNonceEachTime) {
    const auto secret = fake_secret(64, 1);
    const std::string info = credential_key_info(std::nullopt);
    // The empty bearer is included because sealing nothing must still give a result that opens, to
    // an empty text.
    for (const std::string bearer : {"", "b", "a-bearer-token-of-some-length"}) {
        auto first = seal_credential(secret, info, bytes_of(bearer));
        auto second = seal_credential(secret, info, bytes_of(bearer));
        ASSERT_TRUE(first && second);
        // The overhead is fixed: 12 bytes of nonce in front and 16 bytes of tag behind. One byte
        // of bearer gives 29 bytes, and the 29-byte bearer gives 57.
        EXPECT_EQ(first->size(), bearer.size() + 28);
        EXPECT_NE(*first, *second) << "the nonce must be fresh for every seal";
        auto opened = open_credential(secret, info, *first);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), bearer);
    }
}

TEST(Sealing, AnythingButTheSealedBytesUnderTheSameKeyFailsToOpen) {
    const auto secret = fake_secret(64, 1);
    const std::string info = credential_key_info(std::nullopt);
    const auto sealed = *seal_credential(secret, info, bytes_of("a-bearer"));
    // Works on a copy, so one case's damage does not leak into the next. The 8-byte bearer seals
    // into 36 bytes: nonce at 0 to 11, ciphertext at 12 to 19, tag at 20 to 35. Offsets 0, 12 and
    // 35 thus hit one part each.
    auto flipped = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    // The short inputs probe the length check: 12 bytes are a nonce and nothing more, and 27 are
    // one less than the 28 that an empty bearer takes. The last two cases leave the bytes intact
    // and change the secret or the info, either of which gives a different key.
    const struct {
        const char* what;
        std::vector<unsigned char> secret;
        std::string info;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"a bit flipped in the nonce", secret, info, flipped(0)},
        {"a bit flipped in the ciphertext", secret, info, flipped(12)},
        {"a bit flipped in the tag", secret, info, flipped(sealed.size() - 1)},
        {"the last byte cut off", secret, info, {sealed.begin(), sealed.end() - 1}},
        {"empty", secret, info, {}},
        {"12 bytes", secret, info, {sealed.begin(), sealed.begin() + 12}},
        {"27 bytes", secret, info, {sealed.begin(), sealed.begin() + 27}},
        {"another secret", fake_secret(64, 2), info, sealed},
        {"another store's info", secret, credential_key_info("devel"), sealed},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(open_credential(c.secret, c.info, c.bytes).has_value()) << c.what;
    }
    // The info goes into the key, so two stores with the same info could open each other's files.
    // The fixed length below guards the plain store's info: were it to change, files already
    // written would no longer open.
    EXPECT_NE(credential_key_info(std::nullopt), credential_key_info("devel"));
    EXPECT_NE(credential_key_info("a"), credential_key_info("b"));
    EXPECT_EQ(credential_key_info(std::nullopt).size(), 11u);
}

TEST(Failures, TextsAndKinds) {
    // The text carries the operation and the detail for the log and the caller, while the kind is
    // a short label kept apart from it for the failure report.
    const auto failure = credential_failure("save", "the bearer could not be sealed", "unsealable");
    EXPECT_EQ(failure.text, "credential store save failed: the bearer could not be sealed");
    EXPECT_EQ(failure.kind, "unsealable");
    EXPECT_EQ(credential_no_answer("read").text, "credential store read did not answer in time");
    EXPECT_EQ(credential_no_answer("read").kind, "no answer");
    // These names become the kind of a report when a file operation fails, so renaming one changes
    // what is reported.
    EXPECT_EQ(io_error_kind_name(ENOENT), "NotFound");
    EXPECT_EQ(io_error_kind_name(EACCES), "PermissionDenied");
    EXPECT_EQ(io_error_kind_name(EISDIR), "IsADirectory");
    EXPECT_EQ(io_error_kind_name(ENOTDIR), "NotADirectory");
}

using test::FifoUnblocker;

TEST(BoundedFile, ReadsOnlyARegularFileUpToTheBound) {
    test::TempDir dir;
    const std::string path = dir.path() + "/file";
    const std::string target = dir.path() + "/target";
    // A missing file is no error: the read succeeds with an empty optional, which is how it
    // differs from an empty file, whose content is "". The bound is 16 bytes, so 16 are read and
    // 17 give EFBIG.
    const struct Case {
        const char* what;
        std::function<void()> plant;
        LinkPolicy links;
        std::optional<std::string> content;  // none: the file is missing
        int errno_value;                     // 0: read
    } cases[] = {
        {"missing", [] {}, LinkPolicy::Refuse, std::nullopt, 0},
        {"empty", [&] { std::ofstream(path).flush(); }, LinkPolicy::Refuse, "", 0},
        {"exactly at the bound", [&] { std::ofstream(path) << std::string(16, 'b'); }, LinkPolicy::Refuse,
         std::string(16, 'b'), 0},
        {"one byte past the bound", [&] { std::ofstream(path) << std::string(17, 'b'); }, LinkPolicy::Refuse,
         std::nullopt, EFBIG},
        {"a directory", [&] { ::mkdir(path.c_str(), 0700); }, LinkPolicy::Refuse, std::nullopt, EISDIR},
        {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, LinkPolicy::Refuse, std::nullopt, EINVAL},
        {"a link to a regular file, refused",
         [&] {
             // The target is written in full before the link is made, so the refusal can only be
             // due to the link.
             std::ofstream(target) << "t";
             std::filesystem::create_symlink(target, path);
         },
         LinkPolicy::Refuse, std::nullopt, ELOOP},
        {"a link to a regular file, followed",
         [&] {
             // The same files as in the case before, with only the policy changed: now the
             // target's content comes back.
             std::ofstream(target) << "t";
             std::filesystem::create_symlink(target, path);
         },
         LinkPolicy::Follow, "t", 0},
        {"a dangling link, refused", [&] { std::filesystem::create_symlink(target, path); },
         LinkPolicy::Refuse, std::nullopt, ELOOP},
        {"a link to /dev/zero, followed", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         LinkPolicy::Follow, std::nullopt, EINVAL},
        {"a link to a FIFO, followed",
         [&] {
             ::mkfifo(target.c_str(), 0600);
             // Following a link does not relax the rule on file types: what the link leads to must
             // still be a regular file.
             std::filesystem::create_symlink(target, path);
         },
         LinkPolicy::Follow, std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left, be it a file, a directory, a FIFO or a link. Removing
        // a link does not touch what it points to, so the target is removed separately. Names that
        // do not exist are no error.
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(target);
        c.plant();
        // A FIFO can be planted at either place, at the path itself or behind a link, so each has
        // its own unblocker for as long as the read lasts.
        FifoUnblocker unblocker(target);
        FifoUnblocker unblocker_at_path(path);
        const auto started = std::chrono::steady_clock::now();
        const auto read = read_bounded_file(path, 16, c.links);
        // An ordinary open of a FIFO for reading waits for a writer, and /dev/zero has no end. The
        // time limit turns such a wait into a failed check.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the read blocked";
        if (c.errno_value == 0) {
            ASSERT_TRUE(read.has_value()) << read.error().text;
            EXPECT_EQ(*read, c.content);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().errno_value, c.errno_value);
            // EINVAL marks a wrong file type and has a text of its own, since the system's wording
            // for it would not say what is wrong. The other numbers keep the system's text.
            EXPECT_EQ(read.error().text, c.errno_value == EINVAL ? std::string("not a regular file")
                                                                 : g_strerror(c.errno_value));
        }
    }
}

// Distinctive enough that finding it in a log line or in the file can only mean that the bearer
// itself got there.
constexpr const char* kBearer = "vorna-bearer-5f1c9e7a2b";

// One call of the store's report_failure. The message names just the operation and the kind gives
// the cause; the detailed text goes to the log and the caller.
struct Report {
    std::string message;
    std::string kind;
};

// Runs a FileCredentialStore against the fake portal in a directory of its own, and collects both
// places where a failure shows: the log and the reports. gtest builds a new fixture for each test,
// so nothing carries over.
class CredentialStoreTest : public test::PortalTest {
  protected:
    void SetUp() override {
        PortalTest::SetUp();
        // Starts after the base fixture is up, so lines logged during that setup do not count in
        // tests that expect an empty log.
        log = std::make_unique<test::LogCapture>();
    }
    void TearDown() override {
        // Whatever happened, the bearer never reached the log.
        for (const auto& line : log->lines()) {
            EXPECT_EQ(line.text.find(kBearer), std::string::npos) << line.text;
        }
        // The capture is dropped before the base fixture goes down, in the reverse order of SetUp,
        // and after its lines have been checked.
        log.reset();
        PortalTest::TearDown();
    }

    // Small limits let the cases in which no key arrives end quickly. The report callback holds a
    // pointer to the fixture, so a store must not outlive it; the tests keep their stores in local
    // variables, which are gone before the fixture is.
    std::shared_ptr<FileCredentialStore> make_store(std::optional<std::string> suffix = std::nullopt) {
        FileCredentialStoreOptions options;
        options.id_suffix = std::move(suffix);
        options.data_dir = data.path();
        options.limits.timeouts = PortalTimeouts{2'000, std::chrono::milliseconds(300)};
        options.limits.read_attempts = 5;
        options.limits.read_pause = std::chrono::milliseconds(1);
        options.report_failure = [this](std::string message, std::string kind) {
            reports.push_back({std::move(message), std::move(kind)});
        };
        return std::make_shared<FileCredentialStore>(std::move(options));
    }

    // Runs the load to its end. If it does not finish, the expectation fails and a load failure is
    // returned, which matches none of the results the tests expect, so the test goes on without
    // reading an empty optional.
    core::CredentialLoad load(FileCredentialStore& store) {
        auto result = runner->run(store.load());
        EXPECT_TRUE(result.has_value());
        return result ? *result : core::CredentialLoad{core::CredentialLoadFailed{"did not finish"}};
    }
    // As with load, an operation that does not finish comes back as an error value.
    core::CredentialWrite save(FileCredentialStore& store, std::string bearer) {
        auto result = runner->run(store.save(std::move(bearer)));
        EXPECT_TRUE(result.has_value());
        return result ? *result : core::CredentialWrite{std::unexpected("did not finish")};
    }
    core::CredentialWrite clear(FileCredentialStore& store) {
        auto result = runner->run(store.clear());
        EXPECT_TRUE(result.has_value());
        return result ? *result : core::CredentialWrite{std::unexpected("did not finish")};
    }

    // Read in binary, byte for byte. A file that cannot be opened gives an empty vector, the same
    // as an empty file.
    std::vector<unsigned char> file_bytes(const FileCredentialStore& store) {
        std::ifstream in(store.path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Puts bytes in the store's place without the store's help. The directory is created first, as
    // no save may have done it yet, and opening the stream truncates, so a shorter content leaves
    // no tail of the earlier one.
    void write_file(const FileCredentialStore& store, const std::vector<unsigned char>& bytes) {
        g_mkdir_with_parents((data.path() + "/vorna").c_str(), 0700);
        std::ofstream(store.path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    test::TempDir data;
    std::unique_ptr<test::LogCapture> log;
    std::vector<Report> reports;
};

TEST_F(CredentialStoreTest, NoFileIsAbsentWithoutAskingThePortal) {
    auto store = make_store();
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialAbsent{}});
    // The file is looked for before the key is requested, so a user who never signed in causes no
    // portal call.
    EXPECT_TRUE(portal->calls().empty());
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(CredentialStoreTest, SaveThenLoadRoundTripsThroughA0600File) {
    auto store = make_store();
    EXPECT_EQ(store->path(), data.path() + "/vorna/credentials");
    ASSERT_TRUE(save(*store, kBearer).has_value());

    struct stat info{};
    ASSERT_EQ(stat(store->path().c_str(), &info), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((data.path() + "/vorna").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the directory is the user's alone";

    const auto first = file_bytes(*store);
    // The bearer has 23 bytes, so the file has 51. A file of 23 would mean that it was written in
    // the clear.
    EXPECT_EQ(first.size(), std::string_view(kBearer).size() + 28);
    EXPECT_EQ(std::string(first.begin(), first.end()).find(kBearer), std::string::npos) << "written sealed";
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{kBearer}});

    ASSERT_TRUE(save(*store, kBearer).has_value());
    EXPECT_NE(file_bytes(*store), first) << "a fresh nonce for every save";

    // Every operation asked the portal anew, with the next token each time.
    const auto retrievals = portal->calls_of("RetrieveSecret");
    // One request each for the save, the load and the second save. The key is not kept between
    // operations, and the token numbers run 0, 1, 2.
    ASSERT_EQ(retrievals.size(), 3u);
    for (std::size_t i = 0; i < retrievals.size(); ++i) {
        EXPECT_EQ(retrievals[i].args_json, "[{\"handle_token\":\"vorna_secret_" + std::to_string(i) + "\"}]");
    }
    EXPECT_TRUE(log->lines().empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(CredentialStoreTest, AnEmptyBearerSealsInto28Bytes) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, "").has_value());
    EXPECT_EQ(file_bytes(*store).size(), 28u);
    // A stored empty bearer is Present with an empty text, not Absent: the file's existence
    // decides, not the bearer's length.
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{""}});
}

TEST_F(CredentialStoreTest, StoresWithAnotherSuffixKeepTheirOwnFileAndKey) {
    auto plain = make_store();
    auto devel = make_store("devel");
    EXPECT_EQ(devel->path(), data.path() + "/vorna/credentials-devel");
    // Both stores get the same secret from the portal. What separates them is the suffix, which
    // goes into the file name and into the key's info.
    ASSERT_TRUE(save(*plain, kBearer).has_value());
    // The plain store's file under the devel store's key does not open.
    write_file(*devel, file_bytes(*plain));
    // The copied bytes are undamaged, so only the different key can make them fail. The outcome is
    // Absent, not a failure.
    EXPECT_EQ(load(*devel), core::CredentialLoad{core::CredentialAbsent{}});
}

TEST_F(CredentialStoreTest, FilesThatDoNotOpenUnderTheKeyAreAbsentWithAWarning) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, kBearer).has_value());
    const auto good = file_bytes(*store);
    auto flipped = good;
    // Offset 20 lies in the ciphertext, which for the 23-byte bearer runs from 12 to 34.
    flipped[20] ^= 0x10;
    // The secret the fake hands over by default. The last case needs it: sealed under the real
    // key, its bytes do open, and it is the text inside that is rejected, as 0xff cannot occur in
    // UTF-8.
    const auto key = fake_secret(64, 1);
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"a flipped bit", flipped},
        {"truncated", {good.begin(), good.end() - 1}},
        {"empty", {}},
        {"12 bytes", {good.begin(), good.begin() + 12}},
        {"27 bytes", {good.begin(), good.begin() + 27}},
        {"sealed under another secret",
         *seal_credential(fake_secret(64, 9), credential_key_info(std::nullopt), bytes_of(kBearer))},
        {"not UTF-8 inside", *seal_credential(key, credential_key_info(std::nullopt),
                                              std::vector<unsigned char>{0xff, 0xfe, 0x41})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        portal->reset();
        log->clear();
        write_file(*store, c.bytes);
        EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialAbsent{}});
        // Unlike a missing file, one that exists leads to a portal call, even when it is too short
        // to be a sealed credential. The reset above keeps the count to this case.
        EXPECT_EQ(portal->calls_of("RetrieveSecret").size(), 1u) << "the portal is asked first";
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_EQ(log->lines()[0].level, G_LOG_LEVEL_WARNING);
        EXPECT_EQ(log->lines()[0].text,
                  "the stored credential was not written under the key this app is given, so this session is "
                  "signed out");
        EXPECT_EQ(file_bytes(*store), c.bytes) << "the store never deletes the file on its own";
    }
    // The list is not cleared in the loop, so this covers all the cases: a file that does not open
    // is logged but not reported as a failure.
    EXPECT_TRUE(reports.empty());
}

TEST_F(CredentialStoreTest, AWithheldKeyLocksTheLoadSilentlyAndFailsTheSave) {
    auto store = make_store();
    // A file has to exist first. Without one the load would answer Absent and not ask for the key
    // at all.
    ASSERT_TRUE(save(*store, kBearer).has_value());
    // The two non-zero response codes are treated alike: the portal did answer, but gave no key.
    for (const int code : {1, 2}) {
        SCOPED_TRACE(code);
        portal->configure(R"({"secret": {"code": )" + std::to_string(code) + "}}");
        log->clear();
        reports.clear();
        // Locked keeps "there is a credential but no key" apart from Absent. It is an expected
        // state, so it is neither logged nor reported, while the same answer makes a save fail,
        // because the bearer would be lost.
        EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialLocked{}});
        EXPECT_TRUE(log->lines().empty());
        EXPECT_TRUE(reports.empty());

        const auto saved = save(*store, kBearer);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "credential store save failed: the secret portal handed over no key");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "credential store save failed");
        EXPECT_EQ(reports[0].kind, "withheld");
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_EQ(log->lines()[0].text, "credentials save: " + saved.error());
    }
}

TEST_F(CredentialStoreTest, AKeyThatDoesNotArriveLocksTheLoadAndFailsTheSave) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, kBearer).has_value());
    const auto before = file_bytes(*store);
    // Three ways to get no key: the secret is never written, the response never comes, or it
    // cannot be read. The store treats them as one, "no answer".
    for (const char* knobs : {R"({"secret": {"write": "never"}})", R"({"secret": {"response": "none"}})",
                              R"({"secret": {"response": "malformed"}})"}) {
        SCOPED_TRACE(knobs);
        portal->reset();
        portal->configure(knobs);
        log->clear();
        reports.clear();
        // Locked as with a withheld key, but this time with a warning and a report, since the
        // portal did not do its part. Both say "read" here, not "load".
        EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialLocked{}});
        ASSERT_EQ(log->texts_at(G_LOG_LEVEL_WARNING).size(), 1u);
        EXPECT_EQ(log->texts_at(G_LOG_LEVEL_WARNING)[0],
                  "credentials read: credential store read did not answer in time");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "credential store read failed");
        EXPECT_EQ(reports[0].kind, "no answer");

        const auto saved = save(*store, "another-bearer");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "credential store save did not answer in time");
        EXPECT_EQ(file_bytes(*store), before) << "a failed save leaves the earlier file alone";
    }
}

TEST_F(CredentialStoreTest, TooShortASecretIsAFailure) {
    auto store = make_store();
    // The fake takes its knobs at once, so the length can change between two operations of the
    // same store. The limit lies between the two values: 16 bytes are accepted and 15 are not.
    portal->configure(R"({"secret": {"length": 16}})");
    ASSERT_TRUE(save(*store, kBearer).has_value()) << "16 bytes are enough";
    portal->configure(R"({"secret": {"length": 15}})");
    const auto loaded = load(*store);
    EXPECT_EQ(loaded, core::CredentialLoad{core::CredentialLoadFailed{
                          "credential store read failed: the secret portal handed over no usable key"}});
    const auto warnings = log->texts_at(G_LOG_LEVEL_WARNING);
    // Two lines for one failure: the first comes from judging the secret, the second from the load
    // that had to give up. Only the load is reported, hence a single report below.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "the secret portal handed over too little to be a key");
    EXPECT_EQ(warnings[1],
              "credentials load: credential store read failed: the secret portal handed over no usable key");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "credential store load failed");
    EXPECT_EQ(reports[0].kind, "unusable key");
}

TEST_F(CredentialStoreTest, ARefusedCallIsAFailure) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, kBearer).has_value());
    portal->configure(R"({"secret": {"call": "fail"}})");
    const auto loaded = load(*store);
    // The text ends with the call's own error in parentheses, so just the part before it is
    // compared.
    const auto* failed = std::get_if<core::CredentialLoadFailed>(&loaded);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(
        failed->text.starts_with("credential store read failed: the secret portal refused the call ("))
        << failed->text;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "call refused");
    // A refused call leaves no request open at the portal, so there is nothing to close.
    EXPECT_TRUE(portal->calls_of("Close").empty());
}

TEST_F(CredentialStoreTest, ADirectoryInTheFilesPlaceFailsEveryOperation) {
    auto store = make_store();
    // Makes the credentials path itself a directory, together with its parents.
    ASSERT_EQ(g_mkdir_with_parents(store->path().c_str(), 0700), 0);

    const auto loaded = load(*store);
    EXPECT_EQ(loaded,
              core::CredentialLoad{core::CredentialLoadFailed{
                  "credential store read failed: the stored credential is unreadable (Is a directory)"}});
    // The file is read before the key is requested, so an unreadable one ends the load without a
    // portal call.
    EXPECT_TRUE(portal->calls().empty());

    const auto saved = save(*store, kBearer);
    ASSERT_FALSE(saved.has_value());
    // A save fails while replacing the file, where the error comes from GLib. Its kind therefore
    // starts with the error domain's name, not with an errno name, and only the start of each is
    // checked.
    EXPECT_TRUE(saved.error().starts_with("credential store save failed: ")) << saved.error();

    const auto cleared = clear(*store);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), "credential store clear failed: Is a directory");

    // One report and one warning for each operation, in the order they ran. Reports say "load"
    // where the error text says "read".
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "credential store load failed");
    EXPECT_EQ(reports[0].kind, "IsADirectory");
    EXPECT_EQ(reports[1].message, "credential store save failed");
    EXPECT_TRUE(reports[1].kind.starts_with("g-file-error-quark ")) << reports[1].kind;
    EXPECT_EQ(reports[2].message, "credential store clear failed");
    EXPECT_EQ(reports[2].kind, "IsADirectory");
    const auto warnings = log->texts_at(G_LOG_LEVEL_WARNING);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "credentials load: " + std::get<core::CredentialLoadFailed>(loaded).text);
    EXPECT_EQ(warnings[1], "credentials save: " + saved.error());
    EXPECT_EQ(warnings[2], "credentials clear: " + cleared.error());
}

// Whatever stands in the credential file's place is found at once, on the
// main thread, without reading more than a sealed credential can be: an
// unreadable credential, and the portal is not asked. A link is refused even
// when it points to a valid credential file.
TEST_F(CredentialStoreTest, AnythingButARegularFileOfCredentialSizeIsUnreadable) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, kBearer).has_value());
    const std::string valid = data.path() + "/valid-credentials";
    // Moves a real credential aside, so that a link can lead to it. Its content would load, which
    // shows that the refusal is about the link and not about the bytes.
    std::filesystem::rename(store->path(), valid);
    const struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;
        int errno_value;
        const char* kind;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL,
         "InvalidInput"},
        {"a link to /dev/zero",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }, ELOOP,
         "FilesystemLoop"},
        {"a link to a valid credential file",
         [&valid](const std::string& path) { std::filesystem::create_symlink(valid, path); }, ELOOP,
         "FilesystemLoop"},
        {"a dangling link",
         [this](const std::string& path) { std::filesystem::create_symlink(data.path() + "/nowhere", path); },
         ELOOP, "FilesystemLoop"},
        {"a file one byte larger than a credential can be",
         [](const std::string& path) { std::ofstream(path) << std::string(kMaximumSealedSize + 1, 'c'); },
         EFBIG, "FileTooLarge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the name only: a link goes and its target stays. In the first round there is
        // nothing to remove, which is no error.
        std::filesystem::remove(store->path());
        // A fatal assertion inside a plant ends just that plant. The test still notices, because a
        // missing file loads as Absent and not as the failure expected below.
        c.plant(store->path());
        portal->reset();
        log->clear();
        reports.clear();
        FifoUnblocker unblocker(store->path());

        const auto started = std::chrono::steady_clock::now();
        const auto loaded = load(*store);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the load blocked";
        // The wrong-type case carries the file reader's own wording, the others the system's text
        // for the number.
        const std::string detail = c.errno_value == EINVAL ? "not a regular file" : g_strerror(c.errno_value);
        EXPECT_EQ(loaded,
                  core::CredentialLoad{core::CredentialLoadFailed{
                      "credential store read failed: the stored credential is unreadable (" + detail + ")"}});
        EXPECT_TRUE(portal->calls().empty());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "credential store load failed");
        EXPECT_EQ(reports[0].kind, c.kind);
    }
    // Nothing was changed behind the links.
    std::filesystem::remove(store->path());
    std::filesystem::rename(valid, store->path());
    // Back in its place, the credential still loads, so refusing the link did not alter the file
    // behind it.
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{kBearer}});
}

// The largest bearer that is sealed loads again; a longer one is not sealed,
// so no save ever writes a file that the load would refuse.
TEST_F(CredentialStoreTest, TheLongestBearerRoundTripsAndALongerOneIsNotSealed) {
    auto store = make_store();
    const std::string longest(kMaximumSealedBearerSize, 'b');
    ASSERT_TRUE(save(*store, longest).has_value());
    // The two limits must keep the distance of the 28 bytes that sealing adds. If they drifted
    // apart, a save could succeed and the load after it refuse the file as too large.
    EXPECT_EQ(file_bytes(*store).size(), kMaximumSealedSize);
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{longest}});

    // One byte over the limit is refused at sealing, before anything is written.
    const auto saved = save(*store, longest + "b");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "credential store save failed: the bearer could not be sealed");
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{longest}})
        << "the earlier file stays";
}

TEST_F(CredentialStoreTest, AFileInTheDirectorysPlaceFailsTheSave) {
    auto store = make_store();
    // A plain file takes the name the store needs for its directory, so the directory cannot be
    // created.
    std::ofstream(data.path() + "/vorna") << "not a directory";
    const auto saved = save(*store, kBearer);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "credential store save failed: Not a directory");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "NotADirectory");
}

TEST_F(CredentialStoreTest, ClearRemovesTheFileAndAMissingOneIsFine) {
    auto store = make_store();
    // Clearing twice or before the first save succeeds, because the wanted state, no file, already
    // holds.
    EXPECT_TRUE(clear(*store).has_value());
    ASSERT_TRUE(save(*store, kBearer).has_value());
    EXPECT_TRUE(clear(*store).has_value());
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialAbsent{}});
    // The one request is the save's. Neither clear needs the key, and the load after them finds no
    // file and so does not ask either.
    EXPECT_EQ(portal->calls_of("RetrieveSecret").size(), 1u) << "clear never asks the portal";
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(CredentialStoreTest, RejectionsReachTheCurrentListenerAndLeaveTheFile) {
    auto store = make_store();
    ASSERT_TRUE(save(*store, kBearer).has_value());
    store->on_rejected(core::RejectionKind::Unauthorized);  // no listener yet: nothing happens
    std::vector<core::RejectionKind> first;
    std::vector<core::RejectionKind> second;
    // Setting a listener replaces the one before; they do not add up. The rejection sent between
    // the two settings reaches the first, and the later one reaches the second alone.
    store->set_rejection_listener([&first](core::RejectionKind kind) { first.push_back(kind); });
    store->on_rejected(core::RejectionKind::ChannelRejected);
    store->set_rejection_listener([&second](core::RejectionKind kind) { second.push_back(kind); });
    store->on_rejected(core::RejectionKind::Unauthorized);
    EXPECT_EQ(first, std::vector{core::RejectionKind::ChannelRejected});
    EXPECT_EQ(second, std::vector{core::RejectionKind::Unauthorized});
    // A rejection is only passed on. Whether the stored credential goes is left to whoever calls
    // clear.
    EXPECT_EQ(load(*store), core::CredentialLoad{core::CredentialPresent{kBearer}});
}

}  // namespace
}  // namespace vorna::desktop
