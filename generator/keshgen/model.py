"""One model of an interface definition: packages of exceptions, structs,
enumerations and interfaces, with member and argument types resolved to the
C++ types of the abstract classes. Every output is rendered from this model."""

import os
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import List, Optional

# Type words of the definition format, with the extra fixed-width integers
# that the measurement interface uses.
SCALARS = {
    "boolean": "bool",
    "double": "double",
    "float": "float",
    "string": "std::string",
    "int8_t": "int8_t",
    "uint8_t": "uint8_t",
    "int16_t": "int16_t",
    "int32_t": "int32_t",
    "uint32_t": "uint32_t",
    "int64_t": "int64_t",
    "uint64_t": "uint64_t",
}
TIMESTAMP_CPP = "quon::tavo::types::Timestamp"


class DefinitionError(Exception):
    pass


@dataclass
class TypeRef:
    """A member's or argument's type as the definition writes it, resolved."""
    word: str                      # type word ("double", "nonBasic", ...)
    named: Optional[str] = None    # nonBasicTypeName as written
    array: Optional[str] = None    # arrayDimensions as written
    package: Optional[str] = None  # package of the named type
    name: Optional[str] = None     # bare name of the named type
    kind: str = "scalar"           # scalar | string | timestamp | struct | enum
    cpp: str = ""                  # C++ type of the value
    element_cpp: str = ""          # C++ type of one element (arrays)
    is_array: bool = False
    fixed_size: Optional[int] = None  # "[n]": fixed element count
    bound: Optional[int] = None       # "(n)": sequence bound

    @property
    def by_value(self):
        """bool, numbers and enumerations are passed by value."""
        return not self.is_array and self.kind in ("scalar", "enum")

    @property
    def param(self):
        return self.cpp if self.by_value else "const %s&" % self.cpp


@dataclass
class Member:
    name: str
    type: TypeRef
    key: bool = False

    @property
    def accessor(self):
        return self.name[:1].upper() + self.name[1:]


@dataclass
class Struct:
    package: str
    name: str
    members: List[Member]
    trace: str = "false"
    kind: str = "struct"

    @property
    def qualified(self):
        return "%s::%s" % (self.package, self.name)


@dataclass
class Exception_:
    package: str
    name: str
    members: List[Member]
    kind: str = "exception"


@dataclass
class Enum:
    package: str
    name: str
    enumerators: List[str]
    kind: str = "enum"


@dataclass
class Argument:
    name: str
    type: TypeRef


@dataclass
class Method:
    name: str
    return_word: str
    return_named: Optional[str]
    throws: str
    arguments: List[Argument]
    return_type: Optional[TypeRef] = None

    @property
    def result_cpp(self):
        if self.return_word == "void":
            return "void"
        return self.return_type.cpp


@dataclass
class Interface:
    package: str
    name: str
    methods: List[Method]
    kind: str = "interface"


@dataclass
class Package:
    name: str
    definitions: list = field(default_factory=list)  # in definition order

    def of_kind(self, kind):
        return [d for d in self.definitions if d.kind == kind]

    @property
    def structs(self):
        return self.of_kind("struct")

    @property
    def enums(self):
        return self.of_kind("enum")

    @property
    def interfaces(self):
        return self.of_kind("interface")

    @property
    def exceptions(self):
        return self.of_kind("exception")


@dataclass
class Include:
    href: str
    document: "Document"


@dataclass
class Document:
    includes: List[Include]
    packages: List[Package]

    def all_packages(self):
        for inc in self.includes:
            yield from inc.document.all_packages()
        yield from self.packages

    def package(self, name):
        for p in self.all_packages():
            if p.name == name:
                return p
        raise DefinitionError("no package %s" % name)


def _members(el, package):
    out = []
    for m in el.findall("member"):
        out.append(Member(m.get("name"), TypeRef(m.get("type"), m.get("nonBasicTypeName"), m.get("arrayDimensions")),
                          m.get("key") == "true"))
    return out


def _package(el):
    pkg = Package(el.get("name"))
    for d in el:
        if d.tag == "struct":
            pkg.definitions.append(Struct(pkg.name, d.get("name"), _members(d, pkg.name), d.get("trace", "false")))
        elif d.tag == "exception":
            pkg.definitions.append(Exception_(pkg.name, d.get("name"), _members(d, pkg.name)))
        elif d.tag == "enum":
            pkg.definitions.append(Enum(pkg.name, d.get("name"), [e.get("name") for e in d.findall("enumerator")]))
        elif d.tag == "interface":
            methods = []
            for m in d.findall("method"):
                args = [Argument(a.get("name"), TypeRef(a.get("type"), a.get("nonBasicTypeName")))
                        for a in m.findall("argument")]
                methods.append(Method(m.get("name"), m.get("returnType"), m.get("nonBasicReturnTypeName"),
                                      m.get("throws"), args))
            pkg.definitions.append(Interface(pkg.name, d.get("name"), methods))
        else:
            raise DefinitionError("unknown element <%s> in package %s" % (d.tag, pkg.name))
    return pkg


def _find(href, search_path):
    for d in search_path:
        p = os.path.join(d, href)
        if os.path.exists(p):
            return p
    raise DefinitionError("included document %s not found in %s" % (href, search_path))


