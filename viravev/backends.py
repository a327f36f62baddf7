"""Name of the active compute backend."""

global_backend_name = "viravev"


def get_backend_name():
    """The name of the backend the package's layers run on."""
    return global_backend_name


__all__ = ["get_backend_name", "global_backend_name"]
