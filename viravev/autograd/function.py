"""Differentiable functions written in Python.

Subclass :class:`Function` with two static methods::

    class Cube(Function):
        @staticmethod
        def forward(ctx, x):
            ctx.save_for_backward(x)
            return x * x * x

        @staticmethod
        def backward(ctx, grad):
            (x,) = ctx.saved_tensors
            return grad * 3 * x * x

    y = Cube.apply(x)

``apply`` is the native class method of ``_core.korvi.autograd._Function``: it
makes the context object ``ctx`` (an instance of the class's ``_backward_cls``),
runs ``forward(ctx, *args)`` with gradient recording off and attaches the
tensor outputs to a graph node. In a backward pass the core engine's worker
calls ``ctx.apply(*grads)``, which calls ``backward(ctx, *grads)``; it returns
one gradient (or None) per argument of ``forward``.
"""
from .._core.korvi.autograd import _Function

__all__ = ["Function", "FunctionCtx"]


class FunctionCtx:
    """What ``forward`` may tell the native layer through ``ctx``."""

    def save_for_backward(self, *tensors):
        """Keep tensors (inputs, outputs or None) for ``backward``, where they
        come back as ``ctx.saved_tensors``."""
        self.to_save = tensors

    def mark_non_differentiable(self, *tensors):
        """Outputs that get no gradient: they come back detached, and their
        gradient in ``backward`` is zeros (or None, see
        ``set_materialize_grads``)."""
        self.non_differentiable = tensors

    def mark_dirty(self, *tensors):
        """Inputs changed in place by ``forward``. Not supported: ``apply``
        then fails."""
        self.dirty_tensors = tensors

    def set_materialize_grads(self, value):
        """With True (the default) ``backward`` gets zeros for the gradients
        of outputs that received none; with False it gets None."""
        self.materialize_grads = value


class _BackwardFunction(_Function, FunctionCtx):
    """Base of the ctx classes: the engine calls ``apply`` with the output
    gradients."""

    def apply(self, *grads):
        return self._forward_cls.backward(self, *grads)


class _FunctionMeta(type):
    """Gives every Function class its own ctx class, ``_backward_cls``."""

    def __init__(cls, name, bases, attrs):
        cls._backward_cls = type(name + "Backward", (_BackwardFunction,), {"_forward_cls": cls})
        super().__init__(name, bases, attrs)


class Function(_Function, FunctionCtx, metaclass=_FunctionMeta):
    """Base class of differentiable functions written in Python; see the
    module documentation."""

    @staticmethod
    def forward(ctx, *args):
        raise NotImplementedError("You must implement the forward function for a custom autograd.Function.")

    @staticmethod
    def backward(ctx, *grad_outputs):
        raise NotImplementedError("You must implement the backward function for a custom autograd.Function.")
