/*
 * Builds the surroundings for detail pane tests and reads back what the pane shows. The suite
 * starts one service double, kept in a static slot, and each rig resets it, issues a token and
 * boots a core that is given that token as its bearer. Tests then change the double's data through
 * its control interface or as a second client, and pull the changes in with a sync pass. Browser
 * launches leave the process through a recording script and come back by reading its log. The
 * widget helpers at the end walk the GTK tree without changing it.
 */
#include "detail_rig.h"

#include <adwaita.h>
#include <curl/curl.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>

#include "core/bearer.h"
#include "core/sync_pass.h"
#include "desktop/gtk/uri_launcher.h"
#include "host/core_bootstrap.h"

namespace vorna::test::ui {

namespace fs = std::filesystem;

namespace {

// Empty before start_suite and after stop_suite, and also when the start failed; the rig's
// constructor tests for this before it calls service().
std::unique_ptr<ServiceDouble>& double_slot() {
    static std::unique_ptr<ServiceDouble> service;
    return service;
}

// The script and the reader both take the path from here, so they agree on the file.
fs::path browser_record() {
    return fs::path(g_get_user_data_dir()) / "vorna-test-browser.log";
}

// Creates missing parent directories and replaces an existing file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

void TestBrowser::install() {
    const fs::path data = g_get_user_data_dir();
    const fs::path config = g_get_user_config_dir();
    const fs::path script = data / "bin" / "record-uri";
    // Appends, so that several launches are all kept, one address a line.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_record().string() + "'\n");
    // A newly written file has no execute permission, and the desktop entry could not start the
    // script without it.
    fs::permissions(script, fs::perms::owner_all);
    write_file(data / "applications" / "vorna-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
    write_file(config / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=vorna-test-browser.desktop\n"
               "x-scheme-handler/http=vorna-test-browser.desktop\n");
    // GTK's launcher goes through the portal only when asked to.
    g_unsetenv("GTK_USE_PORTAL");
}

std::vector<std::string> TestBrowser::launched() {
    std::vector<std::string> lines;
    // Before the first launch there is no file; the stream then fails to open and the list is
    // empty.
    std::ifstream in(browser_record());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool TestBrowser::wait_for_launches(std::size_t count, std::chrono::milliseconds limit) {
    return wait_until([count] { return launched().size() >= count; }, limit);
}

void TestBrowser::forget() {
    // Taking an error code keeps a missing log from throwing; the script's append creates the file
    // anew at the next launch.
    std::error_code ignored;
    fs::remove(browser_record(), ignored);
}

void CoreRig::start_suite() {
    auto started = ServiceDouble::start();
    // A fatal assertion returns from this function only, so after a failed start the slot stays
    // empty and each rig reports that through error().
    ASSERT_TRUE(started.has_value()) << started.error();
    double_slot() = std::move(*started);
    double_slot()->trust_in_this_process();
    fake_portal();
    TestBrowser::install();
}

void CoreRig::stop_suite() {
    double_slot().reset();
}

ServiceDouble& CoreRig::service() {
    return *double_slot();
}

// A constructor cannot return a failure, so each step records one in error_. After an early return
// parts_ is null, and core() must not be called.
CoreRig::CoreRig(std::shared_ptr<desktop::UriOpener> opener) {
    if (!double_slot()) {
        error_ = "the service double is not running";
        return;
    }
    // The double outlives single tests, so what an earlier one left is cleared before this rig
    // sets up.
    service().reset();
    fake_portal().reset();
    token_ = service().issue_token();
    // Remembers how many requests were recorded so far, so that detail_requests counts only those
    // made after this point.
    first_request_ = service().requests().size();
    data_ = std::make_unique<TempDir>();
    host::BootstrapOptions options;
    options.api_base = service().api_base();
    options.data_dir = data_->path();
    options.capture = [](std::string, std::string) {};
    auto parts =
        host::core_bootstrap(opener ? std::move(opener) : desktop::gtk_uri_opener_new(), std::move(options));
    if (!parts) {
        error_ = "the core bootstrap failed: " + parts.error();
        return;
    }
    parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
    auto saved = run_here(core::save_bearer(parts_->core->bearer_slot, token_));
    // Two failures are told apart: an empty outer optional means the task did not end within
    // run_here's limit, an inner error that saving itself failed.
    if (!saved) {
        error_ = "the bearer was not saved in time";
    } else if (!saved->has_value()) {
        error_ = "the bearer was not saved: " + saved->error().display();
    }
}

// The false condition makes the wait last its full 100 ms while the main context runs. data_ is
// destroyed after this body, so the directory outlasts the rig's hold on the core.
CoreRig::~CoreRig() {
    // Cancelled transfers and closing sockets finish before the core goes.
    wait_until([] { return false; }, std::chrono::milliseconds(100));
    parts_.reset();
    drain();
}

std::vector<std::int64_t> CoreRig::add_notifications(const std::vector<std::string>& notifications) {
    std::string body = R"({"notifications":[)";
    // The elements are joined as they are, so each must already be a complete JSON object. An
    // empty list gives an empty array.
    for (std::size_t i = 0; i < notifications.size(); ++i) body += (i > 0 ? "," : "") + notifications[i];
    body += "]}";
    auto reply = service().control("POST", "/notifications", body);
    std::vector<std::int64_t> ids;
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "the double refused the notifications";
        return ids;
    }
    // {"ids": [..], "cursor": ".."}
    const auto open = reply->body.find('[');
    const auto close = reply->body.find(']', open);
    std::istringstream list(reply->body.substr(open + 1, close - open - 1));
    // Takes the text between the brackets apart at the commas: "7, 8" gives "7" and " 8", and
    // stoll skips the space. An empty array yields no ids.
    for (std::string item; std::getline(list, item, ',');) ids.push_back(std::stoll(item));
    return ids;
}

bool CoreRig::sync() {
    auto pass = run_here(core::run_sync_pass(parts_->core), std::chrono::seconds(30));
    // True only if the pass ended in time and also reported success.
    return pass.has_value() && pass->has_value();
}

// Uses its own HTTP request instead of the core, so the local store learns of the deletion only
// through a later sync. The call blocks the calling thread, for up to 10 seconds.
bool CoreRig::delete_elsewhere(std::int64_t id) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    const std::string url = service().api_url(std::format("/notifications/{}", id));
    const std::string authorization = "authorization: Bearer " + token_;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, service().ca_file().c_str());
    // Bypasses any proxy set in the environment, which could not reach this machine's loopback
    // address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // curl keeps a pointer to the header list and does not copy it, so it is freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK && status == 204;
}

std::size_t CoreRig::detail_requests(std::int64_t id) {
    const std::string endpoint = std::format("/notifications/{}", id);
    std::size_t count = 0;
    for (const RecordedRequest& request : service().requests(first_request_)) {
        // The whole endpoint must match, so id 1 does not count requests for 12, and the DELETE
        // from delete_elsewhere is left out by its method.
        if (request.method == "GET" && request.endpoint == endpoint) ++count;
    }
    return count;
}

std::string notification_json(std::int64_t id, std::string_view event,
                              std::optional<std::string_view> description,
                              std::optional<std::string_view> url, std::string_view priority) {
    // Doubled braces stand for one literal brace in a format string. The object stays open here
    // and is closed after the optional fields.
    std::string json = std::format(R"({{"id":{},"application":"Backups","event":{},"priority":{})", id,
                                   json_quote(event), json_quote(priority));
    json += R"(,"date":"2026-12-17T14:05:00Z")";
    // An absent value becomes JSON null, while an empty string stays a quoted empty string; the
    // same holds for the address below.
    json += R"(,"description":)" + (description ? json_quote(*description) : std::string("null"));
    json += R"(,"url":)" + (url ? json_quote(*url) : std::string("null"));
    json += "}";
    return json;
}

}  // namespace vorna::test::ui

