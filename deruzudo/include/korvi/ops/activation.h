// Activation functions, atan2 and the masks the autograd formulas multiply
// with (docs/functional.md). Plain kernels: no autograd history.
//
// Real floating dtypes (float32, float64, bfloat16); integer and bool inputs
// compute in float32, complex inputs raise TypeError. relu keeps integer
// dtypes.
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// x: any shape; out: same shape.
Tensor relu(const Tensor& x);                        // max(x, 0)
Tensor gelu(const Tensor& x);                        // x * Phi(x), Phi the normal CDF (erf form)
Tensor gelu_derivative(const Tensor& x);             // Phi(x) + x * phi(x)
Tensor softplus(const Tensor& x);                    // log(1 + exp(x)), without overflow
Tensor softsign(const Tensor& x);                    // x / (1 + |x|)
Tensor hard_sigmoid(const Tensor& x);                // clamp(x / 6 + 1/2, 0, 1)
Tensor leaky_relu(const Tensor& x, double slope);    // x > 0 ? x : slope * x
Tensor elu(const Tensor& x, double alpha);           // x > 0 ? x : alpha * (exp(x) - 1)

// y, x broadcast together; out: the broadcast shape. atan2(y, x) in (-pi, pi].
Tensor atan2(const Tensor& y, const Tensor& x);

// Masks in `dtype` (1 where the condition holds, else 0), x's shape.
Tensor positive_mask(const Tensor& x, DType dtype);                                      // x > 0
Tensor range_mask(const Tensor& x, double lo, double hi, DType dtype);                   // lo <= x <= hi
// a, b broadcast together: 1 where a > b, 1/2 where a == b, 0 elsewhere (NaN
// goes to the side that holds it, as maximum does).
Tensor greater_weight(const Tensor& a, const Tensor& b, DType dtype);

}  // namespace korvi
