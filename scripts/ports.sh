# shellcheck shell=bash
# Loopback port helpers shared by the scripts and the benchmarks; sourced, not run.

# port_free PORT: true when 127.0.0.1:PORT can be bound now.
port_free() {
  python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

# free_port: a port on 127.0.0.1 that the kernel calls free.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

# port_listened_by PORT PID: true when PID itself listens on 127.0.0.1:PORT (not another process that
# took the port after it was picked).
port_listened_by() {
  python3 -c 'import os, sys
port, pid = int(sys.argv[1]), sys.argv[2]
inodes = set()
for name in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        with open(name) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add("socket:[" + cols[9] + "]")
    except OSError:
        pass
try:
    fds = os.listdir("/proc/%s/fd" % pid)
except OSError:
    sys.exit(1)
for fd in fds:
    try:
        if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes:
            sys.exit(0)
    except OSError:
        pass
sys.exit(1)' "$1" "$2"
}
