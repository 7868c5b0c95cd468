/* The baseline of bench-program: the least a libadwaita program shows, an
 * AdwApplicationWindow with a header bar and nothing in it, started the way
 * the real program is (an application on the session bus, activated, the
 * window presented). It reports its first painted frame through the same
 * VORNA_TIMING_FD line the program writes:
 *
 *   frame <CLOCK_MONOTONIC us> bare - 0
 *
 * usage: bare-window [WIDTH HEIGHT]   (default 1024 768, the program's own) */

#include <adwaita.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int timing_fd = -1;
static int width = 1024;
static int height = 768;
static gulong after_paint_id;

static void on_after_paint(GdkFrameClock *clock, gpointer data) {
  (void)data;
  char line[64];
  int length = snprintf(line, sizeof line, "frame %" G_GINT64_FORMAT " bare - 0\n", g_get_monotonic_time());
  if (length > 0 && write(timing_fd, line, (size_t)length) < 0) {
    /* Nothing to do: the benchmark sees no frame line and says so. */
  }
  g_signal_handler_disconnect(clock, after_paint_id);
}

static void on_realize(GtkWidget *widget, gpointer data) {
  (void)data;
  GdkFrameClock *clock = gtk_widget_get_frame_clock(widget);
  if (timing_fd >= 0 && clock != NULL)
    after_paint_id = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
}

static void on_activate(GtkApplication *application, gpointer data) {
  (void)data;
  GtkWidget *window = adw_application_window_new(application);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  GtkWidget *toolbar = adw_toolbar_view_new();
  adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
  adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), adw_bin_new());
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), toolbar);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), NULL);
  gtk_window_present(GTK_WINDOW(window));
}

static int parse_positive(const char *text) {
  char *end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > 100000) return -1;
  return (int)value;
}

int main(int argc, char **argv) {
  if (argc == 3) {
    width = parse_positive(argv[1]);
    height = parse_positive(argv[2]);
    if (width < 0 || height < 0) {
      fprintf(stderr, "usage: bare-window [WIDTH HEIGHT]\n");
      return 2;
    }
  } else if (argc != 1) {
    fprintf(stderr, "usage: bare-window [WIDTH HEIGHT]\n");
    return 2;
  }
  const char *fd_text = g_getenv("VORNA_TIMING_FD");
  if (fd_text != NULL) {
    int fd = parse_positive(fd_text);
    if (fd > STDERR_FILENO && fcntl(fd, F_GETFD) != -1) timing_fd = fd;
  }
  AdwApplication *application = adw_application_new("com.vornaapp.VornaBench.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), NULL);
  char *run_argv[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(application), 1, run_argv);
  g_object_unref(application);
  return status;
}
