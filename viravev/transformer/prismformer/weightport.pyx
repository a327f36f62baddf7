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
    # weights_only: a checkpoint is data, never code to run on unpickling.
    # map_location: tensors saved from a GPU must still load on a CPU-only host.
    checkpoint = torch.load(model_path, map_location="cpu", weights_only=True)
    source_of = {}
    for k in checkpoint.keys():
        # numpy() shares the tensor's memory; a checkpoint of a base model is
        # hundreds of megabytes, so nothing here copies it.
        array = checkpoint[k].numpy()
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
