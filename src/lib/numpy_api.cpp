// Loading NumPy's array API table once per process, lazily, from the "_ARRAY_API" capsule of
// NumPy's multiarray module, with the checks that the table is one this module can use.
#define CROP_MERGE_DEFINES_NUMPY_API_TABLE
#include "numpy_api.hpp"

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

made_once<void*> loaded_table;
// Both only touched by load_table, under loaded_table's guard. The module name is worked out once;
// a later attempt after a failure further on reuses it.
const char* core_multiarray_name = nullptr;
PyObject* table_capsule = nullptr;  // kept for the life of the process, as the table lives in it

py_ref attribute(const py_ref& object, const char* name) noexcept {
    return py_ref::steal(PyObject_GetAttrString(object.get(), name));
}

// Imports the module and reads one of its attributes.
py_ref module_attribute(const char* module_name, const char* name) noexcept {
    const py_ref module = py_ref::steal(PyImport_ImportModule(module_name));
    return module ? attribute(module, name) : py_ref();
}

// Steps 1 to 3 of the load: which multiarray module serves this NumPy's major version.
const char* find_core_multiarray_name() noexcept {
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

// The checks run through the candidate table, which stays unpublished until they pass.
bool table_is_usable() noexcept {
    const unsigned int abi_version = PyArray_GetNDArrayCVersion();
    if (abi_version > supported_abi_version) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     supported_abi_version, abi_version);
        return false;
    }
    const unsigned int feature_version = PyArray_GetNDArrayCFeatureVersion();
    if (feature_version < required_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy %s) but the running NumPy has "
                     "C-API version 0x%x",
                     required_feature_version, required_feature_release, feature_version);
        return false;
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
        return false;
    }
#if NPY_ABI_VERSION >= 0x02000000
    // NumPy 2's headers read the running version in some of their inline helpers.
    PyArray_RUNTIME_VERSION = static_cast<int>(feature_version);
#endif
    return true;
}

void** load_table() noexcept {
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
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) {
        return nullptr;
    }
    PY_ARRAY_UNIQUE_SYMBOL = table;
    if (!table_is_usable()) {
        PY_ARRAY_UNIQUE_SYMBOL = nullptr;
        return nullptr;
    }
    table_capsule = capsule.release();
    return table;
}

}  // namespace

void require_numpy_api() {
    if (loaded_table.get(load_table) == nullptr) {
        kernel::raise_internal_failure("Failed to access NumPy array API capsule: " + describe_pending_exception());
    }
}

}  // namespace native
