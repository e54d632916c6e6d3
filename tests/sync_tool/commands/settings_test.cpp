// The settings operations (interval, apps add/remove), the typed app
// selection and the Figma team id rule, in-process on a temporary HOME.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/errors.h"
#include "support/fixture_server.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"
#include "sync_tool/commands/commands_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;
using namespace quenlo::sync_tool;
using Keys = std::vector<std::string>;

// GoogleTest builds a fresh fixture for each test, so home_ is new each time and no settings file
// carries over from one test to the next.
class SettingsCommands : public ::testing::Test {
 protected:
  // Parsing throws when the file is missing or is not JSON, so a test that may see no file asks
  // stored_exists() first.
  json stored() const { return json::parse(slurp(SYNC_ENV_FILE())); }
  bool stored_exists() const { return fs::exists(SYNC_ENV_FILE()); }
  TempHome home_;
};

TEST_F(SettingsCommands, IntervalStoresAtTheMinimumAndRefusesBelowIt) {
  _set_sync_interval_seconds(300);
  EXPECT_EQ(env_value("QUENLO_SYNC_INTERVAL_SECONDS"), "300");
  EXPECT_EQ(quenlo::config::cfg().SYNC_INTERVAL_SECONDS, 300);
  // The whole object is compared, so an extra key fails too. Changing the interval alone writes
  // out the app list, URL and workspace id as well, with the unset workspace id as an empty
  // string.
  EXPECT_EQ(stored(), json({{"QUENLO_SYNC_APPS", "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely"},
                            {"QUENLO_SYNC_APP_URL", "https://app.quenlo.com"},
                            {"QUENLO_SYNC_INTERVAL_SECONDS", "300"},
                            {"QUENLO_WORKSPACE_ID", ""}}));
  // The raw text is kept, not the parsed JSON, so the later comparison also notices a change in
  // formatting or key order.
  const std::string before = slurp(SYNC_ENV_FILE());
  try {
    _set_sync_interval_seconds(299);
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below cannot swallow it.
    FAIL() << "no error";
  } catch (const quenlo::ValueError& e) {
    EXPECT_STREQ(e.what(), "Interval must be >= 300 seconds.");
  }
  EXPECT_EQ(env_value("QUENLO_SYNC_INTERVAL_SECONDS"), "300");
  EXPECT_EQ(quenlo::config::cfg().SYNC_INTERVAL_SECONDS, 300);
  EXPECT_EQ(slurp(SYNC_ENV_FILE()), before);
}

