"""Types Ctrl-C at kxhost on a pseudo-terminal, as a person at a terminal
would, while kxhost runs a job.

  kxhost_interrupt.py PRESSES PROGRAM KXHOST ARGS...

kxhost runs on the terminal in the foreground. Once it has started
PROGRAM (resbundle or bookseal), the program is held (SIGSTOP), so that
each Ctrl-C meets the job however fast the machine is. After the first
Ctrl-C the script waits until kxhost has acted on it: the cancel message
sent (kxhost closes resbundle's standard input after it) or bookseal
signalled. With PRESSES 2 the second Ctrl-C follows, and the program is
left held (a kill ends it anyway); with 1 it goes on. Prints what kxhost
wrote, then "exit status N".
"""
import os
import pty
import signal
import sys
import threading
import time


def children(pid):
    """The children of every thread of pid."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:  # pid has ended.
        return found
    for task in tasks:  # A thread may end meanwhile: it has none then.
        found += [int(c) for c in
                  read_proc(f"/proc/{pid}/task/{task}/children").split()]
    return found


def until(condition):
    """Waits until condition() holds. /proc tells no one when it changes, so
    it is looked at again every few milliseconds."""
    while not condition():
        time.sleep(0.005)


def read_proc(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def started(kxhost, name):
    """The pid of kxhost's child name, once it runs that program."""
    for child in children(kxhost):
        if read_proc(f"/proc/{child}/comm").strip() == name:
            return child
    return None


def state(pid):
    # The field after the name in parentheses (which may hold spaces).
    stat = read_proc(f"/proc/{pid}/stat")
    return stat[stat.rfind(")") + 2:][:1]


def pipe_of(link):
    try:
        return os.readlink(link)
    except OSError:
        return None


def holds(kxhost, target):
    """Whether kxhost has a descriptor of target ("pipe:[...]")."""
    fds = f"/proc/{kxhost}/fd"
    try:
        return any(pipe_of(f"{fds}/{fd}") == target for fd in os.listdir(fds))
    except FileNotFoundError:  # kxhost has ended.
        return False


def pending(pid, signum):
    """Whether signum waits to be delivered to pid."""
    for line in read_proc(f"/proc/{pid}/status").splitlines():
        key, _, value = line.partition(":")
        if key in ("SigPnd", "ShdPnd") and int(value, 16) >> (signum - 1) & 1:
            return True
    return False


def main():
    presses, program, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    pid, terminal = pty.fork()
    if pid == 0:
        os.execv(command[0], command)

    # What kxhost writes to the terminal, read all along, so that it never
    # waits for room to write.
    output = bytearray()

    def read():
        while True:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # The terminal's last user has gone.
                return
            if not chunk:
                return
            output.extend(chunk)

    reader = threading.Thread(target=read)
    reader.start()

    until(lambda: started(pid, program) is not None
          or state(pid) in ("Z", ""))
    child = started(pid, program)
    if child is None:
        sys.exit(f"kxhost ended before it started {program}")
    os.kill(child, signal.SIGSTOP)
    until(lambda: state(child) == "T")
    stdin = pipe_of(f"/proc/{child}/fd/0")

    os.write(terminal, b"\x03")
    if program == "resbundle":
        until(lambda: not holds(pid, stdin))
    else:
        until(lambda: pending(child, signal.SIGTERM)
              or state(pid) in ("Z", ""))
    if presses == 2:
        os.write(terminal, b"\x03")
    else:
        os.kill(child, signal.SIGCONT)

    _, status = os.waitpid(pid, 0)
    # A kxhost that did not end its program leaves it held: it goes too.
    if state(child) == "T":
        os.kill(child, signal.SIGKILL)
    reader.join()
    os.close(terminal)
    sys.stdout.write(output.decode(errors="replace"))
    print(f"exit status {os.waitstatus_to_exitcode(status)}")


main()
