// BrowserManager on real headless Chromium: lifecycle, profile, downloads and
// the page helpers.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "browser/browser_manager.h"
#include "common/config.h"
#include "support/fixture_server.h"

namespace quenlo::browser {
namespace {

namespace fs = std::filesystem;
using testing::BrowserTest;

// Drives a real headless Chromium through BrowserManager and checks what happens around it as well
// as what it returns: process ids, the profile's lock link, files on disk and page content. Tests
// that call initialize() themselves start from these options, while the others let driver() bring
// up the browser before they use browser(). Launches go to profile_dir(), so searching the process
// list for that path tells whether a browser is still alive. Tests that stop or kill a browser
// read its pid beforehand, because the manager gives -1 once nothing is running.
InitOptions headless() {
  InitOptions o;
  o.headless = true;
  return o;
}

class BrowserManagerTest : public BrowserTest {
 protected:
  std::string page(const std::string& name) { return server().url("/browser/" + name); }
};

TEST_F(BrowserManagerTest, NavigateAndWaitWithAndWithoutReadySelector) {
  // Called for its effect, with the result dropped: navigate_and_wait needs a running browser.
  driver();
  browser().navigate_and_wait(page("basic.html"));
  EXPECT_EQ(driver().title(), "Basic fixture");
  browser().navigate_and_wait(page("second.html"), "#second");
  EXPECT_EQ(driver().title(), "Second fixture");
  // The page itself loads and only the selector is absent, so the wait must end in TimeoutError
  // after its limit of 3 and not return as if the page were ready.
  EXPECT_THROW(browser().navigate_and_wait(page("basic.html"), "#never-there", 3), TimeoutError);
}

TEST_F(BrowserManagerTest, NavigateWaitsForALateReadySelector) {
  // The element turns up after real time has passed in the page, so this manager waits on the
  // system clock and not on the fixture's. The swap has to come before driver(), or a running
  // browser would belong to the manager being destroyed.
  browser_ = std::make_unique<BrowserManager>(system_clock());
  driver();
  browser().navigate_and_wait(page("late.html"), "#late");
  EXPECT_EQ(driver().find_element(By::ID, "late").text(), "arrived");
}

TEST_F(BrowserManagerTest, InitializeAgainGivesAUsableDriverAndShutdownIsSafeAnyTime) {
  browser().shutdown();  // never initialised
  WebDriver& first = browser().initialize("shared", profile_dir(), headless());
  const int pid = browser().chromedriver_pid();
  // Only the first argument differs from the call above. It plays no part in the choice between
  // keeping and restarting the browser, so references to the driver stay valid here.
  WebDriver& again = browser().initialize("calendly", profile_dir(), headless());
  EXPECT_EQ(&first, &again);  // same profile and mode: the running browser is kept
  EXPECT_EQ(browser().chromedriver_pid(), pid);
  again.get(page("basic.html"));
  browser().shutdown();
  browser().shutdown();
  EXPECT_EQ(browser().driver(), nullptr);
  // Signal 0 delivers nothing and only asks whether the pid exists. An exited process that nobody
  // has reaped would still answer, so shutdown() has to see chromedriver fully gone before it
  // returns.
  EXPECT_NE(::kill(pid, 0), 0);
  WebDriver& third = browser().initialize("sync", profile_dir(), headless());
  third.get(page("second.html"));
  EXPECT_EQ(third.title(), "Second fixture");
}

TEST_F(BrowserManagerTest, InitializeRecoversFromABrowserThatDied) {
  driver().get(page("basic.html"));
  // This pid is also the process group id, which is why the negated value below reaches Chrome and
  // its helpers along with chromedriver.
  const int pid = browser().chromedriver_pid();
  // The whole browser dies at once (a crash, an OOM kill): its lock stays behind.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // kill() returns before the processes have disappeared, and initialize() must meet an abandoned
  // profile, not one still held. The wait is capped at 200 x 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !testing::processes_matching(profile_dir().string()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::error_code ec;
  // is_symlink looks at the link itself, so it holds even when the target is not an existing file.
  // Without a leftover lock the recovery below would prove nothing.
  EXPECT_TRUE(fs::is_symlink(profile_dir() / "SingletonLock", ec));
  // The driver object outlives its browser, and the loss shows only when a command is sent.
  EXPECT_THROW(driver().title(), InvalidSessionError);

  WebDriver& d = browser().initialize("calendly", profile_dir(), headless());
  // The same profile and mode would keep a live browser, so a new pid shows that the dead one was
  // noticed and replaced.
  EXPECT_NE(browser().chromedriver_pid(), pid);
  d.get(page("second.html"));
  EXPECT_EQ(d.title(), "Second fixture");
}

TEST_F(BrowserManagerTest, BrowserStopsWhenItsOwnerDies) {
  const char* build = std::getenv("QUENLO_BUILD_DIR");
  ASSERT_TRUE(build) << "run through ctest";
  // The quotes keep the shell from splitting the two arguments, so neither may contain a single
  // quote.
  const std::string cmd = std::string(build) + "/bin/browser_crash_helper '" + profile_dir().string() + "' '" +
                          page("basic.html") + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  int driver_pid = -1;
  // The helper flushes the pid before it kills itself, so the number is in the pipe even though
  // the process ends abnormally.
  EXPECT_EQ(std::fscanf(p, "%d", &driver_pid), 1);
  ::pclose(p);  // the helper has killed itself with its browser still open
  // Guards the kill further down: a pid of 0 would signal the test's own process group, and the -1
  // left by a failed read would turn into process 1.
  ASSERT_GT(driver_pid, 0);
  bool gone = false;
  // SIGKILL gives the helper no chance to run destructors, so the browser has to be stopped from
  // outside it, and that takes a moment. Both conditions must hold in the same pass, within 300 x
  // 100 ms = 30 seconds.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = testing::processes_matching(profile_dir().string()).empty() && ::kill(driver_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "chromedriver or Chrome outlived its owner";
  // Clears the whole group after a failure, so that a leftover browser does not hold the profile
  // for the steps below.
  if (!gone) ::kill(-driver_pid, SIGKILL);
  // The profile is usable again at once.
  WebDriver& d = browser().initialize("calendly", profile_dir(), headless());
  d.get(page("second.html"));
  EXPECT_EQ(d.title(), "Second fixture");
}

TEST_F(BrowserManagerTest, FailedInitializeLeavesNoProcessBehind) {
  // Covers two points of failure. Here chromedriver can start and Chrome cannot, so the error path
  // has a live process to stop; the second half moves the bad path to chromedriver itself.
  config::cfg().CHROME_BINARY = "/nonexistent/chromium";
  EXPECT_ANY_THROW(browser().initialize("test", profile_dir(), headless()));
  EXPECT_EQ(browser().chromedriver_pid(), -1);
  EXPECT_EQ(browser().driver(), nullptr);
  EXPECT_TRUE(testing::processes_matching(profile_dir().string()).empty());
  browser().shutdown();

  config::cfg().CHROME_BINARY.clear();
  config::cfg().CHROMEDRIVER_BINARY = "/nonexistent/chromedriver";
  EXPECT_ANY_THROW(browser().initialize("test", profile_dir(), headless()));
  EXPECT_EQ(browser().chromedriver_pid(), -1);
}

// chromedriver, Chrome and every helper process: the kernel's record of each
// one's environment holds no secret of ours.
TEST_F(BrowserManagerTest, BrowserProcessesGetNoSecrets) {
  browser().shutdown();  // started again below, with the secrets in our environment
  ::setenv("QUENLO_API_KEY", "sk-very-secret", 1);
  ::setenv("QUENLO_SYNC_TOKEN", "tok-secret", 1);
  ::setenv("QUENLO_KEEP_CHECK", "passes", 1);
  // A process receives its environment when it starts, so the launch must fall between the setenv
  // and unsetenv calls. Unsetting the variables afterwards does not change what the children were
  // given.
  driver().get(page("basic.html"));
  ::unsetenv("QUENLO_API_KEY");
  ::unsetenv("QUENLO_SYNC_TOKEN");
  ::unsetenv("QUENLO_KEEP_CHECK");
  const pid_t group = browser().chromedriver_pid();
  ASSERT_GT(group, 0);
  // These counts keep the test from passing emptily. The checks for secrets run only on processes
  // that were found, and kept shows that ordinary variables still get through, so the environment
  // is filtered and not just emptied.
  int checked = 0, kept = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories have all-digit names. Skipping entries such as "self" or "meminfo" also
    // keeps std::stoi from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // For a process that has just ended getpgid gives -1, which cannot equal the positive group
    // id, so the entry is skipped.
    if (::getpgid(std::stoi(name)) != group) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.empty()) continue;  // gone meanwhile
    ++checked;
    EXPECT_EQ(env.find("sk-very-secret"), std::string::npos) << name;
    EXPECT_EQ(env.find("tok-secret"), std::string::npos) << name;
    // Chrome's helpers write their titles over that record; the others keep it.
    if (env.find("QUENLO_KEEP_CHECK=passes") != std::string::npos) ++kept;
  }
  EXPECT_GE(checked, 3);  // the watch shell, chromedriver, Chrome and its helpers
  EXPECT_GE(kept, 2);     // the watch shell and chromedriver at least
}

