/*
 * Checks the guards of a sync run against real files, child processes and loopback sockets: the
 * lock file that admits one run at a time, the private folders and the network probe. The lock
 * tests plant content at SYNC_LOCK_PATH(), call the lock functions and compare the return value,
 * the printed text and the bytes left in the file. That content is the holder's process id in
 * decimal plus a newline, so a test steers the outcome by writing the id of a living, an ended or
 * an impossible process. The probe tests point _check_network at the port of a Listener that is
 * open, closed or clogged.
 */
#include "sync_tool/core/guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "support/race.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;

// Fixed at program start, so it names the test process itself. A forked child has another id, and
// the race test therefore compares with the ids of its children.
const std::string kSelf = std::to_string(::getpid()) + "\n";

// A refusal shows in two ways, a false result and a printed message, so both are kept from the
// same call.
struct Taken {
  bool result;
  std::string out;
};

Taken acquire() {
  ::testing::internal::CaptureStdout();
  // Stored before the capture ends, so that whatever the call prints lands in the captured text.
  // An exception would leave the capture running; the case that expects a throw calls
  // _acquire_sync_lock directly.
  bool r = _acquire_sync_lock();
  return {r, ::testing::internal::GetCapturedStdout()};
}

TEST(SyncGuardTest, EnsureDirsMakesThePrivateFolders) {
  ScopedHome home;
  _ensure_dirs();
  EXPECT_TRUE(fs::is_directory(config::cfg().LOGS_DIR));
  EXPECT_EQ(mode_of(SYNC_CONFIG_DIR()), 0700u);
  for (const auto& key : registry_keys()) EXPECT_EQ(mode_of(exporters::download_dir(key)), 0700u) << key;
}

TEST(SyncGuardTest, LockIsTakenWhenAbsentAndRefusedWhileItsHolderLives) {
  ScopedHome home;
  const fs::path lock = SYNC_LOCK_PATH();
  auto t = acquire();
  EXPECT_TRUE(t.result);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(slurp(lock), kSelf);
  EXPECT_EQ(mode_of(lock), 0600u);
  // Nothing in this test made the folder, so taking the lock has to create it, closed to group and
  // others.
  EXPECT_EQ(mode_of(lock.parent_path()), 0700u);

  LiveChild holder;
  const std::string holder_id = std::to_string(holder.pid());
  // Blanks around the id and a leading plus sign still name the same holder, so all three forms
  // must be refused.
  for (const std::string& content : {holder_id + "\n", "  " + holder_id + " \n\n", "+" + holder_id}) {
    write_file(lock, content);
    t = acquire();
    EXPECT_FALSE(t.result) << content;
    EXPECT_EQ(t.out, "Another sync is already running (pid " + holder_id + "). Skipping this run.\n");
    EXPECT_EQ(slurp(lock), content);  // left unchanged
  }
}

TEST(SyncGuardTest, StaleLockContentsAreTakenOver) {
  ScopedHome home;
  const fs::path lock = SYNC_LOCK_PATH();
  fs::create_directories(lock.parent_path());
  // Ended process, damaged text, and ids that would probe a process group
  // (0, negatives) or lie beyond any process id.
  const std::vector<std::string> stale = {std::to_string(dead_pid()) + "\n",
                                          "",
                                          "   \n",
                                          "abc",
                                          "12 34",
                                          "0\n",
                                          "-1\n",
                                          "-" + std::to_string(::getpid()),
                                          "99999999\n",
                                          "99999999999999999999999\n",
                                          "0x10",
                                          "\xd9\xa3"};  // a non-ASCII digit
  // The text has to be a number as a whole: "12 34" does not count as 12, nor "0x10" as 16. Each
  // round puts new content in place first, so finding this process's id afterwards proves that the
  // takeover rewrote the file.
  for (const auto& content : stale) {
    write_file(lock, content);
    auto t = acquire();
    EXPECT_TRUE(t.result) << content;
    EXPECT_EQ(t.out, "") << content;
    EXPECT_EQ(slurp(lock), kSelf) << content;
    EXPECT_EQ(mode_of(lock), 0600u);
  }
  // A lock that cannot be read (a folder in its place) is stale too, but
  // cannot be overwritten: the write error reaches the caller.
  fs::remove(lock);
  // The lock file of the last round had to go first, because a folder cannot be created over a
  // regular file.
  fs::create_directory(lock);
  EXPECT_THROW(_acquire_sync_lock(), std::exception);
}

TEST(SyncGuardTest, ReleaseRemovesOnlyThisProcesssLock) {
  ScopedHome home;
  const fs::path lock = SYNC_LOCK_PATH();
  _release_sync_lock();  // no file, no folder
  ASSERT_TRUE(_acquire_sync_lock());
  _release_sync_lock();
  EXPECT_FALSE(fs::exists(lock));
  LiveChild other;
  // Ownership is decided by the file's content. A lock that names another process, or nobody,
  // stays as it is and nothing is printed, so a run cannot delete the lock of its successor.
  for (const std::string& content : {std::to_string(other.pid()) + "\n", std::string("garbage"), std::string("")}) {
    write_file(lock, content);
    ::testing::internal::CaptureStdout();
    _release_sync_lock();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp(lock), content);
  }
}

