#include "core/live_channel.h"

#include <algorithm>
#include <format>
#include <utility>

#include "async/combinators.h"
#include "async/task_set.h"
#include "async/wait.h"
#include "base/log.h"
#include "core/account_fetch.h"
#include "core/alert_payload.h"
#include "core/bearer.h"
#include "core/channel_address.h"
#include "core/registries.h"
#include "core/signals.h"
#include "core/sync_pass.h"
#include "core/vorna.h"

namespace vorna::core {

namespace {

using transport::WebSocketConnection;
using transport::WsEvent;

// A failure that means the service no longer accepts this bearer for the
// user's data.
bool is_authorization_failure(CoreErrorKind kind) noexcept {
    return kind == CoreErrorKind::AccessDenied || kind == CoreErrorKind::ExpiredToken ||
           kind == CoreErrorKind::InvalidToken;
}

// What a sync or account task started by the channel came to.
struct ChannelTaskResult {
    // A sync pass's advice; none for an account refresh or a failure.
    std::optional<api::NextPullWhen> when;
    std::optional<CoreError> error;
};

async::Task<ChannelTaskResult> sync_task(std::shared_ptr<Vorna> core) {
    auto result = co_await run_sync_pass(std::move(core));
    if (!result) co_return ChannelTaskResult{std::nullopt, std::move(result.error())};
    co_return ChannelTaskResult{*result, std::nullopt};
}

async::Task<ChannelTaskResult> account_task(std::shared_ptr<Vorna> core) {
    auto result = co_await fetch_account(std::move(core));
    if (!result) co_return ChannelTaskResult{std::nullopt, std::move(result.error())};
    co_return ChannelTaskResult{};
}

// Waits until a bearer can be had. A sign-in wakes `bearer_ready_waker`; any
// other reason to look again (a restart sweep, an unlocked keyring) raises
// `sync_wakeup`.
async::Task<void> bearer_gate(std::shared_ptr<Vorna> core) {
    for (;;) {
        core->sync_wakeup.clear();
        auto token = co_await bearer_token(core);
        if (token) co_return;
        Vorna* raw = core.get();
        co_await async::wait_until([raw](const async::Waker& waker) {
            raw->bearer_ready_waker.add(waker);
            return has_bearer(raw->bearer_slot) || raw->sync_wakeup.poll(waker);
        });
    }
}

CoreError channel_rejected_error(const std::optional<std::string>& reason) {
    return CoreError::of(CoreErrorKind::InvalidToken,
                         reason ? "channel rejected: " + *reason : std::string("channel rejected"));
}

}  // namespace

// --- table -----------------------------------------------------------------------

std::optional<std::string> JoinedTopics::joined_topic(TopicKind kind) const {
    return state_.with([kind](const State& state) -> std::optional<std::string> {
        for (const auto& [record_kind, topic] : state.records) {
            if (record_kind == kind) return topic;
        }
        return std::nullopt;
    });
}

bool JoinedTopics::take_join_attempt() {
    return state_.with([](State& state) {
        if (state.join_attempts >= kMaxAlertsJoinsPerHeartbeat) return false;
        ++state.join_attempts;
        return true;
    });
}

void JoinedTopics::reset_join_attempts() {
    state_.with([](State& state) { state.join_attempts = 0; });
    waker_.wake();
}

void ChannelTable::remove_topic(TopicKind kind) {
    std::erase_if(entries_, [kind](const ChannelEntry& entry) { return entry.kind == kind; });
    joined_->state_.with([kind](JoinedTopics::State& state) {
        std::erase_if(state.records, [kind](const auto& record) { return record.first == kind; });
    });
    joined_->waker_.wake();
}

void ChannelTable::add_topic(TopicKind kind, std::string topic, ChannelEntry entry) {
    remove_topic(kind);
    joined_->state_.with(
        [&](JoinedTopics::State& state) { state.records.emplace_back(kind, std::move(topic)); });
    entries_.push_back(std::move(entry));
    joined_->waker_.wake();
}

std::optional<std::pair<TopicKind, std::vector<ChannelAction>>> ChannelTable::route_frame(
    const ChannelFrame& frame) {
    for (auto& entry : entries_) {
        if (entry.topic == frame.topic) return std::pair{entry.kind, channel_step(entry, frame)};
    }
    return std::nullopt;
}

std::vector<ChannelAction> ChannelTable::heartbeat_frames() {
    if (entries_.empty()) return {};
    return channel_step(entries_.front(), channel_input::Heartbeat{});
}

// --- alerts watcher ------------------------------------------------------------------

bool AlertsTopicWatcher::poll(const async::Waker& waker) {
    if (ready_) return true;
    core_->alert_topic_waker.add(waker);
    joined_->watch(waker);
    auto desired = topic_for(*core_, TopicKind::Alerts);
    if (!desired) return false;
    if (joined_->joined_topic(TopicKind::Alerts) == desired) return false;
    if (!joined_->take_join_attempt()) return false;
    ready_ = std::move(desired);
    return true;
}

std::string AlertsTopicWatcher::take() {
    std::string topic = std::move(*ready_);
    ready_.reset();
    return topic;
}

// --- sends ----------------------------------------------------------------------------

async::Task<CoreResult<void>> send_actions(std::vector<ChannelAction> actions,
                                           std::shared_ptr<WebSocketConnection> connection) {
    for (auto& action : actions) {
        auto* send = std::get_if<channel_action::Send>(&action);
        if (send == nullptr) continue;
        auto sent = co_await connection->send(transport::WsText{std::move(send->text)});
        if (!sent) co_return std::unexpected(core_error_from_websocket(sent.error()));
    }
    co_return CoreResult<void>{};
}

async::Task<bool> join_topic(ChannelTable* table, std::shared_ptr<WebSocketConnection> connection,
                             TopicKind kind, std::string topic) {
    table->remove_topic(kind);
    ChannelEntry entry(topic, kind);
    auto actions = channel_step(entry, channel_input::Join{});
    auto sent = co_await send_actions(std::move(actions), std::move(connection));
    if (!sent) co_return false;
    table->add_topic(kind, std::move(topic), std::move(entry));
    co_return true;
}

// --- activity ----------------------------------------------------------------------------

void end_channel_activity(Vorna& core, std::uint64_t generation) {
    if (core.credential_generation.load() != generation && has_bearer(core.bearer_slot)) return;
    lower_channel_activity(core);
}

// --- connected phase -----------------------------------------------------------------------

namespace {

// Ready when the credential generation has left the phase's snapshot.
class CredentialChange final : public async::Branch {
  public:
    CredentialChange(Vorna& core, std::uint64_t generation) : core_(&core), generation_(generation) {}
    bool poll(const async::Waker& waker) override {
        core_->credential_change_waker.add(waker);
        return core_->credential_generation.load() != generation_;
    }

