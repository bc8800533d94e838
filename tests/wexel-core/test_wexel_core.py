"""End-to-end tests of the terminal-session server through a client of our own."""

import base64
import json
import os
import socket
import stat
import struct
import subprocess
import time
import unittest

from wexel_client import BINARY, Core, Events, RpcError, Session, frame, process_runs, session_of, wait_for


class SessionTest(unittest.TestCase):
    extra_env = None

    def setUp(self):
        self.session = Session(extra_env=self.extra_env)
        self.session.start()
        self.core = self.session.connect()

    def tearDown(self):
        self.core.close()
        self.session.stop()

    def run_terminal(self, argv, **params):
        params["argv"] = argv
        return self.core.call("terminal.run", params)


class StartTest(unittest.TestCase):
    def test_version(self):
        out = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout.split()[1], "0.1.23")

    def test_help_is_an_answer_and_junk_is_an_error(self):
        for args, code, stream in ((["--help"], 0, "stdout"), (["-h"], 0, "stdout"), (["bogus"], 2, "stderr"),
                                   (["server", "start", "extra"], 2, "stderr")):
            with self.subTest(args=args):
                out = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(out.returncode, code)
                self.assertEqual(getattr(out, stream), "usage: wexel-core --version | server start | connect\n")

    def test_start_is_private_idempotent_and_stops(self):
        s = Session()
        try:
            s.start()
            st = os.stat(s.path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(s.path)).st_mode), 0o700)
            c = s.connect()
            pid = c.call("server.status")["pid"]
            t0 = time.monotonic()
            s.start()  # answers already: nothing new starts
            self.assertLess(time.monotonic() - t0, 5)
            self.assertEqual(s.connect().call("server.status")["pid"], pid)
            self.assertEqual(c.call("server.stop"), {"stopped": True})
            self.assertTrue(wait_for(lambda: not os.path.exists(s.path)))
            self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)))
        finally:
            s.stop()

    def test_start_replaces_the_socket_of_a_dead_server(self):
        s = Session()
        try:
            s.start()
            pid = s.connect().call("server.status")["pid"]
            os.kill(pid, 9)
            self.assertTrue(wait_for(lambda: not process_runs(pid)))
            self.assertTrue(os.path.exists(s.path))  # left behind
            s.start()
            self.assertNotEqual(s.connect().call("server.status")["pid"], pid)
        finally:
            s.stop()

    def test_long_endpoint_binds_at_hashed_path(self):
        s = Session()
        try:
            long_path = os.path.join(s.root, "x" * 120, "core.sock")
            s.env["WX_SOCKET"] = long_path
            s.start()
            import hashlib
            hashed = os.path.join(s.root, "olva", hashlib.sha256(long_path.encode()).hexdigest()[:32] + ".sock")
            c = Core(hashed)
            term = c.call("terminal.run", {"argv": ["sh", "-c", 'printf "%s" "$WX_TERMINAL_SOCKET"; sleep 5']})
            ev_text = lambda: c.call("terminal.read", {"terminal": term["address"], "lines": 5})["text"]
            self.assertTrue(wait_for(lambda: long_path in ev_text().replace("\n", "")))
            c.call("server.stop")
            s.path = hashed
        finally:
            s.stop()

    def test_connect_relays_standard_input_and_output(self):
        s = Session()
        try:
            # Nothing runs yet: connect starts the server, then relays.
            relay = subprocess.Popen([BINARY, "connect"], env=s.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
            try:
                relay.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}}\n')
                req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "server.status", "params": {}}).encode()
                relay.stdin.write(frame(0, 0, req))
                relay.stdin.flush()
                hello = json.loads(relay.stdout.readline())
                self.assertTrue(hello["result"]["framed"])
                while True:
                    channel, kind, length = struct.unpack("<IBI", relay.stdout.read(9))
                    msg = json.loads(relay.stdout.read(length))
                    if msg.get("id") == 1:
                        break
                self.assertEqual(msg["result"]["version"], "0.1.23")
                relay.stdin.close()  # the relay ends with its input
                self.assertEqual(relay.wait(timeout=10), 0)
            finally:
                if relay.poll() is None:
                    relay.kill()
        finally:
            s.stop()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_other_users_are_turned_away(self):
        s = Session()
        try:
            s.start()
            # Even with the folder and socket opened up, the peer check refuses another uid.
            os.chmod(os.path.dirname(s.path), 0o755)
            os.chmod(s.root, 0o755)
            os.chmod(s.path, 0o666)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    c = Core(s.path, timeout=3)
                    code = 2  # the hello was answered: the check failed
                except (ConnectionError, OSError, TimeoutError):
                    code = 0
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            self.assertTrue(s.connect().hello_result["framed"])
        finally:
            s.stop()

    def test_refuses_a_socket_folder_others_could_swap(self):
        s = Session()
        try:
            shared = os.path.join(s.root, "shared")
            os.makedirs(shared)
            os.chmod(shared, 0o777)
            s.env["WX_SOCKET"] = os.path.join(shared, "sock", "core.sock")
            done = subprocess.run([BINARY, "server", "start"], env=s.env, capture_output=True, text=True, timeout=10)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("lets other users replace", done.stderr)
        finally:
            s.tmp.cleanup()

    def test_socket_folders_not_made_here_are_checked_not_changed(self):
        for mode in (0o777, 0o755, 0o750, 0o1777):
            with self.subTest(mode=oct(mode)):
                s = Session()
                try:
                    folder = os.path.join(s.root, "home")
                    os.makedirs(folder)
                    os.chmod(folder, mode)
                    s.env["WX_SOCKET"] = os.path.join(folder, "w.sock")
                    done = subprocess.run([BINARY, "server", "start"], env=s.env, capture_output=True,
                                          text=True, timeout=10)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(folder + " is open to other users (mode %04o)" % mode, done.stderr)
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), mode)
                    self.assertFalse(os.path.exists(s.env["WX_SOCKET"]))
                finally:
                    s.tmp.cleanup()

    def test_a_file_at_the_socket_path_is_never_replaced(self):
        s = Session()
        try:
            folder = os.path.join(s.root, "mine")
            os.makedirs(folder, mode=0o700)
            target = os.path.join(folder, "w.sock")
            for make in ("file", "link"):
                with self.subTest(kind=make):
                    if os.path.lexists(target):
                        os.unlink(target)
                    if make == "file":
                        with open(target, "w") as f:
                            f.write("keep me")
                    else:
                        os.symlink(os.path.join(s.root, "elsewhere"), target)
                    s.env["WX_SOCKET"] = target
                    done = subprocess.run([BINARY, "server", "start"], env=s.env, capture_output=True,
                                          text=True, timeout=10)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(target + " exists and is not a socket", done.stderr)
                    if make == "file":
                        with open(target) as f:
                            self.assertEqual(f.read(), "keep me")
                    else:
                        self.assertTrue(os.path.islink(target))
        finally:
            s.tmp.cleanup()

    def test_bad_session_name_is_refused(self):
        s = Session(name="a:b")
        try:
            done = subprocess.run([BINARY, "server", "start"], env=s.env, capture_output=True, text=True, timeout=10)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("cannot be a folder name", done.stderr)
        finally:
            s.tmp.cleanup()


