#include "korvi/iterator.h"

#include <algorithm>
#include <numeric>

namespace korvi {

IntVec broadcast_shapes(const IntVec& a, const IntVec& b) {
  const size_t n = std::max(a.size(), b.size());
  IntVec out(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      RaiseValueError("shapes " + shape_to_string(a) + " and " + shape_to_string(b) + " cannot be broadcast together");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

IntVec broadcast_strides(const Tensor& t, const IntVec& shape) {
  const IntVec& ts = t.shape();
  const IntVec& st = t.strides();
  if (ts.size() > shape.size())
    RaiseValueError("shape " + shape_to_string(ts) + " cannot be broadcast to " + shape_to_string(shape));
  IntVec out(shape.size(), 0);
  const size_t lead = shape.size() - ts.size();
  for (size_t i = 0; i < ts.size(); ++i) {
    if (ts[i] == shape[lead + i]) {
      out[lead + i] = shape[lead + i] == 1 ? 0 : st[i];
    } else if (ts[i] == 1) {
      out[lead + i] = 0;
    } else {
      RaiseValueError("shape " + shape_to_string(ts) + " cannot be broadcast to " + shape_to_string(shape));
    }
  }
  return out;
}

ElementLoop::ElementLoop(const Tensor& out, std::initializer_list<const Tensor*> inputs) {
  if (inputs.size() + 1 > kMaxIterOps) RaiseValueError("ElementLoop: too many operands");
  // Element loops read dense memory only; a CSR tensor's elements live in its members.
  if (!out.is_dense()) RaiseValueError("element-wise kernels need dense tensors, got a CSR tensor");
  for (const Tensor* t : inputs)
    if (!t->is_dense()) RaiseValueError("element-wise kernels need dense tensors, got a CSR tensor");
  const IntVec& shape = out.shape();
  // An empty output's strides address nothing and may be anything (a zero
  // axis beside axes whose product passes int64): they are not scaled to
  // bytes, which could overflow, and build() drops them.
  const bool empty = shape_numel(shape) == 0;
  std::vector<IntVec> bstrides;
  bstrides.reserve(inputs.size() + 1);
  base_[0] = static_cast<char*>(out.getRawData());
  {
    IntVec s = out.strides();
    if (!empty)
      for (auto& v : s) v *= out.itemsize();
    bstrides.push_back(std::move(s));
  }
  int k = 1;
  for (const Tensor* t : inputs) {
    base_[k++] = static_cast<char*>(t->getRawData());
    IntVec s = broadcast_strides(*t, shape);
    if (!empty)
      for (auto& v : s) v *= t->itemsize();
    bstrides.push_back(std::move(s));
  }
  nops_ = k;
  int64_t item_bytes = out.itemsize();
  for (const Tensor* t : inputs) item_bytes += t->itemsize();
  item_bytes_ = item_bytes;
  build(shape, std::move(bstrides));
}

ElementLoop::ElementLoop(const IntVec& shape, std::vector<char*> bases, std::vector<IntVec> byte_strides) {
  if (bases.size() > kMaxIterOps || bases.size() != byte_strides.size())
    RaiseValueError("ElementLoop: bad operand list");
  nops_ = static_cast<int>(bases.size());
  item_bytes_ = 8 * nops_;  // item sizes unknown here: assume 8 bytes each
  for (int k = 0; k < nops_; ++k) {
    if (byte_strides[k].size() != shape.size()) RaiseValueError("ElementLoop: strides do not match the shape");
    base_[k] = bases[k];
  }
  build(shape, std::move(byte_strides));
}

void ElementLoop::build(const IntVec& shape, std::vector<IntVec> bs) {
  numel_ = shape_numel(shape);
  if (numel_ == 0) {  // nothing to visit: one empty dimension, whatever the strides
    shape_.assign(1, 0);
    strides_.assign(1, std::array<int64_t, kMaxIterOps>{});
    return;
  }
  // Keep the dimensions that are not 1, ordered so that the innermost has the
  // smallest |output stride| (ties: inputs' strides), outermost first.
  std::vector<int> dims;
  for (size_t d = 0; d < shape.size(); ++d)
    if (shape[d] != 1) dims.push_back(static_cast<int>(d));
  auto key_less = [&](int a, int b) {  // true when a should be more outer than b
    for (int k = 0; k < nops_; ++k) {
      const int64_t sa = std::llabs(bs[k][a]), sb = std::llabs(bs[k][b]);
      if (sa == 0 || sb == 0) continue;  // broadcast dims decide nothing
      if (sa != sb) return sa > sb;
    }
    return a < b;
  };
  std::stable_sort(dims.begin(), dims.end(), key_less);
  shape_.clear();
  strides_.clear();
  for (int d : dims) {
    std::array<int64_t, kMaxIterOps> st{};
    for (int k = 0; k < nops_; ++k) st[k] = bs[k][d];
    if (!shape_.empty()) {
      // Merge with the previous (outer) dimension when contiguous for everyone.
      auto& prev = strides_.back();
      bool merge = true;
      for (int k = 0; k < nops_; ++k)
        if (prev[k] != st[k] * shape[d]) { merge = false; break; }
      if (merge) {
        shape_.back() *= shape[d];
        prev = st;
        continue;
      }
    }
    shape_.push_back(shape[d]);
    strides_.push_back(st);
  }
}

bool ElementLoop::is_flat_contiguous(const int64_t* sizes) const {
  if (shape_.size() > 1) return false;
  if (shape_.empty()) return true;
  for (int k = 0; k < nops_; ++k)
    if (strides_[0][k] != sizes[k]) return false;
  return true;
}

}  // namespace korvi
