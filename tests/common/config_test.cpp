/*
 * Checks how settings are put together from defaults, an env file and the environment, and how
 * private files, connection records and commands are handled. Tests that touch the disk first take
 * a ScopedHome, so the configured paths fall inside a scratch folder. A change to the environment
 * or the env file counts only after init_config(), hence the repeated pattern of setting a
 * variable, initialising again and reading cfg(). The file tests compare modes and folder
 * contents, and some fork children to play dead, living or competing writers.
 */
#include "common/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "test_util.h"

namespace quenlo::config {
namespace {

using namespace quenlo::testing;

TEST(ConfigTest, PathsAndDefaultsComeFromHome) {
  ScopedHome home;
  const Config& c = cfg();
  const auto q = home.path() / ".quenlo";
  EXPECT_EQ(c.QUENLO_HOME_DIR, q);
  EXPECT_EQ(c.LOGS_DIR, q / "logs");
  EXPECT_EQ(c.CONNECTIONS_FILE, q / "connections.json");
  // Only the parent folder is pinned here, so the folder's own name may change without breaking
  // the test.
  EXPECT_EQ(c.ARTIFACTS_DIR.parent_path(), q);
  EXPECT_EQ(c.BROWSER_PROFILE_DIR.parent_path(), q);
  EXPECT_EQ(c.DATA_SYNC_DIR.parent_path(), q);
  EXPECT_EQ(c.AGENT_ENV_FILE, q / "agent.env");
  EXPECT_EQ(c.WORKSPACE_ID, "");
  EXPECT_EQ(c.API_KEY, "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c.API_URL.rfind("https://", 0), 0u);
  EXPECT_FALSE(c.MACHINE_ID.empty());
  EXPECT_EQ(c.POLL_INTERVAL_SECONDS, 30);
  EXPECT_EQ(c.POLL_MAX_IDLE_SECONDS, 300);
  EXPECT_EQ(c.POLL_MAX_ERROR_SECONDS, 600);
  EXPECT_EQ(c.HEARTBEAT_INTERVAL_SECONDS, 30);
  EXPECT_EQ(c.SYNC_INTERVAL_SECONDS, 4 * 3600);
  EXPECT_EQ(c.SYNC_RETRY_INTERVAL_SECONDS, 15 * 60);
  EXPECT_TRUE(c.INTEGRATION_LOGIN_URLS.count("calendly"));
  EXPECT_TRUE(c.INTEGRATION_LOGIN_URLS.count("openai"));
  EXPECT_FALSE(c.BROWSER_HEADLESS);
  // Nothing is created by reading the configuration.
  EXPECT_FALSE(fs::exists(q));

  // The variable names the data folder itself, not the home above it: logs go to elsewhere/logs,
  // with no .quenlo in between.
  EnvVar over("QUENLO_HOME", (home.path() / "elsewhere").string());
  init_config();
  EXPECT_EQ(cfg().QUENLO_HOME_DIR, home.path() / "elsewhere");
  EXPECT_EQ(cfg().LOGS_DIR, home.path() / "elsewhere" / "logs");
}

TEST(ConfigTest, AgentEnvFillsWhatTheEnvironmentLeavesUnset) {
  ScopedHome home;
  // Creates the settings folder, which must exist before the env file can be written into it.
  ensure_dirs();
  // The lines cover the accepted forms: a comment, both kinds of quotes, a leading "export" and
  // spaces around the name and value. The line without "=" must be skipped and must not stop the
  // ones after it.
  write_file(cfg().AGENT_ENV_FILE,
             "# agent settings\n"
             "QUENLO_API_URL=\"http://127.0.0.1:9\"\n"
             "export QUENLO_API_KEY='file-key'\n"
             "  QUENLO_WORKSPACE_ID = ws-file  \n"
             "QUENLO_POLL_INTERVAL_SECONDS=5\n"
             "QUENLO_LOGIN_URL_CALENDLY=http://127.0.0.1:1/login\n"
             "QUENLO_LOGIN_URL_NEWAPP=http://127.0.0.1:2/signin\n"
             "not a setting\n"
             "QUENLO_BROWSER_HEADLESS=yes\n",
             0600);
  // Set in the file too, as ws-file. The environment wins, so the file only fills gaps.
  EnvVar ws("QUENLO_WORKSPACE_ID", "ws-env");
  EnvVar login("QUENLO_LOGIN_URL_OPENAI", "http://127.0.0.1:3/auth/login");
  init_config();
  const Config& c = cfg();
  EXPECT_EQ(c.API_URL, "http://127.0.0.1:9");
  EXPECT_EQ(c.API_KEY, "file-key");
  EXPECT_EQ(c.WORKSPACE_ID, "ws-env");
  EXPECT_EQ(c.POLL_INTERVAL_SECONDS, 5);
  EXPECT_EQ(c.INTEGRATION_LOGIN_URLS.at("calendly"), "http://127.0.0.1:1/login");
  // The text after QUENLO_LOGIN_URL_ becomes the key in lower case, NEWAPP giving newapp, so a
  // setting can add an entry as well as replace one.
  EXPECT_EQ(c.INTEGRATION_LOGIN_URLS.at("newapp"), "http://127.0.0.1:2/signin");
  EXPECT_EQ(c.INTEGRATION_LOGIN_URLS.at("openai"), "http://127.0.0.1:3/auth/login");
  EXPECT_TRUE(c.BROWSER_HEADLESS);
}

TEST(ConfigTest, AgentEnvByteOrderMarkIsSkipped) {
  ScopedHome home;
  ensure_dirs();
  // If the mark were kept, the first name would begin with three extra bytes and the workspace id
  // would be lost. The last hex escape ends at Q only because Q is no hex digit; a name starting
  // with A to F would need the literal split.
  write_file(cfg().AGENT_ENV_FILE, "\xEF\xBB\xBFQUENLO_WORKSPACE_ID=ws-bom\nQUENLO_API_KEY=k\n", 0600);
  init_config();
  EXPECT_EQ(cfg().WORKSPACE_ID, "ws-bom");
  EXPECT_EQ(cfg().API_KEY, "k");
}

TEST(ConfigTest, HeadlessFlagValues) {
  ScopedHome home;
  // Spaces and case are ignored, and 1, true and yes turn the flag on. Anything else tried here,
  // "on" included, leaves it off without an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"true", true}, {"TRUE", true}, {"yes", true}, {" Yes ", true},
      {"0", false}, {"false", false}, {"no", false}, {"", false}, {"on", false},
  };
  for (const auto& [value, expected] : cases) {
    EnvVar v("QUENLO_BROWSER_HEADLESS", value);
    init_config();
    EXPECT_EQ(cfg().BROWSER_HEADLESS, expected) << "'" << value << "'";
  }
}

TEST(ConfigTest, MalformedNumbersRaiseValueErrorsNamingTheKey) {
  ScopedHome home;
  // Covers text that is no number, trailing characters, zero in several spellings, values that are
  // not finite, overflow (1e999), a port above 65535 and a fractional port. "-0" belongs here
  // because it equals zero, so testing for a minus sign or a value below zero is not enough by
  // itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUENLO_POLL_INTERVAL_SECONDS", "abc"},
      {"QUENLO_POLL_MAX_IDLE_SECONDS", "10s"},
      {"QUENLO_POLL_MAX_ERROR_SECONDS", "-1"},
      {"QUENLO_POLL_INTERVAL_SECONDS", "0"},
      {"QUENLO_POLL_MAX_IDLE_SECONDS", "0.0"},
      {"QUENLO_POLL_MAX_ERROR_SECONDS", "-0"},
      {"QUENLO_HEARTBEAT_INTERVAL_SECONDS", "nan"},
      {"QUENLO_SYNC_INTERVAL_SECONDS", "1e999"},
      {"QUENLO_SYNC_RETRY_INTERVAL_SECONDS", "1 2"},
      {"QUENLO_API_TIMEOUT_SECONDS", "inf"},
      {"QUENLO_NETWORK_PROBE_PORT", "70000"},
      {"QUENLO_NETWORK_PROBE_PORT", "44.3"},
  };
  for (const auto& [key, value] : cases) {
    // Lives for one round only. A bad value left behind would make the valid init_config() after
    // the loop throw.
    EnvVar v(key, value);
    try {
      init_config();
      ADD_FAILURE() << key << "=" << value << " was accepted";
    } catch (const ValueError& e) {
      // The message must carry the variable's name, so that the user can tell which setting to
      // correct.
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // Well-formed values, fractions included, are taken as they are.
  EnvVar ok("QUENLO_HEARTBEAT_INTERVAL_SECONDS", " 0.5 ");
  EnvVar port("QUENLO_NETWORK_PROBE_PORT", "8443");
  init_config();
  // An exact comparison works because 0.5 has an exact binary form. The spaces around the value
  // are dropped.
  EXPECT_EQ(cfg().HEARTBEAT_INTERVAL_SECONDS, 0.5);
  EXPECT_EQ(cfg().NETWORK_PROBE_PORT, 8443);
}

// A non-positive interval from the environment must not reach the
// configuration: the daemon would loop without pause.
TEST(ConfigTest, NonPositiveSyncIntervalsFallBackToTheDefaults) {
  ScopedHome home;
  // Copied as plain numbers before the environment changes, so the test follows the defaults if
  // they are ever altered.
  const double sync_default = cfg().SYNC_INTERVAL_SECONDS;
  const double retry_default = cfg().SYNC_RETRY_INTERVAL_SECONDS;
  ASSERT_GT(sync_default, 0);
  ASSERT_GT(retry_default, 0);
  // Unlike the poll settings, where zero or a negative value is an error, these two quietly return
  // to their defaults.
  for (const char* bad : {"0", "-5", "-0.5", "0.0"}) {
    EnvVar a("QUENLO_SYNC_INTERVAL_SECONDS", bad);
    EnvVar b("QUENLO_SYNC_RETRY_INTERVAL_SECONDS", bad);
    init_config();
    EXPECT_EQ(cfg().SYNC_INTERVAL_SECONDS, sync_default) << bad;
    EXPECT_EQ(cfg().SYNC_RETRY_INTERVAL_SECONDS, retry_default) << bad;
  }
  // Positive values must still get through, which rules out a fallback that ignores the variables
  // altogether.
  EnvVar a("QUENLO_SYNC_INTERVAL_SECONDS", "120");
  EnvVar b("QUENLO_SYNC_RETRY_INTERVAL_SECONDS", "30");
  init_config();
  EXPECT_EQ(cfg().SYNC_INTERVAL_SECONDS, 120);
  EXPECT_EQ(cfg().SYNC_RETRY_INTERVAL_SECONDS, 30);
}

TEST(ConfigTest, BrowserBinariesAreFoundOnPath) {
  ScopedHome home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // Two usable browsers are present, and the check below expects chromium-browser to be taken
  // before google-chrome.
  for (const char* name : {"chromium-browser", "google-chrome", "chromedriver"})
    write_file(bin / name, "#!/bin/sh\n", 0755);
  write_file(bin / "chromium", "not executable", 0644);  // skipped
  {
    // PATH holds nothing but this folder, so a browser installed on the machine cannot be picked
    // up instead.
    EnvVar path("PATH", bin.string());
    init_config();
    EXPECT_EQ(cfg().CHROME_BINARY, (bin / "chromium-browser").string());
    EXPECT_EQ(cfg().CHROMEDRIVER_BINARY, (bin / "chromedriver").string());
  }
  // An explicit setting is taken as it is: the test creates neither path, and no search or
  // existence check may replace them.
  EnvVar chrome("QUENLO_CHROME_BINARY", "/opt/x/chrome");
  EnvVar driver("QUENLO_CHROMEDRIVER", "/opt/x/driver");
  init_config();
  EXPECT_EQ(cfg().CHROME_BINARY, "/opt/x/chrome");
  EXPECT_EQ(cfg().CHROMEDRIVER_BINARY, "/opt/x/driver");
}

TEST(PrivateFilesTest, DirectoriesAreOwnerOnlyWithMissingParents) {
  ScopedHome home;
  // Three missing levels, because the parents created on the way must get mode 0700 as well, not
  // just the last folder.
  const fs::path deep = home.path() / "a" / "b" / "c";
  ensure_private_dir(deep);
  for (const auto& p : {home.path() / "a", home.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Opens the folder to everyone (0777), so the next call has to narrow a folder that already
  // exists.
  fs::permissions(deep, fs::perms::all);
  ensure_private_dir(deep);
  EXPECT_EQ(mode_of(deep), 0700u);

  ensure_dirs();
  EXPECT_EQ(mode_of(cfg().QUENLO_HOME_DIR), 0700u);
  EXPECT_EQ(mode_of(cfg().LOGS_DIR), 0700u);

  // A plain file in the folder's place is an error; it is not removed to make room.
  write_file(home.path() / "file", "x");
  EXPECT_THROW(ensure_private_dir(home.path() / "file"), fs::filesystem_error);
}

TEST(PrivateFilesTest, WritePrivateTextReplacesAtomicallyOwnerOnly) {
  ScopedHome home;
  const fs::path dir = home.path() / "d";
  ensure_private_dir(dir);
  const fs::path f = dir / "settings.json";
  write_private_text(f, "first\n");
  EXPECT_EQ(slurp(f), "first\n");
  EXPECT_EQ(mode_of(f), 0600u);

  // A wider file is replaced by an owner-only one with exactly the new text.
  write_file(f, "old and longer content\n", 0666);
  // The length is given because a C string would end at the null byte and store only "a". The old
  // text was longer, so leftovers of it would show as well.
  write_private_text(f, std::string("a\0b", 3));
  EXPECT_EQ(slurp(f), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(f), 0600u);
  write_private_text(f, "");
  EXPECT_EQ(slurp(f), "");
  // No temporary files are left behind.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"settings.json"});

  // The parent folder is not created here. Callers have to call ensure_private_dir first.
  EXPECT_THROW(write_private_text(home.path() / "missing" / "x", "y"), fs::filesystem_error);
}

// The next write removes what killed writers left, and nothing a live writer
// (a live process, or one holding its file's lock) may still rename.
TEST(PrivateFilesTest, WriteRemovesLeftoversOfDeadWritersOnly) {
  ScopedHome home;
  const fs::path dir = home.path() / "d";
  ensure_private_dir(dir);
  // Exits at once and is reaped by the waitpid below, which gives the id of a process that is
  // gone. Unreaped, it would remain as a zombie and its id would still exist.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Sleeps until it is killed below, so its id belongs to a running process during the write.
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string d = std::to_string(dead), l = std::to_string(live);
  struct Case {
    std::string name;
    bool removed;
  };
  // A name is a leftover when it consists of a dot, the target's name, ".tmp-", a process id, a
  // dash and six characters. The "toolong" row has seven, so it stays although its process is
  // dead.
  const std::vector<Case> cases = {
      {".settings.json.tmp-" + d + "-aB3dE9", true},
      {".settings.json.tmp-" + l + "-aB3dE9", false},        // its writer lives
      {".settings.json.tmp-" + d + "-locked", false},        // its lock is held
      {".settings.json.tmp-" + std::to_string(::getpid()) + "-own000", false},
      {".settings.json.tmp-Ab12Cd", false},                  // no writer named
      {".settings.json.tmp-" + d + "-toolong", false},
      {".other.json.tmp-" + d + "-aB3dE9", false},           // another file's
  };
  for (const auto& c : cases) write_file(dir / c.name, "partial", 0600);
  // Index 2 is the row ending in "-locked". Keep the two in step when rows are added or moved.
  const int held = ::open((dir / cases[2].name).c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file, not to the process, so it also blocks a second open of the
  // same file from within this test.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The clean-up is part of this write, so the child and the lock are let go only afterwards.
  write_private_text(dir / "settings.json", "new\n");
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::close(held);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_EQ(slurp(dir / "settings.json"), "new\n");
}

TEST(PrivateFilesTest, EnsurePrivateFileNarrowsExistingFilesOnly) {
  ScopedHome home;
  const fs::path f = home.path() / "log.txt";
  write_file(f, "x", 0644);
  ensure_private_file(f);
  EXPECT_EQ(mode_of(f), 0600u);
  // A missing file is neither an error nor a reason to create one.
  ensure_private_file(home.path() / "absent");
  EXPECT_FALSE(fs::exists(home.path() / "absent"));
}

TEST(PrivateFilesTest, CreatePrivateTextHasExactlyOneWinner) {
  ScopedHome home;
  const fs::path f = home.path() / "claim";
  constexpr int kProcs = 20;
  // A starting gate: the children block reading from the pipe, and the parent writes nothing and
  // just closes its end.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child closes its own copy of the write end, since one left open would keep the others
    // from seeing end of file. It leaves by _exit and so does not run the rest of the test.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      bool won = false;
      try {
        won = create_private_text(f, std::to_string(i) + "\n");
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(won ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Exit status 0 means won, 1 lost and 2 an exception. A 2 counts on neither side, so the total
  // of losers comes out short and the test fails.
  int winners = 0, losers = 0;
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 0) ++winners;
    if (WEXITSTATUS(st) == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kProcs - 1);
  EXPECT_EQ(mode_of(f), 0600u);
  // Nothing but the claimed file remains, so the losers have cleaned up after themselves too.
  EXPECT_EQ(list_dir(home.path()), std::vector<std::string>{"claim"});
}

TEST(IntegrationKeyTest, NormalisedToCanonicalNames) {
  // Names are trimmed, put in lower case and given underscores for spaces, and the ChatGPT
  // spellings map to openai. Empty input stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"calendly", "calendly"}, {"Calendly", "calendly"}, {" CALENDLY ", "calendly"},
      {"openai", "openai"},     {"ChatGPT", "openai"},    {"chatgpt-enterprise", "openai"},
      {"Google Workspace", "google_workspace"},          {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalize_integration_key(raw), expected) << raw;
}

TEST(ConnectionsTest, SavedRecordsRoundTripAndGiveMetadata) {
  ScopedHome home;
  // A missing file means that there are no connections yet. It is no error, unlike the empty file
  // tested further down.
  EXPECT_EQ(load_connections(), nlohmann::json::array());
  EXPECT_EQ(get_connection_metadata(), nlohmann::json::object());

  // The odd records are deliberate: a numeric id, a record without an id and an entry that is no
  // object.
  const auto records = nlohmann::json::parse(R"([
    {"connection_id": "c1", "name": "Sales Calendly", "integration_key": "Calendly",
     "default_url": "http://127.0.0.1:1/admin", "extra": {"kept": true}},
    {"connection_id": 7, "name": "Team GPT", "integration_key": "openai"},
    {"name": "no id"},
    "not a record"
  ])");
  save_connections(records);
  EXPECT_EQ(mode_of(cfg().CONNECTIONS_FILE), 0600u);
  // Nothing in this test created the folder beforehand, so saving has to make it, open to the
  // owner only.
  EXPECT_EQ(mode_of(cfg().QUENLO_HOME_DIR), 0700u);
  // The file keeps the records just as given, including the ones that the metadata leaves out.
  EXPECT_EQ(load_connections(), records);

  const auto meta = get_connection_metadata();
  // The id 7 becomes the key "7", "Calendly" is normalised and a missing default_url turns into an
  // empty string. Other fields and the two entries without an id are dropped.
  EXPECT_EQ(meta, nlohmann::json::parse(R"({
    "c1": {"integration_key": "calendly", "default_url": "http://127.0.0.1:1/admin", "name": "Sales Calendly"},
    "7": {"integration_key": "openai", "default_url": "", "name": "Team GPT"}
  })"));

  EXPECT_THROW(save_connections(nlohmann::json::object()), TypeError);
}

TEST(ConnectionsTest, AFileThatCannotBeReadIsAnErrorNamingItAndStaysAsItIs) {
  ScopedHome home;
  ensure_dirs();
  const std::string path = cfg().CONNECTIONS_FILE.string();
  // 600 nested arrays are well-formed JSON, so this one must be refused for its depth.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The other inputs are broken syntax, valid JSON that is not a list, an empty file and a byte
  // that is not valid UTF-8.
  for (const std::string broken : {"{not json", "{\"a\": 1}", "", "\xff", deep.c_str()}) {
    SCOPED_TRACE(broken.substr(0, 20));
    write_file(cfg().CONNECTIONS_FILE, broken);
    try {
      load_connections();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot read the connections file " + path + ": "), std::string::npos)
          << e.what();
    }
    EXPECT_THROW(get_connection_metadata(), ValueError);
    // A failed read must leave the contents alone, so that the user can still repair them.
    EXPECT_EQ(slurp(cfg().CONNECTIONS_FILE), broken);
  }
  // A folder in its place cannot be read either.
  fs::remove(cfg().CONNECTIONS_FILE);
  fs::create_directory(cfg().CONNECTIONS_FILE);
  EXPECT_THROW(load_connections(), ValueError);
  EXPECT_TRUE(fs::is_directory(cfg().CONNECTIONS_FILE));
}

TEST(EntrypointTest, CommandIsFoundBesideTheProgramOrOnPath) {
  ScopedHome home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // A name no program of the build carries (quenlo-sync itself sits beside
  // this test program and would be found there first).
  write_file(bin / "quenlo-path-only", "#!/bin/sh\n", 0755);
  EnvVar path("PATH", bin.string());
  // The second argument, a module name, does not show up in the result, whether or not the command
  // is found.
  EXPECT_EQ(resolve_entrypoint_command("quenlo-path-only", "quenlo_local_agent.sync_tool"),
            std::vector<std::string>{(bin / "quenlo-path-only").string()});
  // An unknown command comes back as its bare name, not as an error.
  EXPECT_EQ(resolve_entrypoint_command("no-such-command", "m"), std::vector<std::string>{"no-such-command"});
  // The test program itself sits in its own folder: found there first.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // PATH holds only the bin folder, so this match can come only from the program's own folder.
  EXPECT_EQ(resolve_entrypoint_command(self.filename().string(), "m"), std::vector<std::string>{self.string()});
}

}  // namespace
}  // namespace quenlo::config
