#!/usr/bin/env python3
"""What the README, the man page and --help say by hand must agree where they overlap: every
option of --help is in the man page's OPTIONS and the README's table, the package's
configuration path is the one all three name, and each test key the file format knows is in
both documents. (The check reference itself is generated: scripts/gen-reference.sh --check.)

Usage: docs_agree_test.py BINARY
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_CONFIG = "/etc/korrin-exporter/config.yaml"


def main():
    binary = sys.argv[1]
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    readme = open(os.path.join(ROOT, "README.md")).read()
    man = open(os.path.join(ROOT, "packaging/korrin-exporter.1")).read()
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    example = open(os.path.join(ROOT, "examples/config.yaml")).read()
    failures = []
    checks = 0

    def expect(ok, what):
        nonlocal checks
        checks += 1
        if not ok:
            failures.append(what)

    options = re.findall(r"^   (--[a-z][a-z.-]*)", help_text, re.M)
    expect(len(options) >= 10, "--help lists only %d options" % len(options))
    man_options = man[man.index(".SH OPTIONS"):man.index(".SH ENVIRONMENT")]
    for option in options:
        expect("| `%s`" % option in readme, "README's option table lacks " + option)
        expect(option.replace("-", "\\-") in man_options, "man page OPTIONS lack " + option)

    expect("DESTINATION /etc/korrin-exporter)" in cmake and "examples/config.yaml" in cmake,
           "the package no longer installs the example as " + PACKAGE_CONFIG)
    expect(PACKAGE_CONFIG in example, "examples/config.yaml does not name " + PACKAGE_CONFIG)
    for name, text in (("README.md", readme), ("the man page", man)):
        expect(PACKAGE_CONFIG in text, name + " does not name " + PACKAGE_CONFIG)
        expect(re.search(r"/etc/korrin/", text) is None, name + " names /etc/korrin/")
        for ext in (".yaml", ".yml", ".json"):
            expect(ext in text, name + " does not give the file-name rule's " + ext)
    man_format = man[man.index('.SH "FILE FORMAT"'):]
    for key in ("subsystem", "debug", "metrics", "name", "description", "type", "freq",
                "timeout", "params"):
        expect(".B %s\n" % key in man_format, "man page FILE FORMAT lacks " + key)
        expect(re.search(r"^\s*-?\s*%s:" % key, readme, re.M) is not None,
               "README's configuration examples lack " + key)

    # --describe: a type's entry, and a clear error for a type that is none.
    entry = subprocess.run([binary, "--describe", "process_count"], capture_output=True,
                           text=True)
    expect(entry.returncode == 0 and '"-D"' in entry.stdout, "--describe process_count: " +
           entry.stdout[:200] + entry.stderr[:200])
    unknown = subprocess.run([binary, "--describe", "proces_count"], capture_output=True,
                             text=True)
    expect(unknown.returncode == 1 and 'unknown check type "proces_count"' in unknown.stderr,
           "--describe of an unknown type: status %d, %s" % (unknown.returncode, unknown.stderr))

    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
