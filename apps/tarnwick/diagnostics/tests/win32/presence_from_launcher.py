#!/usr/bin/env python3
"""Rich Presence from tarnwick.exe itself under wine.

A named-pipe server (tests/support/presence_pipe_server.c) listens on
discord-ipc-1 with nothing at discord-ipc-0; the stand-in game runs as the
built ravk.exe; the launcher, started with presence on, finds the game and
talks to the pipe. The bytes it sends must be the handshake, then the same
activity twice (the second after the client's 15 s), each frame equal to
struct.pack("<II", op, len(p)) + p with p = json.dumps(obj, separators=(",", ":")).

  presence_from_launcher.py TARNWICK_EXE STAND_IN_GAME_EXE PIPE_SERVER_EXE WINE64 WORK
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

CLIENT_ID = "123456789012345678"


def fail(text):
    print("FAILED: " + text, file=sys.stderr)
    sys.exit(1)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(path, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return os.path.exists(path)


def frames_of(data):
    out, at = [], 0
    while at + 8 <= len(data):
        op, length = struct.unpack_from("<II", data, at)
        out.append((op, data[at + 8:at + 8 + length]))
        at += 8 + length
    return out, at


def frame(op, obj):
    p = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<II", op, len(p)) + p


def main():
    exe, game_exe, server_exe, wine, work = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    launcher = os.path.join(work, "launcher")
    engine = os.path.join(launcher, "engine", "ravk-recomp")
    release = os.path.join(engine, "game-build", "ravk", "build", "release")
    play = os.path.join(launcher, "data", "play")
    for folder in (release, play):
        os.makedirs(folder)
    shutil.copy(exe, os.path.join(launcher, "tarnwick.exe"))
    shutil.copy(game_exe, os.path.join(release, "ravk.exe"))
    open(os.path.join(launcher, "portable.txt"), "w").close()
    with open(os.path.join(launcher, "data", "config.json"), "w") as f:
        # The id as a player may paste it, blanks around: the handshake carries it trimmed.
        json.dump({"onboarding": {"introduced": True, "dismissed": True},
                   "discord": {"enabled": True, "client_id": " " + CLIENT_ID + " "}}, f)
    with open(os.path.join(play, "ravk.ini"), "w") as f:
        f.write("[engine]\nbuilt_by = 0.1.40\n")
    with open(os.path.join(work, "script.txt"), "w") as f:
        f.write("hang\n")

    base = dict(os.environ, WINEDEBUG="-all")
    display = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = display.stdout.readline().decode().strip()
    if not number:
        fail("Xvfb did not start")
    base["DISPLAY"] = ":" + number
    started = []

    def start(argv, cwd, **env):
        p = subprocess.Popen(argv, cwd=cwd, env=dict(base, **env), stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(work, os.path.basename(argv[1]) + ".out"), "wb"),
                             stderr=subprocess.STDOUT)
        started.append(p)
        return p

    try:
        received = os.path.join(work, "frames.bin")
        server = start([wine, server_exe, r"\\.\pipe\discord-ipc-1", windows_path(received), "3", "90"], work)
        if not wait_for(received + ".ready", 60):
            fail("the pipe server did not start")
        record = os.path.join(work, "record.txt")
        start([wine, os.path.join(release, "ravk.exe")], play, RAVK_STAND_IN_SCRIPT=windows_path(
            os.path.join(work, "script.txt")), RAVK_STAND_IN_RECORD=windows_path(record))
        if not wait_for(record, 60):
            fail("the stand-in game did not start")
        before = time.time()
        start([wine, os.path.join(launcher, "tarnwick.exe")], launcher, QV_ENGINE=windows_path(engine),
              QV_RELEASE_API="https://127.0.0.1:9", QV_MOD_SITE="127.0.0.1:9")
        try:
            code = server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            fail("the pipe server did not end")
        after = time.time()
        if code != 0:
            fail("the pipe server got no three whole frames (exit %d): %r" % (
                code, open(received, "rb").read() if os.path.exists(received) else b""))
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.kill()
                p.wait()
        display.kill()
        display.wait()

    data = open(received, "rb").read()
    pids = dict(line.split() for line in open(received + ".pids").read().splitlines())
    game = int(pids["game"])
    if game == 0:
        fail("no ravk.exe was running")
    frames, used = frames_of(data)
    if len(frames) != 3 or used != len(data):
        fail("expected three frames and nothing more: %r" % data)
    start_time = json.loads(frames[1][1])["args"]["activity"]["timestamps"]["start"]
    if not int(before) <= start_time <= after:
        fail("the activity's start %d is not within %d..%d" % (start_time, before, after))
    activity = {"cmd": "SET_ACTIVITY",
                "args": {"pid": game, "activity": {"details": "Playing the campaign", "state": "Brasswind: Harrowmere",
                                                   "timestamps": {"start": start_time}}},
                "nonce": "%d-%d" % (start_time, game)}
    want = frame(0, {"v": 1, "client_id": CLIENT_ID}) + frame(1, activity) + frame(1, activity)
    if data != want:
        fail("the bytes differ\n got: %r\nwant: %r" % (data, want))
    print("tarnwick.exe (pid %s) sent %d bytes for ravk.exe (pid %d): handshake and two equal activities"
          % (pids["client"], len(data), game))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
