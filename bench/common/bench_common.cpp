// Foundation benchmarks: every durable write pays an fsync of the file and
// of its folder, so these show what one settings save, PID-file take-over or
// audit line costs; the async figures show the price of a worker hand-off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/async.h"
#include "common/config.h"
#include "common/daemon.h"
#include "common/files.h"
#include "common/sync_prefs.h"

namespace fs = std::filesystem;
using namespace quenlo;

namespace {

// The first call creates the folder and later calls return the same path, so all benchmarks share
// it and main can remove it once. mkdtemp rewrites the X characters in place, hence the writable
// string.
fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "quenlo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// The text is built before the loop, so only the write is timed. All iterations use one path, so
// after the first they write over an existing file.
void BM_WritePrivateText(benchmark::State& state) {
  const fs::path p = bench_dir() / "private.txt";
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) config::write_private_text(p, text);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WritePrivateText)->Arg(64)->Arg(64 << 10);

void BM_SaveSyncPrefs(benchmark::State& state) {
  const fs::path p = bench_dir() / "sync" / "sync.json";
  const sync_prefs::SyncPrefs prefs = {{"QUENLO_WORKSPACE_ID", "ws-123"},
                                       {"QUENLO_SYNC_APP_URL", "https://app.example.invalid/w"},
                                       {"QUENLO_SYNC_INTERVAL_SECONDS", "14400"},
                                       {"QUENLO_SYNC_APPS", "calendly,chatgpt,figma,linear"}};
  for (auto _ : state) sync_prefs::save_sync_prefs(p, prefs);
}
BENCHMARK(BM_SaveSyncPrefs);

// Saves its own file first, so it also works when a filter leaves out BM_SaveSyncPrefs.
void BM_LoadSyncPrefs(benchmark::State& state) {
  const fs::path p = bench_dir() / "sync" / "sync.json";
  sync_prefs::save_sync_prefs(p, sync_prefs::SyncPrefs{{"QUENLO_WORKSPACE_ID", "ws-123"}});
  for (auto _ : state) benchmark::DoNotOptimize(sync_prefs::load_sync_prefs(p));
}
BENCHMARK(BM_LoadSyncPrefs);

// Times the pair. The release has to be inside the loop, or the next iteration would find the file
// already taken.
void BM_AcquireReleasePidFile(benchmark::State& state) {
  const fs::path p = bench_dir() / "bench.pid";
  for (auto _ : state) {
    if (!daemon::acquire_pid_file(p)) state.SkipWithError("not acquired");
    daemon::release_pid_file(p);
  }
}
BENCHMARK(BM_AcquireReleasePidFile);

// The file is not reset between iterations, so lines are added to an ever longer log.
void BM_AppendJsonl(benchmark::State& state) {
  const fs::path p = bench_dir() / "audit.jsonl";
  nlohmann::ordered_json rec;
  rec["timestamp"] = "2026-12-18T22:20:48.123456+00:00";
  rec["app"] = "calendly";
  rec["status"] = "success";
  rec["csv_path"] = "/home/u/.quenlo/data-sync/calendly/users.csv";
  for (auto _ : state) append_jsonl(p, rec);
}
BENCHMARK(BM_AppendJsonl);

// Awaits each hand-off before starting the next, so the figure is latency, not parallel
// throughput.
asio::awaitable<void> hand_offs(long n) {
  for (long i = 0; i < n; ++i) {
    int v = co_await async::run_blocking([] { return 1; });
    benchmark::DoNotOptimize(v);
  }
}

// Uses a new io_context per iteration because run() leaves a context stopped once its work is
// done.
void BM_RunBlockingRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    asio::co_spawn(ctx, hand_offs(1000), asio::detached);
    ctx.run();
  }
  // Must match the count passed to hand_offs. With 1,000 per iteration, the milliseconds shown
  // equal microseconds per hand-off.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RunBlockingRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing after the results are out.
  fs::remove_all(bench_dir(), ec);
}
