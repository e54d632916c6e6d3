/*
 * Turns ISO 8601 text into a system_clock time in one left-to-right pass. parse_iso_datetime moves
 * a Cursor over the text, each step either consuming the expected characters or ending the parse
 * with nullopt. The date is checked by valid_date before days_from_civil turns it into a day
 * count, and the clock reading, offset and fraction are then combined with that count. Nothing is
 * shared between calls.
 */
#include "sync_tool/core/iso_time.h"

namespace quenlo::sync_tool {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ == s_.size(); }
  // The NUL returned at the end matches none of the characters the parser asks for, so take fails
  // there and i_ never passes the size, which the unsigned subtraction in digits relies on.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(size_t n) {
    if (s_.size() - i_ < n) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  bool digit_next() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(int y, int m, int d) {
  // Years are counted from March so that the leap day falls last: 2000-03-01 gives era 5 and doe
  // 0, so 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_date(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso_datetime(std::string_view text) {
  using namespace std::chrono;
  Cursor c(text);
  auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.take('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !valid_date(*y, *mo, *d)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  long long micros = 0;
  long long offset_minutes = 0;
  if (!c.at_end()) {
    if (!c.take('T') && !c.take(' ')) return std::nullopt;
    auto h = c.digits(2);
    if (!h || !c.take(':')) return std::nullopt;
    auto mi = c.digits(2);
    if (!mi) return std::nullopt;
    hh = *h;
    mm = *mi;
    if (c.take(':')) {
      auto s = c.digits(2);
      if (!s) return std::nullopt;
      ss = *s;
      if (c.take('.') || c.take(',')) {
        int n = 0;
        long long frac = 0;
        while (c.digit_next()) {
          const int digit = c.peek() - '0';
          c.take(c.peek());
          // Digits after the sixth are consumed but dropped; n still counts them for the length
          // check. ".5" ends as 500000, ".1234567" as 123456.
          if (n < 6) frac = frac * 10 + digit;
          ++n;
        }
        if (n == 0 || n > 9) return std::nullopt;
        for (int k = std::min(n, 6); k < 6; ++k) frac *= 10;
        micros = frac;
      }
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    if (c.take('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
      const int sign = c.peek() == '-' ? -1 : 1;
      c.take(c.peek());
      auto oh = c.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      if (c.take(':')) {
        auto m2 = c.digits(2);
        if (!m2) return std::nullopt;
        om = *m2;
      } else if (c.digit_next()) {
        auto m2 = c.digits(2);
        if (!m2) return std::nullopt;
        om = *m2;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      offset_minutes = sign * (*oh * 60 + om);
    }
  }
  // Leftover characters void the whole result, so a valid date followed by other text is refused.
  if (!c.at_end()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00+02:30 has offset_minutes 150 and becomes 09:30.
  const long long secs =
      days_from_civil(*y, *mo, *d) * 86400LL + hh * 3600LL + mm * 60LL + ss - offset_minutes * 60LL;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + microseconds(micros)));
}

}  // namespace quenlo::sync_tool
