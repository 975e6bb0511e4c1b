"""Shared fixtures: the module, the engine library it was installed with (reached through ctypes to
open and seal recordings), and a decoder of the recorded op records."""

import contextlib
import ctypes
import os

import pytest

import _vexa_ng

# Opcodes of the records the tests look for.
ADD, SUB, MUL, DIV, NEG = 0, 1, 2, 3, 4
CMP_LT, CMP_LE, CMP_GT, CMP_GE, CMP_EQ, CMP_NE = 10, 11, 12, 13, 14, 15
POW, FLOOR, ABS = 20, 67, 72

# Offset of an active object's value cell behind the object header (refcount, type).
CELL_OFFSET = 16


class CallSite(ctypes.Structure):
    _fields_ = [("file", ctypes.c_char_p), ("line", ctypes.c_uint32), ("column", ctypes.c_uint32),
                ("function", ctypes.c_char_p)] + [(f"text{i}", ctypes.c_char_p) for i in range(1, 7)] + [
                   ("extra", ctypes.c_int32), ("via", ctypes.c_char_p)]


class DecodedEntry(ctypes.Structure):
    _fields_ = [("opcode", ctypes.c_uint8), ("arity", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 6),
                ("result", ctypes.c_uint64), ("operand1", ctypes.c_uint64), ("operand2", ctypes.c_uint64),
                ("site", ctypes.POINTER(CallSite))]


class RecordingOption(ctypes.Structure):
    _fields_ = [("key", ctypes.c_uint64), ("value", ctypes.c_uint64)]


def _load_engine():
    path = os.path.join(os.path.dirname(_vexa_ng.__file__), "libvexa-ng.so.3")
    eng = ctypes.CDLL(path)
    eng.VEXAPI_Ctl_StopRecording.restype = ctypes.c_void_p
    eng.VEXAPI_Ctl_FreeTape.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_Ctl_TapeDecodeAt.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(DecodedEntry),
                                            ctypes.POINTER(ctypes.c_uint64)]
    eng.VEXAPI_Ctl_TapeBankCount.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    eng.VEXAPI_Ctl_TapeBankCount.restype = ctypes.c_uint64
    eng.VEXAPI_Ctl_TapeSize.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_Ctl_TapeSize.restype = ctypes.c_uint64
    eng.VEXAPI_MarkAsInput.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_MarkAsInput.restype = ctypes.c_uint64
    eng.VEXAPI_Ctl_GetVarIdx.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_Ctl_GetVarIdx.restype = ctypes.c_uint64
    eng.VEXAPI_G_FromVar.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_G_FromVar.restype = ctypes.c_uint64
    eng.VEXAPI_iIntAssignG.argtypes = [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_int]
    eng.VEXAPI_VarDestructor.argtypes = [ctypes.c_void_p]
    eng.VEXAPI_Ctl_GetPassiveWarningsCount.restype = ctypes.c_uint64
    return eng


ENGINE = _load_engine()


def cell_address(obj):
    return ctypes.c_void_p(id(obj) + CELL_OFFSET)


def element_address(array, i):
    """The address of cell i of an ArrayNG (8-byte cells) or a BoolArrayNG (1-byte cells): the first cell's
    address is the field behind the object header."""
    size = 8 if isinstance(array, _vexa_ng.ArrayNG) else 1
    return ctypes.c_void_p(ctypes.c_void_p.from_address(id(array) + CELL_OFFSET).value + i * size)


class _CApi(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint64)] + [(name, ctypes.c_void_p) for name in (
        "real_check", "real_new", "real_from_double", "real_mask_assign",
        "bool_check", "bool_new", "bool_from_bool", "bool_mask_assign",
        "int_check", "int_new", "int_from_int64", "int_mask_assign")]


def _capi_mask_assigns():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = _CApi.from_address(get(_vexa_ng._C_API, b"_vexa_ng._C_API"))
    assert table.version == 2
    assign = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)
    return assign(table.real_mask_assign), assign(table.bool_mask_assign), assign(table.int_mask_assign)


# The capsule's masked assignments, with which another extension module writes a cell: (value, cell address),
# 0 on success.
REAL_MASK_ASSIGN, BOOL_MASK_ASSIGN, INT_MASK_ASSIGN = _capi_mask_assigns()


