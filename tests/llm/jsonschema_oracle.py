# Validates each case with Debian's jsonschema under Draft 2020-12 and lists
# the instance path of every error, as a JSON Pointer.
import json
import sys

import jsonschema


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


cases = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for case in cases:
    validator = jsonschema.Draft202012Validator(case["schema"])
    out.append(sorted(pointer(e.absolute_path) for e in validator.iter_errors(case["value"])))
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
