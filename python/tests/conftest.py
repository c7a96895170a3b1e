import os
import sys

# Tests import the module from the build folder (PYTHONPATH); fall back to ./build/python.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "python")
if not any(os.path.exists(os.path.join(p, "zuruver_py.abi3.so")) for p in sys.path if p):
    sys.path.insert(0, os.path.abspath(_default))
