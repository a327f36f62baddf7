// The fused LSTM cell: one pass over the rows for the forward, one for the
// backward, rows spread over the pool.
#include "korvi/ops/recurrent.h"

#include <cmath>
#include <vector>

#include "nn_arguments.h"
#include "vecmath.h"

namespace korvi {

namespace {

void check_input(const Tensor& t, const IntVec& want, const char* op, const char* role) {
  op::check_dense(t, op, role);
  nn::check_shape(t, want, op, role);
}

template <typename T>
const T* ptr(const Tensor& t) {
  return t.defined() ? static_cast<const T*>(t.getRawData()) : nullptr;
}

}  // namespace

// Each row's 4H gate columns are laid out as i, f, g, o blocks of H. The returned cy is f*cx + i*g
// and hy is o*tanh(cy). The workspace holds the activated gates in the compute dtype, which is
// what lstm_cell_backward reads.
std::tuple<Tensor, Tensor, Tensor> lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& cx,
                                                     const Tensor& b_ih, const Tensor& b_hh) {
  const char* op = "fused_lstm_cell_forward";
  op::check_dense(igates, op, "igates");
  // H comes from the width of igates: a width of 12 gives H = 3, while a width of 10 is rejected.
  if (igates.ndim() != 2 || igates.shape()[1] % 4)
    RaiseValueError(std::string(op) + ": igates needs shape (N, 4H), got " + shape_to_string(igates.shape()));
  const int64_t N = igates.shape()[0], H = igates.shape()[1] / 4;
  check_input(hgates, {N, 4 * H}, op, "hgates");
  check_input(cx, {N, H}, op, "cx");
  // The result dtype is promoted over every input, including any bias that is defined. The
  // arithmetic then runs in the compute dtype derived from it.
  DType rd = promote_types(promote_types(igates.dtype(), hgates.dtype()), cx.dtype());
  for (const Tensor* b : {&b_ih, &b_hh})
    if (b->defined()) {
      check_input(*b, {4 * H}, op, b == &b_ih ? "b_ih" : "b_hh");
      rd = promote_types(rd, b->dtype());
    }
  const DType cd = nn::compute_dtype(rd, op);
  // Converting to dense tensors of the compute dtype lets the kernel index raw pointers with row
  // strides of 4H and H.
  const Tensor ig = nn::dense_as(igates, cd), hg = nn::dense_as(hgates, cd), c = nn::dense_as(cx, cd);
  const Tensor bi = b_ih.defined() ? nn::dense_as(b_ih, cd) : Tensor(), bh = b_hh.defined() ? nn::dense_as(b_hh, cd) : Tensor();
  const int64_t dev = op::common_device(op, {&igates, &hgates, &cx, &b_ih, &b_hh});
  Tensor hy = Tensor::empty({N, H}, cd, dev, false), cy = Tensor::empty({N, H}, cd, dev, false);
  Tensor ws = Tensor::empty({N, 4 * H}, cd, dev, false);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *ip = ptr<T>(ig), *hp = ptr<T>(hg), *cp = ptr<T>(c), *bip = ptr<T>(bi), *bhp = ptr<T>(bh);
    T* hyp = static_cast<T*>(hy.getRawData());
    T* cyp = static_cast<T*>(cy.getRawData());
    T* wp = static_cast<T*>(ws.getRawData());
    // Each chunk of rows gets its own tc buffer, so threads share no scratch memory; the grain is
    // based on 8H units of work per row.
    parallel_for(0, N, grain_for(8 * H), [&](int64_t r0, int64_t r1) {
      std::vector<T> tc(static_cast<size_t>(H));
      for (int64_t r = r0; r < r1; ++r) {
        const T* __restrict a = ip + r * 4 * H;
        const T* __restrict h = hp + r * 4 * H;
        T* __restrict w = wp + r * 4 * H;
        // The gate sums are built in the workspace row and then activated in place, so the
        // workspace ends up holding the activated gates rather than the raw sums.
        for (int64_t j = 0; j < 4 * H; ++j) w[j] = a[j] + h[j];
        if (bip)
          for (int64_t j = 0; j < 4 * H; ++j) w[j] += bip[j];
        if (bhp)
          for (int64_t j = 0; j < 4 * H; ++j) w[j] += bhp[j];
        // Gates i, f, o through the sigmoid, g through tanh.
        vecmath::apply(vecmath::Fn::Sigmoid, w, w, 2 * H);
        vecmath::apply(vecmath::Fn::Tanh, w + 2 * H, w + 2 * H, H);
        vecmath::apply(vecmath::Fn::Sigmoid, w + 3 * H, w + 3 * H, H);
        const T* __restrict c = cp + r * H;
        T* __restrict cyr = cyp + r * H;
        // cy = f*c + i*g, where w[H + j] is f, w[j] is i and w[2H + j] is g.
        for (int64_t j = 0; j < H; ++j) cyr[j] = w[H + j] * c[j] + w[j] * w[2 * H + j];
        vecmath::apply(vecmath::Fn::Tanh, cyr, tc.data(), H);
        T* __restrict hyr = hyp + r * H;
        for (int64_t j = 0; j < H; ++j) hyr[j] = w[3 * H + j] * tc[j];
      }
    });
  });
  // Only hy and cy go back to the promoted dtype. The workspace stays in the compute dtype.
  auto back = [rd, cd](const Tensor& t) { return rd == cd ? t : t.to_dtype_raii(rd); };
  return {back(hy), back(cy), ws};
}

