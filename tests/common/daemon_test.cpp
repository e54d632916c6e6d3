/*
 * Runs the daemon helpers against real processes and files in two halves: taking and giving up a
 * pid file, then launching a program in the background with its output in a log. The pid file
 * tests put a chosen text in the file, call the helper and compare the result, the printed line,
 * the remaining text and the mode. The launch tests start a small shell script that writes its own
 * state to the log, so the parent learns about the child by reading that text. A successful launch
 * is followed by a wait for the script's last line, and only then is the child reaped and the text
 * compared.
 */
#include "common/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/config.h"
#include "support/race.h"
#include "test_util.h"

namespace quenlo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;

// Computed once at start-up, so it names the test process itself. A forked child has another pid
// and must build its own text from getpid().
const std::string kSelf = std::to_string(::getpid()) + "\n";

// The text after `key` up to the end of its line ("" when absent).
std::string field(const std::string& text, const std::string& key) {
  // The first match anywhere in the text counts, not only one at the start of a line. For
  // "pid=12\nargv0=x" and the key "pid=", the match is at 0, the value starts at 4, the line break
  // is at 6, and substr(4, 2) gives "12".
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // Without a closing line break find returns npos; the count is then huge and substr cuts it to
  // the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// Accepts digits and one closing line break with no leading zero: "42\n" passes, while "\n",
// "042\n", "4 2\n" and "42" fail. This is stricter than the parsing under test, because it checks
// what acquisition writes, not what it tolerates.
bool is_pid_line(const std::string& s) {
  if (s.size() < 2 || s.back() != '\n' || s[0] == '0') return false;
  return std::all_of(s.begin(), s.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the return value and the printed text of one call together, so a test can unpack both in
// one line.
struct Captured {
  bool result;
  std::string out;
};

Captured acquire_captured(const fs::path& p) {
  ::testing::internal::CaptureStdout();
  // The call has to finish before the capture is read, since GetCapturedStdout ends the capture
  // and returns what was printed up to then. Calls expected to throw go to acquire_pid_file
  // directly, because an exception here would leave the capture open.
  bool r = acquire_pid_file(p);
  return {r, ::testing::internal::GetCapturedStdout()};
}

TEST(PidFileTest, FreshFileInMissingFolderIsCreatedOwnerOnly) {
  ScopedHome home;
  const fs::path pid = home.path() / ".quenlo" / "agent-daemon.pid";
  auto [ok, out] = acquire_captured(pid);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "");
  EXPECT_EQ(slurp(pid), kSelf);
  EXPECT_EQ(mode_of(pid), 0600u);
  EXPECT_EQ(mode_of(pid.parent_path()), 0700u);
  // A single entry proves that no temporary or lock file stays beside the pid file.
  EXPECT_EQ(list_dir(pid.parent_path()), std::vector<std::string>{"agent-daemon.pid"});
}

TEST(PidFileTest, LiveProcessHoldsTheFile) {
  ScopedHome home;
  LiveChild child;
  const std::string id = std::to_string(child.pid());
  const fs::path pid = home.path() / "data-sync-daemon.pid";
  // All four texts parse to the child's pid: white space around it, a leading plus sign and a
  // missing line break are tolerated. A parser that refused one of them would treat a running
  // daemon as gone.
  for (const std::string& content : {"  " + id + "  \n\n", id + "\n", "+" + id, "\t" + id}) {
    write_file(pid, content);
    auto [ok, out] = acquire_captured(pid);
    EXPECT_FALSE(ok) << content;
    // The message shows the parsed number, not the raw text: for "+" followed by the id, the plus
    // sign does not appear.
    EXPECT_EQ(out, "ERROR: Daemon already running (pid " + id + "). Remove " + pid.string() + " to override.\n");
    // A refused acquisition must leave the holder's file byte for byte as it was.
    EXPECT_EQ(slurp(pid), content);
  }
  // The calling process itself holds it too.
  write_file(pid, kSelf);
  auto [ok, out] = acquire_captured(pid);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "ERROR: Daemon already running (pid " + std::to_string(::getpid()) + "). Remove " + pid.string() +
                     " to override.\n");
  // The path is printed as given, relative paths included.
  quenlo::testing::ScopedCwd cwd(home.path());
  write_file(pid, id);
  auto rel = acquire_captured("data-sync-daemon.pid");
  EXPECT_FALSE(rel.result);
  EXPECT_NE(rel.out.find("Remove data-sync-daemon.pid to override."), std::string::npos);
}

TEST(PidFileTest, StaleContentIsTakenOverSilently) {
  ScopedHome home;
  const fs::path pid = home.path() / "agent-daemon.pid";
  // The four-byte entry passes its length, so the zero byte inside does not cut it short. The
  // entries "12 34", "12.5" and "0x10" guard against reading only a prefix: a parser that stopped
  // at the first odd character would take 12 or 0 for the pid.
  const std::vector<std::string> stale = {
      std::to_string(dead_pid()) + "\n",  // process gone
      "",                                 // empty
      "   \n",                            // only white space
      "abc\n",                            // letters
      "12 34\n",                          // two numbers
      std::string("\xff\xfe\x00\x01", 4),  // not text
      "0\n",                              // would probe the process group
      "-1\n",                             // would probe every process
      "-" + std::to_string(::getpid()),   // a process group id
      "99999999999999999999999\n",        // beyond any id
      "4194305\n",                        // above the kernel's largest pid
      "12.5\n", "0x10\n", "+\n",
  };
  for (const auto& content : stale) {
    // The old file is readable by everyone on purpose: taking it over must also narrow the mode
    // from 0644 to 0600, not just replace the text.
    write_file(pid, content, 0644);
    auto [ok, out] = acquire_captured(pid);
    EXPECT_TRUE(ok) << "'" << content << "'";
    EXPECT_EQ(out, "");
    EXPECT_EQ(slurp(pid), kSelf);
    EXPECT_EQ(mode_of(pid), 0600u);
  }
  // An unreadable entry (a folder in its place) counts as stale too but
  // cannot be replaced by a file: the write error reaches the caller.
  fs::remove(pid);
  // The last loop round left a regular file under this name, which is why it is removed before the
  // folder is made.
  fs::create_directory(pid);
  // The inner folder keeps the outer one non-empty, so even a plain remove could not clear the way
  // for the pid file.
  fs::create_directory(pid / "x");
  EXPECT_THROW(acquire_pid_file(pid), fs::filesystem_error);
}

TEST(PidFileTest, FolderThatCannotBeCreatedRaises) {
  ScopedHome home;
  // A regular file as a parent makes creating the folder fail for root as well, which missing
  // permissions would not do.
  write_file(home.path() / "blocker", "x");
  EXPECT_THROW(acquire_pid_file(home.path() / "blocker" / "sub" / "a.pid"), fs::filesystem_error);
}

// The caller cannot signal the process named in the file: stale.
TEST(PidFileTest, ProcessOfAnotherUserCountsAsStale) {
  if (::geteuid() != 0) {
    struct stat st;
    // The owner of /proc/1 is the owner of process 1. Where that is the current user, as can
    // happen in a container, the signal probe would succeed and the case cannot be built, so the
    // test is skipped.
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::getuid()) GTEST_SKIP() << "no process of another user";
    ScopedHome home;
    const fs::path pid = home.path() / "agent-daemon.pid";
    write_file(pid, "1\n");
    auto [ok, out] = acquire_captured(pid);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(slurp(pid), kSelf);
    return;
  }
  // As root every process can be signalled, so the acquiring process drops
  // to an unprivileged user and finds this (root) process in the file.
  constexpr uid_t kNobody = 65534;
  const fs::path dir = make_temp_dir("quenlo-nobody");
  // The child gives up root before it acquires, so it needs a folder in which it may create and
  // replace files.
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const fs::path pid = dir / "agent-daemon.pid";
  // The file belongs to root, so mode 0644 is needed for the child to read the pid. Otherwise the
  // test would exercise an unreadable file instead of a process that may not be signalled.
  write_file(pid, kSelf, 0644);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test framework, or the remaining tests would run twice.
  // Every path ends in _exit, and the codes 10 to 14 tell the parent which step failed.
  if (child == 0) {
    // The group goes first: once the user id is no longer root, setgid would be refused.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    if (::kill(::getppid(), 0) == 0) ::_exit(11);  // the drop did not take
    bool ok = false;
    try {
      ok = acquire_pid_file(pid);
    } catch (...) {
      ::_exit(12);
    }
    if (!ok) ::_exit(13);
    // kSelf still holds the parent's pid here, so the expected text is built from the child's own.
    if (slurp(pid) != std::to_string(::getpid()) + "\n") ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Cleaning up before the status checks means that a failed one does not leave the folder behind.
  // The error code keeps a file system error from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PidFileTest, ReleaseRemovesOnlyTheOwnersFile) {
  ScopedHome home;
  const fs::path pid = home.path() / "agent-daemon.pid";
  ASSERT_TRUE(acquire_pid_file(pid));
  release_pid_file(pid);
  EXPECT_FALSE(fs::exists(pid));
  release_pid_file(pid);  // no file: nothing happens

  LiveChild other;
  // Release is no clean-up of stale files: a living stranger's pid, garbage, an empty text and a
  // dead pid all stay untouched, as only the caller's own pid permits removal.
  for (const std::string& content : {std::to_string(other.pid()) + "\n", std::string("garbage"),
                                     std::string(""), std::to_string(dead_pid())}) {
    write_file(pid, content);
    release_pid_file(pid);
    EXPECT_EQ(slurp(pid), content);
  }
  // Own id with white space around it: removed.
  write_file(pid, " " + std::to_string(::getpid()) + " \n");
  release_pid_file(pid);
  EXPECT_FALSE(fs::exists(pid));
  // An entry that cannot be read is left alone.
  fs::create_directory(pid);
  release_pid_file(pid);
  EXPECT_TRUE(fs::is_directory(pid));
}

TEST(PidFileTest, ReadPidFileParsesLikeAcquisition) {
  ScopedHome home;
  const fs::path pid = home.path() / "x.pid";
  EXPECT_EQ(read_pid_file(pid), -1);
  // -1 stands for a missing file and for text that is no single number. The sign survives parsing,
  // so "-3" comes back as -3, and a caller has to rule out values below 1 before using the result
  // as a process id.
  const std::vector<std::pair<std::string, long long>> cases = {
      {"42\n", 42}, {"  42 \n\n", 42}, {"+42", 42}, {"-3", -3}, {"4 2", -1}, {"", -1}, {"x", -1}};
  for (const auto& [content, expected] : cases) {
    write_file(pid, content);
    EXPECT_EQ(read_pid_file(pid), expected) << content;
  }
}

// Twenty daemons started at the same instant: exactly one owns the file,
// whether it was absent, stale or damaged before.
TEST(PidFileTest, ConcurrentAcquisitionsHaveExactlyOneWinner) {
  ScopedHome home;
  const fs::path pid = home.path() / ".quenlo" / "agent-daemon.pid";
  // "<absent>" is a marker for the loop and is never written to the file.
  const std::vector<std::string> initial = {"<absent>", std::to_string(dead_pid()) + "\n", "garbage"};
  for (const auto& before : initial) {
    std::error_code ec;
    fs::remove(pid, ec);
    // For the first entry nothing here creates the folder, so the children also compete in
    // creating it. The other two rounds start from an existing file that all of them may find
    // stale at the same moment.
    if (before != "<absent>") {
      fs::create_directories(pid.parent_path());
      write_file(pid, before);
    }
    constexpr int kProcs = 20;
    RaceResult race;
    // A fatal failure inside a helper only leaves that helper; the wrapper ends this test too, so
    // the checks below do not run on a half-filled result.
    ASSERT_NO_FATAL_FAILURE(race_children(kProcs, [&pid] { return acquire_pid_file(pid); }, pid, race));
    const std::string& got = race.letters;
    const std::string& owner_text = race.file_text;
    const std::vector<pid_t>& kids = race.kids;

    // One letter is expected per child. Without the size check, a child that died before reporting
    // would go unnoticed in the counts below.
    EXPECT_EQ(got.size(), static_cast<size_t>(kProcs)) << before;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'w'), 1) << "before: " << before << " results: " << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'e'), 0) << got;
    // The file names one of the children, in the exact format.
    EXPECT_TRUE(is_pid_line(owner_text)) << owner_text;
    const pid_t owner = static_cast<pid_t>(std::stol(owner_text));
    // The pid has to belong to this round's children, which rules out that the dead pid written
    // beforehand survived.
    EXPECT_NE(std::find(kids.begin(), kids.end(), owner), kids.end());
    EXPECT_EQ(list_dir(pid.parent_path()), std::vector<std::string>{"agent-daemon.pid"});
  }
}

