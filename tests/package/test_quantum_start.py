"""docs/quantum-start.md runs as written: each Python block alone in a fresh
interpreter (a reader copies one block), and its MPI script under the venv's
own `mpiexec` with the page's command, on 2 ranks (and as one process)."""
import os
import re
import shlex
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[2] / "docs" / "quantum-start.md"
TIMEOUT = 120

def page():
    return PAGE.read_text()


def script_block(text):
    """(file name, code) of the script the page says to save."""
    m = re.search(r"Save as `([\w.]+\.py)`:\n\n```python\n(.*?)```", text, re.S)
    assert m, "the page names no script to save"
    return m.group(1), m.group(2)


def python_blocks(text):
    """(section title, code) of every Python block but the MPI script."""
    _, script = script_block(text)
    found, section = [], None
    for m in re.finditer(r"^## ([^\n]*)$|```python\n(.*?)```", text, re.S | re.M):
        if m.group(1) is not None:
            section = m.group(1)
        elif m.group(2) != script:
            found.append((section, m.group(2)))
    return found


BLOCKS = python_blocks(PAGE.read_text())


def run(cmd, cwd, env=None):
    # A session of its own: on timeout every rank goes with the launcher.
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"{' '.join(cmd)} did not finish in {TIMEOUT} s\n{out}\n{err}")
    assert proc.returncode == 0, f"{' '.join(cmd)} exited with {proc.returncode}\n{out}\n{err}"
    return out


def test_page_shows_what_a_new_user_looks_for():
    code = "\n".join(c for _, c in BLOCKS)
    for call in ["loss.backward()", "model.predict(x)", "np.savez(", "pickle.dump(model.state_dict()",
                 ".load_state_dict(", "get_para_from_torch_pretrain(path)", "AngleEncodedVQC(",
                 "vqc.weights.grad"]:
        assert call in code, call


@pytest.mark.parametrize("code", [c for _, c in BLOCKS], ids=[s for s, _ in BLOCKS])
def test_python_block_runs_alone(tmp_path, code):
    if re.search(r"^import torch$", code, re.M):
        pytest.importorskip("torch")
    (tmp_path / "block.py").write_text(code)
    out = run([sys.executable, "block.py"], tmp_path)
    if "print(" in code:
        assert out.startswith("loss ")


def job_env():
    env = dict(os.environ)
    # Launcher variables of an outer job (pytest itself under mpiexec) must
    # not reach this one.
    for name in list(env):
        if name.startswith(("PMI_", "PMIX_", "OMPI_", "HYDRA_", "MPIR_")):
            del env[name]
    return env


def test_mpi_script_runs_with_the_pages_command(tmp_path):
    text = page()
    name, code = script_block(text)
    commands = [line for block in re.findall(r"```sh\n(.*?)```", text, re.S)
                for line in block.splitlines() if "mpiexec" in line]
    assert commands == [f".venv/bin/mpiexec -n 2 .venv/bin/python -m mpi4py {name}"]
    if not os.path.exists(os.path.join(sysconfig.get_path("scripts"), "mpiexec")):
        if os.environ.get("CI"):
            pytest.fail("no mpiexec beside the interpreter")
        pytest.skip("no mpiexec beside the interpreter")
    (tmp_path / name).write_text(code)
    # `.venv` of the page is this interpreter's environment.
    (tmp_path / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    out = run(shlex.split(commands[0]), tmp_path, job_env())
    one = run([sys.executable, name], tmp_path, job_env())
    # Rank 0 prints the gathered state: the same as one process holding it all.
    assert out.strip() and out == one
