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

    def forward(self, x: tensor.VUzedud):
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
        image_dtype = x.dtype
        if self.adaptive_padding:
            x = self.adaptive_padding(x)
        x = self.projection(x)
        # The projection promotes a wider image (float64 into a float32
        # model) and the mismatch would surface in a matrix product deep
        # inside the encoder; an image it brings to the model's dtype (an
        # integer or float16 one) is fine.
        want = self.projection.weights.dtype
        if x.dtype != want:
            raise TypeError("PatchEmbed: the image is " + str(image_dtype) + " but the model's parameters are "
                            + str(want) + "; convert the image to " + str(want))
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

    def __init__(self, dim: int, layer_scale_init_value: Union[float, tensor.VUzedud] = 1e-5):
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
    """Multi-head Attention Module.

    Self-attention over a token sequence. The query-key-value projection is an
    exact linear layer; the output projection is a sampled linear layer whose
    weight and bias gradients carry the error of a sampled state estimate at
    that layer's default sampling error.

    Args:
        embed_dims (int): The embedding dimension.
        num_heads (int): Parallel attention heads.
        input_dims (int, optional): The input dimension; the same as
            `embed_dims` when not given. Default: None.
        attn_drop (float): Dropout rate of the attention weights in training
            mode. Default: 0.0.
        proj_drop (float): Dropout rate after the output projection.
            Default: 0.0.
        dropout_layer (dict): The dropout config before adding the shortcut.
            Default: dict(type="Dropout", drop_prob=0.0).
        qkv_bias (bool): Whether the qkv projection has a bias. Default: True.
        qk_scale (float, optional): Scale of the query-key products; the
            attention's own head_dims ** -0.5 when None. Default: None.
        proj_bias (bool): Whether the output projection has a bias.
            Default: True.
        v_shortcut (bool): Add the value tensor to the output; only with a
            single head. Default: False.
        use_layer_scale (bool): Deprecated, use `layer_scale_init_value`.
            Default: False.
        layer_scale_init_value (float): Initial value of the layer scale; a
            value above 0 turns it on. Default: 0.0.
    """

    def __init__(self,
                 embed_dims,
                 num_heads,
                 input_dims=None,
                 attn_drop=0.0,
                 proj_drop=0.0,
                 dropout_layer={"type": "Dropout", "drop_prob": 0.0},
                 qkv_bias=True,
                 qk_scale=None,
                 proj_bias=True,
                 v_shortcut=False,
                 use_layer_scale=False,
                 layer_scale_init_value=0.0):
        super().__init__()
        self.input_dims = input_dims or embed_dims
        self.embed_dims = embed_dims
        self.num_heads = num_heads
        self.v_shortcut = v_shortcut
        self.head_dims = embed_dims // num_heads
        if qk_scale is not None:
            # a given scale replaces the attention's default head_dims ** -0.5
            self.scaled_dot_product_attention = partial(scaled_dot_product_attention, scale=qk_scale)
        else:
            self.scaled_dot_product_attention = scaled_dot_product_attention
        self.qkv = nn.Linear(self.input_dims, embed_dims * 3, use_bias=qkv_bias)
        self.attn_drop = attn_drop
        self.proj = LinearFunctionSamplingAutoGrad(embed_dims, embed_dims, use_bias=proj_bias)
        self.proj_drop = nn.Dropout(proj_drop)
        self.out_drop = build_dropout_layer(dropout_layer)
        if use_layer_scale:
            warnings.warn("The `use_layer_scale` in `MultiheadAttention` will be deprecated. "
                          "Please use `layer_scale_init_value` to control whether using layer scale or not.")
        if use_layer_scale or layer_scale_init_value > 0:
            layer_scale_init_value = layer_scale_init_value or 1e-5
            self.gamma1 = LayerScale(embed_dims, layer_scale_init_value=layer_scale_init_value)
        else:
            self.gamma1 = nn.Identity()

    def forward(self, x):
        B, N, _ = x.shape
        qkv = self.qkv(x).reshape((B, N, 3, self.num_heads, self.head_dims)).permute((2, 0, 3, 1, 4))
        q, k, v = qkv[0], qkv[1], qkv[2]
        attn_drop = self.attn_drop if self.train_mode else 0.0
        x = self.scaled_dot_product_attention(q, k, v, dropout_p=attn_drop)
        x = x.transpose(1, 2).reshape(B, N, self.embed_dims)
        x = self.proj(x)
        x = self.out_drop(self.gamma1(self.proj_drop(x)))
        if self.v_shortcut:
            x = v.squeeze(1) + x
        return x