class HelloTest(SessionTest):
    def test_hello_reply(self):
        h = self.core.hello_result
        self.assertEqual((h["generation"], h["version"], h["framed"]), (1, "0.1.23", True))
        self.assertEqual(h["core"]["name"], "wexel-core")
        for m in ("terminal.run", "terminal.attach", "doc.set", "events.subscribe", "server.stop"):
            self.assertIn(m, h["methods"])

    def test_frames_in_the_same_write_as_the_hello(self):
        c = self.session.connect(hello=False)
        req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "doc.get", "params": {"name": "x"}}).encode()
        c.send(b'{"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}}\n'
               + frame(0, 0, req))
        self.assertTrue(c.read_line()["result"]["framed"])
        self.assertEqual(c.wait_reply(1), {"value": None, "version": 0})

    def test_refused_hellos(self):
        cases = [
            (b"not json\n", "parse_error"),
            (b'{"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":2}}\n',
             "unsupported_generation"),
            (b'{"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":false,"generation":1}}\n',
             "needs_framed"),
            (b'{"jsonrpc":"2.0","id":0,"method":"terminal.list","params":{}}\n', "needs_framed"),
        ]
        for line, kind in cases:
            with self.subTest(kind=kind, line=line):
                c = self.session.connect(hello=False)
                with self.assertRaises(RpcError) as e:
                    c.hello(line)
                self.assertEqual(e.exception.kind, kind)
                with self.assertRaises(ConnectionError):
                    c.read_frame(timeout=3)
        self.assertEqual(self.core.call("doc.get", {"name": "x"})["version"], 0)


