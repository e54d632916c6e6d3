/*
 * Embeds a Python interpreter and gives plan scripts a Python-style driver API on top of a C++
 * browser session. ensure_python must have completed before the rest is used, since it builds the
 * module, registers the wrapper classes and publishes g_bridge. A DriverLease then wraps the
 * session in a ScriptDriver, and the elements found through it share the same DriverHandle, so
 * clearing that one pointer cuts off driver and elements together. Script arguments go out through
 * to_wire and browser results come back through from_wire, both with the GIL held, while the
 * browser calls between them mostly run with it released. C++ browser errors become Python
 * exceptions in translate, and rethrow_python_error carries Python errors the other way.
 */
#include "automation/python_bridge.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <mutex>
#include <vector>

#include "automation/plan_runner.h"

namespace quenlo::automation::detail {
namespace {

// Python source of the module's exception hierarchy and locator kinds. The
// exception names are the ones plan authors already know from the usual
// scripting library.
const char* const kModuleSource = R"PY(
class WebDriverException(Exception):
    def __init__(self, msg=None, screen=None, stacktrace=None):
        super().__init__(msg)
        self.msg = msg
        self.screen = screen
        self.stacktrace = stacktrace

    def __str__(self):
        return "" if self.msg is None else str(self.msg)

class InvalidElementStateException(WebDriverException): pass
class NoSuchElementException(WebDriverException): pass
class StaleElementReferenceException(WebDriverException): pass
class ElementNotInteractableException(InvalidElementStateException): pass
class ElementClickInterceptedException(WebDriverException): pass
class TimeoutException(WebDriverException): pass
class InvalidSessionIdException(WebDriverException): pass
class JavascriptException(WebDriverException): pass
class InvalidSelectorException(WebDriverException): pass
class NoSuchWindowException(WebDriverException): pass
class SessionNotCreatedException(WebDriverException): pass

class By:
    pass
)PY";

// Module objects, created once and never destroyed (the interpreter is never
// finalised, so there is no safe moment to drop them).
struct Bridge {
  py::module_ module;
  py::object by;
  py::object time;
};
// Null until start has finished building the module. translate tests for that, but by_class and
// webdriver_module dereference it directly, so they need ensure_python first.
Bridge* g_bridge = nullptr;
std::once_flag g_once;

// Gate to the raw driver pointer: ScriptElement::element and ScriptDriver::driver both pass
// through it, so a handle cleared by ~DriverLease raises a Python-visible error instead of a null
// dereference.
std::shared_ptr<DriverHandle> checked(const std::shared_ptr<DriverHandle>& h) {
  if (!h || !h->driver)
    throw browser::InvalidSessionError("invalid session id", "the plan's browser session is no longer available");
  return h;
}

class QUENLO_PY_HIDDEN ScriptElement;

nlohmann::json to_wire(const py::handle& value, const std::shared_ptr<DriverHandle>& h);
py::object from_wire(const nlohmann::json& value, const std::shared_ptr<DriverHandle>& h);

// Script-side element, stored as an id plus the shared handle rather than as a WebElement.
// element() builds a fresh WebElement per call, which repeats the session check each time. It
// holds no Python objects, so it can be created and copied while the GIL is released.
class QUENLO_PY_HIDDEN ScriptElement {
 public:
  ScriptElement(std::shared_ptr<DriverHandle> h, std::string id) : h_(std::move(h)), id_(std::move(id)) {}
  browser::WebElement element() const { return browser::WebElement(checked(h_)->driver, id_); }
  const std::string& id() const { return id_; }
  const std::shared_ptr<DriverHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<DriverHandle> h_;
  std::string id_;
};

// Script-side driver. It does not own the browser session: a script may keep this object after the
// lease ends, and driver() then throws because the shared handle has been cleared.
class QUENLO_PY_HIDDEN ScriptDriver {
 public:
  explicit ScriptDriver(std::shared_ptr<DriverHandle> h) : h_(std::move(h)) {}
  browser::WebDriver& driver() const { return *checked(h_)->driver; }
  const std::shared_ptr<DriverHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<DriverHandle> h_;
};

// Keeps the ids and ties them to the given handle. It touches no Python state, which lets
// find_elements call it with the GIL released; pybind11 builds the Python list after the call
// guard has ended.
std::vector<ScriptElement> wrap_all(const std::shared_ptr<DriverHandle>& h, const std::vector<browser::WebElement>& els) {
  std::vector<ScriptElement> out;
  out.reserve(els.size());
  for (const auto& e : els) out.emplace_back(h, e.id());
  return out;
}

// Converts a script argument to JSON for the browser, recursing through containers. Needs the GIL.
// Unlike to_json it is strict: a type it does not know raises TypeError, and an integer outside
// the signed 64-bit range fails the cast instead of turning into text.
nlohmann::json to_wire(const py::handle& value, const std::shared_ptr<DriverHandle>& h) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<ScriptElement>(value)) return value.cast<const ScriptElement&>().element().to_json();
  // Must come before the integer test: Python's bool is a subclass of int, so PyLong_Check also
  // accepts True, which would then reach the browser as 1.
  if (PyBool_Check(value.ptr())) return value.cast<bool>();
  if (PyLong_Check(value.ptr())) return value.cast<long long>();
  if (PyFloat_Check(value.ptr())) return value.cast<double>();
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    nlohmann::json arr = nlohmann::json::array();
    for (auto item : value) arr.push_back(to_wire(item, h));
    return arr;
  }
  if (PyDict_Check(value.ptr())) {
    nlohmann::json obj = nlohmann::json::object();
    // Keys are passed through str, so {1: "a"} is sent as {"1": "a"}. Two keys with the same text
    // collapse into one, and the later value wins.
    for (auto [k, v] : value.cast<py::dict>()) obj[py::str(k).cast<std::string>()] = to_wire(v, h);
    return obj;
  }
  // Raised inside the script as an ordinary TypeError. Passing a set, for example, gives "Object
  // of type set cannot be passed to the browser".
  throw py::type_error("Object of type " + std::string(py::str(value.get_type().attr("__name__"))) +
                       " cannot be passed to the browser");
}

