/*
 * Checks how sync settings are saved to a JSON file, loaded again and taken over from an older
 * file of KEY=VALUE lines. The tests place files in a private folder, call load or save, and
 * compare both the returned map and what is left on disk. Loading can write as well: given both
 * paths, it may save the older file's values as JSON and then remove that file. The last test
 * kills a separate writer program again and again to show that a save appears whole or not at all.
 */
#include "common/sync_prefs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "test_util.h"

namespace quenlo::sync_prefs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quenlo::testing::list_dir;
using quenlo::testing::mode_of;
using quenlo::testing::ScopedHome;
using quenlo::testing::slurp;
using quenlo::testing::write_file;

class SyncPrefsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and each path is built from the one
  // before, so home_ has to stay first.
  ScopedHome home_;
  fs::path dir_ = home_.path() / ".quenlo" / "sync";
  fs::path json_ = dir_ / "sync.json";
  fs::path env_ = dir_ / "sync.env";
  void SetUp() override { fs::create_directories(dir_); }
};

TEST_F(SyncPrefsTest, SavedTextIsByteExact) {
  struct Case {
    json settings;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::object(), "{}\n"},
      {json::object({{"QUENLO_WORKSPACE_ID", "ws-1"}, {"QUENLO_SYNC_APPS", "calendly,figma"}, {"GONE", nullptr}}),
       "{\n  \"QUENLO_SYNC_APPS\": \"calendly,figma\",\n  \"QUENLO_WORKSPACE_ID\": \"ws-1\"\n}\n"},
      {json::object({{"K", "Zo\xc3\xab"}}), "{\n  \"K\": \"Zo\\u00eb\"\n}\n"},
      {json::object({{"K", "a\"b\\c\b\f\n\r\t\x01\x7f/"}}), "{\n  \"K\": \"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u007f/\"\n}\n"},
      {json::object({{"K", "\xf0\x9f\x98\x80"}}), "{\n  \"K\": \"\\ud83d\\ude00\"\n}\n"},  // above U+FFFF
      {json::object({{"QUENLO_SYNC_INTERVAL_SECONDS", 3600}, {"NEG", -2}}),
       "{\n  \"NEG\": \"-2\",\n  \"QUENLO_SYNC_INTERVAL_SECONDS\": \"3600\"\n}\n"},
      // Code-point order: upper case before lower case, ASCII before the rest.
      {json::object({{"b", "1"}, {"B", "2"}, {"\xc3\xa4", "3"}, {"a_", "4"}, {"a", "5"}}),
       "{\n  \"B\": \"2\",\n  \"a\": \"5\",\n  \"a_\": \"4\",\n  \"b\": \"1\",\n  \"\\u00e4\": \"3\"\n}\n"},
  };
  for (const auto& c : cases) {
    save_sync_prefs(json_, c.settings);
    EXPECT_EQ(slurp(json_), c.text) << c.settings.dump();
    EXPECT_EQ(mode_of(json_), 0600u);
  }
  // SetUp made the folder without asking for a mode, so saving must have narrowed it.
  EXPECT_EQ(mode_of(dir_), 0700u);
  // After repeated saves over the same name no temporary file may remain.
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"sync.json"});
  EXPECT_THROW(save_sync_prefs(json_, json::array()), TypeError);
}

TEST_F(SyncPrefsTest, SaveCreatesAMissingFolderOwnerOnlyAndRaisesWhenItCannot) {
  const fs::path nested = home_.path() / "x" / "y" / "sync.json";
  // Two folder levels are missing here, and the save has to create both.
  save_sync_prefs(nested, SyncPrefs{{"A", "1"}});
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);
  // A regular file in the place of the folder makes creation fail whatever the user's rights.
  write_file(home_.path() / "file", "");
  EXPECT_THROW(save_sync_prefs(home_.path() / "file" / "sync.json", SyncPrefs{}), fs::filesystem_error);
}

TEST_F(SyncPrefsTest, RoundTripKeepsNonAsciiText) {
  const SyncPrefs prefs = {{"QUENLO_SYNC_APP_URL", "http://127.0.0.1:8/zo\xc3\xab"},
                           {"EMOJI", "\xf0\x9f\x98\x80 \"q\" \\"},
                           {"NL", "a\nb"}};
  save_sync_prefs(json_, prefs);
  EXPECT_EQ(load_sync_prefs(json_, env_), prefs);
}

