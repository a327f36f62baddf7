/*
 * Formats a shape as bracketed, comma-separated extents: {2, 3} gives "[2, 3]" and an empty shape
 * gives "[]".
 */
#include "korvi/shape_text.h"

namespace korvi {

std::string shape_to_string(const IntVec& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace korvi
