/*
 * Turns JSON records into single text lines, appends them to files, reads files whole and finds a
 * folder beside a loaded binary. Appending builds the full line before it opens the file, so a
 * failure while building leaves the disk untouched. Reading and writing use raw descriptors, retry
 * after EINTR and report other failures as std::system_error.
 */
#include "common/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quenlo {

std::string jsonl_line(const nlohmann::ordered_json& record) {
  // Compact form with ", " and ": " separators and ASCII-only output.
  std::string out;
  switch (record.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = record.begin(); it != record.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key goes through dump() to gain quotes and escapes; a newline inside it becomes \n,
        // so the record stays on one line. Invalid UTF-8 is replaced instead of throwing.
        out += nlohmann::ordered_json(it.key()).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        out += ": ";
        // Recurses once per nesting level: {"a":[1,2]} gives {"a": [1, 2]}.
        out += jsonl_line(it.value());
      }
      out.push_back('}');
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : record) {
        if (!first) out += ", ";
        first = false;
        out += jsonl_line(v);
      }
      out.push_back(']');
      return out;
    }
    default:
      return record.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

void append_jsonl(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
  const std::string line = jsonl_line(record) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    // write() may accept only part of the line, so the next pass continues from the first
    // unwritten byte.
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
}

std::string read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path plans_dir_beside(const void* address) {
  namespace fs = std::filesystem;
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    std::error_code ec;
    // Symbolic links are resolved, so the folder is sought beside the real binary. A relative name
    // depends on the current folder at the time of the call.
    fs::path p = fs::weakly_canonical(fs::absolute(info.dli_fname), ec);
    if (ec) p = fs::absolute(info.dli_fname);
    return p.parent_path() / "plans";
  }
  return fs::current_path() / "plans";
}

}  // namespace quenlo
