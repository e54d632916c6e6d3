/*
 * Draws a multiple-choice list on a terminal and turns key presses into a selection. ask_checkbox
 * first checks that the terminal is usable, then holds a RawTerminal while it loops: read_key
 * decodes bytes into a Key, the key changes the current row or a check mark, and the list is
 * redrawn in place. Terminal failures surface as CheckboxUnavailable, which lets the caller fall
 * back to another kind of input.
 */
#include "sync_tool/commands/checkbox.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/line_input.h"

namespace quenlo::sync_tool {

namespace {

constexpr const char* kReset = "\x1b[0m";

// Raw mode for the lifetime of the object; the saved mode comes back in the
// destructor, whatever ends the dialogue.
class RawTerminal {
 public:
  // A throw from here means the destructor does not run, so it restores only a mode that was
  // really saved.
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) throw CheckboxUnavailable("cannot read the terminal mode");
    termios raw = saved_;
    // Without ICANON each key arrives at once instead of after Enter, and without ECHO it is not
    // printed into the list. Without ISIG, Ctrl-C arrives as byte 3, which read_key maps to
    // Cancel.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    // A read blocks until one byte is there, with no timeout, so read_byte can take a result of 0
    // as the end of input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH discards input typed but not yet read, so earlier key presses do not answer the
    // dialogue.
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) throw CheckboxUnavailable("cannot set the terminal mode");
  }
  ~RawTerminal() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
};

// write may take only part of the text or be interrupted by a signal, so it is repeated from where
// it stopped.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CheckboxUnavailable("cannot write to the terminal");
    }
    done += static_cast<std::size_t>(n);
  }
}

enum class Key { Up, Down, Toggle, Confirm, Cancel, Other };

int read_byte(int fd) {
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0) throw CheckboxUnavailable("the terminal input ended");
    if (errno == EINTR) {
      // Throws KeyboardInterrupt if a guarded signal arrived; after another signal the read is
      // simply tried again.
      InterruptGuard::check();
      continue;
    }
    throw CheckboxUnavailable("cannot read from the terminal");
  }
}

Key read_key(int fd) {
  const int c = read_byte(fd);
  switch (c) {
    case 3: return Key::Cancel;  // Ctrl-C (signals are off in raw mode)
    case ' ': return Key::Toggle;
    case '\r':
    case '\n': return Key::Confirm;
    case 'k': return Key::Up;
    case 'j': return Key::Down;
    case 0x1b: {
      // ESC [ A / ESC [ B, and the application-mode forms ESC O A / ESC O B.
      const int c2 = read_byte(fd);
      if (c2 != '[' && c2 != 'O') return Key::Other;
      const int c3 = read_byte(fd);
      if (c3 == 'A') return Key::Up;
      if (c3 == 'B') return Key::Down;
      // The whole three-byte sequence has been consumed by now, so a right arrow (ESC [ C) does
      // not leave a stray C for the next read.
      return Key::Other;
    }
    default: return Key::Other;
  }
}

std::string styled(const CheckboxStyle& style, const std::string& cls, const std::string& text) {
  auto it = style.find(cls);
  const std::string ansi = it == style.end() ? "" : ansi_for_style(it->second);
  return ansi.empty() ? text : ansi + text + kReset;
}

}  // namespace

std::string ansi_for_style(const std::string& style_text) {
  std::string out;
  std::istringstream parts(style_text);
  for (std::string part; parts >> part;) {
    if (part == "bold") {
      out += "\x1b[1m";
    } else if (part.rfind("fg:#", 0) == 0 && part.size() == 10) {
      char* end = nullptr;
      const long rgb = std::strtol(part.c_str() + 4, &end, 16);
      // All six characters after "fg:#" must be hex digits, otherwise the part is skipped. For
      // "fg:#1080ff" the shifts below give 16, 128 and 255.
      if (end != part.c_str() + 10) continue;
      out += "\x1b[38;2;" + std::to_string((rgb >> 16) & 0xff) + ";" + std::to_string((rgb >> 8) & 0xff) + ";" +
             std::to_string(rgb & 0xff) + "m";
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ask_checkbox(const std::string& message,
                                                     const std::vector<CheckboxChoice>& choices,
                                                     const std::string& qmark, const CheckboxStyle& style,
                                                     int in_fd, int out_fd) {
  if (!::isatty(in_fd) || !::isatty(out_fd)) throw CheckboxUnavailable("no interactive terminal");
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string(term) == "dumb")
    throw CheckboxUnavailable("the terminal cannot move the cursor");
  if (choices.empty()) throw CheckboxUnavailable("no choices");

  std::vector<bool> checked;
  for (const auto& c : choices) checked.push_back(c.checked);
  std::size_t current = 0;

  const std::string header = styled(style, "qmark", qmark) + " " + message;
  auto render = [&](bool first) {
    std::string out;
    // Each drawing leaves the cursor on the line below the list, so going up by the number of
    // choices reaches the first one. This relies on each choice taking exactly one row.
    if (!first) out += "\x1b[" + std::to_string(choices.size()) + "A\r";  // back to the first choice line
    out += "\x1b[J";
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const bool here = i == current;
      out += here ? styled(style, "pointer", "»") : std::string(" ");
      out += " ";
      out += checked[i] ? styled(style, "checkbox-checked", "●") : styled(style, "checkbox", "○");
      out += " ";
      out += here ? styled(style, "highlighted", choices[i].title) : choices[i].title;
      out += "\r\n";
    }
    write_all(out_fd, out);
  };

  RawTerminal raw(in_fd);
  write_all(out_fd, header + " (arrow keys move, <space> toggles, <enter> confirms)\r\n");
  render(true);
  for (;;) {
    switch (read_key(in_fd)) {
      // The index is unsigned, so Up from 0 is handled apart. With three choices, Up from 0 gives
      // 2 and Down from 2 gives 3 % 3 = 0; the empty check above keeps the divisor above zero.
      case Key::Up: current = current == 0 ? choices.size() - 1 : current - 1; break;
      case Key::Down: current = (current + 1) % choices.size(); break;
      case Key::Toggle: checked[current] = !checked[current]; break;
      case Key::Cancel: write_all(out_fd, "\r\n"); return std::nullopt;
      case Key::Confirm: {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < choices.size(); ++i)
          if (checked[i]) values.push_back(choices[i].value);
        write_all(out_fd, header + " done (" + std::to_string(values.size()) + " selected)\r\n");
        return values;
      }
      // This continues the outer loop and so skips the redraw, as nothing has changed.
      case Key::Other: continue;
    }
    render(false);
  }
}

}  // namespace quenlo::sync_tool
