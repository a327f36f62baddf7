// Layer factories, the loss lookup and the adaptive average pooling pair: the
// first rows of _core.korvi, registered before the optimizer steps. Each
// factory hands Python a new layer to own; getLoss hands out the core's own
// loss by reference. Convolutions and pools register their str padding form
// before their list form.
#include "../module/generated_docstring.h"
#include "../module/casters.h"
#include "korvi/nn/layer.h"
#include "korvi/nn/loss.h"
#include "nn_functions.h"

namespace py = pybind11;

namespace viravev::nn {

namespace {

using IntList = std::vector<int>;
using PoolStr = korvi::Layer* (*)(IntList, IntList, std::string, std::string);
using PoolList = korvi::Layer* (*)(IntList, IntList, IntList, std::string);

// Registers the str-padding form of a pool factory: pool_size and strides both default to window,
// padding to "valid". pybind11 turns each default into a Python object here, so window need not
// outlive the call; with {2, 2} the defaults are [2, 2], [2, 2], "valid" and "".
void def_pool_str(py::module_& m, const char* name, PoolStr f, const char* doc, const IntList& window) {
  m.def(name, f, doc, py::arg("pool_size") = window, py::arg("strides") = window, py::arg("padding") = "valid",
        py::arg("name") = "");
}

// List-padding form: padding defaults to one zero per window dimension, so {2} gives [0] and {2,
// 2} gives [0, 0].
void def_pool_list(py::module_& m, const char* name, PoolList f, const char* doc, const IntList& window) {
  m.def(name, f, doc, py::arg("pool_size") = window, py::arg("strides") = window,
        py::arg("padding") = IntList(window.size(), 0), py::arg("name") = "");
}

}  // namespace

// Same-named overloads are tried in registration order, so each str form, registered first, takes
// every call whose padding is a str or omitted; only a list padding reaches the list form.
void bind_layer_factories(py::module_& m) {
  using korvi::Layer;
  // Defaults shared by the conv registrations; each is copied into a Python object when its
  // py::arg default is set.
  const IntList one{1}, one2{1, 1}, zero{0}, zero2{0, 0};

  m.def("_Activation", &korvi::_Activation,
        generated_docstring("korvi::Activation(std::string, std::vector<float>, std::string) --> class Layer*").c_str(),
        py::arg("activation"), py::arg("params") = std::vector<float>{}, py::arg("name") = "");
  m.def("_Softmax", &korvi::_Softmax, "", py::arg("axis") = -1, py::arg("name") = "");

  // static_cast selects one korvi::_Conv2D overload by its exact signature, since the address of
  // an overloaded function is otherwise ambiguous. Example: _Conv2D(16, [3, 3]) resolves here with
  // strides [1, 1], padding "same", use_bias True, groups 1 and dilation_rate [1, 1].
  m.def("_Conv2D",
        static_cast<Layer* (*)(int, const IntList&, const IntList&, std::string, bool, int, const IntList&,
                               std::string)>(&korvi::_Conv2D),
        "2D convolution layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one2,
        py::arg("padding") = "same", py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one2, py::arg("name") = "");
  // Reached when padding is a list, e.g. _Conv2D(16, [3, 3], padding=[1, 1]).
  m.def("_Conv2D",
        static_cast<Layer* (*)(int, const IntList&, const IntList&, const IntList&, bool, int, const IntList&,
                               std::string)>(&korvi::_Conv2D),
        "2D convolution layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one2,
        py::arg("padding") = zero2, py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one2, py::arg("name") = "");
  // These signatures take non-const list references; pybind11 builds a new vector from the Python
  // list per call, so anything the core writes into it never reaches the caller's list.
  m.def("_Conv1D",
        static_cast<Layer* (*)(int, IntList&, IntList&, std::string, bool, int, IntList&, std::string)>(
            &korvi::_Conv1D),
        "1D convolution layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one,
        py::arg("padding") = "same", py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one, py::arg("name") = "");
  m.def("_Conv1D",
        static_cast<Layer* (*)(int, IntList&, IntList&, IntList&, bool, int, IntList&, std::string)>(&korvi::_Conv1D),
        "1D convolution layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one,
        py::arg("padding") = zero, py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one, py::arg("name") = "");
  // Transposed convolution adds out_padding, default [0, 0], after dilation_rate.
  m.def("_ConvT2D",
        static_cast<Layer* (*)(int, const IntList&, const IntList&, std::string, bool, int, const IntList&,
                               const IntList&, std::string)>(&korvi::_ConvT2D),
        "2D convtransposed layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one2,
        py::arg("padding") = "same", py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one2, py::arg("out_padding") = zero2, py::arg("name") = "");
  m.def("_ConvT2D",
        static_cast<Layer* (*)(int, const IntList&, const IntList&, const IntList&, bool, int, const IntList&,
                               const IntList&, std::string)>(&korvi::_ConvT2D),
        "2D convtransposed layer", py::arg("filters"), py::arg("kernel_size"), py::arg("strides") = one2,
        py::arg("padding") = zero2, py::arg("use_bias") = true, py::arg("groups") = 1,
        py::arg("dilation_rate") = one2, py::arg("out_padding") = zero2, py::arg("name") = "");

  // The Python name _Linear binds korvi::_Dense.
  m.def("_Linear", &korvi::_Dense,
        generated_docstring("korvi::Dense(class Layer*, int, bool, std::string) --> class Layer*").c_str(),
        py::arg("ndim"), py::arg("use_bias") = true, py::arg("name") = "");
  m.def("_PixelShuffle", &korvi::_PixelShuffle,
        generated_docstring("korvi::_PixelShuffle( int,  std::string) --> class Layer*").c_str(),
        py::arg("upscale_factors"), py::arg("name") = "");
  m.def("_PixelUnshuffle", &korvi::_PixelUnshuffle,
        generated_docstring("korvi::_PixelUnshuffle( int,  std::string) --> class Layer*").c_str(),
        py::arg("upscale_factors"), py::arg("name") = "");
  m.def("_Embedding", &korvi::_Embedding,
        generated_docstring("korvi::Embedding( int, int,  std::string) --> class Layer*").c_str(),
        py::arg("vocsize"), py::arg("output_dim"), py::arg("name") = "");
  // With the reference policy Python gets a wrapper that never frees the loss, so the core must
  // keep it alive while Python holds it.
  m.def("getLoss", &korvi::getLoss, generated_docstring("korvi::getLoss(std::string) --> class Loss*").c_str(),
        py::arg("type"), py::return_value_policy::reference);
  // momentum 0.99 and epsilon 1e-05 default as floats; affine has no default and must be given.
  m.def("_BatchNormalization", &korvi::_BatchNormalization, "_BatchNormalization", py::arg("affine"),
        py::arg("momentum") = 0.99f, py::arg("epsilon") = 1e-05f, py::arg("name") = "");
  m.def("_LayerNormalization", &korvi::_LayerNormalization, "_LayerNormalization", py::arg("normal_shape"),
        py::arg("affine"), py::arg("epsilon") = 1e-05f, py::arg("name") = "");
  m.def("_GroupNormalization", &korvi::_GroupNormalization, "_GroupNormalization", py::arg("num_groups"),
        py::arg("num_channels"), py::arg("affine"), py::arg("epsilon") = 1e-05f, py::arg("name") = "");
  // The pair shares the size argument: the forward takes the input, the backward the gradient of
  // its output.
  m.def("adaptive_avg_pool2d", &korvi::adaptive_avg_pool2d, "adaptive_avg_pool2d", py::arg("input"),
        py::arg("size"));
  m.def("adaptive_avg_pool2d_backward", &korvi::adaptive_avg_pool2d_backward, "adaptive_avg_pool2d_backward",
        py::arg("out_grad"), py::arg("size"));

  // With no arguments, _MaxPool1D() takes the str form with pool_size [2], strides [2], padding
  // "valid"; _MaxPool1D(padding=[1]) takes the list form.
  def_pool_str(m, "_MaxPool1D", &korvi::_MaxPool1D, "MaxPooling1D dynamic operation.", {2});
  def_pool_list(m, "_MaxPool1D", &korvi::_MaxPool1D, "MaxPooling1D dynamic operation.", {2});
  // Registered inline; the same result as the shared forms.
  m.def("_AvgPool1D", static_cast<PoolStr>(&korvi::_AvgPool1D), "_AvgPool1D dynamic operation.",
        py::arg("pool_size") = IntList{2}, py::arg("strides") = IntList{2}, py::arg("padding") = "valid",
        py::arg("name") = "");
  // Its defaults match def_pool_list with window {2}: padding [0].
  m.def("_AvgPool1D", static_cast<PoolList>(&korvi::_AvgPool1D), "_AvgPool1D dynamic operation.",
        py::arg("pool_size") = IntList{2}, py::arg("strides") = IntList{2}, py::arg("padding") = IntList{0},
        py::arg("name") = "");
  // 2D pools use the window {2, 2}, so both forms default pool_size and strides to [2, 2].
  def_pool_str(m, "_MaxPool2D", &korvi::_MaxPool2D, "MaxPooling2D dynamic operation.", {2, 2});
  def_pool_list(m, "_MaxPool2D", &korvi::_MaxPool2D, "MaxPooling2D dynamic operation.", {2, 2});
  def_pool_str(m, "_AvgPool2D", &korvi::_AvgPool2D, "MaxPooling2D dynamic operation.", {2, 2});
  def_pool_list(m, "_AvgPool2D", &korvi::_AvgPool2D, "MaxPooling2D dynamic operation.", {2, 2});
}

}  // namespace viravev::nn
