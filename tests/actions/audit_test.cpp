// Audit log lines, artifact folder names and the retention clean-up.
#include "actions/async_test_util.h"  // first: see http_client.h
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "actions/audit.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "support/fixture_server.h"

using namespace quenlo;
using namespace quenlo::actions;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Collects log messages of every logger.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The base class takes its mutex around `sink_it_`, but this field is public and read without
  // it, so a test reads it after the sink has been removed from the loggers.
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into the logger's buffer and holds good for this call alone, so the
    // text is copied by pointer and length.
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// Sets access and modification time alike, splitting the nanosecond count into whole seconds and a
// remainder: 1500000000 ns becomes 1 s and 500000000 ns. A failed assertion here returns from this
// helper, not from the calling test.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a time from UTC fields; `timegm` ignores the machine's time zone, so the expected folder
// names hold anywhere. `tm` counts years from 1900 and months from 0: March 2025 is stored as 125
// and 2.
std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

TEST(ArtifactFolders, NamesAreOneSafeFolderName) {
  const auto t = at(2025, 3, 4, 5, 6, 7);
  struct Case {
    std::string id;
    std::string name;
  };
  // Slash, backslash and NUL each turn into one underscore. Dots inside a longer id stay, but an
  // id that is just ".." becomes "__", as it would otherwise name the parent folder. The NUL case
  // passes its length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"abc", "20250304_050607_abc"},
      {"a/b", "20250304_050607_a_b"},
      {"../../etc", "20250304_050607_.._.._etc"},
      {"a\\b", "20250304_050607_a_b"},
      {std::string("a\0b", 3), "20250304_050607_a_b"},
      {"..", "20250304_050607___"},
      {"", "20250304_050607_"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_folder_name(c.id, t), c.name) << c.id;
  // Capped at 200 bytes without splitting a UTF-8 character.
  std::string long_id(184, 'x');
  // The time prefix takes 16 bytes and the x's 184, which makes exactly 200, so neither two-byte
  // character has room and the name ends with the last x.
  long_id += "\xc3\xa9\xc3\xa9";  // "éé": bytes 185..188 of the id
  const std::string name = artifact_folder_name(long_id, t);
  EXPECT_LE(name.size(), 200u);
  EXPECT_EQ(name, "20250304_050607_" + std::string(184, 'x'));
}

TEST(ArtifactFolders, CreatedDirectlyUnderTheArtifactsFolder) {
  quenlo::testing::TempHome home;
  ASSERT_FALSE(fs::exists(config::cfg().ARTIFACTS_DIR));
  for (std::string id : std::vector<std::string>{"run-1", "../../escape", "a/b/c", ".."}) {
    fs::path dir = artifact_dir_for_operation(id);
    EXPECT_TRUE(fs::is_directory(dir));
    // Ids with slashes or ".." must give one folder level, so the parent is compared with the
    // artifacts folder itself.
    EXPECT_EQ(dir.parent_path(), config::cfg().ARTIFACTS_DIR) << id;
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << id;
  }
  // A folder made wider by someone else is narrowed when the run takes it.
  fs::path again = artifact_dir_for_operation("run-1");
  // Widens the folder to mode 0744; taking it again must bring it back to 0700.
  fs::permissions(again, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(artifact_dir_for_operation("run-1")).permissions() & fs::perms::all, fs::perms::owner_all);
  // An id that is a number or null is refused with an error, not turned into text for a name.
  EXPECT_THROW(artifact_dir_for_operation(nlohmann::json(5)), TypeError);
  EXPECT_THROW(artifact_dir_for_operation(nlohmann::json()), TypeError);
}

