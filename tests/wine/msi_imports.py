#!/usr/bin/env python3
"""Checks that Windows executables import only DLLs that every Windows system has:
the package installs quorvex-helper.exe alone, so a runtime DLL of the cross
compiler (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) or of a
dependency (libnghttp2*.dll) would keep the service from starting.

    tests/wine/msi_imports.py FILE...    exits 1 if a file imports anything else

run-msi-e2e applies it to the packaged and the installed files."""

import re
import subprocess
import sys

OBJDUMP = "x86_64-w64-mingw32-objdump"

# Lower case. msvcrt.dll is the C runtime mingw-w64 links against; msi.dll serves
# the installer's custom action, which runs inside the installer.
SYSTEM_DLLS = {
    "kernel32.dll", "kernelbase.dll", "ntdll.dll", "advapi32.dll", "ws2_32.dll", "mswsock.dll",
    "bcrypt.dll", "crypt32.dll", "secur32.dll", "iphlpapi.dll", "user32.dll", "shell32.dll",
    "ole32.dll", "userenv.dll", "msvcrt.dll", "ucrtbase.dll", "msi.dll",
}
# The API sets of the universal C runtime and of the system, resolved by the loader.
SYSTEM_PATTERN = re.compile(r"api-ms-win-(crt|core)-[a-z0-9-]+\.dll")


def imported_dlls(path):
    """The DLL names in the import table of a PE file, as objdump prints them; None if
    objdump cannot read the file as one."""
    dump = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True)
    if dump.returncode != 0 or "pei-x86-64" not in dump.stdout:
        return None
    return re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", dump.stdout, flags=re.MULTILINE)


def foreign_dlls(path):
    """The imports of a file that are not system DLLs. A file that is no 64-bit
    Windows image, or has no import table, fails too: nothing was checked."""
    dlls = imported_dlls(path)
    if not dlls:
        return ["(not a 64-bit Windows image with an import table)"]
    return [dll for dll in dlls
            if dll.lower() not in SYSTEM_DLLS and not SYSTEM_PATTERN.fullmatch(dll.lower())]


def main(paths):
    if not paths:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    failed = False
    for path in paths:
        foreign = foreign_dlls(path)
        print(("FAIL " if foreign else "ok   ") + path + ": imports " +
              ", ".join(foreign or imported_dlls(path)))
        failed = failed or bool(foreign)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
