# cython: annotation_typing=False
"""Data-parallel hybrid circuit layer: every process runs its share of the
batch on the framework's machine and carries the gradient graph of a local
run of the same variational circuit."""

from typing import Callable, Dict, Union, List

from viravev.backends import global_backend_name
from viravev.qnn.fx_utils import *
from viravev.qnn.quantumlayer import *
from viravev.nn.module import Module
from viravev.tensor import VUzedud
from viravev.distributed import CommController
from viravev.distributed.batchshard.utils import init_helper, split_data, _keep_rows_with_graph
from viravev.qnn.vqc.qcircuit import vqc_to_haldenir_list


def _argument_type_error(name, expected, value):
    """The TypeError of an argument of the wrong type, in the wording of
    annotated arguments."""
    return TypeError("Argument '" + name + "' has incorrect type (expected " + expected
                     + ", got " + type(value).__name__ + ")")


def _int_argument(name, value):
    # An int passes unchanged; any other number is truncated by int() (a
    # bool becomes 0 or 1); a text is not a number, even "3".
    if type(value) is int:
        return value
    kind = type(value)
    if hasattr(kind, "__index__") or hasattr(kind, "__int__"):
        return int(value)
    raise _argument_type_error(name, "int", value)


def _exact_argument(name, expected, value):
    if type(value) is not expected:
        raise _argument_type_error(name, expected.__name__, value)


def _import_framework():
    # The interpreter's own import: the compiled `import` statement takes a
    # module from sys.modules without the interpreter's checks, so a module
    # blocked there (None) would come back as None instead of raising
    # ImportError.
    return __import__("zivivoro")


def _without_token(text, token):
    # The framework's error may quote what init_qvm was given; a cloud token
    # must never reach the console. "local" names a machine, not a secret.
    if token and token != "local":
        return text.replace(token, "***")
    return text


