"""The module path under which the active types of _vexa_ng are registered.

Pickle looks classes up by their ``__module__``, "vexa._vexa_ngg"; this portion of the ``vexa``
namespace package re-exports the same type objects from the extension module.
"""

from _vexa_ng import (  # noqa: F401
    Argument,
    ArrayNG,
    BoolArrayNG,
    CmpSwitch,
    FunctionBranchManager,
    Functions,
    IfBranchManager,
    Result,
    VEXAErrorCheck,
    Workspace,
    ibool,
    idouble,
    iint,
    passive,
)

__all__ = [
    "idouble", "ibool", "iint", "Argument", "Result", "Functions", "Workspace", "FunctionBranchManager",
    "IfBranchManager", "passive", "VEXAErrorCheck", "CmpSwitch", "ArrayNG", "BoolArrayNG",
]
