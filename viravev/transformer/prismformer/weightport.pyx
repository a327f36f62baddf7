# cython: autotestdict=False
"""Turns a vision-transformer checkpoint saved by torch into the parameter
dictionary of the classifier `prismformer_cls`: numpy arrays under this
package's parameter names, optionally with a zeroed head for a new number of
classes. torch is optional: without it the module loads and the conversion
fails with NameError when called, saying how to install torch."""

import numpy as np

# Through the interpreter's own import: Cython's `import` statement takes a
# None entry in sys.modules (the usual way to block a module) for the module.
try:
    torch = __import__("torch")
except Exception:
    pass


def get_para_from_torch_pretrain(
        model_path=__file__.rpartition("/")[0] + "/pretrained/vit_base_p16_384.pth",
        new_head_dim=None):
    converted = {}
    layout = "expected a flat mapping of parameter names (str) to tensors, as model.state_dict() gives"
    try:
        load = torch.load
    except NameError as e:
        # the bare "name 'torch' is not defined" says neither what is missing
        # nor what to do; the CPU build is the one README.md's torch paragraph
        # points to (the default wheel on Linux x86-64 is the CUDA build)
        raise NameError("converting a torch checkpoint needs torch, which could not be imported when "
                        "viravev.transformer.prismformer.weightport was loaded: install it with "
                        "'pip install torch' (the CPU build, about 200 MB instead of several GB: "
                        "'pip install torch --extra-index-url https://download.pytorch.org/whl/cpu')",
                        name="torch") from e
    os = __import__("os")
    # torch.save writes a zip archive with a data.pkl inside, or (the format
    # before torch 1.6) a pickle stream that opens with torch's magic number.
    # The first bytes of a file are read before the loader: for a file of
    # neither kind its failure is explained below in one line, and a warning
    # it gives on the way (a plain pickle of protocol 4 or 5 draws one about
    # the protocol) would only add two lines to that one.
    legacy_magic = b"\x8a\nl\xfc\x9cF\xf9 j\xa8P\x19"
    head = None
    if isinstance(model_path, (str, bytes, os.PathLike)):
        try:
            if os.path.isfile(model_path):
                with open(model_path, "rb") as f:
                    head = f.read(32)
        except (OSError, TypeError, ValueError):
            head = None
    foreign = (head is not None and not head.startswith(b"PK\x03\x04")
               and not (head.startswith(b"\x80") and legacy_magic in head))
    # weights_only: a checkpoint is data, never code to run on unpickling.
    # map_location: tensors saved from a GPU must still load on a CPU-only host.
    try:
        if foreign:
            # process-wide while it lasts, and it lasts only as long as the
            # loader takes to fail on a file that is no checkpoint
            with __import__("warnings").catch_warnings():
                __import__("warnings").simplefilter("ignore")
                checkpoint = load(model_path, map_location="cpu", weights_only=True)
        else:
            checkpoint = load(model_path, map_location="cpu", weights_only=True)
    except EOFError as e:
        # the unpickler's own EOFError says nothing at all
        if str(e):
            raise
        try:
            where = os.fspath(model_path)
        except TypeError:
            where = model_path  # an open file or a buffer
        try:
            size = os.path.getsize(where)
        except (OSError, TypeError, ValueError):
            size = 0
        if size:
            # a file cut short in the middle of its pickle is not empty
            raise EOFError("checkpoint " + repr(where) + " is cut short: the loader reached its end after "
                           + str(size) + " bytes") from e
        raise EOFError("checkpoint " + repr(where) + " is empty: there is nothing to load") from e
    except Exception as e:
        # The loader's own words for a file that is no checkpoint ("KeyError:
        # 101" for a text file, "Unsupported operand 149" for a plain pickle)
        # or for a refused class (several lines with terminal colour codes,
        # advising weights_only=False, which this conversion never takes)
        # say nothing a caller can act on: the same error type, one plain
        # line naming the file, and the loader's error as its cause.
        if isinstance(e, OSError) or head is None:
            raise
        where = repr(os.fsdecode(model_path))
        got = "one that begins " + repr(head[:16])
        if head.startswith(b"PK\x03\x04"):
            try:
                with __import__("zipfile").ZipFile(model_path) as archive:
                    names = archive.namelist()
            except Exception:
                names = None
            if names is None:
                raise  # a damaged archive: the loader's error stands
            torch_file = any(name == "data.pkl" or name.endswith("/data.pkl") for name in names)
            # an .npz of numpy arrays is a zip archive too
            got = ("a zip archive without data.pkl, holding " + ", ".join(repr(n) for n in names[:3])
                   + (", ..." if len(names) > 3 else ""))
        else:
            torch_file = not foreign
        text = str(e)
        found = __import__("re").search(r"GLOBAL (\S+) was not an allowed global", text)
        if not torch_file:
            explained = ("model_path " + where + " is not a torch checkpoint: expected a file written by "
                         "torch.save (a zip archive or torch's older pickle format), got " + got)
        elif found:
            explained = ("model_path " + where + " is not a plain state dict: it pickles " + found.group(1)
                         + ", which a weights-only load refuses; " + layout)
        elif "Weights only load failed" in text:
            reason = __import__("re").search(r"WeightsUnpickler error:\s*([^\n]+)", text)
            explained = ("model_path " + where + " cannot be loaded weights-only: "
                         + (reason.group(1).strip() if reason else type(e).__name__) + "; " + layout)
        else:
            raise  # a damaged torch file: the loader's error stands
        try:
            clearer = type(e)(explained)
        except Exception:
            raise e
        raise clearer from e
    if not hasattr(checkpoint, "keys"):
        raise AttributeError("the checkpoint " + repr(model_path) + " holds " + type(checkpoint).__name__
                             + ", which has no keys(); " + layout)
    source_of = {}
    for k in checkpoint.keys():
        # "ln" in a tuple is a membership test, not a substring test: only a
        # string is a parameter name
        if not isinstance(k, str):
            raise TypeError("checkpoint key " + repr(k) + " is " + type(k).__name__ + ", not a str; " + layout)
        value = checkpoint[k]
        numpy = getattr(value, "numpy", None)
        if numpy is None:
            hint = ""
            if hasattr(value, "keys"):
                hint = ("; this entry is itself a mapping: a checkpoint wrapped as {" + repr(k)
                        + ": state_dict} must be unwrapped")
            raise AttributeError("checkpoint entry " + repr(k) + " holds " + type(value).__name__
                                 + ", which has no numpy(); " + layout + hint)
        # numpy() shares the tensor's memory; a checkpoint of a base model is
        # hundreds of megabytes, so nothing here copies it.
        try:
            array = numpy()
        except TypeError as e:
            # bfloat16 and other dtypes numpy does not have
            raise TypeError("checkpoint entry " + repr(k) + ": " + str(e)
                            + "; convert the tensor to a numpy dtype (e.g. tensor.float()) before saving") from e
        except RuntimeError as e:
            raise RuntimeError("checkpoint entry " + repr(k) + ": " + str(e)) from e
        if "ln" in k and "weight" in k:
            new_k = k.replace("weight", "gamma")
        elif "ln" in k and "bias" in k:
            new_k = k.replace("bias", "beta")
        elif "weight" in k:
            new_k = k.replace("weight", "weights")
        else:
            new_k = k
        if new_k in source_of:
            raise ValueError(
                f"checkpoint keys {source_of[new_k]!r} and {k!r} both convert "
                f"to {new_k!r}; one of the two tensors would be lost")
        source_of[new_k] = k
        converted[new_k] = array

    if new_head_dim is not None:
        for k in converted:
            if "head.layers.head.weights" in k:
                v = converted[k]
                converted[k] = np.zeros((new_head_dim, v.shape[1]), v.dtype)
            if "head.layers.head.bias" in k:
                v = converted[k]
                converted[k] = np.zeros((new_head_dim,), v.dtype)
    return converted
