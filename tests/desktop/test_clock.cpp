// The clock readings, the timer-descriptor source, the locale's answers, and
// the 12/24-hour watcher against a Settings portal of the test's own on a
// private session bus and against stub interface schemas.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "test_log_capture.h"
#include "test_notifications_fake_bus.h"

namespace {

using vorna::desktop::ClockFormat;
using vorna::desktop::ClockFormatOptions;
using vorna::desktop::ClockFormatSource;
using vorna::desktop::TimerOutcome;
using vorna::test::FakeBusService;
using vorna::test::iterate_until;
using vorna::test::LogCapture;

TEST(Clock, ReadsBothClocksNormalised) {
    const auto stamp = vorna::desktop::clock_now();
    // The sum rather than the seconds alone, so a reading within the first second after boot still
    // passes.
    EXPECT_GT(stamp.monotonic_seconds + stamp.monotonic_nanoseconds, 0u);
    EXPECT_LT(stamp.monotonic_nanoseconds, 1'000'000'000u);
    EXPECT_LT(stamp.boottime_nanoseconds, 1'000'000'000u);
    // Boot time includes suspended time, so it never trails the monotonic clock.
    EXPECT_GE(stamp.boottime_seconds, stamp.monotonic_seconds);
    auto local = vorna::desktop::system_local_clock()->now();
    ASSERT_NE(local, nullptr);
    EXPECT_GT(g_date_time_to_unix(local.get()), 978354000);
}

// Variant boxes are peeled off until a string is reached, which must then match exactly:
// `<<'12h'>>` gives twelve hours, while `<'24H'>` fails on its case. A box holding an integer and
// a tuple holding a string give no format.
TEST(ClockFormatFromVariant, UnwrapsBoxesUntilAString) {
    struct Case {
        const char* text;  // GVariant text form
        std::optional<ClockFormat> expected;
    };
    const std::vector<Case> cases = {
        {"'12h'", ClockFormat::TwelveHour},
        {"<'24h'>", ClockFormat::TwentyFourHour},
        {"<<'12h'>>", ClockFormat::TwelveHour},
        {"<<<'24h'>>>", ClockFormat::TwentyFourHour},
        {"'auto'", std::nullopt},
        {"<'24H'>", std::nullopt},
        {"<int32 12>", std::nullopt},
        {"('12h',)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(vorna::desktop::clock_format_from_variant(value), c.expected);
        g_variant_unref(value);
    }
}

// Walks through three locales: en_US reads as twelve hours with AM and PM, de_DE and C.UTF-8 as
// twenty-four. setlocale acts on the whole process, which is why `C` is put back at the end.
TEST(ClockLocale, TwelveHoursOnlyWhereTheLocaleShowsItsMeridiem) {
    ASSERT_NE(std::setlocale(LC_ALL, "en_US.UTF-8"), nullptr) << "locales-all is needed";
    EXPECT_EQ(vorna::desktop::locale_clock_format(), ClockFormat::TwelveHour);
    EXPECT_EQ(vorna::desktop::meridiem_label(false), "AM");
    EXPECT_EQ(vorna::desktop::meridiem_label(true), "PM");
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    EXPECT_EQ(vorna::desktop::locale_clock_format(), ClockFormat::TwentyFourHour);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(vorna::desktop::locale_clock_format(), ClockFormat::TwentyFourHour);
    std::setlocale(LC_ALL, "C");
}

TEST(TimerSource, ARealTimerFires) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    itimerspec spec{};
    // One millisecond from now, given in nanoseconds. The interval stays zero, so the timer
    // expires once and a single Fired is expected.
    spec.it_value.tv_nsec = 1'000'000;
    ASSERT_EQ(timerfd_settime(fd, 0, &spec, nullptr), 0);
    std::vector<TimerOutcome> outcomes;
    GSource* source =
        vorna::desktop::timerfd_source(fd, [&](TimerOutcome outcome) { outcomes.push_back(outcome); });
    g_source_attach(source, nullptr);
    EXPECT_TRUE(iterate_until([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes, std::vector<TimerOutcome>{TimerOutcome::Fired});
    // The source is destroyed before the descriptor is closed, so the main context does not poll a
    // closed or reused number.
    g_source_destroy(source);
    g_source_unref(source);
    close(fd);
}

TEST(TimerSource, ReportsAClockChangeAndFailuresAndStaysAttached) {
    // An always-readable descriptor, and what a timer descriptor armed with
    // cancel-on-set answers when the realtime clock is set: ECANCELED.
    const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Pairs of read result and errno, used one per dispatch: ECANCELED means ClockChanged, another
    // error Failed, a read of 0 bytes Failed too, and a full 8-byte counter Fired. That Fired
    // still arrives after the other three shows the source stayed attached.
    std::deque<std::pair<ssize_t, int>> answers = {{-1, ECANCELED}, {-1, EIO}, {0, 0}, {8, 0}};
    std::vector<TimerOutcome> outcomes;
    GSource* source = vorna::desktop::timerfd_source(
        fd, [&](TimerOutcome outcome) { outcomes.push_back(outcome); },
        [&](int, std::uint64_t* expirations) -> ssize_t {
            // The stub does not read the eventfd, so it stays readable and the source may be
            // dispatched again after the script has run out.
            if (answers.empty()) return 8;
            const auto [result, error] = answers.front();
            answers.pop_front();
            *expirations = 1;
            // Set last, since the calls before it could change errno, and the source needs it to
            // tell one result of -1 from another.
            errno = error;
            return result;
        });
    g_source_attach(source, nullptr);
    EXPECT_TRUE(iterate_until([&] { return outcomes.size() >= 4; }));
    g_source_destroy(source);
    g_source_unref(source);
    close(fd);
    ASSERT_GE(outcomes.size(), 4u);
    // Extra Fired outcomes may have followed, so just the first four are compared.
    EXPECT_EQ(std::vector<TimerOutcome>(outcomes.begin(), outcomes.begin() + 4),
              (std::vector<TimerOutcome>{TimerOutcome::ClockChanged, TimerOutcome::Failed,
                                         TimerOutcome::Failed, TimerOutcome::Fired}));
}

// --- the watcher ----------------------------------------------------------

constexpr const char* kSettingsPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s"/><arg type="s"/><arg type="v"/>
    </signal>
  </interface>
</node>)";

// Answers serves ReadOne and Read, ReadOnly refuses ReadOne with UnknownMethod, and Hangs keeps
// the calls without a reply.
enum class PortalMode { Answers, ReadOnly, Hangs };

// The Settings portal as the desktop runs it, with a knob for how it answers.
class FakeSettingsPortal {
  public:
    // Incoming calls go to the lambda, which copies mode and value but reaches mutex_ and held_
    // through `this`. Those are declared after service_, so calls may come in only once the
    // constructor is done; the tests call start() after it.
    FakeSettingsPortal(PortalMode mode, std::string value)
        : service_(
              "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kSettingsPortalXml,
              [this, mode, value](GDBusMethodInvocation* invocation, const std::string& method, GVariant*) {
                  if (mode == PortalMode::Hangs) {
                      std::lock_guard lock(mutex_);
                      // The extra reference keeps the invocation alive after the handler returns.
                      // Its reply is sent by the destructor.
                      held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
                      return;
                  }
                  // A floating variant: the replies below take it over when they box it, but the
                  // refusal does not use it and has to sink and unref it itself.
                  GVariant* inner = g_variant_new_string(value.c_str());
                  if (method == "ReadOne" && mode == PortalMode::Answers) {
                      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
                  } else if (method == "Read") {
                      // Read answers with the value boxed twice.
                      g_dbus_method_invocation_return_value(
                          invocation, g_variant_new("(v)", g_variant_new_variant(inner)));
                  } else {
                      g_variant_unref(g_variant_ref_sink(inner));
                      g_dbus_method_invocation_return_dbus_error(
                          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
                  }
              }) {}
    ~FakeSettingsPortal() {
        std::lock_guard lock(mutex_);
        // Returning an error uses up the invocation's own reference; the unref then drops the one
        // added when it was held.
        for (GDBusMethodInvocation* invocation : held_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "gone");
            g_object_unref(invocation);
        }
    }
    FakeBusService& service() { return service_; }
    // Takes over a floating value. Tests pass a bare string or a boxed one; the `v` in the signal
    // adds a box of its own.
    void change(const char* space, const char* key, GVariant* value) {
        service_.emit_signal("org.freedesktop.portal.Settings", "SettingChanged",
                             g_variant_new("(ssv)", space, key, value));
    }

  private:
    FakeBusService service_;
    std::mutex mutex_;
    std::vector<GDBusMethodInvocation*> held_;
};

// A compiled stub of the desktop's interface schema in a temporary directory.
class StubInterfaceSchema {
  public:
    // Writes the schema XML, compiles it with glib-compile-schemas and loads the result as a
    // schema source of its own. With false the schema has the same id but a font-name key in place
    // of clock-format.
    explicit StubInterfaceSchema(bool with_clock_key) {
        dir_ = g_dir_make_tmp("vorna-clock-XXXXXX", nullptr);
        const std::string xml =
            std::string(
                R"(<schemalist><schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">)") +
            (with_clock_key ? R"(<key name="clock-format" type="s"><default>'24h'</default></key>)"
                            : R"(<key name="font-name" type="s"><default>'Sans'</default></key>)") +
            "</schema></schemalist>";
        xml_path_ = std::string(dir_) + "/org.gnome.desktop.interface.gschema.xml";
        g_file_set_contents(xml_path_.c_str(), xml.c_str(), -1, nullptr);
        const gchar* argv[] = {"glib-compile-schemas", dir_, nullptr};
        gint status = -1;
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     nullptr, nullptr, &status, nullptr);
        // No parent source is given, so schemas installed on the machine are not searched. If the
        // directory has no compiled schemas this is null, which ok() reports.
        source_ = g_settings_schema_source_new_from_directory(dir_, nullptr, TRUE, nullptr);
        // Values live in memory, so the user's real settings are neither read nor changed.
        backend_ = g_memory_settings_backend_new();
        if (source_ != nullptr && with_clock_key) {
            GSettingsSchema* schema =
                g_settings_schema_source_lookup(source_, "org.gnome.desktop.interface", FALSE);
            // raw_ and the watcher under test use the same backend, so a value written through
            // set() reaches the watcher as a change.
            raw_ = g_settings_new_full(schema, backend_, nullptr);
            g_settings_schema_unref(schema);
        }
    }
    ~StubInterfaceSchema() {
        if (raw_ != nullptr) g_object_unref(raw_);
        g_object_unref(backend_);
        if (source_ != nullptr) g_settings_schema_source_unref(source_);
        g_remove(xml_path_.c_str());
        g_remove((std::string(dir_) + "/gschemas.compiled").c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }
    bool ok() const { return source_ != nullptr; }
    // Needs a stub built with the clock key: raw_ is null otherwise.
    void set(const char* value) { g_settings_set_string(raw_, "clock-format", value); }
    // The schema source and backend stay owned by the stub; the tests declare it before the
    // watcher, so it is destroyed later.
    ClockFormatOptions options(std::chrono::milliseconds deadline = std::chrono::milliseconds(1000)) const {
        ClockFormatOptions options;
        options.portal_deadline = deadline;
        options.schema_source = source_;
        options.settings_backend = backend_;
        return options;
    }

  private:
    gchar* dir_ = nullptr;
    std::string xml_path_;
    GSettingsSchemaSource* source_ = nullptr;
    GSettingsBackend* backend_ = nullptr;
    GSettings* raw_ = nullptr;
};

TEST(ClockFormatWatcher, APortalAnsweringReadOneDecidesAndReadIsNotCalled) {
    FakeSettingsPortal portal(PortalMode::Answers, "24h");
    ASSERT_TRUE(portal.service().start());
    StubInterfaceSchema schema(true);
    schema.set("12h");  // the portal wins over GSettings
    // Portal and GSettings hold opposite formats, so the result tells which of the two decided.
    auto watcher = vorna::desktop::read_clock_format_with(schema.options());
    EXPECT_EQ(watcher->source(), ClockFormatSource::Portal);
    EXPECT_EQ(watcher->format(), ClockFormat::TwentyFourHour);
    EXPECT_EQ(portal.service().calls_of("ReadOne").size(), 1u);
    EXPECT_EQ(portal.service().calls_of("ReadOne")[0].arguments,
              "('org.gnome.desktop.interface', 'clock-format')");
    EXPECT_TRUE(portal.service().calls_of("Read").empty());
}

TEST(ClockFormatWatcher, APortalWithOnlyReadStillAnswersAndChangesReachEveryListenerOnce) {
    FakeSettingsPortal portal(PortalMode::ReadOnly, "12h");
    ASSERT_TRUE(portal.service().start());
    StubInterfaceSchema schema(true);
    // ReadOne is refused here, so the watcher falls back to Read and must unwrap the doubly boxed
    // answer.
    auto watcher = vorna::desktop::read_clock_format_with(schema.options());
    ASSERT_EQ(watcher->source(), ClockFormatSource::Portal);
    EXPECT_EQ(watcher->format(), ClockFormat::TwelveHour);
    EXPECT_EQ(portal.service().calls_of("Read").size(), 1u);

    std::vector<std::string> heard;
    watcher->add_clock_format_listener(
        [&](ClockFormat f) { heard.push_back(f == ClockFormat::TwelveHour ? "a12" : "a24"); });
    watcher->add_clock_format_listener(
        [&](ClockFormat f) { heard.push_back(f == ClockFormat::TwelveHour ? "b12" : "b24"); });

    // Ignored: another key, another namespace, an unknown value.
    portal.change("org.gnome.desktop.interface", "font-name", g_variant_new_string("24h"));
    portal.change("org.example", "clock-format", g_variant_new_string("24h"));
    portal.change("org.gnome.desktop.interface", "clock-format", g_variant_new_string("auto"));
    portal.change("org.gnome.desktop.interface", "clock-format", g_variant_new_string("24h"));
    portal.change("org.gnome.desktop.interface", "clock-format", g_variant_new_string("24h"));  // no change
    // Boxed once more than the others, and still recognised as a change back to twelve.
    portal.change("org.gnome.desktop.interface", "clock-format",
                  g_variant_new_variant(g_variant_new_string("12h")));
    // Two real changes times two listeners make four entries. Signals from one connection arrive
    // in order, so the ignored ones sent earlier have been dealt with by then.
    EXPECT_TRUE(iterate_until([&] { return heard.size() >= 4; }));
    // The last signal has been handled once the format is back at twelve.
    EXPECT_EQ(heard, (std::vector<std::string>{"a24", "b24", "a12", "b12"}));
    EXPECT_EQ(watcher->format(), ClockFormat::TwelveHour);
}

TEST(ClockFormatWatcher, AHangingPortalIsCancelledAndGSettingsDecides) {
    // The portal takes the calls but does not reply, so the 300 ms deadline must end the wait. The
    // stub's 12h differs from the portal's 24h, which shows that GSettings decided.
    FakeSettingsPortal portal(PortalMode::Hangs, "24h");
    ASSERT_TRUE(portal.service().start());
    StubInterfaceSchema schema(true);
    schema.set("12h");
    const gint64 start = g_get_monotonic_time();
    auto watcher = vorna::desktop::read_clock_format_with(schema.options(std::chrono::milliseconds(300)));
    // Monotonic time is in microseconds. The 1500 ms bound leaves room for a slow machine above
    // the 300 ms deadline.
    const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_LT(elapsed_ms, 1500);
    EXPECT_EQ(watcher->source(), ClockFormatSource::Settings);
    EXPECT_EQ(watcher->format(), ClockFormat::TwelveHour);
}

TEST(ClockFormatWatcher, GSettingsDecidesWithoutAPortalAndItsChangesAreFollowed) {
    // No fake portal is started here, so the watcher has to turn to GSettings.
    StubInterfaceSchema schema(true);
    ASSERT_TRUE(schema.ok());
    schema.set("12h");
    auto watcher = vorna::desktop::read_clock_format_with(schema.options());
    ASSERT_EQ(watcher->source(), ClockFormatSource::Settings);
    EXPECT_EQ(watcher->format(), ClockFormat::TwelveHour);
    std::vector<ClockFormat> heard;
    watcher->add_clock_format_listener([&](ClockFormat f) { heard.push_back(f); });
    schema.set("24h");
    // The change arrives through the main loop, so the listener need not have run yet when set()
    // returns.
    EXPECT_TRUE(iterate_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<ClockFormat>{ClockFormat::TwentyFourHour});
}

TEST(ClockFormatWatcher, AnUnknownValueLeavesItToTheLocaleWithoutALogLine) {
    StubInterfaceSchema schema(true);
    schema.set("auto");
    // Set before the watcher is made, since the locale decides once `auto` is found to name no
    // format. en_US gives twelve hours.
    ASSERT_NE(std::setlocale(LC_ALL, "en_US.UTF-8"), nullptr);
    LogCapture log;
    auto watcher = vorna::desktop::read_clock_format_with(schema.options());
    EXPECT_EQ(watcher->source(), ClockFormatSource::None);
    EXPECT_EQ(watcher->format(), ClockFormat::TwelveHour);
    EXPECT_TRUE(log.lines().empty());
    std::setlocale(LC_ALL, "C");
}

TEST(ClockFormatWatcher, WithoutTheKeyOneDebugLineAndTheLocaleDecides) {
    // The schema compiles and loads but lacks clock-format, so GSettings has no value to give and
    // the German locale decides on twenty-four hours.
    StubInterfaceSchema schema(false);
    ASSERT_TRUE(schema.ok());
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    LogCapture log;
    auto watcher = vorna::desktop::read_clock_format_with(schema.options());
    EXPECT_EQ(watcher->source(), ClockFormatSource::None);
    EXPECT_EQ(watcher->format(), ClockFormat::TwentyFourHour);
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_DEBUG),
              std::vector<std::string>{
                  "no org.gnome.desktop.interface schema \u2014 clock times follow the locale"});
    std::setlocale(LC_ALL, "C");
}

}  // namespace
