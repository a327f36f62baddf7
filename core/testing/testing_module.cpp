// viravev._testing: a test-only module. It registers the scalar overload chain
// of the tensor operators with the shared casters and reports which overload
// took an argument, exposes the version gate and the namespace registry, and
// switches the core's simulated GPU mode. It also builds tensors no public
// entry makes yet (strided views, CSR-tagged tensors, storage that reports its
// release) for the tests of the numpy interchange. The package never imports it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "korvi/autograd/functions.h"
#include "korvi/device.h"
#include "korvi/parallel.h"
#include "korvi/ops/sparse.h"
#include "korvi/tensor.h"
#include "functional/result_tuples.h"
#include "module/function_publish.h"
#include "module/namespace_registry.h"
#include "module/casters.h"
#include "autograd_bridge/invalid_arguments.h"

namespace py = pybind11;
using namespace viravev;

namespace {

template <typename A>
py::tuple report(const char* kind, const A& a) {
  return py::make_tuple(kind, py::cast(a));
}

// Tells whether a storage handed out by tracked_tensor has been freed.
struct StorageProbe {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

PYBIND11_MODULE(_testing, m) {
  m.doc() = "test-only helpers of viravev's native part";

  // The value chain of __add__/__sub__/__mul__/__truediv__ (after the tensor
  // overload): int, float, double, uint8, bool, int8, int16, int64, complex
  // with float parts, complex with double parts.
  m.def("value_chain", [](korvi::Tensor& t) { return py::make_tuple("Tensor", py::none()); });
  m.def("value_chain", [](ArgI32 v) { return report("int32", v); });
  m.def("value_chain", [](ArgF32 v) { return report("float32", v); });
  m.def("value_chain", [](ArgF64 v) { return report("float64", v); });
  m.def("value_chain", [](ArgU8 v) { return report("uint8", v); });
  m.def("value_chain", [](ArgBool v) { return report("bool", v); });
  m.def("value_chain", [](ArgI8 v) { return report("int8", v); });
  m.def("value_chain", [](ArgI16 v) { return report("int16", v); });
  m.def("value_chain", [](ArgI64 v) { return report("int64", v); });
  m.def("value_chain", [](ArgC64 v) { return report("complex64", v); });
  m.def("value_chain", [](ArgC128 v) { return report("complex128", v); });

  // The reflected-subtraction chain: float, double, bool, int, complex x2.
  m.def("rsub_chain", [](ArgF32 v) { return report("float32", v); });
  m.def("rsub_chain", [](ArgF64 v) { return report("float64", v); });
  m.def("rsub_chain", [](ArgBool v) { return report("bool", v); });
  m.def("rsub_chain", [](ArgI32 v) { return report("int32", v); });
  m.def("rsub_chain", [](ArgC64 v) { return report("complex64", v); });
  m.def("rsub_chain", [](ArgC128 v) { return report("complex128", v); });

  // A flag parameter keeps pybind11's standard bool rule.
  m.def("flag", [](bool b) { return b; });
  // The core pool's thread count, for thread-count independence tests and
  // the scaling benchmark.
  m.def("set_num_threads", [](int n) { korvi::set_num_threads(n); });
  m.def("get_num_threads", []() { return korvi::get_num_threads(); });
  // Tensor parameters: by pointer (None -> absent), by reference, and lists.
  m.def("tensor_pointer", [](korvi::Tensor* t) { return t != nullptr; });
  m.def("tensor_needed", [](const korvi::Tensor& t) { return t.defined(); });
  m.def("tensor_reference", [](const korvi::Tensor& t) { return t.defined(); });
  m.def("tensor_list", [](std::vector<korvi::Tensor*> ts) {
    py::list out;
    for (auto* t : ts) out.append(t != nullptr);
    return out;
  });

  m.def("version_text_accepted", [](const std::string& text) { return version_text_accepted(text.c_str()); });

  // Builds a registry over a fresh module named `root_name` and looks up each key;
  // returns the found module names, or the error text for keys not registered.
  m.def("namespace_lookup", [](const std::string& root_name, const std::vector<std::string>& keys) {
    py::module_ root = py::module_::import("types").attr("ModuleType")(root_name);
    py::module_::import("sys").attr("modules")[py::str(root_name)] = root;
    NamespaceRegistry registry(root);
    for (const auto& [parent, child] : NamespaceRegistry::submodule_list()) registry.add_submodule(parent, child);
    ModuleForNamespace lookup = registry.lookup_function();
    py::list out;
    for (const auto& k : keys) {
      try {
        out.append(lookup(k));
      } catch (const std::runtime_error& e) {
        out.append(py::str(e.what()));
      }
    }
    return out;
  });

  // The module entry's last step with a set-up that readies its type but fails
  // to add it ("add_fails"), or fails to ready it ("ready_fails").
  m.def("publish_function_type", [](const std::string& mode) {
    auto add_fails = [](PyObject*) {
      PyErr_SetString(PyExc_AttributeError, "cannot add _Function");
      return true;
    };
    auto ready_fails = [](PyObject*) {
      PyErr_SetString(PyExc_RuntimeError, "Failed to initialize THPFunctionType");
      return false;
    };
    auto succeeds = [](PyObject*) { return true; };
    bool (*init)(PyObject*) = mode == "add_fails" ? +add_fails : mode == "ready_fails" ? +ready_fails : +succeeds;
    publish_custom_function_type(Py_None, init);
  });

  m.def("set_simulated_gpu_count", &korvi::testing::set_simulated_gpu_count);

  // Tensors for the interchange tests (the _core module must be imported first:
  // it registers the Tensor class).
  m.def("as_strided", [](const korvi::Tensor& t, const korvi::IntVec& shape, const korvi::IntVec& strides,
                         int64_t offset) { return t.as_strided_raii(shape, strides, offset); });
  // A view of t's storage tagged as a CSR tensor with the given members.
  m.def("csr_view", [](const korvi::Tensor& t, std::vector<std::shared_ptr<korvi::Tensor>> members) {
    korvi::Tensor v = t.as_strided_raii(t.shape(), t.strides(), t.StorageOffset());
    v.meta()->layout = 1;
    v.meta()->csr_members = std::move(members);
    return v;
  });
  // What an in-place operation that reallocates does: t gets new storage
  // holding a copy of its elements; the old storage is dropped.
  m.def("replace_storage", [](korvi::Tensor& t) {
    korvi::Tensor c = t.clone_raii();
    t.meta()->storage = c.meta()->storage;
    t.meta()->strides = c.strides();
    t.meta()->offset = 0;
  });
  py::class_<StorageProbe>(m, "StorageProbe")
      .def_property_readonly("released", [](const StorageProbe& p) { return p.released->load(); });
  // A float32 tensor 0, 1, ..., n-1 whose storage reports when it is freed.
  m.def("tracked_tensor", [](int64_t n) {
    if (n < 0) throw py::value_error("n must not be negative");
    StorageProbe probe;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    void* data = std::malloc(bytes ? bytes : 1);
    if (!data) throw std::bad_alloc();
    auto* f = static_cast<float*>(data);
    for (int64_t i = 0; i < n; ++i) f[i] = static_cast<float>(i);
    auto flag = probe.released;
    auto storage = korvi::Storage::wrap(data, static_cast<int64_t>(bytes), korvi::DEV_CPU, [flag](void* p) {
      std::free(p);
      flag->store(true);
    });
    korvi::Tensor t = korvi::Tensor::from_storage(storage, {n}, {1}, 0, korvi::DType::Float32);
    return py::make_tuple(std::move(t), probe);
  });

  // CSR tensors for the product and member tests.
  m.def("dense_to_csr", [](const korvi::Tensor& t) { return korvi::dense_to_csr(t); });
  m.def("csr_to_dense", [](const korvi::Tensor& t) { return korvi::csr_to_dense(t); });

  // The invalid-argument message for any arguments and options; raises the
  // TypeError the formatter leaves pending.
  m.def("format_invalid_args", [](py::object args, const std::string& name, const std::vector<std::string>& options) {
    korvi::python::format_invalid_args(args.ptr(), name, options);
    throw py::error_already_set();
  });

  // The two-item results with an allocator that fails (as when memory runs
  // out), for the texts of their errors.
  m.def("pair_result_failing", [](bool fail) {
    NewSequence alloc = fail ? [](Py_ssize_t) -> PyObject* { return PyErr_NoMemory(); } : PyTuple_New;
    return pair_to_tuple({korvi::Tensor::full({1}, korvi::Scalar(1.0), korvi::DType::Float64),
                          korvi::Tensor::full({2}, korvi::Scalar(2.0), korvi::DType::Float64)},
                         alloc);
  });
  m.def("lengths_result_failing", [](bool tuple_fails, bool list_fails) {
    NewSequence fail = [](Py_ssize_t) -> PyObject* { return PyErr_NoMemory(); };
    return lengths_to_tuple({korvi::Tensor::full({1}, korvi::Scalar(1.0), korvi::DType::Float64), {3, 1}},
                            tuple_fails ? fail : PyTuple_New, list_fails ? fail : PyList_New);
  });

  // The recorded conjugate, which no public registration reaches.
  m.def("autograd_conj", &korvi::autograd::functions::conj);
}
