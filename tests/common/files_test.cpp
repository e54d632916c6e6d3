/*
 * Checks the shared helpers for files, time stamps, printed reports, logging and text, largely by
 * comparing exact output. The JSON lines tests append records and read the file back, once from a
 * single process and once after eight forked writers have all ended. The logging test depends on
 * its order of calls, since a sink sees only what is logged between being added and being removed.
 * The text test switches the process locale and puts it back before it goes on.
 */
#include "common/files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/report.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "test_util.h"

namespace quenlo {
namespace {

using quenlo::testing::ScopedHome;
using quenlo::testing::slurp;

TEST(JsonlTest, OneCompactAsciiObjectPerLineInRecordOrder) {
  ScopedHome home;
  const auto path = home.path() / "audit.jsonl";
  nlohmann::ordered_json first;
  first["timestamp"] = "2026-01-02T03:04:05+00:00";
  first["app"] = "calendly";
  first["status"] = "success";
  nlohmann::ordered_json second;
  // "z" is set before "a" on purpose: sorted keys would swap them and fail the comparison.
  second["z"] = "Zoë \"q\"\n";
  second["a"] = nlohmann::ordered_json::array({1, 2.5, nullptr, true});
  second["nested"] = {{"k", "v"}};
  append_jsonl(path, first);
  append_jsonl(path, second);
  EXPECT_EQ(slurp(path),
            "{\"timestamp\": \"2026-01-02T03:04:05+00:00\", \"app\": \"calendly\", \"status\": \"success\"}\n"
            "{\"z\": \"Zo\\u00eb \\\"q\\\"\\n\", \"a\": [1, 2.5, null, true], \"nested\": {\"k\": \"v\"}}\n");
  // jsonl_line returns the record without its line break; append_jsonl adds it.
  EXPECT_EQ(jsonl_line(first) + "\n", slurp(path).substr(0, slurp(path).find('\n') + 1));
  // A missing folder is not created, the error is raised instead.
  EXPECT_THROW(append_jsonl(home.path() / "no" / "dir.jsonl", first), std::system_error);
}

TEST(JsonlTest, ConcurrentWritersNeverInterleaveWithinALine) {
  ScopedHome home;
  const auto path = home.path() / "shared.jsonl";
  constexpr int kProcs = 8, kLines = 200;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        nlohmann::ordered_json rec;
        rec["proc"] = p;
        rec["i"] = i;
        // Each writer has its own line length, for example 500 + 3 * 37 = 611 for writer 3. Mixed
        // lines then either fail to parse or carry a padding that does not fit their "proc".
        rec["pad"] = std::string(500 + p * 37, 'x');
        append_jsonl(path, rec);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // The file may be read only after all writers have ended, or the count would come up short.
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::istringstream in(slurp(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto rec = nlohmann::json::parse(line);  // throws on a torn line
    EXPECT_EQ(rec["pad"].get<std::string>().size(), 500u + rec["proc"].get<unsigned>() * 37);
    ++count;
  }
  // 8 * 200 = 1600 lines: an overwritten record would parse well and show up only here.
  EXPECT_EQ(count, kProcs * kLines);
}

TEST(ReadTextFileTest, ReadsBytesAndFailsLoudly) {
  ScopedHome home;
  // The explicit length keeps the zero byte in the middle from ending the text.
  quenlo::testing::write_file(home.path() / "f", std::string("a\0\xff", 3));
  EXPECT_EQ(read_text_file(home.path() / "f"), std::string("a\0\xff", 3));
  EXPECT_THROW(read_text_file(home.path() / "missing"), std::system_error);
  // On Linux a folder can be opened for reading and fails only at the read itself, so that error
  // has to be checked as well.
  EXPECT_THROW(read_text_file(home.path()), std::system_error);  // a folder
}

TEST(TimefmtTest, UtcWithOffsetAndMicrosecondsWhenNonZero) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 18} + hours{22} + minutes{20} + seconds{48};
  // The fraction has six digits or is left out. 999 ns is cut to 0 microseconds, so no fraction
  // appears. One microsecond before 1970 must round down to 23:59:59.999999 of the day before, not
  // towards zero.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {base, "2026-12-18T22:20:48+00:00"},
      {base + microseconds{123456}, "2026-12-18T22:20:48.123456+00:00"},
      {base + microseconds{1}, "2026-12-18T22:20:48.000001+00:00"},
      {base + nanoseconds{999}, "2026-12-18T22:20:48+00:00"},  // below a microsecond
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{500000},
       "2024-02-29T23:59:59.500000+00:00"},
      {system_clock::time_point{} - microseconds{1}, "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(iso_utc(t), expected);
  const std::string now = iso_utc_now();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

TEST(ReportTest, PrefixesAndLines) {
  ::testing::internal::CaptureStdout();
  report::error("Failed to fetch operations: boom");
  report::warning("w");
  report::failed("step");
  report::warn("retry");
  report::ok("done");
  report::line("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: Failed to fetch operations: boom\nWARNING: w\n  x step\n  ! retry\n  OK: done\nplain\n");
}

TEST(LogTest, ModuleLoggersShareAddedSinksDebugIncluded) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // This logger exists before the sink is added and the next one is created afterwards; both must
  // reach it.
  auto before = get_logger("quenlo_local_agent.automation.plan_runner");
  add_log_sink(sink);
  auto after = get_logger("quenlo_local_agent.actions.dispatcher");
  EXPECT_EQ(get_logger("quenlo_local_agent.actions.dispatcher"), after);  // one per name
  before->info("step one");
  after->debug("duplicate user");
  // Removal has to affect existing loggers too, which the next message checks.
  remove_log_sink(sink);
  before->warn("not captured");
  const std::string text = captured.str();
  EXPECT_NE(text.find("info quenlo_local_agent.automation.plan_runner: step one"), std::string::npos) << text;
  EXPECT_NE(text.find("debug quenlo_local_agent.actions.dispatcher: duplicate user"), std::string::npos) << text;
  EXPECT_EQ(text.find("not captured"), std::string::npos);
}

}  // namespace
}  // namespace quenlo

