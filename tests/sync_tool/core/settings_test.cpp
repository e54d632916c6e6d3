/*
 * Checks how sync settings move between the process environment, the JSON settings file and the
 * configured defaults. Loading copies file entries into variables that are unset, the getters read
 * the environment, and persisting writes the current values back as a new file. The environment is
 * state shared by all of these, so the tests set or clear variables through EnvVar before the
 * calls that depend on them. An older settings file in KEY=value form is converted on loading and
 * removed on persisting.
 */
#include "sync_tool/core/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/test_util.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;

// All keys in registry order, which is also the result when a list names no known app.
const std::vector<std::string> kAll = {"calendly", "chatgpt", "chatgpt_enterprise", "figma",
                                       "imagn",    "linear",  "parsely"};

TEST(SyncSettingsTest, AppListParsing) {
  // Items are split at commas, trimmed and lower-cased; unknown and repeated ones are dropped and
  // the rest put in registry order. So "figma,calendly" turns round, and
  // "linear,\tPARSELY\n,bogus,linear" leaves linear and parsely. "calendly linear" is a single
  // unknown item, so nothing is left and all apps apply.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {std::nullopt, kAll},
      {"", kAll},
      {"chatgpt, ChatGPT ,figma,,", {"chatgpt", "figma"}},
      {"figma,calendly", {"calendly", "figma"}},
      {"calendly linear", kAll},  // a blank does not separate items
      {" , ,", kAll},
      {"notanapp", kAll},
      {"Figma Professional", kAll},  // display names are not keys
      {"FIGMA", {"figma"}},
      {"linear,\tPARSELY\n,bogus,linear", {"linear", "parsely"}},
      {"chatgpt_enterprise", {"chatgpt_enterprise"}},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_parse_sync_apps_env(raw), expected) << raw.value_or("<none>");
}

TEST(SyncSettingsTest, ConfiguredAppsReadTheEnvironmentAtEveryCall) {
  ScopedHome home;
  EXPECT_EQ(get_configured_sync_apps(), kAll);
  EnvVar apps("QUENLO_SYNC_APPS", "linear,calendly");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(get_configured_sync_apps(), (std::vector<std::string>{"calendly", "linear"}));
  ::setenv("QUENLO_SYNC_APPS", "figma", 1);
  // The variable changed without any reload in between, so a cached list would show up here.
  EXPECT_EQ(get_configured_sync_apps(), std::vector<std::string>{"figma"});
}

TEST(SyncSettingsTest, IntervalFromEnvironmentElseConfigured) {
  ScopedHome home;
  const long long configured = static_cast<long long>(config::cfg().SYNC_INTERVAL_SECONDS);
  ASSERT_GT(configured, 0);
  // Zero, negative, fractional, overflowing or otherwise unreadable values fall back to the
  // configured interval, while blanks and a plus sign are accepted. A value of 60 is returned as
  // it is, although MIN_SYNC_INTERVAL_SECONDS is 300: the minimum is not applied at this point.
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, configured}, {"", configured},     {"0", configured},     {"-5", configured},
      {"abc", configured},        {"60", 60},           {" 600 ", 600},        {"+90", 90},
      {"1.5", configured},        {"12abc", configured}, {"99999999999999999999", configured}};
  for (const auto& [raw, expected] : cases) {
    EnvVar v("QUENLO_SYNC_INTERVAL_SECONDS", raw);
    EXPECT_EQ(_current_interval_seconds(), expected) << raw.value_or("<none>");
  }
}

