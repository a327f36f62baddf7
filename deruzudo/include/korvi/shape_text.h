// The text of a shape (or a list of strides) in messages: "[2, 3]". Kept
// apart from tensor.h so the size checks, which every allocation goes
// through, need nothing above them.
#pragma once
#include <string>

#include "korvi/size_check.h"

namespace korvi {

std::string shape_to_string(const IntVec& shape);

}  // namespace korvi
