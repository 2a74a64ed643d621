// Matching the call's arguments to the five parameters and checking and converting each, with
// the exact error texts, the note that names the failing argument, and the failure boundary.
#include "arguments.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "arrays.hpp"
#include "failures.hpp"
#include "kernel/failure.hpp"
#include "made_once.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "python_errors.hpp"

namespace native {

namespace {

// parameter_table: five parameters, each positional or keyword, all required, nothing else.
constexpr const char* function_label = "merge_points_removing_overlap()";
constexpr std::size_t parameter_count = 5;
constexpr std::array<const char*, parameter_count> parameter_names = {
    "connected_crop_rows", "points_in_rows", "row_information", "tolerance", "num_threads",
};

using argument_slots = std::array<PyObject*, parameter_count>;  // borrowed from the caller

std::string quoted_name_list(const argument_slots& slots) {
    std::array<const char*, parameter_count> missing{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < parameter_count; ++i) {
        if (slots[i] == nullptr) {
            missing[count++] = parameter_names[i];
        }
    }
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        }
        text += '\'';
        text += missing[i];
        text += '\'';
    }
    return text;
}

std::size_t empty_slot_count(const argument_slots& slots) noexcept {
    std::size_t count = 0;
    for (PyObject* slot : slots) {
        count += slot == nullptr ? 1 : 0;
    }
    return count;
}

// The parameter a keyword names, or parameter_count when it names none (or cannot be read).
std::size_t parameter_index(PyObject* keyword) noexcept {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &length);
    if (text == nullptr) {
        PyErr_Clear();
        return parameter_count;
    }
    const std::string_view name(text, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < parameter_count; ++i) {
        if (name == parameter_names[i]) {
            return i;
        }
    }
    return parameter_count;
}

// Fills the slots, or sets the matching TypeError and returns false.
bool match_arguments(PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names,
                     argument_slots& slots) {
    if (positional_count > static_cast<Py_ssize_t>(parameter_count)) {
        PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd were given", function_label,
                     static_cast<int>(parameter_count), positional_count);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional_count; ++i) {
        slots[static_cast<std::size_t>(i)] = arguments[i];
    }
    const Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(keyword_names, k);
        const std::size_t index = parameter_index(keyword);
        if (index == parameter_count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", function_label, keyword);
            return false;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", function_label, keyword);
            return false;
        }
        slots[index] = arguments[positional_count + k];
    }
    if (const std::size_t missing = empty_slot_count(slots); missing > 0) {
        const std::string message = std::string(function_label) + " missing " + std::to_string(missing) +
                                    " required positional " + (missing == 1 ? "argument" : "arguments") + ": " +
                                    quoted_name_list(slots);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
    }
    return true;
}

// True for an acceptable array; otherwise false with the cast TypeError set. Loading NumPy's
// array API can fail here, with an internal_failure. Runs no Python code when the array passes.
bool check_array(PyObject* object) {
    require_numpy_api();
    PyTypeObject* array_type = &PyArray_Type;
    bool acceptable = Py_TYPE(object) == array_type || PyType_IsSubtype(Py_TYPE(object), array_type) != 0;
    if (acceptable) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        acceptable = PyArray_NDIM(array) == 2;
        if (acceptable) {
            PyArray_Descr* double_descriptor = PyArray_DescrFromType(NPY_DOUBLE);
            if (double_descriptor == nullptr) {
                return false;
            }
            PyArray_Descr* descriptor = PyArray_DESCR(array);
            acceptable = descriptor == double_descriptor || PyArray_EquivTypes(descriptor, double_descriptor) != 0;
            Py_DECREF(double_descriptor);
        }
    }
    if (!acceptable) {
        const py_ref expected = type_qualname(array_type);
        if (expected) {
            raise_cast_error(object, expected.get());
        }
    }
    return acceptable;
}

bool convert_tolerance(PyObject* object, double& tolerance) {
    if (PyFloat_CheckExact(object)) {
        tolerance = PyFloat_AS_DOUBLE(object);
        return true;
    }
    tolerance = PyFloat_AsDouble(object);
    return !(tolerance == -1.0 && PyErr_Occurred() != nullptr);
}

bool convert_num_threads(PyObject* object, std::uint32_t& num_threads) {
    const py_ref integer = PyLong_Check(object) ? py_ref::borrow(object) : py_ref::steal(PyNumber_Index(object));
    if (!integer) {
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        return false;
    }
    if (value > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    num_threads = static_cast<std::uint32_t>(value);
    return true;
}

made_once<PyObject> add_note_name{release_made_object<PyObject>};

// Adds "while processing '<parameter>'" to the pending exception where the interpreter has
// exception notes; when that fails, the exception goes out as it was.
void add_argument_note(const char* parameter) {
    py_ref exception = take_pending_exception();
    if (!exception) {
        return;
    }
    PyObject* method = add_note_name.get([] { return PyUnicode_InternFromString("add_note"); });
    const py_ref note =
        py_ref::steal(method == nullptr ? nullptr : PyUnicode_FromFormat("while processing '%s'", parameter));
    if (!note || !py_ref::steal(PyObject_CallMethodOneArg(exception.get(), method, note.get()))) {
        PyErr_Clear();
    }
    restore_pending_exception(std::move(exception));
}

// The three array arguments, held from their checks to the end of the call by the entry's own
// frame, which drops them once the call has ended, never while a failure unwinds.
using held_arrays = std::array<py_ref, 3>;

// Checks the held arrays in parameter order; the first that fails gets its parameter's note.
bool check_held_arrays(const held_arrays& held) {
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!check_array(held[i].get())) {
            add_argument_note(parameter_names[i]);
            return false;
        }
    }
    return true;
}

// Matches, checks and converts the arguments and runs the body; null with a Python exception set
// for an argument error. The arrays go into `held`, in parameter order.
PyObject* run_call(PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names,
                   held_arrays& held) {
    argument_slots slots{};
    if (!match_arguments(arguments, positional_count, keyword_names, slots)) {
        return nullptr;
    }
    held = {py_ref::borrow(slots[0]), py_ref::borrow(slots[1]), py_ref::borrow(slots[2])};
    if (!check_held_arrays(held)) {
        return nullptr;
    }
    double tolerance = 0.0;
    if (!convert_tolerance(slots[3], tolerance)) {
        add_argument_note(parameter_names[3]);
        return nullptr;
    }
    std::uint32_t num_threads = 0;
    if (!convert_num_threads(slots[4], num_threads)) {
        add_argument_note(parameter_names[4]);
        return nullptr;
    }
    // The conversions can run Python code (a __float__, an __index__, any thread while one of
    // them lets go of the interpreter lock), which may have reshaped an array, changed its dtype
    // or swapped its buffer since its check. So each is checked again as it is now; from here
    // until the copies are made no Python code runs.
    if (!check_held_arrays(held)) {
        return nullptr;
    }
    return merge_held_arrays(held[0].get(), held[1].get(), held[2].get(), tolerance, num_threads);
}

// Newest first: row_information, points_in_rows, connected_crop_rows.
void let_go_newest_first(held_arrays& held) {
    for (std::size_t k = held.size(); k > 0; --k) {
        held[k - 1].reset();
    }
}

}  // namespace

PyObject* merge_points_removing_overlap_entry(PyObject* /*self*/, PyObject* const* arguments,
                                              Py_ssize_t positional_count, PyObject* keyword_names) {
    held_arrays held;
    return run_at_boundary<PyObject*>(
        nullptr, [&] { return run_call(arguments, positional_count, keyword_names, held); },
        [&] { let_go_newest_first(held); });
}

}  // namespace native
