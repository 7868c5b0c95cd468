#pragma once

// Collects what the program logs in the "vorna" domain while it is alive, so a
// test can assert the exact lines (and that a secret is in none of them).

#include <glib.h>

#include <string>
#include <vector>

namespace vorna::test {

struct LoggedLine {
    GLogLevelFlags level;
    std::string text;
};

class LogCapture {
  public:
    LogCapture() {
        handler_ = g_log_set_handler(
            "vorna", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            &LogCapture::on_log, this);
    }
    ~LogCapture() { g_log_remove_handler("vorna", handler_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LoggedLine>& lines() const { return lines_; }
    std::vector<std::string> texts_at(GLogLevelFlags level) const {
        std::vector<std::string> texts;
        for (const LoggedLine& line : lines_) {
            if ((line.level & level) != 0) texts.push_back(line.text);
        }
        return texts;
    }
    void clear() { lines_.clear(); }

  private:
    static void on_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
        static_cast<LogCapture*>(self)->lines_.push_back(
            {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message ? message : ""});
    }
    guint handler_ = 0;
    std::vector<LoggedLine> lines_;
};

// Runs every source that is ready on the thread-default context.
inline void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace vorna::test