namespace quenlo {
namespace {

// Case folding and trimming as a page script does them, whatever the
// process locale says.
TEST(TextTest, FoldLowerAndTrimSpaceGoBeyondAscii) {
  // Letters fold one by one, so "ß" stays a single letter. In the row with invalid bytes the stray
  // ones pass through unchanged, and the X after them is still folded.
  const std::pair<const char*, const char*> lower[] = {
      {"ÉDITEUR", "éditeur"},
      {"GROß", "groß"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ADMIN", "admin"},
      {"\xff\xc3(X", "\xff\xc3(x"},                            // invalid bytes kept
      {"\xf0\x9f\x98\x80" "A", "\xf0\x9f\x98\x80" "a"},  // 4-byte sequence
  };
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // The text is copied because a later setlocale call may overwrite the storage the pointer refers
  // to.
  const std::string old = saved ? saved : "C";
  for (const char* loc : {"C", "POSIX"}) {
    std::setlocale(LC_ALL, loc);
    for (const auto& [in, out] : lower) EXPECT_EQ(fold_lower(in), out) << in << " under " << loc;
  }
  std::setlocale(LC_ALL, old.c_str());

  // Only the ends are trimmed: "a b" keeps its inner space, and a text made of spaces alone
  // becomes empty.
  const std::pair<const char*, const char*> trimmed[] = {
      {"\xc2\xa0 Admin\t\xe3\x80\x80", "Admin"},  // no-break and ideographic spaces
      {"\xef\xbb\xbf" "x\xe2\x80\xa8", "x"},      // byte-order mark, line separator
      {"  a b  ", "a b"},
      {"\xc2\xa0", ""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"x\xc2", "x\xc2"},  // a cut sequence is no space
  };
  for (const auto& [in, out] : trimmed) EXPECT_EQ(trim_space(in), out) << in;
}

}  // namespace
}  // namespace quenlo
