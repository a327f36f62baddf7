"""One table of differentiable operations; generic tests check each row's
forward against its reference, its gradient against central differences of the
core's own forward, and its double backward. The row format is described in
tests/core/oprows.py.
"""
import numpy as np

import gradcheck

from oprows import ALL, REAL64, T, Op, row_tests


D = [(-2.0, 2.0), (0.5, 2.0)]  # second operand kept away from zero

OPS = [
    # tensor operators, with broadcasting on both sides
    Op("add", lambda a, b: a + b, [(2, 3), (3,)], np.add, dtypes=ALL),
    Op("add_bcast_both", lambda a, b: a + b, [(2, 1), (3,)], np.add, dtypes=ALL),
    Op("sub", lambda a, b: a - b, [(2, 3), (2, 1)], np.subtract, dtypes=ALL),
    Op("mul", lambda a, b: a * b, [(2, 3), (3,)], np.multiply, dtypes=ALL),
    Op("mul_bcast_both", lambda a, b: a * b, [(3, 1), (1, 2)], np.multiply, dtypes=ALL),
    Op("mul_same", lambda a: a * a, [(2, 3)], lambda a: a * a, dtypes=ALL),
    # a constant factor: the node keeps only what the trained factor's gradient reads
    Op("mul_constant_factor", lambda a, b: a * b * b, [(2, 3), (3,)], lambda a, b: a * b * b, grad=[1], dtypes=ALL),
    Op("div", lambda a, b: a / b, [(2, 3), (3,)], np.divide, domain=D, dtypes=ALL),
    Op("div_bcast_both", lambda a, b: a / b, [(2, 1), (1, 3)], np.divide, domain=D, dtypes=ALL),
    Op("div_only_denominator", lambda a, b: a / b, [(2, 3), (3,)], np.divide, grad=[1], domain=D, dtypes=ALL),
    # scalar operands: every kind a Python value can select
    Op("add_int", lambda a: a + 3, [(2, 3)], lambda a: a + 3, dtypes=ALL),
    Op("sub_float", lambda a: a - 0.75, [(2, 3)], lambda a: a - 0.75, dtypes=ALL),
    Op("mul_float", lambda a: a * 1.5, [(2, 3)], lambda a: a * 1.5, dtypes=ALL),
    Op("div_float", lambda a: a / 0.25, [(2, 3)], lambda a: a / 0.25, dtypes=ALL),
    Op("div_int", lambda a: a / 2, [(2, 3)], lambda a: a / 2, dtypes=ALL),
    Op("mul_big_int", lambda a: a * 2**40, [(2, 3)], lambda a: a * 2**40, dtypes=REAL64),
    Op("div_big_int", lambda a: a / 2**41, [(2, 3)], lambda a: a / 2**41, dtypes=REAL64),
    Op("add_numpy_bool", lambda a: a + np.True_, [(2, 3)], lambda a: a + 1, dtypes=ALL),
    Op("sub_numpy_bool", lambda a: a - np.False_, [(2, 3)], lambda a: a, dtypes=ALL),
    Op("mul_numpy_int64", lambda a: a * np.int64(-3), [(2, 3)], lambda a: a * -3, dtypes=ALL),
    Op("mul_complex", lambda a: a * (1 + 2j), [(2, 3)], lambda a: a * (1 + 2j), dtypes=ALL),
    Op("div_complex", lambda a: a / (0.5 - 1j), [(2, 3)], lambda a: a / (0.5 - 1j), dtypes=ALL),
    Op("add_complex", lambda a: a + 1j, [(2, 3)], lambda a: a + 1j, dtypes=ALL),
    Op("sub_complex", lambda a: a - (2 - 1j), [(2, 3)], lambda a: a - (2 - 1j), dtypes=ALL),
    # reflected subtraction: float, int, bool, complex
    Op("rsub_float", lambda a: 1.5 - a, [(2, 3)], lambda a: 1.5 - a, dtypes=ALL),
    Op("rsub_int", lambda a: 2 - a, [(2, 3)], lambda a: 2 - a, dtypes=ALL),
    Op("rsub_bool", lambda a: True - a, [(2, 3)], lambda a: 1 - a, dtypes=ALL),
    Op("rsub_complex", lambda a: 1j - a, [(2, 3)], lambda a: 1j - a, dtypes=ALL),
    Op("neg", "neg", [(2, 3)], np.negative, dtypes=ALL),
    # conj has no public registration of its own (resolve_conj copies)

    Op("conj", lambda a: T.autograd_conj(a), [(2, 3)], np.conj, dtypes=ALL),
    # compositions: gradients flowing through several nodes and repeated inputs
    Op("cube", lambda a: a * a * a, [(2, 3)], lambda a: a * a * a, dtypes=ALL),
    Op("tensor_expression", lambda a, b, c: a * b + c - a / b, [(2, 3), (3,), (2, 1)],
       lambda a, b, c: a * b + c - a / b, domain=[(-2, 2), (0.5, 2), (-2, 2)], dtypes=ALL),
    Op("nested_expression", lambda a, b, c: (a - b) / (c + 3) * a, [(2, 3), (3,), (2, 1)],
       lambda a, b, c: (a - b) / (c + 3) * a, domain=[(-2, 2), (-2, 2), (0.5, 2)], dtypes=ALL),
    Op("mixed_scalar_expression", lambda a, b: 2 - a + (1.5 - b) * (True - a) + (1j - a) * b, [(2, 3), (3,)],
       lambda a, b: 2 - a + (1.5 - b) * (1 - a) + (1j - a) * b, dtypes=ALL),
]

test_forward, test_gradient, test_double_backward = row_tests(OPS)


def test_first_gradient_of_a_nonlinear_op_carries_history():
    # create-graph: the gradient is a recorded result, not a leaf
    x = gradcheck.tensor(np.array(2.0), requires_grad=True)
    gradcheck.backward([x * x * x], create=True, inputs=[x])
    assert x.grad().requires_grad and not x.grad().is_leaf