TEST_F(BrowserManagerTest, SecondManagerOnTheSameProfileGetsOneClearError) {
  driver().get(page("basic.html"));
  BrowserManager other(clock());
  try {
    // The first argument differs from the holder's and the profile path is the same, so the
    // refusal must rest on the path.
    other.initialize("sync", profile_dir(), headless());
    FAIL() << "the second manager opened a held profile";
  } catch (const ProfileInUseError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(profile_dir().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("another quenlo command"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Chrome window"), std::string::npos) << msg;
  }
  EXPECT_EQ(other.chromedriver_pid(), -1);
  // The holder is untouched: its lock is still there and its session works.
  std::error_code ec;
  EXPECT_TRUE(fs::is_symlink(profile_dir() / "SingletonLock", ec));
  EXPECT_EQ(driver().title(), "Basic fixture");
}

TEST_F(BrowserManagerTest, ChromeRefusingTheProfileBecomesProfileInUse) {
  // A profile whose lock names another host (a profile folder shared between
  // machines): the early check leaves it to Chrome, and Chrome's refusal must
  // come out as the same clear error.
  driver().get(page("basic.html"));
  const fs::path lock = profile_dir() / "SingletonLock";
  // Read before the link is removed: the target supplies the pid for the altered lock and is
  // needed again to restore the original.
  const fs::path target = fs::read_symlink(lock);
  // Rewrite only the host part, keeping the live pid; restored below.
  const std::string t = target.string();
  // A symlink cannot be retargeted in place, so it is removed and created anew. The last hyphen is
  // the one that counts, because a host name may contain some itself: my-host-4242 becomes
  // elsewhere-4242.
  fs::remove(lock);
  fs::create_symlink("elsewhere" + t.substr(t.rfind('-')), lock);
  BrowserManager other(clock());
  try {
    other.initialize("sync", profile_dir(), headless());
    // ADD_FAILURE records the problem and carries on, where FAIL would return before the real lock
    // is put back.
    ADD_FAILURE() << "a second Chrome opened the locked profile";
  } catch (const ProfileInUseError& e) {
    EXPECT_NE(std::string(e.what()).find(profile_dir().string()), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("another quenlo command"), std::string::npos);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  EXPECT_EQ(other.chromedriver_pid(), -1);
  fs::remove(lock);
  fs::create_symlink(target, lock);
  EXPECT_EQ(driver().title(), "Basic fixture");
}

TEST_F(BrowserManagerTest, CookieSurvivesShutdownAndANewInitialize) {
  server().server().Get("/dynamic/set-cookie", [](const httplib::Request&, httplib::Response& res) {
    // Max-Age is what makes the cookie persistent, here for 86400 seconds or one day. A session
    // cookie would not have to outlive the browser.
    res.set_header("Set-Cookie", "signed_in=yes; Max-Age=86400; Path=/");
    res.set_content("<html><body>set</body></html>", "text/html");
  });
  server().server().Get("/dynamic/echo-cookie", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html><body><pre id=c>" + req.get_header_value("Cookie") + "</pre></body></html>",
                    "text/html");
  });
  browser().initialize("sync", profile_dir(), headless());
  browser().navigate_and_wait(server().url("/dynamic/set-cookie"));
  // The cookie must have reached the profile on disk by the time this returns, since the next
  // browser shares nothing else with this one.
  browser().shutdown();

  WebDriver& d = browser().initialize("calendly", profile_dir(), headless());
  browser().navigate_and_wait(server().url("/dynamic/echo-cookie"), "#c");
  EXPECT_EQ(d.find_element(By::ID, "c").text(), "signed_in=yes");
}

TEST_F(BrowserManagerTest, DownloadLandsInDownloadDir) {
  server().server().Get("/dynamic/report.csv", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
    res.set_content("email,role\nada@example.com,Admin\n", "text/csv");
  });
  testing::TempDir downloads;
  InitOptions o = headless();
  // The test does not create this subdirectory, so the download also depends on it being made
  // along the way.
  o.download_dir = downloads.path() / "exports";
  WebDriver& d = browser().initialize("sync-chatgpt", profile_dir(), o);
  browser().navigate_and_wait(page("download.html"));
  d.find_element(By::ID, "get").click();
  const fs::path file = *o.download_dir / "report.csv";
  // Chrome writes report.csv.crdownload first and renames it when done.
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "email,role");
}

