// Rows of _core.korvi.autograd from the convolutions to the fused LSTM cell,
// in row order (bind_autograd_functions.cpp has the overview).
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

// The convolution, pooling, normalisation and loss rows come next.
// Convolutions pass a padding mode with an empty list, or "custom" with the
// caller's list; the string form is registered first.
namespace {

using IntList = const std::vector<int>&;
// Shared empty padding list that every mode-string wrapper hands to the core, so the core always
// receives a list even when a mode names the padding.
const std::vector<int> kNoPadding;

// String form: the mode is taken by value and moved into the core call along with the empty list.
// It is registered before the list form, and pybind11 tries a name's overloads in registration
// order, so a str argument settles here.
Tensor conv1d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, std::string mode,
                   int groups, IntList d) {
  return fn::conv1d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d);
}
// List form: the caller's padding goes to the core with the mode fixed to "custom". A list never
// converts to std::string, so a list argument falls through to this overload.
Tensor conv1d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, IntList pad,
                   int groups, IntList d) {
  return fn::conv1d(x, w, b, filters, k, s, "custom", pad, groups, d);
}
Tensor conv2d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, std::string mode,
                   int groups, IntList d) {
  return fn::conv2d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d);
}
Tensor conv2d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, IntList pad,
                   int groups, IntList d) {
  return fn::conv2d(x, w, b, filters, k, s, "custom", pad, groups, d);
}
// Same split as the plain convolutions. The output padding list follows the dilation and is passed
// through unchanged in both forms.
Tensor conv_transpose2d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s,
                             std::string mode, int groups, IntList d, IntList out_pad) {
  return fn::conv_transpose2d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d, out_pad);
}
Tensor conv_transpose2d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s,
                             IntList pad, int groups, IntList d, IntList out_pad) {
  return fn::conv_transpose2d(x, w, b, filters, k, s, "custom", pad, groups, d, out_pad);
}

// Pools pass a padding list with "custom", or an empty list with a mode; the
// list form is registered first. The max pools return their values only.
template <auto Pool>
Tensor pool_list(const Tensor& x, IntList k, IntList s, IntList pad) {
  // The decltype call is never evaluated; it only asks what Pool returns. A plain Tensor is passed
  // back as is, while any other result (the max pools' pair) has its first member returned and the
  // rest dropped.
  if constexpr (std::is_same_v<decltype(Pool(x, k, s, pad, "")), Tensor>) return Pool(x, k, s, pad, "custom");
  else return Pool(x, k, s, pad, "custom").first;
}
// Same return-type test as pool_list, but with the empty list and the caller's mode in place of
// "custom".
template <auto Pool>
Tensor pool_mode(const Tensor& x, IntList k, IntList s, const std::string& mode) {
  if constexpr (std::is_same_v<decltype(Pool(x, k, s, kNoPadding, mode)), Tensor>) return Pool(x, k, s, kNoPadding, mode);
  else return Pool(x, k, s, kNoPadding, mode).first;
}

}  // namespace

void rows_convolution_to_lstm(py::module_& m) {
  m.def("conv1d", &conv1d_mode);
  m.def("conv1d", &conv1d_list);
  m.def("conv2d", &conv2d_mode);
  m.def("conv2d", &conv2d_list);
  m.def("conv_transpose2d", &conv_transpose2d_mode);
  m.def("conv_transpose2d", &conv_transpose2d_list);
  // The normalisations give their normalised values only.
  m.def("batch_norm", [](const Tensor& x, const Tensor& mean, const Tensor& var, const Tensor& w, const Tensor& b,
                         bool training, double momentum, double eps) {
    // std::get<0> keeps the normalised tensor; every other element of what batch_norm returns is
    // discarded before Python sees it.
    return std::get<0>(fn::batch_norm(x, mean, var, w, b, training, momentum, eps));
  });
  // Each pool name gets its list form first and its mode form second, both instantiated from the
  // same core function.
  m.def("max_pool1d", &pool_list<fn::max_pool1d>);
  m.def("max_pool1d", &pool_mode<fn::max_pool1d>);
  m.def("max_pool2d", &pool_list<fn::max_pool2d>);
  m.def("max_pool2d", &pool_mode<fn::max_pool2d>);
  m.def("avg_pool2d", &pool_list<fn::avg_pool2d>);
  m.def("avg_pool2d", &pool_mode<fn::avg_pool2d>);
  m.def("avg_pool1d", &pool_list<fn::avg_pool1d>);
  m.def("avg_pool1d", &pool_mode<fn::avg_pool1d>);
  m.def("embedding", &fn::embedding);
  m.def("linear", &fn::linear);
  // eps is a C++ float here, so pybind11's standard float rule applies and the value is narrowed
  // to single precision, whereas batch_norm takes it as a double.
  m.def("group_norm", [](const Tensor& x, const Tensor& w, const Tensor& b, int groups, float eps) {
    return std::get<0>(fn::group_norm(x, w, b, groups, eps));
  });
  m.def("layer_norm", [](const Tensor& x, const Tensor& w, const Tensor& b, const std::vector<long long>& shape,
                         float eps) { return std::get<0>(fn::layer_norm(x, w, b, shape, eps)); });
  m.def("interpolate", &fn::interpolate);
  m.def("pixel_unshuffle", &fn::pixel_unshuffle);
  m.def("pixel_shuffle", &fn::pixel_shuffle);
  m.def("mse_loss", &fn::mse_loss);
  m.def("bce_loss", &fn::bce_loss);
  m.def("sce_loss", &fn::sce_loss);
  m.def("nll_loss", &fn::nll_loss);
  m.def("fused_lstm_cell_forward", &fn::fused_lstm_cell_forward);
}

}  // namespace viravev::autograd_rows