// Returns the gradient for the pre-activation gates, shaped (N, 4H) in i, f, g, o order, and the
// gradient for cx. Either upstream gradient may be undefined, in which case it counts as zero.
std::tuple<Tensor, Tensor> lstm_cell_backward(const Tensor& grad_hy, const Tensor& grad_cy, const Tensor& cx,
                                              const Tensor& cy, const Tensor& workspace) {
  const char* op = "fused_lstm_cell_backward";
  op::check_dense(workspace, op, "workspace");
  if (workspace.ndim() != 2 || workspace.shape()[1] % 4)
    RaiseValueError(std::string(op) + ": workspace needs shape (N, 4H), got " + shape_to_string(workspace.shape()));
  const int64_t N = workspace.shape()[0], H = workspace.shape()[1] / 4;
  check_input(cx, {N, H}, op, "cx");
  check_input(cy, {N, H}, op, "cy");
  if (grad_hy.defined()) check_input(grad_hy, {N, H}, op, "grad_hy");
  if (grad_cy.defined()) check_input(grad_cy, {N, H}, op, "grad_cy");
  // The output dtype follows cx alone, not the gradients or the workspace.
  const DType rd = cx.dtype(), cd = nn::compute_dtype(rd, op);
  const Tensor ghy = grad_hy.defined() ? nn::dense_as(grad_hy, cd) : Tensor();
  const Tensor gcy = grad_cy.defined() ? nn::dense_as(grad_cy, cd) : Tensor();
  const Tensor c = nn::dense_as(cx, cd), cyc = nn::dense_as(cy, cd), ws = nn::dense_as(workspace, cd);
  const int64_t dev = op::common_device(op, {&workspace, &cx, &cy, &grad_hy, &grad_cy});
  Tensor dg = Tensor::empty({N, 4 * H}, cd, dev, false), dcx = Tensor::empty({N, H}, cd, dev, false);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *gh = ptr<T>(ghy), *gc = ptr<T>(gcy), *cp = ptr<T>(c), *yp = ptr<T>(cyc), *wp = ptr<T>(ws);
    T* dgp = static_cast<T*>(dg.getRawData());
    T* dcp = static_cast<T*>(dcx.getRawData());
    parallel_for(0, N, grain_for(8 * H), [&](int64_t r0, int64_t r1) {
      // An absent upstream gradient reads as a row of zeros.
      std::vector<T> tc(static_cast<size_t>(H)), zeros(gh && gc ? 0 : static_cast<size_t>(H), T(0));
      for (int64_t r = r0; r < r1; ++r) {
        const T* __restrict w = wp + r * 4 * H;
        T* __restrict d = dgp + r * 4 * H;
        const T* __restrict ghr = gh ? gh + r * H : zeros.data();
        const T* __restrict gcr = gc ? gc + r * H : zeros.data();
        const T* __restrict c = cp + r * H;
        T* __restrict dcr = dcp + r * H;
        // tanh(cy) is recomputed from cy here rather than kept by the forward pass.
        vecmath::apply(vecmath::Fn::Tanh, yp + r * H, tc.data(), H);
        for (int64_t j = 0; j < H; ++j) {
          const T i = w[j], f = w[H + j], g = w[2 * H + j], o = w[3 * H + j];
          const T t = tc[j], ghv = ghr[j];
          // The cell gradient is the direct gradient plus the path through hy = o*tanh(cy), using
          // tanh' = 1 - t*t.
          const T dc = gcr[j] + ghv * o * (T(1) - t * t);
          // Sigmoid gates use the derivative s*(1 - s), and the tanh gate g uses 1 - g*g.
          d[j] = dc * g * i * (T(1) - i);
          d[H + j] = dc * c[j] * f * (T(1) - f);
          d[2 * H + j] = dc * i * (T(1) - g * g);
          // The o gate gets gradient only through hy, because cy does not depend on o.
          d[3 * H + j] = ghv * t * o * (T(1) - o);
          // cy depends on cx only through the f gate, so dcx = dc * f.
          dcr[j] = dc * f;
        }
      }
    });
  });
  auto back = [rd, cd](const Tensor& t) { return rd == cd ? t : t.to_dtype_raii(rd); };
  return {back(dg), back(dcx)};
}

}  // namespace korvi
