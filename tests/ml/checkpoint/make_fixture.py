"""Writes small.ckpt, the checkpoint reader's fixture, with torch.save, and
small.json, the values the reader must give for it (each tensor made
contiguous in float64, then listed flat). Needs python3-torch; the outputs
are committed, so the tests do not.

Usage: python3 make_fixture.py <output folder>
"""
import collections
import json
import pathlib
import sys

import torch

out = pathlib.Path(sys.argv[1])
g = torch.Generator().manual_seed(7)
base = torch.randn(6, 5, generator=g)
state = collections.OrderedDict()
state["plain"] = base.clone()
state["half"] = torch.randn(3, 4, generator=g).half()
state["bfloat"] = torch.randn(2, 3, 2, generator=g).bfloat16()
state["double"] = torch.randn(7, generator=g).double()
state["transposed"] = base.t()          # strides (1, 5) over the same storage kind
state["row_view"] = base[2]             # storage offset 10 into a shared storage
state["scalar"] = torch.tensor(3.25)
state["param"] = torch.nn.Parameter(torch.arange(4, dtype=torch.float32))
state["empty"] = torch.zeros(0, 3)
torch.save(state, out / "small.ckpt")
expect = {k: {"shape": list(v.shape), "values": v.detach().double().contiguous().flatten().tolist()}
          for k, v in state.items()}
(out / "small.json").write_text(json.dumps(expect, indent=1) + "\n")
