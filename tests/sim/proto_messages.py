"""The system's protobuf messages in Python, built from the schema files when first asked for.

There are no generated Python modules: protoc turns proto/*.proto into a descriptor set, and
the classes come from a descriptor pool over it.

    from sim.proto_messages import message
    Attitude = message("vek.msp.Attitude")
    Attitude(roll=12, pitch=-3).SerializeToString()
"""
import functools
import os
import subprocess
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PROTO_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../proto"))
SCHEMAS = ["msp.proto", "dxl.proto", "nav.proto", "vis.proto", "config.proto", "observer.proto"]


@functools.lru_cache(maxsize=None)
def pool():
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "schemas.pb")
        subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", "--include_imports",
                        f"--descriptor_set_out={out}", *SCHEMAS], check=True)
        with open(out, "rb") as f:
            files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    built = descriptor_pool.DescriptorPool()
    for proto in files.file:
        built.Add(proto)
    return built


@functools.lru_cache(maxsize=None)
def message(full_name):
    """The message class of a package-qualified name ("vek.nav.AltitudeData")."""
    descriptor = pool().FindMessageTypeByName(full_name)
    make = getattr(message_factory, "GetMessageClass", None)
    if make is not None:
        return make(descriptor)
    return message_factory.MessageFactory(pool()).GetPrototype(descriptor)


def service(full_name):
    """The service descriptor of a package-qualified name ("vek.vis.VisionManager")."""
    return pool().FindServiceByName(full_name)


def method_types(path):
    """The request and reply classes of a request path ("/vek.msp.MspService/GetAttitude")."""
    service_name, method_name = path.strip("/").split("/")
    method = service(service_name).FindMethodByName(method_name)
    return message(method.input_type.full_name), message(method.output_type.full_name)
