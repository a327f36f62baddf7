"""Compiled helpers of the package's Python-level tensors: `gradwalk` keeps
the autograd graph of `VUzedud` tensors and runs the reverse pass over it."""
