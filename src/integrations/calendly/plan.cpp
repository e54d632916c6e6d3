// Plan files: where they lie (beside this library) and how they are read.
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/files.h"
#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

namespace fs = std::filesystem;

namespace {

// The plans folder beside this library (any address in it will do).
fs::path plans_dir() { return plans_dir_beside(reinterpret_cast<const void*>(&plans_dir)); }

const char* json_type_name(const nlohmann::json& v) { return v.type_name(); }

}  // namespace

// Built on the first call; later calls return the same static object, so a kept reference stays
// valid.
const fs::path& REMOVE_USER_PLAN_PATH() {
  static const fs::path p = plans_dir() / "remove_user.json";
  return p;
}

const fs::path& CHANGE_ROLE_PLAN_PATH() {
  static const fs::path p = plans_dir() / "change_role.json";
  return p;
}

// Returns an object or a JSON null. An array such as [1] throws TypeError naming "array", and
// empty or malformed text throws from the parser. A null plan gets through here and is refused by
// plan_required and plan_optional.
nlohmann::json _load_plan(const fs::path& plan_path) {
  std::string text;
  {
    std::ifstream in(plan_path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open plan file " + plan_path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }  // closed before parsing, also when parsing fails
  nlohmann::json plan = nlohmann::json::parse(text);
  if (plan.is_object() || plan.is_null()) return plan;
  throw TypeError(std::string("Operation plan must be a dict (JSON object), got ") + json_type_name(plan));
}

// The result refers into plan, so plan must outlive it. A null plan gives TypeError, a missing key
// out_of_range.
const nlohmann::json& plan_required(const nlohmann::json& plan, const std::string& key) {
  if (!plan.is_object()) throw TypeError("Operation plan holds no object (null), cannot read '" + key + "'");
  auto it = plan.find(key);
  if (it == plan.end()) throw std::out_of_range("Operation plan lacks the key '" + key + "'");
  return *it;
}

std::string plan_required_text(const nlohmann::json& plan, const std::string& key) {
  const auto& v = plan_required(plan, key);
  if (!v.is_string()) throw TypeError("Operation plan key '" + key + "' must be text, got " + v.type_name());
  return v.get<std::string>();
}

// The fallback stands in for an absent key alone. With fallback 3, {} yields 3, but a key present
// with null yields null.
nlohmann::json plan_optional(const nlohmann::json& plan, const std::string& key, nlohmann::json fallback) {
  if (!plan.is_object()) throw TypeError("Operation plan holds no object (null), cannot read '" + key + "'");
  auto it = plan.find(key);
  if (it == plan.end()) return fallback;
  return *it;
}

// Zero passes and means no wait. NaN and infinity are refused along with negatives, since a sleep
// needs a finite length; key serves the messages alone.
double plan_seconds(const nlohmann::json& value, const std::string& key) {
  if (!value.is_number()) throw TypeError("Operation plan key '" + key + "' must be a number of seconds");
  double s = value.get<double>();
  if (!std::isfinite(s) || s < 0) throw ValueError("Operation plan key '" + key + "' must not be negative");
  return s;
}

}  // namespace quenlo::calendly
