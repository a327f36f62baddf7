"""Processes of a distributed job: rank and size queries, and `CommController`,
a small communicator front over mpi4py.

MPI starts on first use, never at import: importing the package in a plain
process costs nothing. Without mpi4py a process is rank 0 of 1, but only when
no MPI launcher started it; a process that a launcher started and that cannot
reach MPI refuses to guess its rank (every rank would believe it is rank 0 and
each would do the whole job).

Three rules keep a job from hanging, or from going on with wrong values, when
one process goes wrong:

- Once the job's world is known to hold several processes, an exception that
  nothing catches ends the whole job (its traceback printed first), as
  `python -m mpi4py` does: otherwise the other ranks would wait in their next
  collective for ever.
- Every collective wait of the package is bounded by `VIRAVEV_MPI_TIMEOUT`
  seconds (default 600): past it, `wait_requests` raises RuntimeError naming
  the operation and the rank, instead of waiting on a peer that never comes.
- Every collective of the package first agrees with the other processes on
  what it is (kind, label, op or root, dtype, length, and for a gradient's
  reduction the forward passes it went through and their batches):
  processes in different collectives all raise the same RuntimeError naming
  both sides, before any data moves, instead of MPI pairing them by their
  order. A process whose arguments a collective refuses takes part in that
  agreement all the same, and every process raises its error.
"""

# The rooms, in the order they import one another (none imports one below it):
#   world           the job's world, MPI's start, the abort hook, the bounded wait
#   reductions      the reductions' arithmetic and the kept result blocks
#   tensors         the package's tensors in and out of the collectives, pickles
#   forward_passes  the data-parallel layers' share of the agreement
#   agreement       the descriptor every collective starts with, its errors
#   comm            CommController, the collectives themselves
from .comm import CommController
from .world import (DEFAULT_TIMEOUT, TIMEOUT_VARIABLE, get_rank, get_size, get_world_size,
                    mpi_timeout, wait_requests)

__all__ = ["get_rank", "get_size", "get_world_size", "CommController", "mpi_timeout",
           "wait_requests"]
