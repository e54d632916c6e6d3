#pragma once
// The error kinds the system raises on purpose (the expected failures are
// return values).
#include <stdexcept>

namespace quenlo {

// A value of the wrong kind reached an operation (a JSON value that is not a
// map, a run id that is not text, ...).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An invalid setting or value, with a fixed message.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace quenlo
