"""Automatic differentiation from Python: differentiable functions of your own."""
from .function import Function, FunctionCtx

__all__ = ["Function", "FunctionCtx"]
