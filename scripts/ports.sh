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
