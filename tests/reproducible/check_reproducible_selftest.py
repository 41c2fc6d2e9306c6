#!/usr/bin/env python3
"""The reproducibility check (cmake/check_reproducible.cmake) on small binaries
written here: it must fail on one that holds the checkout's or the build
folder's path, or a PE link time, naming the file and what it found, and pass
one whose paths are mapped to "./".

    check_reproducible_selftest.py CHECKER WORK_DIR
"""

import os
import shutil
import struct
import subprocess
import sys


def elf_like(*strings):
    """Bytes shaped like a program's: a header, then NUL-separated strings."""
    body = b"\x7fELF\x02\x01\x01" + b"\0" * 9
    for text in strings:
        body += b"\x01\x02" + text.encode() + b"\0"
    return body + b"\0" * 16


def pe(stamp):
    """A PE file's headers: "MZ", the PE header's offset at 0x3c, and the
    COFF header's TimeDateStamp 8 bytes into the PE header."""
    dos = bytearray(b"MZ" + b"\0" * 62)
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, stamp, 0, 0, 0xF0, 0x22)
    return bytes(dos) + coff + b"\0" * 32


def cases(source, build):
    """(name, bytes, expected: None to pass, or what the failure must name)."""
    return [
        ("mapped-paths", elf_like("./core/upgrade/status_lines.h", "./build/base/version.cpp"), None),
        ("source-path-in-global-record",
         elf_like("ok", f"{source}/core/upgrade/status_lines.h"), f"holds the build path {source}"),
        ("source-path-in-debug-info", elf_like(f"{source}", "main"), f"holds the build path {source}"),
        ("build-folder-path", elf_like(f"{build}/gen/version.cpp"), f"holds the build path {build}"),
        ("pe-no-link-time", pe(0), None),
        ("pe-link-time", pe(0x6763A2F1), f"PE header's TimeDateStamp is {0x6763A2F1}, not 0"),
    ]


def run_check(checker, source, build, files):
    return subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DBINARY_DIR={build}",
                           "-P", checker, "--", *files], capture_output=True, text=True)


def main():
    checker, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    # Characters a regular expression would take as operators: the check
    # must look for the path as it is written.
    source = os.path.join(work, "src+1.(x)")
    build = os.path.join(work, "out[2]")
    os.makedirs(source)
    os.makedirs(build)
    failures = 0
    for name, data, expected in cases(source, build):
        path = os.path.join(build, name)
        with open(path, "wb") as f:
            f.write(data)
        result = run_check(checker, source, build, [path])
        said = result.stdout + result.stderr
        if expected is None:
            ok = result.returncode == 0 and "1 programs: no build paths, no link times" in said
        else:
            ok = result.returncode != 0 and f"{path}: {expected}" in said
        if not ok:
            failures += 1
            want = "pass" if expected is None else f"fail naming '{expected}'"
            print(f"FAIL {name}: should {want}; exit {result.returncode}:\n{said}")
    # A program that is not there is a failure, never a pass over nothing.
    missing = os.path.join(build, "not-built")
    result = run_check(checker, source, build, [missing])
    if result.returncode == 0 or f"{missing}: missing" not in result.stderr:
        failures += 1
        print(f"FAIL missing program: exit {result.returncode}:\n{result.stderr}")
    print(f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
