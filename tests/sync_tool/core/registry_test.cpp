/*
 * Pins down the fixed facts of the sync tool: the table of apps, the paths below the home folder,
 * the names of settings, the launch agent text and the way an interval is shown. Most expected
 * values are written out literally, so a change to a key, a file name or the template fails here.
 * One table of expected apps checks the registry and the lookups in both directions, from key to
 * display name and back.
 */
#include "sync_tool/core/registry.h"

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace quenlo::sync_tool {
namespace {

using quenlo::testing::ScopedHome;

TEST(SyncRegistryTest, SevenAppsInRegistryOrderWithTheirDisplayNames) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"calendly", "Calendly"}, {"chatgpt", "ChatGPT"}, {"chatgpt_enterprise", "ChatGPT Enterprise"},
      {"figma", "Figma Professional"}, {"imagn", "Imagn"}, {"linear", "Linear"}, {"parsely", "Parse.ly"}};
  ASSERT_EQ(SYNC_APP_REGISTRY().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // A reference, because find_sync_app must return a pointer to this very element; the address
    // of a copy would differ.
    const SyncApp& app = SYNC_APP_REGISTRY()[i];
    EXPECT_EQ(app.key, expected[i].first);
    EXPECT_EQ(app.display_name, expected[i].second);
    EXPECT_TRUE(app.export_users && app.cleanup_old_csvs) << app.key;
    EXPECT_EQ(registry_keys()[i], expected[i].first);
    EXPECT_EQ(find_sync_app(expected[i].first), &app);
    EXPECT_EQ(display_name(expected[i].first), expected[i].second);
    EXPECT_EQ(key_for_display_name(expected[i].second), expected[i].first);
  }
  // Keys match exactly: no case folding, no display names.
  for (const char* not_key : {"Figma", "FIGMA", " figma", "Figma Professional", "chatgpt-enterprise", ""}) {
    EXPECT_EQ(find_sync_app(not_key), nullptr) << not_key;
    // An unknown key is returned unchanged as its own display name, so a caller gets text in
    // either case.
    EXPECT_EQ(display_name(not_key), not_key);
  }
  // The way back needs the full display name: "Figma" is only part of "Figma Professional", and
  // "parsely" is a key.
  EXPECT_EQ(key_for_display_name("Figma"), std::nullopt);
  EXPECT_EQ(key_for_display_name("parsely"), std::nullopt);
}

TEST(SyncRegistryTest, PathsAndFixedValues) {
  ScopedHome home;
  const auto q = home.path() / ".quenlo";
  EXPECT_EQ(SYNC_LOG_PATH(), q / "logs" / "data-sync.log");
  EXPECT_EQ(AUDIT_LOG_PATH(), q / "logs" / "data-sync-audit.jsonl");
  EXPECT_EQ(DAEMON_LOG_PATH(), q / "logs" / "data-sync-daemon.log");
  EXPECT_EQ(PID_FILE_PATH(), q / "data-sync-daemon.pid");
  EXPECT_EQ(SYNC_LOCK_PATH(), q / "data-sync.lock");
  EXPECT_EQ(SYNC_CONFIG_DIR(), q / "sync");
  EXPECT_EQ(SYNC_ENV_FILE(), q / "sync" / "sync.json");
  EXPECT_EQ(LEGACY_SYNC_ENV_FILE(), q / "sync" / "sync.env");
  EXPECT_FALSE(std::filesystem::exists(q));  // naming paths creates nothing
  EXPECT_EQ(LAUNCHD_LABEL, "com.quenlo.data-sync");
  EXPECT_EQ(LAUNCHD_MAX_CHECK_INTERVAL_SECONDS, 14400);
  EXPECT_EQ(SYNC_APPS_ENV_KEY, "QUENLO_SYNC_APPS");
  EXPECT_EQ(SYNC_INTERVAL_ENV_KEY, "QUENLO_SYNC_INTERVAL_SECONDS");
  EXPECT_EQ(MIN_SYNC_INTERVAL_SECONDS, 300);
}

// A newline closes a line instead of opening another, so "a\nb\n" gives two items. The text must
// end with a newline, because the next position is taken from the newline found; the caller
// asserts that first.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(SyncRegistryTest, LaunchAgentTemplateIsFilledByNameInOnePass) {
  const std::string plist =
      fill_launchd_plist("com.quenlo.data-sync", "exec &apos;/opt/q/quenlo-sync&apos; run --if-needed", 3600,
                         "/Users/a/{label}/out.log", "/Users/a/{stderr_log}.log");
  ASSERT_EQ(plist.back(), '\n');
  const auto lines = lines_of(plist);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(lines[1].rfind(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ")", 0), 0u);
  EXPECT_NE(lines[1].find("/DTDs/PropertyList-1.0.dtd\">"), std::string::npos);
  EXPECT_EQ(lines[5], "  <string>com.quenlo.data-sync</string>");
  EXPECT_EQ(lines[8], "    <string>/bin/zsh</string>");
  EXPECT_EQ(lines[9], "    <string>-lc</string>");
  // The command is passed in already escaped for XML and is copied as it is; escaping it again
  // would turn &apos; into &amp;apos;.
  EXPECT_EQ(lines[10], "    <string>exec &apos;/opt/q/quenlo-sync&apos; run --if-needed</string>");
  EXPECT_EQ(lines[12], "  <key>StartInterval</key>");
  EXPECT_EQ(lines[13], "  <integer>3600</integer>");
  EXPECT_EQ(lines[14], "  <key>RunAtLoad</key>");
  EXPECT_EQ(lines[15], "  <true/>");
  // Placeholder text inside a value is not expanded again.
  EXPECT_EQ(lines[17], "  <string>/Users/a/{label}/out.log</string>");
  // Replacing one placeholder after another over the whole text could fill in the {label} or
  // {stderr_log} that came with a path.
  EXPECT_EQ(lines[19], "  <string>/Users/a/{stderr_log}.log</string>");
  EXPECT_EQ(lines[20], "</dict>");
  EXPECT_EQ(lines[21], "</plist>");
  // The template's only braces are its five placeholders.
  std::string t(LAUNCHD_PLIST_TEMPLATE);
  // One pair for each argument of fill_launchd_plist. Any other brace would have to be told apart
  // from a placeholder.
  EXPECT_EQ(std::count(t.begin(), t.end(), '{'), 5);
  EXPECT_EQ(std::count(t.begin(), t.end(), '}'), 5);
}

TEST(SyncRegistryTest, FormatInterval) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {3600, "3600s (1h)"}, {5400, "5400s (1h)"},  {14400, "14400s (4h)"}, {3599, "3599s (59m)"},
      {300, "300s (5m)"},   {59, "59s (0m)"},      {45, "45s (0m)"},       {0, "0s (0m)"},
      {-5, "-5s (-1m)"},    {-60, "-60s (-1m)"},   {-61, "-61s (-2m)"},    {-3600, "-3600s (-60m)"},
      {7199, "7199s (1h)"}, {86400, "86400s (24h)"}};
  // From 3600 seconds up the unit is hours, below that minutes, both rounded down: 5400 gives 1h
  // and 3599 gives 59m. Negative values round down too, so -61 gives -2m where plain integer
  // division would give -1, and -3600 stays in minutes.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_format_interval(seconds), text) << seconds;
}

}  // namespace
}  // namespace quenlo::sync_tool
