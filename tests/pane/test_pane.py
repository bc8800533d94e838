"""The pane server and link as real processes, spoken to by a raw socket client (stdlib only)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

FIXTURE = os.environ.get("PANE_FIXTURE_BIN", "olva-pane-fixture")
LIMIT = 10.0  # seconds for any single wait


class Client:
    """A raw pane client: one JSON request per line, answer lines read back."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(LIMIT)
        self.sock.connect(path)
        self.buf = b""

    def send(self, raw):
        self.sock.sendall(raw if isinstance(raw, bytes) else raw.encode())

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def ask(self, raw):
        self.send(raw + "\n")
        line = self.line()
        return None if line is None else json.loads(line)

    def close(self):
        self.sock.close()


def wait_for(predicate, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class PaneCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pane-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, OLVA_HOME=os.path.join(self.tmp, "home"), OLVA_LOG="off")
        self.procs = []
        self.endpoint = os.path.join(self.tmp, "panes", "default", "p1.sock")

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=LIMIT)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    def start_server(self, endpoint=None, wait=True):
        endpoint = endpoint or self.endpoint
        p = subprocess.Popen([FIXTURE, "serve", endpoint], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        if wait:
            wait_for(lambda: self.connectable(endpoint), "the server to listen")
        return p

    @staticmethod
    def connectable(path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return True
        except OSError:
            return False
        finally:
            s.close()


class ServeTest(PaneCase):
    def test_greeting_answers_and_bad_lines(self):
        self.start_server()
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        # Nothing is said before the client's first line.
        c.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.sock.recv(1)
        c.sock.settimeout(LIMIT)

        c.send('{"type":"describe"}\n')
        raw = c.line()
        keys = list(json.loads(raw).keys())
        self.assertEqual(keys[:3], ["olva_version", "resource_health", "folder_replies"])
        answer = json.loads(raw)
        self.assertEqual(answer["olva_version"], "0.1.124")
        self.assertIs(answer["resource_health"], True)
        self.assertEqual(answer["type"], "folder")
        self.assertEqual(answer["folder"], "fixture")

        for bad in ["not json", '{"type":"no_such_request"}', '{"type":"older"}', '{"type":"describe"} {"type":"describe"}']:
            with self.subTest(line=bad):
                answer = c.ask(bad)
                self.assertEqual(answer["type"], "error")
                self.assertTrue(answer["message"].startswith("bad request: "), answer["message"])

        # Blank lines are passed over; the connection goes on after every bad line.
        c.send("   \r\n\n")
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "folder")
        self.assertEqual(c.ask('{"type":"resource_health"}')["type"], "resource_health")
        # A request of another pane kind is refused with its own sentence.
        self.assertEqual(c.ask('{"type":"preview_content","url":"https://example.org"}')["message"], "Content previews require a chat pane")
        self.assertEqual(c.ask('{"type":"cancel"}')["message"], "this pane is files -- there is no agent here to talk to")

    def test_many_clients_at_once_and_a_silent_one(self):
        self.start_server()
        silent = Client(self.endpoint)  # connects and never writes: holds up nobody
        self.addCleanup(silent.close)
        clients = [Client(self.endpoint) for _ in range(8)]
        for c in clients:
            c.send('{"type":"describe"}\n')
        for c in clients:
            self.assertEqual(json.loads(c.line())["type"], "folder")
            c.close()

    def test_endpoint_folder_and_socket_are_private(self):
        self.start_server()
        self.assertEqual(os.stat(os.path.dirname(self.endpoint)).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(self.endpoint).st_mode & 0o777, 0o600)

    def test_long_endpoint_path_is_bound_at_its_stand_in(self):
        deep = os.path.join(self.tmp, "panes", "x" * 60, "y" * 60, "p.sock")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        self.start_server(deep, wait=False)
        import hashlib
        standin = os.path.join(self.tmp, "run", "olva", hashlib.sha256(deep.encode()).hexdigest()[:32] + ".sock")
        wait_for(lambda: self.connectable(standin), "the stand-in socket")
        self.assertTrue(os.path.exists(deep))  # the endpoint stays visible in its folder
        c = Client(standin)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "folder")


class RecoveryTest(PaneCase):
    def test_kill_9_then_a_new_server_recovers_the_endpoint(self):
        first = self.start_server()
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=LIMIT)
        self.assertTrue(os.path.exists(self.endpoint))  # left behind
        self.start_server()
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "folder")

    def test_second_live_server_stops_and_the_first_goes_on(self):
        self.start_server()
        second = self.start_server(wait=False)
        second.wait(timeout=LIMIT)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("a olva daemon is already running", second.stderr.read().decode())
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "folder")


class PeerTest(PaneCase):
    def test_client_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as nobody")
        self.start_server()
        # The client keeps the right to pass the private folder, so only the server's own peer check
        # stands between it and the pane.
        # The server may close before the request is even written: a broken pipe is a refusal too.
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX);s.settimeout(5);s.connect(sys.argv[1])\n"
                  "try:\n s.sendall(b'{\"type\":\"describe\"}\\n');d=s.recv(100)\nexcept OSError as e:\n d=b''\n"
                  "print('answered' if d else 'refused')\n")
        out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                              "/usr/bin/python3", "-c", script, self.endpoint],
                             capture_output=True, timeout=LIMIT, text=True)
        self.assertEqual(out.stdout.strip(), "refused", out.stderr)
        # Our own uid is still served.
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "folder")


class LinkTest(PaneCase):
    def start_link(self):
        p = subprocess.Popen([FIXTURE, "link", self.endpoint], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def read_until(self, link, predicate):
        import select
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([link.stdout], [], [], 0.2)
            if ready:
                line = link.stdout.readline()
                if not line:
                    break
                if predicate(line):
                    return line
        raise AssertionError("the link never reported what was expected")

    def test_link_reconnects_after_a_restart(self):
        server = self.start_server()
        link = self.start_link()
        self.read_until(link, lambda l: "connected=1" in l and "sessions=1" in l and "version=0.1.124" in l)
        server.send_signal(signal.SIGKILL)
        server.wait(timeout=LIMIT)
        self.read_until(link, lambda l: "connected=0" in l)
        self.start_server()
        self.read_until(link, lambda l: "connected=1" in l and "sessions=2" in l)

    def test_link_stops_for_good_on_an_incompatible_server(self):
        os.makedirs(os.path.dirname(self.endpoint), mode=0o700)
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(self.endpoint)
        srv.listen(4)
        srv.settimeout(LIMIT)
        self.addCleanup(srv.close)
        env = dict(self.env, OLVA_LOG="olva_core=warn")
        self.env = env
        link = self.start_link()
        conn, _ = srv.accept()
        conn.recv(4096)
        conn.sendall(b"\x01this is no pane line\n")
        conn.close()
        out, err = link.communicate(timeout=LIMIT)
        self.assertEqual(link.returncode, 3, out + err)
        self.assertIn("incompatible=1", out)
        self.assertIn("This Olva build cannot read the running session.", out)
        # No further attempt was made.
        srv.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            srv.accept()


if __name__ == "__main__":
    unittest.main()
