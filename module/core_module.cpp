// The CPython boundary: argument binding and conversion, the interpreter lock
// released around the core, failures mapped to exceptions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/reference.h"
#include "driver/report.h"
#include "driver/validate.h"
#include "crop/crop.h"
#include "repair/repair.h"

namespace {

using meridel::Limits;

// Binds positional and keyword arguments to parameter slots, raising the
// interpreter's usual TypeErrors. Returns false with an exception set.
bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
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

// The budgets and reference texts shared by every function, from `first` on.
struct Common {
    Limits limits;
    std::optional<std::string> reference_date, reference_time;
};

bool convert_common(const std::vector<PyObject*>& slots, size_t first, Common& common) {
    static const char* names[] = {"max_entry_bytes", "max_total_bytes", "max_rows", "max_columns",
                                  "max_notices_per_file"};
    Limits& limits = common.limits;
    uint64_t* fields[] = {&limits.max_entry_bytes, &limits.max_total_bytes, &limits.max_rows, &limits.max_columns,
                          &limits.max_notices_per_file};
    for (size_t i = 0; i < 5; ++i)
        if (!convert_budget(names[i], slots[first + i], *fields[i])) return false;
    return convert_text("reference_date", slots[first + 5], common.reference_date) &&
           convert_text("reference_time", slots[first + 6], common.reference_time);
}

// Completes the limits with the reference moment; ValueError when it is invalid.
bool apply_reference(Common& common) {
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    auto failure = meridel::apply_reference(common.limits, view(common.reference_date), view(common.reference_time));
    if (failure) {
        PyErr_SetString(PyExc_ValueError, failure->c_str());
        return false;
    }
    return true;
}

bool convert_flag(const char* name, PyObject* obj, bool& out) {
    if (!obj) return true;
    if (!PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", name, type_name(obj).c_str());
        return false;
    }
    out = obj == Py_True;
    return true;
}

bool convert_number(const char* name, PyObject* obj, double& out) {
    out = PyFloat_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a number, got %s", name, type_name(obj).c_str());
        return false;
    }
    return true;
}

// The items of a sequence that is not a text; nullptr with TypeError otherwise.
PyObject* sequence_items(const char* name, PyObject* obj, const char* what) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of %s, got %s", name, what,
                     type_name(obj).c_str());
        return nullptr;
    }
    PyObject* list = PySequence_List(obj);
    if (!list) name_argument_error(name);
    return list;
}

bool convert_bbox(PyObject* obj, std::optional<std::array<double, 4>>& out) {
    if (!obj || obj == Py_None) return true;
    if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 4) {
        PyErr_Format(PyExc_TypeError, "argument 'bbox': expected a tuple of four numbers, got %s",
                     type_name(obj).c_str());
        return false;
    }
    std::array<double, 4> box;
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!convert_number("bbox", PyTuple_GetItem(obj, i), box[i])) return false;
    out = box;
    return true;
}

bool convert_polygon(PyObject* obj, std::optional<meridel::Polygon>& out) {
    if (!obj || obj == Py_None) return true;
    PyObject* parts = sequence_items("polygon", obj, "polygons");
    if (!parts) return false;
    meridel::Polygon polygon;
    bool ok = true;
    for (Py_ssize_t p = 0; ok && p < PyList_Size(parts); ++p) {
        PyObject* rings = sequence_items("polygon", PyList_GetItem(parts, p), "rings");
        if (!rings) {
            ok = false;
            break;
        }
        meridel::Part part;
        for (Py_ssize_t r = 0; ok && r < PyList_Size(rings); ++r) {
            PyObject* points = sequence_items("polygon", PyList_GetItem(rings, r), "points");
            if (!points) {
                ok = false;
                break;
            }
            meridel::Ring ring;
            for (Py_ssize_t i = 0; ok && i < PyList_Size(points); ++i) {
                PyObject* point = PyList_GetItem(points, i);
                if (!PyTuple_Check(point) || PyTuple_Size(point) != 2) {
                    PyErr_Format(PyExc_TypeError, "argument 'polygon': expected (lon, lat) tuples, got %s",
                                 type_name(point).c_str());
                    ok = false;
                    break;
                }
                double lon, lat;
                ok = convert_number("polygon", PyTuple_GetItem(point, 0), lon) &&
                     convert_number("polygon", PyTuple_GetItem(point, 1), lat);
                if (ok) ring.emplace_back(lon, lat);
            }
            Py_DECREF(points);
            part.push_back(std::move(ring));
        }
        Py_DECREF(rings);
        polygon.push_back(std::move(part));
    }
    Py_DECREF(parts);
    if (ok) out = std::move(polygon);
    return ok;
}

