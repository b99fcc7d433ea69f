# Run by the launcher as: python -I -c <this> <the path it started>.
# Prints one line: "QV_PY_PROBE " and a JSON report.
import json, os, sys

failures = []
for name in ("capstone", "lz4", "zstandard", "rude", "elftools", "unicorn", "socket"):
    try:
        __import__(name)
    except BaseException as error:  # a module may raise anything while it loads
        failures.append("%s: %s: %s" % (name, type(error).__name__, error))


def real(path):
    return os.path.normcase(os.path.realpath(path)) if path else ""


expected = real(sys.argv[1]) if len(sys.argv) > 1 else ""
actual = real(sys.executable)
report = {
    "version": "%d.%d.%d" % tuple(sys.version_info[:3]),
    "executable": sys.executable or "",
    "venv": sys.prefix != getattr(sys, "base_prefix", sys.prefix),
    "identity": bool(expected) and expected == actual,
    "imports": failures,
}
sys.stdout.write("QV_PY_PROBE " + json.dumps(report) + "\n")
sys.stdout.flush()