TEST_F(SyncPrefsTest, LoadConvertsValuesAndDropsNulls) {
  // The later of two equal keys wins, null is dropped, and numbers and booleans become their JSON
  // text.
  write_file(json_, R"({"A": "x", "N": null, "I": 42, "D": "first", "D": "later", "F": 1.5, "B": true})");
  EXPECT_EQ(load_sync_prefs(json_), (SyncPrefs{{"A", "x"}, {"I", "42"}, {"D", "later"}, {"F", "1.5"}, {"B", "true"}}));
}

// How the two files interact, one row per situation.
TEST_F(SyncPrefsTest, LoadAndMigrationCases) {
  const std::string legacy = "QUENLO_WORKSPACE_ID=ws-9\nexport QUENLO_SYNC_APPS=\"calendly,figma\"\n";
  // The expected values have lost the "export" word and the quotes, so migration stores parsed
  // values, not raw lines.
  const SyncPrefs migrated = {{"QUENLO_SYNC_APPS", "calendly,figma"}, {"QUENLO_WORKSPACE_ID", "ws-9"}};
  const std::string migrated_text =
      "{\n  \"QUENLO_SYNC_APPS\": \"calendly,figma\",\n  \"QUENLO_WORKSPACE_ID\": \"ws-9\"\n}\n";
  struct Case {
    std::string name;
    std::optional<std::string> json_before, env_before;
    SyncPrefs expected;
    std::optional<std::string> json_after, env_after;  // nullopt: file absent
  };
  // The JSON file decides first. An object wins even when empty. Text that is broken, nested too
  // deeply or not UTF-8 yields no settings and leaves both files alone, so nothing that might be
  // repaired by hand is overwritten. A missing file, or valid JSON that is no object, lets the
  // older file in, and that one is removed only if it gave at least one setting.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
      {"empty object wins over legacy", "{}", legacy, {}, "{}", legacy},
      {"invalid json keeps both", "{oops", legacy, {}, "{oops", legacy},
      {"too deep keeps both", "{\"A\": " + std::string(600, '[') + std::string(600, ']') + "}", legacy, {},
       "{\"A\": " + std::string(600, '[') + std::string(600, ']') + "}", legacy},
      {"not utf-8 keeps both", std::string("{\"A\": \"\xff\"}"), legacy, {}, std::string("{\"A\": \"\xff\"}"), legacy},
      {"array migrates", "[1, 2]", legacy, migrated, migrated_text, std::nullopt},
      {"string migrates", "\"text\"", legacy, migrated, migrated_text, std::nullopt},
      {"null migrates", "null", legacy, migrated, migrated_text, std::nullopt},
      {"no json migrates", std::nullopt, legacy, migrated, migrated_text, std::nullopt},
      {"comments only stay", std::nullopt, "# old\n\n   \n#X=1\n", {}, std::nullopt, "# old\n\n   \n#X=1\n"},
      {"non-utf-8 legacy stays", std::nullopt, std::string("A=\xff\n"), {}, std::nullopt, std::string("A=\xff\n")},
      {"object without legacy", "{\"A\": \"1\"}", std::nullopt, {{"A", "1"}}, "{\"A\": \"1\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both files are cleared before each row, since the row before may have left or created either
    // of them.
    fs::remove(json_, ec);
    fs::remove(env_, ec);
    if (c.json_before) write_file(json_, *c.json_before);
    if (c.env_before) write_file(env_, *c.env_before);
    // A single load does the whole migration; the files are inspected only after it.
    EXPECT_EQ(load_sync_prefs(json_, env_), c.expected) << c.name;
    if (c.json_after) {
      EXPECT_EQ(slurp(json_), *c.json_after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(json_)) << c.name;
    }
    if (c.env_after) {
      EXPECT_EQ(slurp(env_), *c.env_after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(env_)) << c.name;
    }
  }
  // Without a legacy path the older file is never looked at.
  std::error_code ec;
  fs::remove(json_, ec);
  write_file(env_, legacy);
  EXPECT_EQ(load_sync_prefs(json_), SyncPrefs{});
  EXPECT_TRUE(fs::exists(env_));
}

