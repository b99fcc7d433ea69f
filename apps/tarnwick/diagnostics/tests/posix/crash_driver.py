"""Runs the crash program once per way of failing and checks what it left.

argv: the program, the expected summary head, a scratch folder. Prints one
line per failed check and exits 1 when there was any."""

import filecmp
import os
import re
import signal
import subprocess
import sys
import time

program, head, scratch = sys.argv[1], sys.argv[2], sys.argv[3]

# No failure here knows its source position: the summary has no location lines.
PANIC = "\n"
# way, the signal it ends by, the message after the head and its empty line (ADDRESS: any 0x... address)
CASES = [
    ("thread-exception", signal.SIGABRT, "unhandled exception: boom on a worker"),
    ("terminate", signal.SIGABRT, "the program ended without a reason"),
    ("null-write", signal.SIGSEGV, "fatal signal SIGSEGV at address 0x0"),
    ("abort", signal.SIGABRT, "fatal signal SIGABRT at address ADDRESS"),
    ("divide-by-zero", signal.SIGFPE, "fatal signal SIGFPE at address ADDRESS"),
    ("trap", signal.SIGILL, "fatal signal SIGILL at address ADDRESS"),
]
# The abort after the terminate path ends in the previous hook, which says so.
PREVIOUS = "the previous hook ran\n"

problems = []


def check(ok, text):
    if not ok:
        problems.append(text)


def environment(appdata):
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "HOME", "XDG_CONFIG_HOME")}
    if appdata:
        env["APPDATA"] = appdata
    return env


for n, (way, sig, message) in enumerate(CASES):
    appdata = os.path.join(scratch, "run-%d" % n)
    data = os.path.join(appdata, "Tarnwick")
    os.makedirs(os.path.join(data, "play"))
    copied = {"config.json": b'{"theme": "ember"}\n', "play/ravk.ini": b"[ravk]\nscale=2\r\n",
              "play/controls.ini": bytes(range(256)), "play/hrtm.log": b"frame 1\n" * 1000}
    for name, body in copied.items():
        with open(os.path.join(data, name), "wb") as f:
            f.write(body)
    before = time.time()
    run = subprocess.run([program, way], env=environment(appdata), capture_output=True)
    after = time.time()
    check(run.returncode == -sig, "%s: ended with %d, not by %s" % (way, run.returncode, sig.name))
    crashes = os.path.join(data, "crashes")
    folders = sorted(os.listdir(crashes)) if os.path.isdir(crashes) else []
    check(len(folders) == 1, "%s: %d report folders: %s" % (way, len(folders), folders))
    if len(folders) != 1:
        continue
    folder = os.path.join(crashes, folders[0])
    m = re.fullmatch(r"crash-(\d+)", folders[0])
    check(m is not None and int(before) <= int(m.group(1)) <= int(after),
          "%s: %s is not between %f and %f" % (way, folders[0], before, after))
    with open(os.path.join(folder, "summary.txt"), "rb") as f:
        summary = f.read().decode("utf-8")
    golden = head + PANIC + message + "\n\nBefore it stopped:\nLauncher started\nFailing by " + way + "\n"
    if "ADDRESS" in golden:
        summary = re.sub(r"at address 0x[0-9a-f]+\n", "at address ADDRESS\n", summary, count=1)
    check(summary == golden, "%s: summary.txt is %r, not %r" % (way, summary, golden))
    stderr = run.stderr.decode("utf-8")
    line = "Tarnwick stopped unexpectedly. A report is in %s\n" % folder
    want = line + (PREVIOUS if way in ("thread-exception", "terminate") else "")
    check(stderr == want, "%s: standard error is %r, not %r" % (way, stderr, want))
    for name in copied:
        copy = os.path.join(folder, os.path.basename(name))
        check(os.path.isfile(copy) and filecmp.cmp(os.path.join(data, name), copy, shallow=False),
              "%s: %s is not an equal copy" % (way, name))
        if os.path.isfile(copy):
            check(subprocess.run(["cmp", os.path.join(data, name), copy]).returncode == 0,
                  "%s: cmp finds %s differs" % (way, name))

# No data folder: nothing printed, no report, the previous hook still runs.
for way, sig, _ in CASES:
    run = subprocess.run([program, way], env=environment(None), capture_output=True)
    check(run.returncode == -sig, "no data folder, %s: ended with %d" % (way, run.returncode))
    want = PREVIOUS if way in ("thread-exception", "terminate") else ""
    check(run.stderr.decode("utf-8") == want, "no data folder, %s: standard error is %r" % (way, run.stderr))

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
