"""Facts the definition does not carry, kept in one file beside it:
<definition>.tables.json, with one section per binding ("vyn", "dds",
"opcua", ...). A binding reads only its own section."""

import json
import os


def path_of(definition):
    return os.path.splitext(definition)[0] + ".tables.json"


def load(definition):
    path = path_of(definition)
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    return {k: v for k, v in data.items() if not k.startswith("_")}


def section(tables, binding):
    return tables.get(binding, {})
