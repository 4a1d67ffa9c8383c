"""A throwaway PostgreSQL server for the end-to-end scenarios: initdb into a
temporary folder, listening only on a Unix socket in that folder, stopped and
removed at the end. Run as root, the server runs as the `postgres` system
user (through runuser), since PostgreSQL refuses to run as root."""

import glob
import os
import shutil
import subprocess
import tempfile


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
