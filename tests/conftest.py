import importlib.util
import os
from pathlib import Path

import pytest


@pytest.fixture(scope="session", autouse=True)
def _children_import_the_build_under_test():
    """A child interpreter started with `-c` puts its working directory first
    on its path. Run from the checkout's root against an installed build,
    the tests' children would import the checkout's sources, which hold no
    compiled module, instead of the build under test; PYTHONSAFEPATH keeps
    that directory off their path (a script's own directory too, which no
    child here relies on then). An editable install, whose package is the
    checkout itself, is left as it is."""
    found = importlib.util.find_spec("viravev")
    sources = Path.cwd() / "viravev"
    if found is None or found.origin is None or not sources.is_dir() or \
            Path(found.origin).resolve().parent == sources.resolve():
        yield
        return
    before = os.environ.get("PYTHONSAFEPATH")
    os.environ["PYTHONSAFEPATH"] = "1"
    try:
        yield
    finally:
        if before is None:
            os.environ.pop("PYTHONSAFEPATH", None)
        else:
            os.environ["PYTHONSAFEPATH"] = before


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
