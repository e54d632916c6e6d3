/*
 * Decides whether a sync is due by reading the audit log backwards. _per_app_last_success sets up
 * one empty slot per target, and scan_from_end hands lines, newest first, to a Collector that
 * fills the slots and stops the scan once none is empty. The oldest of those times is then
 * measured against the configured interval. No state is kept between calls, so the log is read
 * anew each time.
 */
#include "sync_tool/core/overdue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "sync_tool/core/iso_time.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {

namespace {

constexpr size_t kBlockSize = 64 * 1024;

// Duplicates must go: Collector fills only the first slot of a key, so a second one would keep
// missing_ above zero and force a scan of the whole file.
std::vector<std::string> target_list(const std::optional<std::vector<std::string>>& app_keys) {
  if (!app_keys || app_keys->empty()) return registry_keys();
  std::vector<std::string> out;
  for (const auto& k : *app_keys)
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

class ReadFd {
 public:
  explicit ReadFd(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_block(int fd, off_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Fills `result` from one audit line; true once every target has a time.
class Collector {
 public:
  explicit Collector(LastSuccessMap& result) : result_(result), missing_(result.size()) {}

  bool done() const { return missing_ == 0; }

  void line(std::string_view text) {
    nlohmann::json record = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;
    auto app = record.find("app");
    std::string key;
    if (app != record.end()) {
      if (!app->is_string()) return;
      key = app->get<std::string>();
    }
    auto slot = std::find_if(result_.begin(), result_.end(), [&](const auto& e) { return e.first == key; });
    // Lines arrive newest first, so a slot that is already filled holds the later record and must
    // not be overwritten.
    if (slot == result_.end() || slot->second) return;
    auto status = record.find("status");
    if (status == record.end() || !status->is_string() || status->get<std::string>() != "success") return;
    auto ts = record.find("timestamp");
    if (ts == record.end() || !ts->is_string() || ts->get<std::string>().empty()) return;
    auto when = parse_iso_datetime(ts->get<std::string>());
    if (!when) return;  // not a date-time: as if the record were not there
    slot->second = *when;
    --missing_;
  }

 private:
  LastSuccessMap& result_;
  size_t missing_;
};

// Walks the file's lines newest first, block by block from its end, until
// every target has its time.
void scan_from_end(const fs::path& path, Collector& collector) {
  ReadFd fd(path);
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  off_t offset = st.st_size;
  // The newest line's tail seen so far, as blocks in reverse order.
  std::vector<std::string> tail;
  std::string block, joined;
  auto flush = [&](std::string_view head) {
    joined.assign(head);
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) joined += *it;
    tail.clear();
    collector.line(joined);
  };
  while (offset > 0 && !collector.done()) {
    const size_t n = static_cast<size_t>(std::min<off_t>(offset, kBlockSize));
    offset -= static_cast<off_t>(n);
    if (!read_block(fd.get(), offset, n, block)) return;
    size_t end = block.size();
    for (;;) {
      // When the last newline found was at index 0, end - 1 would wrap round and search the whole
      // block again, hence the test for zero.
      size_t nl = end == 0 ? std::string::npos : block.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      flush(std::string_view(block).substr(nl + 1, end - nl - 1));
      if (collector.done()) return;
      end = nl;
    }
    // What is left before the first newline is the end of a line that starts in an earlier block.
    // With blocks of four bytes, "a\nbcd\ne" is read as "cd\ne" and then "a\nb": "cd" waits in
    // tail until "b" completes it as "bcd".
    tail.push_back(block.substr(0, end));
  }
  // The file's first line has no newline before it, so it is still in tail here.
  if (!collector.done() && offset == 0) flush("");
}

}  // namespace

LastSuccessMap _per_app_last_success(const std::optional<std::vector<std::string>>& app_keys) {
  LastSuccessMap result;
  for (auto& k : target_list(app_keys)) result.emplace_back(std::move(k), std::nullopt);
  Collector collector(result);
  scan_from_end(AUDIT_LOG_PATH(), collector);
  return result;
}

std::optional<TimePoint> _last_successful_sync_time(const std::optional<std::vector<std::string>>& app_keys) {
  std::optional<TimePoint> oldest;
  for (const auto& [key, when] : _per_app_last_success(app_keys)) {
    // One target without a recorded success outweighs the others, and _is_sync_overdue_at then
    // reports overdue.
    if (!when) return std::nullopt;
    if (!oldest || *when < *oldest) oldest = when;
  }
  return oldest;
}

bool _is_sync_overdue(const std::optional<std::vector<std::string>>& app_keys) {
  return _is_sync_overdue_at(app_keys, std::chrono::system_clock::now());
}

bool _is_sync_overdue_at(const std::optional<std::vector<std::string>>& app_keys, TimePoint now) {
  const auto oldest = _last_successful_sync_time(app_keys);
  if (!oldest) return true;
  const std::chrono::duration<double> age = now - *oldest;
  // The comparison is strict: with an interval of 14400, an age of exactly 14400 seconds is not
  // yet overdue. A success time later than now gives a negative age.
  return age.count() > config::cfg().SYNC_INTERVAL_SECONDS;
}

}  // namespace quenlo::sync_tool
