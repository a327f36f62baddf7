"""Device, memory and build queries, the DEV_* codes and the gradient-mode
switch of _core.korvi on this CPU build."""
import re
import threading

import numpy as np
import pytest


@pytest.fixture
def grad_mode(core):
    """Puts the calling thread's gradient mode back on after the test."""
    yield core.korvi
    core.korvi.set_grad_enabled(True)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda k: k.cuda_device_synchronize(), False),
        (lambda k: k.cuda_device_synchronize(1003), False),
        (lambda k: k.DumpGpuMemInfo(), False),
        (lambda k: k.DumpGpuMemInfo(flag=1000), False),
        (lambda k: k.DumpCpuMemInfo(), True),
        (lambda k: k.GetGPUFreeMemSize(), 0),
        (lambda k: k.GetGPUFreeMemSize(device_id=1001), 0),
        (lambda k: k.GetGPUDeviceCount(), 0),
        (lambda k: k.if_cuda_compiled(), False),
        (lambda k: k.maybe_set_cuda_lazy_init(), False),
        (lambda k: k.if_nccl_compiled(), False),
        (lambda k: k.if_mpi_compiled(), False),
        (lambda k: k.getCurrentDevice(), 0),
        (lambda k: k.getCurrentCudaStream(0), 0),
        (lambda k: k.getCurrentCudaStream(1000), 0),
        (lambda k: k.is_grad_enabled(), True),
        (lambda k: k.set_grad_enabled(True), None),
        # The device codes.
        (lambda k: k.DEV_CPU_PinnedMemory, 1),
        (lambda k: k.DEV_CPU, 0),
        *[(lambda k, i=i: getattr(k, f"DEV_GPU_{i}"), 1000 + i) for i in range(8)],
    ],
)
def test_answers_of_the_cpu_build(core, call, expected):
    got = call(core.korvi)
    assert got == expected and type(got) is type(expected)


def test_registration_order(core):
    names = [n for n in vars(core.korvi) if not n.startswith("__")]
    rows = [
        "AdamWstep", "Adamstep", "SGDstep", "AdamDeltaStep", "AdamGradStep", "AdamMaxStep", "RmsPropStep",
        "cuda_device_synchronize", "DumpGpuMemInfo", "DumpCpuMemInfo", "GetGPUFreeMemSize",
        "GetGPUDeviceCount", "if_cuda_compiled", "maybe_set_cuda_lazy_init", "if_nccl_compiled",
        "if_mpi_compiled", "getCurrentDevice", "getCurrentCudaStream",
        "DEV_CPU_PinnedMemory", "DEV_CPU", *[f"DEV_GPU_{i}" for i in range(8)],
        "is_grad_enabled", "set_grad_enabled",
        "_set_worker_signal_handlers", "_set_worker_pids", "_remove_worker_pids", "_error_if_any_worker_fails",
    ]
    assert [n for n in names if n in rows] == rows


@pytest.mark.parametrize(
    "call",
    [
        lambda k: k.cuda_device_synchronize(1000.0),
        lambda k: k.GetGPUFreeMemSize(2**31),
        lambda k: k.getCurrentCudaStream(device=0),
        lambda k: k.getCurrentCudaStream(),
        lambda k: k.set_grad_enabled("no"),
        lambda k: k.set_grad_enabled(enabled=False),
        lambda k: k.DumpCpuMemInfo(0),
    ],
)
def test_refused_arguments(core, call):
    with pytest.raises(TypeError):
        call(core.korvi)


@pytest.mark.parametrize("value, expected", [(0, False), (None, False), (1, True), (False, False), (np.True_, True)])
def test_set_grad_enabled_conversions(grad_mode, value, expected):
    grad_mode.set_grad_enabled(not expected)
    grad_mode.set_grad_enabled(value)
    assert grad_mode.is_grad_enabled() is expected


def test_the_int_constants_can_be_rebound(core):
    k = core.korvi
    k.DEV_GPU_7 = 7
    try:
        assert k.DEV_GPU_7 == 7
    finally:
        k.DEV_GPU_7 = 1007


def read_mem_info(core, capfd):
    assert core.korvi.DumpCpuMemInfo() is True
    out = capfd.readouterr().out
    m = re.fullmatch(r"CPU memory: (\d+) bytes in use, peak (\d+) bytes\n", out)
    assert m, out
    return int(m[1]), int(m[2])


def test_cpu_memory_counters(core, capfd):
    before, _ = read_mem_info(core, capfd)
    big = core.Tensor(np.zeros(1_000_000))  # 8 MB of our own storage
    held, peak = read_mem_info(core, capfd)
    assert held >= before + 8_000_000 and peak >= held
    del big
    after, peak_after = read_mem_info(core, capfd)
    assert after <= held - 8_000_000
    assert peak_after >= held


def operands(core):
    a = core.Tensor(np.array([1.0, 2.0]))
    b = core.Tensor(np.array([3.0, 4.0]))
    a.requires_grad = True
    b.requires_grad = True
    return a, b


def records(y):
    return not y.is_leaf and y.requires_grad


def test_grad_mode_off_stops_recording(core, grad_mode):
    a, b = operands(core)
    assert all(records(y) for y in (a * b, a + b, a - b, a / b, 1.0 - a))
    grad_mode.set_grad_enabled(False)
    for y in (a * b, a + b, a - b, a / b, 1.0 - a, a * 2):
        assert not records(y) and y.is_leaf
    np.testing.assert_array_equal(np.asarray(a * b), [3.0, 8.0])
    grad_mode.set_grad_enabled(True)
    assert records(a * b)


def test_grad_mode_is_per_thread(core, grad_mode):
    a, b = operands(core)
    seen = {}

    def worker(name, switch_off):
        seen[name + "_start"] = grad_mode.is_grad_enabled()
        if switch_off:
            grad_mode.set_grad_enabled(False)
        seen[name + "_records"] = records(a * b)

    t = threading.Thread(target=worker, args=("off", True))
    t.start()
    t.join()
    # The thread switched its own mode off; this thread's stays on.
    assert seen == {"off_start": True, "off_records": False}
    assert grad_mode.is_grad_enabled() and records(a * b)

    grad_mode.set_grad_enabled(False)
    t = threading.Thread(target=worker, args=("fresh", False))
    t.start()
    t.join()
    # A new thread starts with the mode on, whatever other threads chose.
    assert seen["fresh_start"] is True and seen["fresh_records"] is True
    assert not records(a * b)
