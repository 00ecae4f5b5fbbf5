"""Output families: one module per kind of library the generator feeds.
Each declares its OUTPUTS, its template FILTERS and a context() over the
shared one."""

from . import common, dds, opcua, opcuatest, vyn, vyntest

FAMILIES = {
    "common": common,
    "dds": dds,
    "opcua": opcua,
    "opcuatest": opcuatest,
    "vyn": vyn,
    "vyntest": vyntest,
}
