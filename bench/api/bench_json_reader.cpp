// Reading a sync page of 300 notifications into its records, side by side
// with simdjson's validating DOM parse of the same bytes in the same run.
// simdjson only validates and indexes the document; our reader also builds
// every record (texts copied, date-times converted, enumerations matched).
// The last lines print records/s, MB/s and the ratio of the two.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <format>
#include <map>
#include <string>

#include "api/sync_records.h"

namespace {

// The page is compact JSON, and the same count gives the same bytes each time. The fields cycle on
// i with different moduli, so neighbouring records differ, while the ids run from 1000 to 1000 +
// count - 1.
std::string make_sync_body(int count) {
    static constexpr const char* kPriorities[] = {"very_low", "moderate", "normal", "high", "emergency"};
    std::string body =
        R"({"cursor":"MTcwOTk5OTk5OTo0MjQyNDI=","next_pull":{"delay_ms":0,"when":"immediately"},)"
        R"("notification":{"delete_watermark":100,"min_id":101,"read_watermark":350},"ops":[)";
    for (int i = 0; i < count; ++i) {
        if (i != 0) body += ',';
        const int id = 1000 + i;
        // Doubled braces come out as single ones, and numbered arguments let the id appear in four
        // places. The raw string leaves \n as a JSON escape, so each description has an escape to
        // decode. For i = 61 the record has id 1061, "Backup server 5", the date
        // 2024-03-06T13:01:07.061+01:00, priority moderate and source 41; the day stays within 1
        // to 28.
        body += std::format(
            R"({{"entity":"notification","id":{0},"op":"upsert","notification":{{"application":"Backup server {1}",)"
            R"("date":"2024-03-{2:02}T{3:02}:{4:02}:{5:02}.{6:03}+01:00","description":"The nightly backup of volume )"
            R"({0} finished in {4} minutes; 1,234 files copied, 0 skipped.\nSee the log for details.",)"
            R"("event":"Backup finished","id":{0},"priority":"{7}","source_id":{8},)"
            R"("url":"https://backups.example.test/runs/{0}?view=summary"}}}})",
            id, i % 7, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000, kPriorities[i % 5], 40 + i % 3);
    }
    body += R"(],"reset":false})";
    return body;
}

constexpr int kNotifications = 300;

const std::string& body() {
    // Built on the first call and kept until exit, so the benchmarks read the same bytes and the
    // references they hold stay valid.
    static const std::string text = make_sync_body(kNotifications);
    return text;
}

void BM_VornaReadSyncResponse(benchmark::State& state) {
    const std::string& text = body();
    for (auto _ : state) {
        auto page = vorna::api::read_json<vorna::api::SyncResponse>(text);
        // A page that parses but has lost records must not pass as a fast read, so the number of
        // ops is checked too.
        if (!page || page->ops.size() != kNotifications) state.SkipWithError("the body did not read");
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * kNotifications);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_SimdjsonDomValidate(benchmark::State& state) {
    // simdjson may read past the end of its input, so the body is copied into a padded buffer,
    // once and outside the timed loop.
    const simdjson::padded_string padded(body());
    // One parser serves all iterations and keeps its buffers, so the loop does not measure
    // allocating them afresh.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("simdjson refused the body");
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations() * kNotifications);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}

// Only the reader's scan of the same bytes (every value skipped): the cost of
// tokenizing and validating, without building records.
void BM_VornaSkipOnly(benchmark::State& state) {
    const std::string& text = body();
    for (auto _ : state) {
        vorna::api::JsonCursor cursor(text);
        if (!cursor.skip_value() || !cursor.finish()) state.SkipWithError("the body did not scan");
    }
    state.SetItemsProcessed(state.iterations() * kNotifications);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_VornaReadSyncResponse);
BENCHMARK(BM_VornaSkipOnly);
BENCHMARK(BM_SimdjsonDomValidate);

// Keeps each benchmark's time per iteration so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates over repetitions are left out, and a skipped run or one without
            // iterations has no time to divide.
            if (run.run_type == Run::RT_Iteration && !run.skipped && run.iterations > 0) {
                // The accumulated time is in seconds over all iterations: 0.3 s in 600 iterations
                // is stored as 0.0005 s.
                seconds_[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered functions. A filter on the command line can leave either
    // out, which is why both are tested before the ratio is printed.
    const auto ours = reporter.seconds_.find("BM_VornaReadSyncResponse");
    const auto reference = reporter.seconds_.find("BM_SimdjsonDomValidate");
    const double megabytes = static_cast<double>(body().size()) / 1e6;
    std::printf("\nbody: %zu bytes, %d notifications\n", body().size(), kNotifications);
    for (const auto& [name, seconds] : reporter.seconds_) {
        // One iteration reads all 300 records, so 0.0005 s per iteration prints as 600,000
        // records/s.
        std::printf("%-28s %12.0f records/s %10.1f MB/s\n", name.c_str(), kNotifications / seconds,
                    megabytes / seconds);
    }
    if (ours != reporter.seconds_.end() && reference != reporter.seconds_.end()) {
        std::printf("ratio: our reader takes %.2fx the time of simdjson's validating parse\n",
                    ours->second / reference->second);
    }
    benchmark::Shutdown();
    return 0;
}
