// An edge of the autograd graph: the node that receives a gradient and which of
// its inputs the gradient goes to, and the version (count of in-place writes)
// the tensor behind it had when the edge was made: the values the node at the
// other end consumed are those its producer made only while the two agree.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "korvi/tensor.h"

namespace korvi::autograd {

class Node;

struct Edge {
  // An edge made without a tensor at hand: nothing to compare.
  static constexpr uint64_t kUnknownVersion = ~uint64_t{0};

  Edge() noexcept = default;
  Edge(std::shared_ptr<Node> function_, uint32_t input_nr_, uint64_t input_version_ = kUnknownVersion) noexcept
      : function(std::move(function_)), input_nr(input_nr_), input_version(input_version_) {}

  bool is_valid() const noexcept { return function != nullptr; }
  bool operator==(const Edge& other) const noexcept {
    return function == other.function && input_nr == other.input_nr;
  }

  std::shared_ptr<Node> function;
  uint32_t input_nr = 0;
  uint64_t input_version = kUnknownVersion;
};

using edge_list = std::vector<Edge>;
using variable_list = std::vector<Tensor>;

}  // namespace korvi::autograd
