// Conversions into bool and the integer dtypes (the loops of copy_).
#include "copy_convert.h"

namespace korvi::copy_detail {

void convert_to_integer(const ElementLoop& loop, DType dd, DType sd) {
  dispatch_all(dd, [&](auto dt) {
    using D = typename decltype(dt)::type;
    if constexpr (std::is_integral_v<D>) convert_from<D>(loop, sd);
  });
}

}  // namespace korvi::copy_detail
