// The Secret Service through libsecret, as a module loaded at run time (the
// loader checks for a session bus first). Every call fails soft: without an
// unlocked default collection nothing more is asked of D-Bus (a locked or
// missing collection would otherwise wait for a prompt).
#include <cstdlib>
#include <cstring>

#include <libsecret/secret.h>

#include "common/secret_store/secret_store_abi.h"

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

}  // namespace

extern "C" int quenlo_store_available(void) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return 0;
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
  return usable ? 1 : 0;
}

extern "C" char* quenlo_store_lookup(const char* workspace_id) {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(api_key_schema(), nullptr, &error, "workspace_id", workspace_id, nullptr);
  if (error) g_error_free(error);
  if (!secret) return nullptr;
  char* copy = strdup(secret);
  secret_password_free(secret);  // wipes the copy libsecret handed out
  return copy;
}

extern "C" void quenlo_store_free(char* value) {
  if (!value) return;
  explicit_bzero(value, std::strlen(value));
  std::free(value);
}

extern "C" int quenlo_store_save(const char* workspace_id, const char* label, const char* key) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label, key, nullptr,
                                           &error, "workspace_id", workspace_id, nullptr);
  if (error) g_error_free(error);
  return ok == TRUE ? 1 : 0;
}
