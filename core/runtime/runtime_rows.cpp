// The rows of _core.korvi after the worker functions, in registration order:
// seeds to roll, constant pad to cumulative sums, gather to masked fill, then
// the gradient helpers with the two complex views in their midst. Each row
// looks the module up again before it registers. The groups after the first
// live in files of their own (runtime_rows.h).
//
// Tensors arrive as pointers (None gives a null pointer, which the core
// refuses where it needs a tensor) and come back owned by their new Python
// objects, or as the very object passed in when the core returns one of its
// arguments (grad_accum). Value positions of constant_pad_nd and masked_fill
// use the shared kind-strict scalar types.
#include "runtime_rows.h"

#include "complex_helper.h"
#include "korvi/ops/random.h"
#include "korvi/runtime.h"
#include "runtime_functions.h"

namespace viravev::runtime {

namespace {

using namespace rows;

void rows_seed_to_roll(const ModuleForNamespace& mfn) {
  row(mfn, "set_random_seed", [](uint32_t seed) { korvi::set_random_seed(seed); }, py::arg("seed"),
      "set_random_seed", kAuto);
  row(mfn, "get_random_seed", []() { return korvi::get_random_seed(); }, "get_random_seed", kAuto);
  row(mfn, "dense_to_csr", [](Tensor* in) { return korvi::dense_to_csr(in); }, py::arg("In"), "dense to csr", kAuto);
  row(mfn, "csr_to_dense", [](Tensor* in) { return korvi::csr_to_dense(in); }, py::arg("In"), "csr to dense", kAuto);
  row(mfn, "all", [](Tensor* a) { return korvi::all(a); }, py::arg("A"), "if all data in tensor is non-zero", kAuto);
  row(mfn, "any", [](Tensor* a) { return korvi::any(a); }, py::arg("A"), "if any data in tensor is non-zero", kAuto);
  row(mfn, "interpolate",
      [](Tensor* x, std::vector<double> scale_factors, std::string mode, bool align_corners) {
        return korvi::interpolate_forward(x, scale_factors, std::move(mode), align_corners);
      },
      py::arg("x"), py::arg("scale_factors"), py::arg("mode") = "nearest", py::arg("align_corners") = false,
      "interpolate", kAuto);
  row(mfn, "interpolate_backward",
      [](Tensor* dy, Tensor* x, std::vector<double> scale_factors, std::string mode, bool align_corners) {
        return korvi::interpolate_backward(dy, x, scale_factors, std::move(mode), align_corners);
      },
      py::arg("dy"), py::arg("x"), py::arg("scale_factors"), py::arg("mode") = "nearest",
      py::arg("align_corners") = false, "interpolate_backward", kAuto);
  // scale and dropout_p are read at double precision so that a value single
  // precision cannot carry is refused as given instead of changing meaning.
  row(
      mfn, "flash_attention",
      [](Tensor* q, Tensor* k, Tensor* v, Tensor* attn_mask, Tensor* activation_mask, double dropout_p,
         double scale) {
        const char* op = "flash_attention";
        return korvi::flash_attention_forward(q, k, v, attn_mask, activation_mask,
                                              korvi::flash_attention_dropout_p(dropout_p, op),
                                              korvi::flash_attention_scale(scale, op));
      },
      py::arg("query"), py::arg("key"), py::arg("value"), py::arg("attn_mask"), py::arg("activation_mask"),
      py::arg("dropout_p"), py::arg("scale"), "flash_attention", kAuto);
  row(
      mfn, "flash_attention_backward",
      [](Tensor* q, Tensor* k, Tensor* v, Tensor* l, Tensor* m, Tensor* y, Tensor* attn_mask, Tensor* activation_mask,
         double dropout_p, double scale, Tensor* dy) {
        const char* op = "flash_attention_backward";
        return korvi::flash_attention_backward(q, k, v, l, m, y, attn_mask, activation_mask,
                                               korvi::flash_attention_dropout_p(dropout_p, op),
                                               korvi::flash_attention_scale(scale, op), dy);
      },
      py::arg("query"), py::arg("key"),
      py::arg("value"), py::arg("l"), py::arg("m"), py::arg("y"), py::arg("attn_mask"), py::arg("activation_mask"),
      py::arg("dropout_p"), py::arg("scale"), py::arg("dy"), "flash_attention_backward", kAuto);
  row(mfn, "concat", [](std::vector<Tensor*> a, int axis) { return korvi::concat(std::move(a), axis); },
      py::arg("A"), py::arg("shape"), " concat a vector of tensor ptr to a new tensor .", kAuto);
  row(mfn, "select_ndim_grad_without_input",
      [](IntVec shape, int64_t device, int64_t dtype, Strings idx, Tensor* out_grad, bool not_basic_index) {
        return korvi::select_ndim_grad_without_input(shape, device, dtype, idx, out_grad, not_basic_index);
      },
      py::arg("shape"), py::arg("device"), py::arg("dtype"), py::arg("idx"), py::arg("out_grad"),
      py::arg("not_basic_index"), "select_ndim_grad_without_input", kAuto);
  row(mfn, "select_ndim_grad_without_input",
      [](IntVec shape, int64_t device, const korvi::VUzedudDtype& dtype, Strings idx, Tensor* out_grad,
         bool not_basic_index) {
        return korvi::select_ndim_grad_without_input(shape, device, dtype.code, idx, out_grad, not_basic_index);
      },
      kAuto);
  row(mfn, "tile", [](Tensor* a, Ints reps) { return korvi::tile(a, std::move(reps)); }, py::arg("A"),
      py::arg("reps"), " repeat a tensor  to a new tensor along repeat times of each dim.", kAuto);
  row(mfn, "TileGrad",
      [](Tensor* t, IntVec dims, Ints reps) { return korvi::TileGrad(t, std::move(dims), std::move(reps)); },
      py::arg("t"), py::arg("dims"), py::arg("reps"), " get grad of tile operation", kAuto);
  row(mfn, "stack", [](std::vector<Tensor*> a, int axis) { return korvi::stack(std::vector<Tensor*>(a), axis); },
      py::arg("A"), py::arg("axis"), " stack a vector of tensor ptr to a new tensor .", kAuto);
  row(mfn, "select_1dim", [](Tensor* src, int64_t dim, int64_t index) { return korvi::select_1dim(src, dim, index); },
      py::arg("src"), py::arg("dim"), py::arg("index"), " ", kAuto);
  row(mfn, "select_1dim_grad",
      [](Tensor* g, IntVec src_size, int64_t dim, int64_t index) {
        return korvi::select_1dim_grad(g, std::move(src_size), dim, index);
      },
      py::arg("outgrad"), py::arg("src_size"), py::arg("dim"), py::arg("index"), " ", kAuto);
  row(mfn, "copyTensor", [](Tensor* src, Tensor* dst) { korvi::copy_tensor(src, dst); }, py::arg("src"),
      py::arg("dst"), " ", kAuto);
  row(mfn, "solver", [](Tensor* a, Tensor* b, std::string type) { return korvi::solver(a, b, std::move(type)); },
      py::arg("a"), py::arg("b"), py::arg("type") = "LU", "", kAuto);
  row(mfn, "roll", [](Tensor* a, Ints shifts, Ints dims) { return korvi::roll(a, std::move(shifts), std::move(dims)); },
      kAuto);
  row(mfn, "roll_grad",
      [](Tensor* a, Ints shifts, Ints dims) { return korvi::roll_grad(a, std::move(shifts), std::move(dims)); }, kAuto);
}

}  // namespace

void bind_runtime_rows(const ModuleForNamespace& module_for_namespace) {
  rows_seed_to_roll(module_for_namespace);
  rows::rows_pad_to_cumsum(module_for_namespace);
  rows::rows_gather_to_masked_fill(module_for_namespace);
  rows::rows_gradient_helpers(module_for_namespace);
  rows::rows_statevec(module_for_namespace);
  rows::rows_binomial(module_for_namespace);
}

}  // namespace viravev::runtime