TEST(SyncSettingsTest, LoadFillsOnlyUnsetVariables) {
  ScopedHome home;
  fs::create_directories(SYNC_CONFIG_DIR());
  write_file(SYNC_ENV_FILE(), R"({"QUENLO_SYNC_APPS": "figma", "QUENLO_WORKSPACE_ID": "ws-file",
    "QUENLO_SYNC_APP_URL": "", "QUENLO_EXTRA_KEY": "kept", "": "no name"})");
  EnvVar apps("QUENLO_SYNC_APPS", "");  // set but empty: the caller wins
  // An absent value unsets the variable, unlike the empty string above, which leaves it set. That
  // difference decides whether the file's entry is used.
  EnvVar ws("QUENLO_WORKSPACE_ID", std::nullopt);
  EnvVar url("QUENLO_SYNC_APP_URL", std::nullopt);
  EnvVar extra("QUENLO_EXTRA_KEY", std::nullopt);
  ::testing::internal::CaptureStdout();
  _load_sync_env_into_environ();
  // The entry without a name is passed over silently.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(env_value("QUENLO_SYNC_APPS"), "");
  EXPECT_EQ(get_configured_sync_apps(), kAll);
  EXPECT_EQ(env_value("QUENLO_WORKSPACE_ID"), "ws-file");
  EXPECT_EQ(env_value("QUENLO_SYNC_APP_URL"), "");  // an empty value is set as empty
  EXPECT_EQ(env_value("QUENLO_EXTRA_KEY"), "kept");  // every entry, not only the known keys
}

TEST(SyncSettingsTest, LoadMigratesTheLegacyFileAndWarnsOnARefusedName) {
  ScopedHome home;
  fs::create_directories(SYNC_CONFIG_DIR());
  write_file(LEGACY_SYNC_ENV_FILE(), "QUENLO_WORKSPACE_ID=ws-legacy\n");
  EnvVar ws("QUENLO_WORKSPACE_ID", std::nullopt);
  _load_sync_env_into_environ();
  EXPECT_EQ(env_value("QUENLO_WORKSPACE_ID"), "ws-legacy");
  // The old file must be gone once its entries are in the JSON file, so there is only one source
  // left to read.
  EXPECT_FALSE(fs::exists(LEGACY_SYNC_ENV_FILE()));
  EXPECT_TRUE(fs::exists(SYNC_ENV_FILE()));

  // "A=B" cannot be a variable name: a warning, the entries before it stay set.
  write_file(SYNC_ENV_FILE(), R"({"A=B": "x", "QUENLO_AAA_FIRST": "1", "ZZZ_AFTER": "2"})");
  // Parsed keys are visited in sorted order, and "A=B" sorts before both of these names. The
  // system refuses a variable name that contains an equals sign, so loading stops at the first
  // entry.
  EnvVar first("QUENLO_AAA_FIRST", std::nullopt);
  EnvVar after("ZZZ_AFTER", std::nullopt);
  ::testing::internal::CaptureStdout();
  _load_sync_env_into_environ();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the beginning is compared; the cause that follows is left open.
  EXPECT_EQ(out.rfind("WARNING: Could not load sync settings file: ", 0), 0u) << out;
  EXPECT_EQ(env_value("ZZZ_AFTER"), std::nullopt);  // sorted after the failing one
}

// Parsing throws on malformed text, so a damaged settings file fails the test that reads it.
nlohmann::json stored() { return nlohmann::json::parse(slurp(SYNC_ENV_FILE())); }

TEST(SyncSettingsTest, PersistWritesExactlyTheCurrentKeys) {
  ScopedHome home;
  // Unset at first, so the Figma id has to be missing from the stored object rather than stored as
  // empty.
  EnvVar figma(std::string(exporters::FIGMA_TEAM_ID_ENV_KEY), std::nullopt);
  fs::create_directories(SYNC_CONFIG_DIR());
  write_file(SYNC_ENV_FILE(), R"({"OLD_KEY": "dropped"})");
  write_file(LEGACY_SYNC_ENV_FILE(), "X=1\n");
  _persist_sync_env("ws-1", "https://app.quenlo.com");
  // Comparing the whole object also proves that OLD_KEY is gone: persisting replaces the file and
  // does not merge into it.
  EXPECT_EQ(stored(), (nlohmann::json{{"QUENLO_WORKSPACE_ID", "ws-1"},
                                      {"QUENLO_SYNC_APP_URL", "https://app.quenlo.com"},
                                      {"QUENLO_SYNC_INTERVAL_SECONDS", std::to_string(_current_interval_seconds())},
                                      {"QUENLO_SYNC_APPS", "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely"}}));
  EXPECT_FALSE(fs::exists(LEGACY_SYNC_ENV_FILE()));
  EXPECT_EQ(mode_of(SYNC_ENV_FILE()), 0600u);
  EXPECT_EQ(mode_of(SYNC_CONFIG_DIR()), 0700u);

  // Given apps and interval (0 included) are stored as given; a padded Figma id trimmed.
  ::setenv(std::string(exporters::FIGMA_TEAM_ID_ENV_KEY).c_str(), "  12345 ", 1);
  _persist_sync_env("ws-2", "http://localhost:8000", std::vector<std::string>{"linear", "figma"}, 0);
  const auto j = stored();
  // The four basic keys plus the Figma id, which is now set.
  EXPECT_EQ(j.size(), 5u);
  // A list passed in keeps the caller's order; registry order would put figma first.
  EXPECT_EQ(j["QUENLO_SYNC_APPS"], "linear,figma");
  EXPECT_EQ(j["QUENLO_SYNC_INTERVAL_SECONDS"], "0");
  EXPECT_EQ(j[std::string(exporters::FIGMA_TEAM_ID_ENV_KEY)], "12345");
  // An empty app list means the configured one.
  EnvVar apps("QUENLO_SYNC_APPS", "imagn");
  _persist_sync_env("ws-3", "x", std::vector<std::string>{});
  EXPECT_EQ(stored()["QUENLO_SYNC_APPS"], "imagn");
}