namespace vorna::test::ui {

std::string detail_state(GtkWidget* pane) {
    GtkWidget* child = adw_bin_get_child(ADW_BIN(pane));
    if (child == nullptr) return "none";
    if (ADW_IS_SPINNER(child)) return "loading";
    if (ADW_IS_STATUS_PAGE(child)) {
        // Both end states use a status page, and only the failed one gives it a child widget.
        return adw_status_page_get_child(ADW_STATUS_PAGE(child)) != nullptr ? "failed" : "gone";
    }
    if (GTK_IS_SCROLLED_WINDOW(child)) return "shown";
    return "unknown";
}

std::vector<std::string> label_texts(GtkWidget* root) {
    std::vector<std::string> texts;
    // The label's own text comes before those of its descendants. Visibility is not checked, so
    // hidden labels are listed too.
    if (GTK_IS_LABEL(root)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        for (std::string& text : label_texts(child)) texts.push_back(std::move(text));
    }
    return texts;
}

GtkWidget* find_widget(GtkWidget* root, GType type, const char* css_class) {
    // The type check also accepts subclasses. The search goes depth first and the pointer it
    // returns is borrowed, valid only while the widget lives.
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) &&
        (css_class == nullptr || gtk_widget_has_css_class(root, css_class))) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = find_widget(child, type, css_class)) return found;
    }
    return nullptr;
}

}  // namespace vorna::test::ui
