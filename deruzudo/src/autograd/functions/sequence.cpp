// Differentiable packed-sequence functions (docs/functional.md). Packing and
// unpacking move whole rows (one row per batch entry and time step), through
// take_rows and place_rows; each is the other's adjoint, so each one's
// backward is the other.
#include <algorithm>
#include <limits>
#include <string>

#include "formula.h"
#include "korvi/ops/sequence.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// Elements per row: the product of the extents after the first `lead` axes.
int64_t row_length(const IntVec& shape, size_t lead) {
  // Multiplies the extents after the first `lead` axes: shape [T, B, 3, 4] with lead 2 gives 12.
  // With lead equal to the rank the product is over nothing and gives 1.
  return shape_numel(IntVec(shape.begin() + static_cast<long>(lead), shape.end()));
}

// The row of step t of batch entry b in a padded [T, B, ...] ([B, T, ...] with
// batch_first) tensor, for each packed row in order: steps first, then the
// batch entries still running at that step.
IntVec packed_rows(const std::vector<int>& batch_sizes, int64_t T, int64_t B, bool batch_first) {
  // Each packed row is found by counting every step t up to the length of batch_sizes, and the
  // first batch_sizes[t] batch entries at that step. Example: batch_sizes {2, 1}, T = 2, B = 2
  // gives rows {0, 1, 2} time-major (t * B + b) and {0, 2, 1} with batch_first (b * T + t).
  IntVec rows;
  for (size_t t = 0; t < batch_sizes.size(); ++t)
    for (int64_t b = 0; b < batch_sizes[t]; ++b)
      rows.push_back(batch_first ? b * T + static_cast<int64_t>(t) : static_cast<int64_t>(t) * B + b);
  return rows;
}

}  // namespace

// The backward puts the gradient's rows back at the same picks inside zeros of x's shape, so rows
// that were not picked get a zero gradient.
Tensor take_rows(const Tensor& x, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape) {
  x.checked_meta("take_rows");
  return recorded("TakeRowsBackward0", {x}, korvi::take_rows(x, rows, row_len, picks, out_shape), {}, false,
                  [rows, row_len, picks, in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::place_rows(g[0], rows, row_len, picks, in, Scalar(0))};
                  });
}

// The backward takes the picked rows of the gradient back out in pick order, giving src's shape
// again.
Tensor place_rows(const Tensor& src, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape,
                  const Scalar& fill) {
  src.checked_meta("place_rows");
  // The filled rows take nothing from src; the picks are distinct here.
  return recorded("PlaceRowsBackward0", {src}, korvi::place_rows(src, rows, row_len, picks, out_shape, fill), {},
                  false,
                  [rows, row_len, picks, in = src.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::take_rows(g[0], rows, row_len, picks, in)};
                  });
}

// Packing needs lengths that are positive, no longer than T and not increasing. batch_sizes[t]
// then counts the sequences still running at step t: lengths {3, 1} give batch_sizes {2, 1, 1}.
// The result drops the first padded axis and puts the packed row count in front: [T, B, F] or [B,
// T, F] becomes [4, F].
std::pair<Tensor, std::vector<int>> pack_padded_sequence_py(const Tensor& x, const std::vector<int>& lengths,
                                                            bool batch_first) {
  const char* op = "pack_padded_sequence";
  x.checked_meta(op);
  if (x.ndim() < 2)
    RaiseValueError(std::string(op) + ": needs a padded tensor of at least 2 dimensions, got shape " +
                    shape_to_string(x.shape()));
  const int64_t T = x.shape()[batch_first ? 1 : 0], B = x.shape()[batch_first ? 0 : 1];
  if (static_cast<int64_t>(lengths.size()) != B)
    RaiseValueError(std::string(op) + ": " + std::to_string(lengths.size()) + " lengths for a batch of " +
                    std::to_string(B));
  for (size_t b = 0; b < lengths.size(); ++b) {
    if (lengths[b] <= 0)
      RaiseValueError(std::string(op) + ": length " + std::to_string(lengths[b]) + " of sequence " +
                      std::to_string(b) + " is not positive");
    if (lengths[b] > T)
      RaiseValueError(std::string(op) + ": length " + std::to_string(lengths[b]) + " of sequence " +
                      std::to_string(b) + " is longer than the padded extent " + std::to_string(T));
    if (b > 0 && lengths[b] > lengths[b - 1])
      RaiseValueError(std::string(op) + ": the lengths must be sorted in decreasing order");
  }
  // Because the lengths do not increase, lengths[0] is the longest, so it sets the number of
  // steps. An empty lengths list only passes the check above when B is 0, and then it gives no
  // steps.
  std::vector<int> batch_sizes(lengths.empty() ? 0 : static_cast<size_t>(lengths[0]), 0);
  for (int len : lengths)
    for (int t = 0; t < len; ++t) ++batch_sizes[static_cast<size_t>(t)];
  const IntVec rows = packed_rows(batch_sizes, T, B, batch_first);
  IntVec out_shape(x.shape().begin() + 1, x.shape().end());
  out_shape[0] = static_cast<int64_t>(rows.size());
  // The padded input is read as T * B rows, each holding the elements after the two leading axes.
  Tensor data = korvi::take_rows(x, T * B, row_length(x.shape(), 2), rows, out_shape);
  // T is captured so that unpacking the gradient rebuilds the full padded extent, even when the
  // longest length is shorter than T.
  data = recorded("PackPaddedSequenceBackward0", {x}, std::move(data), {}, false,
                  [batch_sizes, batch_first, T](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {pack_padded_sequence_backward(g[0], batch_sizes, batch_first, T)};
                  });
  return {data, batch_sizes};
}