# ---- MultiheadAttentionSampling ----
class MultiheadAttentionSampling(nn.Module):
    """Multi-head Attention Module.

    Self-attention over a token sequence whose query-key-value and output
    projections are both sampled linear layers: their weight and bias
    gradients carry the error of a sampled state estimate at
    `sampling_error`, and are exact when it is 0.

    Args:
        embed_dims (int): The embedding dimension.
        num_heads (int): Parallel attention heads.
        input_dims (int, optional): The input dimension; the same as
            `embed_dims` when not given. Default: None.
        attn_drop (float): Dropout rate of the attention weights in training
            mode. Default: 0.0.
        proj_drop (float): Dropout rate after the output projection.
            Default: 0.0.
        sampling_error (float): Sampling error of both projections' gradients.
            Default: 0.0.
        dropout_layer (dict): The dropout config before adding the shortcut.
            Default: dict(type="Dropout", drop_prob=0.0).
        qkv_bias (bool): Whether the qkv projection has a bias. Default: True.
        qk_scale (float, optional): Scale of the query-key products; the
            attention's own head_dims ** -0.5 when None. Default: None.
        proj_bias (bool): Whether the output projection has a bias.
            Default: True.
        v_shortcut (bool): Add the value tensor to the output; only with a
            single head. Default: False.
        use_layer_scale (bool): Deprecated, use `layer_scale_init_value`.
            Default: False.
        layer_scale_init_value (float): Initial value of the layer scale; a
            value above 0 turns it on. Default: 0.0.
        init_cfg (dict, optional): Not used. Default: None.
    """

    def __init__(self,
                 embed_dims,
                 num_heads,
                 input_dims=None,
                 attn_drop=0.0,
                 proj_drop=0.0,
                 sampling_error=0.0,
                 dropout_layer={"type": "Dropout", "drop_prob": 0.0},
                 qkv_bias=True,
                 qk_scale=None,
                 proj_bias=True,
                 v_shortcut=False,
                 use_layer_scale=False,
                 layer_scale_init_value=0.0,
                 init_cfg=None):
        _checked_sampling_error(sampling_error)
        super().__init__()
        self.input_dims = input_dims or embed_dims
        self.embed_dims = embed_dims
        self.num_heads = num_heads
        self.v_shortcut = v_shortcut
        self.head_dims = embed_dims // num_heads
        if qk_scale is not None:
            # a given scale replaces the attention's default head_dims ** -0.5
            self.scaled_dot_product_attention = partial(scaled_dot_product_attention, scale=qk_scale)
        else:
            self.scaled_dot_product_attention = scaled_dot_product_attention
        self.qkv = LinearFunctionSamplingAutoGrad(self.input_dims, embed_dims * 3, use_bias=qkv_bias,
                                                  sampling_error=sampling_error)
        self.attn_drop = attn_drop
        self.proj = LinearFunctionSamplingAutoGrad(embed_dims, embed_dims, use_bias=proj_bias,
                                                   sampling_error=sampling_error)
        self.proj_drop = nn.Dropout(proj_drop)
        self.out_drop = build_dropout_layer(dropout_layer)
        if use_layer_scale:
            warnings.warn("The `use_layer_scale` in `MultiheadAttention` will be deprecated. "
                          "Please use `layer_scale_init_value` to control whether using layer scale or not.")
        if use_layer_scale or layer_scale_init_value > 0:
            layer_scale_init_value = layer_scale_init_value or 1e-5
            self.gamma1 = LayerScale(embed_dims, layer_scale_init_value=layer_scale_init_value)
        else:
            self.gamma1 = nn.Identity()

    # the same attention; only the projections differ
    forward = MultiheadAttention.forward


