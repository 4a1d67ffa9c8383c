"""A throwaway PostgreSQL server for the end-to-end scenarios: initdb into a
temporary folder, listening only on a Unix socket in that folder, stopped and
removed at the end. Run as root, the server runs as the `postgres` system
user (through runuser), since PostgreSQL refuses to run as root."""

import glob
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def _bin_folder():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: [int(x) for x in p.split("/")[4].split(".") if x.isdigit()])
    if not found:
        raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql")
    return os.path.dirname(found[-1])


class PgServer:
    def __init__(self):
        self.bin = _bin_folder()
        self.dir = tempfile.mkdtemp(prefix="pt-pg-")
        self.data = os.path.join(self.dir, "data")
        self.prefix = []
        if os.geteuid() == 0:
            self.prefix = ["runuser", "-u", "postgres", "--"]
            shutil.chown(self.dir, "postgres")
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "postgres", "-A", "trust",
                   "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"])
        # The role pwuser must give its password; every other role is trusted.
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write("local all pwuser scram-sha-256\nlocal all all trust\n")
        if self.prefix:
            shutil.chown(os.path.join(self.data, "pg_hba.conf"), "postgres")
        self.start()
        self.psql("create database test", db="postgres")

    def _run(self, args):
        subprocess.run(self.prefix + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def uri(self, db="test"):
        return "postgresql:///%s?host=%s&user=postgres" % (db, self.dir)

    def start(self):
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w",
                   "-o", "-k %s -c listen_addresses='' -F" % self.dir, "start"])

    def stop(self):
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop"])

    def psql(self, sql, db="test"):
        """Runs SQL with psql; returns its unaligned, tuples-only output."""
        out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", self.uri(db)],
                             input=sql, check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LinkProxy:
    """A TCP forwarder on 127.0.0.1 in front of the server's socket that can
    drop the link: it then stops moving bytes and leaves new connections
    unanswered, yet keeps every socket open, which is how a network that went
    dead looks to a client. Restored, it forwards again."""

    def __init__(self, server):
        self.target = os.path.join(server.dir, ".s.PGSQL.5432")
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.dropped = threading.Event()
        self.stopping = threading.Event()
        self.links = []
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def drop(self):
        self.dropped.set()

    def restore(self):
        self.dropped.clear()

    def _loop(self):
        while not self.stopping.is_set():
            if self.dropped.is_set():
                time.sleep(0.02)
                continue
            socks = [self.listener] + [s for pair in self.links for s in pair]
            ready, _, _ = select.select(socks, [], [], 0.02)
            if self.dropped.is_set():
                continue
            for s in ready:
                if s is self.listener:
                    client, _ = self.listener.accept()
                    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        upstream.connect(self.target)
                    except OSError:
                        # The server is stopped: the client sees the
                        # connection closed, and the forwarder goes on.
                        client.close()
                        upstream.close()
                        continue
                    self.links.append((client, upstream))
                    continue
                pair = next((p for p in self.links if s in p), None)
                if pair is None:
                    continue
                other = pair[1] if s is pair[0] else pair[0]
                try:
                    data = s.recv(65536)
                    if data:
                        other.sendall(data)
                except OSError:
                    data = b""
                if not data:
                    self.links.remove(pair)
                    for x in pair:
                        x.close()

    def close(self):
        self.stopping.set()
        self.thread.join()
        for pair in self.links:
            for x in pair:
                x.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