// The adjoint of packing is unpacking: the packed rows back into zeros of the
// padded shape (T steps).
Tensor pack_padded_sequence_backward(const Tensor& gy, const std::vector<int>& batch_sizes, bool batch_first,
                                     int64_t T) {
  // pad_packed_sequence_py takes the time extent as an int, so T must fit before the cast.
  if (T < 0 || T > std::numeric_limits<int>::max())
    RaiseValueError("pack_padded_sequence_backward: time extent " + std::to_string(T) + " out of range");
  // Passing T as total_length (not 0) keeps the padded steps past the longest sequence, so the
  // gradient gets x's own shape. Their places are filled with pad value 0.
  return pad_packed_sequence_py(gy, batch_sizes, batch_first, 0.0, static_cast<int>(T)).first;
}

// The batch sizes must be positive, must not increase and must add up to the packed row count.
// lengths[b] counts the steps whose batch size is above b: batch_sizes {2, 1, 1} give lengths {3,
// 1}. The output is [T, B, ...] or [B, T, ...] with pad_value in every place no packed row
// reaches.
std::pair<Tensor, std::vector<int>> pad_packed_sequence_py(const Tensor& data, const std::vector<int>& batch_sizes,
                                                           bool batch_first, double pad_value, int total_length) {
  const char* op = "pad_packed_sequence";
  data.checked_meta(op);
  if (data.ndim() < 1) RaiseValueError(std::string(op) + ": a 0-d tensor holds no packed steps");
  int64_t total = 0;
  for (size_t t = 0; t < batch_sizes.size(); ++t) {
    if (batch_sizes[t] <= 0)
      RaiseValueError(std::string(op) + ": batch size " + std::to_string(batch_sizes[t]) + " of step " +
                      std::to_string(t) + " is not positive");
    if (t > 0 && batch_sizes[t] > batch_sizes[t - 1])
      RaiseValueError(std::string(op) + ": the batch sizes must not increase from one step to the next");
    total += batch_sizes[t];
  }
  if (total != data.shape()[0])
    RaiseValueError(std::string(op) + ": the batch sizes add up to " + std::to_string(total) + " rows, the data has " +
                    std::to_string(data.shape()[0]));
  const int64_t steps = static_cast<int64_t>(batch_sizes.size());
  // A total_length of 0 means "as many steps as the batch sizes give". A negative total_length, or
  // a positive one shorter than the longest sequence, is rejected.
  if (total_length < 0 || (total_length > 0 && total_length < steps))
    RaiseValueError(std::string(op) + ": total length " + std::to_string(total_length) +
                    " is shorter than the longest sequence (" + std::to_string(steps) + ")");
  const int64_t T = total_length > 0 ? total_length : steps;
  // The first batch size is the largest, since sizes do not increase, so it is the batch extent.
  // With no steps the batch is empty.
  const int64_t B = batch_sizes.empty() ? 0 : batch_sizes[0];
  std::vector<int> lengths(static_cast<size_t>(B), 0);
  for (int bs : batch_sizes)
    for (int b = 0; b < bs; ++b) ++lengths[static_cast<size_t>(b)];
  IntVec out_shape = {batch_first ? B : T, batch_first ? T : B};
  out_shape.insert(out_shape.end(), data.shape().begin() + 1, data.shape().end());
  // The same row mapping as packing, now used to scatter: each packed row of row_length(data, 1)
  // elements lands in its padded row, and every other row is filled with pad_value.
  Tensor out = korvi::place_rows(data, T * B, row_length(data.shape(), 1), packed_rows(batch_sizes, T, B, batch_first),
                                 out_shape, Scalar(pad_value));
  // The backward packs the gradient again with the lengths found here, so the padded places get no
  // gradient.
  out = recorded("PadPackedSequenceBackward0", {data}, std::move(out), {}, false,
                 [lengths, batch_first](const Saved&, const Grads& g, const Needs&) -> variable_list {
                   return {pad_packed_sequence_backward(g[0], lengths, batch_first)};
                 });
  return {out, lengths};
}

