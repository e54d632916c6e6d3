#pragma once
// The functions the credential-store module exports (C linkage, looked up
// with dlsym). The module carries libsecret and GLib, which only commands
// that need the API key load.
extern "C" {
// 1 when a store is reachable and its default collection unlocked.
int quenlo_store_available(void);
// The key stored for the workspace (malloc'd, for quenlo_store_free), or NULL.
char* quenlo_store_lookup(const char* workspace_id);
// Wipes and frees a value from quenlo_store_lookup.
void quenlo_store_free(char* value);
// 1 when the key was stored.
int quenlo_store_save(const char* workspace_id, const char* label, const char* key);
}