// Builds Python objects from a browser result, so the GIL must be held. Scalars convert without a
// session, but a JSON object needs a live handle because it may be an element reference.
py::object from_wire(const nlohmann::json& value, const std::shared_ptr<DriverHandle>& h) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<long long>());
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the signed 64-bit maximum stay
      // positive.
      return py::int_(value.get<unsigned long long>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.get<double>());
    case nlohmann::json::value_t::string:
      return py::str(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(from_wire(item, h));
      return out;
    }
    case nlohmann::json::value_t::object: {
      // The element test goes before the dict conversion; otherwise a script returning a DOM node
      // would get a plain dict with no click or text. Since arrays and dicts recurse, elements
      // nested inside them are wrapped too.
      if (auto el = checked(h)->driver->element_from_json(value)) return py::cast(ScriptElement(h, el->id()));
      py::dict out;
      for (const auto& [k, v] : value.items()) out[py::str(k)] = from_wire(v, h);
      return out;
    }
    default:
      return py::none();
  }
}

// Works in three steps: convert the arguments with the GIL, run the script without it, convert the
// result with it again. Other Python threads can run during the wait, and the middle step handles
// only C++ and JSON values.
py::object run_in_browser(const ScriptDriver& d, const std::string& script, const py::args& args, bool async) {
  nlohmann::json wire = nlohmann::json::array();
  for (auto a : args) wire.push_back(to_wire(a, d.handle()));
  nlohmann::json result;
  {
    py::gil_scoped_release release;
    result = async ? d.driver().execute_async_script(script, wire) : d.driver().execute_script(script, wire);
  }
  return from_wire(result, d.handle());
}

// Leaves the Python error indicator set, as pybind11 expects of a translator. The class is called
// with the message alone, so msg holds what() while screen and stacktrace stay None.
void set_python_error(const char* cls, const std::exception& e) {
  py::object type = g_bridge->module.attr(cls);
  PyErr_SetString(type.ptr(), e.what());
}

