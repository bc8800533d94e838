"""The pane server and link as real processes, spoken to by a raw socket client (stdlib only)."""

import json
import os
import shlex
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
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=LIMIT)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    def start_server(self, endpoint=None, wait=True, kind="files", agent=None):
        endpoint = endpoint or self.endpoint
        args = [FIXTURE, "serve", endpoint, kind, self.root] + ([agent] if agent else [])
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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
        self.assertEqual(answer["type"], "files_attached")
        self.assertEqual(answer["files"]["id"], "fixture-pane")
        self.assertEqual(answer["files"]["state"]["root"], self.root)

        for bad in ["not json", '{"type":"no_such_request"}', '{"type":"older"}', '{"type":"describe"} {"type":"describe"}']:
            with self.subTest(line=bad):
                answer = c.ask(bad)
                self.assertEqual(answer["type"], "error")
                self.assertTrue(answer["message"].startswith("bad request: "), answer["message"])

        # Blank lines are passed over; the connection goes on after every bad line.
        c.send("   \r\n\n")
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "files_attached")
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
            self.assertEqual(json.loads(c.line())["type"], "files_attached")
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
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "files_attached")


class RecoveryTest(PaneCase):
    def test_kill_9_then_a_new_server_recovers_the_endpoint(self):
        first = self.start_server()
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=LIMIT)
        self.assertTrue(os.path.exists(self.endpoint))  # left behind
        self.start_server()
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "files_attached")

    def test_second_live_server_stops_and_the_first_goes_on(self):
        self.start_server()
        second = self.start_server(wait=False)
        second.wait(timeout=LIMIT)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("a olva daemon is already running", second.stderr.read().decode())
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "files_attached")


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
        self.assertEqual(c.ask('{"type":"describe"}')["type"], "files_attached")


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

    def test_a_name_that_is_not_utf8_keeps_lines_readable_and_the_link_connected(self):
        open(os.path.join(self.root.encode(), b"\xff.txt"), "wb").close()
        self.start_server()
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        listing = c.ask('{"type":"watch"}')
        self.assertEqual([e["name"] for e in listing["state"]["entries"]], ["\ufffd.txt"])
        link = self.start_link()
        self.read_until(link, lambda l: "connected=1" in l and "sessions=1" in l)
        time.sleep(1.0)
        # Nothing broke the session in the meantime.
        link.send_signal(signal.SIGTERM)
        out, _ = link.communicate(timeout=LIMIT)
        self.assertNotIn("sessions=2", out)
        self.assertNotIn("connected=0", out)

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


def upload_steps(data, name="notes.txt"):
    """The request lines of one upload of `data` in 256 KiB chunks."""
    import base64
    import hashlib
    steps = [{"Begin": {"name": name, "mime": "text/plain", "size": len(data)}}]
    for i in range(0, max(len(data), 1), 256 * 1024):
        steps.append({"Chunk": {"data": base64.b64encode(data[i:i + 256 * 1024]).decode()}})
    steps.append({"Finish": {"sha256": hashlib.sha256(data).hexdigest()}})
    return [json.dumps({"type": "upload_attachment", "transfer": t}) for t in steps]


