#pragma once

// The live channel service: the body of the core's "sync" driver.
//
// While a bearer can be had it keeps one WebSocket to the service open, joins
// the user's sync topic (and this desktop's alerts topic while someone listens
// for alerts), sends a heartbeat every 30 s and gives the connection up after
// 60 s without any message. It runs a sync pass beside every connection loop
// and turns what the channel pushes into sync passes, account refreshes and
// alert deliveries. Reconnects are spaced by the install's back-off, which
// starts over from its shortest step only once a joined connection has carried
// a heartbeat and its reply: a service that accepts the join and then breaks
// the connection must not get a reconnect every half second. Each dropped
// connection logs one warning with the reason, in our own words. A refused
// join rejects the bearer; a change of credentials ends the connection so that
// the next one is made under the new bearer.
//
// Everything runs as one task on the main context; only the socket operations
// and the sleeps are awaited from the transport.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/guarded.h"
#include "async/select.h"
#include "async/task.h"
#include "async/wakeup.h"
#include "core/backoff.h"
#include "core/channel_frames.h"
#include "core/core_error.h"
#include "transport/ws_connection.h"

namespace vorna::core {

struct Vorna;

// The channel's timing.
inline constexpr std::uint64_t kHeartbeatIntervalMs = 30'000;
inline constexpr std::uint64_t kSilenceLimitMs = 60'000;
// Alerts joins allowed between two heartbeats, so that a topic the service
// keeps failing is not joined in a tight loop.
inline constexpr std::uint32_t kMaxAlertsJoinsPerHeartbeat = 3;
// The one header of the upgrade request: the bearer itself.
inline constexpr const char* kBearerHeader = "x-vorna-bearer";

// How a connected phase ended: close and connect again after the back-off, or
// leave the connection loop with this result.
struct ChannelReconnect {
    // Why the connection is dropped, for the log: our own words, never a text
    // the service sent.
    std::string reason;
    friend bool operator==(const ChannelReconnect&, const ChannelReconnect&) = default;
};
struct ChannelDone {
    CoreResult<void> result;
    friend bool operator==(const ChannelDone&, const ChannelDone&) = default;
};
using ChannelOutcome = std::variant<ChannelReconnect, ChannelDone>;

// The joined topics of one connected phase, shared with its watchers. The
// mutex is held for one read or one update only, never across a wait.
class JoinedTopics {
  public:
    std::optional<std::string> joined_topic(TopicKind kind) const;
    // Below the limit: counts one attempt and answers yes.
    bool take_join_attempt();
    void reset_join_attempts();
    void watch(const async::Waker& waker) { waker_.add(waker); }

  private:
    friend class ChannelTable;
    struct State {
        std::vector<std::pair<TopicKind, std::string>> records;
        std::uint32_t join_attempts = 0;
    };
    mutable async::Guarded<State> state_;
    async::WakerSlot waker_;
};

// The entries of one connected phase (at most one per kind, in the order they
// were added) and their records in JoinedTopics; the two always change together.
class ChannelTable {
  public:
    ChannelTable() : joined_(std::make_shared<JoinedTopics>()) {}

    void remove_topic(TopicKind kind);
    void add_topic(TopicKind kind, std::string topic, ChannelEntry entry);
    // The kind of the entry that took the frame and what it asks for; none
    // when no entry serves the frame's topic.
    std::optional<std::pair<TopicKind, std::vector<ChannelAction>>> route_frame(const ChannelFrame& frame);
    // The heartbeat of the first entry; nothing while the table is empty.
    std::vector<ChannelAction> heartbeat_frames();

    const std::shared_ptr<JoinedTopics>& joined() const { return joined_; }
    const std::vector<ChannelEntry>& entries() const { return entries_; }

  private:
    std::vector<ChannelEntry> entries_;
    std::shared_ptr<JoinedTopics> joined_;
};

// Yields the alerts topic to join whenever the desired one (from the alert
// listeners and the alert destination) differs from the joined one and a join
// attempt is left. A joined topic stays joined when none is desired any more.
// A Select branch: when poll answers true, take() gives the topic.
class AlertsTopicWatcher final : public async::Branch {
  public:
    AlertsTopicWatcher(Vorna& core, std::shared_ptr<JoinedTopics> joined)
        : core_(&core), joined_(std::move(joined)) {}
    bool poll(const async::Waker& waker) override;
    std::string take();

  private:
    Vorna* core_;
    std::shared_ptr<JoinedTopics> joined_;
    std::optional<std::string> ready_;
};

// The "sync" driver. Ends only when the channel address is refused
// (InsecureUrl) or the jitter seed cannot be read (Storage); otherwise runs
// until it is dropped.
async::Task<CoreResult<void>> run_sync_service(std::shared_ptr<Vorna> core);

// Connections one after another, under one back-off, until the credential
// generation leaves `generation` (success) or a connected phase ends the loop
// with its result.
async::Task<CoreResult<void>> run_channel_loop(std::shared_ptr<Vorna> core, std::string address,
                                               std::uint64_t jitter, std::uint64_t generation);

// One open connection, from its joins to its end. `backoff` is the loop's and
// must outlive the phase.
async::Task<ChannelOutcome> run_connected_phase(std::shared_ptr<transport::WebSocketConnection> connection,
                                                std::shared_ptr<Vorna> core, std::string token,
                                                std::uint64_t generation, Backoff* backoff);

// Sends the join frame of a fresh entry and, once it went out, keeps the entry
// in the table (Joining). Answers whether the frame was sent.
async::Task<bool> join_topic(ChannelTable* table, std::shared_ptr<transport::WebSocketConnection> connection,
                             TopicKind kind, std::string topic);

// Sends the text of every Send action in order; the other actions are dropped.
async::Task<CoreResult<void>> send_actions(std::vector<ChannelAction> actions,
                                           std::shared_ptr<transport::WebSocketConnection> connection);

// Lowers the channel state at the end of a connection loop, unless the
// credentials moved on and a bearer is held: then the new session's channel
// owns the state.
void end_channel_activity(Vorna& core, std::uint64_t generation);

}  // namespace vorna::core
