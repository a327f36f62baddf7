"""Quantum vision transformer: patch embedding, attention and feed-forward
blocks, layers that estimate quantum states by sampling, with their own
gradients, and the end-to-end classifier."""

import math
from functools import partial
import warnings
from typing import Union, Callable, Sequence, Tuple, Optional, List
from collections import OrderedDict
import numpy as np
import viravev.nn as nn
import viravev.tensor as tensor
from viravev.tensor import VUzedud
from viravev.native.gradwalk import AutoGradNode
from viravev.utils import to_2tuple
from viravev.utils.initializer import zeros as _zeros, he_uniform, _calculate_fan_in_and_fan_out
import viravev
from viravev import _core, DEV_CPU
from .utils import scaled_dot_product_attention_pyimpl

_korvi = _core.korvi

# Each pair of keys shares one dict: changing "small" changes "s" too.
arch_zoo = {
    **dict.fromkeys(["s", "small"], {
        "embed_dims": 768,
        "num_layers": 8,
        "num_heads": 8,
        "feedforward_channels": 2304,
    }),
    **dict.fromkeys(["b", "base"], {
        "embed_dims": 768,
        "num_layers": 2,
        "num_heads": 12,
        "feedforward_channels": 3072,
    }),
}


class AdaptivePadding(nn.Module):
    """Applies padding adaptively to the input.

    Pads the input with zeros so that a filter of the given kernel size,
    stride and dilation covers all of it, giving ceil(size / stride) output
    positions per axis.

    Args:
        kernel_size (int | tuple): Size of the kernel. Default: 1.
        stride (int | tuple): Stride of the filter. Default: 1.
        dilation (int | tuple): Spacing between kernel elements. Default: 1.
        padding (str): "same" or "corner". "same" works like the "SAME"
            padding mode of TensorFlow and puts the zeros around the input;
            "corner" puts all zeros to the bottom right. Default: "corner".
    """

    def __init__(self, kernel_size=1, stride=1, dilation=1, padding="corner"):
        super().__init__()
        assert padding in ("same", "corner")
        kernel_size = to_2tuple(kernel_size)
        stride = to_2tuple(stride)
        dilation = to_2tuple(dilation)
        self.padding = padding
        self.kernel_size = kernel_size
        self.stride = stride
        self.dilation = dilation

    def get_pad_shape(self, input_shape):
        """Calculate the padding size of input.

        Args:
            input_shape (tuple): Input shape, arranged as (H, W).

        Returns:
            tuple: The padding sizes along the H and W directions of the input.
        """
        input_h, input_w = input_shape
        kernel_h, kernel_w = self.kernel_size
        stride_h, stride_w = self.stride
        output_h = math.ceil(input_h / stride_h)
        output_w = math.ceil(input_w / stride_w)
        pad_h = max((output_h - 1) * stride_h + (kernel_h - 1) * self.dilation[0] + 1 - input_h, 0)
        pad_w = max((output_w - 1) * stride_w + (kernel_w - 1) * self.dilation[1] + 1 - input_w, 0)
        return pad_h, pad_w

    def forward(self, x: "tensor.VUzedud"):
        """Add padding to `x`

        Args:
            x (VUzedud): Input tensor of shape (B, C, H, W).

        Returns:
            VUzedud: The tensor with adaptive padding.
        """
        pad_h, pad_w = self.get_pad_shape((x.shape[x.ndim - 2], x.shape[x.ndim - 1]))
        if pad_h > 0 or pad_w > 0:
            if self.padding == "corner":
                return tensor.pad2d(x, [0, pad_w, 0, pad_h], value=0)
            elif self.padding == "same":
                return tensor.pad2d(x, [pad_w // 2, pad_w - pad_w // 2, pad_h // 2, pad_h - pad_h // 2], value=0)
        return x


class PatchEmbed(nn.Module):
    def __init__(self, in_channels=3, embed_dims=768, conv_type="Conv2d", kernel_size=16, stride=16,
                 padding="corner", dilation=1, bias=True, norm_cfg=None, input_size=None):
        super().__init__()
        self.embed_dims = embed_dims
        if stride is None:
            stride = kernel_size
        kernel_size = to_2tuple(kernel_size)
        stride = to_2tuple(stride)
        dilation = to_2tuple(dilation)

        if isinstance(padding, str):
            self.adaptive_padding = AdaptivePadding(kernel_size=kernel_size, stride=stride,
                                                    dilation=dilation, padding=padding)
            # the adaptive padding already makes every patch whole
            padding = 0
        else:
            self.adaptive_padding = None
        padding = to_2tuple(padding)

        self.projection = nn.Conv2D(input_channels=in_channels, output_channels=embed_dims,
                                    kernel_size=kernel_size, stride=stride, padding=padding,
                                    dilation_rate=dilation, use_bias=bias)
        self.norm = build_norm_layer(norm_cfg, embed_dims)

        if input_size:
            input_size = to_2tuple(input_size)
            self.init_input_size = input_size
            if self.adaptive_padding:
                pad_h, pad_w = self.adaptive_padding.get_pad_shape(input_size)
                input_h, input_w = input_size
                input_size = (input_h + pad_h, input_w + pad_w)
            h_out = (input_size[0] + 2 * padding[0] - dilation[0] * (kernel_size[0] - 1) - 1) // stride[0] + 1
            w_out = (input_size[1] + 2 * padding[1] - dilation[1] * (kernel_size[1] - 1) - 1) // stride[1] + 1
            self.init_out_size = (h_out, w_out)
        else:
            self.init_input_size = None
            self.init_out_size = None

    def forward(self, x):
        """
        Args:
            x (VUzedud): Image batch of shape (B, C, H, W).

        Returns:
            tuple: The merged tokens, shaped (B, out_h * out_w, embed_dims),
            and their spatial shape (out_h, out_w).
        """
        if self.adaptive_padding:
            x = self.adaptive_padding(x)
        x = self.projection(x)
        out_size = (x.shape[2], x.shape[3])
        x = tensor.flatten(x, 2)
        x = tensor.transpose(x, (1, 2))
        if self.norm is not None:
            x = self.norm(x)
        return x, out_size


def resize_pos_embed(pos_embed, src_shape, dst_shape, mode="bicubic", num_extra_tokens=1):
    if src_shape[0] == dst_shape[0] and src_shape[1] == dst_shape[1]:
        return pos_embed
    raise NotImplementedError(
        "resize_pos_embed(): src_shape[0] == dst_shape[0] and src_shape[1] == dst_shape[1]")


scaled_dot_product_attention = scaled_dot_product_attention_pyimpl


class LayerScale(nn.Module):
    """LayerScale layer.

    Scales each channel of the last axis by its own learnable factor.

    Args:
        dim (int): Number of channels of the last axis.
        layer_scale_init_value (float | VUzedud): Initial value of the
            factors. Default: 1e-5.
    """

    def __init__(self, dim: int, layer_scale_init_value: "Union[float, tensor.VUzedud]" = 1e-5):
        super().__init__()
        self.weight = nn.Parameter((dim,))
        self.weight.init_from_tensor(tensor.ones_like(self.weight) * layer_scale_init_value)

    def forward(self, x):
        return x * self.weight


def build_dropout_layer(dict):
    if dict["type"].lower() == "dropout":
        return nn.Dropout(dict["drop_prob"])
    if dict["type"].lower() == "droppath":
        return nn.DropPath(dict["drop_prob"])
    raise ValueError("build_dropout_layer need type= `dropout` or `droppath`")


def build_act_layer(dict):
    act_type = dict["type"].lower()
    if act_type == "relu":
        return nn.ReLu()
    if act_type == "gelu":
        return nn.Gelu()
    raise ValueError("build_act_layer need type= `relu` or `gelu`")


def build_norm_layer(dict, embed_dims=None):
    eps = 1e-6
    if dict is None:
        return None
    if "eps" in dict.keys():
        eps = dict["eps"]
    if dict["type"].lower() == "ln":
        return nn.LayerNormNd([embed_dims], epsilon=eps)
    raise NotImplementedError


# ---- MultiheadAttention ----
class MultiheadAttention(nn.Module):
    pass


# ---- MultiheadAttentionSampling ----
class MultiheadAttentionSampling(nn.Module):
    pass


class LinearFunctionSamplingAutoGrad(nn.Module):
    def __init__(self, input_channels: int, output_channels: int,
                 weight_initializer: "Union[Callable, None]" = None,
                 bias_initializer: "Union[Callable, None]" = None,
                 use_bias: "bool" = True, sampling_error=0.005, dtype=None, name: str = ""):
        super(LinearFunctionSamplingAutoGrad, self).__init__(name)
        self.sampling_error = sampling_error
        device = DEV_CPU
        self.backend = device
        self.use_bias = True if use_bias else False
        self.bias = None
        self.weights = nn.Parameter(
            shape=(output_channels, input_channels),
            initializer=he_uniform if weight_initializer is None else weight_initializer,
            device=device, dtype=dtype)
        if use_bias:
            if bias_initializer is not None:
                self.bias = nn.Parameter(shape=(output_channels,), initializer=bias_initializer,
                                         device=device, dtype=dtype)
            else:
                self.bias = nn.Parameter(shape=(output_channels,), initializer=_zeros,
                                         device=device, dtype=dtype)
                _, fan_out = _calculate_fan_in_and_fan_out(self.weights.shape)
                bound = 1 / math.sqrt(fan_out)
                self.bias.fill_rand_uniform_with_bound_(-bound, bound)
        self._linear = _korvi._Linear(output_channels, self.use_bias, name)

    def forward(self, x) -> "VUzedud":
        requires_grad = x.requires_grad or self.weights.requires_grad
        nodes = []
        cls_name = self.__class__.__name__
        if self.sampling_error == 0:
            if self.use_bias:
                y = self._linear._forward(self.weights.data, self.bias.data, x.data)
                if self.weights.requires_grad:
                    nodes.append(AutoGradNode(
                        tensor=self.weights,
                        df=lambda g, weights_data=self.weights.data, bias_data=self.bias.data, x_data=x.data:
                            self._linear._backward(weights_data, bias_data, x_data, g, 1),
                        name=cls_name + " w grad " + str(id(self.weights))))
                if self.bias.requires_grad:
                    nodes.append(AutoGradNode(
                        tensor=self.bias,
                        df=lambda g, weights_data=self.weights.data, bias_data=self.bias.data, x_data=x.data:
                            self._linear._backward(weights_data, bias_data, x_data, g, 2),
                        name=cls_name + " b grad " + str(id(self.bias))))
                if x.requires_grad:
                    nodes.append(AutoGradNode(
                        tensor=x,
                        df=lambda g, weights_data=self.weights.data, bias_data=self.bias.data, x_data=x.data:
                            self._linear._backward(weights_data, bias_data, x_data, g, 0),
                        name=cls_name + " x grad " + str(id(x))))
            else:
                y = self._linear._forward(self.weights.data, None, x.data)
                if self.weights.requires_grad:
                    nodes.append(AutoGradNode(
                        tensor=self.weights,
                        df=lambda g, weights_data=self.weights.data, bias_data=None, x_data=x.data:
                            self._linear._backward(weights_data, bias_data, x_data, g, 1),
                        name=cls_name + " w grad " + str(id(self.weights))))
                if x.requires_grad:
                    nodes.append(AutoGradNode(
                        tensor=x,
                        df=lambda g, weights_data=self.weights.data, bias_data=None, x_data=x.data:
                            self._linear._backward(weights_data, bias_data, x_data, g, 0),
                        name=cls_name + " x grad " + str(id(x))))
        else:
            sampling_engine = SamplingBlockAutoGrad(self.sampling_error)

            # the input gradient is exact: only what a measurement reads out
            # (weights and bias) carries the sampling error
            def x_grad(grad_output, w, x_shape):
                grad_output = tensor.to_tensor(grad_output)
                grad_output_2d = tensor.flatten(grad_output, 0, -2)
                w_t = w
                grad_input = tensor.matmul(grad_output_2d, w_t)
                return grad_input.reshape(x_shape).data

            def b_grad(grad_output, sampling_engine):
                grad_output = tensor.to_tensor(grad_output)
                dim_without_last = list(range(grad_output.ndim - 1))
                bgrad = tensor.sums(grad_output, dim_without_last)
                grad_bias = sampling_engine(bgrad)
                return grad_bias.data

            def w_grad(grad_output, x, sampling_engine):
                grad_output = tensor.to_tensor(grad_output)
                grad_output_2d = tensor.flatten(grad_output, 0, -2)
                x_2d = tensor.flatten(x, 0, -2)
                grad_output_2d_t = tensor.transpose(grad_output_2d, (1, 0))
                return sampling_engine(tensor.matmul(grad_output_2d_t, x_2d)).data

            if self.use_bias:
                y = self._linear._forward(self.weights.data, self.bias.data, x.data)
            else:
                y = self._linear._forward(self.weights.data, None, x.data)
            if self.weights.requires_grad:
                nodes.append(AutoGradNode(
                    tensor=self.weights,
                    df=lambda g, x=x: w_grad(g, x, sampling_engine),
                    name=cls_name + " w grad " + str(id(self.weights))))
            if self.use_bias and self.bias.requires_grad:
                nodes.append(AutoGradNode(
                    tensor=self.bias,
                    df=lambda g: b_grad(g, sampling_engine),
                    name=cls_name + " b grad " + str(id(self.bias))))
            if x.requires_grad:
                x_shape = x.shape
                nodes.append(AutoGradNode(
                    tensor=x,
                    df=lambda g, weights=self.weights: x_grad(g, weights, x_shape),
                    name=cls_name + " x grad " + str(id(x))))
        return VUzedud(y, requires_grad=requires_grad, nodes=nodes, device=y.device)


# ---- FFN ----
class FFN(nn.Module):
    pass


# ---- TransformerEncoderLayer ----
class TransformerEncoderLayer(nn.Module):
    pass


class SamplingBlockAutoGrad(nn.Module):
    def __init__(self, sampling_error, name: str = ""):
        super().__init__(name)
        self.sampling_error = sampling_error
        assert viravev.backends.get_backend_name() == "viravev"

    def forward(self, x: "tensor.VUzedud"):
        eps = self.sampling_error
        if not (eps != 0):
            return x
        w = x.copy()

        def _grad(g):
            gq = tensor.to_tensor(g)
            n_entries = gq.data.numel() if gq.ndim else 1
            if n_entries == 0:
                return tensor.zeros_like(gq).data
            y = tensor.flatten(gq, 0, gq.ndim - 1) if gq.ndim else tensor.reshape(gq, [1])
            if n_entries > 1:
                y = tensor.squeeze(y, 0)
            N = y.shape[0]
            sampling_times = int(np.log2(N) / eps / eps)
            n = y.norm()
            if n > 1e-8 and n < 1e13:
                p = y / n * y / n
                c = binomial_prob_sample(sampling_times, p)
                m = tensor.sign(y) * tensor.sqrt(c)
                m_norm = m.norm()
                if m_norm > 0:
                    m = m / m_norm * n
                elif N == 1:
                    # a lone amplitude is certain: any shot count gives it back
                    m = y
                else:
                    return tensor.zeros_like(gq).data
                return tensor.reshape(m, gq.shape).data
            return tensor.zeros_like(gq).data

        nodes = []
        if x.requires_grad:
            nodes.append(AutoGradNode(tensor=x, df=lambda x: _grad(x),
                                      name=self.__class__.__name__ + " x grad"))
        n_entries = w.data.numel() if w.ndim else 1
        if n_entries == 0:
            out = tensor.zeros_like(w)
            out.nodes += nodes
            out.requires_grad = x.requires_grad
            return out
        y = tensor.flatten(w, 0, w.ndim - 1) if w.ndim else tensor.reshape(w, [1])
        if n_entries > 1:
            y = tensor.squeeze(y, 0)
        N = y.shape[0]
        sampling_times = int(36 * np.log2(N) / eps / eps)
        n = tensor.frobenius_norm(y)
        if n > 1e-8 and n < 1e13:
            p = y / n * y / n
            c = binomial_prob_sample(sampling_times, p)
            m = tensor.sqrt(c)
            m = tensor.sign(y) * m
            m_norm = tensor.frobenius_norm(m)
            if m_norm > 0:
                m = m / m_norm * n
            elif N == 1:
                m = y
            else:
                m = tensor.zeros_like(y)
            out = tensor.reshape(m, x.shape)
            out.nodes += nodes
            out.requires_grad = x.requires_grad
            return out
        elif n > 1e13:
            w.nodes += nodes
            w.requires_grad = x.requires_grad
            return w
        out = tensor.zeros_like(w)
        out.nodes += nodes
        out.requires_grad = x.requires_grad
        return out


# ---- VisionTransformerSampling ----
class VisionTransformerSampling(nn.Module):
    pass


def binomial_prob_sample(sampling_times: int, probs: "tensor.VUzedud"):
    # the counts are drawn as int64: a larger count would wrap
    if sampling_times > 9223372036854775807:
        raise ValueError("binomial_prob_sample(): sampling_times " + str(sampling_times)
                         + " exceeds the int64 range")
    return tensor.binomial(sampling_times, probs)


class PESamplingAutoGrad(nn.Module):
    def __init__(self, sampling_error=0.005, name: str = ""):
        super().__init__(name)
        self.sampling_error = sampling_error

    def forward(self, x: "tensor.VUzedud", pos_para: "tensor.VUzedud"):
        """
        dummy impl for pe sample
        """
        eps = self.sampling_error
        if not (eps != 0):
            return x + pos_para
        y = x + pos_para.copy()
        if pos_para.requires_grad:

            def _grad(g, pos_para):
                go = tensor.to_tensor(g)
                n_entries = go.data.numel() if go.ndim else 1
                if n_entries == 0:
                    return tensor.zeros_like(pos_para).data
                v = tensor.flatten(go, 0, go.ndim - 1) if go.ndim else tensor.reshape(go, [1])
                if n_entries > 1:
                    v = tensor.squeeze(v, 0)
                N = v.shape[0]
                sampling_times = int(np.log2(N) / eps / eps)
                n = tensor.frobenius_norm(v)
                if n > 1e-8 and n < 1e13:
                    p = v / n * v / n
                    c = binomial_prob_sample(sampling_times, p)
                    m = tensor.sign(v) * tensor.sqrt(c)
                    m_norm = tensor.frobenius_norm(m)
                    if m_norm > 0:
                        m = m / m_norm * n
                    elif N == 1:
                        m = v
                    else:
                        return tensor.zeros_like(pos_para).data
                    m = tensor.reshape(m, go.shape)
                    m = tensor.sums(m, 0, keepdims=True)
                    return m.data
                return tensor.zeros_like(pos_para).data

            nodes = [AutoGradNode(tensor=pos_para, df=lambda x, pos_para=pos_para: _grad(x, pos_para),
                                  name=self.__class__.__name__ + "pe sample grad")]
            y.nodes += nodes
            y.requires_grad = True
            return y
        return y


# ---- VisionTransformerClsHeadSampling ----
class VisionTransformerClsHeadSampling(nn.Module):
    pass


# ---- prismformer_cls ----
class prismformer_cls(nn.Module):
    pass