// pybind11 calls this when a bound function throws. An exception that matches no handler leaves
// through the rethrow, which lets pybind11 try its other translators. The general WebDriverError
// handler has to stay last, or it would catch more specific errors derived from it.
void translate(std::exception_ptr p) {
  if (!p) return;
  // Without the bridge there are no Python classes to look up, so the exception is passed on
  // unchanged.
  if (!g_bridge) std::rethrow_exception(p);
  try {
    std::rethrow_exception(p);
  } catch (const browser::NoSuchElementError& e) {
    set_python_error("NoSuchElementException", e);
  } catch (const browser::StaleElementReferenceError& e) {
    set_python_error("StaleElementReferenceException", e);
  } catch (const browser::ElementNotInteractableError& e) {
    set_python_error("ElementNotInteractableException", e);
  } catch (const browser::ElementClickInterceptedError& e) {
    set_python_error("ElementClickInterceptedException", e);
  } catch (const browser::TimeoutError& e) {
    set_python_error("TimeoutException", e);
  } catch (const browser::InvalidSessionError& e) {
    set_python_error("InvalidSessionIdException", e);
  } catch (const browser::JavascriptError& e) {
    set_python_error("JavascriptException", e);
  } catch (const browser::InvalidSelectorError& e) {
    set_python_error("InvalidSelectorException", e);
  } catch (const browser::NoSuchWindowError& e) {
    set_python_error("NoSuchWindowException", e);
  } catch (const browser::SessionNotCreatedError& e) {
    set_python_error("SessionNotCreatedException", e);
  } catch (const browser::WebDriverError& e) {
    set_python_error("WebDriverException", e);
  }
}

using Release = py::call_guard<py::gil_scoped_release>;

// Property getters that wait on the browser without holding the GIL.
template <class F>
py::cpp_function released(F f) {
  // The guard is built into the function object here because pybind11 does not apply a call_guard
  // given as an extra to def_property_readonly with a plain callable.
  return py::cpp_function(std::move(f), Release());
}

