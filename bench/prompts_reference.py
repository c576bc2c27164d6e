# The reference engines on the benchmark's inputs: seconds per template
# render (jinja2) and per validation (jsonschema), each the best of a few runs.
import json
import sys
import time

import jinja2
import jsonschema

data = json.load(open(sys.argv[1], encoding="utf-8"))
env = jinja2.Environment(undefined=jinja2.StrictUndefined, trim_blocks=True, lstrip_blocks=True,
                         keep_trailing_newline=False, autoescape=False)


def best(fn, rounds):
    result = None
    for _ in range(3):
        t = time.perf_counter()
        for _ in range(rounds):
            fn()
        s = (time.perf_counter() - t) / rounds
        result = s if result is None else min(result, s)
    return result


out = {"render": {}, "validate": 0.0}
for name, case in data["templates"].items():
    template = env.from_string(case["text"])
    context = case["context"]
    out["render"][name] = best(lambda: template.render(**context).strip(), data["render_rounds"])
schema = data["schema"]
value = data["value"]


def check():
    # A validator is built for each reply, as the program compiles each time.
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(value))
    assert not errors


out["validate"] = best(check, data["validate_rounds"])
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