// ---- background launch ------------------------------------------------------

// Waits (bounded) until `path` holds `marker`; the child writes it last.
std::string wait_for_log(const fs::path& path, const std::string& marker) {
  // At most 1000 rounds of 10 ms, so about ten seconds plus the time for reading.
  for (int i = 0; i < 1000; ++i) {
    std::string text = slurp(path);
    if (text.find(marker) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the time limit the text is returned as it stands, so the caller's own checks fail and
  // can show what the child did write.
  return slurp(path);
}

// The child reports its command line, environment, session and descriptors.
const char* kChildScript =
    "#!/bin/sh\n"
    "echo \"pid=$$\"\n"
    "echo \"argv0=$0\"\n"
    "for a in \"$@\"; do echo \"arg=$a\"; done\n"
    "echo \"unbuffered=$QUENLO_UNBUFFERED\"\n"
    "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "echo \"tty=$(cut -d' ' -f7 /proc/$$/stat)\"\n"
    "echo \"key=${QUENLO_API_KEY-unset} token=${QUENLO_SYNC_TOKEN-unset} keep=${KEEP_ME-unset}\"\n"
    "echo \"to stderr\" >&2\n"
    "[ -n \"$LEAK_FD\" ] && [ -e /proc/$$/fd/$LEAK_FD ] && echo \"leaked=$LEAK_FD\"\n"
    "echo done\n";

// The launch returns only a flag, so the pid comes from the script's own report. waitpid then
// blocks until that child has ended and collects it, so no zombie stays behind. A log without a
// pid leaves nothing to wait for.
void reap(const std::string& log) {
  const std::string pid = field(log, "pid=");
  if (!pid.empty()) ::waitpid(std::stoi(pid), nullptr, 0);
}

TEST(BackgroundLaunchTest, ChildRunsDetachedWithItsOutputInThePrivateLog) {
  ScopedHome home;
  const fs::path scripts = home.path() / "prog";
  fs::create_directories(scripts);
  write_file(scripts / "quenlo-sync", kChildScript, 0755);
  fs::create_symlink(scripts / "quenlo-sync", home.path() / "link-to-sync");
  // A descriptor the child must not inherit.
  int leak = ::open((home.path() / "secret").c_str(), O_WRONLY | O_CREAT, 0600);
  // Descriptors 0 to 2 exist in the child anyway, so only a number from 3 upward can show a leak.
  // The file is opened without O_CLOEXEC, so exec alone would pass it on.
  ASSERT_GE(leak, 3);
  // Tells the script which number to look for under its own /proc entry.
  EnvVar leak_fd("LEAK_FD", std::to_string(leak));
  // Secrets stay behind; other variables pass.
  EnvVar key("QUENLO_API_KEY", "sk-very-secret");
  EnvVar token("QUENLO_SYNC_TOKEN", "tok-secret");
  EnvVar keep("KEEP_ME", "yes");
  // The relative program names in the cases below resolve against this folder.
  quenlo::testing::ScopedCwd cwd(home.path());
  const mode_t old_umask = ::umask(0);  // the log's mode must not depend on it

  struct Case {
    std::string module;
    std::vector<std::string> args;
    std::string log_name;
  };
  const std::vector<Case> cases = {
      {(scripts / "quenlo-sync").string(), {}, "a.log"},
      {"prog/quenlo-sync", {"--app", "two words"}, "b.log"},  // relative
      {"link-to-sync", {"x"}, "c.log"},                       // through a symlink
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    bool ok = start_daemon_background(c.module, c.log_name, c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const fs::path log = config::cfg().LOGS_DIR / c.log_name;
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "Daemon started in background. Logs: " + log.string() + "\n");
    // The marker includes the line break, so the last line is known to be complete.
    const std::string text = wait_for_log(log, "done\n");
    reap(text);
    // The launched program receives the word "daemon" first, then the caller's arguments in order.
    std::string expected_args = "arg=daemon\n";
    for (const auto& a : c.args) expected_args += "arg=" + a + "\n";
    // All three cases expect the same argv0, the full path of the script, so a relative name and a
    // symlink have to be resolved before the start. "two words" must arrive as one argument, which
    // shows that no shell splits the list again.
    EXPECT_NE(text.find("argv0=" + (scripts / "quenlo-sync").string() + "\n" + expected_args + "unbuffered=1\n"),
              std::string::npos)
        << text;
    const std::string child_pid = field(text, "pid=");
    ASSERT_FALSE(child_pid.empty()) << text;
    // Field 6 of /proc/<pid>/stat is the session id; it equals the pid only for a session leader.
    // The script cuts at spaces, so the program's file name must hold none, or the fields would
    // shift.
    EXPECT_EQ(field(text, "sid="), child_pid) << "not a session leader:\n" << text;
    // Field 7 is the controlling terminal, and 0 means there is none.
    EXPECT_NE(text.find("tty=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("to stderr\n"), std::string::npos);
    EXPECT_EQ(text.find("leaked="), std::string::npos) << text;
    // The script prints "unset" only for a variable that does not exist. One that was merely
    // emptied would print nothing after the equals sign and fail here.
    EXPECT_NE(text.find("key=unset token=unset keep=yes\n"), std::string::npos) << text;
    EXPECT_EQ(mode_of(log), 0600u);
  }
  EXPECT_EQ(mode_of(config::cfg().LOGS_DIR), 0700u);
  ::umask(old_umask);
  ::close(leak);
}

TEST(BackgroundLaunchTest, ExistingLogIsAppendedToAndNarrowed) {
  ScopedHome home;
  write_file(home.path() / "child", kChildScript, 0755);
  // The log folder has to exist before the launch here, because the test places an old log in it
  // first.
  config::ensure_dirs();
  const fs::path log = config::cfg().LOGS_DIR / "data-sync-daemon.log";
  write_file(log, "old line\n", 0644);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_daemon_background((home.path() / "child").string(), "data-sync-daemon.log"));
  ::testing::internal::GetCapturedStdout();
  const std::string text = wait_for_log(log, "done\n");
  reap(text);
  // rfind with position 0 matches only at the very start, so the old line must still be first and
  // the new output must follow it directly.
  EXPECT_EQ(text.rfind("old line\npid=", 0), 0u) << text;
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(BackgroundLaunchTest, ProgramThatCannotStartReportsFailure) {
  ScopedHome home;
  write_file(home.path() / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  // Two ways to fail: no such file, and a file without any execute bit, which even root may not
  // run.
  const std::vector<std::string> modules = {(home.path() / "missing-program").string(),
                                            (home.path() / "not-executable").string()};
  for (const auto& module : modules) {
    ::testing::internal::CaptureStdout();
    bool ok = start_daemon_background(module, "x.log", {"a"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    // Only the prefix is compared, as the rest depends on the cause. The count of line breaks
    // below makes sure that the message is a single line.
    EXPECT_EQ(out.rfind("ERROR: Failed to start daemon in background: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const fs::path log = config::cfg().LOGS_DIR / "x.log";
    // The log is already created when the start fails, but it stays empty: the error goes to the
    // caller's output instead.
    EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(mode_of(log), 0600u);
  }
}

TEST(BackgroundLaunchTest, LogFolderThatCannotBeCreatedRaises) {
  ScopedHome home;
  write_file(home.path() / ".quenlo", "a file where the folder belongs");
  config::init_config();
  ::testing::internal::CaptureStdout();
  // A folder problem is thrown and prints nothing, unlike a program that cannot start, which gives
  // false and an ERROR line.
  EXPECT_THROW(start_daemon_background("/bin/true", "x.log"), fs::filesystem_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace quenlo::daemon