  private:
    Vorna* core_;
    std::uint64_t generation_;
};

// What handling one ready branch decided: none while the phase goes on.
using PhaseStep = std::optional<ChannelOutcome>;

bool ends_topic(const ChannelAction& action) {
    return std::holds_alternative<channel_action::Errored>(action) ||
           std::holds_alternative<channel_action::Closed>(action);
}

std::string_view topic_name(TopicKind kind) {
    return kind == TopicKind::Sync ? "sync" : "alerts";
}

// Why the socket ended, in our own words. The connection's own endings carry
// fixed reasons of ours; any other reason came in the service's close frame
// and stays out of the log: its code says enough.
std::string socket_end_reason(const transport::WsError& error) {
    const auto* closed = std::get_if<transport::WsClosed>(&error);
    if (closed == nullptr) return transport::ws_error_text(error);
    static constexpr std::string_view kOwnEndings[] = {
        transport::kWsNotConnected, transport::kWsConnectionReplaced, transport::kWsConnectionClosed,
        transport::kWsConnectionDropped};
    if (std::ranges::find(kOwnEndings, closed->reason) != std::end(kOwnEndings)) {
        return std::format("the connection ended ({})", closed->reason);
    }
    return std::format("the service closed the connection with code {}", closed->code);
}

// The frame a message carries; binary messages and texts that are no frame carry none.
std::optional<ChannelFrame> frame_in(const transport::WsMessage& message) {
    const auto* text = std::get_if<transport::WsText>(&message);
    if (text == nullptr) return std::nullopt;
    return decode_frame(text->text);
}

// One open connection from its joins to its end: the table of joined topics,
// the timers, the pending read, the channel's tasks and the watchers, all of
// which go when the phase ends (running tasks are cancelled with it).
class ConnectedPhase {
  public:
    ConnectedPhase(std::shared_ptr<WebSocketConnection> connection, std::shared_ptr<Vorna> core,
                   std::string token, std::uint64_t generation, Backoff* backoff)
        : connection_(std::move(connection)),
          core_(std::move(core)),
          token_(std::move(token)),
          backoff_(backoff),
          watcher_(*core_, table_.joined()),
          credential_change_(*core_, generation) {}

