/*
 * Checks how the last successful sync is read back from the audit log, a file with one JSON record
 * per line, and how its age decides whether a sync is overdue. The tests compose records with rec
 * and all_at, write them through the fixture's log and then query the functions.
 * _per_app_last_success gives the latest success of each app, _last_successful_sync_time the
 * oldest of those, and the overdue check compares that with the configured interval. One app
 * without a success leaves no overall time, which counts as overdue. Expected times come from the
 * parser under test, which is itself checked against calendar arithmetic.
 */
#include "sync_tool/core/overdue.h"

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "common/timefmt.h"
#include "sync_tool/core/iso_time.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quenlo::testing::ScopedHome;
using quenlo::testing::write_file;

// Throws so that a mistyped time in a test fails loudly instead of passing on an empty value.
TimePoint at(const std::string& iso) {
  auto t = parse_iso_datetime(iso);
  if (!t) throw std::runtime_error("bad time " + iso);
  return *t;
}

// The values are pasted in without escaping, so they must not contain quotes or backslashes.
std::string rec(const std::string& app, const std::string& status, const std::string& ts) {
  return R"({"timestamp": ")" + ts + R"(", "app": ")" + app + R"(", "status": ")" + status + R"("})";
}

class OverdueTest : public ::testing::Test {
 protected:
  // The member home_ is constructed before SetUp runs, so the path already resolves inside the
  // test's own home folder.
  void SetUp() override { fs::create_directories(AUDIT_LOG_PATH().parent_path()); }
  // The tail replaces the newline after the last line: log({"a", "b"}, "") writes "a\nb". With no
  // lines, nothing is written, not even the tail.
  void log(const std::vector<std::string>& lines, const std::string& tail = "\n") {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() ? "\n" : tail);
    write_file(AUDIT_LOG_PATH(), text);
  }
  // Every registry app succeeded at `ts`.
  static std::vector<std::string> all_at(const std::string& ts) {
    std::vector<std::string> out;
    for (const auto& k : registry_keys()) out.push_back(rec(k, "success", ts));
    return out;
  }
  ScopedHome home_;
};

TEST(IsoTimeTest, ParsesTheFormsOfTheAuditLog) {
  EXPECT_EQ(at("2026-12-18T22:20:48.123456+00:00"),
            sys_days(year{2026} / 12 / 18) + hours(22) + minutes(20) + seconds(48) + microseconds(123456));
  EXPECT_EQ(at("2026-12-18T10:00:00"), sys_days(year{2026} / 12 / 18) + hours(10));  // no offset: UTC
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and 10:00 at -01:30 in the
  // next case is 11:30.
  EXPECT_EQ(at("2026-12-18T10:00:00+02:00"), sys_days(year{2026} / 12 / 18) + hours(8));
  EXPECT_EQ(at("2026-12-18T10:00:00-0130"), sys_days(year{2026} / 12 / 18) + hours(11) + minutes(30));
  EXPECT_EQ(at("2026-12-18 10:00Z"), sys_days(year{2026} / 12 / 18) + hours(10));
  EXPECT_EQ(at("2026-12-18"), sys_days(year{2026} / 12 / 18));
  // The fraction is read by decimal place: .5 is 500 milliseconds, not 5 microseconds.
  EXPECT_EQ(at("2024-02-29T00:00:00.5"), sys_days(year{2024} / 2 / 29) + milliseconds(500));
  // Cut to microseconds because the system clock may tick finer than the six digits of the text,
  // and the round trip would then not compare equal.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  EXPECT_EQ(at(iso_utc(now)), now);
  // Covers impossible dates such as 29 February in the non-leap year 2023, a sign without an
  // offset, trailing text and an hour without minutes.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2023-02-29", "2026-12-18T25:00", "2026-12-18T10:00:00+",
                          "2026-12-18T10:00:00 junk", "2026-12-18T10", "12/18/2026"})
    EXPECT_FALSE(parse_iso_datetime(bad)) << bad;
}

