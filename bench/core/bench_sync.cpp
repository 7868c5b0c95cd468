// Throughput of the sync pass: 100,000 notifications in 1,000 pages of 100,
// pulled over HTTPS on loopback into a real store, side by side in the same
// run with the store-only apply of the same pages (already decoded). The
// goal is a pull that costs at most 1.5 times the store's own work: network,
// TLS and JSON decoding together under half of it.
//
// The server is not what is measured: it answers each request with one of
// the 1,000 responses prepared before the timing starts, and the CPU time its
// threads spent is printed as its share of the pull.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <string>
#include <unordered_map>
#include <vector>

#include "../store/bench_fixture.h"
#include "../transport/local_https_server.h"
#include "api/date_time.h"
#include "api/json_writer.h"
#include "api/sync_records.h"
#include "async/block_on.h"
#include "async/manual_clock.h"
#include "core/credential_store.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"
#include "throwaway_ca.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bench = vorna::bench;

constexpr int kRounds = 3;

// The bearer is all the benchmark needs of a credential store.
class FixedCredentials final : public vorna::core::CredentialStore {
  public:
    vorna::async::Task<vorna::core::CredentialLoad> load() override {
        co_return vorna::core::CredentialPresent{"t"};
    }
    vorna::async::Task<vorna::core::CredentialWrite> save(std::string) override {
        co_return vorna::core::CredentialWrite{};
    }
    vorna::async::Task<vorna::core::CredentialWrite> clear() override {
        co_return vorna::core::CredentialWrite{};
    }
    void on_rejected(vorna::core::RejectionKind) override {}
};

std::string cursor_of(std::int64_t page) {
    return std::format("cursor-{:06}", page);
}

// One page of the service as JSON: the generated notifications after the
// 100,000-row cache, with the read watermark and minimum id of the store
// benchmark's pages.
std::string page_body(std::int64_t page) {
    vorna::api::JsonWriter out;
    out.begin_object();
    out.key("cursor");
    out.string(cursor_of(page + 1));
    out.key("next_pull");
    out.begin_object();
    out.key("delay_ms");
    out.unsigned_integer(0);
    out.key("when");
    out.string(page + 1 < bench::kPages ? "immediately" : "routinely");
    out.end_object();
    const std::int64_t first = bench::kCachedNotifications + 1 + page * bench::kPageSize;
    out.key("notification");
    out.begin_object();
    out.key("min_id");
    out.integer(1);
    out.key("read_watermark");
    out.integer(first - bench::kPageSize / 3);
    out.end_object();
    out.key("ops");
    out.begin_array();
    for (std::int64_t id = first; id < first + bench::kPageSize; ++id) {
        const auto record = bench::generated_notification(id);
        out.begin_object();
        out.key("entity");
        out.string("notification");
        out.key("id");
        out.integer(id);
        out.key("op");
        out.string("upsert");
        out.key("notification");
        out.begin_object();
        out.key("application");
        out.string(record.application);
        out.key("date");
        out.string(vorna::api::format_rfc3339(record.date));
        if (record.description) {
            out.key("description");
            out.string(*record.description);
        }
        out.key("event");
        out.string(record.event);
        out.key("id");
        out.integer(id);
        out.key("priority");
        out.string(vorna::api::enum_text(record.priority));
        if (record.source_id) {
            out.key("source_id");
            out.integer(*record.source_id);
        }
        if (record.url) {
            out.key("url");
            out.string(*record.url);
        }
        out.end_object();
        out.end_object();
    }
    out.end_array();
    out.key("reset");
    out.boolean(false);
    out.end_object();
    return std::move(out).take();
}