class LinearFunctionSamplingAutoGrad(nn.Module):
    def __init__(self, input_channels: int, output_channels: int,
                 weight_initializer: Union[Callable, None] = None,
                 bias_initializer: Union[Callable, None] = None,
                 use_bias: bool = True, sampling_error=0.005, dtype=None, name: str = ""):
        _checked_sampling_error(sampling_error)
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

    def forward(self, x) -> VUzedud:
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

            # the exact weight and bias gradients come from the core's own
            # linear backward (one call, no graph); only they are sampled
            layer = self

            def _exact(grad_output, x, which):
                return layer._linear._backward(layer.weights.data, layer.bias.data if layer.use_bias else None,
                                               x.data, tensor.to_tensor(grad_output).data, which)

            def b_grad(grad_output, sampling_engine):
                return sampling_engine(tensor.to_tensor(_exact(grad_output, x, 2))).data

            def w_grad(grad_output, x, sampling_engine):
                return sampling_engine(tensor.to_tensor(_exact(grad_output, x, 1))).data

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
    """Implements feed-forward networks (FFNs) with identity connection.

    A stack of fully connected layers: `num_fcs` - 1 hidden blocks (linear,
    activation, dropout), all sharing one activation object, then the output
    linear layer and a dropout. The output dropout acts on the branch only,
    never on the identity.

    Args:
        embed_dims (int): The feature dimension; the same as in the
            attention. Default: 256.
        feedforward_channels (int): The hidden dimension. Default: 1024.
        num_fcs (int): The number of fully connected layers, at least 2.
            Default: 2.
        act_cfg (dict): The activation config of the hidden blocks; none when
            false. Default: dict(type="ReLU").
        ffn_drop (float): Probability of every dropout inside the stack.
            Default: 0.0.
        dropout_layer (dict, optional): The dropout config of the block's
            output branch; an identity when not given. Default: None.
        add_identity (bool): Whether to add the identity connection.
            Default: True.
        layer_scale_init_value (float): Initial value of the layer scale; a
            value above 0 turns it on. Default: 0.0.
    """

    def __init__(self,
                 embed_dims=256,
                 feedforward_channels=1024,
                 num_fcs=2,
                 act_cfg={"type": "ReLU"},
                 ffn_drop=0.0,
                 dropout_layer=None,
                 add_identity=True,
                 layer_scale_init_value=0.0):
        super().__init__()
        assert num_fcs >= 2, "num_fcs should be no less than 2. got " + str(num_fcs) + "."
        self.embed_dims = embed_dims
        self.feedforward_channels = feedforward_channels
        self.num_fcs = num_fcs
        if act_cfg:
            self.act_layer = build_act_layer(act_cfg)
        else:
            self.act_layer = nn.Identity()

        layers = []
        in_channels = embed_dims
        for _ in range(num_fcs - 1):
            layers.append(nn.Sequential(nn.Linear(in_channels, feedforward_channels), self.act_layer,
                                        nn.Dropout(ffn_drop)))
            in_channels = feedforward_channels
        layers.append(nn.Linear(feedforward_channels, embed_dims))
        layers.append(nn.Dropout(ffn_drop))
        self.layers = nn.Sequential(*layers)
        if dropout_layer:
            self.dropout_layer = build_dropout_layer(dropout_layer)
        else:
            self.dropout_layer = nn.Identity()
        self.add_identity = add_identity
        if layer_scale_init_value > 0:
            self.gamma2 = LayerScale(embed_dims, layer_scale_init_value=layer_scale_init_value)
        else:
            self.gamma2 = nn.Identity()

    def forward(self, x, identity=None):
        """Forward function for `FFN`.

        The function adds `x` to the output branch when `identity` is None,
        and `identity` otherwise.
        """
        out = self.layers(x)
        out = self.gamma2(out)
        if not self.add_identity:
            return self.dropout_layer(out)
        if identity is None:
            identity = x
        return identity + self.dropout_layer(out)


