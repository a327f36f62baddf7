"""Checks that this machine's MPI is the implementation and version the
distributed support was built against, and tells how to install it if not.
Run the check with `commprobe()`; importing the module runs nothing."""

import shutil
import subprocess
import sys

EXPECTED_MPI_VERSION = "4.1.2"
EXPECTED_MPI_IMPL = "mpich"


def detect_mpi_version():
    """The stripped version text of the first launcher that answers, or None."""
    for cmd in ("mpirun", "mpiexec"):
        path = shutil.which(cmd)
        if not path:
            continue
        try:
            # The very program that was found, not whatever a later search
            # finds; a launcher that does not answer in 30 s counts as absent
            # (a hung launcher must not hang the check).
            return subprocess.check_output([path, "--version"], text=True, timeout=30).strip()
        except Exception:
            continue
    return None


def verify_mpi_compatibility():
    """None when the MPI installation passes; otherwise prints what is wrong
    and how to install the expected MPI, and ends with exit status 1."""
    version = detect_mpi_version()
    if not version:
        print("No MPI environment detected. Please install MPICH first. "
              + str(EXPECTED_MPI_VERSION) + "。")
        print_install_help()
        sys.exit(1)
    if str(EXPECTED_MPI_IMPL).lower() not in version.lower():
        print("Warning: The detected MPI implementation is incompatible with the version used "
              "for compilation.：\n" + version)
        print("Expected：" + str(EXPECTED_MPI_IMPL) + " (version " + str(EXPECTED_MPI_VERSION)
              + ")")
        print_install_help()
        sys.exit(1)
    if str(EXPECTED_MPI_VERSION) not in version:
        print("MPI version mismatch (Detected: " + version + ", but required: "
              + str(EXPECTED_MPI_VERSION) + "）")
        print_install_help()
        sys.exit(1)
    return None


def print_install_help():
    """Prints how to install the expected MPI."""
    v = str(EXPECTED_MPI_VERSION)
    rule = "-" * 49
    print("\n"
          + "Please install MPICH " + v + " using one of the following methods:\n"
          + rule + "\n"
          + "Option 1 (Build from source):\n"
          + "wget https://www.mpich.org/static/downloads/" + v + "/mpich-" + v + ".tar.gz\n"
          + "tar -zxvf mpich-" + v + ".tar.gz\n"
          + "cd mpich-" + v + "\n"
          + "./configure --prefix=/usr/local/mpich\n"
          + "make -j$(nproc)\n"
          + "sudo make install\n"
          + "echo 'export PATH=\"/usr/local/mpich/bin:$PATH\"' >> ~/.bashrc\n"
          + "source ~/.bashrc\n"
          + "\n"
          + "Option 2 (Conda installation):\n"
          + "conda install -c conda-forge mpich=" + v + "\n"
          + rule + "\n")


def commprobe():
    """Runs the MPI check; any error inside it ends the process with exit
    status 1 after saying why."""
    try:
        verify_mpi_compatibility()
    except Exception as e:
        print("MPI not avaiable：", e)
        sys.exit(1)
    return None
