"""The gateway's routes as the tests expect them: the route rows themselves (as
scripts/route-table reads them for the README) and, from the schemas' descriptors, the methods
that have a route."""
import importlib.machinery
import importlib.util
import os

from conftest import SOURCE_DIR
from sim.proto_messages import service

def _route_table():
    loader = importlib.machinery.SourceFileLoader(
        "route_table", os.path.join(SOURCE_DIR, "scripts", "route-table"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# The routed services, read from the gateway's own table of them.
ROUTED_SERVICES = tuple(name for _, _, _, name, _ in _route_table().ROUTERS)


def route_rows():
    """Every route row: (path under /vek-api/gateway, HTTP method, gRPC request path)."""
    table = _route_table()
    return [(prefix + path, verb.upper(), f"/{name}/{method}")
            for source, prefix, _, name, rows in table.ROUTERS
            for verb, path, method in table.rows_of(source, rows)]


def routed_methods():
    """The gRPC request paths that have a route: every method of the routed services but the
    MSP service's V2 reads."""
    return [f"/{name}/{m.name}" for name in ROUTED_SERVICES for m in service(name).methods
            if not (name == "vek.msp.MspService" and m.name.endswith("V2"))]