TEST_F(OverdueTest, MissingOrEmptyLogMeansNeverSyncedAndOverdue) {
  // Variant 0 has to come first: it needs the log to be missing, and the later variants leave a
  // file behind.
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 1) write_file(AUDIT_LOG_PATH(), "");
    if (variant == 2) write_file(AUDIT_LOG_PATH(), "\n  \n");
    const auto m = _per_app_last_success();
    ASSERT_EQ(m.size(), 7u);
    for (size_t i = 0; i < m.size(); ++i) {
      // Apps without a success still get an entry, in registry order, so the caller sees which
      // ones have never synced.
      EXPECT_EQ(m[i].first, registry_keys()[i]);
      EXPECT_FALSE(m[i].second);
    }
    EXPECT_FALSE(_last_successful_sync_time());
    EXPECT_TRUE(_is_sync_overdue());
  }
}

TEST_F(OverdueTest, LatestSuccessLineWinsPerApp) {
  // Gives every app a known success first, so a line that is wrongly accepted below changes that
  // app's time.
  auto lines = all_at("2026-01-01T00:00:00+00:00");
  lines.push_back(rec("linear", "success", "2026-01-03T00:00:00+00:00"));
  lines.push_back(rec("linear", "success", "2026-01-02T00:00:00+00:00"));  // later line, earlier time: counts
  lines.push_back(rec("figma", "failed", "2026-01-05T00:00:00+00:00"));     // failures never clear a success
  lines.push_back(rec("figma professional", "success", "2026-01-06T00:00:00+00:00"));
  lines.push_back(rec("imagn", "success", ""));                            // no time: as if absent
  lines.push_back(R"({"app": "imagn", "status": "success"})");
  lines.push_back(rec("chatgpt", "Success", "2026-01-07T00:00:00+00:00"));  // exact status only
  lines.push_back(rec("calendly", "success", "2026-01-04T10:00:00+02:00"));
  log(lines);
  const auto m = _per_app_last_success();
  auto get = [&](const std::string& k) {
    for (const auto& [key, t] : m)
      if (key == k) return t;
    throw std::runtime_error("no " + k);
  };
  EXPECT_EQ(get("linear"), at("2026-01-02T00:00:00Z"));
  EXPECT_EQ(get("figma"), at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(get("imagn"), at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(get("chatgpt"), at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(get("calendly"), at("2026-01-04T08:00:00Z"));
  // The oldest of the per-app times: figma, imagn and chatgpt among others are still at 1 January,
  // although linear and calendly are newer.
  EXPECT_EQ(_last_successful_sync_time(), at("2026-01-01T00:00:00Z"));
}

TEST_F(OverdueTest, TargetListsNarrowTheReadingAndKeepTheirOrder) {
  log({rec("figma", "success", "2026-02-01T00:00:00Z"), rec("linear", "success", "2026-02-02T00:00:00Z"),
       rec("not_an_app", "success", "2026-02-03T00:00:00Z")});
  // One app short of a success: none, however recent the others.
  EXPECT_FALSE(_last_successful_sync_time());
  EXPECT_TRUE(_is_sync_overdue());
  EXPECT_EQ(_per_app_last_success(std::vector<std::string>{}).size(), 7u);  // empty list: all apps
  // Five names give four entries: the second "linear" is dropped and the first keeps its place.
  // "Figma" is a key of its own because case matters.
  const auto m = _per_app_last_success(std::vector<std::string>{"linear", "figma", "linear", "not_an_app", "Figma"});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "linear");
  EXPECT_EQ(m[0].second, at("2026-02-02T00:00:00Z"));
  EXPECT_EQ(m[1].first, "figma");
  EXPECT_EQ(m[2].first, "not_an_app");  // an unknown key stays and matches its own records
  EXPECT_EQ(m[2].second, at("2026-02-03T00:00:00Z"));
  EXPECT_EQ(m[3].first, "Figma");
  EXPECT_FALSE(m[3].second);
  // Both named apps have a success, so the older one, figma's of 1 February, is the answer.
  EXPECT_EQ(_last_successful_sync_time(std::vector<std::string>{"figma", "linear"}), at("2026-02-01T00:00:00Z"));
}

TEST_F(OverdueTest, DamagedLinesAreSkippedAndNeverReadPastTheLastNeededSuccess) {
  // Everything older than the newest successes is garbage: never looked at.
  std::vector<std::string> lines = {"\xff\xfe not text", "{broken", "[1, 2]", R"({"app": 7, "status": "success"})"};
  for (auto& l : all_at("2026-03-01T00:00:00Z")) lines.push_back(l);
  lines.push_back("");
  lines.push_back("plain console output of a scheduled run");
  lines.push_back(R"({"app": "figma", "status": "success", "timestamp": "not a time"})");
  lines.push_back(std::string(200000, 'x'));  // a long damaged line spanning blocks
  // The newest figma success lies behind the long damaged line, while the other apps have theirs
  // in front of it. The expected times need both sides of that line to be read.
  lines.push_back(rec("figma", "success", "2026-03-02T00:00:00Z"));
  lines.push_back("\"just a string\"");
  // The file ends in a carriage return, an empty line and loose blanks, none of which may hide the
  // records above.
  log(lines, "\r\n\n  ");
  const auto m = _per_app_last_success();
  for (const auto& [k, t] : m) {
    ASSERT_TRUE(t) << k;
    EXPECT_EQ(*t, at(k == "figma" ? "2026-03-02T00:00:00Z" : "2026-03-01T00:00:00Z")) << k;
  }
  // A line longer than a block that holds the only success.
  log({std::string(70000, ' ') + rec("calendly", "success", "2026-03-04T00:00:00Z") + std::string(70000, ' ')}, "");
  // JSON allows blanks around a value, so the padded line of more than 140000 characters is still
  // one valid record and must be put together whole.
  EXPECT_EQ(_per_app_last_success(std::vector<std::string>{"calendly"})[0].second, at("2026-03-04T00:00:00Z"));
}

TEST_F(OverdueTest, OverdueIsStrictlyOlderThanTheInterval) {
  // With an interval of one hour, the ages 3500 and 3700 lie 100 seconds to either side of the
  // limit, which leaves room for the time that passes between writing and checking.
  config::cfg().SYNC_INTERVAL_SECONDS = 3600;
  auto write_age = [&](duration<double> age) {
    // The age may be negative, which puts the success in the future.
    const auto t = time_point_cast<microseconds>(system_clock::now() - duration_cast<microseconds>(age));
    log(all_at(iso_utc(t)));
  };
  write_age(seconds(3500));
  EXPECT_FALSE(_is_sync_overdue());
  write_age(seconds(3700));
  EXPECT_TRUE(_is_sync_overdue());
  write_age(seconds(-600));  // a success in the future is not overdue
  EXPECT_FALSE(_is_sync_overdue());
  // Exactly the interval is not overdue; half a second more is.
  log(all_at("2026-04-01T10:00:00+00:00"));
  // Passes the current time in, since the exact limit of 3600 seconds could not be hit with a
  // running clock.
  EXPECT_FALSE(_is_sync_overdue_at(std::nullopt, at("2026-04-01T11:00:00Z")));
  EXPECT_TRUE(_is_sync_overdue_at(std::nullopt, at("2026-04-01T11:00:00.5Z")));
  // Only the oldest latest success decides.
  auto lines = all_at(iso_utc(system_clock::now()));
  // Index 3 is figma, as all_at follows registry order. Its 7200 seconds exceed the interval while
  // the other six apps are fresh.
  lines[3] = rec("figma", "success", iso_utc(system_clock::now() - seconds(7200)));
  log(lines);
  EXPECT_TRUE(_is_sync_overdue());
  // Leaving figma out of the targets removes the only old success.
  EXPECT_FALSE(_is_sync_overdue(std::vector<std::string>{"calendly", "linear"}));
}

}  // namespace
}  // namespace quenlo::sync_tool