bool convert_text_set(const char* name, PyObject* obj, std::optional<meridel::TextSet>& out) {
    if (!obj || obj == Py_None) return true;
    PyObject* items = sequence_items(name, obj, "str");
    if (!items) return false;
    meridel::TextSet set;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_Size(items); ++i) {
        std::optional<std::string> text;
        PyObject* item = PyList_GetItem(items, i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, found %s", name,
                         type_name(item).c_str());
            ok = false;
        } else if ((ok = convert_text(name, item, text))) {
            set.insert(std::move(*text));
        }
    }
    Py_DECREF(items);
    if (ok) out = std::move(set);
    return ok;
}

PyObject* text_or_error(const std::string& text, bool ok) {
    if (!ok) {
        // Messages quote paths, which need not be UTF-8: decode as os.fsdecode does.
        PyObject* message = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!message) return nullptr;
        PyErr_SetObject(PyExc_OSError, message);
        Py_DECREF(message);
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
    if (!bind_arguments("repair_feed", args, nargs, kwnames, params, 2, slots)) return nullptr;
    std::string path, output;
    if (!convert_path("path", slots[0], path) || !convert_path("output", slots[1], output)) return nullptr;
    Common common;
    if (!convert_common(slots, 2, common) || !apply_reference(common)) return nullptr;
    const Limits& limits = common.limits;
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

PyObject* crop_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const std::vector<const char*> params = {
        "path",          "output",          "bbox",     "polygon",     "start_date",
        "end_date",      "full_trips_only", "routes",   "exclude_trips", "max_entry_bytes",
        "max_total_bytes", "max_rows",      "max_columns", "max_notices_per_file", "reference_date",
        "reference_time"};
    std::vector<PyObject*> slots;
    if (!bind_arguments("crop_feed", args, nargs, kwnames, params, 2, slots)) return nullptr;
    std::string path, output;
    meridel::CropRequest request;
    Common common;
    if (!convert_path("path", slots[0], path) || !convert_path("output", slots[1], output) ||
        !convert_bbox(slots[2], request.bbox) || !convert_polygon(slots[3], request.polygon) ||
        !convert_text("start_date", slots[4], request.start_date) ||
        !convert_text("end_date", slots[5], request.end_date) ||
        !convert_flag("full_trips_only", slots[6], request.full_trips_only) ||
        !convert_text_set("routes", slots[7], request.routes) ||
        !convert_text_set("exclude_trips", slots[8], request.exclude_trips) || !convert_common(slots, 9, common))
        return nullptr;
    if (auto message = meridel::request_error(request)) {
        PyErr_SetString(PyExc_ValueError, message->c_str());
        return nullptr;
    }
    if (!apply_reference(common)) return nullptr;
    const Limits& limits = common.limits;
    return run_released([&](std::string& text) {
        auto outcome = meridel::crop(path, output, limits, request);
        if (auto* result = std::get_if<meridel::CropResult>(&outcome)) {
            text = meridel::crop_report(*result);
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
    if (!bind_arguments("scan_feed", args, nargs, kwnames, params, 1, slots)) return nullptr;
    std::string path;
    if (!convert_path("path", slots[0], path)) return nullptr;
    Common common;
    if (!convert_common(slots, 1, common) || !apply_reference(common)) return nullptr;
    const Limits& limits = common.limits;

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
    {"crop_feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crop_feed)),
     METH_FASTCALL | METH_KEYWORDS,
     "crop_feed(path, output, *, bbox=None, polygon=None, start_date=None, end_date=None, full_trips_only=False, "
     "routes=None, exclude_trips=None, max_entry_bytes=None, max_total_bytes=None, max_rows=None, max_columns=None, "
     "max_notices_per_file=None, reference_date=None, reference_time=None)\n--\n\n"
     "Crop a feed spatially and/or temporally into `output`."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", MERIDEL_VERSION) < 0 || PyModule_AddFunctions(module, methods) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
