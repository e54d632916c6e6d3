// The operating system's credential store, behind three functions so other
// stores can be added beside this one. On Linux: the Secret Service through
// libsecret. Every call fails fast and soft: without a session bus, or
// without an unlocked default collection, nothing is asked of D-Bus at all
// (a locked or missing collection would otherwise wait for a prompt).
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "common/config.h"

namespace quenlo::config {

namespace {

const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {
      "com.quenlo.agent.ApiKey",
      SECRET_SCHEMA_NONE,
      {
          {"workspace_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A session bus is reachable without autolaunching one: the address is set,
// or the per-user bus socket exists.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

bool probe_store() {
  if (!session_bus_present()) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool usable = false;
  if (collection) {
    usable = !secret_collection_get_locked(collection);
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return usable;
}

}  // namespace

bool credential_store_available() {
  // Asked once per bus: the answer does not change while a command runs, and
  // each probe is a D-Bus round trip.
  static std::mutex mu;
  static std::optional<std::string> asked_for;
  static bool available = false;
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string bus_key = std::string(addr ? addr : "") + '\n' + (runtime ? runtime : "");
  std::lock_guard<std::mutex> lock(mu);
  if (asked_for != bus_key) {
    available = probe_store();
    asked_for = bus_key;
  }
  return available;
}

std::optional<std::string> get_api_key_from_keyring(const std::string& workspace_id) {
  if (!credential_store_available()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(api_key_schema(), nullptr, &error, "workspace_id",
                                              workspace_id.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  std::string key(secret);
  secret_password_free(secret);  // wipes the copy libsecret handed out
  if (key.empty()) return std::nullopt;
  return key;
}

bool store_api_key_in_keyring(const std::string& workspace_id, const std::string& key) {
  if (!credential_store_available()) return false;
  GError* error = nullptr;
  const std::string label = "Quenlo agent API key (workspace " + workspace_id + ")";
  gboolean ok = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           key.c_str(), nullptr, &error, "workspace_id",
                                           workspace_id.c_str(), nullptr);
  if (error) g_error_free(error);
  return ok == TRUE;
}

}  // namespace quenlo::config
