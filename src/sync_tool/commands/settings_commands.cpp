// The settings command words: interval, apps add/remove and target. Each
// change goes to the process first (environment, configuration), then the
// whole settings file is rewritten from the process's effective values.
#include <cstdlib>

#include "common/config.h"
#include "common/errors.h"
#include "common/line_input.h"
#include "common/report.h"
#include "common/text.h"
#include "sync/quenlo_upload.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"

namespace quenlo::sync_tool {

namespace {

// Pads on the right and never cuts: "  Workspace ID:" has 15 characters, so a width of 20 adds
// five spaces, while a label at or over the width comes back unchanged.
std::string padded(const std::string& label, std::size_t width) {
  return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}

// Strips slashes at the two ends and keeps those inside: for "/a/b/" b is 1 and e is 3, so
// substr(1, 3) gives "a/b". Text made of slashes alone gives "", which the prompt treats as a
// missing answer.
std::string strip_slashes(const std::string& text) {
  const auto b = text.find_first_not_of('/');
  if (b == std::string::npos) return "";
  const auto e = text.find_last_not_of('/');
  return text.substr(b, e - b + 1);
}

}  // namespace

// The range check stands before the first change, so a rejected interval leaves the environment,
// the configuration and the file as they were.
void _set_sync_interval_seconds(long long seconds) {
  if (seconds < MIN_SYNC_INTERVAL_SECONDS)
    throw ValueError("Interval must be >= " + std::to_string(MIN_SYNC_INTERVAL_SECONDS) + " seconds.");
  ::setenv(std::string(SYNC_INTERVAL_ENV_KEY).c_str(), std::to_string(seconds).c_str(), 1);
  config::cfg().SYNC_INTERVAL_SECONDS = static_cast<double>(seconds);
  _persist_current_sync_state(std::nullopt, seconds);
}

// The lookup uses the lower-cased key, but the error quotes the text as typed. An app already in
// the list is not added twice, and the result is read back so that the caller gets the list now in
// effect.
std::vector<std::string> _add_sync_app(const std::string& app_key) {
  const std::string key = ascii_lower(app_key);
  if (find_sync_app(key) == nullptr) throw ValueError("Unknown app '" + app_key + "'");
  std::vector<std::string> apps = get_configured_sync_apps();
  if (std::find(apps.begin(), apps.end(), key) == apps.end()) apps.push_back(key);
  _set_configured_sync_apps(apps);
  return get_configured_sync_apps();
}

// Unlike adding, an unknown key is no error here: nothing is filtered out, the sizes match and the
// list is returned without being saved.
std::vector<std::string> _remove_sync_app(const std::string& app_key) {
  const std::string key = ascii_lower(app_key);
  const std::vector<std::string> current = get_configured_sync_apps();
  std::vector<std::string> apps;
  for (const auto& k : current)
    if (k != key) apps.push_back(k);
  if (apps.size() == current.size()) return current;
  _set_configured_sync_apps(apps);
  return get_configured_sync_apps();
}

// Two separate loops, so a rejected URL repeats the URL question alone and keeps the workspace
// already given. Nothing is stored here; the callers do that.
std::pair<std::string, std::string> _prompt_sync_target() {
  const std::string workspace_default = trim(config::cfg().WORKSPACE_ID);
  const std::string workspace_prompt = workspace_default.empty()
                                           ? "  QUENLO_WORKSPACE_ID [required]: "
                                           : "  QUENLO_WORKSPACE_ID [" + workspace_default + "]: ";
  std::string workspace_id;
  for (;;) {
    const std::string answer = trim(read_line(workspace_prompt));
    // The default passes through the same clean-up as a typed answer, so a default of "/" also
    // ends up empty and the question is asked again.
    workspace_id = strip_slashes(trim(answer.empty() ? workspace_default : answer));
    if (!workspace_id.empty()) break;
    report::line("  QUENLO_WORKSPACE_ID is required for data sync uploads.");
  }
  const std::string app_url_default = upload::get_sync_app_base_url();
  for (;;) {
    const std::string answer = trim(read_line("  QUENLO_SYNC_APP_URL [" + app_url_default + "]: "));
    try {
      return {workspace_id, _normalize_app_url(answer.empty() ? app_url_default : answer)};
    } catch (const ValueError& e) {
      report::line(std::string("  ") + e.what());
    }
  }
}

// Both answers are in hand before anything changes, so an interrupt at a prompt leaves the stored
// target alone.
void configure_target() {
  InterruptGuard guard;
  try {
    _ensure_dirs();
    report::line("Configure sync target (Quenlo URL + workspace)...");
    const auto [workspace_id, app_url] = _prompt_sync_target();
    config::cfg().WORKSPACE_ID = workspace_id;
    ::setenv("QUENLO_WORKSPACE_ID", workspace_id.c_str(), 1);
    ::setenv("QUENLO_SYNC_APP_URL", app_url.c_str(), 1);
    _persist_sync_env(workspace_id, app_url);
    report::line("\nSaved sync target configuration.");
    report::line(padded("  Workspace ID:", 20) + workspace_id);
    report::line(padded("  Quenlo URL:", 20) + app_url);
    report::line(padded("  Sync settings:", 20) + SYNC_ENV_FILE().string());
    report::line("\nRun 'quenlo-sync setup' to refresh logins for this target if needed.");
  } catch (const KeyboardInterrupt&) {
    exit_interrupted();
  }
}

}  // namespace quenlo::sync_tool