TEST_F(SettingsCommands, AppsAddAndRemoveKeepRegistryOrderAndRefuseAnEmptyList) {
  struct Case {
    std::optional<std::string> configured;  // QUENLO_SYNC_APPS before
    bool add;
    std::string key;
    std::optional<Keys> result;          // nullopt: a ValueError
    std::string error;                   // its text
    std::optional<std::string> stored;   // QUENLO_SYNC_APPS in the file afterwards; nullopt: no file written
  };
  // Unset means all seven apps, so removing calendly leaves six. Adding ignores letter case but
  // does not trim: " figma" is refused and quoted as typed. Removing a key that is not configured
  // returns the list unchanged and writes nothing, even for the unknown "billing".
  const std::vector<Case> cases = {
      {std::nullopt, false, "calendly", Keys{"chatgpt", "chatgpt_enterprise", "figma", "imagn", "linear", "parsely"},
       "", "chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely"},
      {"linear", true, "Calendly", Keys{"calendly", "linear"}, "", "calendly,linear"},
      {"linear", true, "CALENDLY", Keys{"calendly", "linear"}, "", "calendly,linear"},
      {"linear", true, "linear", Keys{"linear"}, "", "linear"},  // already there: rewritten anyway
      {"linear", false, "linear", std::nullopt, "At least one sync app must be configured.", std::nullopt},
      {"linear", false, "billing", Keys{"linear"}, "", std::nullopt},
      {"linear", false, "calendly", Keys{"linear"}, "", std::nullopt},
      {"linear", true, " figma", std::nullopt, "Unknown app ' figma'", std::nullopt},
      {"linear", true, "Billing", std::nullopt, "Unknown app 'Billing'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.add ? "add " : "remove ") + c.key + " to " + c.configured.value_or("(unset)"));
    // A file left by the previous case would hide that this one wrote nothing.
    fs::remove(SYNC_ENV_FILE());
    ScopedEnv env({{"QUENLO_SYNC_APPS", c.configured}});
    std::optional<Keys> got;
    // This stays empty when nothing is thrown, so comparing it with an empty expected text also
    // checks that the call succeeded.
    std::string error;
    try {
      got = c.add ? _add_sync_app(c.key) : _remove_sync_app(c.key);
    } catch (const quenlo::ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(error, c.error);
    if (c.stored) {
      // This has to stop the test, because stored() on the next line would throw on a missing
      // file.
      ASSERT_TRUE(stored_exists());
      EXPECT_EQ(stored()["QUENLO_SYNC_APPS"], *c.stored);
      EXPECT_EQ(env_value("QUENLO_SYNC_APPS"), c.stored);
    } else {
      EXPECT_FALSE(stored_exists());
      // Without a write the process environment must still hold the value from before the call,
      // including after a refused change.
      EXPECT_EQ(env_value("QUENLO_SYNC_APPS"), c.configured);
    }
  }
}

TEST_F(SettingsCommands, AChangeWithAnInvalidStoredTargetChangesTheProcessButNotTheFile) {
  // 600 is a valid interval, so the ValueError can only come from the host of the stored URL. The
  // environment already holds 600 by then, which shows it is set before the target is checked.
  ScopedEnv env({{"QUENLO_SYNC_APP_URL", "https://evil.example.com"}});
  EXPECT_THROW(_set_sync_interval_seconds(600), quenlo::ValueError);
  EXPECT_EQ(env_value("QUENLO_SYNC_INTERVAL_SECONDS"), "600");
  EXPECT_FALSE(stored_exists());
}

TEST(SetupAppSelection, TypedSelectionTable) {
  const Keys all = registry_keys();
  // A nullopt means the input is refused, while an empty list means nothing was selected.
  // "Calendly,,  LINEAR" splits at commas and blanks into two words, which come back lower-cased
  // in registry order. "ChatGPT Enterprise" splits as well and is refused because "enterprise" is
  // no key. "all" counts only when it stands alone.
  const std::vector<std::pair<std::string, std::optional<Keys>>> cases = {
      {"ALL", all},
      {"All", all},
      {"  all  ", all},
      {"all, linear", std::nullopt},
      {"all linear", std::nullopt},
      {"linear calendly", Keys{"calendly", "linear"}},
      {"calendly,linear", Keys{"calendly", "linear"}},
      {"Calendly,,  LINEAR", Keys{"calendly", "linear"}},
      {"linear linear", Keys{"linear"}},
      {"Parse.ly", Keys{"parsely"}},
      {"PARSE.LY", Keys{"parsely"}},
      {"parsely calendly", Keys{"calendly", "parsely"}},
      {"chatgpt_enterprise", Keys{"chatgpt_enterprise"}},
      {"ChatGPT Enterprise", std::nullopt},
      {"figma professional", std::nullopt},
      {"figma", Keys{"figma"}},
      {"\tImagn\n", Keys{"imagn"}},
      {"", Keys{}},
      {"   ", Keys{}},
      {", ,", Keys{}},
      {"calendly, billing", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE("input '" + input + "'");
    EXPECT_EQ(_parse_setup_app_selection(input), want);
  }
}

TEST(SetupFigmaTeamId, DigitsOnly) {
  for (const char* ok : {"12345", "0", "007"}) EXPECT_TRUE(is_figma_team_id(ok)) << ok;
  // Digits of other scripts and superscripts would reach the team URL as they are.
  for (const char* bad : {"", "abc", "12a", "12-34", "12 34", "+12", "\xd9\xa3", "\xc2\xb2", "1.5"})
    EXPECT_FALSE(is_figma_team_id(bad)) << bad;
}

}  // namespace
