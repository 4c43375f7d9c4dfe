#!/usr/bin/env python3
"""Checks schema/playbook.schema.json against the playbook parser of playrun.

    playbook_schema.py validate <schema> <playbook.yaml>...   validate files, report errors
    playbook_schema.py examples <schema> <source root> <playrun>
    playbook_schema.py invalid  <schema> <playrun>
    playbook_schema.py keys     <schema> <source root>

examples: every playbook under examples/ and tests/ and every playbook example of the
manual pages validates, and a table of odd but valid playbooks is accepted by both the
schema and `playrun --dump`.
invalid:  a table of invalid playbooks is rejected by both the schema, at the offending key,
and `playrun --dump` (status 2).
keys:     the keys the parser accepts, read from its sources, are exactly the schema's, and
each has a description. The keys of the task kinds are not read here: each kind's table is
compared with the schema by the unit test tst_task_keys.
"""

import json
import pathlib
import re
import subprocess
import sys
import tempfile

import jsonschema
import yaml


# ---------------------------------------------------------------------------------------------
# Reading YAML as editors and playrun do

class PlaybookLoader(yaml.SafeLoader):
    """Reads YAML the way the YAML language server does (the YAML 1.2 core schema: no
    timestamps, no yes/no booleans, no sexagesimal numbers), and the way playrun does:
    a tag changes nothing (playrun reads the scalar's text), an alias repeats its anchor's
    node and a plain `<<` key merges mappings."""

    yaml_implicit_resolvers = {}

    def _untagged(self, event):
        if isinstance(event, yaml.ScalarEvent):
            event.tag = None
            event.implicit = (event.style is None, True)
        elif isinstance(event, (yaml.SequenceStartEvent, yaml.MappingStartEvent)):
            event.tag = None
            event.implicit = True
        return event

    def peek_event(self):
        return self._untagged(super().peek_event())

    def get_event(self):
        return self._untagged(super().get_event())


def _core_resolver(tag, pattern, first, more=()):
    PlaybookLoader.add_implicit_resolver(tag, re.compile(pattern, re.X), list(first) + list(more))


_core_resolver("tag:yaml.org,2002:merge", r"^(?:<<)$", "<")
_core_resolver("tag:yaml.org,2002:null", r"^(?:~|null|Null|NULL|)$", "~nN", [""])
_core_resolver("tag:yaml.org,2002:bool", r"^(?:true|True|TRUE|false|False|FALSE)$", "tTfF")
_core_resolver("tag:yaml.org,2002:int", r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$", "-+0123456789")
_core_resolver("tag:yaml.org,2002:float",
               r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$",
               "-+0123456789.")


def _core_integer(loader, node):
    text = node.value
    if text.startswith(("0o", "0x")):
        return int(text[2:], 8 if text[1] == "o" else 16)
    return int(text)


PlaybookLoader.add_constructor("tag:yaml.org,2002:int", _core_integer)


def load_documents(text):
    return list(yaml.load_all(text, Loader=PlaybookLoader))


def validator(schema_path):
    schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema)


def unexpected_keys(error):
    """The keys an additionalProperties error is about: an editor marks each of them, while
    the validator reports the mapping that holds them."""
    if error.validator != "additionalProperties" or not isinstance(error.instance, dict):
        return [None]
    known = error.schema.get("properties", {})
    patterns = error.schema.get("patternProperties", {})
    return [key for key in error.instance
            if key not in known and not any(re.search(pattern, key) for pattern in patterns)] or [None]


def error_places(check, document):
    """(path, message) of each complaint about a document; the path ends at the offending key."""
    for error in check.iter_errors(document):
        for key in unexpected_keys(error):
            parts = list(error.absolute_path) + ([key] if key is not None else [])
            yield "/" + "/".join(str(part) for part in parts), error.message


def schema_errors(check, text):
    """The schema's complaints about a playbook file's text, one line each."""
    try:
        documents = load_documents(text)
    except yaml.YAMLError as e:
        return [f"YAML: {e}"]
    return [f"document {index + 1} at {where}: {message}"
            for index, document in enumerate(documents) for where, message in error_places(check, document)]