TEST(SyncSettingsTest, SetConfiguredAppsSelectsExactKeysInRegistryOrder) {
  ScopedHome home;
  EnvVar apps("QUENLO_SYNC_APPS", "calendly");
  EnvVar ws("QUENLO_WORKSPACE_ID", "  ws-9 ");
  EnvVar url("QUENLO_SYNC_APP_URL", std::nullopt);
  // Keys must match exactly here, unlike in the environment variable, where "FIGMA" is accepted.
  // Each of these lists therefore comes out empty.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"Figma"}, std::vector<std::string>{},
                                              std::vector<std::string>{" linear", "Figma Professional"}}) {
    try {
      _set_configured_sync_apps(bad);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "At least one sync app must be configured.");
    }
    // The refusal comes before any change, so neither the variable nor the file may be touched.
    EXPECT_EQ(env_value("QUENLO_SYNC_APPS"), "calendly");
    EXPECT_FALSE(fs::exists(SYNC_ENV_FILE()));
  }
  // The repeated and the unknown name are dropped without an error because valid keys remain. The
  // result is in registry order and goes to both the environment and the file.
  _set_configured_sync_apps({"linear", "calendly", "linear", "bogus"});
  EXPECT_EQ(env_value("QUENLO_SYNC_APPS"), "calendly,linear");
  const auto j = stored();
  EXPECT_EQ(j["QUENLO_SYNC_APPS"], "calendly,linear");
  // The blanks around the variable's value are trimmed before it is stored.
  EXPECT_EQ(j["QUENLO_WORKSPACE_ID"], "ws-9");
  EXPECT_EQ(j["QUENLO_SYNC_APP_URL"], "https://app.quenlo.com");
}

TEST(SyncSettingsTest, CurrentStateTakesTheWorkspaceFromConfigWhenTheEnvironmentHasNone) {
  ScopedHome home;
  EnvVar ws("QUENLO_WORKSPACE_ID", std::nullopt);
  config::cfg().WORKSPACE_ID = "ws-config";
  EnvVar url("QUENLO_SYNC_APP_URL", "http://127.0.0.1:8123");
  // No app list is given, so only the interval is set by the caller; workspace and address are
  // looked up.
  _persist_current_sync_state(std::nullopt, 900);
  const auto j = stored();
  EXPECT_EQ(j["QUENLO_WORKSPACE_ID"], "ws-config");
  EXPECT_EQ(j["QUENLO_SYNC_APP_URL"], "http://127.0.0.1:8123");
  EXPECT_EQ(j["QUENLO_SYNC_INTERVAL_SECONDS"], "900");
}

TEST(SyncSettingsTest, NormalizeAppUrl) {
  ScopedHome home;
  EnvVar url("QUENLO_SYNC_APP_URL", std::nullopt);
  // With the variable unset, an empty address becomes the default one, while a given address is
  // returned unchanged.
  EXPECT_EQ(_normalize_app_url(""), "https://app.quenlo.com");
  EXPECT_EQ(_normalize_app_url("http://localhost:8000"), "http://localhost:8000");
}

}  // namespace
}  // namespace quenlo::sync_tool
