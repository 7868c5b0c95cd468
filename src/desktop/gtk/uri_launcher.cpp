#include "desktop/gtk/uri_launcher.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "async/completion.h"

namespace vorna::desktop {

namespace {

using Sender = async::CompletionSender<UriOpenResult>;

// A strong reference to the parent window, taken when open() is called: the
// task is lazy, and the window may go before its first step runs.
struct WindowRef {
    GtkWindow* window = nullptr;

    explicit WindowRef(GtkWindow* w) : window(w != nullptr ? GTK_WINDOW(g_object_ref(w)) : nullptr) {}
    WindowRef(WindowRef&& other) noexcept : window(std::exchange(other.window, nullptr)) {}
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;
    WindowRef& operator=(WindowRef&&) = delete;
    ~WindowRef() {
        if (window != nullptr) g_object_unref(window);
    }
};

// Lives from the launch to its completion callback, keeping the launcher and
// the parent until then; a dropped awaiter only makes the sender discard the
// late result.
struct Launch {
    GtkUriLauncher* launcher;
    WindowRef parent;
    Sender sender;

    ~Launch() { g_object_unref(launcher); }
};

void launch_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
    if (gtk_uri_launcher_launch_finish(GTK_URI_LAUNCHER(source), result, &error)) {
        launch->sender.complete(UriOpenResult{});
        return;
    }
    std::string text = error != nullptr ? error->message : "the launch failed";
    g_clear_error(&error);
    launch->sender.complete(std::unexpected(std::move(text)));
}

async::Task<UriOpenResult> open_with_gtk(std::string uri, WindowRef parent) {
    if (!uri_may_be_opened(uri)) co_return std::unexpected(std::string(kUriRefused));
    auto [sender, completion] = async::make_completion<UriOpenResult>();
    auto* launch = new Launch{
        .launcher = gtk_uri_launcher_new(uri.c_str()),
        .parent = std::move(parent),
        .sender = sender,
    };
    // Nothing cancels a launch once asked for: the handler may already be
    // starting, and the user asked for the page.
    GCancellable* cancellable = g_cancellable_new();
    gtk_uri_launcher_launch(launch->launcher, launch->parent.window, cancellable, launch_done, launch);
    g_object_unref(cancellable);
    co_return co_await std::move(completion);
}

}  // namespace

async::Task<UriOpenResult> GtkUriOpener::open(std::string uri, GtkWindow* parent) {
    return open_with_gtk(std::move(uri), WindowRef(parent));
}

std::shared_ptr<UriOpener> gtk_uri_opener_new() {
    return std::make_shared<GtkUriOpener>();
}

}  // namespace vorna::desktop