class FilesPaneRequestsTest(PaneCase):
    """A files pane answers every request its connection takes, through its own handler."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.root, "readme.md"), "w") as f:
            f.write("# Hello\n")
        os.makedirs(os.path.join(self.root, "notes"))
        with open(os.path.join(self.root, "notes", "b.md"), "w") as f:
            f.write("b")
        self.env["HOME"] = self.root
        self.start_server()
        self.c = Client(self.endpoint)
        self.addCleanup(self.c.close)

    def test_file_links(self):
        readme = os.path.realpath(os.path.join(self.root, "readme.md"))
        cases = [
            ("~/readme.md", {"type": "file_link", "path": readme}),
            (self.root + "/notes/../readme.md", {"type": "file_link", "path": readme}),
            ("~", {"type": "file_link", "path": os.path.realpath(self.root)}),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                got = self.c.ask(json.dumps({"type": "resolve_file_link", "path": path}))
                self.assertEqual({k: got[k] for k in want}, want)
        missing = self.c.ask(json.dumps({"type": "resolve_file_link", "path": "~/nothing"}))
        self.assertEqual(missing["type"], "error")
        self.assertTrue(missing["message"].startswith("Could not open ~/nothing: "), missing["message"])
        device = self.c.ask(json.dumps({"type": "resolve_file_link", "path": "/dev/null"}))
        self.assertEqual(device["message"], "/dev/null is not a file or folder")

    def test_previews_and_their_watching_form(self):
        shown = self.c.ask(json.dumps({"type": "preview_file", "path": "readme.md"}))
        self.assertEqual(shown["type"], "files", shown)
        self.assertEqual(shown["state"]["selected"]["name"], "readme.md")
        self.assertEqual(shown["state"]["selected"]["body"], {"kind": "markdown", "text": "# Hello\n"})
        full = self.c.ask(json.dumps({"type": "load_file_preview", "path": os.path.join(self.root, "notes", "b.md")}))
        self.assertEqual(full["state"]["selected"]["name"], "b.md")
        linked = self.c.ask(json.dumps({"type": "preview_note_link", "root": self.root, "from": "readme.md",
                                        "target": "notes/b", "wiki": True}))
        self.assertEqual(linked["state"]["selected"]["name"], "b.md")
        lost = self.c.ask(json.dumps({"type": "preview_note_link", "root": self.root, "from": "readme.md",
                                      "target": "gone.md", "wiki": False}))
        self.assertEqual(lost["message"], "The note link did not lead to a file")
        cleared = self.c.ask(json.dumps({"type": "preview_file", "path": None}))
        self.assertIsNone(cleared["state"]["selected"])
        # restore_at ties a preview to the pane's place: while the pane is there the path is shown,
        # once it moved on what the pane shows is; a file gone since gives the plain listing.
        at = cleared["state"]["location"]
        self.assertEqual(self.c.ask(json.dumps({"type": "select_file", "path": "readme.md"}))["type"], "ok")
        here = self.c.ask(json.dumps({"type": "preview_file", "path": "readme.md", "restore_at": at}))
        self.assertEqual(here["state"]["selected"]["name"], "readme.md")
        moved = self.c.ask(json.dumps({"type": "preview_file", "path": "notes/b.md", "restore_at": at + 5}))
        self.assertEqual(moved["state"]["selected"]["name"], "readme.md")
        gone = self.c.ask(json.dumps({"type": "preview_file", "path": "gone.md", "restore_at": at}))
        self.assertEqual((gone["type"], gone["state"]["selected"]), ("files", None))
        self.assertEqual(self.c.ask(json.dumps({"type": "load_file_preview", "path": ""}))["message"], "No file selected")

        # A watching connection gets its previews as file_preview, beside its listing.
        w = Client(self.endpoint)
        self.addCleanup(w.close)
        self.assertEqual(w.ask('{"type":"watch"}')["type"], "files")
        preview = w.ask(json.dumps({"type": "preview_file", "path": "readme.md"}))
        while preview["type"] == "files":  # a refresh may come between
            preview = json.loads(w.line())
        self.assertEqual(preview["type"], "file_preview")
        self.assertEqual(preview["result"]["Ok"]["selected"]["name"], "readme.md")
        refused = w.ask(json.dumps({"type": "preview_file", "path": "notes"}))
        while refused["type"] == "files":
            refused = json.loads(w.line())
        self.assertEqual(refused["result"], {"Err": "No file selected"})
        # The watching connection's own view of the tree answers its view requests, and previews go on.
        for line in [{"type": "toggle_directory", "path": os.path.join(self.root, "notes")},
                     {"type": "files_at", "root": "/elsewhere", "request": {"type": "reveal_file", "path": "x"}},
                     {"type": "files_at", "root": self.root, "request": {"type": "browse_files", "expanded": []}}]:
            answer = w.ask(json.dumps(line))
            while answer["type"] == "files":
                answer = json.loads(w.line())
            self.assertEqual(answer["type"], "ok", line)
        again = w.ask(json.dumps({"type": "load_file_preview", "path": os.path.join(self.root, "notes", "b.md")}))
        while again["type"] == "files":
            again = json.loads(w.line())
        self.assertEqual(again["result"]["Ok"]["selected"]["name"], "b.md")

    def test_an_upload_not_announced_for_the_folder_is_refused(self):
        # Only place_file and import_file put uploads into the folder; one begun by the client
        # alone is a conversation's, and the staged file goes.
        data = os.urandom(300 * 1024)
        answers = [self.c.ask(line) for line in upload_steps(data)]
        self.assertEqual([a["type"] for a in answers[:-1]], ["ok"] * (len(answers) - 1))
        self.assertEqual(answers[-1]["message"], "Only a conversation takes attachments")
        self.assertEqual(sorted(os.listdir(self.root)), ["notes", "readme.md"])

        bad = upload_steps(b"abc")
        self.assertEqual(self.c.ask(bad[1])["message"], "No upload is in progress")
        self.c.ask(bad[0])
        self.assertEqual(self.c.ask(json.dumps({"type": "upload_attachment", "transfer": {"Chunk": {"data": "!!"}}}))["message"],
                         "An upload chunk is not valid base64")
        self.assertEqual(self.c.ask(json.dumps({"type": "upload_attachment", "transfer": {"Finish": {"sha256": "0" * 64}}}))["message"],
                         "notes.txt did not arrive whole or changed while it was sent. Try again.")
        self.assertEqual(self.c.ask(json.dumps({"type": "upload_attachment", "transfer": "Cancel"}))["type"], "ok")

    def test_the_other_connection_requests(self):
        health = self.c.ask('{"type":"resource_health"}')
        self.assertEqual(health["type"], "resource_health")
        self.assertIn(health["reading"]["memory"], ("Normal", "LowAvailable"))
        self.assertIsInstance(health["reading"]["disk_low"], bool)
        for line, message in [
            ('{"type":"browser_control","request":{"kind":"list"}}', "Browser tools require a browser pane"),
            ('{"type":"app_control","request":{"kind":"list"}}', "App controls require a conversation pane"),
            ('{"type":"preview_content","url":"readme.md"}', "Content previews require a chat pane"),
            ('{"type":"sync_file","path":"a.olva-crdt","revision":null,"cursor":null}', "Editor history cannot itself be live edited"),
            ('{"type":"sync_file","path":"a.md","revision":null,"cursor":{"id":"","name":"x","person_id":null,"anchor":[],"head":[]}}', "Invalid editor cursor"),
            (json.dumps({"type": "files_at", "root": "/elsewhere", "request": {"type": "select_file", "path": "a"}}),
             "The folder changed. Try again in the current folder."),
            (json.dumps({"type": "files_at", "root": self.root, "request": {"type": "files_at", "root": self.root, "request": {"type": "describe"}}}),
             "Nested files commands are not supported"),
            ('{"type":"repoint","folder":"/elsewhere"}', "The open folder changed. Choose it again."),
        ]:
            with self.subTest(line=line):
                self.assertEqual(self.c.ask(line)["message"], message)
        # files_at for the current root carries its request out; outside a watch, a view change for
        # another folder is refused like any other command.
        self.assertEqual(self.c.ask(json.dumps({"type": "files_at", "root": self.root, "request": {"type": "describe"}}))["type"], "files_attached")
        self.assertEqual(self.c.ask(json.dumps({"type": "files_at", "root": "/elsewhere", "request": {"type": "browse_files", "expanded": []}}))["message"],
                         "The folder changed. Try again in the current folder.")

    def test_a_request_line_that_is_not_utf8_ends_the_connection(self):
        self.assertEqual(self.c.ask('{"type":"describe"}')["type"], "files_attached")
        self.c.send(b'{"type":"resolve_file_link","path":"\xff"}\n{"type":"describe"}\n')
        self.assertIsNone(self.c.line())


def git(cwd, *args):
    subprocess.run(["git", "-C", cwd, "-c", "user.name=T", "-c", "user.email=t@example.org", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class FilesPaneCommandsTest(PaneCase):
    """The files commands over a served files pane, on real files, real git, tar and ripgrep."""

    def setUp(self):
        super().setUp()
        self.write("readme.md", "# Hello\n\nSome text about cats.\n")
        self.write("notes/b.md", "# B\n\n## Agenda\n\nfirst\n\n## Later\n\nsecond\n")
        self.write("notes/photo.png", "\x89PNG\r\n\x1a\n0000")
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        self.write_at(os.path.join(self.outside, "secret.txt"), "secret")
        os.symlink(self.outside, os.path.join(self.root, "away"))
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.root, "leak.txt"))
        self.env["HOME"] = self.tmp
        self.env["GIT_CEILING_DIRECTORIES"] = self.tmp  # the test folder may lie inside another repository
        self.start_server()
        self.c = Client(self.endpoint)
        self.addCleanup(self.c.close)

    def write(self, rel, text):
        self.write_at(os.path.join(self.root, rel), text)

    @staticmethod
    def write_at(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    GREETING = ("olva_version", "olva_machine", "folder_replies", "resource_health")

    def ask(self, request):
        # The first answer on a connection also carries the server's greeting fields.
        answer = self.c.ask(json.dumps(request))
        return {k: v for k, v in answer.items() if k not in self.GREETING}

    def state(self):
        return self.ask({"type": "describe"})["files"]["state"]

    def expanded(self):
        return {os.path.relpath(e["path"], self.state()["root"]) for e in self.state()["entries"] if e["expanded"]}

    def test_copy_entries(self):
        ok = {"type": "ok"}
        self.assertEqual(self.ask({"type": "copy_entry", "from": "notes", "to": "notes-copy"}), ok)
        with open(os.path.join(self.root, "notes-copy", "b.md")) as f:
            self.assertTrue(f.read().startswith("# B"))
        os.makedirs(os.path.join(self.root, "deep", "er"))
        self.assertEqual(self.ask({"type": "copy_entry", "from": "readme.md", "to": "deep\\er\\readme.md"}), ok)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "deep", "er", "readme.md")))
        self.assertTrue({"deep", "deep/er"} <= self.expanded(), self.expanded())
        # A hidden destination turns hidden files on.
        self.assertEqual(self.ask({"type": "copy_entry", "from": "readme.md", "to": ".readme.md"}), ok)
        self.assertTrue(self.state()["show_hidden"])

        # A link anywhere in a copied tree fails the whole copy and leaves nothing behind.
        os.symlink("b.md", os.path.join(self.root, "notes", "again.md"))
        refused = self.ask({"type": "copy_entry", "from": "notes", "to": "notes-2"})
        self.assertEqual(refused["message"], "Could not copy notes to notes-2: Symbolic links and excessively nested folders cannot be copied")
        self.assertFalse(os.path.exists(os.path.join(self.root, "notes-2")))
        for request, message in [
            ({"from": "../outside", "to": "x"}, "that path is not inside this files pane"),
            ({"from": "readme.md", "to": "/tmp/x"}, "that path is not inside this files pane"),
            ({"from": "away/secret.txt", "to": "x"}, "away/secret.txt points outside the files root"),
            ({"from": "leak.txt", "to": "x"}, "leak.txt points outside the files root"),
            ({"from": "nothing.md", "to": "x"}, "There is no nothing.md."),
            ({"from": "readme.md", "to": "away/x"}, "away is not a folder."),
            ({"from": "readme.md", "to": "gone/x"}, "There is no folder gone."),
            ({"from": "deep", "to": "deep/er/deep"}, "A folder cannot be copied inside itself"),
            ({"from": "readme.md", "to": "deep/"}, "Give the copy a name"),
            ({"from": "readme.md", "to": "notes/b.md"}, "Could not copy readme.md to notes/b.md: File exists"),
        ]:
            with self.subTest(request=request):
                self.assertEqual(self.ask(dict(request, type="copy_entry"))["message"], message)
        self.assertFalse(os.path.exists(os.path.join(self.outside, "x")))

    def test_navigate_to_typed_paths(self):
        root = os.path.realpath(self.root)
        self.ask({"type": "select_file", "path": "notes/b.md"})
        self.assertIn("notes", self.expanded())
        self.assertEqual(self.ask({"type": "navigate_files", "path": "notes"}), {"type": "ok"})
        at_notes = self.state()
        self.assertEqual(at_notes["root"], os.path.join(root, "notes"))
        self.assertEqual(self.ask({"type": "describe"})["files"]["cwd"], os.path.join(root, "notes"))
        self.assertEqual(at_notes["location"], 1)
        # Back up: the folder we came from stays open under the new root.
        self.assertEqual(self.ask({"type": "navigate_files", "path": ".."})["type"], "ok")
        self.assertEqual(self.state()["root"], root)
        self.assertIn("notes", self.expanded())
        # A file inside the root is selected; the root stays.
        self.ask({"type": "navigate_files", "path": "notes/b.md"})
        self.assertEqual(self.state()["root"], root)
        self.assertEqual(self.state()["selected"]["name"], "b.md")
        # A note outside the root moves the root to the vault that holds it.
        self.write_at(os.path.join(self.tmp, "vault", "daily", "today.md"), "today")
        os.makedirs(os.path.join(self.tmp, "vault", ".obsidian"))
        self.ask({"type": "navigate_files", "path": os.path.join(self.tmp, "vault", "daily", "today.md")})
        vault = self.state()
        self.assertEqual(vault["root"], os.path.realpath(os.path.join(self.tmp, "vault")))
        self.assertEqual(vault["selected"]["name"], "today.md")
        self.ask({"type": "navigate_files", "path": "~"})
        self.assertEqual(self.state()["root"], os.path.realpath(self.tmp))
        self.assertEqual(self.ask({"type": "navigate_files", "path": ""})["message"], "Enter a folder or file path")
        self.assertEqual(self.ask({"type": "navigate_files", "path": "nothing"})["message"],
                         "could not open nothing: No such file or directory")
        # files_at for a root the pane left: a navigation goes from the client's root, others are refused.
        self.assertEqual(self.ask({"type": "files_at", "root": root, "request": {"type": "navigate_files", "path": "notes"}}),
                         {"type": "ok"})
        self.assertEqual(self.state()["root"], os.path.join(root, "notes"))
        self.assertEqual(self.ask({"type": "files_at", "root": root, "request": {"type": "select_file", "path": "b.md"}})["message"],
                         "The folder changed. Try again in the current folder.")

    def test_git_status_and_search(self):
        ask_git = lambda path=None, diff_only=False: self.ask({"type": "read_files_git", "path": path, "diff_only": diff_only})
        self.assertEqual(ask_git(), {"type": "error", "message": "This folder is not inside a Git repository."})
        git(self.root, "init", "-q", "-b", "main")
        git(self.root, "add", "readme.md")
        git(self.root, "commit", "-q", "-m", "first")
        self.write("readme.md", "# Hello\n\nSome text about dogs.\n")
        # The repository's own config cannot make the Git state run a program.
        ran = os.path.join(self.tmp, "fsmonitor-ran")
        git(self.root, "config", "core.fsmonitor", "touch " + ran + "; false")
        got = ask_git()
        self.assertFalse(os.path.exists(ran))
        self.assertEqual(got["type"], "files_git", got)
        self.assertEqual(got["git"]["branch"], "main")
        self.assertEqual(got["git"]["repositories"][0]["path"], os.path.realpath(self.root))
        changed = {f["path"]: (f["index"], f["worktree"]) for f in got["git"]["files"]}
        self.assertEqual(changed["readme.md"], ("", "M"))
        self.assertEqual(changed["notes/b.md"], ("?", "?"))
        diff = ask_git("readme.md", True)["git"]
        self.assertEqual(diff["files"], [])
        self.assertEqual((diff["diff"]["path"], diff["diff"]["added"], diff["diff"]["removed"]), ("readme.md", 1, 1))
        texts = [line["text"] for line in diff["diff"]["lines"]]
        self.assertIn("Some text about dogs.", texts)
        self.assertIn("Some text about cats.", texts)
        fresh = ask_git("notes/b.md", True)["git"]["diff"]
        self.assertEqual((fresh["is_new"], fresh["added"]), (True, 9))
        self.assertEqual(ask_git("leak.txt")["message"], "that path is not inside this files pane")

        found = self.ask({"type": "search_files", "query": "dogs", "client": "t", "filenames": False})
        self.assertEqual(found["type"], "file_search", found)
        hits = found["search"]["hits"]
        self.assertEqual([(h["path"], h["line"], h["text"], h["before"]) for h in hits], [("readme.md", 3, "Some text about dogs.", "")])
        names = self.ask({"type": "search_files", "query": "PHOTO", "client": "t", "filenames": True})["search"]["hits"]
        self.assertEqual([h["path"] for h in names], ["notes/photo.png"])
        # Links out of the root are not followed by the search.
        self.assertEqual(self.ask({"type": "search_files", "query": "secret", "client": "t", "filenames": False})["search"]["hits"], [])

    def test_embeds_and_hidden_files(self):
        link = self.ask({"type": "resolve_embed", "from": "notes/b.md", "src": "photo.png"})
        self.assertEqual(link, {"type": "file_link", "path": "notes/photo.png"})
        self.assertEqual(self.ask({"type": "resolve_embed", "from": "readme.md", "src": "b"})["path"], "notes/b.md")
        section = self.ask({"type": "read_file_embed", "from": "readme.md", "src": "b#Agenda"})
        self.assertEqual(section["file"]["body"], {"kind": "markdown", "text": "## Agenda\n\nfirst\n\n"})
        whole = self.ask({"type": "read_file_embed", "from": "readme.md", "src": "b#"})
        self.assertTrue(whole["file"]["body"]["text"].startswith("# B"))
        for src, message in [("%FF.png", "The embed has invalid UTF-8"), ("missing.png", "missing.png was not found"),
                             ("b#%FF", "The embed heading has invalid UTF-8")]:
            with self.subTest(src=src):
                got = self.ask({"type": "read_file_embed" if "#" in src else "resolve_embed", "from": "readme.md", "src": src})
                self.assertEqual(got["message"], message)
        self.assertEqual(self.ask({"type": "resolve_embed", "from": "../x.md", "src": "b"})["message"],
                         "that path is not inside this files pane")
        self.assertEqual(self.ask({"type": "show_hidden_files", "show": True}), {"type": "ok"})
        self.assertTrue(self.state()["show_hidden"])
        self.assertEqual(self.ask({"type": "clear_file_selection"}), {"type": "ok"})
        self.assertEqual(self.ask({"type": "nudge"}), {"type": "ok"})

    def test_placing_uploads(self):
        def upload(data):
            steps = upload_steps(data)[1:]  # the announcement began it
            return [self.ask(json.loads(line)) for line in steps][-1]
        self.assertEqual(self.ask({"type": "place_file", "from": "notes/b.md", "name": "photo.png", "size": 12}), {"type": "ok"})
        self.assertEqual(upload(b"\x89PNG\r\n\x1a\n0000"), {"type": "file_placed", "reference": "![[photo-1.png]]"})
        self.ask({"type": "place_file", "from": "notes/b.md", "name": "spec [final].pdf", "size": 3})
        self.assertEqual(upload(b"pdf"), {"type": "file_placed", "reference": "[[spec -final-.pdf]]"})
        self.assertTrue(os.path.isfile(os.path.join(self.root, "notes", "spec -final-.pdf")))
        self.assertEqual(self.ask({"type": "place_file", "from": "b.md", "name": ".hidden", "size": 1})["message"],
                         ".hidden is a hidden file. Rename it and add it again.")
        self.assertEqual(self.ask({"type": "import_file", "directory": "notes", "name": "b.md", "size": 3}), {"type": "ok"})
        self.assertEqual(upload(b"new"), {"type": "ok"})
        with open(os.path.join(self.root, "notes", "b copy.md")) as f:
            self.assertEqual(f.read(), "new")
        self.assertEqual(self.ask({"type": "import_file", "directory": "", "name": "a/b.txt", "size": 1})["message"],
                         "Give the file a name without a directory")
        self.assertEqual(self.ask({"type": "import_file", "directory": "away", "name": "x", "size": 1})["message"],
                         "away is not a folder.")

    def test_create_rename_write_and_delete(self):
        ok = {"type": "ok"}
        self.assertEqual(self.ask({"type": "create_entry", "path": "new/inner", "kind": "directory", "zone": None})["message"],
                         "There is no folder new.")
        self.assertEqual(self.ask({"type": "create_entry", "path": "notes/todo.md", "kind": "markdown", "zone": None}), ok)
        self.assertIn("notes", self.expanded())
        self.assertTrue(self.ask({"type": "create_entry", "path": "notes/todo.md", "kind": "file", "zone": None})["message"]
                        .startswith("Could not create notes/todo.md: File exists"))
        self.assertEqual(self.ask({"type": "write_file", "path": "notes/todo.md", "original": "", "text": "- [ ] a\n"}), ok)
        self.assertEqual(self.ask({"type": "write_file", "path": "notes/todo.md", "original": "", "text": "lost"})["message"],
                         "notes/todo.md changed since it was opened. Reload it and try again.")
        self.assertEqual(self.ask({"type": "write_file", "path": "leak.txt", "original": "secret", "text": "x"})["message"],
                         "leak.txt points outside the files root")
        self.assertEqual(self.ask({"type": "rename_entry", "from": "notes/todo.md", "to": "done.md"}), ok)
        with open(os.path.join(self.root, "notes", "done.md")) as f:
            self.assertEqual(f.read(), "- [ ] a\n")
        self.assertTrue(self.ask({"type": "rename_entry", "from": "notes/done.md", "to": "b.md"})["message"]
                        .startswith("Could not rename notes/done.md to notes/b.md: File exists"))
        self.assertEqual(self.ask({"type": "read_encrypted", "path": "notes/done.md"}), {"type": "encrypted_file", "text": "- [ ] a\n"})
        self.assertEqual(self.ask({"type": "read_encrypted", "path": "leak.txt"})["message"], "that path is not inside this files pane")
        # Deleting a link removes the link, never what it points to; the Trash keeps what is not deleted for good.
        self.assertEqual(self.ask({"type": "delete_entry", "path": "leak.txt", "permanent": True}), ok)
        self.assertTrue(os.path.isfile(os.path.join(self.outside, "secret.txt")))
        self.assertEqual(self.ask({"type": "delete_entry", "path": "notes/done.md", "permanent": False}), ok)
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, ".local", "share", "Trash", "files", "done.md")))
        with open(os.path.join(self.tmp, ".local", "share", "Trash", "info", "done.md.trashinfo")) as f:
            self.assertIn("Path=" + os.path.join(os.path.realpath(self.root), "notes", "done.md"), f.read())
        self.assertEqual(self.ask({"type": "delete_entry", "path": "../outside", "permanent": True})["message"],
                         "that path is not inside this files pane")

    def test_downloads_in_chunks(self):
        import base64
        data = os.urandom(300 * 1024)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(data)
        chunk = lambda offset, revision: self.ask({"type": "read_file_download", "path": "big.bin", "offset": offset,
                                                    "revision": revision})
        first = chunk(0, None)
        self.assertEqual((first["type"], first["size"]), ("file_download_chunk", len(data)))
        got = base64.b64decode(first["data"])
        self.assertEqual(len(got), 256 * 1024)
        rest = chunk(len(got), first["revision"])
        self.assertEqual(got + base64.b64decode(rest["data"]), data)
        self.assertEqual(chunk(5, None)["message"], "The download offset is invalid")
        self.assertEqual(chunk(len(data) + 1, first["revision"])["message"], "The download offset is invalid")
        with open(os.path.join(self.root, "big.bin"), "ab") as f:
            f.write(b"more")
        self.assertEqual(chunk(len(got), first["revision"])["message"], "The file changed during download. Try again.")
        for path in ["leak.txt", "notes", "../outside/secret.txt"]:
            with self.subTest(path=path):
                self.assertEqual(self.ask({"type": "read_file_download", "path": path, "offset": 0, "revision": None})["message"],
                                 "Choose a file to download")

    def test_archives_and_encryption_answer_later(self):
        import tarfile
        ok = {"type": "ok"}
        archive = lambda path, destination, operation: self.ask(
            {"type": "archive_entry", "path": path, "destination": destination, "operation": operation})
        self.assertEqual(archive("notes", "notes.tar.gz", "tar_gz"), ok)
        listed = subprocess.run(["tar", "-tzf", os.path.join(self.root, "notes.tar.gz")], capture_output=True,
                                text=True, check=True).stdout.split()
        self.assertIn("notes/b.md", listed)
        self.assertEqual(archive("notes.tar.gz", "unpacked", "extract"), ok)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "unpacked", "notes", "b.md")))
        self.assertIn("notes.tar.gz", {e["name"] for e in self.state()["entries"]})
        for args, message in [
            (("notes", "notes/n.tar.gz", "tar_gz"), "An archive cannot be created inside the folder it contains"),
            (("readme.md", "x", "extract"), "Choose a zip, tar, 7z or rar archive to extract"),
            (("notes", "", "tar_gz"), "Give the destination a name"),
            (("notes", "notes.tar.gz", "tar_gz"), "notes.tar.gz exists already"),
        ]:
            with self.subTest(args=args):
                self.assertEqual(archive(*args)["message"], message)
        # zip and 7z archives are made and read by the same tool; a zip made here extracts again.
        self.assertEqual(archive("notes", "notes.zip", "zip"), ok)
        import zipfile
        with zipfile.ZipFile(os.path.join(self.root, "notes.zip")) as z:
            self.assertIn("notes/b.md", z.namelist())
        self.assertEqual(archive("notes.zip", "from-zip", "extract"), ok)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "from-zip", "notes", "b.md")))
        subprocess.run(["bsdtar", "-c", "--format", "7zip", "-f", os.path.join(self.root, "n.7z"), "-C", self.root, "notes"],
                       check=True)
        self.assertEqual(archive("n.7z", "from-7z", "extract"), ok)
        with open(os.path.join(self.root, "from-7z", "notes", "b.md")) as f:
            self.assertTrue(f.read().startswith("# B"))

        # An archive with a member that would leave its folder, or that is a link, extracts nothing.
        import io
        import tarfile

        def tar_with(name, member):
            with tarfile.open(os.path.join(self.root, name), "w") as t:
                if member.isfile():
                    member.size = 4
                    t.addfile(member, io.BytesIO(b"evil"))
                else:
                    t.addfile(member)

        tar_with("climb.tar", tarfile.TarInfo("../escape.txt"))
        tar_with("absolute.tar", tarfile.TarInfo(os.path.join(self.tmp, "escape.txt")))
        link = tarfile.TarInfo("out")
        link.type, link.linkname = tarfile.SYMTYPE, self.outside
        tar_with("link.tar", link)
        hard = tarfile.TarInfo("hard")
        hard.type, hard.linkname = tarfile.LNKTYPE, os.path.join(self.outside, "secret.txt")
        tar_with("hard.tar", hard)
        with zipfile.ZipFile(os.path.join(self.root, "climb.zip"), "w") as z:
            z.writestr("../../escape.txt", "evil")
        for name, member, why in [
            ("climb.tar", "../escape.txt", "would leave the folder it is extracted into"),
            ("absolute.tar", os.path.join(self.tmp, "escape.txt"), "has an absolute name"),
            ("link.tar", "out", "is a link"),
            ("hard.tar", "hard", "is a link"),
            ("climb.zip", "../../escape.txt", "would leave the folder it is extracted into"),
        ]:
            with self.subTest(archive=name):
                self.assertEqual(archive(name, name + ".out", "extract")["message"],
                                 '%s was not extracted: its member "%s" %s' % (name, member, why))
                self.assertFalse(os.path.exists(os.path.join(self.root, name + ".out")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "escape.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escape.txt")))
        self.write("fake.zip", "not an archive")
        self.assertTrue(archive("fake.zip", "fake", "extract")["message"].startswith("Could not read the archive fake.zip: "))

    def test_encrypt_and_decrypt_entries(self):
        identity = os.path.join(self.tmp, "identity.txt")
        subprocess.run(["age-keygen", "-o", identity], check=True, stderr=subprocess.DEVNULL)
        recipient = subprocess.run(["age-keygen", "-y", identity], capture_output=True, text=True, check=True).stdout.strip()
        sealing = {"recipient": recipient, "org": "org-1", "keyring": "vault-9", "who": "Jane Doe"}
        self.write("notes/secret plan.md", "the plan\n")
        plain = os.path.join(self.root, "notes", "secret plan.md")
        os.utime(plain, (1700000000, 1700000000))
        self.assertEqual(self.ask({"type": "encrypt_entry", "path": "notes/secret plan.md", "sealing": sealing}), {"type": "ok"})
        self.assertFalse(os.path.exists(plain))
        sealed = [n for n in os.listdir(os.path.join(self.root, "notes")) if n.endswith(".age")]
        self.assertEqual(len(sealed), 1)
        self.assertRegex(sealed[0], r"^[a-z2-7]{8}\.age$")
        sealed_path = os.path.join(self.root, "notes", sealed[0])
        with open(sealed_path) as f:
            text = f.read()
        lines = text.split("\n")
        self.assertEqual(lines[0], "This file is encrypted with Olva, https://olva.dev, for Jane Doe.")
        self.assertEqual(lines[7], "Olva key: org-1/vault-9")
        self.ask({"type": "select_file", "path": "notes/b.md"})
        listed = {e["name"] for e in self.state()["entries"]}
        self.assertIn(sealed[0], listed)
        self.assertNotIn("secret plan.md", listed)

        # The header's own recipe opens it with the real age and tar.
        out = os.path.join(self.tmp, "opened")
        os.makedirs(out)
        subprocess.run("sed -n '/^-----BEGIN AGE/,$p' %s | age -d -i %s | tar x -C %s" % (
            shlex.quote(sealed_path), shlex.quote(identity), shlex.quote(out)), shell=True, check=True)
        opened = os.path.join(out, "secret plan.md")
        with open(opened) as f:
            self.assertEqual(f.read(), "the plan\n")
        self.assertEqual(int(os.stat(opened).st_mtime), 1700000000)

        for path, message in [
            ("notes", os.path.join(os.path.realpath(self.root), "notes") + " is a folder. Olva encrypts files, so encrypt the files in it one at a time"),
            ("leak.txt", os.path.join(os.path.realpath(self.root), "leak.txt") + " is not a file"),
            ("notes/" + sealed[0], sealed_path.replace(self.root, os.path.realpath(self.root)) + " is already encrypted"),
            ("../x", "that path is not inside this files pane"),
        ]:
            with self.subTest(path=path):
                self.assertEqual(self.ask({"type": "encrypt_entry", "path": path, "sealing": sealing})["message"], message)
        self.assertEqual(self.ask({"type": "encrypt_entry", "path": "readme.md", "sealing": dict(sealing, recipient="r")})["message"],
                         "The file key's recipient is not an age recipient")
        self.assertTrue(os.path.isfile(os.path.join(self.outside, "secret.txt")))

        # The client decrypts; the pane puts the file back beside it and removes the encrypted one.
        import base64
        restored = lambda name, data, modified=1700000000: {"type": "decrypt_entry", "path": "notes/" + sealed[0], "file": {
            "name": name, "contents": base64.b64encode(data).decode(), "modified": modified, "mode": 420}}
        for file, message in [
            (restored("../x", b"a"), '"../x" is not the name of a file'),
            (dict(restored("x", b""), file=dict(restored("x", b"")["file"], contents="!!")), "the decrypted contents did not arrive whole"),
            (dict(restored("b.md", b"a"), path="notes/b.md"), "notes/b.md is not a file Olva encrypted"),
            (restored("b.md", b"other"), "b.md is already there with different contents, so it stays encrypted"),
        ]:
            with self.subTest(file=file["file"]["name"]):
                self.assertEqual(self.ask(file)["message"], message)
        self.assertTrue(os.path.exists(sealed_path))
        self.assertEqual(self.ask(restored("secret plan.md", b"the plan\n")), {"type": "ok"})
        with open(plain) as f:
            self.assertEqual(f.read(), "the plan\n")
        self.assertEqual(int(os.stat(plain).st_mtime), 1700000000)
        self.assertFalse(os.path.exists(sealed_path))

    def test_the_panes_view_of_its_tree(self):
        ok = {"type": "ok"}
        os.makedirs(os.path.join(self.root, "notes", "deep", "er"))
        self.assertEqual(self.ask({"type": "toggle_directory", "path": "notes"}), ok)
        self.assertEqual(self.expanded(), {"notes"})
        self.assertEqual(self.ask({"type": "toggle_directory", "path": os.path.join(self.root, "notes")}), ok)
        self.assertEqual(self.expanded(), set())
        self.assertEqual(self.ask({"type": "reveal_file", "path": "notes/deep/er"}), ok)
        self.assertEqual(self.expanded(), {"notes", "notes/deep", "notes/deep/er"})
        self.assertEqual(self.ask({"type": "set_all_directories_expanded", "expanded": False}), ok)
        self.assertEqual(self.expanded(), set())
        self.assertEqual(self.ask({"type": "set_all_directories_expanded", "expanded": True}), ok)
        self.assertEqual(self.expanded(), {"notes", "notes/deep", "notes/deep/er"})  # links are not opened
        self.ask({"type": "set_all_directories_expanded", "expanded": False})
        # Another view of the tree leaves the pane's own as it was; duplicates fold, '\\' is '/'.
        browsed = self.ask({"type": "browse_files", "expanded": ["notes", "notes", "notes\\deep"]})
        self.assertEqual({os.path.relpath(e["path"], self.root) for e in browsed["state"]["entries"] if e["expanded"]},
                         {"notes", "notes/deep"})
        self.assertEqual(self.expanded(), set())
        for request in [{"type": "browse_files", "expanded": ["../x"]}, {"type": "toggle_directory", "path": "/etc"},
                        {"type": "reveal_file", "path": "a/../../b"}]:
            with self.subTest(request=request):
                self.assertEqual(self.ask(request)["message"], "that path is not inside this files pane")

        # A watching client's view commands change its own view alone: it gets the state they made,
        # then ok; another watcher, and the pane's own view, stay as they were.
        w, other, s = Client(self.endpoint), Client(self.endpoint), Client(self.endpoint)
        for client in (w, other, s):
            self.addCleanup(client.close)
        open_in = lambda state: {os.path.relpath(e["path"], self.root) for e in state["entries"] if e["expanded"]}
        self.assertEqual(w.ask('{"type":"watch"}')["type"], "files")
        self.assertEqual(other.ask('{"type":"watch"}')["type"], "files")
        streamed = s.ask(json.dumps({"type": "files_at", "root": self.root, "request": {"type": "watch"}}))
        self.assertEqual(streamed["type"], "files")

        def command(client, request):
            client.send(json.dumps(request) + "\n")
            answers = [json.loads(client.line())]
            while answers[-1]["type"] != "ok":
                answers.append(json.loads(client.line()))
            return answers

        toggled = command(w, {"type": "toggle_directory", "path": "notes"})
        self.assertEqual(open_in(toggled[-2]["state"]), {"notes"})
        self.assertEqual(open_in(command(w, {"type": "reveal_file", "path": "notes/deep/er"})[-2]["state"]),
                         {"notes", "notes/deep", "notes/deep/er"})
        # The pane's own view was asked to reveal it too; the other watcher's view is its own.
        self.assertEqual(self.expanded(), {"notes", "notes/deep", "notes/deep/er"})
        self.ask({"type": "set_all_directories_expanded", "expanded": False})
        closed = command(w, {"type": "set_all_directories_expanded", "expanded": False})
        self.assertEqual(open_in(closed[-2]["state"]), set())
        self.assertEqual(open_in(command(w, {"type": "toggle_directory", "path": "notes"})[-2]["state"]), {"notes"})
        self.assertEqual(open_in(command(other, {"type": "browse_files", "expanded": []})[-2]["state"]), set())
        self.assertEqual(self.expanded(), set())
        # A change of the pane reaches its state stream and every watcher's own view.
        self.assertEqual(self.ask({"type": "create_entry", "path": "notes/new.md", "kind": "markdown", "zone": None}), ok)
        wait_for(lambda: "new.md" in {e["name"] for e in json.loads(w.line())["state"]["entries"]}, "the watcher to see the new note")
        wait_for(lambda: "notes" in open_in(json.loads(s.line())["state"]), "the stream to show the pane's change")
        # What changes on disk reaches the pane's own record while a client watches.
        self.write("dropped-in.md", "x")
        wait_for(lambda: "dropped-in.md" in {e["name"] for e in self.state()["entries"]}, "the pane to list the new file")

    def test_trash_completion_images_scripts_and_sharing(self):
        ok = {"type": "ok"}
        # What was deleted from this folder is listed and comes back; nothing is replaced.
        self.assertEqual(self.ask({"type": "delete_entry", "path": "notes/b.md", "permanent": False}), ok)
        trash = self.ask({"type": "read_trash"})
        self.assertEqual([(i["path"], i["directory"]) for i in trash["items"]], [("notes/b.md", False)])
        self.write("notes/b.md", "new")
        self.assertTrue(self.ask({"type": "restore_entry", "path": "notes/b.md"})["message"]
                        .startswith("Could not restore notes/b.md: File exists"))
        os.remove(os.path.join(self.root, "notes", "b.md"))
        self.assertEqual(self.ask({"type": "restore_entry", "path": "notes/b.md"}), ok)
        with open(os.path.join(self.root, "notes", "b.md")) as f:
            self.assertTrue(f.read().startswith("# B"))
        self.assertEqual(self.ask({"type": "read_trash"})["items"], [])
        self.assertEqual(self.ask({"type": "restore_entry", "path": "notes/b.md"})["message"],
                         "The Trash holds nothing deleted from notes/b.md")
        self.assertEqual(self.ask({"type": "restore_entry", "path": "../x"})["message"], "that path is not inside this files pane")

        os.makedirs(os.path.join(self.root, "notebook"))
        for typed, paths in [("no", ["notebook/", "notes/"]), ("notes/", ["notes/b.md", "notes/photo.png"]),
                             ("notes/P", ["notes/photo.png"]), ("notes/x", []), ("zz", [])]:
            with self.subTest(typed=typed):
                self.assertEqual(self.ask({"type": "complete_files_path", "path": typed})["paths"], paths)
        self.assertTrue(self.ask({"type": "complete_files_path", "path": "gone/x"})["message"]
                        .startswith("could not open gone/: "))

        png = b"\x89PNG\r\n\x1a\n" + bytes(16)
        for name in ("notes/photo.png", "notes/shot [1].png"):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(png)
        for note, image, answer in [
            ("readme.md", "notes/photo.png", "![[notes/photo.png]]"),
            ("notes/b.md", "notes\\photo.png", "![[photo.png]]"),
            ("notes/deep/n.md", "notes/photo.png", None),
            ("notes/b.md", "notes/shot [1].png", "![[shot -1-.png]]"),
        ]:
            with self.subTest(image=image):
                if answer is None:
                    os.makedirs(os.path.join(self.root, "notes", "deep"), exist_ok=True)
                    self.write(note, "n")
                    answer = "![[../photo.png]]"
                self.assertEqual(self.ask({"type": "reference_image", "from": note, "path": image}),
                                 {"type": "file_placed", "reference": answer})
        self.assertTrue(os.path.isfile(os.path.join(self.root, "notes", "shot -1-.png")))
        self.assertEqual(self.ask({"type": "reference_image", "from": "readme.md", "path": "notes/b.md"})["message"],
                         "notes/b.md is not an image")
        self.assertEqual(self.ask({"type": "reference_image", "from": "notes", "path": "notes/photo.png"})["message"],
                         "notes is not a file")

        self.write("tool.sh", "#!/usr/bin/env bash\necho hi\n")
        self.write("notes.txt", "echo hi\n")
        for path, shown, message in [
            ("tool.sh", "#!/usr/bin/env bash\necho hi\n",
             "Scripts run in a terminal of the workspace, and this files pane has no terminal session to start one in"),
            ("tool.sh", "#!/usr/bin/env bash\necho HI\n", "The script changed. Review the current file and confirm Run again."),
            ("notes.txt", "echo hi\n", "This file is not a supported shell script"),
            ("leak.txt", "secret", "that path is not inside this files pane"),
        ]:
            with self.subTest(path=path, shown=shown):
                self.assertEqual(self.ask({"type": "run_file", "path": path, "original": shown})["message"], message)

        shared = self.ask({"type": "sharing", "request": {"type": "info", "path": "readme.md"}})
        self.assertEqual(shared["type"], "shareable", shared)
        self.assertEqual(shared["subject"]["kind"], "file")
        self.assertEqual(shared["subject"]["title"], "readme.md")
        self.assertTrue(shared["subject"]["target"].endswith("\n" + os.path.join(os.path.realpath(self.root), "readme.md")))
        for request, message in [({"type": "info", "path": None}, "Choose a file to share"),
                                 ({"type": "info", "path": "leak.txt"}, "that path is not inside this files pane")]:
            with self.subTest(request=request):
                self.assertEqual(self.ask({"type": "sharing", "request": request})["message"], message)
        self.assertEqual(self.ask({"type": "install_file_search"}), ok)


class BrowserPaneRequestsTest(PaneCase):
    def test_browser_control_between_a_renderer_and_an_asker(self):
        self.start_server(kind="browser")
        renderer, asker = Client(self.endpoint), Client(self.endpoint)
        self.addCleanup(renderer.close)
        self.addCleanup(asker.close)
        attach = {"type": "browser_control", "request": {"kind": "attach", "renderer": {"id": "v1", "name": "Page", "identity": None}}}
        self.assertEqual(renderer.ask(json.dumps(attach))["message"], {"kind": "ready"})
        self.assertEqual(renderer.ask(json.dumps(attach))["message"], "This connection already renders a view")
        listed = asker.ask('{"type":"browser_control","request":{"kind":"list"}}')
        self.assertEqual([r["id"] for r in listed["message"]["renderers"]], ["v1"])

        act = {"type": "browser_control", "request": {"kind": "act", "renderer": "v1", "action": {"action": "snapshot"}, "source": None}}
        asker.send(json.dumps(act) + "\n")
        execute = json.loads(renderer.line())["message"]
        self.assertEqual(execute["kind"], "execute")
        done = {"type": "browser_control", "request": {"kind": "complete", "id": execute["id"],
                                                        "output": {"kind": "page", "json": "{}"}, "error": None}}
        self.assertEqual(renderer.ask(json.dumps(done))["message"], {"kind": "ready"})
        self.assertEqual(json.loads(asker.line())["message"], {"kind": "output", "output": {"kind": "page", "json": "{}"}})

        # The renderer goes: an action on it ends at once.
        renderer.close()
        list_line = '{"type":"browser_control","request":{"kind":"list"}}'
        wait_for(lambda: asker.ask(list_line)["message"]["renderers"] == [], "the server to see the renderer go")
        gone = asker.ask(json.dumps(act))
        self.assertEqual(gone["message"], "That view is not open. Inspect the available views again.")

    def test_what_a_browser_pane_refuses(self):
        self.start_server(kind="browser")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        for line, message in [
            ('{"type":"preview_file","path":"a"}', "Previews require a files pane"),
            ('{"type":"load_file_preview","path":"a"}', "Previews require a files pane"),
            ('{"type":"preview_note_link","root":"/","from":"a","target":"b","wiki":false}', "Previews require a files pane"),
            ('{"type":"upload_attachment","transfer":"Cancel"}', "Files go to a conversation or a files pane"),
        ]:
            with self.subTest(line=line):
                self.assertEqual(c.ask(line)["message"], message)

    def test_a_desktop_pane_refuses_browser_tools(self):
        self.start_server(kind="desktop")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"browser_control","request":{"kind":"list"}}')["message"],
                         "Browser tools require a browser pane")


class ChatPaneRequestsTest(PaneCase):
    def test_uploads_content_previews_and_app_control(self):
        self.start_server(kind="chat")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        answers = [c.ask(line) for line in upload_steps(b"hello")]
        uploaded = answers[-1]
        self.assertEqual(uploaded["type"], "attachment_uploaded", uploaded)
        path = uploaded["attachment"]["content"]["File"]["path"]
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertEqual(uploaded["attachment"]["name"], "notes.txt")

        # The staged file goes with the connection that uploaded it (no prompt took it).
        c.close()
        wait_for(lambda: not os.path.exists(path), "the staged upload to be removed")

        w = Client(self.endpoint)
        self.addCleanup(w.close)
        self.assertEqual(w.ask('{"type":"watch_presence"}')["type"], "presence")
        self.assertEqual(w.ask(upload_steps(b"x")[0])["message"], "Use a separate connection to upload attachments")

        with open(os.path.join(self.root, "page.html"), "w") as f:
            f.write("<p>hi</p>")
        preview = w.ask(json.dumps({"type": "preview_content", "url": "file://" + os.path.join(self.root, "page.html")}))
        self.assertEqual(preview["type"], "content_preview", preview)
        self.assertEqual(preview["file"]["body"], {"kind": "html", "text": "<p>hi</p>"})
        self.assertEqual(w.ask('{"type":"preview_content","url":"https://example.org/"}')["message"],
                         "Only files on this machine can be previewed")
        self.assertEqual(w.ask('{"type":"app_control","request":{"kind":"list"}}')["message"], {"kind": "renderers", "renderers": []})

    def test_the_chat_runs_its_agent_and_retries_it(self):
        source = os.environ.get("OLVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        script = os.path.join(source, "tests", "peers", "agent", "agent.mjs")
        node = shutil.which("node")
        if not node or not os.path.exists(os.path.join(source, "tests", "peers", "node_modules", "@agentclientprotocol")):
            self.skipTest("the SDK agents need node and tests/peers")
        self.start_server(kind="chat", agent=node + " " + script + " full")
        w = Client(self.endpoint)
        self.addCleanup(w.close)
        w.send('{"type":"watch"}\n')

        def next_update(kind, test=lambda u: True):
            for _ in range(200):
                line = w.line()
                self.assertIsNotNone(line, "the watch ended")
                answer = json.loads(line)
                if answer.get("type") == "update" and kind in answer["update"] and test(answer["update"][kind]):
                    return answer["update"][kind]
            self.fail("no " + kind + " update came")

        # The agent the pane started, whether it was put in place before or after the watch began.
        self.assertEqual(next_update("Agent")["session_id"], "new-1")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"retry_agent","agent":null}')["type"], "ok")
        next_update("Status", lambda s: s["status"] == "Starting")
        next_update("Agent")
        self.assertEqual(c.ask('{"type":"set_folder","folder":"nowhere"}')["message"], "There is no folder at nowhere")

    def test_chat_turns_reach_the_agent_and_the_history_survives_a_kill(self):
        source = os.environ.get("OLVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        script = os.path.join(source, "tests", "peers", "agent", "agent.mjs")
        node = shutil.which("node")
        jq = shutil.which("jq")
        if not node or not jq or not os.path.exists(os.path.join(source, "tests", "peers", "node_modules", "@agentclientprotocol")):
            self.skipTest("the SDK agents need node, jq and tests/peers")
        history_folder = os.path.join(self.tmp, "history")
        history = os.path.join(history_folder, "fixture-conversation.jsonl")
        self.env["OLVA_PANE_FIXTURE_HISTORY"] = history_folder
        agent = node + " " + script + " turns"
        server = self.start_server(kind="chat", agent=agent)

        def watch():
            w = Client(self.endpoint)
            self.addCleanup(w.close)
            w.send('{"type":"watch"}\n')
            return w

        def next_update(w, kind, test=lambda u: True):
            for _ in range(400):
                line = w.line()
                self.assertIsNotNone(line, "the watch ended")
                answer = json.loads(line)
                if answer.get("type") == "update" and kind in answer["update"] and test(answer["update"][kind]):
                    return answer["update"][kind]
            self.fail("no " + kind + " update came")

        user_frames = {}

        def frame_saying(w, text):
            def seen(f):
                if "User" in f["frame"]:
                    user_frames[f["frame"]["User"]["text"]] = f["index"]
                return text in json.dumps(f)
            return next_update(w, "Frame", seen)

        def jq_lines(program):
            out = subprocess.run([jq, "-c", program, history], capture_output=True, text=True, timeout=LIMIT)
            self.assertEqual(out.returncode, 0, out.stderr)
            return [json.loads(line) for line in out.stdout.splitlines()]

        def prompts():
            return jq_lines('select(.event.event.update.sessionUpdate == "user_message_chunk") | .event.event.update.content.text')

        w = watch()
        next_update(w, "Agent")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        # A turn.
        self.assertEqual(c.ask('{"type":"prompt","text":"first words"}')["type"], "ok")
        frame_saying(w, "heard: first words")
        self.assertEqual(jq_lines("select(.type == \"session_meta\") | .session_id")[0], "fixture-conversation")
        self.assertEqual(prompts(), ["first words"])
        self.assertIn("heard: first words", jq_lines('select(.event.event.update.sessionUpdate == "agent_message_chunk") | .event.event.update.content.text'))
        # A permission, and a message queued while the agent waits for it and sent after.
        self.assertEqual(c.ask('{"type":"prompt","text":"please ask"}')["type"], "ok")
        permission = next_update(w, "PermissionRequest")["permission"]
        self.assertEqual(c.ask('{"type":"prompt","text":"second words"}')["type"], "ok")
        self.assertEqual(next_update(w, "Queued")["messages"], ["second words"])
        self.assertEqual(c.ask(json.dumps({"type": "answer", "permission": permission["id"], "option": "yes"}))["type"], "ok")
        frame_saying(w, "chose yes")
        frame_saying(w, "heard: second words")
        self.assertEqual(prompts(), ["first words", "please ask", "second words"])
        # Cancel: the open tool call is recorded as cut off.
        self.assertEqual(c.ask('{"type":"prompt","text":"now hold"}')["type"], "ok")
        frame_saying(w, "hold-1")
        self.assertEqual(c.ask('{"type":"cancel"}')["type"], "ok")
        next_update(w, "Status", lambda s: s["status"] == "Idle")
        cut = jq_lines('select(.event.event.update._meta.olvaTimingInterrupted) | .event.event.update | [.toolCallId, .status]')
        self.assertEqual(cut, [["hold-1", "failed"]])
        # A branch: its own history, checked with jq.
        forked = c.ask('{"type":"fork"}')
        self.assertEqual(forked["type"], "forked", forked)
        branch = os.path.join(history_folder, forked["conversation"] + ".jsonl")
        out = subprocess.run([jq, "-rs", '[.[] | select(.type == "session_meta")] | last | [.session_id, .forked_from, .acp_session_id] | @tsv', branch],
                             capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(out.stdout.strip().split("\t"), [forked["conversation"], "fixture-conversation", "forked-new-1"])
        # Rewind to the second message with other words: the history loses it and all after it.
        second = user_frames["second words"]
        self.assertEqual(c.ask(json.dumps({"type": "rewind", "index": second, "text": "other words"}))["type"], "ok")
        next_update(w, "Rewound")
        frame_saying(w, "heard: other words")
        self.assertEqual(prompts(), ["first words", "please ask", "other words"])
        # The cut ends with a session_meta that resumes nothing and retires the old session.
        self.assertTrue(jq_lines('select(.type == "session_meta" and .acp_session_id == null and (.retired | index("new-1")))'))
        # Killed mid-turn: every acknowledged prompt is there, every line whole.
        self.assertEqual(c.ask('{"type":"prompt","text":"last hold"}')["type"], "ok")
        metas = len(jq_lines("select(.type == \"session_meta\")"))
        server.send_signal(signal.SIGKILL)
        server.wait(timeout=LIMIT)
        self.assertEqual(prompts(), ["first words", "please ask", "other words", "last hold"])
        # The history reopens and goes on.
        self.start_server(kind="chat", agent=agent)
        w = watch()
        next_update(w, "Agent")
        c = Client(self.endpoint)
        self.addCleanup(c.close)
        self.assertEqual(c.ask('{"type":"prompt","text":"after the kill"}')["type"], "ok")
        frame_saying(w, "heard: after the kill")
        self.assertEqual(prompts(), ["first words", "please ask", "other words", "last hold", "after the kill"])
        # Reopening for writing starts with a session_meta of its own.
        self.assertGreater(len(jq_lines("select(.type == \"session_meta\")")), metas)


if __name__ == "__main__":
    unittest.main()
