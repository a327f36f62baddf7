import pytest


@pytest.fixture(scope="session")
def core():
    from viravev import _core

    return _core


@pytest.fixture(scope="session")
def testing():
    from viravev import _testing

    return _testing


@pytest.fixture
def simulated_gpu(testing, core):
    """Two simulated GPUs (codes 1000 and 1001) for one test."""
    testing.set_simulated_gpu_count(2)
    try:
        yield
    finally:
        testing.set_simulated_gpu_count(0)
