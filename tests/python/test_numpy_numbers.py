"""NumPy numbers are read as SciPy reads them. A complex value (Python's, a NumPy complex scalar of any dtype, an
element of a complex array, whatever its imaginary part) was read as its real part wherever a number entered, with
NumPy's ComplexWarning as the only trace: idouble(np.complex128(2+1j)) was 2, and so were ArrayNG, x0 of both
solvers, Workspace.set_val and an external_function's answer. Every NumPy real number stays accepted."""

import fractions
import warnings

import numpy as np
import pytest

import _vexa_ng as v

COMPLEX_VALUES = {
    "python complex": 2 + 1j,
    "numpy complex128": np.complex128(2 + 1j),
    "numpy complex64, imaginary part 0": np.complex64(2 + 0j),
    "numpy clongdouble": np.clongdouble(2 + 1j),
    "element of a complex array": np.array([2 + 1j, 3.0])[0],
    "0-d complex array": np.array(2 + 0.5j),
}


def recorded_workspace():
    f = v.Functions()
    f.start_recording()
    a = v.idouble(1.0)
    handle = a.mark_as_input()
    (a * 2.0).mark_as_output()
    f.stop_recording()
    return f.create_workspace("scalar"), handle


def external_answer(z, jacobian=False):
    f = v.Functions()
    f.start_recording()
    try:
        a = v.idouble(1.0)
        a.mark_as_input()
        v.external_function([a], lambda xs: [1.0] if jacobian else [z], lambda xs: [[z if jacobian else 1.0]])
    finally:
        f.stop_recording()