class FaultTest(SessionTest):
    def test_broken_frames_close_only_their_connection(self):
        cases = [
            struct.pack("<IBI", 0, 0, 16 * 1024 * 1024 + 1),  # over the payload limit
            struct.pack("<IBI", 0, 9, 0),                     # a kind no peer sends
        ]
        for header in cases:
            with self.subTest(header=header):
                bad = self.session.connect()
                bad.send(header)
                with self.assertRaises(ConnectionError):
                    while True:
                        bad.read_frame(timeout=3)
        self.assertEqual(self.core.call("doc.get", {"name": "x"})["version"], 0)

    def test_bad_requests_get_errors_and_keep_the_connection(self):
        self.core.send(frame(0, 0, b"{nope"))
        while True:
            ch, kind, payload = self.core.read_frame()
            msg = json.loads(payload)
            if "error" in msg:
                break
        self.assertIsNone(msg["id"])
        self.assertEqual(msg["error"]["data"]["kind"], "parse_error")
        cases = [("no.such", {}, "unknown_method"), ("terminal.kill", {"terminal": "t99"}, "not_found"),
                 ("terminal.run", {"argv": "sh"}, "invalid_params"),
                 ("terminal.run", {"argv": ["/no/such/program"]}, "spawn_failed"),
                 ("doc.set", {"name": "x", "value": 1}, "invalid_params")]
        for method, params, kind in cases:
            with self.subTest(method=method, kind=kind):
                with self.assertRaises(RpcError) as e:
                    self.core.call(method, params)
                self.assertEqual(e.exception.kind, kind)

    def test_largest_frame_is_accepted(self):
        value = "a" * (16 * 1024 * 1024 - 200)
        msg = json.dumps({"jsonrpc": "2.0", "id": 77, "method": "doc.set",
                          "params": {"name": "big", "value": value, "version": 0}}).encode()
        msg += b" " * (16 * 1024 * 1024 - len(msg))
        self.core.send(frame(0, 0, msg))
        self.assertEqual(self.core.wait_reply(77, timeout=20), {"version": 1})


