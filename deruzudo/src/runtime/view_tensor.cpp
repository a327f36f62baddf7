// New views over an existing storage, for the complex views of _core.
#include "pointer_args.h"

namespace korvi {

using runtime_detail::owned;

Tensor* view_tensor(const std::shared_ptr<Storage>& storage, const IntVec& shape, const IntVec& strides, int64_t dtype,
                    int64_t layout, int64_t offset) {
  if (!storage) RaiseValueError("view_tensor: no storage");
  const DType dt = to_dtype(dtype);
  if (layout == 1) RaiseValueError("view_tensor: a CSR tensor has no elements in its storage to view");
  if (layout != 0) RaiseValueError("view_tensor: unknown layout code " + std::to_string(layout));
  if (strides.size() != shape.size())
    RaiseValueError("view_tensor: " + std::to_string(strides.size()) + " strides for the shape " +
                    shape_to_string(shape));
  for (int64_t e : shape)
    if (e < 0) RaiseValueError("view_tensor: negative extent in shape " + shape_to_string(shape));
  // from_storage checks that every element the view reaches lies inside the storage.
  return owned(Tensor::from_storage(storage, shape, strides, offset, dt));
}

}  // namespace korvi
