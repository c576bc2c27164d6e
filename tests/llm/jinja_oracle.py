# Renders each case with Debian's jinja2 under the program's settings.
import json
import sys

import jinja2

data = json.load(open(sys.argv[1], encoding="utf-8"))
env = jinja2.Environment(undefined=jinja2.StrictUndefined, trim_blocks=True, lstrip_blocks=True,
                         keep_trailing_newline=False, autoescape=False)
out = []
for case in data["cases"]:
    try:
        template = env.from_string(data["templates"][case["template"]])
        out.append({"ok": True, "text": template.render(**case["context"])})
    except Exception as e:  # the case expects a failure
        out.append({"ok": False, "text": str(e)})
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