    // Joins the topics the core wants now, sync first. Ends the phase when a
    // join frame could not be sent.
    async::Task<PhaseStep> join_wanted_topics();
    // Arms the timers, starts reading, and handles whatever becomes ready
    // until something ends the phase.
    async::Task<ChannelOutcome> run();

  private:
    enum Ready : std::size_t { Event, Tasks, Heartbeat, Watcher, Silence, Generation };

    void start_timers_and_reading();
    void restart_silence_timer() { silence_.start(core_->sleeper->sleep(kSilenceLimitMs)); }
    async::Task<PhaseStep> handle(std::size_t ready);

    async::Task<PhaseStep> on_event(WsEvent received);
    async::Task<PhaseStep> carry_out(TopicKind kind, std::vector<ChannelAction> actions);
    async::Task<PhaseStep> on_sync_action(ChannelAction action);
    void on_alerts_action(const ChannelAction& action);
    void go_live();
    void on_sync_push(const std::string& event);
    void on_heartbeat_reply(const ChannelFrame& frame);
    async::Task<PhaseStep> on_task_finished(ChannelTaskResult finished);
    async::Task<PhaseStep> on_heartbeat_due();
    async::Task<PhaseStep> on_alerts_topic_wanted(std::string topic);
    // Closes with "reauth" and ends the loop with `error`.
    async::Task<PhaseStep> end_for_authorization(CoreError error);

    std::shared_ptr<WebSocketConnection> connection_;
    std::shared_ptr<Vorna> core_;
    std::string token_;
    Backoff* backoff_;

