"""The built hub (TRELVANA_BINARY) for the page's tests, started and stopped
by the script that speaks to it, and a terminal client beside it."""
import os
import re
import socket
import subprocess
import threading
import time

STEP = 15
# Options every hub of the run is given (the I/O threads, say).
EXTRA = []


class Hub:
    """A headless hub on 127.0.0.1: its plain and web ports (picked by the
    system unless given), what it says on stderr kept as it comes."""

    def __init__(self, *extra, port=0, web=0):
        self.extra = list(extra)
        self.start(port, web)

    def start(self, port=0, web=0):
        arguments = [os.environ["TRELVANA_BINARY"], "--headless", "--bind", "127.0.0.1", "--port", str(port),
                     "--web-port", str(web)] + EXTRA + self.extra
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.said = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()
        self.port = self._announced(rb"listening on [0-9.]+:(\d+)\n")
        self.web = self._announced(rb"listening for browsers on http://[0-9.]+:(\d+)/\n")

    def _read(self, process):
        for line in process.stderr:
            with self.lock:
                self.said += line

    def _announced(self, pattern):
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            with self.lock:
                found = re.search(pattern, self.said)
            if found:
                return int(found.group(1))
            assert self.process.poll() is None, "the hub ended: %r" % self.said
            time.sleep(0.02)
        raise AssertionError("the hub never said %r: %r" % (pattern, self.said))

    def url(self, query=""):
        return "ws://127.0.0.1:%d/ws%s" % (self.web, query)

    def stop(self, sig=15):
        self.process.send_signal(sig)
        self.process.wait(STEP)

    def restart(self):
        self.stop()
        self.start(self.port, self.web)

    def control(self, *request):
        """A subcommand of the same binary, asked of this hub: its output."""
        done = subprocess.run([os.environ["TRELVANA_BINARY"]] + list(request) + ["--port", str(self.port)],
                              capture_output=True, timeout=STEP)
        assert done.returncode == 0, done
        return done.stdout.decode()

    def kick(self, transport):
        """Resets every client of `transport` (websocket, tcp): how many."""
        import json
        clients = json.loads(self.control("clients", "--json"))["clients"]
        ids = [str(client["id"]) for client in clients if client["transport"] == transport]
        for number in ids:
            self.control("kick", number)
        return len(ids)


class Terminal:
    """A plain TCP client: it sends, and checks that the room relayed."""

    def __init__(self, hub):
        self.sock = socket.create_connection(("127.0.0.1", hub.port))
        self.sock.settimeout(STEP)
        self.stream = b""

    def relayed(self, data):
        """Sends data and waits until it came back, so that one send is one chunk."""
        expected = self.stream + data
        self.sock.sendall(data)
        while len(self.stream) < len(expected):
            got = self.sock.recv(65536)
            assert got, "the hub closed the terminal"
            self.stream += got
        assert self.stream == expected, "the terminal got %r" % self.stream[-200:]

    def asked_history(self, reply):
        """Sends '%' and waits for the room's `reply`."""
        expected = self.stream + reply
        self.sock.sendall(b"%")
        while len(self.stream) < len(expected):
            got = self.sock.recv(65536)
            assert got, "the hub closed the terminal"
            self.stream += got
        assert self.stream == expected, "the terminal got %r" % self.stream[-200:]

    def lines(self, first, count):
        sent = []
        for number in range(first, first + count):
            chunk = b"line %d\n" % number
            self.relayed(chunk)
            sent.append(chunk)
        return sent


class Nats:
    """A nats-server with JetStream of the script's own, on loopback, its
    store in a directory that goes with it."""

    def __init__(self):
        import shutil
        import tempfile
        self.directory = tempfile.mkdtemp(prefix="trelvana-nats-")
        executable = shutil.which("nats-server") or shutil.which("nats-server", path="/usr/sbin:/usr/local/bin")
        self.log = open(os.path.join(self.directory, "log"), "wb+")
        self.process = subprocess.Popen([executable, "-js", "-a", "127.0.0.1", "-p", "-1", "-sd",
                                         os.path.join(self.directory, "store")],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + STEP
        while True:
            with open(self.log.name, "rb") as said:
                found = re.search(rb"Listening for client connections on 127\.0\.0\.1:(\d+)", said.read())
            if found:
                self.port = int(found.group(1))
                break
            assert time.monotonic() < deadline and self.process.poll() is None, "nats-server did not start"
            time.sleep(0.02)

    def hub_options(self, room):
        return ["--cluster", "nats://127.0.0.1:%d" % self.port, "--room", room]

    def purge(self, stream):
        """Purges `stream` as an operator would, over the NATS protocol
        itself (the JetStream API's subject): whether it said success."""
        sock = socket.create_connection(("127.0.0.1", self.port))
        sock.settimeout(STEP)
        said = b""
        while b"\r\n" not in said:
            said += sock.recv(4096)
        subject = "$JS.API.STREAM.PURGE.%s" % stream
        sock.sendall(b'CONNECT {"verbose":false}\r\nSUB _INBOX.purge 1\r\nPUB %s _INBOX.purge 0\r\n\r\nPING\r\n'
                     % subject.encode())
        said = b""
        while b'"success"' not in said and b'"error"' not in said:
            got = sock.recv(4096)
            assert got, "nats-server closed: %r" % said
            said += got
        sock.close()
        return b'"success":true' in said

    def stop(self):
        import shutil
        self.process.terminate()
        self.process.wait(STEP)
        self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)
