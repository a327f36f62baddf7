"""Optimizers over `viravev.nn.Parameter`s. Each step is the core's one-pass
update kernel (`_core.korvi.SGDstep`, `_core.korvi.Adamstep`), applied in
place to the parameter's memory."""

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


class Adam:
    """The Adam rule of torch.optim.Adam (optionally AMSGrad), one core kernel
    call per parameter. Each parameter keeps its own step count, so one that
    gets no gradient in a step is neither moved nor aged."""

    def __init__(self, params, lr=1e-3, beta1=0.9, beta2=0.999, epsilon=1e-8, amsgrad=False):
        self.params = list(params)
        if not lr >= 0:
            raise ValueError(f"Adam: the learning rate must not be negative, got {lr}")
        for name, beta in (("beta1", beta1), ("beta2", beta2)):
            if not 0.0 <= beta < 1.0:
                raise ValueError(f"Adam: {name} must lie in [0, 1), got {beta}")
        if not epsilon >= 0:
            raise ValueError(f"Adam: epsilon must not be negative, got {epsilon}")
        self.lr = float(lr)
        self.beta1 = float(beta1)
        self.beta2 = float(beta2)
        self.epsilon = float(epsilon)
        self.amsgrad = bool(amsgrad)
        # id(parameter) -> [t, m, v, vmax or None]
        self._state = {}

    def _state_of(self, p):
        st = self._state.get(id(p))
        if st is None:
            m = p.data.clone()
            m.fill_(0.0)
            v = m.clone()
            vmax = m.clone() if self.amsgrad else None
            st = self._state[id(p)] = [0, m, v, vmax]
        return st

    def step(self):
        step = _korvi.Adamstep
        lr, b1, b2, eps, ams = self.lr, self.beta1, self.beta2, self.epsilon, self.amsgrad
        for p in self.params:
            g = p.grad
            if g is None:
                continue
            st = self._state_of(p)
            st[0] += 1
            step(p.data, g.data, lr, b1, b2, eps, st[0], st[1], st[2], st[3], ams)

    def zero_grad(self):
        for p in self.params:
            p.grad = None


__all__ = ["SGD", "Adam"]
