// The rows of _core.korvi from constant_pad_nd to cumsumgrad (runtime_rows.cpp
// has the overview).
#include "complex_helper.h"
#include "korvi/ops/random.h"
#include "korvi/runtime.h"
#include "runtime_rows.h"

namespace viravev::runtime::rows {

namespace {

// Registers one constant_pad_nd overload whose fill value has type Arg, converted by to_scalar
// before the core call; pad is moved into the core function because the lambda owns its copy.
template <typename Arg>
void pad_row(const ModuleForNamespace& mfn) {
  row(mfn, "constant_pad_nd",
      [](Tensor* x, Ints pad, Arg value) { return korvi::constant_pad_nd_value(x, std::move(pad), to_scalar(value)); },
      kAuto);
}

}  // namespace

// Each pad_row call adds another overload under the same name. pybind11 tries overloads in the
// order they were registered, so the order below decides which Arg type first gets the chance to
// accept a Python fill value: boolean, then unsigned and signed integers by width, then the
// floats, then the complex types. Moving a type earlier can change which overload a call lands in.
void rows_pad_to_cumsum(const ModuleForNamespace& mfn) {
  pad_row<ArgBool>(mfn);
  pad_row<ArgU8>(mfn);
  pad_row<ArgI8>(mfn);
  pad_row<ArgI16>(mfn);
  pad_row<ArgI32>(mfn);
  pad_row<ArgI64>(mfn);
  pad_row<ArgF32>(mfn);
  pad_row<ArgF64>(mfn);
  pad_row<ArgC64>(mfn);
  pad_row<ArgC128>(mfn);
  // Takes the same pad list as the forward row, with no fill value.
  row(mfn, "constant_pad_nd_backward",
      [](Tensor* g, Ints pad) { return korvi::constant_pad_nd_backward(g, std::move(pad)); }, kAuto);
  // Python calls this sortgrad, while the core function is sort_grad. axis defaults to -1,
  // if_descent to false and stable to true, so a call that passes only A and grad uses those
  // values.
  row(mfn, "sortgrad",
      [](Tensor* a, Tensor* grad, int axis, bool if_descent, bool stable) {
        return korvi::sort_grad(a, grad, axis, if_descent, stable);
      },
      py::arg("A"), py::arg("grad"), py::arg("axis") = -1, py::arg("if_descent") = false, py::arg("stable") = true,
      "sort_grad", kAuto);
  row(mfn, "pad_packed_sequence",
      [](Tensor* a, Ints lengths, bool batch_first, float pad_value, int total_length) {
        return korvi::pad_packed_sequence(a, std::move(lengths), batch_first, pad_value, total_length);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first"), py::arg("pad_value"), py::arg("total_legnth"),
      kAuto);
  row(mfn, "pad_pack_sequence_backward",
      [](Tensor* a, Ints lengths, bool batch_first) {
        return korvi::pad_pack_sequence_grad(a, std::move(lengths), batch_first);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first") = false, "pad_pack_sequence_backward", kAuto);
  row(mfn, "pack_padded_sequence_backward",
      [](Tensor* a, IntVec input_size, Ints batch_sizes, bool batch_first) {
        return korvi::pack_padded_sequence_grad(a, std::move(input_size), std::move(batch_sizes), batch_first);
      },
      py::arg("A"), py::arg("input_size"), py::arg("_batch_sizes"), py::arg("batch_first") = false,
      "pack_padded_sequence_backward", kAuto);
  row(mfn, "pack_padded_sequence",
      [](Tensor* a, Ints lengths, bool batch_first) {
        return korvi::pack_padded_sequence(a, std::move(lengths), batch_first);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first") = false, "pack_padded_sequence", kAuto);
  // pybind11 converts the Python list of tensors into a std::vector, which is then moved into the
  // core; pad_value defaults to 0.
  row(mfn, "pad_sequence",
      [](std::vector<Tensor*> a, bool batch_first, float pad_value) {
        return korvi::pad_sequence(std::move(a), batch_first, pad_value);
      },
      py::arg("A"), py::arg("batch_first") = false, py::arg("pad_value") = 0, "pad_sequence", kAuto);
  row(mfn, "pad_sequence_grad",
      [](Tensor* a, bool batch_first, Tensor* input, int index) {
        return korvi::pad_sequence_grad(a, batch_first, input, index);
      },
      py::arg("A"), py::arg("batch_first") = false, py::arg("input"), py::arg("index"), "pad_sequence_grad", kAuto);
  row(mfn, "narrow",
      [](Tensor* self, int64_t dim, int64_t start, int64_t length) { return korvi::narrow(self, dim, start, length); },
      py::arg("self"), py::arg("dim"), py::arg("start"), py::arg("length"), "", kAuto);
  row(mfn, "batch_norm_gather_stats_with_counts", &korvi::batch_norm_gather_stats_with_counts, py::arg("input"),
      py::arg("mean"), py::arg("invstd"), py::arg("running_mean"), py::arg("running_var"), py::arg("momentum"),
      py::arg("eps"), py::arg("counts"), "batch_norm_gather_stats_with_counts", kAuto);
  // cumsum and cumsumgrad both default axis to -1 and differ only in the core function they call.
  row(mfn, "cumsum", [](Tensor* a, int axis) { return korvi::cumsum(a, axis); }, py::arg("A"), py::arg("axis") = -1,
      "cumsum", kAuto);
  row(mfn, "cumsumgrad", [](Tensor* g, int axis) { return korvi::cumsumgrad(g, axis); }, py::arg("grad"),
      py::arg("axis") = -1, "cumsumgrad", kAuto);
}

}  // namespace viravev::runtime::rows
