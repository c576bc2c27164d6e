# Reads exported Markdown files as a static site generator would: the
# front matter with Debian's YAML parser (PyYAML), the body with the CommonMark
# reference renderer (cmark, raw HTML let through as most sites do), and the
# rendered HTML with Python's HTML parser. Writes what it found as JSON:
# {"front": the front matter, "elements": [[tag, [[name, value], ...]], ...],
#  "blocks": [[tag, text], ...] for the top-level elements}.
# With "html" as a third argument the texts are HTML as a site serves it,
# read with the HTML parser alone.
import json
import subprocess
import sys
from html.parser import HTMLParser

import yaml

VOID = {"img", "br", "hr", "input", "meta", "link", "source", "area", "base", "col", "embed", "param", "track", "wbr"}


class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.blocks = []
        self.depth = 0

    def handle_starttag(self, tag, attrs):
        self.elements.append([tag, [[n, v if v is not None else ""] for n, v in attrs]])
        if self.depth == 0:
            self.blocks.append([tag, ""])
        if tag not in VOID:
            self.depth += 1

    def handle_startendtag(self, tag, attrs):
        self.elements.append([tag, [[n, v if v is not None else ""] for n, v in attrs]])
        if self.depth == 0:
            self.blocks.append([tag, ""])

    def handle_endtag(self, tag):
        if tag not in VOID and self.depth > 0:
            self.depth -= 1

    def handle_data(self, data):
        if self.depth > 0 and self.blocks:
            self.blocks[-1][1] += data
        elif data.strip():
            self.blocks.append(["#text", data])

    def handle_comment(self, data):
        self.elements.append(["#comment", [["text", data]]])


def read_html(html):
    reader = Reader()
    reader.feed(html)
    reader.close()
    return {"front": None, "elements": reader.elements, "blocks": reader.blocks, "html": html}


def read(text):
    front = None
    body = text
    if text.startswith("---\n"):
        end = text.index("\n---\n", 3)
        front = yaml.safe_load(text[4:end])
        body = text[end + 5:]
    html = subprocess.run(["cmark", "--unsafe"], input=body, capture_output=True, text=True, check=True).stdout
    found = read_html(html)
    found["front"] = front
    return found


# The input is a JSON list of Markdown texts; the output the list of findings.
texts = json.load(open(sys.argv[1], encoding="utf-8"))
reader_of = read_html if len(sys.argv) > 3 and sys.argv[3] == "html" else read
json.dump([reader_of(t) for t in texts], open(sys.argv[2], "w", encoding="utf-8"), default=str)