def var_code(obj):
    return ENGINE.VEXAPI_Ctl_GetVarIdx(cell_address(obj))


class Recording:
    """One recording on the calling thread, opened and sealed through the engine's C interface.
    After the block: `ops` holds (opcode, result, operand1, operand2) per record, `sites` the
    (file, line, function, via) of each record's call site (None without one), `banks` the slot
    counts of the 16 banks."""

    def __init__(self, trace=False, decode=True):
        self.trace, self.decode = trace, decode
        self.ops, self.sites, self.banks, self.size = [], [], [], 0

    def mark_input(self, x):
        return ENGINE.VEXAPI_MarkAsInput(cell_address(x))

    def __enter__(self):
        options = (RecordingOption * 1)(RecordingOption(3, 1 if self.trace else 0))
        ENGINE.VEXAPI_Ctl_StartRecordingWithOptions(options, ctypes.c_uint64(1))
        if self.trace:
            _vexa_ng._test_trace_begin()
        return self

    def __exit__(self, *exc):
        if self.trace:
            _vexa_ng._test_trace_end()
        tape = ENGINE.VEXAPI_Ctl_StopRecording()
        assert tape, "the recording failed"
        entry, nxt, pos = DecodedEntry(), ctypes.c_uint64(0), 0
        while self.decode and ENGINE.VEXAPI_Ctl_TapeDecodeAt(tape, pos, ctypes.byref(entry), ctypes.byref(nxt)):
            self.ops.append((entry.opcode, entry.result, entry.operand1, entry.operand2))
            if entry.site:
                s = entry.site.contents
                self.sites.append((s.file and s.file.decode(), s.line, s.function and s.function.decode(),
                                   s.via and s.via.decode()))
            else:
                self.sites.append(None)
            pos = nxt.value
        self.banks = [ENGINE.VEXAPI_Ctl_TapeBankCount(tape, b) for b in range(16)]
        self.size = ENGINE.VEXAPI_Ctl_TapeSize(tape)
        ENGINE.VEXAPI_Ctl_FreeTape(tape)
        return False

    @property
    def opcodes(self):
        return [op[0] for op in self.ops]


@pytest.fixture(autouse=True)
def no_recording_left_open():
    """Every test ends with no recording open on its thread: one left open (also paused) is stopped
    here, so that the tests after it start clean, and the test that left it fails."""
    yield
    tape = ENGINE.VEXAPI_Ctl_StopRecording()
    if tape:
        ENGINE.VEXAPI_Ctl_FreeTape(tape)
        pytest.fail("the test left a recording open on its thread (stopped and discarded here)", pytrace=False)


@pytest.fixture
def vx():
    return _vexa_ng


@contextlib.contextmanager
def recording(trace=False, decode=True):
    r = Recording(trace, decode)
    with r:
        yield r


def has_trace_hooks():
    return hasattr(_vexa_ng, "_test_trace_begin")


def plain_root_scalar(f, x0, xtol=1e-15, maxiter=100):
    """root_scalar(f) on floats (no recording): the root, its ConvergenceWarnings' texts and the calls of f."""
    import warnings

    calls = [0]

    def counted(x):
        calls[0] += 1
        return f(x)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = _vexa_ng.root_scalar(counted, x0=x0, xtol=xtol, maxiter=maxiter)
    texts = [str(w.message) for w in caught if issubclass(w.category, _vexa_ng.ConvergenceWarning)]
    return float(root), texts, calls[0]


def record_root_scalar(f, x0, xtol, inputs, maxiter=100):
    """root_scalar(lambda x: f(x, *ins)) recorded over inputs marked with the values given: the root, its
    ConvergenceWarnings' texts, the Functions, the input handles and the output handle."""
    import warnings

    fns = _vexa_ng.Functions()
    fns.start_recording()
    ins = [_vexa_ng.idouble(value) for value in inputs]
    args = [x.mark_as_input() for x in ins]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = _vexa_ng.root_scalar(lambda x: f(x, *ins), x0=x0, xtol=xtol, maxiter=maxiter)
    out = root.mark_as_output()
    fns.stop_recording()
    texts = [str(w.message) for w in caught if issubclass(w.category, _vexa_ng.ConvergenceWarning)]
    return root.val(), texts, fns, args, out