# ---- TransformerEncoderLayer ----
class TransformerEncoderLayer(nn.Module):
    """Implements one encoder layer in Vision Transformer.

    Normalisation, sampled multi-head attention whose output is added to its
    own sampled estimate, a second normalisation and the feed-forward block,
    whose identity connection is the second normalisation's output.

    Args:
        embed_dims (int): The feature dimension.
        num_heads (int): Parallel attention heads.
        feedforward_channels (int): The hidden dimension of the FFN.
        layer_scale_init_value (float): Initial value of the layer scales of
            the attention and the FFN; a value above 0 turns them on.
            Default: 0.0.
        drop_rate (float): Probability of the dropouts after the attention
            projection and inside the FFN. Default: 0.0.
        attn_drop_rate (float): Dropout rate of the attention weights.
            Default: 0.0.
        drop_path_rate (float): Drop-path probability ending the attention and
            the FFN. Default: 0.0.
        sampling_error (float): Sampling error of the sampling block and of the
            attention's projections; 0 turns sampling off. Default: 0.0.
        num_fcs (int): The number of fully connected layers of the FFN.
            Default: 2.
        qkv_bias (bool): Whether the qkv projection has a bias. Default: True.
        ffn_type (str): Kind of FFN; only "origin". Default: "origin".
        act_cfg (dict): The activation config of the FFN.
            Default: dict(type="GELU").
        norm_cfg (dict): The config of both normalisations.
            Default: dict(type="LN").
        init_cfg (dict, optional): Not used. Default: None.
    """

    def __init__(self,
                 embed_dims,
                 num_heads,
                 feedforward_channels,
                 layer_scale_init_value=0.0,
                 drop_rate=0.0,
                 attn_drop_rate=0.0,
                 drop_path_rate=0.0,
                 sampling_error=0.0,
                 num_fcs=2,
                 qkv_bias=True,
                 ffn_type="origin",
                 act_cfg={"type": "GELU"},
                 norm_cfg={"type": "LN"},
                 init_cfg=None):
        _checked_sampling_error(sampling_error)
        super().__init__()
        self.embed_dims = embed_dims
        self.ln1 = build_norm_layer(norm_cfg, self.embed_dims)
        self.sampling = SamplingBlockAutoGrad(sampling_error)
        attn_cfg = dict(embed_dims=embed_dims,
                        num_heads=num_heads,
                        attn_drop=attn_drop_rate,
                        proj_drop=drop_rate,
                        dropout_layer={"type": "DropPath", "drop_prob": drop_path_rate},
                        qkv_bias=qkv_bias,
                        layer_scale_init_value=layer_scale_init_value)
        if sampling_error != 0:
            attn_cfg["sampling_error"] = sampling_error
        self.attn = MultiheadAttentionSampling(**attn_cfg)
        self.ln2 = build_norm_layer(norm_cfg, self.embed_dims)
        if ffn_type == "origin":
            self.ffn = FFN(embed_dims=embed_dims,
                           feedforward_channels=feedforward_channels,
                           num_fcs=num_fcs,
                           ffn_drop=drop_rate,
                           dropout_layer={"type": "DropPath", "drop_prob": drop_path_rate},
                           act_cfg=act_cfg,
                           layer_scale_init_value=layer_scale_init_value)
        else:
            raise NotImplementedError

    def forward(self, x: tensor.VUzedud):
        # no residual from the layer input: it reaches the output only
        # through ln1 and the attention
        a = self.ln1(x)
        a = self.attn(a)
        a = a + self.sampling(a)
        b = self.ln2(a)
        return self.ffn(b, identity=b)


class SamplingBlockAutoGrad(nn.Module):
    def __init__(self, sampling_error, name: str = ""):
        _checked_sampling_error(sampling_error)
        super().__init__(name)
        self.sampling_error = sampling_error
        assert viravev.backends.get_backend_name() == "viravev"

    def forward(self, x: tensor.VUzedud):
        eps = self.sampling_error
        if not (eps != 0):
            return x
        w = x.copy()

        def _grad(g):
            return _sampled_estimate(tensor.to_tensor(g), eps, 1).data

        nodes = []
        if x.requires_grad:
            nodes.append(AutoGradNode(tensor=x, df=lambda x: _grad(x),
                                      name=self.__class__.__name__ + " x grad"))
        # past the window's top the forward value passes unsampled
        out = _sampled_estimate(w, eps, 36, keep_large=True)
        out.nodes += nodes
        out.requires_grad = x.requires_grad
        return out


