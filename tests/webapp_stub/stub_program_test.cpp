// The quenlo-webapp-stub program as an end-to-end run uses it: one
// "listening on" line, each upload written to the uploads directory, clean
// exit on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/config.h"
#include "support/fixture_server.h"
#include "sync/quenlo_upload.h"

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the stub as a child process, reads its address from a pipe, and drives two uploads against
// it with a real browser. The files and the index in the uploads directory are then read back and
// compared with the bytes sent. SIGTERM comes last, and the exit status shows whether the program
// ended by itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WebappStubProgram : public BrowserTest {};

TEST_F(WebappStubProgram, WritesEachUploadAndStopsOnSigterm) {
  TempDir dir;
  const fs::path uploads = dir.path() / "uploads";
  const fs::path csv = dir.path() / "linear_users.csv";
  const std::string bytes = "email,role\r\nann@example.com,admin\r\n";
  std::ofstream(csv, std::ios::binary) << bytes;

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(QUENLO_WEBAPP_STUB, QUENLO_WEBAPP_STUB, "--uploads", uploads.c_str(), "--connection", "Calendly",
            "--connection", "Linear", "--variant", "Calendly=no-save", "--sync-ms", "100",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's copy of the write end is closed by now, so if the child dies before announcing,
  // fgets sees end of file instead of blocking.
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  const std::string announced = line;
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(announced.rfind(prefix, 0), 0u) << announced;
  ASSERT_EQ(announced.back(), '\n');
  // "listening on " is 13 characters long; taking size() - 14 characters from there also drops the
  // newline.
  const std::string base = announced.substr(13, announced.size() - 14);

  ::setenv("QUENLO_SYNC_APP_URL", base.c_str(), 1);
  config::cfg().WORKSPACE_ID = "org/ws-7";
  FakeClock fast(0.02);
  browser_ = std::make_unique<browser::BrowserManager>(fast);
  EXPECT_EQ(upload::upload_csv_to_quenlo(driver(), csv.string(), "Linear"), nlohmann::json({{"status", "connected"}}));
  // Calendly has no Save button, yet its file still arrives, which is why a 0002 file is expected
  // below.
  EXPECT_EQ(upload::upload_csv_to_quenlo(driver(), csv.string(), "Calendly")["error"],
            "Could not find Save button after upload");
  // browser_ belongs to the base class and outlives this body, while the clock it was given is a
  // local, so the browser is shut down here.
  browser_->shutdown();

  EXPECT_EQ(slurp(uploads / "0001-linear-linear_users.csv"), bytes);
  EXPECT_EQ(slurp(uploads / "0002-calendly-linear_users.csv"), bytes);
  std::istringstream index(slurp(uploads / "uploads.jsonl"));
  std::string first;
  std::getline(index, first);
  const auto record = nlohmann::json::parse(first);
  EXPECT_EQ(record["connection"], "Linear");
  EXPECT_EQ(record["connection_id"], "linear");
  EXPECT_EQ(record["file_name"], "linear_users.csv");
  EXPECT_EQ(record["size"], bytes.size());

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal, so the stub has to handle SIGTERM and
  // return 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(f);
}

}  // namespace
}  // namespace quenlo::testing
