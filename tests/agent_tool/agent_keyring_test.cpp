// The API key in the credential store: under a private session bus with an
// unlocked keyring daemon the key never reaches agent.env and later commands
// find it there; without a session bus everything falls back softly.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;

class AgentKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformStubOptions opts;
    opts.api_key = "key-from-setup";
    stub_ = std::make_unique<PlatformStub>(opts);
    runtime_ = home_.path() / "runtime";
    fs::create_directories(runtime_);
    // A runtime folder is expected to be accessible to its owner alone, whatever the umask made of
    // it.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  // child_env drops the inherited bus address, and the empty DISPLAY removes that variable too, so
  // the commands cannot reach the desktop session of whoever runs the tests.
  std::vector<std::string> env() {
    return child_env(home_.path(), {{"QUENLO_API_URL", stub_->base_url()},
                                    {"XDG_RUNTIME_DIR", runtime_.string()},
                                    {"DISPLAY", ""}});
  }
  fs::path agent_env() const { return home_.path() / ".quenlo" / "agent.env"; }

  TempDir home_;
  fs::path runtime_;
  std::unique_ptr<PlatformStub> stub_;
};

TEST_F(AgentKeyring, KeyGoesToTheUnlockedStoreAndIsFoundByLaterCommands) {
  // The path goes into a shell script, so it is quoted against blanks and other special
  // characters.
  const std::string agent = shell_quote(agent_binary().string());
  // One script runs all the commands because they must share the same bus and unlocked daemon, and
  // both end with it. The blank first line sent to setup accepts the default URL, and "$?" after
  // the pipe is the status of setup, its last command.
  const std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
      "echo '== setup'\n"
      "printf '\\nws-1\\nkey-from-setup\\n' | " + agent + " setup; echo \"setup=$?\"\n"
      "echo '== status'\n" + agent + " status; echo \"status=$?\"\n"
      "echo '== run'\n" + agent + " run; echo \"run=$?\"\n";
  auto [status, out] = run_child({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, env());
  ASSERT_EQ(status, 0) << out;
  // Cuts out setup's own output, so the checks on messages and warnings are not met by what status
  // or run prints.
  const std::string setup_part = out.substr(out.find("== setup"), out.find("== status") - out.find("== setup"));
  EXPECT_NE(setup_part.find("setup=0"), std::string::npos) << out;
  EXPECT_NE(setup_part.find("  API key stored in the system credential store."), std::string::npos) << out;
  EXPECT_EQ(setup_part.find("WARNING: "), std::string::npos) << out;
  EXPECT_NE(setup_part.find("  No connections found for this workspace."), std::string::npos) << out;
  // Comparing the whole file shows that no key line was written.
  EXPECT_EQ(read_file(agent_env()), "QUENLO_API_URL=" + stub_->base_url() + "\nQUENLO_WORKSPACE_ID=ws-1\n");
  EXPECT_NE(out.find("API key set:    True\nKeyring ready:  True\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("key-from-setup\n"), std::string::npos) << out;  // the key is never shown
  // run took the key from the store: the stand-in accepted the request.
  EXPECT_NE(out.find("No pending operations."), std::string::npos) << out;
  EXPECT_NE(out.find("run=0"), std::string::npos) << out;
  auto fetches = stub_->requests_to("GET", "/agent-browser/operations/pending");
  ASSERT_FALSE(fetches.empty());
}

TEST_F(AgentKeyring, WithoutASessionBusTheKeyStaysInAPrivateFileWithOneWarning) {
  // Run before setup, to show that a missing bus is reported as not ready without making status
  // fail.
  auto [status, out] = run_child({agent_binary().string(), "status"}, env());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("API key set:    False\nKeyring ready:  False\n"), std::string::npos) << out;

  // Three lines answer the three questions: the blank one takes the default URL. The workspace has
  // no connections, so setup asks nothing further.
  auto [setup_status, setup_out] =
      run_child({agent_binary().string(), "setup"}, env(), std::string("\nws-1\nkey-from-setup\n"));
  EXPECT_EQ(setup_status, 0) << setup_out;
  EXPECT_EQ(count_occurrences(setup_out, "WARNING: "), 1) << setup_out;
  EXPECT_EQ(setup_out.find("key-from-setup"), std::string::npos) << setup_out;
  struct stat st {};
  ASSERT_EQ(::stat(agent_env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(agent_env()).find("QUENLO_API_KEY=key-from-setup\n"), std::string::npos);

  // The key can only come from agent.env here, as there is neither a store nor a variable that
  // holds it.
  auto [run_status, run_out] = run_child({agent_binary().string(), "run"}, env());
  EXPECT_EQ(run_status, 0) << run_out;
  EXPECT_NE(run_out.find("No pending operations."), std::string::npos) << run_out;
}

// A session bus that takes connections and never answers them.
class SilentBus {
 public:
  // The socket listens but nothing ever accepts. The kernel still completes connections up to the
  // backlog, so a client connects, sends and then waits for an answer that does not come.
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~SilentBus() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }
  // A connection is waiting to be taken.
  bool contacted() const {
    // A listening socket is readable while a connection is queued, and the zero timeout makes this
    // a look without waiting. As nothing takes connections off the queue, a contact stays visible
    // after the client has exited.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Only the commands that need the key ask the store, and a bus that never
// answers holds none of them.
TEST_F(AgentKeyring, StoreIsAskedOnlyWhenNeededAndNeverWaitedForLong) {
  // One bus serves all the commands, so those that must not touch it run first; a single contact
  // would show in every later check.
  SilentBus bus(runtime_ / "silent-bus");
  auto e = env();
  // Adds the only bus address in the list, since child_env has removed the inherited one.
  e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  // An empty word list runs the agent bare, which prints its usage.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"no-such-command"}}) {
    std::vector<std::string> argv = {agent_binary().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    Child c(argv, e);
    ASSERT_TRUE(c.wait(20).has_value()) << "hangs: " << c.output();
    EXPECT_FALSE(bus.contacted()) << (words.empty() ? "usage" : words[0]);
  }
  Child status({agent_binary().string(), "status"}, e);
  ASSERT_TRUE(status.wait(30).has_value()) << "status waits for a bus that never answers";
  // The status is already stored by the wait above, so a timeout of zero returns it at once.
  EXPECT_EQ(status.wait(0), 0) << status.output();
  EXPECT_NE(status.output().find("Keyring ready:  False\n"), std::string::npos) << status.output();
  // Shows that "False" came from asking the bus and giving up, not from leaving the store out.
  EXPECT_TRUE(bus.contacted());
}

}  // namespace
