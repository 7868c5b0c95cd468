#include "desktop/portal_registry.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/wait.h"
#include "async/waker.h"
#include "base/log.h"

namespace vorna::desktop {

namespace {

// The frontend keeps the id for the life of the connection, so the record of
// our attempt lives on the connection object too.
constexpr const char* kRegistrationKey = "vorna-host-registration";

class RegistrationRecord {
  public:
    // True for the one caller that is to ask the frontend.
    bool claim() {
        std::lock_guard lock(mutex_);
        return !std::exchange(claimed_, true);
    }

    // The outcome once the asking caller finished; otherwise parks `waker`.
    std::optional<HostRegistration> outcome_or_park(const async::Waker& waker) {
        std::lock_guard lock(mutex_);
        if (!outcome_) waiters_.push_back(waker);
        return outcome_;
    }

    std::optional<HostRegistration> outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

    void finish(HostRegistration outcome) {
        std::vector<async::Waker> waiters;
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return;
            outcome_ = outcome;
            waiters.swap(waiters_);
        }
        for (const auto& waker : waiters) waker.wake();
    }

  private:
    std::mutex mutex_;
    bool claimed_ = false;
    std::optional<HostRegistration> outcome_;
    std::vector<async::Waker> waiters_;
};

using RecordPtr = std::shared_ptr<RegistrationRecord>;

void free_record(gpointer data) {
    delete static_cast<RecordPtr*>(data);
}

RecordPtr record_of(GDBusConnection* connection) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto* held = static_cast<RecordPtr*>(g_object_get_data(G_OBJECT(connection), kRegistrationKey));
    if (held == nullptr) {
        held = new RecordPtr(std::make_shared<RegistrationRecord>());
        g_object_set_data_full(G_OBJECT(connection), kRegistrationKey, held, free_record);
    }
    return *held;
}

// Ends the attempt however the asking task ends: a task dropped while the
// frontend thinks must not leave the waiting callers parked for ever. The
// call was already on the wire, so its fate is unknown: no registration is
// counted on.
class FinishOnExit {
  public:
    explicit FinishOnExit(RecordPtr record) : record_(std::move(record)) {}
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;
    ~FinishOnExit() { record_->finish(HostRegistration::Refused); }

  private:
    RecordPtr record_;
};

VariantRef register_parameters(const std::string& app_id) {
    return VariantRef::adopt(
        g_variant_new("(s@a{sv})", app_id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

HostRegistration settle(const RecordPtr& record, const std::string& app_id,
                        const std::optional<std::string>& refusal) {
    if (refusal) {
        log_debug("the portal did not register this program as " + app_id + " (" + *refusal +
                  "); portal calls go on without an application id");
        record->finish(HostRegistration::Refused);
        return HostRegistration::Refused;
    }
    log_debug("the portal registered this program as " + app_id);
    record->finish(HostRegistration::Registered);
    return HostRegistration::Registered;
}

}  // namespace

async::Task<HostRegistration> register_host_application(Connection connection,
                                                        HostRegistrationOptions options) {
    if (runs_under_flatpak(options.flatpak_info_path)) co_return HostRegistration::NotNeeded;
    if (!connection) co_return HostRegistration::Refused;
    const RecordPtr record = record_of(connection.get());
    if (!record->claim()) {
        std::optional<HostRegistration> outcome;
        co_await async::wait_until([&record, &outcome](const async::Waker& waker) {
            outcome = record->outcome_or_park(waker);
            return outcome.has_value();
        });
        co_return *outcome;
    }
    const FinishOnExit finish_on_exit(record);
    auto reply =
        co_await dbus_call(connection, kPortalBusName, kPortalObjectPath, kHostRegistryInterface, "Register",
                           register_parameters(options.app_id), std::string("()"), options.call_timeout_ms);
    co_return settle(record, options.app_id,
                     reply ? std::nullopt : std::optional<std::string>(std::move(reply.error())));
}

HostRegistration register_host_application_sync(GDBusConnection* connection,
                                                const HostRegistrationOptions& options) {
    if (runs_under_flatpak(options.flatpak_info_path)) return HostRegistration::NotNeeded;
    if (connection == nullptr) return HostRegistration::Refused;
    const RecordPtr record = record_of(connection);
    if (!record->claim()) return record->outcome().value_or(HostRegistration::Pending);
    const VariantRef parameters = register_parameters(options.app_id);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kPortalBusName, kPortalObjectPath, kHostRegistryInterface, "Register", parameters.get(),
        G_VARIANT_TYPE("()"), options.start_portal ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
        options.call_timeout_ms, nullptr, &error);
    std::optional<std::string> refusal;
    if (reply == nullptr) {
        refusal = std::string(error->message);
        g_error_free(error);
    } else {
        g_variant_unref(reply);
    }
    return settle(record, options.app_id, refusal);
}

std::optional<HostRegistration> host_registration_outcome(GDBusConnection* connection) {
    if (connection == nullptr) return std::nullopt;
    return record_of(connection)->outcome();
}

}  // namespace vorna::desktop
