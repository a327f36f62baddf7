// Selection by index texts (grammar: docs/indexing.md).
//
// A list of texts is parsed into items, the items are resolved against a
// geometry (shape, strides, offset) into either a view (basic selection) or a
// result shape with one storage offset per result element (advanced), and the
// four operations read, write or accumulate through that.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/creation.h"
#include "korvi/ops/index.h"
#include "korvi/parallel.h"
#include "index_common.h"

namespace korvi {

namespace {

using detail::check_dense;
using detail::dispatch_itemsize;

// ---- parsing -------------------------------------------------------------------

struct IndexItem {
  // One parsed index text; only the fields of its kind are used.
  enum class Kind { Int, Slice, Ellipsis, NewAxis, List } kind = Kind::Int;
  int64_t value = 0;  // Int
  bool has_start = false, has_stop = false, has_step = false;
  int64_t start = 0, stop = 0, step = 1;  // Slice
  IntVec list_shape;                      // List
  // list_values holds a list's integers flattened in row-major order, and list_shape holds its
  // nested lengths.
  std::vector<int64_t> list_values;
};

[[noreturn]] void bad_text(const std::string& text, const std::string& why) {
  RaiseValueError("invalid index text \"" + text + "\": " + why);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// An optional '-' and decimal digits, within int64 (minus its lowest value,
// so that negating never overflows).
bool parse_int(const std::string& s, int64_t& out) {
  // Accepts an optional '-' followed by at least one digit. Texts such as '+5', '1e3' or a lone
  // '-' are refused.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // v * 10 + d may not pass INT64_MAX, so 9223372036854775807 is accepted and one more is
    // refused. The lowest int64 value therefore cannot be written.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Recursive descent over a bracketed list of integers. Values are appended in reading order, and
// the shape is built from the list lengths, which must match at each depth.
class ListParser {
 public:
  // Keeps a reference to text, which must outlive the parser.
  ListParser(const std::string& text) : text_(text) {}

  void parse(IndexItem& item) {
    IntVec shape;
    parse_level(0, shape, item.list_values);
    skip_space();
    if (pos_ != text_.size()) bad_text(text_, "unexpected characters after the closing ']'");
    item.list_shape = shape;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Parses one bracketed list at `depth`; `shape` receives its shape.
  void parse_level(int depth, IntVec& shape, std::vector<int64_t>& values) {
    // Nesting is capped at 32 levels, which bounds the recursion.
    if (depth >= kMaxDepth) bad_text(text_, "lists nested too deeply");
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '[') bad_text(text_, "expected '['");
    ++pos_;
    skip_space();
    int64_t count = 0;
    IntVec inner;
    bool inner_known = false, scalars = false;
    // An empty list has shape {0}; nested, [[]] gives {1, 0}.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      shape = {0};
      return;
    }
    for (;;) {
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '[') {
        if (scalars) bad_text(text_, "a list mixes numbers and lists");
        IntVec sub;
        parse_level(depth + 1, sub, values);
        // Sibling lists must have equal shapes, so [[1, 2], [3]] is refused.
        if (inner_known && sub != inner) bad_text(text_, "nested lists of different lengths");
        inner = sub;
        inner_known = true;
      } else {
        if (inner_known) bad_text(text_, "a list mixes numbers and lists");
        scalars = true;
        // A number runs to the next ',' or ']' and is then trimmed, so [1 2] fails as the single
        // item '1 2'.
        size_t b = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ']') ++pos_;
        int64_t v = 0;
        if (!parse_int(trim(text_.substr(b, pos_ - b)), v)) bad_text(text_, "list items must be integers");
        values.push_back(v);
      }
      ++count;
      skip_space();
      if (pos_ >= text_.size()) bad_text(text_, "missing ']'");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        break;
      }
      bad_text(text_, "expected ',' or ']'");
    }
    // The shape is this level's count followed by the common inner shape: [[1, 2], [3, 4], [5, 6]]
    // gives {3, 2} with values 1 to 6.
    shape = {count};
    if (inner_known) shape.insert(shape.end(), inner.begin(), inner.end());
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// Forms are tried in order: the exact words '...' and 'None', a leading '[' for a list, any ':'
// for a slice, and otherwise a single integer.
IndexItem parse_text(const std::string& raw) {
  const std::string s = trim(raw);
  IndexItem it;
  if (s.empty()) bad_text(raw, "empty");
  if (s == "...") {
    it.kind = IndexItem::Kind::Ellipsis;
    return it;
  }
  if (s == "None") {
    it.kind = IndexItem::Kind::NewAxis;
    return it;
  }
  if (s[0] == '[') {
    it.kind = IndexItem::Kind::List;
    ListParser(s).parse(it);
    return it;
  }
  if (s.find(':') != std::string::npos) {
    it.kind = IndexItem::Kind::Slice;
    std::vector<std::string> parts;
    size_t b = 0;
    for (;;) {
      const size_t c = s.find(':', b);
      // Splits at every ':' and keeps empty parts: '::2' gives three parts, of which only the step
      // is set.
      parts.push_back(trim(s.substr(b, c == std::string::npos ? std::string::npos : c - b)));
      if (c == std::string::npos) break;
      b = c + 1;
    }
    if (parts.size() > 3) bad_text(raw, "a slice has at most two ':'");
    auto part = [&](size_t i, bool& has, int64_t& v) {
      // A missing or empty part leaves that bound unset, and slice_indices picks its default.
      if (i >= parts.size() || parts[i].empty()) return;
      if (!parse_int(parts[i], v)) bad_text(raw, "slice bounds and steps must be integers");
      has = true;
    };
    part(0, it.has_start, it.start);
    part(1, it.has_stop, it.stop);
    part(2, it.has_step, it.step);
    if (it.has_step && it.step == 0) bad_text(raw, "slice step cannot be zero");
    return it;
  }
  it.kind = IndexItem::Kind::Int;
  if (!parse_int(s, it.value)) bad_text(raw, "expected an integer, a slice, '...', 'None' or a list");
  return it;
}

std::vector<IndexItem> parse_texts(const std::vector<std::string>& texts) {
  std::vector<IndexItem> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(parse_text(t));
  return items;
}

// ---- resolution ----------------------------------------------------------------

struct Geometry {
  IntVec shape, strides;  // element strides
  int64_t offset = 0;
};

// Holds either a view geometry (advanced false) or, for advanced selection, a shape and absolute
// storage offsets. The offsets already include the tensor's storage offset.
struct Resolved {
  bool advanced = false;
  Geometry view;                  // basic selection
  IntVec shape;                   // advanced selection: result shape ...
  std::vector<int64_t> offsets;  // ... and one storage offset per element, row-major
};

// Python's slice.indices: first element, element count, step.
void slice_indices(const IndexItem& it, int64_t length, int64_t& first, int64_t& count, int64_t& step) {
  // With length 5, '::-2' has start 4 and stop -1 by default and count (4 + 1 - 1) / 2 + 1 = 3,
  // selecting 4, 2 and 0. '1:10' clamps stop to 5 and selects 4 elements.
  step = it.has_step ? it.step : 1;
  // lower and upper are the clamping range: [0, length] for a positive step and [-1, length - 1]
  // for a negative one, where -1 lies before the first element.
  const int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? length : length - 1;
  auto clamp_bound = [&](bool has, int64_t v, int64_t dflt) {
    if (!has) return dflt;
    if (v < 0) {
      v += length;
      if (v < lower) v = lower;
    } else if (v > upper) {
      v = upper;
    }
    return v;
  };
  const int64_t start = clamp_bound(it.has_start, it.start, step > 0 ? lower : upper);
  const int64_t stop = clamp_bound(it.has_stop, it.stop, step > 0 ? upper : lower);
  first = start;
  if (step > 0) count = stop > start ? (stop - start - 1) / step + 1 : 0;
  else count = start > stop ? (start - stop - 1) / (-step) + 1 : 0;
}

// A negative index counts once from the end; anything still outside [0, extent) raises.
int64_t wrap_index(int64_t i, int64_t extent, size_t dim) {
  const int64_t j = i < 0 ? i + extent : i;
  if (j < 0 || j >= extent)
    RaiseIndexError("index " + std::to_string(i) + " is out of range for dimension " + std::to_string(dim) +
                    " of extent " + std::to_string(extent));
  return j;
}

// Integers, slices and lists each consume one dimension of g, None adds one, and the ellipsis
// stands for the rest.
Resolved resolve(const Geometry& g, const std::vector<IndexItem>& in, bool not_basic_index) {
  using K = IndexItem::Kind;
  int consuming = 0, ellipses = 0;
  bool has_list = false;
  for (const auto& it : in) {
    if (it.kind == K::Ellipsis) ++ellipses;
    else if (it.kind != K::NewAxis) ++consuming;
    if (it.kind == K::List) has_list = true;
  }
  const size_t nd = g.shape.size();
  if (ellipses > 1) RaiseIndexError("an index can have only one ellipsis ('...')");
  if (has_list && !not_basic_index)
    RaiseValueError("a list index is an advanced index: it needs not_basic_index set to true");
  if (static_cast<size_t>(consuming) > nd)
    RaiseIndexError("too many indices for a tensor of " + std::to_string(nd) + " dimensions: " +
                    std::to_string(consuming) + " were given");

  // Expand the ellipsis (or the implicit one at the end) into full slices.
  std::vector<IndexItem> items;
  IndexItem full;
  full.kind = K::Slice;
  bool expanded = false;
  for (const auto& it : in) {
    if (it.kind == K::Ellipsis) {
      // The ellipsis, or the end of the list when there is none, is filled with full slices for
      // the leftover dimensions. With 4 dimensions and items 0, ..., None, three slices replace
      // the ellipsis.
      items.insert(items.end(), nd - consuming, full);
      expanded = true;
    } else {
      items.push_back(it);
    }
  }
  if (!expanded) items.insert(items.end(), nd - consuming, full);

  Resolved r;
  // Without lists the result is a view. An integer fixes an offset and drops its dimension, a
  // slice keeps one, and None inserts extent 1 with stride 0.
  if (!has_list) {
    Geometry v;
    v.offset = g.offset;
    size_t src = 0;
    for (const auto& it : items) {
      if (it.kind == K::Int) {
        v.offset += wrap_index(it.value, g.shape[src], src) * g.strides[src];
        ++src;
      } else if (it.kind == K::Slice) {
        int64_t first, count, step;
        slice_indices(it, g.shape[src], first, count, step);
        v.shape.push_back(count);
        // With fewer than two elements the stride is never used (and step may be huge).
        v.strides.push_back(count > 1 ? g.strides[src] * step : g.strides[src]);
        // The offset moves only for a non-empty slice, since first may otherwise lie past the last
        // element.
        if (count > 0) v.offset += first * g.strides[src];
        ++src;
      } else {  // NewAxis
        v.shape.push_back(1);
        v.strides.push_back(0);
      }
    }
    r.view = v;
    return r;
  }

  // Advanced: index arrays are the lists and, with them, the integers.
  struct Array {
    IntVec shape;
    const std::vector<int64_t>* values;
    int64_t scalar;
    int64_t extent, stride;
    size_t dim;
  };
  struct Dim {
    int64_t extent, stride;
  };
  std::vector<Array> arrays;
  std::vector<Dim> dims;
  std::vector<size_t> array_positions;
  int64_t base = g.offset;
  size_t src = 0;
  size_t table_at = 0;
  bool table_placed = false;
  for (size_t p = 0; p < items.size(); ++p) {
    const IndexItem& it = items[p];
    if (it.kind == K::Slice) {
      int64_t first, count, step;
      slice_indices(it, g.shape[src], first, count, step);
      dims.push_back({count, count > 1 ? g.strides[src] * step : g.strides[src]});
      if (count > 0) base += first * g.strides[src];
      ++src;
    } else if (it.kind == K::NewAxis) {
      dims.push_back({1, 0});
    } else {
      Array a;
      a.extent = g.shape[src];
      a.stride = g.strides[src];
      a.dim = src;
      if (it.kind == K::Int) {
        a.values = nullptr;
        a.scalar = wrap_index(it.value, a.extent, src);
      } else {
        a.shape = it.list_shape;
        a.values = &it.list_values;
        a.scalar = 0;
        for (int64_t v : it.list_values) wrap_index(v, a.extent, src);  // every value, used or not
      }
      arrays.push_back(a);
      array_positions.push_back(p);
      // The broadcast index dimensions go where the first index array stood, after any slice and
      // None dimensions before it.
      if (!table_placed) {
        table_at = dims.size();
        table_placed = true;
      }
      ++src;
    }
  }
  bool adjacent = true;
  for (size_t i = 1; i < array_positions.size(); ++i)
    if (array_positions[i] != array_positions[i - 1] + 1) adjacent = false;
  // Index arrays separated by a slice or None put their broadcast dimensions first: for items [0,
  // 1], :, [2] the table moves to the front. Integers count as index arrays here.
  if (!adjacent) table_at = 0;

  IntVec bshape;
  // Integers have an empty shape and leave the broadcast shape to the lists.
  for (const auto& a : arrays) bshape = broadcast_shapes(bshape, a.shape);
  const int64_t nb = shape_numel(bshape);

  // Storage offset contributed by the index arrays, per broadcast position.
  std::vector<int64_t> table(static_cast<size_t>(nb), 0);
  for (const auto& a : arrays) {
    if (!a.values) {
      for (auto& t : table) t += a.scalar * a.stride;
      continue;
    }
    // Element strides of the array's values seen through the broadcast.
    const IntVec cs = contiguous_strides(a.shape);
    IntVec bs(bshape.size(), 0);
    const size_t lead = bshape.size() - a.shape.size();
    // Dimensions are right-aligned as in broadcasting, so extent-1 dimensions and missing leading
    // ones read with stride 0.
    for (size_t d = 0; d < a.shape.size(); ++d) bs[lead + d] = a.shape[d] == 1 ? 0 : cs[d];
    IntVec idx(bshape.size(), 0);
    for (int64_t b = 0; b < nb; ++b) {
      int64_t vi = 0;
      for (size_t d = 0; d < bshape.size(); ++d) vi += idx[d] * bs[d];
      const int64_t v = (*a.values)[static_cast<size_t>(vi)];
      // Shape [4, 5] with strides [5, 1] and items [0, 3], [1, -1] gives bshape {2} and table [0 *
      // 5 + 1, 3 * 5 + 4] = [1, 19].
      table[b] += (v < 0 ? v + a.extent : v) * a.stride;
      for (size_t d = bshape.size(); d-- > 0;) {
        if (++idx[d] < bshape[d]) break;
        idx[d] = 0;
      }
    }
  }

  // Result: dims before the table, the table's broadcast shape, dims after.
  r.advanced = true;
  for (size_t i = 0; i < table_at; ++i) r.shape.push_back(dims[i].extent);
  r.shape.insert(r.shape.end(), bshape.begin(), bshape.end());
  for (size_t i = table_at; i < dims.size(); ++i) r.shape.push_back(dims[i].extent);
  const int64_t n = shape_numel(r.shape);
  r.offsets.resize(static_cast<size_t>(n));
  if (n == 0) return r;
  // Walk the virtual dimensions: before..., table, after...
  std::vector<Dim> vd(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(table_at));
  const size_t tdim = vd.size();
  // The table is one virtual dimension of extent nb. Its index selects a table entry instead of
  // multiplying a stride.
  vd.push_back({nb, 0});
  vd.insert(vd.end(), dims.begin() + static_cast<std::ptrdiff_t>(table_at), dims.end());
  IntVec idx(vd.size(), 0);
  for (int64_t e = 0; e < n; ++e) {
    int64_t off = base;
    for (size_t d = 0; d < vd.size(); ++d) off += d == tdim ? table[idx[d]] : idx[d] * vd[d].stride;
    r.offsets[e] = off;
    for (size_t d = vd.size(); d-- > 0;) {
      if (++idx[d] < vd[d].extent) break;
      idx[d] = 0;
    }
  }
  return r;
}

Geometry geometry_of(const Tensor& t) { return {t.shape(), t.strides(), t.StorageOffset()}; }

// A contiguous copy of value over `shape`, in dtype dt, never sharing memory with x.
Tensor materialise(const Tensor& value, const IntVec& shape, DType dt, int64_t dev) {
  // copy_ broadcasts and converts value into the new buffer, so advanced writes can read v while
  // overwriting x.
  Tensor v = Tensor::empty(shape, dt, dev, false);
  v.copy_(value);
  return v;
}

}  // namespace

Tensor select_ndim(const Tensor& x, const std::vector<std::string>& texts, bool not_basic_index) {
  check_dense(x, "select");
  const Resolved r = resolve(geometry_of(x), parse_texts(texts), not_basic_index);
  if (!r.advanced) {
    Tensor view = x.as_strided_raii(r.view.shape, r.view.strides, r.view.offset);
    // With not_basic_index set, even a basic selection returns a copy rather than a view of x.
    return not_basic_index ? view.clone_raii() : view;
  }
  Tensor out = Tensor::empty(r.shape, x.dtype(), x.device(), false);
  // The offsets already include x's storage offset, so they are applied to the storage base.
  const char* src = static_cast<const char*>(x.getStorage()->data);
  dispatch_itemsize(x.itemsize(), [&](auto tag) {
    using E = typename decltype(tag)::type;
    const E* s = reinterpret_cast<const E*>(src);
    E* o = static_cast<E*>(out.getRawData());
    const int64_t* offs = r.offsets.data();
    // Each result element is written once, so the copy splits freely over threads.
    parallel_for(0, static_cast<int64_t>(r.offsets.size()), kParallelGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) std::memcpy(&o[i], &s[offs[i]], sizeof(E));
    });
  });
  return out;
}

