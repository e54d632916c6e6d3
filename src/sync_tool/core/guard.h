#pragma once
// Guards a sync cycle runs before it touches files, the browser or the
// network: the folders, the single-run lock, a TCP reachability probe.
#include <string>

namespace quenlo::sync_tool {

// config::ensure_dirs, then SYNC_CONFIG_DIR and the seven download folders
// (registry order), each owner-only.
void _ensure_dirs();

// Takes data-sync.lock: false (after printing the notice) when another live
// process holds it.
bool _acquire_sync_lock();
// Deletes the lock when it holds this process's id; never throws.
void _release_sync_lock();

// One bounded TCP connect per resolved address. The defaults come from the
// configuration (NETWORK_PROBE_HOST / NETWORK_PROBE_PORT; a public DNS host on 443).
bool _check_network();
bool _check_network(const std::string& host, int port, double timeout = 5.0);

}  // namespace quenlo::sync_tool
