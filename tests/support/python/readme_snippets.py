"""The code blocks of the README that its tests build and run. A block is
marked by an HTML comment on the line before its fence, invisible on the
rendered page:

    <!-- snippet: <name> -->
    ```cpp
    ...
    ```
"""
import re

MARKED = re.compile(r"^<!-- snippet: ([\w.-]+) -->\n```(\w*)\n(.*?)^```$", re.M | re.S)


def snippets(readme):
    """{name: (language, text)} of every marked block."""
    with open(readme, encoding="utf-8") as text:
        found = {}
        for name, language, body in MARKED.findall(text.read()):
            if name in found:
                raise ValueError("two README blocks are named " + name)
            found[name] = (language, body)
        return found


def snippet(readme, name):
    """The text of the block marked `name`."""
    try:
        return snippets(readme)[name][1]
    except KeyError:
        raise KeyError("the README has no block marked <!-- snippet: %s -->" % name) from None