TEST_F(BrowserManagerTest, SetInputValueTypesIntoTheFirstUsableField) {
  driver();
  struct Case {
    std::vector<std::string> selectors;
    bool typed;
    const char* field;  // where the text must land
  };
  // Fields that are hidden, disabled or read-only are passed over, and a malformed selector counts
  // as no match instead of ending the search. In the second row both fields are usable, so list
  // order decides and "other" gets the text.
  const Case cases[] = {
      {{"#missing", "#hidden-input", "#disabled-input", "#readonly-input", "#name", "#other"}, true, "name"},
      {{"input[placeholder='Other']", "#name"}, true, "other"},
      {{"a[[[", "#name"}, true, "name"},
      {{"#missing", "#hidden-input", "#disabled-input", "#readonly-input"}, false, nullptr},
      {{}, false, nullptr},
  };
  for (const auto& c : cases) {
    // Reloading gives each case untouched fields; otherwise text typed by an earlier case could
    // satisfy a later one.
    browser().navigate_and_wait(page("basic.html"));
    EXPECT_EQ(browser().set_input_value(c.selectors, "new text"), c.typed);
    // Looks at both fields each time, so text landing in the wrong one, or in both, is caught too.
    for (const char* id : {"name", "other"}) {
      const auto value = driver().find_element(By::ID, id).get_property("value");
      if (c.field && std::string(c.field) == id)
        EXPECT_EQ(value, "new text") << id;
      else
        EXPECT_NE(value, "new text") << id;
    }
  }
}