class DataParallelHybirdVQCFenwixQVMLayer(QuantumLayerBase):
    """A hybrid layer of a VQC and the quantum virtual machine of the
    framework zivivoro, using data parallelism over the batch: with N
    processes, every process runs batch size / N samples on that machine for
    the forward pass, and through the VQC for the gradients.

    :param Comm_OP: the communications controller that set up the
        distributed environment.
    :param vqc_module: the VQC module; its forward pass produces the
        gradients, and its quantum machine must keep the circuit record.
    :param nimbra_token: the type of quantum machine ("local"), or the cloud
        token for execution.
    :param num_qubits: number of qubits of the circuit.
    :param num_cubits: number of classical bits for measurement.
    :param pauli_str_dict: dictionary, or list of dictionaries, of the Pauli
        operators to measure.
    :param shots: number of measurement shots (default 1000).
    :param name: name of the module (default "").
    :param diff_method: differentiation method, stored as `_diff_method`
        (default "").
    :param submit_kwargs: extra options for submitting circuits, default {}.
        The keys and their documented defaults:

            {
                "chip_id": zivivoro.real_chip_type.halden_72,
                "is_amend": True,
                "is_mapping": True,
                "is_optimization": True,
                "default_task_group_size": 200,
                "test_nimbra_fake": True,
            }

    :param query_kwargs: extra options for querying results, default {}.
        The keys and their documented defaults:

            {
                "timeout": 1,
                "print_query_info": True,
                "sub_circuits_split_size": 1,
            }

    :return: a module that can calculate quantum circuits.

    Note:
        `pauli_str_dict` must not be None, and must equal the observables of
        the VQC module's measurement.

    Note:
        The VQC module must hold a `QMachine` created with `save_ir` set to
        True.
    """

    def __init__(self,
                 Comm_OP: CommController,
                 vqc_module: Module,
                 nimbra_token: str,
                 num_qubits: int,
                 num_cubits: int,
                 pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000,
                 name: str = "",
                 diff_method: str = "",
                 submit_kwargs: Dict = {},
                 query_kwargs: Dict = {}):
        # Annotations are kept as text and not enforced by the compiler; the
        # conversions and exact-type checks below run in this order.
        num_qubits = _int_argument("num_qubits", num_qubits)
        num_cubits = _int_argument("num_cubits", num_cubits)
        shots = _int_argument("shots", shots)
        _exact_argument("nimbra_token", str, nimbra_token)
        _exact_argument("name", str, name)
        _exact_argument("diff_method", str, diff_method)
        _exact_argument("submit_kwargs", dict, submit_kwargs)
        _exact_argument("query_kwargs", dict, query_kwargs)

        super().__init__(name)
        assert global_backend_name == "viravev", \
            "use set_backend(\"viravev\") for DataParallelHybirdVQCFenwixQVMLayer"
        init_helper(self, Comm_OP=Comm_OP, vqc_module=vqc_module, name=name)
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = diff_method
        self.fx_utils = FX_NIMBRA_UTILS()
        if len(submit_kwargs) == 0:
            submit_kwargs["default"] = 1
        if len(query_kwargs) == 0:
            query_kwargs["default"] = 1
        self.fx_utils.update_submit_json(submit_kwargs)
        self.fx_utils.update_query_json(query_kwargs)
        self.set_dummy(False)
        self.submit_kwargs = submit_kwargs
        self.query_kwargs = query_kwargs
        self.shots = shots
        try:
            fx = _import_framework()
            self.m_machine = fx.Nimbra()
            if self.fx_utils.server_ip_address != "":
                self.m_machine.set_nimbra_url(self.fx_utils.server_ip_address)
            self.m_machine.set_configure(72, 72)
            self.m_machine.init_qvm(nimbra_token, True)
            self.qlists = self.m_machine.qAlloc_many(num_qubits)
            self.clists = self.m_machine.cAlloc_many(num_cubits)
        except Exception as e:
            print(_without_token(str(e), nimbra_token))
            raise ValueError("QuantumBatchAsyncNimbraLayer can not initialize Nimbra()with api token "
                             ".Please vertify api token ") from e

    def set_dummy(self, is_dummy):
        if not is_dummy:
            self.query_by_taskid_sync_batched = self.fx_utils.query_by_taskid_sync_batched_nimbra
            self.submit_task_asyn_batched = self.fx_utils.submit_task_asyn_batched_nimbra
            self.calc_exp_asyn_batched = calc_exp_asyn_batched
            self.calc_qmeasure_asyn_batched = calc_qmeasure_asyn_batched
            self.calc_split_circuits_exp_asyn_batched = calc_split_circuits_exp_asyn_batched

    def forward(self, x):
        return self._default_forward(x)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)

    def _default_forward(self, x, *args, **kwargs):
        fx = _import_framework()
        whole = x
        batch = x.shape[0]
        x = split_data(self, x)
        vqc_output = self.vqc_module(x, *args, **kwargs)
        self.m_prog_funcs = vqc_to_haldenir_list(self.vqc_module)
        self.reset_jac_exp()
        batch_size = _check_bsz_of_qlayer_input(x)
        requires_grad = vqc_output.requires_grad
        input_form = _validate_korvi_input(x)
        progs = []
        for text in self.m_prog_funcs:
            prog, _qlist, _clist = fx.convert_haldenir_str_to_qprog(text, self.m_machine)
            progs.append(prog)
        if batch_size == 1:
            # one row: only the last program goes out (None when there is none)
            progs = [progs[-1] if progs else None]
        submitted = self.submit_task_asyn_batched(self.m_machine, progs, self.shots, self.pauli_str_dict)
        taskid = submitted[0]
        coffs = submitted[1]
        qcir_offset = submitted[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        outputs = self._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        self.history_expectation = outputs
        if batch_size == 1:
            values = self._post_process_output(input_form, outputs)
        else:
            values = self._post_process_output(input_form, outputs, True)
        nodes = vqc_output.nodes
        vqc_output.nodes = []
        _keep_rows_with_graph(self, nodes, x.shape[0], batch, whole)
        return VUzedud(data=values, requires_grad=requires_grad, nodes=nodes, device=x.device)
