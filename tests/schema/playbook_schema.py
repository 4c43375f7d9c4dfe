#!/usr/bin/env python3
"""Checks schema/playbook.schema.json against the playbook parser of playrun.

    playbook_schema.py validate <schema> <playbook.yaml>...   validate files, report errors
    playbook_schema.py examples <schema> <source root> <playrun>
    playbook_schema.py invalid  <schema> <playrun>
    playbook_schema.py keys     <schema> <source root>

examples: every playbook under examples/ and tests/ and every playbook example of the
manual pages validates, and a table of odd but valid playbooks is accepted by both the
schema and `playrun --dump`.
invalid:  a table of invalid playbooks is rejected by both the schema and `playrun --dump`
(status 2).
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
import jsonschema.exceptions
import yaml


# ---------------------------------------------------------------------------------------------
# Reading YAML as editors and playrun do

class PlaybookLoader(yaml.SafeLoader):
    """Reads YAML the way the YAML language server does (the YAML 1.2 core schema: no
    timestamps, no yes/no booleans, no sexagesimal numbers), and the way playrun does:
    a tag changes nothing (playrun reads the scalar's text), an alias is an error and a
    merge key is a plain key."""

    yaml_implicit_resolvers = {}

    def _untagged(self, event):
        if isinstance(event, yaml.AliasEvent):
            raise yaml.YAMLError(f"aliases are not supported by playrun (line {event.start_mark.line + 1})")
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

    def flatten_mapping(self, node):
        pass


def _core_resolver(tag, pattern, first, more=()):
    PlaybookLoader.add_implicit_resolver(tag, re.compile(pattern, re.X), list(first) + list(more))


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


def closest(check, error):
    """A task fails all alternatives of its oneOf; the one its kind names says what is wrong."""
    if error.validator != "oneOf" or not isinstance(error.instance, dict):
        return error
    definitions = check.schema["definitions"]
    for name, definition in definitions.items():
        kind = definition.get("required", [None])[0]
        if kind in error.instance and {"$ref": f"#/definitions/{name}"} in error.validator_value:
            task = type(check)({"$ref": f"#/definitions/{name}", "definitions": definitions})
            return jsonschema.exceptions.best_match(task.iter_errors(error.instance)) or error
    return error


def schema_errors(check, text):
    """The schema's complaints about a playbook file's text, one line each."""
    try:
        documents = load_documents(text)
    except yaml.YAMLError as e:
        return [f"YAML: {e}"]
    errors = []
    for index, document in enumerate(documents):
        for error in check.iter_errors(document):
            parts = list(error.absolute_path)
            better = closest(check, error)
            if better is not error:
                parts += list(better.absolute_path)
                error = better
            where = "/".join(str(part) for part in parts)
            errors.append(f"document {index + 1} at /{where}: {error.message}")
    return errors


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
    """The keys that start a task: the first required key of each choice of a task."""
    definitions = schema["definitions"]
    return [definitions[choice["$ref"].rpartition("/")[2]]["required"][0]
            for choice in definitions["task"]["oneOf"] if "$ref" in choice]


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
    ("empty flags and empty error", "tasks:\n  - rpc: m\n    error: {}\n    fields:\n      - name: a\n        flags:\n"),
    ("flags with spaces", "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: ' base64 , absent,'\n"),
    ("literal and folded blocks", "test: |\n  two\n  lines\ndescription: >\n  folded\n  text\n"),
    ("tags on scalars", "test: !!str 5\ntasks:\n  - rpc: !custom m\n    params: {a: !!int 7}\n"),
    ("anchors without aliases", "test: &name t\ntasks: &list\n  - rpc: m\n"),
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
     "  - exec: ls\n    retry:\n      interval: 5\n      attempts: 3\n"),    ("every HTTP kind with request keys",
     "tasks:\n  - post: login.php\n    headers: {X-A: b}\n    query: {p: 2, t: [a, b]}\n    cookies: {l: en}\n"
     "    form: {u: a}\n    follow: false\n    response_headers:\n      - {name: Location, value: /h, store: s}\n"
     "      - {name: X, flags: absent}\n  - put: x\n    json: {a: [1, {b: c}]}\n"
     "  - patch: x\n    body: {file: f.txt}\n    content_type: text/csv\n"
     "  - delete: x\n    multipart: {a: b, f: {file: x.bin, type: image/png}}\n  - head: http://127.0.0.1:9/x\n"),
]

# Invalid: each is one parse error that a schema can express, with the words of playrun's error.
INVALID = [
    ("unknown document key", 'unknown key at',
     "test: t\ntimeot: 5\n"),
    ("unknown task kind", "unknown task 'options'",
     "tasks:\n  - options: /x\n"),
    ("two bodies", "a request has one body",
     "tasks:\n  - post: x\n    json: {a: 1}\n    form: {b: 2}\n"),
    ("header name that is no token", "is not a valid token",
     "tasks:\n  - get: x\n    headers: {'X A': b}\n"),
    ("content_type without a body", "'content_type' needs a body",
     "tasks:\n  - post: x\n    content_type: text/plain\n"),
    ("unknown key in a response header check", "unknown key 'values' in a response header check",
     "tasks:\n  - get: x\n    response_headers: [{name: A, values: b}]\n"),
    ("unknown key in a get task", "unknown key 'params' in get task",
     "tasks:\n  - get: /\n    params: {a: 1}\n"),
    ("unknown key in an rpc task", "unknown key 'parms' in rpc task",
     "tasks:\n  - rpc: m\n    parms: {a: 1}\n"),
    ("unknown key in an exec task", "unknown key 'response' in exec task",
     "tasks:\n  - exec: ls\n    response: 200\n"),
    ("unknown key in an assert task", "unknown key 'store' in assert task",
     "tasks:\n  - assert: v\n    eq: 1\n    store: x\n"),
    ("unknown key in an error", "unknown key 'text' in an error",
     "tasks:\n  - rpc: m\n    error: {code: 1, text: x}\n"),
    ("unknown key in wait_for", "unknown key 'event' in wait_for",
     "tasks:\n  - rpc: m\n    wait_for: {event: x}\n"),
    ("unknown expectation", 'unknown expect',
     "expect:\n  https: 200\n"),
    ("unknown key in an event", "unknown event key 'field'",
     "expect:\n  events:\n    - event: e\n      field: []\n"),
    ("unknown key in a field", "unknown key 'values'",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        values: 1\n"),
    ("unknown key in an output check", "unknown key 'regex' in output check",
     "tasks:\n  - exec: ls\n    stdout:\n      - regex: a\n"),
    ("unknown key in captures", "unknown key 'ne' in captures",
     "tasks:\n  - exec: ls\n    stdout:\n      - regexp: (a)\n        captures:\n          - ne: a\n"),
    ("document not a mapping", 'expected a map',
     "- test: t\n"),
    ("empty document", 'expected a map',
     "test: t\n---\n---\ntest: u\n"),
    ("retry a scalar", "retry must be a mapping",
     "tasks:\n  - rpc: m\n    retry: 3\n"),
    ("unknown key in retry", "unknown key 'delay' in retry",
     "tasks:\n  - rpc: m\n    retry: {attempts: 2, interval: 1, delay: 5}\n"),
    ("retry of one attempt", "invalid attempts value '1'",
     "tasks:\n  - get: /\n    retry: {attempts: 1, interval: 1}\n"),
    ("retry with a negative interval", "invalid interval value '-1'",
     "tasks:\n  - exec: ls\n    retry: {attempts: 2, interval: -1}\n"),
    ("retry without attempts", "retry requires 'attempts' and 'interval'",
     "tasks:\n  - rpc: m\n    retry: {interval: 1}\n"),
    ("retry on an assert", "'retry' cannot be used in an assert task",
     "tasks:\n  - assert: v\n    eq: 1\n    retry: {attempts: 2, interval: 1}\n"),
    ("tasks a mapping", 'expected a sequence',
     "tasks:\n  rpc: m\n"),
    ("test a mapping", 'expected a scalar',
     "test: {name: t}\n"),
    ("timeout not an integer", 'invalid timeout value',
     "timeout: soon\n"),
    ("timeout a fraction", 'invalid timeout value',
     "timeout: 1.5\n"),
    ("timeout negative", "'-5' is negative",
     "timeout: -5\n"),
    ("timeout negative, quoted and hexadecimal", "'-0x10' is negative",
     'timeout: "-0x10"\n'),
    ("timeout a sequence", 'expected a scalar',
     "timeout: [1]\n"),
    ("tag not a word", "invalid tag 'a b'",
     "tags: [a b]\n"),
    ("tag a sequence", 'a tag must be a plain word',
     "tags: [[a]]\n"),
    ("tags a scalar", 'expected a sequence',
     "tags: smoke\n"),
    ("params a sequence", 'expected a map',
     "tasks:\n  - rpc: m\n    params: [1]\n"),
    ("param a mapping", 'expected a scalar',
     "tasks:\n  - rpc: m\n    params: {a: {b: 1}}\n"),
    ("response not an integer", 'response code must be an integer',
     "tasks:\n  - get: /\n    response: ok\n"),
    ("exit a fraction", 'exit code must be an integer',
     "tasks:\n  - exec: ls\n    exit: 1.5\n"),
    ("error code not an integer", 'error code must be an integer',
     "tasks:\n  - rpc: m\n    error: {code: x}\n"),
    ("error a scalar", 'expected a map',
     "tasks:\n  - rpc: m\n    error: any\n"),
    ("fields a mapping", 'expected a sequence',
     "tasks:\n  - rpc: m\n    fields: {name: a}\n"),
    ("count zero", "invalid count value '0'",
     "expect:\n  events:\n    - event: e\n      count: 0\n"),
    ("absent not a boolean", "invalid absent value 'yes'",
     "expect:\n  events:\n    - event: e\n      absent: yes\n"),
    ("absent with count", "event key 'count' cannot be used with 'absent: true'",
     "expect:\n  events:\n    - event: e\n      absent: true\n      count: 2\n"),
    ("absent with fields", "event key 'fields' cannot be used with 'absent: true'",
     "expect:\n  events:\n    - event: e\n      fields: []\n      absent: 'true'\n"),
    ("quiet without absent", "event key 'quiet' needs 'absent: true'",
     "expect:\n  events:\n    - event: e\n      absent: false\n      quiet: 10\n"),
    ("negative quiet", "invalid quiet value '-5'",
     "expect:\n  events:\n    - event: e\n      absent: true\n      quiet: -5\n"),
    ("http zero", 'invalid HTTP result value 0',
     "expect:\n  http: 0\n"),
    ("stdout a scalar", 'expected a sequence',
     "tasks:\n  - exec: ls\n    stdout: a\n"),
    ("bad field type", "invalid type 'integer'",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        type: integer\n"),
    ("bad field flag", "unknown flag 'gzip'",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: base64,gzip\n"),
    ("field flags without a comma", "unknown flag 'base64 absent'",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: base64 absent\n"),
    ("assert without an operator", 'assert requires exactly one of',
     "tasks:\n  - assert: v\n    name: n\n"),
    ("assert with two operators", 'assert accepts only one of',
     "tasks:\n  - assert: v\n    eq: 1\n    ne: 2\n"),
    ("error message and regexp", "'message' and 'regexp' cannot be used together",
     "tasks:\n  - rpc: m\n    error: {message: a, regexp: b}\n"),
    ("absent with a value", "'value' cannot be used with the 'absent' flag",
     "tasks:\n  - rpc: m\n    fields:\n      - name: a\n        flags: absent\n        value: 1\n"),
    ("result with a name", "'name' cannot be used in a result",
     "tasks:\n  - rpc: m\n    result: {name: a, value: 1}\n"),
    ("check and optional", "duplicate 'check' or 'optional'",
     "tasks:\n  - exec: ls\n    stdout:\n      - check: a\n        optional: b\n"),
    ("merge key", 'unknown key at',
     "<<: {test: t}\n"),
    ("alias", "alias '*name' is not supported at 2:14",
     "test: &name t\ndescription: *name\n"),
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
    for name, reason, text in INVALID:
        errors = schema_errors(check, text)
        if not errors:
            failures.append(f"{name}: the schema accepts it")
        status, stderr = dump_status(playrun, text)
        if status != 2 or reason not in stderr:
            failures.append(f"{name}: playrun --dump status {status}, expected 2 and '{reason}': {stderr}")
        print(f"{name}: schema: {errors[0] if errors else 'accepted'}; playrun: {stderr}")
    return failures


VALUE_KINDS = {"scalar", "integer", "positiveInteger", "nonNegativeInteger"}


def undescribed_keys(schema):
    """Keys without a description for an editor to show on hover."""
    definitions = schema["definitions"]

    def described(property_schema):
        if "description" in property_schema:
            return True
        # The descriptions of value kinds say nothing of a key.
        target = property_schema.get("$ref", "").rpartition("/")[2]
        return target not in VALUE_KINDS and "description" in definitions.get(target, {})

    return [f"{name}.{key}" for name, definition in definitions.items()
            for key, value in definition.get("properties", {}).items() if not described(value)]


def check_keys(schema_path, root):
    schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
    failures = [f"{key} has no description" for key in undescribed_keys(schema)]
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