class RunTest(SessionTest):
    def test_run_read_and_finish_with_exit_code(self):
        ev = Events(self.core)
        t = self.run_terminal(["sh", "-c", "echo hi; exit 3"], labels={"role": "x"})
        self.assertEqual((t["state"], t["labels"], t["cols"], t["rows"]), ("live", {"role": "x"}, 80, 24))
        seen = ev.until(lambda p: p["type"] == "finished" and p["terminal"] == t["address"])
        finished = seen[-1]["params"]["data"]
        self.assertEqual((finished["exit_code"], finished["reason"], finished["signal"]), (3, "exited", None))
        seqs = [m["params"]["seq"] for m in seen if m["method"] == "event"]
        self.assertEqual(seqs, list(range(ev.snapshot["seq"] + 1, ev.snapshot["seq"] + 1 + len(seqs))))
        self.assertEqual(seen[0]["params"]["type"], "created")
        got = self.core.call("terminal.read", {"terminal": t["address"], "lines": 40})
        self.assertEqual(got["text"], "hi")
        self.assertTrue(got["complete"])
        rec = self.core.call("terminal.list", {"all": True, "labels": {}})["terminals"][0]
        self.assertEqual((rec["state"], rec["exit_code"], rec["pid"]), ("finished", 3, None))
        live_only = self.core.call("terminal.list", {"all": False, "labels": {}})
        self.assertEqual((live_only["terminals"], live_only["hidden_finished"]), ([], 1))
        with self.assertRaises(RpcError) as e:
            self.core.call("terminal.kill", {"terminal": t["address"]})
        self.assertEqual(e.exception.kind, "finished")
        self.assertEqual(self.core.call("terminal.rm", {"terminal": t["address"]}), {"removed": t["address"]})
        ev.until(lambda p: p["type"] == "removed" and p["terminal"] == t["address"])

    def test_how_programs_end(self):
        ev = Events(self.core)
        cases = [
            ({"argv": ["sh", "-c", "exit 0"]}, 0, None, "exited"),
            ({"line": "exit 7"}, 7, None, "exited"),           # a command line, through the shell
            ({"argv": ["sh", "-c", "kill -9 $$"]}, None, 9, "signaled"),
        ]
        for params, code, sig, reason in cases:
            with self.subTest(params=params):
                t = self.core.call("terminal.run", params)
                end = ev.until(lambda p: p["type"] == "finished" and p["terminal"] == t["address"])
                data = end[-1]["params"]["data"]
                self.assertEqual((data["exit_code"], data["signal"], data["reason"]), (code, sig, reason))
                self.assertIsInstance(data["finished_ms"], int)

    def test_environment_folder_and_size(self):
        os.makedirs(os.path.join(self.session.root, "work"))
        script = ('echo "$WX_TERMINAL_ID|$WX_SESSION|$WX_TERMINAL_SOCKET|$WX_SOCKET|$EXTRA|$(pwd)|$(stty size)"'
                  '; sleep 5')
        t = self.run_terminal(["sh", "-c", script], env={"EXTRA": "e1"}, size={"cols": 100, "rows": 30},
                              cwd=os.path.join(self.session.root, "work"))
        want = "|".join([t["address"], "test", self.session.path, self.session.path, "e1",
                         os.path.join(self.session.root, "work"), "30 100"])
        # The line is longer than the screen is wide: the screen wraps it.
        read = lambda: self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})["text"]
        self.assertTrue(wait_for(lambda: want in read().replace("\n", "")), read())
        # The foreground process group's leader, with its folder.
        s = self.run_terminal(["sleep", "5"], cwd=os.path.join(self.session.root, "work"))
        self.assertEqual((s["foreground"]["name"], s["foreground"]["pid"], s["foreground"]["cwd"]),
                         ("sleep", s["pid"], os.path.join(self.session.root, "work")))

    def test_rm_flag_and_children_that_die_with_their_parent(self):
        ev = Events(self.core)
        gone = self.run_terminal(["true"], rm=True)
        ev.until(lambda p: p["type"] == "removed" and p["terminal"] == gone["address"])
        parent = self.run_terminal(["sleep", "30"])
        child = self.run_terminal(["sleep", "30"], parent=parent["address"])
        free = self.run_terminal(["sleep", "30"], parent=parent["address"], outlive_parent=True)
        self.assertTrue(child["die_with_parent"])
        self.core.call("terminal.kill", {"terminal": parent["address"]}, timeout=10)
        ev.until(lambda p: p["type"] == "finished" and p["terminal"] == child["address"])
        states = {t["address"]: t["state"] for t in
                  self.core.call("terminal.list", {"all": True, "labels": {}})["terminals"]}
        self.assertEqual(states, {parent["address"]: "finished", child["address"]: "finished",
                                  free["address"]: "live"})

    def test_rm_of_a_live_terminal_is_refused(self):
        t = self.run_terminal(["sleep", "5"])
        with self.assertRaises(RpcError) as e:
            self.core.call("terminal.rm", {"terminal": t["address"]})
        self.assertEqual(e.exception.kind, "live")

    def test_read_takes_the_last_lines_across_scrollback(self):
        t = self.run_terminal(["sh", "-c", "seq 1 60"])
        wait_for(lambda: self.core.call("terminal.list", {"all": True, "labels": {}})["terminals"][0]["state"]
                 == "finished")
        got = self.core.call("terminal.read", {"terminal": t["address"], "lines": 30})
        self.assertEqual(got["text"].split("\n"), [str(i) for i in range(31, 61)])
        self.assertEqual((got["complete"], got["how"]), (False, "stitched"))

    def test_labels_set_and_delete(self):
        ev = Events(self.core)
        t = self.run_terminal(["sleep", "5"], labels={"olva_unplaced": "1", "keep": "k"})
        rec = self.core.call("terminal.label", {"terminal": t["address"],
                                                "labels": {"olva_unplaced": None, "new": "n"}})
        self.assertEqual(rec["labels"], {"keep": "k", "new": "n"})
        data = ev.until(lambda p: p["type"] == "labels")[-1]["params"]["data"]
        self.assertEqual(data["labels"], {"keep": "k", "new": "n"})
        filtered = self.core.call("terminal.list", {"all": True, "labels": {"new": "n"}})["terminals"]
        self.assertEqual([x["address"] for x in filtered], [t["address"]])