TEST_F(BrowserManagerTest, WaitForInteractableInContainerKeepsSelectorOrder) {
  driver();
  browser().navigate_and_wait(page("container.html"));
  WebElement row = driver().find_element(By::ID, "row");
  struct Case {
    std::vector<std::string> selectors;
    const char* text;  // nullptr: nothing within max_wait
  };
  // Selector order comes before document order: the first row yields "Third" although "Second"
  // stands earlier in the page. Document order decides only among the matches of a single
  // selector, as the "button" row shows.
  const Case cases[] = {
      {{".third", ".second"}, "Third"},
      {{".first", ".second"}, "Second"},            // hidden first one is skipped, not the outside one
      {{"button"}, "Second"},                       // first interactable in document order
      {{".off", ".missing", "button[aria-haspopup='menu']"}, "Third"},
      {{".first", ".off", ".missing"}, nullptr},
  };
  for (const auto& c : cases) {
    // The clock adds up the time slept. A hit must come on the first look with no sleep at all,
    // while a miss has to use up the full 60.
    const auto before = clock().slept();
    auto el = browser().wait_for_interactable_in_container(row, c.selectors, 60);
    if (c.text) {
      ASSERT_TRUE(el);
      EXPECT_EQ(el->text(), c.text);
      EXPECT_EQ((clock().slept() - before).count(), 0.0);
    } else {
      EXPECT_FALSE(el);
      EXPECT_GE((clock().slept() - before).count(), 60.0);
    }
  }
}

TEST_F(BrowserManagerTest, ScreenshotAndInteractionLock) {
  driver();
  browser().navigate_and_wait(page("basic.html"));
  testing::TempDir dir;
  // The "artifacts" folder is not created here, so capture_screenshot has to make missing parent
  // folders.
  const fs::path png = dir.path() / "artifacts" / "before.png";
  browser().capture_screenshot(png.string());
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(fs::file_size(png), 1000u);
  // The file must be readable and writable by its owner and nobody else (mode 0600), whatever the
  // umask. The mask drops bits outside the ordinary permissions.
  EXPECT_EQ(fs::status(png).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The double negation turns an element or null into true or false, which is what the comparisons
  // below expect.
  const std::string has_overlay = "return !!document.getElementById('quenlo-interaction-lock');";
  browser().set_interaction_lock(true);
  EXPECT_EQ(driver().execute_script(has_overlay), true);
  // The banner does not take clicks from the page under it.
  driver().find_element(By::ID, "inc").click();
  EXPECT_EQ(driver().find_element(By::ID, "count").text(), "1");
  browser().navigate_and_wait(page("second.html"));
  EXPECT_EQ(driver().execute_script(has_overlay), true);  // follows navigation while on
  browser().set_interaction_lock(false);
  EXPECT_EQ(driver().execute_script(has_overlay), false);
  browser().set_interaction_lock(true);
  browser().cleanup_stale_overlay();
  EXPECT_EQ(driver().execute_script(has_overlay), false);
  // cleanup_stale_overlay has to end the lock as well as remove the element. If the lock stayed
  // on, this navigation would bring the overlay back.
  browser().navigate_and_wait(page("basic.html"));
  EXPECT_EQ(driver().execute_script(has_overlay), false);
}

}  // namespace
}  // namespace quenlo::browser