    ChannelTable table_;
    // The sync topic is joined once per connection; only the alerts topic
    // follows the core's state while connected.
    AlertsTopicWatcher watcher_;
    async::Pending<void> heartbeat_;
    async::Pending<WsEvent> event_;
    async::Pending<void> silence_;
    async::TaskSet<ChannelTaskResult> tasks_;
    bool pull_after_heartbeat_ = false;
    bool sync_joined_ = false;
    // The ref of the last heartbeat sent since the sync topic was joined,
    // until its reply arrives.
    std::optional<std::uint64_t> awaited_heartbeat_ref_;
    CredentialChange credential_change_;
    async::Select select_;
};

async::Task<PhaseStep> ConnectedPhase::join_wanted_topics() {
    static constexpr TopicKind kJoinOrder[] = {TopicKind::Sync, TopicKind::Alerts};
    for (TopicKind kind : kJoinOrder) {
        auto topic = topic_for(*core_, kind);
        if (!topic) continue;
        if (!co_await join_topic(&table_, connection_, kind, std::move(*topic))) {
            co_return ChannelReconnect{
                std::format("the join of the {} topic could not be sent", topic_name(kind))};
        }
    }
    co_return std::nullopt;
}

void ConnectedPhase::start_timers_and_reading() {
    heartbeat_.start(core_->sleeper->sleep(kHeartbeatIntervalMs));
    event_.start(connection_->next_event());
    restart_silence_timer();
}

async::Task<ChannelOutcome> ConnectedPhase::run() {
    start_timers_and_reading();
    for (;;) {
        const std::size_t ready =
            co_await select_.wait({&event_, &tasks_, &heartbeat_, &watcher_, &silence_, &credential_change_});
        if (PhaseStep step = co_await handle(ready)) co_return std::move(*step);
    }
}

async::Task<PhaseStep> ConnectedPhase::handle(std::size_t ready) {
    switch (ready) {
        case Event:
            co_return co_await on_event(event_.take());
        case Tasks:
            co_return co_await on_task_finished(tasks_.take());
        case Heartbeat:
            heartbeat_.take();
            co_return co_await on_heartbeat_due();
        case Watcher:
            co_return co_await on_alerts_topic_wanted(watcher_.take());
        case Silence:
            co_return ChannelReconnect{
                std::format("no message from the service for {} s", kSilenceLimitMs / 1000)};
        case Generation:
            (void)co_await connection_->close(kChannelCloseCode, std::string(kCloseReasonSuperseded));
            co_return ChannelDone{CoreResult<void>{}};
        default:
            co_return std::nullopt;
    }
}

async::Task<PhaseStep> ConnectedPhase::on_event(WsEvent received) {
    // Also the service's own close: whatever ended the socket, connect again.
    if (!received) co_return ChannelReconnect{socket_end_reason(received.error())};
    restart_silence_timer();
    if (auto frame = frame_in(*received)) {
        if (frame->topic == kHeartbeatTopic) on_heartbeat_reply(*frame);
        if (auto routed = table_.route_frame(*frame)) {
            if (PhaseStep step = co_await carry_out(routed->first, std::move(routed->second))) co_return step;
        }
    }
    event_.start(connection_->next_event());
    co_return std::nullopt;
}

// The actions of one routed frame, in order, until one ends the phase.
async::Task<PhaseStep> ConnectedPhase::carry_out(TopicKind kind, std::vector<ChannelAction> actions) {
    for (auto& action : actions) {
        if (kind != TopicKind::Sync) {
            on_alerts_action(action);
            continue;
        }
        if (PhaseStep step = co_await on_sync_action(std::move(action))) co_return step;
    }
    co_return std::nullopt;
}

async::Task<PhaseStep> ConnectedPhase::on_sync_action(ChannelAction action) {
    if (std::holds_alternative<channel_action::Joined>(action)) {
        go_live();
    } else if (auto* refused = std::get_if<channel_action::JoinRefused>(&action)) {
        (void)co_await connection_->close(kChannelCloseCode, std::string(kCloseReasonReauth));
        reject_bearer(*core_, RejectionKind::ChannelRejected, token_);
        co_return ChannelDone{std::unexpected(channel_rejected_error(refused->reason))};
    } else if (std::holds_alternative<channel_action::Errored>(action)) {
        co_return ChannelReconnect{"the service reported an error on the sync topic"};
    } else if (std::holds_alternative<channel_action::Closed>(action)) {
        co_return ChannelReconnect{"the service closed the sync topic"};
    } else if (const auto* pushed = std::get_if<channel_action::Event>(&action)) {
        on_sync_push(pushed->event);
    }
    co_return std::nullopt;
}

// The back-off is left alone here: see on_heartbeat_reply.
void ConnectedPhase::go_live() {
    sync_joined_ = true;
    set_channel_state(*core_, ChannelState::Live);
    request_registration(*core_);
    tasks_.spawn(sync_task(core_));
    tasks_.spawn(account_task(core_));
}

void ConnectedPhase::on_sync_push(const std::string& event) {
    if (event == kSyncEvent) {
        tasks_.spawn(sync_task(core_));
    } else if (event == kAccountEvent) {
        tasks_.spawn(account_task(core_));
    }
}

// A reply to a heartbeat sent since the sync topic was joined: the connection
// has carried a full round trip, so the next reconnect may start again from
// the shortest wait. The join alone does not prove that much: a service that
// accepts it and then breaks the connection (an oversized or garbled frame)
// would otherwise be reconnected to every half second, each time with a sync
// and an account request.
void ConnectedPhase::on_heartbeat_reply(const ChannelFrame& frame) {
    if (!awaited_heartbeat_ref_ || frame.event != kReplyEvent || frame.ref != awaited_heartbeat_ref_) return;
    awaited_heartbeat_ref_.reset();
    backoff_->reset();
}

void ConnectedPhase::on_alerts_action(const ChannelAction& action) {
    if (std::holds_alternative<channel_action::JoinRefused>(action)) {
        table_.remove_topic(TopicKind::Alerts);
        forget_alert_destination(*core_);
        // Forced: the recorded destination still matches this install, so a
        // plain request would not register again and desktop alerts would
        // stay off until a restart.
        request_reregistration(*core_);
    } else if (ends_topic(action)) {
        table_.remove_topic(TopicKind::Alerts);
    } else if (const auto* pushed = std::get_if<channel_action::Event>(&action)) {
        if (pushed->event != kAlertEvent) return;
        if (auto alert = decode_alert_payload(pushed->payload)) deliver_alert(*core_, std::move(*alert));
    }
}

async::Task<PhaseStep> ConnectedPhase::on_task_finished(ChannelTaskResult finished) {
    if (!finished.error) {
        if (finished.when == api::NextPullWhen::Withheld) pull_after_heartbeat_ = true;
        co_return std::nullopt;
    }
    if (is_authorization_failure(finished.error->kind)) {
        co_return co_await end_for_authorization(std::move(*finished.error));
    }
    // A pass stopped by the page cap left pages unread (a large first sync):
    // pull on after the next heartbeat, as for a withheld page, or the rest
    // would wait for the next push.
    if (finished.error->kind == CoreErrorKind::Serialization &&
        finished.error->message == SYNC_PAGE_CAP_TEXT) {
        pull_after_heartbeat_ = true;
    }
    co_return std::nullopt;
}

async::Task<PhaseStep> ConnectedPhase::end_for_authorization(CoreError error) {
    (void)co_await connection_->close(kChannelCloseCode, std::string(kCloseReasonReauth));
    co_return ChannelDone{std::unexpected(std::move(error))};
}

async::Task<PhaseStep> ConnectedPhase::on_heartbeat_due() {
    std::vector<ChannelAction> frames = table_.heartbeat_frames();
    // The heartbeat carries the ref the first entry just handed out.
    std::optional<std::uint64_t> ref;
    if (!frames.empty()) ref = table_.entries().front().ref_counter;
    auto sent = co_await send_actions(std::move(frames), connection_);
    if (!sent) co_return ChannelReconnect{"a heartbeat could not be sent"};
    if (sync_joined_ && ref) awaited_heartbeat_ref_ = ref;
    heartbeat_.start(core_->sleeper->sleep(kHeartbeatIntervalMs));
    table_.joined()->reset_join_attempts();
    if (pull_after_heartbeat_) {
        pull_after_heartbeat_ = false;
        tasks_.spawn(sync_task(core_));
    }
    co_return std::nullopt;
}

async::Task<PhaseStep> ConnectedPhase::on_alerts_topic_wanted(std::string topic) {
    if (!co_await join_topic(&table_, connection_, TopicKind::Alerts, std::move(topic))) {
        co_return ChannelReconnect{"the join of the alerts topic could not be sent"};
    }
    co_return std::nullopt;
}

}  // namespace

async::Task<ChannelOutcome> run_connected_phase(std::shared_ptr<WebSocketConnection> connection,
                                                std::shared_ptr<Vorna> core, std::string token,
                                                std::uint64_t generation, Backoff* backoff) {
    ConnectedPhase phase(std::move(connection), std::move(core), std::move(token), generation, backoff);
    if (PhaseStep failed = co_await phase.join_wanted_topics()) co_return std::move(*failed);
    co_return co_await phase.run();
}

// --- connection loop -------------------------------------------------------------------------

async::Task<CoreResult<void>> run_channel_loop(std::shared_ptr<Vorna> core, std::string address,
                                               std::uint64_t jitter, std::uint64_t generation) {
    Backoff backoff(jitter);
    for (;;) {
        if (core->credential_generation.load() != generation) co_return CoreResult<void>{};
        auto token = co_await bearer_token(core);
        if (!token) co_return std::unexpected(std::move(token.error()));
        std::shared_ptr<WebSocketConnection> connection = core->ws_connector->new_connection();
        set_channel_state(*core, ChannelState::Connecting);
        auto connected = co_await connection->connect(address, {{kBearerHeader, *token}});
        if (!connected) {
            co_await backoff_wait(backoff, *core->sleeper, core->sync_wakeup);
            continue;
        }
        ChannelOutcome outcome = co_await run_connected_phase(connection, core, *token, generation, &backoff);
        if (auto* done = std::get_if<ChannelDone>(&outcome)) co_return std::move(done->result);
        log_warning(std::format("live channel dropped: {}; connecting again in {} ms",
                                std::get<ChannelReconnect>(outcome).reason, backoff.wait_ms()));
        (void)co_await connection->close(kChannelCloseCode, std::string(kCloseReasonReconnect));
        co_await backoff_wait(backoff, *core->sleeper, core->sync_wakeup);
    }
}

// --- the service ---------------------------------------------------------------------------------

async::Task<CoreResult<void>> run_sync_service(std::shared_ptr<Vorna> core) {
    auto address = channel_address(*core);
    if (!address) co_return std::unexpected(std::move(address.error()));
    auto install_backoff = backoff_for_install(*core->store);
    if (!install_backoff) co_return std::unexpected(std::move(install_backoff.error()));
    const std::uint64_t jitter = install_backoff->jitter();
    // Spaces connection loops that the service ended for authorization while
    // the bearer is still held (a 403 on the user's data does not reject the
    // bearer): without it the next loop would connect, join and fail again at
    // once, for ever.
    Backoff refusal_backoff(jitter);

    for (;;) {
        co_await bearer_gate(core);
        const std::uint64_t generation = core->credential_generation.load();
        auto [pass, loop] = co_await async::when_all(run_sync_pass(core),
                                                     run_channel_loop(core, *address, jitter, generation));
        (void)pass;
        end_channel_activity(*core, generation);
        if (!loop && is_authorization_failure(loop.error().kind) && has_bearer(core->bearer_slot) &&
            core->credential_generation.load() == generation) {
            co_await backoff_wait(refusal_backoff, *core->sleeper, core->sync_wakeup);
        } else {
            refusal_backoff.reset();
        }
    }
}

}  // namespace vorna::core