class KillTest(SessionTest):
    def test_kill_ends_the_process_group(self):
        t = self.run_terminal(["sh", "-c", "sleep 300 & echo BG=$!; sleep 300"])
        read = lambda: self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})["text"]
        self.assertTrue(wait_for(lambda: "BG=" in read()))
        bg = int(read().split("BG=")[1].split()[0])
        self.assertTrue(os.path.exists("/proc/%d" % bg))
        rec = self.core.call("terminal.kill", {"terminal": t["address"]}, timeout=10)
        self.assertEqual((rec["state"], rec["reason"]), ("finished", "killed"))

        def gone():
            try:
                with open("/proc/%d/stat" % bg) as f:
                    return f.read().split(")")[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        self.assertTrue(wait_for(gone, 5))

    def test_kill_escalates_when_signals_are_ignored(self):
        t = self.run_terminal(["sh", "-c", "trap '' HUP TERM; echo ready; while :; do sleep 1; done"])
        read = lambda: self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})["text"]
        self.assertTrue(wait_for(lambda: "ready" in read()))
        rec = self.core.call("terminal.kill", {"terminal": t["address"]}, timeout=10)
        self.assertEqual(rec["state"], "finished")


class ServerEndTest(SessionTest):
    """What a terminal started stays behind neither a killed server nor a stopped one."""

    def start_stubborn_terminal(self):
        # A shell and a job that ignore the hangup, and a program that left the session on purpose.
        t = self.run_terminal(["sh", "-c", "trap '' HUP TERM; sleep 300 & echo JOB=$!; "
                                           "setsid sleep 300 & echo AWAY=$!; echo SH=$$; while :; do sleep 1; done"])
        read = lambda: self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})["text"]
        self.assertTrue(wait_for(lambda: "SH=" in read()))
        pids = {k: int(read().split(k + "=")[1].split()[0]) for k in ("JOB", "AWAY", "SH")}
        # `$!` is known before the child has left the session: wait until it has.
        self.assertTrue(wait_for(lambda: session_of(pids["AWAY"]) not in (None, session_of(pids["SH"])), 5))
        self.addCleanup(lambda: process_runs(pids["AWAY"]) and os.kill(pids["AWAY"], 9))
        return pids

    def server_pid(self):
        return self.core.call("server.status")["pid"]

    def assert_session_ended(self, pids):
        self.assertTrue(wait_for(lambda: not process_runs(pids["SH"]) and not process_runs(pids["JOB"]), 5),
                        "left running: %s" % [k for k in ("SH", "JOB") if process_runs(pids[k])])
        self.assertTrue(process_runs(pids["AWAY"]))

    def test_kill_9_of_the_server_ends_its_terminals(self):
        pids = self.start_stubborn_terminal()
        os.kill(self.server_pid(), 9)
        self.assert_session_ended(pids)

    def test_a_stop_asked_of_the_servers_parent_stops_the_server(self):
        pids = self.start_stubborn_terminal()
        server = self.server_pid()
        with open("/proc/%d/stat" % server) as f:
            parent = int(f.read().rsplit(")", 1)[1].split()[1])
        os.kill(parent, 15)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.session.path), 5))  # the usual stop
        self.assert_session_ended(pids)
        self.assertTrue(wait_for(lambda: not process_runs(server) and not process_runs(parent), 5))


