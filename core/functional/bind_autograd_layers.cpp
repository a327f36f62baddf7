// Rows of _core.korvi.autograd from masked_fill to bool_mask_select, in row
// order (bind_autograd_functions.cpp has the overview).
#include "../autograd_bridge/exceptions.h"
#include "../module/binding_pieces.h"
#include "autograd_rows.h"
#include "result_tuples.h"

#include <pybind11/stl.h>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/variable.h"

namespace viravev::autograd_rows {

namespace py = pybind11;
namespace fn = korvi::autograd::functions;
using korvi::Tensor;
using viravev::to_scalar;

// Masked fill, reductions, shape and complex views, eigh, packed sequences,
// broadcast, sort and the indexing functions with their setters.
void rows_masked_fill_to_bool_mask(py::module_& m) {
  using Axes = const std::vector<int>&;
  using Longs = const std::vector<long long>&;
  // pybind11 tries these rows in this order, first all without conversion. So 2.5 lands on the
  // float row, True on the bool row (the float kind refuses it until the conversion pass), 3 on
  // the int row and 1j on the complex row. A Decimal matches only in the second pass, on the float
  // row.
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgF32 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgBool v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgI64 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgC64 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgC128 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("max", &fn::max);
  m.def("min", &fn::min);
  // Two overloads share one name, with reduce_mean tried before mean; which one a call reaches
  // depends on the parameter types of those core functions.
  m.def("mean", &fn::reduce_mean);
  m.def("mean", &fn::mean);
  m.def("var", &fn::var);
  m.def("std", &fn::stddev);
  // overload_cast picks the expand that takes a list of long long, so the name resolves to a
  // single function pointer.
  m.def("expand", py::overload_cast<const Tensor&, Longs>(&fn::expand));
  m.def("squeeze", &fn::squeeze);
  m.def("unsqueeze", [](const Tensor& t, int axis) { return fn::unsqueeze(t, axis); });
  m.def("view_as_real", &fn::view_as_real);
  m.def("view_as_complex", &fn::view_as_complex);
  // The pair is split and both tensors are moved into a TensorPair, whose caster returns a 2-tuple
  // of new Python Tensors, first one first.
  m.def("eigh", [](const Tensor& t) {
    auto [w, v] = fn::eigh(t);
    return viravev::TensorPair{std::move(w), std::move(v)};
  });
  m.def("eigvalsh", &fn::eigvalsh);
  // The lengths come back as a Python list of int inside a 2-tuple, through the TensorAndLengths
  // caster.
  m.def("pack_padded_sequence", [](const Tensor& t, Axes lengths, bool batch_first) {
    auto [data, sizes] = fn::pack_padded_sequence_py(t, lengths, batch_first);
    return viravev::TensorAndLengths{std::move(data), std::move(sizes)};
  });
  // The pad value uses the float kind: it takes a Python float in the first pass and ints or other
  // reals only in the conversion pass, and is handed on as a double.
  m.def("pad_sequence", [](const std::vector<Tensor>& seqs, bool batch_first, viravev::ArgF32 pad) {
    return fn::pad_sequence(seqs, batch_first, pad.value);
  });
  m.def("pad_packed_sequence", [](const Tensor& t, Axes batch_sizes, bool batch_first, viravev::ArgF32 pad, int total) {
    auto [out, lengths] = fn::pad_packed_sequence_py(t, batch_sizes, batch_first, pad.value, total);
    return viravev::TensorAndLengths{std::move(out), std::move(lengths)};
  });
  m.def("broadcast", [](const Tensor& a, const Tensor& b) {
    auto [x, y] = fn::broadcast(a, b);
    return viravev::TensorPair{std::move(x), std::move(y)};
  });
  m.def("set_select_ndim", &fn::set_select_ndim);
  m.def("set_adv_indexing_helper", &fn::set_adv_indexing_helper);
  m.def("select_ndim", &fn::select_ndim);
  m.def("adv_indexing_helper", &fn::adv_indexing_helper);
  m.def("sum", &fn::sum);
  // The axes are taken by value so they can be moved into reduce_sum; this overload is tried after
  // the one bound straight to fn::sum.
  m.def("sum", [](const Tensor& t, std::vector<int> axes, bool keepdims) { return fn::reduce_sum(t, std::move(axes), keepdims); });
  m.def("swapaxis", &fn::swapaxis);
  m.def("sort", &fn::sort);
  m.def("set_bool_mask_select", &fn::set_bool_mask_select);
  m.def("bool_mask_select", &fn::bool_mask_select);
}

}  // namespace viravev::autograd_rows
