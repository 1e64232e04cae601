"""The module object: its attributes, the function object and the execution step."""

import ctypes
import importlib.util
import inspect
import sys
import types

import pytest

import tarvel
from support.processes import run_python

DOC_BODY_START = "# Reads in the vantros file.\n"


def fresh_module(name="tarvel"):
    """A module object created from the import spec, not yet executed."""
    spec = importlib.util.find_spec("tarvel")
    spec = importlib.util.spec_from_file_location(name, spec.origin)
    module = importlib.util.module_from_spec(spec)
    return spec, module


def test_module_attributes():
    assert tarvel.__doc__ == ""
    assert tarvel.__all__ == ["zorn_read_vantros"]
    assert type(tarvel.__all__) is list
    assert isinstance(tarvel.zorn_read_vantros, types.BuiltinFunctionType)
    assert not hasattr(tarvel, "ReaderAbort")


def test_function_object():
    f = tarvel.zorn_read_vantros
    assert f.__name__ == f.__qualname__ == "zorn_read_vantros"
    assert f.__module__ == "tarvel"
    assert f.__self__ is None
    assert f.__text_signature__ == "(file_path, n_digits)"
    params = inspect.signature(f).parameters
    assert list(params) == ["file_path", "n_digits"]
    assert all(p.default is inspect.Parameter.empty for p in params.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


def test_docstring():
    doc = tarvel.zorn_read_vantros.__doc__
    assert doc.startswith(DOC_BODY_START)
    lines = doc.split("\n")
    assert lines[-1] == "" and lines[-2] != ""  # ends with exactly one line feed
    body = lines[:-1]
    assert len(body) == 24  # lines 4 to 27 of the full docstring
    assert body[1:8] == ["", "1. First opens the", "1. Gets the number of parameters",
                         "1. Gets the parameter names", "1. Loops over the rest of the file", "",
                         "## VANTROS plot file shape"]
    assert body[10] == "1. 6 digits of percision, n_digits=12"
    assert body[15].startswith("file_path: ") and body[17].startswith("n_digits: ")
    assert body[22].startswith("all_data: ")
    assert body[23] == "    the data stored in a vector of columns/vectors."


def exec_definition(module):
    """Runs the module's execution step again. The import system runs it only
    once per module object, so this goes through PyModule_ExecDef directly."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    assert api.PyModule_ExecDef(module, api.PyModule_GetDef(module)) == 0


def test_exec_step_twice_appends_and_rebinds():
    spec, module = fresh_module()
    spec.loader.exec_module(module)
    first = module.zorn_read_vantros
    all_list = module.__all__
    exec_definition(module)
    assert module.__all__ is all_list
    assert module.__all__ == ["zorn_read_vantros", "zorn_read_vantros"]
    assert module.zorn_read_vantros is not first
    assert module.zorn_read_vantros.__module__ == "tarvel"


def test_exec_step_with_tuple_all():
    spec, module = fresh_module()
    module.__all__ = ("other",)
    with pytest.raises(TypeError) as caught:
        spec.loader.exec_module(module)
    assert str(caught.value) == "'tuple' object is not an instance of 'list'"
    assert type(caught.value) is TypeError
    assert not hasattr(module, "zorn_read_vantros")


class NameList(list):
    pass


@pytest.mark.parametrize("make_all", [lambda: ["a", "b"], lambda: NameList(["x"]), lambda: NameList()])
def test_exec_step_keeps_a_given_list(make_all):
    spec, module = fresh_module()
    given = make_all()
    before = list(given)
    module.__all__ = given
    spec.loader.exec_module(module)
    assert module.__all__ is given
    assert list(given) == before + ["zorn_read_vantros"]
    assert callable(module.zorn_read_vantros)


def test_function_module_is_the_import_name():
    spec, module = fresh_module("some.package.tarvel")
    spec.loader.exec_module(module)
    assert module.zorn_read_vantros.__module__ == "some.package.tarvel"


def test_failing_attribute_lookup_passes_on():
    # A module subclass (installed through __class__, so the module keeps its
    # definition) whose __all__ lookup fails with an error other than AttributeError.
    class Odd(types.ModuleType):
        def __getattribute__(self, name):
            if name == "__all__":
                raise KeyError("no all here")
            return super().__getattribute__(name)

    spec, odd = fresh_module()
    odd.__class__ = Odd
    with pytest.raises(KeyError, match="no all here"):
        spec.loader.exec_module(odd)
    assert "zorn_read_vantros" not in vars(odd)


def test_attribute_error_subclass_counts_as_missing():
    class Lookup(AttributeError):
        pass

    class Odd(types.ModuleType):
        def __getattribute__(self, name):
            if name == "__all__" and "__all__" not in vars(self):
                raise Lookup(name)
            return super().__getattribute__(name)

    spec, odd = fresh_module()
    odd.__class__ = Odd
    spec.loader.exec_module(odd)
    assert odd.__all__ == ["zorn_read_vantros"]
    assert callable(odd.zorn_read_vantros)


def test_reimport_gives_a_new_module():
    original = sys.modules.pop("tarvel")
    try:
        again = importlib.import_module("tarvel")
        assert again is not original
        assert again.zorn_read_vantros is not original.zorn_read_vantros
        assert original.__all__ == ["zorn_read_vantros"]
    finally:
        sys.modules["tarvel"] = original


SUBINTERPRETER_CODE = """
import tarvel
assert tarvel.__all__ == ["zorn_read_vantros"], tarvel.__all__
try:
    tarvel.zorn_read_vantros("/nonexistent/x", 12)
except BaseException as e:
    assert type(e).__name__ == "ReaderAbort" and str(e).startswith("Plot file not found!: ")
"""

# From 3.12 an own-lock sub-interpreter refuses the module, which does not
# declare that it can run beside another interpreter lock.
OWN_LOCK_CODE = """
import sys
for attempt in range(2):
    try:
        import tarvel
    except ImportError as e:
        assert str(e) == "module tarvel does not support loading in subinterpreters", str(e)
    else:
        raise AssertionError("tarvel imported in an own-lock sub-interpreter")
    assert "tarvel" not in sys.modules
"""

# Sub-interpreters through the interpreter's private module, which changed:
# _xxsubinterpreters up to 3.12 (where create() makes an own-lock interpreter
# unless isolated=False), _interpreters from 3.13 (named configurations, and
# run_string returns the failure instead of raising it).
SUBINTERPRETERS = """
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters

    def create(own_lock):
        return interpreters.create("isolated" if own_lock else "legacy")

    def run(interp, code):
        failure = interpreters.run_string(interp, code)
        assert failure is None, failure.formatted
else:
    import _xxsubinterpreters as interpreters

    def create(own_lock):
        if sys.version_info >= (3, 12):
            return interpreters.create(isolated=own_lock)
        assert not own_lock, "no own-lock sub-interpreters before 3.12"
        return interpreters.create()

    def run(interp, code):
        interpreters.run_string(interp, code)
"""


@pytest.mark.parametrize("own_lock", [
    False,
    pytest.param(True, marks=pytest.mark.skipif(sys.version_info < (3, 12),
                                                reason="an interpreter lock per sub-interpreter came in 3.12")),
], ids=["shared lock: own objects", "own lock: ImportError"])
def test_second_interpreter(own_lock):
    proc = run_python(SUBINTERPRETERS + f"""
import tarvel
first = tarvel.zorn_read_vantros
interp = create({own_lock!r})
run(interp, {(OWN_LOCK_CODE if own_lock else SUBINTERPRETER_CODE)!r})
interpreters.destroy(interp)
assert tarvel.zorn_read_vantros is first
assert tarvel.__all__ == ["zorn_read_vantros"]
try:
    tarvel.zorn_read_vantros("/nonexistent/x", 12)
except BaseException as e:
    assert type(e).__name__ == "ReaderAbort" and str(e).startswith("Plot file not found!: ")
print("ok")
""")
    assert proc.stdout.strip() == b"ok"
