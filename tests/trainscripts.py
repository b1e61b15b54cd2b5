"""The training scripts (``train/*.py``) as modules, for the tests that call into them."""

import importlib.util
import sys
from pathlib import Path
from types import ModuleType

TRAIN = Path(__file__).resolve().parent.parent / "train"


def training_module(name: str = "model") -> ModuleType:
    # By path, under a name of its own: train/ is scripts, not a package.
    spec = importlib.util.spec_from_file_location(f"train_{name}", TRAIN / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module