def dump_status(playrun, text):
    with tempfile.NamedTemporaryFile("w", suffix=".yaml", encoding="utf-8") as file:
        file.write(text)
        file.flush()
        run = subprocess.run([playrun, "--dump", file.name], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=30)
    lines = run.stdout.strip().splitlines()
    return run.returncode, lines[-1] if lines else ""


# ---------------------------------------------------------------------------------------------
# Playbooks of the manual pages

GROFF_ESCAPES = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\fI", ""), (r"\fB", ""), (r"\fR", ""),
                 (r"\fP", ""), (r"\&", ""), (r"\~", " "), (r"\e", "\\")]
DOCUMENT_KEYS = {"test", "description", "timeout", "tags", "tasks", "expect"}


def task_kinds(schema):
    """The keys that start a task: the key that each if/then of a task requires."""
    return [choice["if"]["required"][0] for choice in schema["definitions"]["task"]["allOf"]
            if "required" in choice["if"]]


def man_examples(man_dir, kinds):
    """(name, playbook text) for every example of a manual page that is a playbook, a task
    list (made the tasks of a document) or a document's mapping."""
    task_line = re.compile(r"^- (%s):" % "|".join(map(re.escape, kinds)))
    for page in sorted(pathlib.Path(man_dir).glob("*.[1-9]")):
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", page.read_text(encoding="utf-8"), re.S | re.M)
        for number, block in enumerate(blocks, 1):
            for escape, plain in GROFF_ESCAPES:
                block = block.replace(escape, plain)
            name = f"{page.name} example {number}"
            first = block.lstrip().split("\n", 1)[0]
            if task_line.match(first):
                yield name, "tasks:\n" + "".join("  " + line + "\n" for line in block.splitlines())
            elif re.match(r"^[a-z_]+:", first) and first.split(":", 1)[0] in DOCUMENT_KEYS:
                yield name, block


# ---------------------------------------------------------------------------------------------
# Tables

# Valid, though unusual: both the schema and the parser accept each.
ODD_VALID = [
    ("quoted integers", 'timeout: " 250"\ntasks:\n  - exec: "true"\n    exit: "+0 "\n'),
    ("hexadecimal timeout", "timeout: 0x100\n"),
    ("scalars of every kind as texts", "test: 5\ndescription: true\ntags: [1, x.y, a-b_c]\n"
     "tasks:\n  - rpc: m\n    name: ~\n    params: {a: 1, b: null, c: 1.5, d: false}\n"),
    ("empty task mapping", "tasks:\n  - {}\n"),
    ("cases with and without a name", "test: t\ncases:\n  - {name: first, code: 1, text: a}\n  - {code: 2.5, on: true, none: ~}\n"
     "tasks:\n  - rpc: m\n    params:\n      code: ${code}\n"),
    ("empty flags and empty error", "tasks:\n  - rpc: m\n    error: {}\n    fields:\n      - name: a\n        flags:\n"),
    ("flags with spaces", "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: ' base64 , absent,'\n"),
    ("literal and folded blocks", "test: |\n  two\n  lines\ndescription: >\n  folded\n  text\n"),
    ("tags on scalars", "test: !!str 5\ntasks:\n  - rpc: !custom m\n    params: {a: !!int 7}\n"),
    ("anchors without aliases", "test: &name t\ntasks: &list\n  - rpc: m\n"),
    ("aliases and merge keys", "test: &name t\ndescription: *name\ntasks:\n  - &call {rpc: m, store: s, secret: true}\n"
     "  - <<: *call\n    name: again\n  - <<: [*call, {name: n}]\n"),
    ("several documents", "test: one\n---\ntest: two\n...\n---\ntest: three\n"),
    ("tasks twice", "tasks:\n  - rpc: a\ntasks:\n  - rpc: b\n"),
    ("type null unquoted, which YAML reads as null", "tasks:\n  - rpc: m\n    result:\n      type: null\n"),
    ("scalar result", "tasks:\n  - rpc: m\n    result: OK\n"),
    ("result mapping", "tasks:\n  - get: /\n    result:\n      type: object\n      fields:\n        - name: a\n"),
    ("absent false keeps count and fields", "expect:\n  events:\n    - event: e\n      absent: false\n"
     "      count: 2\n      fields: []\n    - {event: f, absent: 'true', quiet: '0'}\n"),
    ("assert with one operator", "tasks:\n  - assert: v\n    name: n\n    regexp: ^a\n"),
    ("retry as text", "tasks:\n  - get: /\n    retry: {attempts: '12', interval: '0'}\n"),
    ("retry on every task kind", "tasks:\n  - rpc: m\n    retry: {attempts: 2, interval: 10}\n"
     "  - exec: ls\n    retry:\n      interval: 5\n      attempts: 3\n"),
    ("every HTTP kind with request keys",
     "tasks:\n  - post: login.php\n    headers: {X-A: b}\n    query: {p: 2, t: [a, b]}\n    cookies: {l: en}\n"
     "    form: {u: a}\n    follow: false\n    response_headers:\n      - {name: Location, value: /h, store: s}\n"
     "      - {name: X, flags: absent}\n  - put: x\n    json: {a: [1, {b: c}]}\n"
     "  - patch: x\n    body: {file: f.txt}\n    content_type: text/csv\n"
     "  - delete: x\n    multipart: {a: b, f: {file: x.bin, type: image/png}}\n  - head: http://127.0.0.1:9/x\n"),
]