// Fills the module in order: the Python source first, since it creates the By class that the next
// lines extend, then the two wrapper classes, then the translator. By takes its values from the
// C++ constants, so By.ID in a script equals the default of find_element.
void bind(py::module_& m) {
  py::exec(kModuleSource, m.attr("__dict__"));
  py::object by = m.attr("By");
  by.attr("CSS_SELECTOR") = browser::By::CSS_SELECTOR;
  by.attr("XPATH") = browser::By::XPATH;
  by.attr("TAG_NAME") = browser::By::TAG_NAME;
  by.attr("ID") = browser::By::ID;
  by.attr("NAME") = browser::By::NAME;
  by.attr("CLASS_NAME") = browser::By::CLASS_NAME;
  by.attr("LINK_TEXT") = browser::By::LINK_TEXT;
  by.attr("PARTIAL_LINK_TEXT") = browser::By::PARTIAL_LINK_TEXT;

  py::class_<ScriptElement>(m, "WebElement")
      .def_property_readonly("id", &ScriptElement::id)
      .def_property_readonly("text", released([](const ScriptElement& e) { return e.element().text(); }))
      .def_property_readonly("tag_name", released([](const ScriptElement& e) { return e.element().tag_name(); }))
      .def_property_readonly("parent", [](const ScriptElement& e) { return ScriptDriver(e.handle()); })
      .def(
          "get_attribute", [](const ScriptElement& e, const std::string& name) { return e.element().get_attribute(name); },
          py::arg("name"), Release())
      .def(
          "get_dom_attribute",
          [](const ScriptElement& e, const std::string& name) { return e.element().get_attribute(name); },
          py::arg("name"), Release())
      .def(
          "get_property",
          [](const ScriptElement& e, const std::string& name) {
            // Declared outside the inner scope so the JSON result survives it: the browser call
            // runs without the GIL, and from_wire runs once the GIL is held again.
            nlohmann::json v;
            {
              py::gil_scoped_release release;
              v = e.element().get_property(name);
            }
            return from_wire(v, e.handle());
          },
          py::arg("name"))
      .def(
          "value_of_css_property",
          [](const ScriptElement& e, const std::string& name) {
            auto el = e.element();
            // The value must arrive as a JSON string; get<std::string> throws a JSON type error on
            // anything else.
            return el.driver().command("GET", "/element/" + el.id() + "/css/" + name).get<std::string>();
          },
          py::arg("property_name"), Release())
      .def(
          "is_displayed", [](const ScriptElement& e) { return e.element().is_displayed(); }, Release())
      .def(
          "is_enabled", [](const ScriptElement& e) { return e.element().is_enabled(); }, Release())
      .def(
          "is_selected",
          [](const ScriptElement& e) {
            auto el = e.element();
            return el.driver().command("GET", "/element/" + el.id() + "/selected").get<bool>();
          },
          Release())
      .def(
          "click", [](const ScriptElement& e) { e.element().click(); }, Release())
      .def(
          "clear", [](const ScriptElement& e) { e.element().clear(); }, Release())
      .def("send_keys",
           [](const ScriptElement& e, const py::args& values) {
             std::string text;
             // Arguments are converted with str and joined without a separator, so send_keys("a",
             // 5) types "a5". This calls into Python, so it has to finish before the GIL is
             // released on the next line.
             for (auto v : values) text += py::str(v).cast<std::string>();
             py::gil_scoped_release release;
             e.element().send_keys(text);
           })
      .def(
          "find_element",
          [](const ScriptElement& e, const std::string& by, const std::string& value) {
            // Searches below this element, and the result inherits its handle, so it expires
            // together with the parent element and the driver.
            return ScriptElement(e.handle(), e.element().find_element(by, value).id());
          },
          py::arg("by") = browser::By::ID, py::arg("value") = "", Release())
      .def(
          "find_elements",
          [](const ScriptElement& e, const std::string& by, const std::string& value) {
            return wrap_all(e.handle(), e.element().find_elements(by, value));
          },
          py::arg("by") = browser::By::ID, py::arg("value") = "", Release())
      .def(
          "scroll_into_view", [](const ScriptElement& e) { e.element().scroll_into_view(); }, Release())
      .def_property_readonly("screenshot_as_png",
                             [](const ScriptElement& e) {
                               std::string png;
                               {
                                 py::gil_scoped_release release;
                                 png = e.element().screenshot_png();
                               }
                               // Returned as bytes because pybind11 would decode a std::string as
                               // UTF-8, and a PNG starts with byte 0x89, which is not valid there.
                               // Creating the bytes object needs the GIL, hence the inner scope
                               // above.
                               return py::bytes(png);
                             })
      .def("__eq__",
           [](const ScriptElement& a, const py::object& b) {
             // Taking a plain object makes comparison with another type return False instead of
             // raising TypeError. Two separately found wrappers of one element are equal when
             // their ids match; __hash__ uses the same id, so they also collapse in a set or as
             // dict keys.
             return py::isinstance<ScriptElement>(b) && a.id() == b.cast<const ScriptElement&>().id();
           })
      .def("__hash__", [](const ScriptElement& e) { return py::hash(py::str(e.id())); })
      .def("__repr__", [](const ScriptElement& e) { return "<WebElement id=\"" + e.id() + "\">"; });

  py::class_<ScriptDriver>(m, "WebDriver")
      .def_property_readonly("name", [](const ScriptDriver&) { return "chrome"; })
      .def_property_readonly("session_id", [](const ScriptDriver& d) { return d.driver().session_id(); })
      .def_property_readonly("current_url", released([](const ScriptDriver& d) { return d.driver().current_url(); }))
      .def_property_readonly("title", released([](const ScriptDriver& d) { return d.driver().title(); }))
      .def_property_readonly("page_source", released([](const ScriptDriver& d) { return d.driver().page_source(); }))
      .def(
          "get", [](const ScriptDriver& d, const std::string& url) { d.driver().get(url); }, py::arg("url"),
          Release())
      .def(
          "back", [](const ScriptDriver& d) { d.driver().back(); }, Release())
      .def(
          "forward", [](const ScriptDriver& d) { d.driver().command("POST", "/forward", nlohmann::json::object()); },
          Release())
      .def(
          "refresh", [](const ScriptDriver& d) { d.driver().refresh(); }, Release())
      .def(
          "find_element",
          [](const ScriptDriver& d, const std::string& by, const std::string& value) {
            return ScriptElement(d.handle(), d.driver().find_element(by, value).id());
          },
          py::arg("by") = browser::By::ID, py::arg("value") = "", Release())
      .def(
          "find_elements",
          [](const ScriptDriver& d, const std::string& by, const std::string& value) {
            return wrap_all(d.handle(), d.driver().find_elements(by, value));
          },
          py::arg("by") = browser::By::ID, py::arg("value") = "", Release())
      .def("execute_script",
           [](const ScriptDriver& d, const std::string& script, const py::args& args) {
             return run_in_browser(d, script, args, false);
           })
      .def("execute_async_script",
           [](const ScriptDriver& d, const std::string& script, const py::args& args) {
             return run_in_browser(d, script, args, true);
           })
      .def(
          "implicitly_wait",
          [](const ScriptDriver& d, double seconds) {
            // Converts seconds to whole milliseconds, dropping the fraction: 0.5 becomes 500 and
            // 1.2345 becomes 1234.
            d.driver().command("POST", "/timeouts", {{"implicit", static_cast<long long>(seconds * 1000)}});
          },
          py::arg("time_to_wait"), Release())
      .def(
          "set_page_load_timeout", [](const ScriptDriver& d, double s) { d.driver().set_page_load_timeout(s); },
          py::arg("time_to_wait"), Release())
      .def(
          "set_script_timeout", [](const ScriptDriver& d, double s) { d.driver().set_script_timeout(s); },
          py::arg("time_to_wait"), Release())
      .def("get_screenshot_as_png",
           [](const ScriptDriver& d) {
             std::string png;
             {
               py::gil_scoped_release release;
               png = d.driver().screenshot_png();
             }
             return py::bytes(png);
           })
      .def(
          "save_screenshot",
          [](const ScriptDriver& d, const std::string& path) {
            d.driver().save_screenshot(path);
            // Reached only when save_screenshot returned normally; a failure it throws shows up as
            // a Python exception, not as False.
            return true;
          },
          py::arg("filename"), Release())
      .def("get_cookies", [](const ScriptDriver& d) {
        nlohmann::json cookies;
        {
          py::gil_scoped_release release;
          cookies = d.driver().get_cookies();
        }
        return from_wire(cookies, d.handle());
      });

  // Registered while g_bridge is still null, which is why translate has its own check for that
  // state.
  py::register_exception_translator(&translate);
}

