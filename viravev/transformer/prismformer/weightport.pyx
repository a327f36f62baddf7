# cython: autotestdict=False
"""Turns a vision-transformer checkpoint saved by torch into the parameter
dictionary of the classifier `prismformer_cls`: numpy arrays under this
package's parameter names, optionally with a zeroed head for a new number of
classes. torch is optional: without it the module loads and the conversion
fails with NameError when called."""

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
    # weights_only: a checkpoint is data, never code to run on unpickling.
    # map_location: tensors saved from a GPU must still load on a CPU-only host.
    try:
        checkpoint = torch.load(model_path, map_location="cpu", weights_only=True)
    except EOFError as e:
        # the unpickler's own EOFError says nothing at all
        if str(e):
            raise
        try:
            where = __import__("os").fspath(model_path)
        except TypeError:
            where = model_path  # an open file or a buffer
        raise EOFError("checkpoint " + repr(where) + " is empty: there is nothing to load") from e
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