vorna::store::StoreHandle fresh_store(const bench::ScratchDir& scratch, int round, const char* kind) {
    const auto path = scratch.file(std::format("{}-{}.sqlite", kind, round));
    auto opened = vorna::store::open_store_with_recovery(path.string());
    auto* store = std::get_if<vorna::store::Opened>(&opened);
    if (store == nullptr) {
        std::fprintf(stderr, "could not open a store at %s\n", path.c_str());
        std::exit(1);
    }
    return store->store;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    auto ca = vorna::test::ThrowawayCa::create();
    if (!ca) {
        std::fprintf(stderr, "no certificates: %s\n", ca.error().c_str());
        return 1;
    }
    setenv("SSL_CERT_FILE", ca->ca_certificate().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);

    // Everything the server sends is made before any timing.
    std::vector<std::string> bodies;
    std::vector<std::string> responses;
    std::unordered_map<std::string, std::size_t> page_of_target;
    for (std::int64_t page = 0; page < bench::kPages; ++page) {
        bodies.push_back(page_body(page));
        responses.push_back(
            std::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
                        bodies.back().size(), bodies.back()));
        page_of_target[page == 0 ? std::string("/2/sync") : "/2/sync?cursor=" + cursor_of(page)] =
            static_cast<std::size_t>(page);
    }
    const std::string missing = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n";
    bench::LocalHttpsServer server(ca->server_certificate(), ca->server_key(), [&](std::string_view target) {
        auto found = page_of_target.find(std::string(target));
        return found == page_of_target.end() ? std::string_view(missing)
                                             : std::string_view(responses[found->second]);
    });
    if (!server.ok()) {
        std::fprintf(stderr, "could not start the loopback server\n");
        return 1;
    }

    // The store-only baseline applies the same pages, decoded beforehand.
    std::vector<vorna::api::SyncResponse> decoded;
    const auto decode_start = Clock::now();
    for (const auto& body : bodies) {
        auto page = vorna::api::read_json<vorna::api::SyncResponse>(body);
        if (!page) {
            std::fprintf(stderr, "a prepared page does not read\n");
            return 1;
        }
        decoded.push_back(std::move(*page));
    }
    const double decode_seconds = seconds_since(decode_start);

    auto runtime = vorna::transport::shared_runtime();
    auto http = runtime ? vorna::transport::http_transport_new(*runtime)
                        : std::unexpected(vorna::transport::TransportError::other("no runtime"));
    if (!http) {
        std::fprintf(stderr, "no HTTP transport\n");
        return 1;
    }

    bench::ScratchDir scratch;
    double best_pull = 1e9;
    double best_apply = 1e9;
    double server_share = 0;
    const auto total = static_cast<double>(bench::kPages * bench::kPageSize);
    for (int round = 0; round < kRounds; ++round) {
        // Store only.
        {
            auto store = fresh_store(scratch, round, "apply");
            const auto start = Clock::now();
            for (const auto& page : decoded) {
                auto applied =
                    vorna::store::apply_sync_page(*store, page.ops, page.cursor,
                                                  vorna::store::sync_watermarks_from_meta(page.notification));
                if (!applied) {
                    std::fprintf(stderr, "apply failed: %s\n", applied.error().display().c_str());
                    return 1;
                }
            }
            best_apply = std::min(best_apply, seconds_since(start));
        }
        // The whole pull.
        {
            auto store = fresh_store(scratch, round, "pull");
            vorna::core::CoreConfig config = vorna::core::core_config_default();
            config.api_base = std::format("https://127.0.0.1:{}", server.port());
            config.api_version = "2";
            auto core = vorna::core::new_vorna(std::move(config), *http, std::make_shared<FixedCredentials>(),
                                               store, std::make_shared<vorna::async::ManualClock>(), nullptr);
            const auto server_before = server.serving_cpu_ns();
            const auto start = Clock::now();
            // One pull stops at 300 pages with the cap error and the pages
            // before it written; the next pass resumes from the stored cursor,
            // as the live channel's next start would.
            int passes = 0;
            for (;; ++passes) {
                auto result = vorna::async::block_on(vorna::core::run_sync_pass(core), 300s);
                if (result && *result) break;
                const bool capped = result && (*result).error().message == vorna::core::SYNC_PAGE_CAP_TEXT;
                if (!capped || passes > 5) {
                    std::fprintf(stderr, "the pull failed: %s\n",
                                 result ? result->error().display().c_str() : "timed out");
                    return 1;
                }
            }
            const double took = seconds_since(start);
            if (took < best_pull) {
                best_pull = took;
                server_share = static_cast<double>(server.serving_cpu_ns() - server_before) / 1e9 / took;
            }
        }
    }

    std::printf("sync of %lld notifications in %lld pages over HTTPS on loopback (best of %d)\n",
                static_cast<long long>(total), static_cast<long long>(bench::kPages), kRounds);
    std::printf("  pull into the store   %10.0f notifications/s  (%.3f s; server threads %.0f%% of it)\n",
                total / best_pull, best_pull, server_share * 100);
    std::printf("  store-only apply      %10.0f notifications/s  (%.3f s)\n", total / best_apply, best_apply);
    std::printf("  JSON decoding alone   %10.0f notifications/s  (%.3f s, once)\n", total / decode_seconds,
                decode_seconds);
    std::printf("  ratio pull / store-only: %.2f (goal: at most 1.50)\n", best_pull / best_apply);
    return 0;
}
