#!/usr/bin/env python3
"""Peak memory of the bridge while its host does not read (or reads slowly). Linux (/proc).

  held_memory.py BRIDGE FAST_APP results COUNT TEXT_BYTES [--gap MS] [--rate BYTES_PER_S]
      COUNT tools/call requests whose results carry TEXT_BYTES of text, all at once or one
      every MS milliseconds; standard output is not read until 1.5 s after the last request
      (or is read at BYTES_PER_S from the start), then read to the end.
  held_memory.py BRIDGE FAST_APP log COUNT NAME_BYTES
      COUNT notifications whose method names are NAME_BYTES long, standard error unread
      until an initialize request after them is answered.
FAST_APP is bench/fast_app from the same build. Prints the bridge's VmRSS after start-up
and its VmHWM (peak) at the end, in MiB, and how many answers or log lines came whole.
"""
import os, subprocess, sys, tempfile, threading, time, json

def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return None

def main():
    bridge, fast_app, mode, count, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    rate = None
    gap = float(sys.argv[sys.argv.index("--gap") + 1]) / 1000 if "--gap" in sys.argv else 0
    if "--rate" in sys.argv:
        rate = int(sys.argv[sys.argv.index("--rate") + 1])
    work = tempfile.mkdtemp(prefix="mcpb-held-")
    sock, token = os.path.join(work, "app.sock"), os.path.join(work, "token")
    with open(token, "w") as f:
        f.write("tok\n")
    app = subprocess.Popen([fast_app, "--socket", sock, "--text-bytes", str(size if mode == "results" else 16),
                            "--token-file", token], stdout=subprocess.PIPE)
    assert app.stdout.readline().strip() == b"ready"
    env = dict(os.environ, VELMARIN_SOCKET_PATH=sock, VELMARIN_TOKEN_PATH=token)
    child = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, bufsize=0)
    err = []
    read_err = threading.Event()
    if mode == "results":
        read_err.set()
    def drain_err():
        read_err.wait()
        err.append(child.stderr.read())
    threading.Thread(target=drain_err, daemon=True).start()
    child.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n')
    first = child.stdout.readline()
    assert b'"result"' in first, first
    start = status(child.pid, "VmRSS")
    if mode == "results":
        requests = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"x"}}\n' % i
                            for i in range(1, count + 1))
        def send():
            if not gap:
                child.stdin.write(requests)
                return
            for line in requests.splitlines(keepends=True):
                child.stdin.write(line)
                time.sleep(gap)
        threading.Thread(target=send, daemon=True).start()
        got, size_read, tail, chunks = 0, 0, b"", []
        if rate is None:
            time.sleep(1.5 + gap * count)  # the host does not read
        began = time.monotonic()
        while got < count:
            chunk = child.stdout.read(65536 if rate is None else min(65536, max(4096, rate // 100)))
            if not chunk:
                break
            chunks.append(chunk)
            size_read += len(chunk)
            got += chunk.count(b"\n")
            if rate is not None:
                ahead = size_read / rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
        lines = b"".join(chunks).split(b"\n")[:-1]
        whole = sum(1 for l in lines if len(l) > size and l.endswith(b"]}}"))
        del chunks
        peak = status(child.pid, "VmHWM")
        print(f"results: {count} x {size} bytes of text, {'one request per %g ms, ' % (gap * 1000) if gap else ''}{'unread until 1.5 s after the last request' if rate is None else f'read at {rate} B/s'}: "
              f"{whole}/{count} whole answers; VmRSS at start {start:.1f} MiB, VmHWM {peak:.1f} MiB")
    else:
        name = "n" * size
        lines = b"".join(b'{"jsonrpc":"2.0","method":"%s%d"}\n' % (name.encode(), i) for i in range(count))
        child.stdin.write(lines + b'{"jsonrpc":"2.0","id":1,"method":"initialize"}\n')
        answer = child.stdout.readline()
        assert b'"result"' in answer
        peak = status(child.pid, "VmHWM")
        read_err.set()
        time.sleep(0.3)
        child.stdin.close()
        child.wait(timeout=10)
        time.sleep(0.2)
        text = err[0].decode(errors="replace") if err else ""
        logged = text.count("Received notification")
        dropped = [l for l in text.splitlines() if "log lines dropped" in l]
        print(f"log: {count} notifications of {size}-byte names, standard error unread: VmRSS at start {start:.1f} MiB, "
              f"VmHWM {peak:.1f} MiB; {logged} logged, {dropped}")
    child.kill()
    app.kill()

main()