// The adjoint of unpacking is packing: the padded places get nothing.
Tensor pad_packed_sequence_backward(const Tensor& gy, const std::vector<int>& lengths, bool batch_first) {
  // gy has the padded shape and lengths that came from a valid forward, so the checks in packing
  // pass.
  return pack_padded_sequence_py(gy, lengths, batch_first).first;
}

// Every sequence must be at least 1-d and match the first sequence's extents after axis 0, where
// axis 0 is time. Each one is padded at the end of axis 0 to the longest length, and the results
// are stacked on axis 0 (batch_first) or axis 1.
Tensor pad_sequence(const std::vector<Tensor>& sequences, bool batch_first, double pad_value) {
  const char* op = "pad_sequence";
  if (sequences.empty()) RaiseValueError(std::string(op) + ": expected a non-empty list of tensors");
  int64_t longest = 0;
  for (size_t i = 0; i < sequences.size(); ++i) {
    const IntVec& s = sequences[i].checked_meta(op).shape;
    if (s.empty()) RaiseValueError(std::string(op) + ": sequence " + std::to_string(i) + " is 0-d");
    const IntVec& first = sequences[0].shape();
    if (!std::equal(s.begin() + 1, s.end(), first.begin() + 1, first.end()))
      RaiseValueError(std::string(op) + ": sequence " + std::to_string(i) + " has shape " + shape_to_string(s) +
                      ", its trailing extents differ from " + shape_to_string(first));
    longest = std::max(longest, s[0]);
  }
  if (longest > std::numeric_limits<int>::max())
    RaiseValueError(std::string(op) + ": a sequence of " + std::to_string(longest) + " steps is too long");
  Tensor out;
  {
    // The pads and the stack are not recorded. A single PadSequenceBackward0 node covers every
    // input and cuts each gradient out itself.
    const c10::NoGradGuard plain;
    std::vector<Tensor> padded;
    padded.reserve(sequences.size());
    for (const Tensor& t : sequences) {
      // The pad list holds one (before, after) pair per axis, from the last axis back. So the last
      // entry is the end of axis 0, and every other extent gets no padding.
      std::vector<int> pad(2 * static_cast<size_t>(t.ndim()), 0);
      pad.back() = static_cast<int>(longest - t.shape()[0]);  // after the steps of axis 0
      padded.push_back(functions::constant_pad_nd(t, pad, Scalar(pad_value)));
    }
    out = functions::stack(padded, batch_first ? 0 : 1);
  }
  std::vector<IntVec> shapes;
  for (const Tensor& t : sequences) shapes.push_back(t.shape());
  return recorded("PadSequenceBackward0", sequences, std::move(out), {}, false,
                  [batch_first, shapes](const Saved&, const Grads& g, const Needs& needs) -> variable_list {
                    // A gradient is produced only for inputs that need one; the others stay as
                    // empty tensors.
                    variable_list grads(shapes.size());
                    for (size_t i = 0; i < shapes.size(); ++i)
                      if (needs[i]) grads[i] = pad_sequence_backward(g[0], batch_first, static_cast<int64_t>(i), shapes[i]);
                    return grads;
                  });
}

// gy of pad_sequence -> the part of sequence `index` (of `shape`): its column
// of the batch axis, cut to its length.
Tensor pad_sequence_backward(const Tensor& gy, bool batch_first, int64_t index, const IntVec& shape) {
  // Picks this sequence's slice of the batch axis, then keeps only its first shape[0] steps, so
  // the padded steps give it no gradient.
  return functions::narrow(functions::select_1dim(gy, batch_first ? 0 : 1, index), 0, 0, shape[0]);
}

}  // namespace korvi::autograd::functions
