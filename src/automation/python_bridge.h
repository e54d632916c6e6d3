#pragma once
// Internal to plan_runner: the embedded interpreter and the scripting view of
// a WebDriver session. Everything taking or returning Python objects needs
// the GIL.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "browser/webdriver.h"

// pybind11 types are hidden; so are the types that hold them.
#define QUENLO_PY_HIDDEN __attribute__((visibility("hidden")))

namespace quenlo::automation::detail {

namespace py = pybind11;

// Starts the interpreter once per process (no signal handlers, GIL released
// afterwards) and registers the `quenlo_webdriver` module. Any thread.
void ensure_python();

// The session the scripts drive. Reset to null when the executor returns, so
// a script that kept `driver` somewhere gets InvalidSessionIdException
// instead of touching a session it no longer owns.
struct DriverHandle {
  browser::WebDriver* driver = nullptr;
};

// RAII: lends `driver` to the scripts for one executor call.
class QUENLO_PY_HIDDEN DriverLease {
 public:
  explicit DriverLease(browser::WebDriver& driver);
  ~DriverLease();
  DriverLease(const DriverLease&) = delete;
  DriverLease& operator=(const DriverLease&) = delete;
  const py::object& driver() const { return py_driver_; }

 private:
  std::shared_ptr<DriverHandle> handle_;
  py::object py_driver_;
};

py::object by_class();
py::module_ webdriver_module();

// Runs `code` as a module body with `ns` as globals and locals; adds the
// built-ins when `ns` has none. Throws py::error_already_set.
void run_script(const std::string& code, py::dict& ns, const char* filename);

// ns.get(name): none when absent.
py::object get_name(const py::dict& ns, const char* name);

// Python truth value (may raise).
bool truthy(const py::handle& value);

// str(value) (may raise).
std::string to_text(const py::handle& value);

// JSON view of a Python value: dicts (keys as str), lists, tuples, scalars;
// elements as their W3C reference; anything else as str(value).
nlohmann::ordered_json to_json(const py::handle& value);

// The C++ view of a Python error: PlanInterrupted for stop requests
// (anything not derived from Exception), PythonError otherwise.
[[noreturn]] void rethrow_python_error(py::error_already_set& e);
// True when `e` is a stop request rather than an ordinary failure.
bool is_stop_request(py::error_already_set& e);
std::string error_text(py::error_already_set& e);

}  // namespace quenlo::automation::detail
