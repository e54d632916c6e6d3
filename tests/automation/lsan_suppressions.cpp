// The embedded interpreter lives until the process exits and is never
// finalised, so what it and its bindings allocate is still held at exit.
// Leaks in our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\n"
         "leak:pybind11::\n";
}