# ---- VisionTransformerSampling ----
class VisionTransformerSampling(nn.Module):
    """Vision Transformer use quantum state estimation Sampling

    Patch tokens with a class token in front, a position embedding whose
    gradient is a sampled state estimate, and a stack of encoder layers whose
    attention and residual paths are sampled.

    Args:
        arch (str): Key of `arch_zoo`: "s", "small", "b" or "base".
            Default: "base".
        img_size (int | tuple): The expected input image size. Default: 224.
        patch_size (int | tuple): The patch size. Default: 16.
        in_channels (int): The number of input channels. Default: 3.
        out_indices (Sequence | int): Output from which layers; negative
            entries count from the end. Default: -1.
        drop_rate (float): Probability of the dropouts. Default: 0.0.
        drop_path_rate (float): Drop-path probability of the last layer; the
            earlier layers ramp up linearly from 0. Default: 0.0.
        sampling_error (float): Sampling error of the position-embedding
            gradient and of every encoder layer; 0 turns sampling off.
            Default: 0.0.
        qkv_bias (bool): Whether the qkv projections have a bias.
            Default: True.
        norm_cfg (dict): Config of the normalisation layers.
            Default: dict(type="LN", eps=1e-6).
        final_norm (bool): Whether to normalise the last layer's output; must
            be true. Default: True.
        out_type (str): The type of output features; only "cls_token".
            Default: "cls_token".
        with_cls_token (bool): Whether a class token is put in front of the
            patch tokens. Default: True.
        frozen_stages (int): Stored only. Default: -1.
        interpolate_mode (str): Mode handed to `resize_pos_embed`.
            Default: "bicubic".
        layer_scale_init_value (float): Initial value of the layer scales.
            Default: 0.0.
        patch_cfg (dict): Keyword overrides of the patch embedding.
            Default: an empty dict.
        layer_cfgs (Sequence | dict): Keyword overrides of the encoder layers,
            one mapping for all or one per layer. Default: an empty dict.
        pre_norm (bool): Whether to normalise the tokens before the encoder
            layers; also drops the patch projection's bias. Default: False.
        name (str): The module name. Default: "".
    """
    num_extra_tokens = 1

    def __init__(self,
                 arch="base",
                 img_size=224,
                 patch_size=16,
                 in_channels=3,
                 out_indices=-1,
                 drop_rate=0.0,
                 drop_path_rate=0.0,
                 sampling_error=0.0,
                 qkv_bias=True,
                 norm_cfg={"type": "LN", "eps": 1e-6},
                 final_norm=True,
                 out_type="cls_token",
                 with_cls_token=True,
                 frozen_stages=-1,
                 interpolate_mode="bicubic",
                 layer_scale_init_value=0.0,
                 patch_cfg={},
                 layer_cfgs={},
                 pre_norm=False,
                 name: str = ""):
        _checked_sampling_error(sampling_error)
        super().__init__(name)
        self.arch_settings = arch_zoo[arch]
        self.embed_dims = self.arch_settings["embed_dims"]
        self.num_layers = self.arch_settings["num_layers"]
        self.img_size = to_2tuple(img_size)
        self.sampling_error = sampling_error

        _patch_cfg = {
            "in_channels": in_channels,
            "input_size": img_size,
            "embed_dims": self.embed_dims,
            "conv_type": "Conv2d",
            "kernel_size": patch_size,
            "stride": patch_size,
            "bias": not pre_norm,
        }
        _patch_cfg.update(patch_cfg)
        self.patch_embed = PatchEmbed(**_patch_cfg)
        self.patch_resolution = self.patch_embed.init_out_size
        num_patches = self.patch_resolution[0] * self.patch_resolution[1]

        self.interpolate_mode = interpolate_mode
        self.out_type = out_type
        self.with_cls_token = with_cls_token
        if with_cls_token:
            self.cls_token = nn.Parameter((1, 1, self.embed_dims), _zeros)
        elif out_type != "cls_token":
            self.cls_token = None
            self.num_extra_tokens = 0
        else:
            raise ValueError('with_cls_token must be True when `out_type="cls_token"`.')

        self.pos_embed = nn.Parameter((1, num_patches + self.num_extra_tokens, self.embed_dims), _zeros)
        self.PESampling = PESamplingAutoGrad(self.sampling_error)
        self.drop_after_pos = nn.Dropout(drop_rate)

        if isinstance(out_indices, int):
            out_indices = [out_indices]
        assert isinstance(out_indices, Sequence), \
            '"out_indices" must by a sequence or int, get ' + str(type(out_indices)) + " instead."
        for i, index in enumerate(out_indices):
            if index < 0:
                # rewritten inside the caller's own sequence
                out_indices[i] = self.num_layers + index
            assert 0 <= out_indices[i] <= self.num_layers, "Invalid out_indices " + str(index)
        self.out_indices = out_indices

        dpr = np.linspace(0, drop_path_rate, self.num_layers)

        self.layers = nn.ModuleList()
        if isinstance(layer_cfgs, dict):
            layer_cfgs = [layer_cfgs] * self.num_layers
        for i in range(self.num_layers):
            _layer_cfg = {
                "embed_dims": self.embed_dims,
                "num_heads": self.arch_settings["num_heads"],
                "feedforward_channels": self.arch_settings["feedforward_channels"],
                "layer_scale_init_value": layer_scale_init_value,
                "drop_rate": drop_rate,
                "drop_path_rate": dpr[i],
                "sampling_error": sampling_error,
                "qkv_bias": qkv_bias,
                "norm_cfg": norm_cfg,
            }
            _layer_cfg.update(layer_cfgs[i])
            self.layers.append(TransformerEncoderLayer(**_layer_cfg))

        self.frozen_stages = frozen_stages
        if pre_norm:
            self.pre_norm = build_norm_layer(norm_cfg, self.embed_dims)
        else:
            self.pre_norm = nn.Identity()

        self.final_norm = final_norm
        if final_norm:
            self.ln1 = build_norm_layer(norm_cfg, self.embed_dims)
        else:
            raise NotImplementedError

    def _format_output(self, x, hw):
        if self.out_type == "cls_token":
            return x[:, 0]
        raise NotImplementedError

    def forward(self, x, *args, **kwargs):
        # a list has no shape: say what the argument must be before reading it
        tensor._expect_tensor(x, "VisionTransformerSampling", "x")
        B = x.shape[0]
        x, patch_resolution = self.patch_embed(x)

        if self.cls_token is not None:
            cls_token = tensor.tile(self.cls_token, [B, 1, 1])
            x = tensor.cat((cls_token, x), axis=1)

        pos = resize_pos_embed(self.pos_embed, self.patch_resolution, patch_resolution,
                               mode=self.interpolate_mode, num_extra_tokens=self.num_extra_tokens)
        # PESampling returns x + pos: the tokens enter twice
        x = x + self.PESampling(x, pos)
        x = self.drop_after_pos(x)
        x = self.pre_norm(x)

        outs = []
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i == len(self.layers) - 1 and self.final_norm:
                x = self.ln1(x)
            if i in self.out_indices:
                outs.append(self._format_output(x, patch_resolution))
        return tuple(outs)


