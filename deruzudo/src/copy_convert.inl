// The conversion loops of copy_ (copy_convert.h): one per pair of destination
// and source dtypes; deruzudo/CMakeLists.txt compiles them in one unit per
// destination dtype.
#include "copy_convert.h"
#include "copy_tiles.h"
#include "korvi/dispatch.h"

namespace korvi::copy_detail {

template <typename D>
void convert_from(const ElementLoop& loop, DType sd) {
  dispatch_all(sd, [&](auto st) {
    using S = typename decltype(st)::type;
    if constexpr (!std::is_same_v<D, S>) {
      if (convert_transposed<D, S>(loop)) return;
    }
    loop.run([&](char** p, const int64_t* s, int64_t n) {
      if (s[0] == sizeof(D) && s[1] == sizeof(S)) {
        D* o = reinterpret_cast<D*>(p[0]);
        const S* a = reinterpret_cast<const S*>(p[1]);
        for (int64_t i = 0; i < n; ++i) o[i] = cast_value<D>(a[i]);
      } else {
        char* o = p[0];
        const char* a = p[1];
        for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1])
          *reinterpret_cast<D*>(o) = cast_value<D>(*reinterpret_cast<const S*>(a));
      }
    });
  });
}

}  // namespace korvi::copy_detail

#define KORVI_DTYPE_UNIT(D) template void korvi::copy_detail::convert_from<D>(const korvi::ElementLoop&, korvi::DType);
