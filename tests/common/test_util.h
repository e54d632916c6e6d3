#pragma once
// Small helpers of the tests: a temporary HOME, environment guards, child
// processes and file utilities.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"

extern char** environ;

namespace quenlo::testing {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) variables, at construction or through
// set()/unset(); restores them, last first, on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) {
      if (v)
        set(k, *v);
      else
        unset(k);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }

 private:
  void remember(const std::string& key) {
    const char* v = std::getenv(key.c_str());
    saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets or unsets one variable; restores the old value on destruction.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : env_{{std::move(name), std::move(value)}} {}

 private:
  ScopedEnv env_;
};

// The variable's value, nullopt when unset.
inline std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Changes the working directory; restores it on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

inline fs::path make_temp_dir(const std::string& tag = "quenlo-test") {
  std::string tmpl = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A fresh HOME with every QUENLO_* variable of the caller's environment
// removed; init_config() runs on entry and again on exit.
class ScopedHome {
 public:
  ScopedHome() : path_(make_temp_dir("quenlo-home")) {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("QUENLO_", 0) == 0 && kv.rfind("QUENLO_SOURCE_DIR=", 0) != 0 &&
          kv.rfind("QUENLO_BUILD_DIR=", 0) != 0)
        names.push_back(kv.substr(0, kv.find('=')));
    }
    for (auto& n : names) {
      saved_[n] = std::getenv(n.c_str());
      ::unsetenv(n.c_str());
    }
    ::setenv("HOME", path_.c_str(), 1);
    config::init_config();
  }
  ~ScopedHome() {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    for (auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
    try {
      config::init_config();
    } catch (...) {
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<std::string> old_home_;
  std::map<std::string, std::string> saved_;
};

// A live child process (sleep) of this test, killed and reaped on destruction.
class LiveChild {
 public:
  LiveChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LiveChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been reaped.
inline pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

inline void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files of `dir` (names only), sorted.
inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quenlo::testing
