"""Shared helpers of the module tests."""

import _varn


def _internal_fault_type():
    """The InternalFault class (not exported by the module), found by provoking one."""
    try:
        _varn.LwModel("/nonexistent/for-fault-type")
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no fault raised")


InternalFault = _internal_fault_type()
