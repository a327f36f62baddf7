"""Optimizer placeholders for sharded training in the ZeRO scheme."""

import os

from viravev.distributed import get_rank, get_world_size
from viravev import tensor


class DeepSpeedOptimizer(object):
    pass


class DummyOptim:
    """
    Dummy optimizer presents model parameters as a param group, this is
    primarily used to allow ZeRO-3 without an optimizer
    """

    def __init__(self, params):
        self.param_groups = []
        self.param_groups.append({"params": params})


class ZeROOptimizer(DeepSpeedOptimizer):
    pass
