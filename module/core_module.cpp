// The CPython boundary: argument binding and conversion, the interpreter lock
// released around the core, failures mapped to exceptions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/reference.h"
#include "driver/report.h"
#include "driver/validate.h"
#include "repair/repair.h"

namespace {

using meridel::Limits;

// Binds positional and keyword arguments to parameter slots, raising the
// interpreter's usual TypeErrors. Returns false with an exception set.
bool bind(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          const std::vector<const char*>& params, Py_ssize_t positional, std::vector<PyObject*>& slots) {
    slots.assign(params.size(), nullptr);
    if (nargs > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", function, positional,
                     positional == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        Py_ssize_t len;
        const char* name = PyUnicode_AsUTF8AndSize(key, &len);
        if (!name) return false;
        size_t index = params.size();
        for (size_t p = 0; p < params.size(); ++p)
            if (std::string_view(name, len) == params[p]) index = p;
        if (index == params.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, params[index]);
            return false;
        }
        slots[index] = args[nargs + k];
    }
    for (Py_ssize_t p = 0; p < positional; ++p)
        if (!slots[p]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function, params[p], p + 1);
            return false;
        }
    return true;
}

// Re-raises the current TypeError as "argument 'name': reason".
void name_argument_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    if (text)
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
    else
        PyErr_Format(PyExc_TypeError, "argument '%s': invalid value", name);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
}

std::string type_name(PyObject* obj) {
    PyObject* type = PyObject_Type(obj);
    PyObject* name = type ? PyObject_GetAttrString(type, "__name__") : nullptr;
    std::string out = "?";
    if (name) {
        const char* s = PyUnicode_AsUTF8AndSize(name, nullptr);
        if (s) out = s;
    }
    PyErr_Clear();
    Py_XDECREF(name);
    Py_XDECREF(type);
    return out;
}

bool convert_path(const char* name, PyObject* obj, std::string& out) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(obj, &bytes)) {
        name_argument_error(name);
        return false;
    }
    char* data;
    Py_ssize_t len;
    PyBytes_AsStringAndSize(bytes, &data, &len);
    out.assign(data, len);
    Py_DECREF(bytes);
    return true;
}

bool convert_budget(const char* name, PyObject* obj, uint64_t& out) {
    if (!obj || obj == Py_None) return true;
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
        name_argument_error(name);
        return false;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert_text(const char* name, PyObject* obj, std::optional<std::string>& out) {
    if (!obj || obj == Py_None) return true;
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name, type_name(obj).c_str());
        return false;
    }
    Py_ssize_t len;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!data) return false;
    out.emplace(data, len);
    return true;
}

// The budgets and reference moment shared by every function, from `first` on.
bool convert_common(const std::vector<PyObject*>& slots, size_t first, Limits& limits) {
    static const char* names[] = {"max_entry_bytes", "max_total_bytes", "max_rows", "max_columns",
                                  "max_notices_per_file"};
    uint64_t* fields[] = {&limits.max_entry_bytes, &limits.max_total_bytes, &limits.max_rows, &limits.max_columns,
                          &limits.max_notices_per_file};
    for (size_t i = 0; i < 5; ++i)
        if (!convert_budget(names[i], slots[first + i], *fields[i])) return false;
    std::optional<std::string> date, time;
    if (!convert_text("reference_date", slots[first + 5], date)) return false;
    if (!convert_text("reference_time", slots[first + 6], time)) return false;
    auto failure = meridel::apply_reference(limits, date ? std::optional<std::string_view>(*date) : std::nullopt,
                                            time ? std::optional<std::string_view>(*time) : std::nullopt);
    if (failure) {
        PyErr_SetString(PyExc_ValueError, failure->c_str());
        return false;
    }
    return true;
}

PyObject* text_or_error(const std::string& text, bool ok) {
    if (!ok) {
        PyErr_SetString(PyExc_OSError, text.c_str());
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Runs `work` with the interpreter lock released; it fills `text` and returns
// whether the text is a report (else it is the failure message).
template <class Work>
PyObject* run_released(Work&& work) {
    std::string text;
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        ok = work(text);
    } catch (const std::bad_alloc&) {
        text = "out of memory";
    } catch (const std::exception& e) {
        text = e.what();
    }
    Py_END_ALLOW_THREADS
    return text_or_error(text, ok);
}

PyObject* repair_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const std::vector<const char*> params = {"path", "output", "max_entry_bytes", "max_total_bytes",
                                                    "max_rows", "max_columns", "max_notices_per_file",
                                                    "reference_date", "reference_time"};
    std::vector<PyObject*> slots;
    if (!bind("repair_feed", args, nargs, kwnames, params, 2, slots)) return nullptr;
    std::string path, output;
    if (!convert_path("path", slots[0], path) || !convert_path("output", slots[1], output)) return nullptr;
    Limits limits;
    if (!convert_common(slots, 2, limits)) return nullptr;
    return run_released([&](std::string& text) {
        auto outcome = meridel::repair(path, output, limits);
        if (auto* result = std::get_if<meridel::RepairResult>(&outcome)) {
            text = meridel::repair_report(*result);
            return true;
        }
        text = std::get<std::string>(outcome);
        return false;
    });
}

PyObject* scan_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const std::vector<const char*> params = {"path", "max_entry_bytes", "max_total_bytes", "max_rows",
                                                    "max_columns", "max_notices_per_file", "reference_date",
                                                    "reference_time"};
    std::vector<PyObject*> slots;
    if (!bind("scan_feed", args, nargs, kwnames, params, 1, slots)) return nullptr;
    std::string path;
    if (!convert_path("path", slots[0], path)) return nullptr;
    Limits limits;
    if (!convert_common(slots, 1, limits)) return nullptr;

    return run_released([&](std::string& text) {
        auto outcome = meridel::validate(path, limits);
        if (auto* result = std::get_if<meridel::ScanResult>(&outcome)) {
            text = meridel::validation_report(*result);
            return true;
        }
        text = std::get<std::string>(outcome);
        return false;
    });
}

PyMethodDef methods[] = {
    {"scan_feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_feed)),
     METH_FASTCALL | METH_KEYWORDS,
     "scan_feed(path, *, max_entry_bytes=None, max_total_bytes=None, max_rows=None, max_columns=None, "
     "max_notices_per_file=None, reference_date=None, reference_time=None)\n--\n\n"
     "Run the structural scan on a GTFS zip and return the report as a JSON string.\n"
     "The report carries notices, row_counts and the other scan members; the Python\n"
     "layer decodes it. It is serialised once so that a single string crosses the\n"
     "boundary instead of nested Python objects."},
    {"repair_feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repair_feed)),
     METH_FASTCALL | METH_KEYWORDS,
     "repair_feed(path, output, *, max_entry_bytes=None, max_total_bytes=None, max_rows=None, max_columns=None, "
     "max_notices_per_file=None, reference_date=None, reference_time=None)\n--\n\n"
     "Repair a feed into `output` and return the fix log plus the\n"
     "post-parse validation notices as JSON."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", "0.28.0") < 0 || PyModule_AddFunctions(module, methods) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
