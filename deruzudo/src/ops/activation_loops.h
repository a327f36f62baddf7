// The loops of the activation functions, atan2 and the gradient masks
// (activation.cpp), one set per input dtype T, instantiated in units of
// their own (activation_loops.inl, mask_loops.inl). Each runs for the dtypes its operation
// reaches and is empty elsewhere.
#pragma once
#include "korvi/dispatch.h"
#include "korvi/tensor.h"

namespace korvi::act {

// The functions of act_loop; Relu runs over every real dtype, the others over
// the real floating ones. `param` is leaky_relu's slope and elu's alpha.
enum class Act { Relu, Gelu, GeluDerivative, Softplus, Softsign, HardSigmoid, LeakyRelu, Elu };

// The mask dtypes built directly (those of gradients); a mask of another
// dtype is the float32 mask converted, so the loops exist for these only.
template <typename F>
bool dispatch_mask(DType d, F&& f) {
  switch (d) {
    case DType::Float32: f(type_tag<float>{}); return true;
    case DType::Float64: f(type_tag<double>{}); return true;
    case DType::BFloat16: f(type_tag<bfloat16>{}); return true;
    default: return false;
  }
}

// out = act(x), both of dtype T.
template <typename T>
void act_loop(Act a, double param, const Tensor& out, const Tensor& x);
// out = atan2(y, x), all of dtype T.
template <typename T>
void atan2_loop(const Tensor& out, const Tensor& y, const Tensor& x);
// out (float32, float64 or bfloat16) = 1 where x > 0, else 0.
template <typename T>
void positive_mask_loop(const Tensor& out, const Tensor& x);
// out (float32, float64 or bfloat16) = 1 where lo <= x <= hi, else 0.
template <typename T>
void range_mask_loop(const Tensor& out, const Tensor& x, double lo, double hi);
// out (a real floating dtype) = 1 where a > b, 0.5 where a == b, else 0, a
// NaN counting as the larger (T: int64 or a real floating dtype).
template <typename T>
void greater_weight_loop(const Tensor& out, const Tensor& a, const Tensor& b);

}  // namespace korvi::act
