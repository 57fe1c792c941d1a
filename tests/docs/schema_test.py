#!/usr/bin/env python3
"""The configuration schema (packaging/config.schema.json) checked with a real validator.

Every configuration of the repository that --check-config.strict accepts (the example, the
README's examples, the configurations the C++ tests write) must validate, the example first; every configuration of the
table of bad ones below must be refused by the schema and by --check-config (or, for what is only
a warning, --check-config.strict).

Usage: schema_test.py BINARY
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

import jsonschema
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# (what is wrong, configuration, option that must refuse it)
BAD = [
    ("unknown type", "metrics:\n- {name: a, type: no_such_check, freq: 60}\n", "--check-config"),
    ("freq is text", "metrics:\n- {name: a, type: vpn_check, freq: soon}\n", "--check-config"),
    ("name is a list", "metrics:\n- {name: [a, b], type: vpn_check, freq: 60}\n",
     "--check-config"),
    ("subsystem is a map", "subsystem: {a: 1}\nmetrics:\n- {name: a, type: vpn_check, freq: 60}\n",
     "--check-config"),
    ("metrics is text", "metrics: all\n", "--check-config"),
    ("param text is a number",
     "metrics:\n- {name: a, type: process_check, freq: 60, params: {processName: 5}}\n",
     "--check-config"),
    ("param number is text",
     "metrics:\n- {name: a, type: tcp_access, freq: 60, params: {host: 'x:1', timeout: soon}}\n",
     "--check-config"),
    ("missing type", "metrics:\n- {name: a, freq: 60}\n", "--check-config"),
    ("missing freq", "metrics:\n- {name: a, type: vpn_check}\n", "--check-config"),
    ("missing name", "metrics:\n- {type: vpn_check, freq: 60}\n", "--check-config.strict"),
    ("freq 0", "metrics:\n- {name: a, type: vpn_check, freq: 0}\n", "--check-config"),
    ("freq too large", "metrics:\n- {name: a, type: vpn_check, freq: 9223372037}\n",
     "--check-config"),
    ("negative timeout", "metrics:\n- {name: a, type: vpn_check, freq: 60, timeout: -1}\n",
     "--check-config"),
    ("misspelt parameter",
     "metrics:\n- {name: a, type: process_check, freq: 60, params: {procesName: x}}\n",
     "--check-config.strict"),
]


def candidates():
    """(where, text) of every configuration written in the repository."""
    yield "examples/config.yaml", open(os.path.join(ROOT, "examples/config.yaml")).read()
    readme = open(os.path.join(ROOT, "README.md")).read()
    for i, block in enumerate(re.findall(r"```yaml\n(.*?)```", readme, re.S)):
        if re.search(r"^metrics:", block, re.M):
            yield "README.md yaml block %d" % i, block
    for path in sorted(glob.glob(os.path.join(ROOT, "tests/**/*.cc"), recursive=True)):
        text = open(path, encoding="utf-8", errors="replace").read()
        for i, raw in enumerate(re.findall(r'R"\((.*?)\)"', text, re.S)):
            if re.search(r"^metrics:", raw, re.M):
                yield "%s raw string %d" % (os.path.relpath(path, ROOT), i), raw


def check_config(binary, text, option):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "config.yaml")
        with open(path, "w") as f:
            f.write(text)
        env = dict(os.environ, PATH="/nonexistent")  # no host tool answers
        r = subprocess.run([binary, option, "--config", path], capture_output=True, env=env,
                           timeout=60)
        return r.returncode, r.stderr.decode(errors="replace")


def main():
    binary = sys.argv[1]
    schema = json.load(open(os.path.join(ROOT, "packaging/config.schema.json")))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failed = passed = 0

    def verdict(ok, what):
        nonlocal failed, passed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL: " + what)

    accepted = 0
    for where, text in candidates():
        try:
            doc = yaml.safe_load(text)
        except yaml.YAMLError:
            continue
        status, err = check_config(binary, text, "--check-config.strict")
        if where == "examples/config.yaml":
            verdict(status == 0, "--check-config.strict refuses the example: " + err)
        if status != 0:
            continue  # a configuration a test means to be wrong, or one needing its files
        accepted += 1
        errors = [e.message for e in validator.iter_errors(doc)]
        verdict(not errors, "%s: accepted by --check-config.strict, refused by the schema: %s" %
                (where, errors[:3]))
    verdict(accepted >= 5, "only %d configurations of the repository were found" % accepted)

    for what, text, option in BAD:
        errors = list(validator.iter_errors(yaml.safe_load(text)))
        verdict(bool(errors), "schema accepts: " + what)
        status, err = check_config(binary, text, option)
        verdict(status == 1, "%s accepts (status %d): %s %s" % (option, status, what, err))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
