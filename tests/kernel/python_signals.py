#!/usr/bin/env python3
"""CPython with the library preloaded sees the signal dispositions it sees
without it: SIG_DFL where nothing was set, a saved handler goes back,
SIGINT raises KeyboardInterrupt, SIGTERM ends the process by SIGTERM and
faulthandler reports a fault before the process ends by it.
Usage: python_signals.py LIBRARY"""
import os
import re
import signal
import subprocess
import sys
import time

DISPOSITIONS = r"""
import signal
saved = signal.signal(signal.SIGTERM, lambda *a: None)
signal.signal(signal.SIGTERM, saved)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
          signal.SIGSEGV, signal.SIGUSR1):
    print(s.name, signal.getsignal(s))
print('saved', saved)
"""

# Waits for a signal as an interactive Ctrl-C or a kill would deliver it.
WAITING = r"""
import signal
try:
    print('ready', flush=True)
    signal.pause()
    print('not interrupted')
except KeyboardInterrupt:
    print('KeyboardInterrupt')
"""

# The system calls signal.pause may sleep in on x86-64: pause, rt_sigsuspend.
PAUSE_CALLS = ('34', '130')
GUARD_SECONDS = 60

FAULT = r"""
import ctypes, faulthandler
faulthandler.enable()
ctypes.string_at(0)
"""

CASES = (('dispositions', DISPOSITIONS, None),
         ('ctrl-c', WAITING, signal.SIGINT),
         ('sigterm', WAITING, signal.SIGTERM),
         ('faulthandler', FAULT, None))


def paused(pid):
    """Polls until pid sleeps in signal.pause; False after the guard."""
    deadline = time.monotonic() + GUARD_SECONDS
    while time.monotonic() < deadline:
        try:
            with open(f'/proc/{pid}/syscall') as f:
                if f.read().split()[0] in PAUSE_CALLS:
                    return True
        except (OSError, IndexError):
            return False
        time.sleep(0.002)
    return False


def run(code, env, sig):
    p = subprocess.Popen([sys.executable, '-c', code], env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = ''
    if sig is not None:
        out = p.stdout.readline()
        # a signal sent before the sleep begins would be taken before it
        # and leave the sleep to wait for ever
        if not paused(p.pid):
            p.kill()
            return 'never paused', p.wait()
        p.send_signal(sig)
    out += p.stdout.read()
    # thread ids and addresses differ from run to run
    return re.sub(r'0x[0-9a-f]+', '0x?', out), p.wait(timeout=60)


def main():
    host = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}
    preloaded = dict(host, LD_PRELOAD=sys.argv[1])
    failed = 0
    for name, code, sig in CASES:
        want = run(code, host, sig)
        got = run(code, preloaded, sig)
        if got != want:
            failed += 1
            print(f'{name}: with the library {got!r}, without {want!r}')
        else:
            print(f'{name}: same: {got!r}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