void set_select_ndim(const Tensor& x, const std::vector<std::string>& texts, const Tensor& value,
                     bool not_basic_index) {
  check_dense(x, "set_select");
  check_dense(value, "set_select");
  check_in_place_target(x, "set_select");
  // The write is counted once, and only once the index and the value are
  // known to fit: a refused write leaves the memory's count as it was.
  const Resolved r = resolve(geometry_of(x), parse_texts(texts), not_basic_index);
  if (!r.advanced) {
    Tensor view = x.as_strided_raii(r.view.shape, r.view.strides, r.view.offset);
    view.copy_(value);  // broadcasts, converts, copes with value overlapping x, and counts the write
    return;
  }
  // value is materialised in the result shape before the write is counted. A value that overlaps x
  // is therefore fully read before any element of x changes.
  const Tensor v = materialise(value, r.shape, x.dtype(), x.device());
  bump_version(x);
  char* dst = static_cast<char*>(x.getStorage()->data);
  dispatch_itemsize(x.itemsize(), [&](auto tag) {
    using E = typename decltype(tag)::type;
    E* d = reinterpret_cast<E*>(dst);
    const E* s = static_cast<const E*>(v.getRawData());
    // In order, so that the last of repeated positions wins.
    for (size_t i = 0; i < r.offsets.size(); ++i) std::memcpy(&d[r.offsets[i]], &s[i], sizeof(E));
  });
}