// Runs once, through ensure_python. If the host process already runs Python, its interpreter is
// used and the GIL is taken just for the setup; otherwise the interpreter is created here and this
// thread already holds the GIL.
void start() {
  bool own = !Py_IsInitialized();
  if (own) py::initialize_interpreter(/*init_signal_handlers=*/false);
  {
    // Holds the GIL when we own the interpreter; otherwise takes it.
    std::unique_ptr<py::gil_scoped_acquire> gil;
    if (!own) gil = std::make_unique<py::gil_scoped_acquire>();
    auto* b = new Bridge();
    // Creates an empty module object in memory, so no module file is needed. The borrow adds a
    // reference of its own, which keeps the module alive after the temporary from the call is
    // gone.
    b->module = py::reinterpret_borrow<py::module_>(py::module_::import("types").attr("ModuleType")("quenlo_webdriver"));
    bind(b->module);
    b->by = b->module.attr("By");
    b->time = py::module_::import("time");
    // Lets a script write "import quenlo_webdriver", as Python looks in sys.modules before
    // searching for a file.
    py::module_::import("sys").attr("modules")["quenlo_webdriver"] = b->module;
    // Published last, so code that finds a non-null g_bridge sees a fully built module.
    g_bridge = b;
  }
  // Leave the GIL free for whichever worker thread runs a plan next.
  if (own) PyEval_SaveThread();
}

}  // namespace

// Concurrent first callers wait until start is done, and later calls return at once.
void ensure_python() { std::call_once(g_once, start); }

// Needs the GIL and a completed ensure_python, because py::cast looks up the registered
// ScriptDriver class. The driver is borrowed and must outlive the lease.
DriverLease::DriverLease(browser::WebDriver& driver) : handle_(std::make_shared<DriverHandle>()) {
  handle_->driver = &driver;
  py_driver_ = py::cast(ScriptDriver(handle_));
}

// Clears the pointer inside the shared handle, which may live on in objects a script has kept. The
// GIL must be held here, since destroying py_driver_ afterwards drops a Python reference.
DriverLease::~DriverLease() { handle_->driver = nullptr; }

