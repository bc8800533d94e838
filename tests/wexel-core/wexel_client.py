"""A small client of the terminal-session server, written from the wire protocol alone:
the JSON hello line, 9-byte little-endian frame headers {u32 channel, u8 kind, u32 length},
JSON-RPC on channel 0 and streams on the channels that replies name."""

import json
import os
import socket
import struct
import subprocess
import tempfile
import time

HELLO = b'{"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}}\n'
BINARY = os.environ.get("WEXEL_CORE_BIN") or os.path.join(
    os.environ.get("OLVA_BUILD_DIR", ""), "bin", "wexel-core")


def frame(channel, kind, payload=b""):
    return struct.pack("<IBI", channel, kind, len(payload)) + payload


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(error.get("message"))
        self.error = error
        self.kind = (error.get("data") or {}).get("kind")


class Core:
    """One connection. Frames that arrive while waiting for something else are kept per channel."""

    def __init__(self, path, timeout=5.0, hello=True, credit=True):
        self.credit = credit
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.replies = {}
        self.channels = {}
        self.closed = False
        self.hello_result = self.hello() if hello else None

    def close(self):
        self.sock.close()

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("nothing arrived in time")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            raise ConnectionError("the core closed the connection")
        self.buffer += data

    def read_line(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self._recv(deadline)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def hello(self, line=HELLO):
        self.sock.sendall(line)
        reply = self.read_line()
        if "error" in reply:
            raise RpcError(reply["error"])
        return reply["result"]

    def read_frame(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < 9:
            self._recv(deadline)
        channel, kind, length = struct.unpack("<IBI", self.buffer[:9])
        while len(self.buffer) < 9 + length:
            self._recv(deadline)
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        return channel, kind, payload

    def _pump(self, timeout):
        channel, kind, payload = self.read_frame(timeout)
        if channel == 0:
            if kind == 0:
                msg = json.loads(payload)
                if "id" in msg:
                    self.replies[msg["id"]] = msg
        else:
            self.channels.setdefault(channel, []).append((kind, payload))
            if kind == 0 and self.credit:  # credit what was taken, as clients do
                self.send(frame(channel, 1, struct.pack("<I", len(payload))))

    def send(self, data):
        self.sock.sendall(data)

    def start_request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method, "params": {} if params is None else params}
        self.send(frame(0, 0, json.dumps(msg).encode()))
        return rid

    def wait_reply(self, rid, timeout=5.0):
        deadline = time.monotonic() + timeout
        while rid not in self.replies:
            self._pump(deadline - time.monotonic())
        msg = self.replies.pop(rid)
        if "error" in msg:
            raise RpcError(msg["error"])
        return msg.get("result")

    def call(self, method, params=None, timeout=5.0):
        return self.wait_reply(self.start_request(method, params), timeout)

    def channel_message(self, channel, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.channels.get(channel):
            self._pump(deadline - time.monotonic())
        return self.channels[channel].pop(0)


class Events:
    """The event stream of one subscription, decoded into messages."""

    def __init__(self, core, params=None):
        self.core = core
        result = core.call("events.subscribe", params or {})
        self.channel = result["channel"]
        self.snapshot = result
        self.pending = b""
        self.messages = []

    def next(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.messages:
            kind, payload = self.core.channel_message(self.channel, deadline - time.monotonic())
            if kind != 0:
                raise ConnectionError("the event stream ended")
            self.pending += payload
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                self.messages.append(json.loads(line))
        return self.messages.pop(0)

    def until(self, predicate, timeout=5.0):
        """Events up to and including the first one the predicate accepts."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            msg = self.next(deadline - time.monotonic())
            seen.append(msg)
            if msg["method"] == "event" and predicate(msg["params"]):
                return seen


def wait_for(predicate, timeout=5.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Session:
    """A server of a session of its own, in a private temporary runtime folder."""

    def __init__(self, name="test", extra_env=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="wxc-")
        self.root = self.tmp.name
        self.env = dict(os.environ)
        for key in ("WX_SOCKET", "WX_TERMINAL_ID", "WX_TERMINAL_SOCKET"):
            self.env.pop(key, None)
        self.env.update({"XDG_RUNTIME_DIR": self.root, "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                         "HOME": self.root, "WX_SESSION": name, "USER": "tester-1", "SHELL": "/bin/sh"})
        self.env.update(extra_env or {})
        # The endpoint rule, derived here on its own: <runtime>/olva/wexel-core-<user>-<session>.sock
        self.path = os.path.join(self.root, "olva", "wexel-core-tester1-%s.sock" % name)
        self.pids = []  # every server this session started, ended for sure in stop()

    def start(self):
        done = subprocess.run([BINARY, "server", "start"], env=self.env, timeout=15,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("server start failed: " + done.stderr)
        try:
            c = self.connect()
            self.pids.append(c.call("server.status")["pid"])
            c.close()
        except (OSError, ConnectionError, TimeoutError, RpcError):
            pass
        return done

    def connect(self, **kw):
        return Core(self.path, **kw)

    def stop(self):
        if os.path.exists(self.path):
            pid = None
            try:
                c = self.connect()
                pid = c.call("server.status")["pid"]
                c.call("server.stop")
                c.close()
            except (OSError, ConnectionError, TimeoutError, RpcError):
                pass
            wait_for(lambda: not os.path.exists(self.path), 5)
            if pid:  # the server ends after its terminals: then nothing writes here any more
                wait_for(lambda: not process_runs(pid), 5)
        for pid in self.pids:  # a test that failed half-way leaves no server behind
            if process_runs(pid):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
        self.tmp.cleanup()


def process_runs(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, its record is read
        return False


def session_of(pid):
    """The session id of a running process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[3])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None