# Invalid: each is one parse error that a schema can express, with the words of playrun's error
# and the place where the schema reports it: the offending key, where there is one, so that an
# editor marks that key rather than the mapping around it (None: the YAML cannot be read).
INVALID = [
    ("unknown document key", "unknown key at", "/timeot",
     "test: t\ntimeot: 5\n"),
    ("unknown task kind", "unknown task 'options'", "/tasks/0/options",
     "tasks:\n  - options: /x\n"),
    ("two bodies", "a request has one body", "/tasks/0/form",
     "tasks:\n  - post: x\n    json: {a: 1}\n    form: {b: 2}\n"),
    ("header name that is no token", "is not a valid token", "/tasks/0/headers",
     "tasks:\n  - get: x\n    headers: {'X A': b}\n"),
    ("content_type without a body", "'content_type' needs a body", "/tasks/0/content_type",
     "tasks:\n  - post: x\n    content_type: text/plain\n"),
    ("unknown key in a response header check", "unknown key 'values' in a response header check", "/tasks/0/response_headers/0/values",
     "tasks:\n  - get: x\n    response_headers: [{name: A, values: b}]\n"),
    ("unknown key in a get task", "unknown key 'params' in get task", "/tasks/0/params",
     "tasks:\n  - get: /\n    params: {a: 1}\n"),
    ("unknown key in an rpc task", "unknown key 'parms' in rpc task", "/tasks/0/parms",
     "tasks:\n  - rpc: m\n    parms: {a: 1}\n"),
    ("unknown key in an exec task", "unknown key 'response' in exec task", "/tasks/0/response",
     "tasks:\n  - exec: ls\n    response: 200\n"),
    ("unknown key in an assert task", "unknown key 'store' in assert task", "/tasks/0/store",
     "tasks:\n  - assert: v\n    eq: 1\n    store: x\n"),
    ("unknown key in an error", "unknown key 'text' in an error", "/tasks/0/error/text",
     "tasks:\n  - rpc: m\n    error: {code: 1, text: x}\n"),
    ("unknown key in wait_for", "unknown key 'event' in wait_for", "/tasks/0/wait_for/event",
     "tasks:\n  - rpc: m\n    wait_for: {event: x}\n"),
    ("two kinds in one task", "unknown key 'get' in rpc task", "/tasks/0/get",
     "tasks:\n  - rpc: m\n    get: /\n"),
    ("a task without its kind", "unknown task 'name'", "/tasks/0/name",
     "tasks:\n  - name: n\n"),
    ("absent in wait_for events", "unknown key 'absent' in wait_for", "/tasks/0/wait_for/events/0/absent",
     "tasks:\n  - rpc: m\n    wait_for:\n      events:\n        - event: e\n          absent: false\n"),
    ("quiet in wait_for events", "event key 'quiet' needs 'absent: true'", "/tasks/0/wait_for/events/0/quiet",
     "tasks:\n  - exec: ls\n    wait_for: {events: [{event: e, quiet: 5}]}\n"),
    ("unknown expectation", "unknown expect", "/expect/https",
     "expect:\n  https: 200\n"),
    ("unknown key in an event", "unknown event key 'field'", "/expect/events/0/field",
     "expect:\n  events:\n    - event: e\n      field: []\n"),
    ("unknown key in a field", "unknown key 'values'", "/tasks/0/fields/0/values",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        values: 1\n"),
    ("unknown key in an output check", "unknown key 'regex' in output check", "/tasks/0/stdout/0/regex",
     "tasks:\n  - exec: ls\n    stdout:\n      - regex: a\n"),
    ("unknown key in captures", "unknown key 'ne' in captures", "/tasks/0/stdout/0/captures/0/ne",
     "tasks:\n  - exec: ls\n    stdout:\n      - regexp: (a)\n        captures:\n          - ne: a\n"),
    ("document not a mapping", "expected a map", "/",
     "- test: t\n"),
    ("cases not a list", "'cases' is not a list", "/cases",
     "test: t\ncases: {a: 1}\n"),
    ("cases an empty list", "'cases' is an empty list", "/cases",
     "test: t\ncases: []\n"),
    ("a case not a mapping", "case 2 is not a mapping", "/cases/1",
     "test: t\ncases:\n  - a: 1\n  - [2]\n"),
    ("a case value not a scalar", "the value of 'a' in case 1 is not a scalar", "/cases/0/a",
     "test: t\ncases:\n  - a: [1]\n"),
    ("empty document", "empty document at 3:1", "/",
     "test: t\n---\n---\ntest: u\n"),
    ("retry a scalar", "retry must be a mapping", "/tasks/0/retry",
     "tasks:\n  - rpc: m\n    retry: 3\n"),
    ("unknown key in retry", "unknown key 'delay' in retry", "/tasks/0/retry/delay",
     "tasks:\n  - rpc: m\n    retry: {attempts: 2, interval: 1, delay: 5}\n"),
    ("retry of one attempt", "invalid attempts value '1'", "/tasks/0/retry/attempts",
     "tasks:\n  - get: /\n    retry: {attempts: 1, interval: 1}\n"),
    ("retry with a negative interval", "invalid interval value '-1'", "/tasks/0/retry/interval",
     "tasks:\n  - exec: ls\n    retry: {attempts: 2, interval: -1}\n"),
    ("retry without attempts", "retry requires 'attempts' and 'interval'", "/tasks/0/retry",
     "tasks:\n  - rpc: m\n    retry: {interval: 1}\n"),
    ("retry on an assert", "'retry' cannot be used in an assert task", "/tasks/0/retry",
     "tasks:\n  - assert: v\n    eq: 1\n    retry: {attempts: 2, interval: 1}\n"),
    ("tasks a mapping", "expected a sequence", "/tasks",
     "tasks:\n  rpc: m\n"),
    ("test a mapping", "expected a scalar", "/test",
     "test: {name: t}\n"),
    ("timeout not an integer", "invalid timeout value", "/timeout",
     "timeout: soon\n"),
    ("timeout a fraction", "invalid timeout value", "/timeout",
     "timeout: 1.5\n"),
    ("timeout negative", "'-5' is negative", "/timeout",
     "timeout: -5\n"),
    ("timeout negative, quoted and hexadecimal", "'-0x10' is negative", "/timeout",
     'timeout: "-0x10"\n'),
    ("timeout a sequence", "expected a scalar", "/timeout",
     "timeout: [1]\n"),
    ("tag not a word", "invalid tag 'a b'", "/tags/0",
     "tags: [a b]\n"),
    ("tag a sequence", "a tag must be a plain word", "/tags/0",
     "tags: [[a]]\n"),
    ("tags a scalar", "expected a sequence", "/tags",
     "tags: smoke\n"),
    ("params a sequence", "expected a map", "/tasks/0/params",
     "tasks:\n  - rpc: m\n    params: [1]\n"),
    ("param a mapping", "expected a scalar", "/tasks/0/params/a",
     "tasks:\n  - rpc: m\n    params: {a: {b: 1}}\n"),
    ("response not an integer", "response code must be an integer", "/tasks/0/response",
     "tasks:\n  - get: /\n    response: ok\n"),
    ("exit a fraction", "exit code must be an integer", "/tasks/0/exit",
     "tasks:\n  - exec: ls\n    exit: 1.5\n"),
    ("error code not an integer", "error code must be an integer", "/tasks/0/error/code",
     "tasks:\n  - rpc: m\n    error: {code: x}\n"),
    ("error a scalar", "expected a map", "/tasks/0/error",
     "tasks:\n  - rpc: m\n    error: any\n"),
    ("fields a mapping", "expected a sequence", "/tasks/0/fields",
     "tasks:\n  - rpc: m\n    fields: {name: a}\n"),
    ("count zero", "invalid count value '0'", "/expect/events/0/count",
     "expect:\n  events:\n    - event: e\n      count: 0\n"),
    ("absent not a boolean", "invalid absent value 'yes'", "/expect/events/0/absent",
     "expect:\n  events:\n    - event: e\n      absent: yes\n"),
    ("absent with count", "event key 'count' cannot be used with 'absent: true'", "/expect/events/0/count",
     "expect:\n  events:\n    - event: e\n      absent: true\n      count: 2\n"),
    ("absent with fields", "event key 'fields' cannot be used with 'absent: true'", "/expect/events/0/fields",
     "expect:\n  events:\n    - event: e\n      fields: []\n      absent: 'true'\n"),
    ("quiet without absent", "event key 'quiet' needs 'absent: true'", "/expect/events/0/quiet",
     "expect:\n  events:\n    - event: e\n      absent: false\n      quiet: 10\n"),
    ("negative quiet", "invalid quiet value '-5'", "/expect/events/0/quiet",
     "expect:\n  events:\n    - event: e\n      absent: true\n      quiet: -5\n"),
    ("http zero", "invalid HTTP result value 0", "/expect/http",
     "expect:\n  http: 0\n"),
    ("stdout a scalar", "expected a sequence", "/tasks/0/stdout",
     "tasks:\n  - exec: ls\n    stdout: a\n"),
    ("bad field type", "invalid type 'integer'", "/tasks/0/fields/0/type",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        type: integer\n"),
    ("bad field flag", "unknown flag 'gzip'", "/tasks/0/fields/0/flags",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: base64,gzip\n"),
    ("field flags without a comma", "unknown flag 'base64 absent'", "/tasks/0/fields/0/flags",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: base64 absent\n"),
    ("assert without an operator", "assert requires exactly one of", "/tasks/0",
     "tasks:\n  - assert: v\n    name: n\n"),
    ("assert with two operators", "assert accepts only one of", "/tasks/0/ne",
     "tasks:\n  - assert: v\n    eq: 1\n    ne: 2\n"),
    ("error message and regexp", "'message' and 'regexp' cannot be used together", "/tasks/0/error/regexp",
     "tasks:\n  - rpc: m\n    error: {message: a, regexp: b}\n"),
    ("absent with a value", "'value' cannot be used with the 'absent' flag", "/tasks/0/fields/0/value",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: absent\n        value: 1\n"),
    ("result with a name", "'name' cannot be used in a result", "/tasks/0/result/name",
     "tasks:\n  - rpc: m\n    result: {name: a, value: 1}\n"),
    ("check and optional", "duplicate 'check' or 'optional'", "/tasks/0/stdout/0/optional",
     "tasks:\n  - exec: ls\n    stdout:\n      - check: a\n        optional: b\n"),
    ("merge key of an unknown key", 'unknown key at', "/tset",
     "<<: {test: t, tset: u}\n"),
    ("alias of the wrong kind", "expected a sequence at 1:7", "/tags",
     "test: &name t\ntags: *name\n"),
]


# ---------------------------------------------------------------------------------------------
# Keys of the parser
#
# The keys of a task kind are its table's (vt_task_kinds.h), which tst_task_keys compares with
# the schema. The other keys are read from the parser's sources rather than from a playbook of
# every key: a playbook is one more hand-kept list, while a key the parser learns is one more
# comparison in these files. Each comparison of a key with a literal is a key; any other
# comparison of a key fails the check, so that a key written another way is not missed, and
# so does a source file that compares keys but is not listed here.

PARSER_FILES = {
    # source file: the schema definitions whose properties are its keys
    "vt_playbook.cpp": ["document", "expect"],
    "vt_playbook_tasks.cpp": ["error", "waitFor", "retry"],
    "vt_expect.cpp": ["eventExpectation"],
    "vt_field.cpp": ["fieldMatcher"],
    "vt_output_check.cpp": ["outputCheck", "capture"],
    "vt_playbook_cases.cpp": ["case"],
    "vt_task_http.cpp": ["multipartFile", "bodyFile", "responseHeaderCheck"],
}
KEY_LITERAL = re.compile(r'(?<![\w.>])(?:key|kind)\s*[!=]=\s*QLatin1String\("([^"]+)"\)')
KEY_COMPARISON = re.compile(r"(?<![\w.>])(?:key|kind)\s*[!=]=")
OPERATOR_LIST = re.compile(r"\boperators\s*\{(.*?)\}", re.S)


def parser_keys(source):
    keys = set(KEY_LITERAL.findall(source))
    unread = len(KEY_COMPARISON.findall(source)) - len(KEY_LITERAL.findall(source))
    for listed in OPERATOR_LIST.findall(source):
        keys.update(re.findall(r'QStringLiteral\("([^"]+)"\)', listed))
    return keys, unread


def schema_keys(schema, names):
    definitions = schema["definitions"]
    return {key for name in names for key in definitions[name]["properties"]}


# ---------------------------------------------------------------------------------------------

def check_examples(schema_path, root, playrun):
    check = validator(schema_path)
    kinds = task_kinds(check.schema)
    failures = []
    root = pathlib.Path(root)
    files = sorted(p for d in ("examples", "tests") for p in (root / d).rglob("*") if p.suffix in (".yaml", ".yml"))
    examples = [(str(p.relative_to(root)), p.read_text(encoding="utf-8")) for p in files]
    examples += list(man_examples(root / "man", kinds))
    if len(files) < 5 or not any(name.startswith("playrun.1") for name, _ in examples):
        failures.append(f"too few playbooks found: {len(files)} files")
    for name, text in examples + ODD_VALID:
        failures += [f"{name}: {e}" for e in schema_errors(check, text)]
        status, stderr = dump_status(playrun, text)
        if status != 0:
            failures.append(f"{name}: playrun --dump status {status}: {stderr}")
    print(f"{len(examples)} playbooks and {len(ODD_VALID)} odd ones checked")
    return failures


def check_invalid(schema_path, playrun):
    check = validator(schema_path)
    failures = []
    for name, reason, where, text in INVALID:
        errors = schema_errors(check, text)
        if not errors:
            failures.append(f"{name}: the schema accepts it")
        elif where is not None and not any(f" at {where}: " in error for error in errors):
            failures.append(f"{name}: no error at {where}: {'; '.join(errors)}")
        status, stderr = dump_status(playrun, text)
        if status != 2 or reason not in stderr:
            failures.append(f"{name}: playrun --dump status {status}, expected 2 and '{reason}': {stderr}")
        print(f"{name}: schema: {errors[0] if errors else 'accepted'}; playrun: {stderr}")
    return failures


VALUE_KINDS = {"scalar", "integer", "positiveInteger", "nonNegativeInteger"}


def referenced(schema, ref):
    """The part of the schema that a local $ref ("#/definitions/x/properties/y") points at."""
    target = schema
    for part in ref.lstrip("#/").split("/"):
        target = target.get(part, {}) if part else target
    return target


def undescribed_keys(schema):
    """Keys without a description for an editor to show on hover. A key whose schema is false
    is one that a definition refuses, not one of its keys."""
    definitions = schema["definitions"]

    def described(property_schema):
        if property_schema is False or "description" in property_schema:
            return True
        # The descriptions of value kinds say nothing of a key.
        ref = property_schema.get("$ref", "")
        return ref.rpartition("/")[2] not in VALUE_KINDS and described(referenced(schema, ref)) if ref else False

    return [f"{name}.{key}" for name, definition in definitions.items()
            for key, value in definition.get("properties", {}).items() if not described(value)]


def kind_lists(schema):
    """Each place of the schema that names the task kinds must name all of them: the if/then
    that chooses a kind's definition, the keys offered in a task without a kind, and the kinds
    whose absence makes a task one without a kind."""
    definitions = schema["definitions"]
    lists = {
        "task's if/then": task_kinds(schema),
        "taskKinds": list(definitions["taskKinds"]["properties"]),
        "taskWithoutKind": list(definitions["taskWithoutKind"]["properties"]),
    }
    chosen = sorted(lists["task's if/then"])
    failures = [f"{place} names {', '.join(sorted(kinds))}, the task's if/then {', '.join(chosen)}"
                for place, kinds in lists.items() if sorted(kinds) != chosen]
    for choice in definitions["task"]["allOf"]:
        kind = choice["if"].get("required", [None])[0]
        if kind is not None and referenced(schema, choice["then"]["$ref"]).get("required") != [kind]:
            failures.append(f"the definition chosen by {kind} does not require {kind}")
    return failures


def check_keys(schema_path, root):
    schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
    failures = [f"{key} has no description" for key in undescribed_keys(schema)] + kind_lists(schema)
    sources = pathlib.Path(root) / "src" / "test" / "Tester"
    for source in sorted(sources.glob("*.cpp")):
        if source.name not in PARSER_FILES and KEY_COMPARISON.search(source.read_text(encoding="utf-8")):
            failures.append(f"{source.name} compares keys: add it to PARSER_FILES with its schema definitions")
    for file, definitions in PARSER_FILES.items():
        keys, unread = parser_keys((sources / file).read_text(encoding="utf-8"))
        if unread:
            failures.append(f"{file}: {unread} comparison(s) of a key not with QLatin1String(\"...\"): read them here")
        if not keys:
            failures.append(f"{file}: no keys found")
        known = schema_keys(schema, definitions)
        for key in sorted(keys - known):
            failures.append(f"{file}: the parser accepts '{key}', the schema ({', '.join(definitions)}) does not know it")
        for key in sorted(known - keys):
            failures.append(f"{file}: the schema ({', '.join(definitions)}) has '{key}', the parser does not accept it")
        print(f"{file}: {', '.join(sorted(keys))}")
    return failures


def validate_files(schema_path, paths):
    check = validator(schema_path)
    failures = []
    for path in paths:
        failures += [f"{path}: {e}" for e in schema_errors(check, pathlib.Path(path).read_text(encoding="utf-8"))]
    return failures


def main(argv):
    modes = {
        "validate": (lambda a: validate_files(a[0], a[1:]), 2),
        "examples": (lambda a: check_examples(*a), 3),
        "invalid": (lambda a: check_invalid(*a), 2),
        "keys": (lambda a: check_keys(*a), 2),
    }
    if len(argv) < 2 or argv[1] not in modes or len(argv) - 2 < modes[argv[1]][1] \
            or (argv[1] != "validate" and len(argv) - 2 != modes[argv[1]][1]):
        print(__doc__, file=sys.stderr)
        return 2
    failures = modes[argv[1]][0](argv[2:])
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