TEST(AuditLog, LinesAreByteExactAndRecreateTheFolder) {
  quenlo::testing::TempHome home;
  ordered_json e;
  e["timestamp"] = "2025-03-04T05:06:07.123456+00:00";
  e["operation_run_id"] = "r1";
  e["operation_key"] = "calendly_remove_user";
  e["connection_id"] = "";
  e["integration"] = "calendly";
  // Non-ASCII text is expected as escapes: "ë" as one, and the emoji, which lies beyond 16 bits,
  // as a surrogate pair. The raw strings below keep those backslashes literally.
  e["params"] = {{"email", "zoë@example.test"}, {"emoji", "\xf0\x9f\x98\x80"}};
  e["status"] = "FAILED";
  e["error"] = "Workflow returned success=False";
  e["duration_seconds"] = 5.0;
  e["artifacts"] = nullptr;
  const std::string expected =
      R"({"timestamp": "2025-03-04T05:06:07.123456+00:00", "operation_run_id": "r1", )"
      R"("operation_key": "calendly_remove_user", "connection_id": "", "integration": "calendly", )"
      R"("params": {"email": "zo\u00eb@example.test", "emoji": "\ud83d\ude00"}, "status": "FAILED", )"
      R"("error": "Workflow returned success=False", "duration_seconds": 5.0, "artifacts": null})"
      "\n";
  write_audit_entry(e);
  // This throws away the first line together with the folder, so the file read below holds the
  // second and third writes and nothing else.
  fs::remove_all(config::cfg().LOGS_DIR);
  write_audit_entry(e);  // the folder is made again
  e["duration_seconds"] = 12.3;
  write_audit_entry(e);
  std::string text = read_text_file(audit_log_path());
  std::string third = expected;
  // The first "5.0" in the line is the duration, since the timestamp contains no such run of
  // characters; the rest stays as it was.
  third.replace(third.find("5.0"), 3, "12.3");
  EXPECT_EQ(text, expected + third);
  EXPECT_THROW(write_audit_entry(ordered_json::array()), TypeError);
}

TEST(ArtifactRetention, RemovesOnlyOldFolders) {
  quenlo::testing::TempHome home;
  auto sink = std::make_shared<CollectingSink>();
  add_log_sink(sink);
  const fs::path root = config::cfg().ARTIFACTS_DIR;
  cleanup_old_artifacts();  // a missing folder stays missing
  EXPECT_FALSE(fs::exists(root));

  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  fs::create_directories(root);
  struct Entry {
    // `age` is how long before now the entry was last modified. The rows bracket a limit of 30
    // days: one second over goes, while the row below the limit keeps 60 seconds in hand so that a
    // slow test run can't push it over.
    std::string name;
    enum { Folder, File, Link } kind;
    std::chrono::system_clock::duration age;
    bool survives;
  };
  const std::vector<Entry> entries = {
      {"old", Entry::Folder, 31 * day, false},
      {"just_over", Entry::Folder, 30 * day + std::chrono::seconds(1), false},
      {"just_under", Entry::Folder, 30 * day - std::chrono::seconds(60), true},
      {"recent", Entry::Folder, day, true},
      {"old_file.png", Entry::File, 365 * day, true},
      {"link_to_old", Entry::Link, 365 * day, true},
  };
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside / "keep");
  // The link's target is itself a year old, so a clean-up that followed the link would take it for
  // an expired folder and delete "keep".
  set_mtime(outside, now - 365 * day);
  for (const auto& e : entries) {
    const fs::path p = root / e.name;
    if (e.kind == Entry::Folder) {
      // Old folders have contents, so removing them has to be recursive.
      fs::create_directories(p / "inner");
      std::ofstream(p / "before.png") << "png";
    } else if (e.kind == Entry::File) {
      std::ofstream(p) << "x";
    } else {
      fs::create_directory_symlink(outside, p);
    }
    // The time is set last because creating entries inside a folder updates its modification time.
    // The link is left out; its target was aged above.
    if (e.kind != Entry::Link) set_mtime(p, now - e.age);
  }
  cleanup_old_artifacts();
  remove_log_sink(sink);
  // `symlink_status` looks at the link itself, so the check doesn't depend on the target.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(root / e.name)), e.survives) << e.name;
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // Directory order is unspecified, so the messages are sorted before they are compared.
  std::sort(sink->messages.begin(), sink->messages.end());
  EXPECT_EQ(sink->messages,
            (std::vector<std::string>{"Cleaned up old artifact: just_over", "Cleaned up old artifact: old"}));
}
