"""A private, headless LibreOffice for reading workbooks back: its own profile in a
temporary folder, its own pipe, ended by its PID whatever happens.

Use:  with LibreOffice() as lo: doc = lo.load(path); ...; doc.close(True)
Needs Debian's /usr/bin/python3 (python3-uno).
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

SOFFICE = "/usr/lib/libreoffice/program/soffice.bin"


class LibreOfficeError(Exception):
    pass


class LibreOffice:
    def __init__(self, start_timeout=60.0):
        self.start_timeout = start_timeout
        self.proc = None
        self.profile = None
        self.desktop = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @staticmethod
    def _die_with_parent():
        # Runs in the child before exec: the kernel ends soffice.bin when this
        # reader dies, even by SIGKILL (a test's time limit), so no office is left.
        try:
            import ctypes
            ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG
        except Exception:  # noqa: BLE001
            pass

    def _spawn(self, pipe):
        env = dict(os.environ)
        # soffice needs a UTF-8 locale for non-ASCII paths.
        env["LC_ALL"] = "C.UTF-8"
        env.pop("DISPLAY", None)
        return subprocess.Popen(
            [SOFFICE, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
             "--nolockcheck", "--nofirststartwizard",
             "-env:UserInstallation=file://" + self.profile,
             "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env, start_new_session=True, preexec_fn=self._die_with_parent)

    def _start(self):
        import uno
        from com.sun.star.connection import NoConnectException

        self.profile = tempfile.mkdtemp(prefix="brinvale-lo-profile-")
        pipe = "brinvale_readers_" + uuid.uuid4().hex
        self.proc = self._spawn(pipe)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + self.start_timeout
        while True:
            # A fresh profile makes the first soffice.bin exit (code 81): start it again.
            if self.proc.poll() is not None:
                self.proc = self._spawn(pipe)
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except NoConnectException:
                if time.monotonic() > deadline:
                    raise LibreOfficeError("LibreOffice did not answer within %.0f s" % self.start_timeout)
                time.sleep(0.2)
        self.desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)

    def load(self, path):
        import uno
        from com.sun.star.beans import PropertyValue

        def prop(name, value):
            p = PropertyValue()
            p.Name, p.Value = name, value
            return p

        url = uno.systemPathToFileUrl(os.path.abspath(path))
        args = (prop("Hidden", True), prop("ReadOnly", True), prop("MacroExecutionMode", 0),
                prop("UpdateDocMode", 0))
        doc = self.desktop.loadComponentFromURL(url, "_blank", 0, args)
        if doc is None:
            raise LibreOfficeError("LibreOffice could not load " + path)
        return doc

    def close(self):
        if self.desktop is not None:
            try:
                self.desktop.terminate()
            except Exception:
                pass
            self.desktop = None
        if self.proc is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            if self.proc.poll() is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
            self.proc = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None