TEST_F(SyncPrefsTest, MigrationSaveFailureRaisesAndKeepsTheOlderFile) {
  write_file(env_, "A=1\n");
  const fs::path blocked = home_.path() / "blocker" / "sync.json";
  write_file(home_.path() / "blocker", "");
  // The save comes before the removal of the older file, so a failed save must leave the only copy
  // of the settings in place.
  EXPECT_THROW(load_sync_prefs(blocked, env_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(env_));
}

TEST_F(SyncPrefsTest, LegacyLineRules) {
  struct Case {
    std::string text;
    SyncPrefs expected;
  };
  // A line is split at its first equals sign, so "A=b=c" gives "b=c". Double quotes are stripped
  // from the ends first, then single ones: "'mixed'" inside double quotes loses both kinds, while
  // "inner" inside single quotes keeps its double ones. Only lower-case "export" followed by white
  // space is dropped. Nothing is expanded as a shell would do, and a # later in the line belongs
  // to the value.
  const std::vector<Case> cases = {
      {"export A=1\n", {{"A", "1"}}},
      {"  A  =  1  \n", {{"A", "1"}}},
      {"export   A=1", {{"A", "1"}}},
      {"exportA=1", {{"exportA", "1"}}},
      {"EXPORT A=1", {{"EXPORT A", "1"}}},
      {"A=\"two words\"", {{"A", "two words"}}},
      {"A='single'", {{"A", "single"}}},
      {"A='\"inner\"'", {{"A", "\"inner\""}}},
      {"A=\"\"\"many\"\"", {{"A", "many"}}},
      {"A=\"'mixed'\"", {{"A", "mixed"}}},
      {"A=b=c", {{"A", "b=c"}}},
      {"A=x # note", {{"A", "x # note"}}},
      {"A=it\"s", {{"A", "it\"s"}}},
      {"A=$HOME `id` $(id)", {{"A", "$HOME `id` $(id)"}}},
      {"A=\\n", {{"A", "\\n"}}},
      {"=value\n  = v\n", {}},
      {"no equals sign\n", {}},
      {"A=\n", {{"A", ""}}},
      {"A=1\nA=2\n", {{"A", "2"}}},
      {"# A=1\n  # B=2\n", {}},
      {"A=1\r\nB=2\rC=3\vD=4\fE=5\x1c" "F=6\x1dG=7\x1eH=8", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"},
                                                             {"E", "5"}, {"F", "6"}, {"G", "7"}, {"H", "8"}}},
      {"A=1\xc2\x85" "B=2\xe2\x80\xa8" "C=3\xe2\x80\xa9" "D=4", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
      {"\xc2\xa0 A=\xe2\x80\x83v\xc2\xa0", {{"A", "v"}}},  // Unicode spaces are trimmed too
      {"\tA\t=\tv\t", {{"A", "v"}}},
      {"A=1\x1f", {{"A", "1"}}},  // 0x1F is white space, not a line break
      {"K\xc3\xa9=v\xc3\xa9", {{"K\xc3\xa9", "v\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    write_file(env_, c.text);
    EXPECT_EQ(detail::parse_legacy_sync_env(env_), c.expected) << "'" << c.text << "'";
  }
  // A missing file counts as an empty one and raises nothing.
  EXPECT_EQ(detail::parse_legacy_sync_env(dir_ / "missing.env"), SyncPrefs{});
}

// A process killed (SIGKILL) at random moments while it keeps saving never
// leaves a sync.json that fails to parse or holds a mix of two saves.
TEST_F(SyncPrefsTest, KilledWriterNeverLeavesABrokenFile) {
  // The fixed seed repeats the same delays on each run; where the kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(SYNC_PREFS_WRITER, SYNC_PREFS_WRITER, json_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let it save at least once, then kill it somewhere in its loop.
    for (int i = 0; i < 2000 && !fs::exists(json_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Adds up to 19999 microseconds. From the second round on the file already exists, so the wait
    // above ends at once and the kill may come before the new writer's first save; the file of the
    // round before must then still be whole.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also catches a writer that could not be started, since the child then exits with 127 instead
    // of dying from the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own";

    const std::string text = slurp(json_);
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << "round " << round << ": " << text.substr(0, 200);
    ASSERT_TRUE(parsed.is_object());
    const SyncPrefs prefs = load_sync_prefs(json_);
    // Each save writes "N" and a padding of N copies of "x": one save, whole.
    ASSERT_TRUE(prefs.count("N") && prefs.count("PAD"));
    // The length follows from N in the same file, for example 7 for N = 50007, so a number from
    // one save with the padding of another is noticed.
    EXPECT_EQ(prefs.at("PAD"), std::string(std::stoul(prefs.at("N")) % 50000, 'x'));
    EXPECT_EQ(mode_of(json_), 0600u);
  }
  // The killed writers' temporary files go with the next save.
  save_sync_prefs(json_, SyncPrefs{{"N", "1"}, {"PAD", "x"}});
  // Looks for names that start with ".sync.json.tmp-". A killed writer cannot remove its own
  // temporary file, so the next successful save has to do it.
  for (const auto& entry : fs::directory_iterator(json_.parent_path()))
    EXPECT_NE(entry.path().filename().string().rfind("." + json_.filename().string() + ".tmp-", 0), 0u)
        << entry.path();
}

}  // namespace
}  // namespace quenlo::sync_prefs