py::object by_class() { return g_bridge->by; }
py::module_ webdriver_module() { return g_bridge->module; }

void run_script(const std::string& code, py::dict& ns, const char* filename) {
  // PyEval_GetBuiltins returns a borrowed reference, so it is wrapped as a plain handle and the
  // dict takes its own. A caller that supplies its own __builtins__ keeps it.
  if (!ns.contains("__builtins__")) ns["__builtins__"] = py::handle(PyEval_GetBuiltins());
  // Compiling separately reports a syntax error before any of the code has run. The filename is
  // just the label shown in tracebacks.
  py::object compiled = py::reinterpret_steal<py::object>(Py_CompileString(code.c_str(), filename, Py_file_input));
  if (!compiled) throw py::error_already_set();
  // The same dict serves as globals and locals, so top-level names become globals. With two dicts,
  // a function defined by the script could not see the script's own imports or helper functions.
  py::object result = py::reinterpret_steal<py::object>(PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr()));
  if (!result) throw py::error_already_set();
}

// A missing name and a name set to None look the same to the caller.
py::object get_name(const py::dict& ns, const char* name) {
  PyObject* v = PyDict_GetItemString(ns.ptr(), name);  // borrowed
  if (!v) return py::none();
  // Takes a reference of its own, so the value stays valid even if the name is later removed from
  // the dict.
  return py::reinterpret_borrow<py::object>(v);
}

bool truthy(const py::handle& value) {
  // Gives -1 when __bool__ or __len__ raises, which must not be read as true.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string to_text(const py::handle& value) {
  py::str s(value);  // raises on a failing __str__
  return s.cast<std::string>();
}

// Lenient counterpart of to_wire for script results: unknown types become their str text instead
// of an error. It uses ordered_json so that dict entries keep their Python insertion order. Needs
// the GIL.
nlohmann::ordered_json to_json(const py::handle& value) {
  using J = nlohmann::ordered_json;
  PyObject* p = value.ptr();
  if (value.is_none()) return nullptr;
  if (PyBool_Check(p)) return value.cast<bool>();
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // A non-zero overflow flag means the integer does not fit in a long long; it is then kept
    // exactly as text, so 2**64 becomes "18446744073709551616".
    if (overflow == 0) return v;
    return to_text(value);
  }
  if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
  if (PyUnicode_Check(p)) return value.cast<std::string>();
  // Goes through element(), so results containing elements must be converted while the lease is
  // still alive.
  if (py::isinstance<ScriptElement>(value)) return J(value.cast<const ScriptElement&>().element().to_json());
  if (PyDict_Check(p)) {
    J obj = J::object();
    // Non-string keys become text and can collide: {1: "a", "1": "b"} yields the single entry "1":
    // "b".
    for (auto [k, v] : value.cast<py::dict>()) obj[PyUnicode_Check(k.ptr()) ? k.cast<std::string>() : to_text(k)] = to_json(v);
    return obj;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    J arr = J::array();
    for (auto item : value) arr.push_back(to_json(item));
    return arr;
  }
  return to_text(value);
}

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they count
// as stop requests, while ValueError does not.
bool is_stop_request(py::error_already_set& e) { return !e.matches(PyExc_Exception); }

std::string error_text(py::error_already_set& e) {
  try {
    return to_text(e.value());
  } catch (py::error_already_set&) {
    // Used when the exception's own __str__ raises, so reporting one error does not fail with
    // another. A class Foo with a broken __str__ gives "<unprintable Foo object>".
    return "<unprintable " + to_text(e.type().attr("__name__")) + " object>";
  }
}

// Type name and message are copied into C++ strings before throwing. For example, ValueError("no
// rows") becomes PythonError with "ValueError" and "no rows", while SystemExit becomes
// PlanInterrupted. The GIL is needed for reading both.
void rethrow_python_error(py::error_already_set& e) {
  std::string type = to_text(e.type().attr("__name__"));
  std::string text = error_text(e);
  if (is_stop_request(e)) throw PlanInterrupted(type, text);
  throw PythonError(type, text);
}

}  // namespace quenlo::automation::detail