class AttachTest(SessionTest):
    def attach(self, t, **extra):
        params = {"terminal": t["address"], "observe": False, "resize_notifications": False,
                  "history": 100, "cols": 80, "rows": 24, "display": {}, "resumed": False}
        params.update(extra)
        return self.core.call("terminal.attach", params)

    def output_until(self, channel, text, timeout=5):
        got = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in got:
            kind, payload = self.core.channel_message(channel, deadline - time.monotonic())
            if kind == 2:
                raise AssertionError("closed early: %r" % got)
            if kind == 0:
                got += payload
        return got

    def test_typing_into_cat_echoes_back_and_the_end_closes_the_channel(self):
        t = self.run_terminal(["cat"])
        a = self.attach(t)
        self.assertEqual((a["terminal"]["address"], a["automatic_input"]), (t["address"], False))
        ch = a["channel"]
        self.core.send(frame(ch, 4, b"\x01"))
        self.core.send(frame(ch, 0, b"hello cat\r"))
        out = self.output_until(ch, "hello cat\r\nhello cat")
        self.assertIn(b"hello cat", out)
        self.core.send(frame(ch, 0, b"\x04"))  # end of input: cat ends
        while True:
            kind, payload = self.core.channel_message(ch)
            if kind == 2:
                break
        ended = json.loads(payload)
        self.assertEqual((ended["reason"], ended["exit_code"]), ("exited", 0))

    def test_a_reader_that_never_credits_is_detached(self):
        t = self.run_terminal(["sh", "-c", "sleep 0.3; head -c 20000000 /dev/zero; sleep 30"])
        stalled = self.session.connect(credit=False)
        ch = stalled.call("terminal.attach", {"terminal": t["address"], "observe": True,
                                              "resize_notifications": False, "history": 0, "cols": 80,
                                              "rows": 24, "display": {}, "resumed": False})["channel"]
        received = 0
        while True:
            kind, payload = stalled.channel_message(ch, timeout=20)
            if kind == 2:
                break
            received += len(payload)
        self.assertLess(received, 10 * 1024 * 1024)
        self.assertEqual(self.core.call("terminal.list", {"all": True, "labels": {}})["terminals"][0]["state"],
                         "live")

    def test_foreground_follows_the_shells_jobs_and_folder(self):
        ev = Events(self.core)
        t = self.run_terminal(["bash", "--norc", "--noprofile", "-i"], env={"PS1": "ready> ", "HISTFILE": "/dev/null"})
        ch = self.attach(t)["channel"]
        self.output_until(ch, "ready>")  # the prompt, live or in the replay
        self.core.send(frame(ch, 0, b"cd /tmp; sleep 1\r"))
        job = ev.until(lambda p: p["type"] == "foreground" and (p["data"] or {}).get("name") == "sleep")
        self.assertEqual(job[-1]["params"]["data"]["cwd"], "/tmp")
        back = ev.until(lambda p: p["type"] == "foreground" and (p["data"] or {}).get("name") == "bash")
        self.assertEqual(back[-1]["params"]["data"]["cwd"], "/tmp")

    def test_resize_request_and_notice(self):
        ev = Events(self.core)
        t = self.run_terminal(["sh", "-c", "trap 'stty size' WINCH; echo go; while :; do sleep 0.1; done"])
        a = self.attach(t, resize_notifications=True)
        ch = a["channel"]
        self.output_until(ch, "go")
        self.core.send(frame(ch, 3, struct.pack("<HH", 120, 40)))
        while True:
            kind, payload = self.core.channel_message(ch)
            if kind == 3:
                break
        self.assertEqual(struct.unpack("<HH", payload), (120, 40))
        self.output_until(ch, "40 120")
        size = ev.until(lambda p: p["type"] == "size")[-1]["params"]["data"]
        self.assertEqual(size, {"cols": 120, "rows": 40})

    def test_attach_replays_the_screen_and_refuses_finished(self):
        t = self.run_terminal(["sh", "-c", "echo before; sleep 5"])
        read = lambda: self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})["text"]
        self.assertTrue(wait_for(lambda: "before" in read()))
        self.output_until(self.attach(t)["channel"], "before")
        done = self.run_terminal(["true"])
        wait_for(lambda: self.core.call("terminal.list", {"all": False, "labels": {}})["hidden_finished"] == 1)
        with self.assertRaises(RpcError) as e:
            self.attach(done)
        self.assertEqual(e.exception.kind, "finished")


class StatusTest(SessionTest):
    def test_title_and_status_sequences_become_events(self):
        ev = Events(self.core)
        msg = base64.b64encode("working on it".encode()).decode()
        script = ("printf '\\033]2;my title\\007'; printf '\\r\\033]7501;state=working:app=olva:msg=%s\\033\\\\'; "
                  "sleep 0.3; printf '\\033]7501;state=clear\\033\\\\'; sleep 5") % msg
        t = self.run_terminal(["sh", "-c", script])
        title = ev.until(lambda p: p["type"] == "title")[-1]["params"]
        self.assertEqual((title["terminal"], title["data"]), (t["address"], {"title": "my title"}))
        status = ev.until(lambda p: p["type"] == "status")[-1]["params"]["data"]
        self.assertEqual((status["status"]["state"], status["status"]["app"], status["status"]["msg"]),
                         ("working", "olva", "working on it"))
        read = self.core.call("terminal.read", {"terminal": t["address"], "lines": 5})
        self.assertEqual(read["why"], "working")
        cleared = ev.until(lambda p: p["type"] == "status")[-1]["params"]["data"]
        self.assertIsNone(cleared["status"])


