// The operating system's credential store, behind three functions so other
// stores can be added beside this one. On Linux: the Secret Service, through
// a module that brings libsecret and GLib in only when a command asks for the
// store. Every call is bounded in time: a session bus that never answers
// makes the store unavailable instead of holding the command.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/config.h"
#include "common/secret_store/secret_store_abi.h"

namespace quenlo::config {

namespace {

constexpr const char* kModuleName = "libquenlo_secret_store.so";
// Longest a command waits for one answer of the store.
constexpr std::chrono::seconds kStoreWait{5};

struct StoreModule {
  decltype(&quenlo_store_available) available = nullptr;
  decltype(&quenlo_store_lookup) lookup = nullptr;
  decltype(&quenlo_store_free) free = nullptr;
  decltype(&quenlo_store_save) save = nullptr;
};

// The module beside this library (build tree and install alike), else by name.
std::optional<StoreModule> load_module() {
  std::string path = kModuleName;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&credential_store_available), &info) != 0 && info.dli_fname)
    path = (std::filesystem::path(info.dli_fname).parent_path() / kModuleName).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) handle = ::dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  // Never closed: a call that outlived its wait may still run in it.
  StoreModule m;
  m.available = reinterpret_cast<decltype(m.available)>(::dlsym(handle, "quenlo_store_available"));
  m.lookup = reinterpret_cast<decltype(m.lookup)>(::dlsym(handle, "quenlo_store_lookup"));
  m.free = reinterpret_cast<decltype(m.free)>(::dlsym(handle, "quenlo_store_free"));
  m.save = reinterpret_cast<decltype(m.save)>(::dlsym(handle, "quenlo_store_save"));
  if (!m.available || !m.lookup || !m.free || !m.save) return std::nullopt;
  return m;
}

const StoreModule* store_module() {
  static const std::optional<StoreModule> module = load_module();
  return module ? &*module : nullptr;
}

// Runs `call` on its own thread and waits at most kStoreWait for its result;
// nullopt when it did not finish in time (the thread is left to end alone).
template <class T>
std::optional<T> bounded(std::function<T()> call) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)] {
    T v = call();
    std::lock_guard<std::mutex> lock(state->mu);
    state->value = std::move(v);
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mu);
  if (!state->cv.wait_for(lock, kStoreWait, [&] { return state->value.has_value(); })) return std::nullopt;
  return std::move(state->value);
}

// A session bus is reachable without autolaunching one: the address is set,
// or the per-user bus socket exists. Without one the module is not loaded.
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
  const StoreModule* m = store_module();
  if (!m) return false;
  return bounded<bool>([m] { return m->available() == 1; }).value_or(false);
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
  cfg().keyring = available;
  return available;
}

std::optional<std::string> get_api_key_from_keyring(const std::string& workspace_id) {
  if (!credential_store_available()) return std::nullopt;
  const StoreModule* m = store_module();
  auto key = bounded<std::string>([m, workspace_id] {
    char* secret = m->lookup(workspace_id.c_str());
    std::string value = secret ? secret : "";
    m->free(secret);
    return value;
  });
  if (!key || key->empty()) return std::nullopt;
  return key;
}

bool store_api_key_in_keyring(const std::string& workspace_id, const std::string& key) {
  if (!credential_store_available()) return false;
  const StoreModule* m = store_module();
  const std::string label = "Quenlo agent API key (workspace " + workspace_id + ")";
  return bounded<bool>([m, workspace_id, label, key] {
           return m->save(workspace_id.c_str(), label.c_str(), key.c_str()) == 1;
         }).value_or(false);
}

}  // namespace quenlo::config
