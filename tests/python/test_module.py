"""Module initialisation: types, constants, classes, submodule, capsule, optional NumPy."""

import ctypes
import pickle
import subprocess
import sys

import pytest

import _vexa_ng as v

PLAIN_TYPES = ["Argument", "Result", "Functions", "Workspace", "FunctionBranchManager", "IfBranchManager",
               "passive", "VEXAErrorCheck", "CmpSwitch", "ArrayNG", "BoolArrayNG"]


def test_constants_and_classes():
    assert v.PASSIVE_WARNING_KINDS == {
        "IDOUBLE2INT": 0, "IDOUBLE2UINT": 1, "IDOUBLE2BOOL": 2, "IDOUBLE2DOUBLE": 3,
        "IDOUBLE_PTR2DOUBLE_PTR": 4, "IBOOL2BOOL": 5, "STALE_NGG_HANDLE": 6}
    assert list(v.PASSIVE_WARNING_KINDS.values()) == list(range(7))
    assert (v.SWITCH_JUMP, v.SWITCH_KINK) == (1, 2)
    assert type(v.SWITCH_JUMP) is int
    for name, base in [("BackendUnavailableWarning", RuntimeWarning), ("UnseededReverseWarning", RuntimeWarning),
                       ("ConvergenceWarning", RuntimeWarning), ("ComputeBlockError", RuntimeError)]:
        cls = getattr(v, name)
        assert issubclass(cls, base)
        assert f"{cls.__module__}.{cls.__qualname__}" == f"_vexa_ng.{name}"
    assert v.ComputeBlockError.__doc__.startswith("Raised by evaluate() when the run flagged at least one scenario")
    assert v.BackendUnavailableWarning.__doc__ is None
    assert v.ConvergenceWarning.__doc__.startswith("Issued by root_scalar when its solve on plain numbers")
    assert not hasattr(v, "Kernel")
    assert v.__doc__ == "VEXA-NG core binding \u2014 hand-written abi3 C-API (NgReal/NgBool/NgInt)"


# Module functions whose doc string says its signature, what it records and what it raises: (name, the
# doc's first line up to its arrow, words on recording, words on raising).
DOCS = [
    ("external_function", "external_function(inputs, f, jac, name='py_ext_func') -> list",
     "Record a Python function as one block", "Raises RuntimeError outside a recording"),
    ("register_error_with_args", "register_error_with_args(check, *args) -> None",
     "Record a validity check", "Raises TypeError when called without arguments"),
    ("register_error_array_with_args", "register_error_array_with_args(conds, shape, file, line, *args) -> None",
     "Record one validity check per element", "Raises TypeError with fewer than four arguments"),
    ("iand", "iand(a, b) -> ibool or bool.", "the operation is recorded", "Raises TypeError unless"),
    ("ior", "ior(a, b) -> ibool or bool.", "the operation is recorded", "Raises TypeError unless"),
    ("ixor", "ixor(a, b) -> ibool or bool.", "the operation is recorded", "Raises TypeError unless"),
    ("inot", "inot(x) -> ibool or bool.", "the operation is recorded", "Raises TypeError 'inot expects ibool or bool'"),
    ("version", "version() -> str.", "Records nothing", "raises nothing"),
]


@pytest.mark.parametrize("name, signature, records, raises", DOCS, ids=[d[0] for d in DOCS])
def test_module_functions_say_what_they_record_and_raise(name, signature, records, raises):
    doc = " ".join(getattr(v, name).__doc__.split())
    assert doc.startswith(signature) and records in doc and raises in doc


def test_types_registered_under_the_package_path():
    for name in ["idouble", "ibool", "iint"] + PLAIN_TYPES:
        t = getattr(v, name)
        assert isinstance(t, type)
        assert (t.__module__, t.__qualname__) == ("vexa._vexa_ngg", name)
    import vexa._vexa_ngg as ngg
    assert ngg.idouble is v.idouble and ngg.ibool is v.ibool and ngg.CmpSwitch is v.CmpSwitch
    # pickle finds the class by its module path and gets the very same type object back
    assert pickle.loads(pickle.dumps(v.idouble)) is v.idouble


def test_math_submodule_is_an_attribute_only():
    assert v.math.__name__ == "_vexa_ng.math"
    assert "_vexa_ng.math" not in sys.modules and "math" in dir(v)


def test_subclassing_and_construction():
    for name in ["idouble", "ibool", "iint"]:
        sub = type("Sub", (getattr(v, name),), {})
        assert issubclass(sub, getattr(v, name))
    for name in PLAIN_TYPES:
        with pytest.raises(TypeError):
            type("Sub", (getattr(v, name),), {})
    for name in ["Workspace", "CmpSwitch"]:
        with pytest.raises(TypeError):
            getattr(v, name)()


def test_capsule_record_starts_with_version_2():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    record = get(v._C_API, b"_vexa_ng._C_API")
    assert ctypes.c_uint64.from_address(record).value == 2
    # NgBool_Check (slot 5 after the version) answers 0 for a Python bool and 1 for an ibool
    check = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(ctypes.c_void_p.from_address(record + 8 * 5).value)
    assert check(True) == 0 and check(v.ibool()) == 1


def test_capsule_mask_assign_converts_like_float():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    record = get(v._C_API, b"_vexa_ng._C_API")
    slot = ctypes.c_void_p.from_address(record + 8 * 4).value  # NgReal_MaskAssign
    mask_assign = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(slot)
    target = ctypes.c_double(7.0)
    for value, expected in [(2, 2.0), ("3.5", 3.5), (v.idouble(-1.25), -1.25), (True, 1.0)]:
        assert mask_assign(value, ctypes.addressof(target)) == 0 and target.value == expected
    for bad, error in [(None, TypeError), ("x", ValueError)]:
        with pytest.raises(error):
            mask_assign(bad, ctypes.addressof(target))
        assert target.value == 1.0  # unchanged on a failed conversion


def test_import_without_numpy_leaves_no_error():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import _vexa_ng\n"
            "assert sys.exc_info() == (None, None, None)\n"
            "assert float(_vexa_ng.idouble(2.0) * 3) == 6.0\n"
            "print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_process_exit_with_a_recording_open():
    # the module's flags are unregistered at exit while the engine's registry still stands
    code = ("import ctypes, os, _vexa_ng\n"
            "eng = ctypes.CDLL(os.path.join(os.path.dirname(_vexa_ng.__file__), 'libvexa-ng.so.3'))\n"
            "eng.VEXAPI_Ctl_StartRecording()\n"
            "x = _vexa_ng.idouble(2.0)\n"
            "eng.VEXAPI_MarkAsInput(ctypes.c_void_p(id(x) + 16))\n"
            "y = x * x\n"
            "print(type(y).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "idouble", "")


def test_captured_builtins_survive_rebinding():
    # min and max were captured at import; the module keeps working when they are rebound later
    import builtins
    saved = builtins.max
    try:
        builtins.max = None
        assert float(v.idouble(1.0) + 1) == 2.0
    finally:
        builtins.max = saved
