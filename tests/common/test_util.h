#pragma once
// Small helpers of the foundation tests: a temporary HOME, environment
// guards and file utilities.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"

extern char** environ;

namespace quenlo::testing {

namespace fs = std::filesystem;

// Sets or unsets one variable; restores the old value on destruction.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