class BusyTest(SessionTest):
    def test_terminals_that_never_stop_writing_do_not_hold_up_requests(self):
        for _ in range(3):
            self.run_terminal(["yes"])
        counter = self.run_terminal(["seq", "1", "1000000000"])["address"]
        last = lambda: int(self.core.call("terminal.read", {"terminal": counter, "lines": 3})["text"].split()[-2])
        time.sleep(0.3)
        first = last()
        waits = []
        for _ in range(30):
            time.sleep(0.004)  # requests that arrive at any point of the server's work, not right after a reply
            t0 = time.monotonic()
            self.core.call("server.status")
            waits.append(time.monotonic() - t0)
        # Each busy terminal gets a small share of every turn: an answer waits for a few of those
        # shares, not for everything the terminals wrote meanwhile.
        self.assertLess(sum(waits) / len(waits), 0.025, sorted(waits))
        self.assertGreater(last(), first)  # and the busy terminals still move on


class EventFlowTest(SessionTest):
    def test_a_subscriber_that_falls_behind_gets_a_fresh_snapshot(self):
        slow = self.session.connect(credit=False)
        ev = Events(slow)
        t = self.run_terminal(["sleep", "30"])
        big = "x" * (1024 * 1024)
        for i in range(10):  # each labels event carries the labels twice: ~2 MiB apiece
            self.core.call("terminal.label", {"terminal": t["address"], "labels": {"big": big + str(i)}})
        credited = 0
        seqs = []
        while True:
            kind, payload = slow.channel_message(ev.channel, timeout=10)
            slow.send(frame(ev.channel, 1, struct.pack("<I", len(payload))))
            credited += len(payload)
            ev.pending += payload
            done = False
            while b"\n" in ev.pending:
                line, ev.pending = ev.pending.split(b"\n", 1)
                msg = json.loads(line)
                if msg["method"] == "missed":
                    done = True
                    snap = msg["params"]
                else:
                    seqs.append(msg["params"]["seq"])
            if done:
                break
        self.assertEqual(seqs, list(range(ev.snapshot["seq"] + 1, ev.snapshot["seq"] + 1 + len(seqs))))
        self.assertLess(len(seqs), 11)
        self.assertEqual([x["labels"]["big"][-1] for x in snap["terminals"]], ["9"])
        self.assertGreaterEqual(snap["seq"], seqs[-1] if seqs else 0)


class DocTest(SessionTest):
    def test_versions_and_conflict(self):
        ev = Events(self.core)
        self.assertEqual(self.core.call("doc.get", {"name": "olva"}), {"value": None, "version": 0})
        v1 = self.core.call("doc.set", {"name": "olva", "value": {"format": 2}, "version": 0})["version"]
        other = self.session.connect()
        v2 = other.call("doc.set", {"name": "olva", "value": {"format": 2, "n": 1}, "version": v1})["version"]
        self.assertGreater(v2, v1)
        with self.assertRaises(RpcError) as e:
            self.core.call("doc.set", {"name": "olva", "value": {"stale": True}, "version": v1})
        self.assertEqual(e.exception.kind, "conflict")
        self.assertEqual(self.core.call("doc.get", {"name": "olva"}), {"value": {"format": 2, "n": 1}, "version": v2})
        docs = ev.until(lambda p: p["type"] == "doc" and p["data"]["version"] == v2)
        self.assertEqual([m["params"]["data"] for m in docs], [{"name": "olva", "version": v1},
                                                               {"name": "olva", "version": v2}])


class HeartbeatTest(SessionTest):
    extra_env = {"WX_HEARTBEAT_MS": "100"}

    def test_idle_connection_hears_the_core(self):
        ch, kind, payload = self.core.read_frame(timeout=2)
        self.assertEqual(ch, 0)
        self.assertNotIn("id", json.loads(payload))


if __name__ == "__main__":
    unittest.main()