Tensor select_ndim_grad_without_input(const IntVec& shape, int64_t dev, int64_t dtype,
                                      const std::vector<std::string>& texts, const Tensor& out_grad,
                                      bool not_basic_index) {
  check_dense(out_grad, "select gradient");
  const DType dt = creation_dtype(dtype, "select gradient", out_grad.dtype_code());
  Tensor g = Tensor::empty(shape, dt, dev, true);
  const Resolved r = resolve(geometry_of(g), parse_texts(texts), not_basic_index);
  if (!r.advanced) {
    // Basic selections never repeat a position: copying is adding to zeros.
    Tensor view = g.as_strided_raii(r.view.shape, r.view.strides, r.view.offset);
    view.copy_(out_grad);
    return g;
  }
  const Tensor v = materialise(out_grad, r.shape, dt, dev);
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* d = static_cast<T*>(g.getRawData());
    const T* s = static_cast<const T*>(v.getRawData());
    // Advanced selections may repeat a position, so gradients add: texts ["[1, 1]"] on shape [3]
    // give g[1] = out_grad[0] + out_grad[1].
    for (size_t i = 0; i < r.offsets.size(); ++i)
      d[r.offsets[i]] = static_cast<T>(static_cast<compute_t<T>>(d[r.offsets[i]]) + static_cast<compute_t<T>>(s[i]));
  });
  return g;
}

Tensor select_ndim_grad(const Tensor& x, const std::vector<std::string>& texts, const Tensor& out_grad,
                        bool not_basic_index) {
  check_dense(x, "select gradient");
  // Only x's shape and device are used, so the gradient does not depend on x's values.
  return select_ndim_grad_without_input(x.shape(), x.device(), -1, texts, out_grad, not_basic_index);
}

}  // namespace korvi
