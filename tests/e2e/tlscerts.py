"""Throwaway TLS certificates for tests, made at run time with the `openssl` command-line tool
in a temporary directory that goes when the Certificates object is closed:

    with Certificates() as certs:
        cert, key = certs.self_signed("server")             # for 127.0.0.1 and localhost
        ca = certs.authority("ca")                          # (certificate, key)
        cert, key = certs.signed_by(ca, "leaf", names=("DNS:localhost",))

Every key is a fresh P-256 key; nothing is kept between runs. Python 3 standard library and
the openssl tool only.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from typing import Iterable

# The names that a certificate for the scripted server carries by default: the address the
# tests connect to and the name of the loopback host.
LOOPBACK_NAMES = ("IP:127.0.0.1", "DNS:localhost")

KEY_OPTIONS = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


class Certificates:
    """A temporary directory of PEM files: certificates and their keys."""

    def __init__(self):
        if shutil.which("openssl") is None:
            raise RuntimeError("the openssl tool is not installed (scripts/install-deps test)")
        self.directory = tempfile.mkdtemp(prefix="heckler-tls-")

    def close(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "Certificates":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _paths(self, name: str) -> tuple[str, str]:
        if not name.isidentifier():
            raise ValueError(f"not a plain file name: {name!r}")
        return (os.path.join(self.directory, name + ".pem"),
                os.path.join(self.directory, name + ".key"))

    def self_signed(self, name: str,
                    names: Iterable[str] = LOOPBACK_NAMES) -> tuple[str, str]:
        """A self-signed certificate for `names` (subjectAltName entries such as
        "IP:127.0.0.1"), and its key: (certificate file, key file)."""
        cert, key = self._paths(name)
        _openssl("req", "-x509", *KEY_OPTIONS, "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", f"/CN={name}", "-addext", "subjectAltName=" + ",".join(names))
        return cert, key

    def authority(self, name: str) -> tuple[str, str]:
        """A self-signed certificate authority that signs other certificates."""
        cert, key = self._paths(name)
        _openssl("req", "-x509", *KEY_OPTIONS, "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def signed_by(self, authority: tuple[str, str], name: str,
                  names: Iterable[str] = LOOPBACK_NAMES) -> tuple[str, str]:
        """A certificate for `names` signed by `authority` (certificate file, key file)."""
        cert, key = self._paths(name)
        request = os.path.join(self.directory, name + ".csr")
        extensions = os.path.join(self.directory, name + ".ext")
        with open(extensions, "w", encoding="ascii") as f:
            f.write("subjectAltName=" + ",".join(names) + "\n")
        _openssl("req", "-new", *KEY_OPTIONS, "-keyout", key, "-out", request,
                 "-subj", f"/CN={name}")
        _openssl("x509", "-req", "-in", request, "-CA", authority[0], "-CAkey", authority[1],
                 "-set_serial", "2", "-days", "2", "-extfile", extensions, "-out", cert)
        return cert, key


def _openssl(*args: str) -> None:
    """Runs the openssl tool; raises RuntimeError with what it said when it fails."""
    result = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")
