/* Whether a signal has come that the Python main thread has not yet run the
   handlers of. CPython tells only its own evaluation loop, through a flag of
   the runtime that the loop clears once it runs the handlers: a call that
   cannot be given up half-way reads it without the interpreter lock, so that
   the handlers run as soon as the call returns, as Python runs them after
   any other call, and not inside it. The flag is internal to the interpreter
   that the modules are built for, hence a unit of its own in C, the
   language of those headers. */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the flag of waiting signals is read as CPython 3.11 keeps it"
#endif

int quon_tavo_python_signals_pending(void) {
    return _Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) != 0;
}
