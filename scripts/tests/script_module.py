"""The checks are scripts without a .py name: a test loads one's code as a module of its own."""
import pathlib
import types

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent


def load(name):
    """The module made of scripts/`name`'s code."""
    script = SCRIPTS / name
    module = types.ModuleType(name.replace("-", "_"))
    module.__file__ = str(script)
    exec(compile(script.read_text(), str(script), "exec"), module.__dict__)
    return module
