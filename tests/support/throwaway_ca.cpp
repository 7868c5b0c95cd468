/*
 * Makes a set of PEM files by running the openssl command several times in a fresh temporary
 * directory whose lifetime is tied to one ThrowawayCa object. create() wraps the directory in the
 * object at once, writes an extension file, then runs the steps in order and stops at the first
 * that fails. The path is the only state and also marks ownership: a move empties the source, so
 * just one object removes the directory.
 */
#include "throwaway_ca.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace vorna::test {

namespace {

// Runs openssl with `args` in `directory` (no shell); the output on failure.
std::expected<void, std::string> run_openssl(const std::string& directory, std::vector<std::string> args) {
    // These pointers reach into program and args, which must stay alive and unresized until the
    // spawn returns. GLib finds the end of the list by the closing null.
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean spawned = g_spawn_sync(directory.c_str(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH,
                                          nullptr, nullptr, &out, &err, &status, &error);
    std::string output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
    g_free(out);
    g_free(err);
    // error is set only when the process could not be started; an openssl that ran but exited with
    // a nonzero status is caught by the wait status check below.
    if (!spawned) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected("could not run openssl: " + message);
    }
    if (!g_spawn_check_wait_status(status, nullptr)) return std::unexpected("openssl failed: " + output);
    return {};
}

}  // namespace

std::expected<ThrowawayCa, std::string> ThrowawayCa::create() {
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp("vorna-ca-XXXXXX", &error);
    if (made == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected("could not make a temporary directory: " + message);
    }
    // From here an early return also deletes the directory, through the destructor.
    ThrowawayCa ca{std::string(made)};
    g_free(made);
    const std::string& dir = ca.directory_;
    {
        // The enclosing block closes the stream, so the text is on disk before openssl reads it.
        std::ofstream ext(dir + "/server.ext");
        ext << "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    // The order matters: the third step signs server.csr with ca.pem and ca.key, which the first
    // two leave behind. Bare file names work because each command runs inside the directory.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vorna Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"},
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         "untrusted.key", "-out", "untrusted.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto& step : steps) {
        if (auto ran = run_openssl(dir, step); !ran) return std::unexpected(ran.error());
    }
    return ca;
}

ThrowawayCa::ThrowawayCa(ThrowawayCa&& other) noexcept : directory_(std::move(other.directory_)) {
    other.directory_.clear();
}

// The error_code overload reports a failed removal without throwing, which a destructor must not
// do.
ThrowawayCa::~ThrowawayCa() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace vorna::test