DOORS = {
    "idouble": lambda z: v.idouble(z),
    "ArrayNG of a list": lambda z: v.ArrayNG([1.0, z]),
    "ArrayNG of a complex array": lambda z: v.ArrayNG(np.array([1.0, z])),
    "root_scalar x0": lambda z: v.root_scalar(lambda x: x * x - 2.0, x0=z),
    "least_squares x0": lambda z: v.least_squares(lambda p: [p[0] - 1.0], [z]),
    "least_squares x0 as a complex array": lambda z: v.least_squares(lambda p: [p[0] - 1.0], np.array([z])),
    "Workspace.set_val": lambda z: (lambda ws, h: ws.set_val(h, z))(*recorded_workspace()),
    "external_function answer": external_answer,
    "external_function Jacobian": lambda z: external_answer(z, jacobian=True),
}


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("kind", COMPLEX_VALUES)
def test_a_complex_number_is_refused_at_every_door_and_never_read_as_its_real_part(door, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy's ComplexWarning would mean the real part was read
        with pytest.raises(TypeError, match="complex"):
            DOORS[door](COMPLEX_VALUES[kind])


REAL_VALUES = [np.float16(1.5), np.float32(1.5), np.float64(1.5), np.longdouble(1.5), np.int8(3), np.uint64(3),
               np.array(1.5), np.array(3, dtype=np.int32), fractions.Fraction(3, 2)]


@pytest.mark.parametrize("value", REAL_VALUES, ids=lambda x: type(x).__name__ + str(getattr(x, "dtype", "")))
def test_numpy_real_numbers_are_taken_where_a_float_is(value):
    expected = float(value)
    assert v.idouble(value).value() == expected
    assert v.ArrayNG([value, 1.0]).tolist()[0].value() == expected
    assert v.least_squares(lambda p: [p[0] - 2.0], [value])["x"][0] == pytest.approx(2.0)
    ws, handle = recorded_workspace()
    ws.set_val(handle, value)
    ws.forward()


def test_a_complex_residual_is_outside_the_model():
    # At the start: ValueError naming the element, the point and that it is complex.
    with pytest.raises(ValueError, match=r"residual element 1 is complex .*at the initial point x = \[1, 3\]"):
        v.least_squares(lambda p: [p[0] - 1, p[1] - 2 + np.complex64(1j)], [1.0, 3.0])
    with pytest.raises(ValueError, match=r"residual element 0 is complex \(0j\)"):  # a complex array's elements
        v.least_squares(lambda p: np.array([p[0] - 1, p[1] - 2]) + 0j, [1.0, 3.0])
    # At trial steps: rejected as a NaN is, and the fit goes on.
    fit = v.least_squares(lambda p: np.array([p[0] - 1, p[1] - 2]) + (1j if p[1] > 2.5 else 0.0), [1.0, 2.4])
    assert fit["success"] and fit["x"] == pytest.approx([1.0, 2.0])
    # A fit that answers complex everywhere but at its start never reads success at its start.
    fit = v.least_squares(lambda p: np.array([p[0] - 1, p[1] - 2]) + (0 if p == [0.5, 3.0] else 1j), [0.5, 3.0])
    assert not fit["success"]


@pytest.mark.parametrize("answer", [np.float64, np.longdouble, np.array, fractions.Fraction],
                         ids=lambda t: t.__name__)
def test_root_scalar_takes_real_answers_of_a_double_as_it_takes_floats(answer):
    # Each reads the same double as the float f answers (a longdouble of a double's value is that double).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        root = v.root_scalar(lambda x: answer(x * x - 2.0), x0=1.0, xtol=1e-12)
    assert root == v.root_scalar(lambda x: x * x - 2.0, x0=1.0, xtol=1e-12)


@pytest.mark.parametrize("answer, xtol", [(np.float32, 1e-5), (np.float32, 1e-6), (np.float16, 1e-2)])
def test_root_scalar_finds_a_narrower_fs_roots_within_xtol(answer, xtol):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        root = v.root_scalar(lambda x: answer(x * x - 2.0), x0=1.0, xtol=xtol)
    assert abs(float(root) - 2.0 ** 0.5) <= xtol


def test_root_scalar_on_a_float32_f_below_its_rounding_fails_with_its_own_reason():
    """x*x - 2 computed in float32: at xtol 1e-12 Newton's steps at float32's rounding stay above xtol."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root = v.root_scalar(lambda x: np.float32(x) * np.float32(x) - np.float32(2.0), x0=1.0, xtol=1e-12)
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    assert (texts and "narrower than a double" in texts[0]) or root * root == 2.0, (root, texts)
    assert abs(float(root) - 2.0 ** 0.5) < 1e-6


@pytest.mark.parametrize("answer", [np.int64, np.int8, int])
def test_root_scalar_takes_integer_answers(answer):
    # A step function of integers has no slope worth the name: the solve fails with its own reason, never
    # with "objective must return an idouble or a number".
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v.root_scalar(lambda x: answer(3 if x > 1.5 else -3), x0=1.0)
    assert any(issubclass(w.category, v.ConvergenceWarning) for w in caught)


def test_root_scalar_reads_a_numpy_complex_answer_as_outside_fs_domain():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", v.ConvergenceWarning)
        assert v.root_scalar(lambda x: np.complex64(x + 1j), x0=1.0) == 1.0
    texts = [str(w.message) for w in caught if issubclass(w.category, v.ConvergenceWarning)]
    assert len(texts) == 1 and "complex" in texts[0], texts


def test_the_parameters_type_records_idouble_arithmetic():
    seen = []

    def fun(p, y):
        seen.append(type(p[0]))
        return [p[0] - np.float64(1.5) * y, 2.0 * p[0] - np.float64(3.0) * y]

    f = v.Functions()
    f.start_recording()
    y = v.idouble(2.0)
    y_in = y.mark_as_input()
    product = np.float64(3.0) * y
    assert isinstance(product, v.idouble) and product.is_active()
    out = product.mark_as_output()
    fit = v.least_squares(fun, [1.0], args=(y,))
    x_out = fit["x"][0].mark_as_output()
    f.stop_recording()
    assert np.float64 in seen and fit["success"] and fit["x"][0].value() == 3.0
    ws = f.create_workspace("scalar")
    ws.set_val(y_in, 4.0)
    ws.forward()
    assert ws.val(out) == 12.0
    assert ws.val(x_out) == 6.0
