#!/usr/bin/env python3
"""Validates CycloneDX JSON documents against the schema files of npm's
@cyclonedx/cyclonedx-library (SCHEMA_DIR: its res/schema folder), with the
SPDX and JSF schemas the BOM schema refers to resolved from the same folder.
Usage: sbom_schema_check.py SCHEMA_DIR VERSION FILE...; exit status 0 when
every file is valid, 1 with the first error of each invalid one."""
import json
import os
import sys

import warnings

import jsonschema

warnings.filterwarnings("ignore", category=DeprecationWarning)

schema_dir, version, files = sys.argv[1], sys.argv[2], sys.argv[3:]
store = {}
for name in os.listdir(schema_dir):
    if name.endswith(".schema.json"):
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            doc = json.load(f)
        store["http://cyclonedx.org/schema/" + name] = doc
        if "$id" in doc:
            store[doc["$id"]] = doc
with open(os.path.join(schema_dir, "bom-%s.SNAPSHOT.schema.json" % version), encoding="utf-8") as f:
    schema = json.load(f)
resolver = jsonschema.RefResolver.from_schema(schema, store=store)
validator = jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
status = 0
for path in files:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    for error in errors[:1]:
        print("%s: %s at %s" % (path, error.message, "/".join(str(p) for p in error.path)))
        status = 1
sys.exit(status)
