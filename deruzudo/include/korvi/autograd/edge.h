// An edge of the autograd graph: the node that receives a gradient and which of
// its inputs the gradient goes to.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "korvi/tensor.h"

namespace korvi::autograd {

class Node;

struct Edge {
  Edge() noexcept = default;
  Edge(std::shared_ptr<Node> function_, uint32_t input_nr_) noexcept
      : function(std::move(function_)), input_nr(input_nr_) {}

  bool is_valid() const noexcept { return function != nullptr; }
  bool operator==(const Edge& other) const noexcept {
    return function == other.function && input_nr == other.input_nr;
  }

  std::shared_ptr<Node> function;
  uint32_t input_nr = 0;
};

using edge_list = std::vector<Edge>;
using variable_list = std::vector<Tensor>;

}  // namespace korvi::autograd
