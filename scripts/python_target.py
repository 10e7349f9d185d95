"""Run by the interpreter of a Debian root for scripts/wheel --root: prints, one a line, its version,
its tag, the wheel's tags, its headers' directory, the ABI part of its extension suffix and its
multiarch name."""

import sys, sysconfig
if sys.implementation.name != "cpython":
    sys.exit(f"{sys.implementation.name} is not CPython")
version = "%d%d" % sys.version_info[:2]
print(f"Python {sys.version.split()[0]}{sys.abiflags}")
print(f"cp{version}{sys.abiflags}")
print(f"cp{version}-cp{version}{sys.abiflags}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}")
print(sysconfig.get_paths()["include"])
print(sysconfig.get_config_var("SOABI"))
print(sysconfig.get_config_var("MULTIARCH") or "")