// Fifty cycles starting at one instant: exactly one runs, whatever the lock
// held before.
TEST(SyncGuardTest, FiftySimultaneousTakersHaveExactlyOneWinner) {
  ScopedHome home;
  const fs::path lock = SYNC_LOCK_PATH();
  // "<absent>" is only a marker for having no file; it is never written. The other two starts are
  // stale locks, where the takers must also agree on who replaces the old content.
  for (const std::string& before : {std::string("<absent>"), std::to_string(dead_pid()) + "\n", std::string("0")}) {
    std::error_code ec;
    fs::remove(lock, ec);
    if (before != "<absent>") {
      config::ensure_private_dir(lock.parent_path());
      write_file(lock, before);
    }
    constexpr int kProcs = 50;
    RaceResult race;
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes it end this
    // test too, before the results are used.
    ASSERT_NO_FATAL_FAILURE(race_children(kProcs, [] { return _acquire_sync_lock(); }, lock, race));
    const std::string& got = race.letters;
    const std::string& owner_text = race.file_text;
    const std::vector<pid_t>& kids = race.kids;
    EXPECT_EQ(got.size(), static_cast<size_t>(kProcs)) << before;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'w'), 1) << "before: " << before << " results: " << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'e'), 0) << got;
    // std::stol throws on empty text, so the test stops here instead.
    ASSERT_FALSE(owner_text.empty());
    const pid_t owner = static_cast<pid_t>(std::stol(owner_text));
    EXPECT_NE(std::find(kids.begin(), kids.end(), owner), kids.end());
    // std::stol stops at the first character that is not a digit, so the whole text is compared
    // again: anything left behind the winner's id would show here.
    EXPECT_EQ(owner_text, std::to_string(owner) + "\n");
  }
}

// A loopback listener; close() makes its port refuse connections.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
      throw std::runtime_error("listen failed");
    // Has to hold the size of the buffer before getsockname, which then fills in the port the
    // kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Setting fd_ to -1 makes a second call harmless. Otherwise the destructor, running after an
  // explicit close, could close a descriptor number that has been reused. The port stays known
  // after closing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SyncGuardTest, NetworkProbeOpensAndClosesOneConnection) {
  Listener open;
  // Nobody calls accept: the kernel completes the handshake for queued connections, so connecting
  // alone is enough for a true result.
  EXPECT_TRUE(_check_network("127.0.0.1", open.port(), 2.0));
  EXPECT_TRUE(_check_network("localhost", open.port(), 2.0));
  Listener closed;
  const int closed_port = closed.port();
  closed.close();
  EXPECT_FALSE(_check_network("127.0.0.1", closed_port, 2.0));
  // Rejected before any query leaves the machine: a label over 63 characters.
  EXPECT_FALSE(_check_network(std::string(70, 'a') + ".example", 443, 2.0));
  EXPECT_FALSE(_check_network("", open.port(), 2.0));
  EXPECT_FALSE(_check_network("127.0.0.1", 0, 2.0));
}

// A listener whose accept queue is full drops further SYNs, so a connect
// would wait for the kernel's retries (minutes); the probe gives up at its
// time-out.
TEST(SyncGuardTest, NetworkProbeGivesUpAtItsTimeOut) {
  Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even for the sockets that no longer fit in the
    // queue. Its result is ignored, since a connection still in progress is reported as an error.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port()));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ::usleep(100 * 1000);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = _check_network("127.0.0.1", full.port(), 0.3);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Closed only after the probe, because the fillers must hold the queue full while it runs.
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(ok);
  // Far above the 0.3 seconds asked for, so a slow machine does not fail the test, yet well below
  // a wait of minutes.
  EXPECT_LT(waited, std::chrono::seconds(20));  // not the kernel's own SYN retries
}

TEST(SyncGuardTest, NetworkProbeTargetComesFromTheConfiguration) {
  ScopedHome home;
  EXPECT_EQ(config::cfg().NETWORK_PROBE_HOST, "dns.google");
  EXPECT_EQ(config::cfg().NETWORK_PROBE_PORT, 443);
  Listener open;
  EnvVar host("QUENLO_NETWORK_PROBE_HOST", "127.0.0.1");
  EnvVar port("QUENLO_NETWORK_PROBE_PORT", std::to_string(open.port()));
  // Comes after both variables are set, so that the configuration built here holds the listener's
  // address.
  config::init_config();
  EXPECT_TRUE(_check_network());
  // The configuration stays the same and only the listener goes away, so the changed answer shows
  // that the probe without arguments really contacts the configured target.
  open.close();
  EXPECT_FALSE(_check_network());
}

}  // namespace
}  // namespace quenlo::sync_tool
