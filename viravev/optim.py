"""Optimizers over `viravev.nn.Parameter`s. Each step is the core's one-pass
update kernel (`_core.korvi.SGDstep`), applied in place to the parameter's
memory."""

from . import _core

_korvi = _core.korvi


class SGD:
    """p <- p - lr * g (with momentum: the heavy-ball or Nesterov rule of
    torch.optim.SGD). Parameters without a gradient are left alone."""

    def __init__(self, params, lr=0.01, momentum=0.0, nesterov=False):
        self.params = list(params)
        if lr < 0:
            raise ValueError(f"SGD: the learning rate must not be negative, got {lr}")
        if momentum < 0:
            raise ValueError(f"SGD: the momentum must not be negative, got {momentum}")
        if nesterov and momentum == 0:
            raise ValueError("SGD: Nesterov momentum needs a momentum above 0")
        self.lr = float(lr)
        self.momentum = float(momentum)
        self.nesterov = bool(nesterov)
        self._buffers = {}

    def step(self):
        lr, mom, nest = self.lr, self.momentum, self.nesterov
        step = _korvi.SGDstep
        for p in self.params:
            g = p.grad
            if g is None:
                continue
            buf = None
            if mom:
                buf = self._buffers.get(id(p))
                if buf is None:
                    buf = p.data.clone()
                    buf.fill_(0.0)
                    self._buffers[id(p)] = buf
            step(p.data, g.data, lr, buf, mom, nest)

    def zero_grad(self):
        for p in self.params:
            p.grad = None


__all__ = ["SGD"]