def binomial_prob_sample(sampling_times: int, probs: tensor.VUzedud):
    # the counts are drawn as int64: a larger count would wrap
    if sampling_times > 9223372036854775807:
        raise ValueError("binomial_prob_sample(): sampling_times " + str(sampling_times)
                         + " exceeds the int64 range")
    return tensor.binomial(sampling_times, probs)


def _checked_sampling_error(eps):
    """`eps` itself, or a ValueError naming `sampling_error` for a number that
    is no error: an infinite one would draw no shot and a NaN one would make
    the shot count meaningless (all-zero or NaN estimates that nothing
    reports). A negative error is an error like its absolute value: the shot
    count divides by it twice. What is not a number is left to the
    estimator's own TypeError."""
    if isinstance(eps, (str, bytes)):
        return eps
    try:
        value = float(eps)
    except (TypeError, ValueError):
        return eps
    if not math.isfinite(value):
        raise ValueError("sampling_error must be a finite number, got " + repr(value))
    return eps


def _sampled_estimate(t, eps, F, keep_large=False):
    """The estimate of `t`, read as the amplitudes of an unnormalised state,
    from int(F * log2(N) / eps / eps) shots over its N entries: a `VUzedud`
    of t's shape and dtype.

    The norm n of `t` decides:
      1e-8 < n < 1e13     the sampled estimate, rescaled to n;
      n > 1e13            `t` itself when `keep_large`, else zeros;
      otherwise           zeros (n <= 1e-8, n == 1e13, an empty `t`).
    A NaN entry makes every entry of the estimate NaN, and an infinite entry
    does too unless `keep_large` passes `t` through: a broken value must
    stay visible instead of turning into a healthy-looking zero.
    With no shot drawn a single entry is its own estimate (any shot gives it
    back) and anything else is zeros."""
    _checked_sampling_error(eps)
    N = 1
    for s in t.shape:
        N *= s
    if N == 0:
        return tensor.zeros_like(t)
    # the count is checked before it is truncated: int() of an infinite
    # count fails with an unrelated message, and a finite one past int64
    # would wrap in the draw
    try:
        exact_count = F * np.log2(N) / eps / eps
    except TypeError:
        raise TypeError("sampling_error must be a number, got " + type(eps).__name__) from None
    if not exact_count < 2.0 ** 63:
        raise ValueError("sampling_error " + repr(eps) + " needs " + format(float(exact_count), ".4g")
                         + " shots for " + str(N) + " entries, past the int64 range of the counts "
                         "(2**63 - 1); use a larger sampling_error")
    sampling_times = int(exact_count)
    # The estimate is never differentiated through (its callers attach their
    # own nodes), so it works on the core tensors directly: no graph is
    # recorded and each step is one call into the core.
    y = t.data.reshape([N])
    n = y.l2_norm()
    nf = float(np.asarray(n))
    if nf != nf:
        return tensor.zeros_like(t) + float("nan")
    if nf > 1e-8 and nf < 1e13:
        # p = (y / n)^2, squared in place: the quotient is a fresh tensor
        p = y.div(n)
        p.mul_(p)
        c = binomial_prob_sample(sampling_times, tensor.to_tensor(p))
        c = c.data if isinstance(c, VUzedud) else tensor.to_tensor(c).data
        # |sign(y) sqrt(c)|^2 is the sum of the counts (a count is 0 where
        # y is), so the estimate's norm needs no second pass over it
        total = float(np.asarray(c.sum()))
        if total > 0:
            m = c.sqrt()
            m.mul_(nf / math.sqrt(total))
            m.mul_(y.sign())
            return tensor.to_tensor(m.reshape(t.shape))
        if N == 1:
            return tensor.to_tensor(y.clone().reshape(t.shape))
        return tensor.zeros_like(t)
    if nf > 1e13:
        if keep_large:
            return t
        if nf == float("inf") and np.isinf(np.asarray(y)).any():
            return tensor.zeros_like(t) + float("nan")
    return tensor.zeros_like(t)