def _parse_types(root, search_path):
    if root.tag != "types":
        raise DefinitionError("root element must be <types>, not <%s>" % root.tag)
    includes, packages = [], []
    for child in root:
        if child.tag == "include":
            inner = child.find("types")
            if inner is None:  # a reference to be resolved from the search path
                inner = ET.parse(_find(child.get("href"), search_path)).getroot()
            includes.append(Include(child.get("href"), _parse_types(inner, search_path)))
        elif child.tag == "package":
            packages.append(_package(child))
        else:
            raise DefinitionError("unknown element <%s> under <types>" % child.tag)
    return Document(includes, packages)


def _resolve_ref(ref, doc, here):
    if ref.word in SCALARS:
        ref.kind = "string" if ref.word == "string" else "scalar"
        ref.element_cpp = SCALARS[ref.word]
    elif ref.word == "timestamp":
        ref.kind, ref.element_cpp = "timestamp", "std::shared_ptr<%s>" % TIMESTAMP_CPP
    elif ref.word == "nonBasic":
        if not ref.named:
            raise DefinitionError("nonBasic type without nonBasicTypeName")
        if ref.named.startswith("::"):
            pkg, name = ref.named[2:].split("::")
        else:
            pkg, name = here, ref.named
        target = next((d for d in doc.package(pkg).definitions if d.name == name and d.kind in ("struct", "enum")), None)
        if target is None:
            raise DefinitionError("unknown type %s in package %s" % (ref.named, here))
        ref.package, ref.name, ref.kind = pkg, name, target.kind
        ref.element_cpp = ("std::shared_ptr<%s::%s>" if target.kind == "struct" else "%s::%s") % (pkg, name)
    else:
        raise DefinitionError("unknown type word %s" % ref.word)
    ref.cpp = ref.element_cpp
    if ref.array:
        dims = ref.array
        ref.is_array = True
        if dims.startswith("[") and dims.endswith("]"):
            ref.fixed_size = int(dims[1:-1])
        elif dims.startswith("(") and dims.endswith(")"):
            ref.bound = int(dims[1:-1])
        else:
            raise DefinitionError("bad arrayDimensions %s" % dims)
        ref.cpp = "std::vector<%s>" % ref.element_cpp


def _resolve(doc):
    for pkg in doc.all_packages():
        for d in pkg.definitions:
            if d.kind in ("struct", "exception"):
                for m in d.members:
                    _resolve_ref(m.type, doc, pkg.name)
            elif d.kind == "interface":
                for m in d.methods:
                    for a in m.arguments:
                        _resolve_ref(a.type, doc, pkg.name)
                    if m.return_word == "nonBasic":
                        m.return_type = TypeRef("nonBasic", m.return_named)
                        _resolve_ref(m.return_type, doc, pkg.name)
                    elif m.return_word != "void":
                        m.return_type = TypeRef(m.return_word)
                        _resolve_ref(m.return_type, doc, pkg.name)


def load(path, search_path=()):
    doc = _parse_types(ET.parse(path).getroot(), [os.path.dirname(os.path.abspath(path))] + list(search_path))
    _resolve(doc)
    return doc


# ---------------------------------------------------------------------------
# The definition document in its one text form: declaration line, then one
# tag per line, attributes in fixed order, no indentation, no empty-element
# tags, every line ended by a single line feed.

def _attrs(pairs):
    return "".join(' %s="%s"' % (k, v) for k, v in pairs if v is not None)


def _tag(lines, name, pairs=()):
    lines.append("<%s%s>" % (name, _attrs(pairs)))


def _member_lines(lines, m):
    t = m.type
    _tag(lines, "member", [("name", m.name), ("type", t.word), ("nonBasicTypeName", t.named),
                           ("arrayDimensions", t.array), ("key", "true" if m.key else "false")])
    lines.append("</member>")


def _package_lines(lines, pkg):
    _tag(lines, "package", [("name", pkg.name)])
    for d in pkg.definitions:
        if d.kind == "struct":
            _tag(lines, "struct", [("name", d.name), ("trace", d.trace)])
            for m in d.members:
                _member_lines(lines, m)
        elif d.kind == "exception":
            _tag(lines, "exception", [("name", d.name)])
            for m in d.members:
                _member_lines(lines, m)
        elif d.kind == "enum":
            _tag(lines, "enum", [("name", d.name)])
            for e in d.enumerators:
                _tag(lines, "enumerator", [("name", e)])
                lines.append("</enumerator>")
        elif d.kind == "interface":
            _tag(lines, "interface", [("name", d.name)])
            for m in d.methods:
                _tag(lines, "method", [("name", m.name), ("returnType", m.return_word),
                                       ("nonBasicReturnTypeName", m.return_named), ("throws", m.throws)])
                for a in m.arguments:
                    _tag(lines, "argument", [("name", a.name), ("type", a.type.word),
                                             ("nonBasicTypeName", a.type.named)])
                    lines.append("</argument>")
                lines.append("</method>")
        lines.append("</%s>" % d.kind)
    lines.append("</package>")


def _types_lines(lines, doc):
    lines.append("<types>")
    for inc in doc.includes:
        _tag(lines, "include", [("href", inc.href)])
        _types_lines(lines, inc.document)
        lines.append("</include>")
    for pkg in doc.packages:
        _package_lines(lines, pkg)
    lines.append("</types>")


def document_text(doc):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>']
    _types_lines(lines, doc)
    return "\n".join(lines) + "\n"
