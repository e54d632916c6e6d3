/*
 * Formats a system-clock time as UTC text, splitting it into whole seconds and a microsecond
 * fraction.
 */
#include "common/timefmt.h"

#include <ctime>
#include <cstdio>

namespace quenlo {

std::string iso_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  auto secs = time_point_cast<seconds>(us);
  // The cast rounds toward zero, so half a second before the epoch gives 0; stepping back to -1
  // makes `frac` 500000 and the text 1969-12-31T23:59:59.500000+00:00. `frac` thus stays within 0
  // to 999999.
  if (secs > us) secs -= seconds(1);  // floor for times before the epoch
  const long long frac = (us - secs).count();
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  if (frac != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

}  // namespace quenlo
