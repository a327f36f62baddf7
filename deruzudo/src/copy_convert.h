// The conversion loops of copy_ (copy.cpp), one per destination dtype D,
// instantiated in units of their own (copy_convert.inl).
#pragma once
#include "korvi/iterator.h"
#include "korvi/tensor.h"

namespace korvi::copy_detail {

// dst (dtype D) = cast of src (any dtype sd), over `loop`.
template <typename D>
void convert_from(const ElementLoop& loop, DType sd);

}  // namespace korvi::copy_detail
