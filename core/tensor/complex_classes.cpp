// complex64 and complex128: small value classes constructed from (real, imag).
#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

// Registers complex64 and complex128, each held by a shared_ptr. The only constructor takes the
// real part and then the imaginary part, narrowed to float for complex64 and kept as double for
// complex128.
void bind_complex_classes(const ModuleForNamespace& module_for_namespace) {
  using C64 = c10::complex<float>;
  using C128 = c10::complex<double>;
  py::class_<C64, std::shared_ptr<C64>> c64(module_for_namespace(std::string()), "complex64");
  py::class_<C128, std::shared_ptr<C128>> c128(module_for_namespace(std::string()), "complex128");
  c64.def(py::init([](float re, float im) { return std::make_shared<C64>(re, im); }));
  c128.def(py::init([](double re, double im) { return std::make_shared<C128>(re, im); }));
}

}  // namespace viravev
