"""Checkpoint conversion against torch.load alone, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_weightport.py   # 2 cores
    .venv/bin/python bench/bench_weightport.py                  # all cores

Writes a base-size vision-transformer checkpoint (12 layers, width 768,
384 x 384 images in 16 x 16 patches, 1000 classes: about 86M float32 values)
with torch into a temporary folder, in torch's zip format and in its legacy
format, then times `get_para_from_torch_pretrain` on it (with and without a
new head) against `torch.load` of the same file with the same arguments.
Rounds are interleaved and the best time of each is kept. The conversion
copies no tensor, so the ratio should stay close to 1; the renaming's own
time, with the load served from memory, is printed as well.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os
    import tempfile
    import time
    from collections import OrderedDict

    from cli import run_main
    from timing import compare, options_and_torch

torch = None  # imported once the options are read (the conversion imports it as well)


def base_checkpoint(layers=12, e=768, hidden=3072, patch=16, img=384, classes=1000):
    g = torch.Generator().manual_seed(0)
    sd = OrderedDict()

    def put(name, *shape):
        sd[name] = torch.randn(*shape, generator=g)

    put("backbone.cls_token", 1, 1, e)
    put("backbone.pos_embed", 1, (img // patch) ** 2 + 1, e)
    put("backbone.patch_embed.projection.weight", e, 3, patch, patch)
    put("backbone.patch_embed.projection.bias", e)
    for i in range(layers):
        p = f"backbone.layers.{i}."
        put(p + "ln1.weight", e)
        put(p + "ln1.bias", e)
        put(p + "attn.qkv.weight", 3 * e, e)
        put(p + "attn.qkv.bias", 3 * e)
        put(p + "attn.proj.weight", e, e)
        put(p + "attn.proj.bias", e)
        put(p + "ln2.weight", e)
        put(p + "ln2.bias", e)
        put(p + "ffn.layers.0.0.weight", hidden, e)
        put(p + "ffn.layers.0.0.bias", hidden)
        put(p + "ffn.layers.1.weight", e, hidden)
        put(p + "ffn.layers.1.bias", e)
    put("backbone.ln1.weight", e)
    put("backbone.ln1.bias", e)
    put("head.layers.head.weight", classes, e)
    put("head.layers.head.bias", classes)
    return sd


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    global torch
    args, torch = options_and_torch(__doc__, rounds=15)
    from viravev.transformer.prismformer.weightport import get_para_from_torch_pretrain

    sd = base_checkpoint()
    n = sum(t.numel() for t in sd.values())
    print(f"checkpoint: {len(sd)} tensors, {n / 1e6:.1f}M float32 values; "
          f"{len(os.sched_getaffinity(0))} CPUs, torch {torch.__version__}")
    with tempfile.TemporaryDirectory() as d:
        paths = {}
        for fmt in ("zip", "legacy"):
            paths[fmt] = os.path.join(d, f"vit_{fmt}.pth")
            torch.save(sd, paths[fmt], _use_new_zipfile_serialization=(fmt == "zip"))
            print(f"{fmt} format: {os.path.getsize(paths[fmt]) / 2**20:.0f} MiB")

        def cases():
            for fmt, path in paths.items():
                def load(path=path):
                    return torch.load(path, map_location="cpu", weights_only=True)

                load()  # warm up: page cache, allocator
                yield f"{fmt}: convert", lambda path=path: get_para_from_torch_pretrain(path), load
                yield (f"{fmt}: convert, new head", lambda path=path: get_para_from_torch_pretrain(path, 10),
                       load)

        # one call a side a round: each reads the whole checkpoint
        best = compare(cases(), args.rounds, peer="torch.load", width=26, digits=1, timer=timed)
        for fmt, path in paths.items():
            # The conversion's own share, without the file: torch.load served
            # from memory (the module looks torch.load up at each call).
            base = best[f"{fmt}: convert"][1]
            loaded = torch.load(path, map_location="cpu", weights_only=True)
            real_load, torch.load = torch.load, lambda *a, **k: loaded
            try:
                own = min(timed(lambda: get_para_from_torch_pretrain(path)) for _ in range(50))
            finally:
                torch.load = real_load
            print(f"{fmt}: renaming alone (load served from memory): {own * 1e6:.0f} us "
                  f"= {own / base * 100:.2f}% of torch.load")


if __name__ == "__main__":
    run_main(main)
