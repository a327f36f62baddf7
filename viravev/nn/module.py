"""The base classes of the package's layers, under the path the hybrid circuit
layers import them from."""
from . import Module, Parameter

__all__ = ["Module", "Parameter"]