class PESamplingAutoGrad(nn.Module):
    def __init__(self, sampling_error=0.005, name: str = ""):
        _checked_sampling_error(sampling_error)
        super().__init__(name)
        self.sampling_error = sampling_error

    def forward(self, x: tensor.VUzedud, pos_para: tensor.VUzedud):
        """
        dummy impl for pe sample
        """
        eps = self.sampling_error
        if not (eps != 0):
            return x + pos_para
        y = x + pos_para.copy()
        if pos_para.requires_grad:

            def _grad(g, pos_para):
                # the estimate of the whole batch's gradient, summed over the batch
                m = _sampled_estimate(tensor.to_tensor(g), eps, 1)
                return tensor.sums(m, 0, keepdims=True).data

            nodes = [AutoGradNode(tensor=pos_para, df=lambda x, pos_para=pos_para: _grad(x, pos_para),
                                  name=self.__class__.__name__ + "pe sample grad")]
            y.nodes += nodes
            y.requires_grad = True
            return y
        return y


# ---- VisionTransformerClsHeadSampling ----
class VisionTransformerClsHeadSampling(nn.Module):
    def __init__(self,
                 num_classes: int,
                 in_channels: int,
                 sampling_error: float,
                 hidden_dim: Optional[int] = None,
                 act_cfg: dict = {"type": "Tanh"},
                 init_cfg: dict = {"type": "Constant", "layer": "Linear", "val": 0},
                 **kwargs):
        _checked_sampling_error(sampling_error)
        super().__init__()
        self.in_channels = in_channels
        self.num_classes = num_classes
        self.hidden_dim = hidden_dim
        self.act_cfg = act_cfg
        self.sampling = SamplingBlockAutoGrad(sampling_error)
        if self.num_classes <= 0:
            raise ValueError("num_classes=" + str(num_classes) + " must be a positive integer")
        self._init_layers()

    def _init_layers(self):
        '"Init hidden layer if exists.'
        if self.hidden_dim is None:
            layers = [("head", nn.Linear(self.in_channels, self.num_classes))]
        else:
            raise NotImplementedError
        self.layers = nn.Sequential(OrderedDict(layers))

    def pre_logits(self, feats: Tuple[List[tensor.VUzedud]]) -> tensor.VUzedud:
        """The process before the final classification head.

        The input `feats` is a tuple of lists of tensors, one entry per stage
        of the backbone. The feature of the last stage is taken and, when a
        hidden layer exists, sent through it.
        """
        # the annotation makes Cython type the items as lists; they may be tensors
        feat = (<object>feats)[-1]
        if isinstance(feat, list):
            cls_token = feat[-1]
        else:
            cls_token = feat
        if self.hidden_dim is None:
            return cls_token
        return self.layers.act(self.layers.pre_logits(cls_token))

    def forward(self, feats: Tuple[List[tensor.VUzedud]]) -> tensor.VUzedud:
        """The forward process."""
        pre_logits = self.pre_logits(feats)
        cls_score = self.layers.head(pre_logits)
        return self.sampling(cls_score)


