// Loading NumPy's array API table once per process, lazily, from the "_ARRAY_API" capsule of
// NumPy's multiarray module, with the checks that the table is one this module can use.
#define CROP_MERGE_DEFINES_NUMPY_API_TABLE
#include "numpy_api.hpp"

#include <new>

#include "kernel/failure.hpp"
#include "made_once.hpp"
#include "py_ref.hpp"
#include "python_errors.hpp"

namespace native {

namespace {

// The newest ABI and the oldest C-API feature level the module's calls are written for.
constexpr unsigned int supported_abi_version = 0x02000000;
constexpr unsigned int required_feature_version = 12;  // NumPy 1.15
constexpr const char* required_feature_release = "1.15";

// Where NumPy's table answers the three load checks, as NumPy lays the table out.
constexpr int abi_version_slot = 0;
constexpr int endianness_slot = 210;
constexpr int feature_version_slot = 211;

// A loaded table and the capsule that it lives in, which stays referenced with it.
struct numpy_table {
    PyObject* capsule;
    void** functions;
    int feature_version;
};

void discard_table(numpy_table* table) {
    Py_DECREF(table->capsule);
    delete table;
}

made_once<numpy_table> loaded_table{discard_table};
// Worked out once by the first load that gets that far; a later attempt after a failure further
// on reuses it. Touched only under the interpreter lock.
const char* core_multiarray_name = nullptr;

py_ref attribute(const py_ref& object, const char* name) {
    return py_ref::steal(PyObject_GetAttrString(object.get(), name));
}

// Imports the module and reads one of its attributes.
py_ref module_attribute(const char* module_name, const char* name) {
    const py_ref module = py_ref::steal(PyImport_ImportModule(module_name));
    return module ? attribute(module, name) : py_ref();
}

// Steps 1 to 3 of the load: which multiarray module serves this NumPy's major version.
const char* find_core_multiarray_name() {
    const py_ref version = module_attribute("numpy", "__version__");
    if (!version) {
        return nullptr;
    }
    const py_ref numpy_version = module_attribute("numpy.lib", "NumpyVersion");
    if (!numpy_version) {
        return nullptr;
    }
    const py_ref parsed = py_ref::steal(PyObject_CallOneArg(numpy_version.get(), version.get()));
    if (!parsed) {
        return nullptr;
    }
    const py_ref major = attribute(parsed, "major");
    if (!major) {
        return nullptr;
    }
    if (!PyLong_Check(major.get())) {
        raise_cast_error(major.get(), "int");
        return nullptr;
    }
    const long value = PyLong_AsLong(major.get());
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return nullptr;
    }
    return value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

template <class result_type>
result_type call_table_function(void** functions, int slot) {
    return reinterpret_cast<result_type (*)()>(functions[slot])();
}

// The checks run through the candidate table itself: nothing is published before they pass, so a
// nested load (from Python code that a check runs) never sees a half-checked table.
bool table_is_usable(void** functions, unsigned int& feature_version) {
    const auto abi_version = call_table_function<unsigned int>(functions, abi_version_slot);
    if (abi_version > supported_abi_version) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     supported_abi_version, abi_version);
        return false;
    }
    feature_version = call_table_function<unsigned int>(functions, feature_version_slot);
    if (feature_version < required_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy %s) but the running NumPy has "
                     "C-API version 0x%x",
                     required_feature_version, required_feature_release, feature_version);
        return false;
    }
    if (call_table_function<int>(functions, endianness_slot) != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
        return false;
    }
    return true;
}

numpy_table* load_table() {
    if (core_multiarray_name == nullptr) {
        core_multiarray_name = find_core_multiarray_name();
        if (core_multiarray_name == nullptr) {
            return nullptr;
        }
    }
    py_ref capsule = module_attribute(core_multiarray_name, "_ARRAY_API");
    if (!capsule) {
        return nullptr;
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        raise_cast_error(capsule.get(), "PyCapsule");
        return nullptr;
    }
    // A null name asks for a capsule without one; a named capsule fails here with ValueError.
    void** functions = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (functions == nullptr) {
        return nullptr;
    }
    unsigned int feature_version = 0;
    if (!table_is_usable(functions, feature_version)) {
        return nullptr;
    }
    auto* table = new (std::nothrow) numpy_table{capsule.get(), functions, static_cast<int>(feature_version)};
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    capsule.release();  // the table's now
    return table;
}

}  // namespace

void require_numpy_api() {
    const numpy_table* table = loaded_table.get(load_table);
    if (table == nullptr) {
        kernel::raise_internal_failure("Failed to access NumPy array API capsule: " + describe_pending_exception());
    }
    // Published from the stored table, whichever load stored it.
    PY_ARRAY_UNIQUE_SYMBOL = table->functions;
#if NPY_ABI_VERSION >= 0x02000000
    // NumPy 2's headers read the running version in some of their inline helpers.
    PyArray_RUNTIME_VERSION = table->feature_version;
#endif
}

}  // namespace native
