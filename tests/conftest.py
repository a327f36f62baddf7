import pytest


@pytest.fixture(scope="session")
def core():
    from viravev import _core

    return _core


@pytest.fixture(scope="session")
def testing():
    from viravev import _testing

    return _testing