# ---- prismformer_cls ----
class prismformer_cls(nn.Module):
    """end to end quantum vision transformer with classification task impl.

    :param img_size: image size.
    :param sampling_error: quantum state estimation sampling error.
    :param num_classes: number of classes for classification task.
    :param drop_rate: drop_rate for all dropout layer.
    :param loss_func: loss function.
    """

    def __init__(self, img_size, sampling_error, num_classes, in_channels, drop_rate, loss_func):
        _checked_sampling_error(sampling_error)
        super().__init__()
        self.backbone = VisionTransformerSampling(img_size=img_size, drop_rate=drop_rate,
                                                  sampling_error=sampling_error)
        self.head = VisionTransformerClsHeadSampling(num_classes=num_classes, in_channels=in_channels,
                                                     sampling_error=sampling_error)
        self.loss_func = loss_func

    def predict(self, x):
        tensor._expect_tensor(x, "predict", "x")
        feats = self.backbone(x)
        return self.head.forward(feats)

    def forward(self, x, gt_label):
        """input ground true label and input to calculate loss.

        :param x: input.
        :param gt_label: ground true label.
        :return:
            loss VUzedud.
        """
        tensor._expect_tensor(x, "forward", "x")
        if not hasattr(gt_label, "shape"):
            # a numpy array of labels works; a list would fail inside the
            # batch-size assertion with "'list' object has no attribute 'shape'"
            tp = type(gt_label)
            kind = tp.__qualname__ if tp.__module__ == "builtins" else tp.__module__ + "." + tp.__qualname__
            raise TypeError("forward: the argument 'gt_label' must be a VUzedud or a numpy array, got " + kind)
        feats = self.backbone(x)
        for f in feats:
            assert f.shape[0] == gt_label.shape[0]
        pred = self.head.forward(feats)
        return self.loss_func(gt_label, pred)

    def loss(self, pred, label):
        return self.loss_func(label, pred)
