#!/usr/bin/env python3
"""Writes one build's constant look-up tables of the policy translator.

    gen_tables.py DATA BUILD OUT.cpp

DATA is policy_tables.txt, BUILD is "tf" (content-update plug-in) or "sb"
(scan broker plug-in). The output defines the look-ups declared in
tfman/translator/tables/policytables.h. Any inconsistency in the data stops
the build with a message naming the line.
"""
import re
import sys

TYPES = {"Bool": 0, "Binary": 1, "String": 2, "Number": 3, "Enum": 4}


class DataError(Exception):
    pass


def read_lines(path, build):
    """Yields (line number, fields) of the lines that belong to the build."""
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split(" | ")
            m = re.match(r"^(tf|sb):(.*)$", fields[0])
            if m:
                if m.group(1) != build:
                    continue
                fields[0] = m.group(2)
            yield number, fields


def parse_macros(text, maps, where):
    macros = []
    for item in text.split():
        if item == "-":
            continue
        m = re.match(r"^([A-Za-z0-9_]+)>(\$[A-Za-z0-9_]+\$)(#?)(?:@([a-z]+))?$", item)
        if not m:
            raise DataError(f"{where}: bad macro '{item}'")
        mp = m.group(4)
        if mp and mp not in maps:
            raise DataError(f"{where}: unknown map '{mp}'")
        macros.append((m.group(1), m.group(2), m.group(3) == "#", mp))
    return macros


def load(path, build):
    elements, tree, maps, keys, subkeys = [], {}, {}, {}, []
    texts, listnames, enums, attrs, shares = set(), {}, {}, [], []
    element_attrs = {"locked": [], "applymode": [], "separator": []}
    renames = {}
    lines = list(read_lines(path, build))
    for number, f in lines:
        if f[0] == "rename":
            renames[f[1]] = f[2]
    dropped = {"tf": set(), "sb": {"LinuxTFPolicy"}}[build]

    def name(n):
        return renames.get(n, n)

    for number, f in lines:
        where = f"line {number}"
        kind = f[0]
        if kind == "element":
            elements.extend(name(n) for n in f[1].split())
        elif kind == "rename":
            pass
        elif kind == "tree":
            parent = name(f[1])
            if parent in dropped:
                continue
            for child in f[2].split():
                mode = -1
                if child.endswith("(0)"):
                    child, mode = child[:-3], 0
                child = name(child)
                if child in dropped:
                    continue
                tree[(parent, child)] = mode
        elif kind == "map":
            pairs = []
            for pair in f[2].split("; "):
                a, b = pair.split("=", 1)
                pairs.append((a, b))
            maps[f[1]] = pairs
        elif kind == "key":
            el = name(f[1])
            if el in dropped:
                continue
            macros = parse_macros(f[3], maps, where) if len(f) > 3 else []
            numbered = len(f) > 4 and f[4] == "numbered"
            keys[el] = (f[2], macros, numbered)
        elif kind == "subkey":
            macros = parse_macros(f[4], maps, where) if len(f) > 4 else []
            subkeys.append((name(f[1]), f[2].split(), f[3], macros, where))
        elif kind == "text":
            texts.update(name(n) for n in f[1].split())
        elif kind == "listname":
            listnames[name(f[1])] = (f[2], len(f) > 3 and f[3] == "numbered")
        elif kind == "enum":
            items = []
            for item in f[2].split():
                a, b = item.split("=")
                items.append((a, int(b)))
            enums[int(f[1])] = items
        elif kind == "attr":
            el = name(f[1])
            if el in dropped:
                continue
            attrs.append((el, f[2], where))
        elif kind in element_attrs:
            element_attrs[kind].extend(n for n in (name(x) for x in f[1].split()) if n not in dropped)
        elif kind == "share":
            group = None if f[1] == "*" else {name(n) for n in f[1].split()}
            shares.append((group, f[2].split()))
        else:
            raise DataError(f"{where}: unknown line kind '{kind}'")
    return dict(elements=elements, tree=tree, maps=maps, keys=keys, subkeys=subkeys, texts=texts,
                listnames=listnames, enums=enums, attrs=attrs, shares=shares, element_attrs=element_attrs,
                build=build)


def parse_value(text, build, where):
    """One entry of an attr line -> dict, or None when it is not in the build."""
    m = re.match(r"^(tf|sb):(.*)$", text)
    if m:
        if m.group(1) != build:
            return None
        text = m.group(2)
    if text.startswith("ignored:"):
        return dict(name=text[8:], type=-1, kind="ignored", regname="", lock=False, apply=False, numbered=False,
                    macros="", enum=0)
    kind = "value"
    if text.startswith("read:"):
        kind, text = "read", text[5:]
    m = re.match(r"^(Bool|Number|String|Enum):([A-Za-z0-9_]+)(?:>([A-Za-z0-9_$-]+))?(\[LA\]|\[A\])?"
                 r"(~numbered)?(?:\{([^}]*)\})?(?: e(\d+))?$", text)
    if not m:
        raise DataError(f"{where}: bad value '{text}'")
    v = dict(name=m.group(2), type=TYPES[m.group(1)], kind=kind, regname=m.group(3) or m.group(2),
             lock=m.group(4) == "[LA]", apply=m.group(4) is not None, numbered=m.group(5) is not None,
             macros=m.group(6) or "", enum=int(m.group(7)) if m.group(7) else 0)
    if (v["type"] == TYPES["Enum"]) != (v["enum"] != 0):
        raise DataError(f"{where}: '{v['name']}': an Enum needs an enumeration and only an Enum has one")
    return v


def build_records(d):
    """Per element: list of attribute records, and the value index count."""
    build = d["build"]
    per_element = {e: [] for e in d["elements"]}
    for el, text, where in d["attrs"]:
        if el not in per_element:
            raise DataError(f"{where}: unknown element '{el}'")
        explicit = set()
        entries = [parse_value(t, build, where) for t in text.split(", ")]
        entries = [e for e in entries if e is not None]
        explicit = {e["name"] for e in entries}
        for e in entries:
            e["suppressed"] = e["kind"] != "value"
            per_element[el].append(e)
            if e["kind"] != "value":
                continue
            companions = []
            if e["lock"]:
                companions.append(("Lock" + e["name"], TYPES["Bool"], 0))
            if e["apply"]:
                companions.append(("ApplyMode" + e["name"], TYPES["Enum"], 1))
            for cname, ctype, cenum in companions:
                if cname in explicit:
                    continue  # also a value of its own ("LockAdminDefined")
                per_element[el].append(dict(name=cname, type=ctype, kind="companion", regname="", lock=False,
                                            apply=False, numbered=False, macros="", enum=cenum, suppressed=True))
    for kind, aname, atype, aenum in (("locked", "locked", "Bool", 0), ("applymode", "ApplyMode", "Enum", 1),
                                      ("separator", "Separator", "String", 0)):
        for el in d["element_attrs"][kind]:
            if el not in per_element:
                raise DataError(f"{kind}: unknown element '{el}'")
            per_element[el].append(dict(name=aname, type=TYPES[atype], kind="element", regname="", lock=False,
                                        apply=False, numbered=False, macros="", enum=aenum, suppressed=True))
    # Value indexes, shared where the data says so.
    shared = {}
    next_index = 0
    for el in d["elements"]:
        seen = set()
        for rec in per_element[el]:
            if rec["name"] in seen:
                raise DataError(f"{el}: attribute '{rec['name']}' twice")
            seen.add(rec["name"])
            group_key = None
            for gi, (group, names) in enumerate(d["shares"]):
                if rec["name"] in names and (group is None or el in group):
                    group_key = (gi, rec["name"] if group is not None else "*")
                    break
            if group_key is not None and group_key in shared:
                rec["index"] = shared[group_key]
            else:
                rec["index"] = next_index
                next_index += 1
                if group_key is not None:
                    shared[group_key] = rec["index"]
    suppressed = [None] * next_index
    for el in d["elements"]:
        for rec in per_element[el]:
            old = suppressed[rec["index"]]
            if old is not None and old != rec["suppressed"]:
                raise DataError(f"{el}: shared index of '{rec['name']}' is written in one element only")
            suppressed[rec["index"]] = rec["suppressed"]
    # Sub-keys.
    for el, names, template, macros, where in d["subkeys"]:
        for n in names:
            recs = [r for r in per_element.get(el, []) if r["name"] == n]
            if not recs:
                raise DataError(f"{where}: '{el}' has no attribute '{n}'")
            recs[0]["subkey"] = (template, macros)
    return per_element, suppressed


def c_str(text):
    out = '"'
    for ch in text:
        if ch in '\\"':
            out += "\\" + ch
        else:
            out += ch
    return out + '"'


def emit(d, per_element, suppressed, out):
    elements = sorted(d["elements"], key=lambda s: s.encode())
    index = {e: i for i, e in enumerate(elements)}
    for (p, c) in d["tree"]:
        if p not in index or c not in index:
            raise DataError(f"tree: unknown element in {p} / {c}")
    w = out.write
    w("// Generated by tfman/translator/tables/gen_tables.py from policy_tables.txt\n")
    w(f"// for the {'content-update' if d['build'] == 'tf' else 'scan broker'} plug-in's build. Do not edit.\n")
    w('#include "tfman/translator/tables/policytables.h"\n\n#include <cstring>\n\n')
    w("PT_NAMESPACE_BEGIN\nnamespace tables {\nnamespace {\n\n")
    w(f"constexpr int kElementCount = {len(elements)};\n")
    w(f"constexpr int kValueIndexCount = {len(suppressed)};\n")
    w(f"constexpr int kEnumerationCount = {len(d['enums'])};\n\n")
    w("// Element names in byte-wise order: the index is the position.\n")
    w("const char* const kElementNames[kElementCount] = {\n")
    for e in elements:
        w(f"    {c_str(e)},\n")
    w("};\n\n")
    # Maps.
    for mname, pairs in d["maps"].items():
        w(f"const MapPair kMap_{mname}[] = {{\n")
        for a, b in pairs:
            w(f"    {{{c_str(a)}, {c_str(b)}}},\n")
        w(f"    {{nullptr, nullptr}},\n}};\n")
    counter = [0]

    def macro_array(macros):
        if not macros:
            return "{nullptr, 0}"
        counter[0] += 1
        name = f"kMacros{counter[0]}"
        items = []
        for attr, macro, hashed, mp in macros:
            items.append(f"{{{c_str(attr)}, {c_str(macro)}, {'true' if hashed else 'false'}, "
                         f"{('kMap_' + mp) if mp else 'nullptr'}}}")
        w(f"const KeyMacro {name}[] = {{{', '.join(items)}}};\n")
        return f"{{{name}, {len(macros)}}}"

    # Enumerations.
    for no, items in sorted(d["enums"].items()):
        w(f"const EnumItem kEnum{no}[] = {{")
        w(", ".join(f"{{{c_str(a)}, {c_str(str(b))}}}" for a, b in items))
        w("};\n")
    w("struct EnumRef {\n  const EnumItem* items;\n  int count;\n};\n")
    w("const EnumRef kEnums[kEnumerationCount + 1] = {{nullptr, 0},\n")
    for no, items in sorted(d["enums"].items()):
        w(f"    {{kEnum{no}, {len(items)}}},\n")
    w("};\n\n")
    # Attributes per element.
    w("struct AttributeRecord {\n  const char* name;\n  int valueIndex;\n  int type;\n  bool hasLock;\n"
      "  bool hasApplyMode;\n  const char* regName;\n  MacroList nameMacros;\n  bool numbered;\n"
      "  const char* subKey;\n  MacroList subKeyMacros;\n  int enumeration;\n};\n")
    attr_refs = []
    for e in elements:
        recs = sorted(per_element[e], key=lambda r: r["name"].encode())
        if not recs:
            attr_refs.append("{nullptr, 0}")
            continue
        rows = []
        for r in recs:
            name_macros = macro_array(parse_macros(r["macros"], d["maps"], e))
            sub = r.get("subkey")
            sub_macros = macro_array(sub[1]) if sub else "{nullptr, 0}"
            regname = c_str(r["regname"]) if r["kind"] == "value" else "nullptr"
            rows.append(f"    {{{c_str(r['name'])}, {r['index']}, {r['type']}, "
                        f"{'true' if r.get('lock') and r['kind'] == 'value' else 'false'}, "
                        f"{'true' if r.get('apply') and r['kind'] == 'value' else 'false'}, {regname}, "
                        f"{name_macros}, {'true' if r['numbered'] else 'false'}, "
                        f"{c_str(sub[0]) if sub else 'nullptr'}, {sub_macros}, {r['enum']}}},\n")
        arr = f"kAttrs_{e}"
        w(f"const AttributeRecord {arr}[] = {{\n")
        for row in rows:
            w(row)
        w("};\n")
        attr_refs.append(f"{{{arr}, {len(recs)}}}")
    w("struct AttributeTable {\n  const AttributeRecord* records;\n  int count;\n};\n")
    w("const AttributeTable kAttributes[kElementCount] = {\n")
    for r in attr_refs:
        w(f"    {r},\n")
    w("};\n\n")
    # Element records.
    w("struct ElementRecord {\n  const char* keyTemplate;\n  MacroList keyMacros;\n  bool numberedKey;\n"
      "  bool text;\n  const char* listName;\n  bool listNumbered;\n};\n")
    rows = []
    for e in elements:
        key = d["keys"].get(e)
        km = macro_array(key[1]) if key else "{nullptr, 0}"
        ln = d["listnames"].get(e, (e, False))
        rows.append(f"    {{{c_str(key[0]) if key else 'nullptr'}, {km}, {'true' if key and key[2] else 'false'}, "
                    f"{'true' if e in d['texts'] else 'false'}, {c_str(ln[0])}, {'true' if ln[1] else 'false'}}},\n")
    w("const ElementRecord kElements[kElementCount] = {\n")
    for row in rows:
        w(row)
    w("};\n\n")
    # Tree: sorted (parent, child, mode).
    w("struct TreeEdge {\n  int parent;\n  int child;\n  int applyMode;\n};\n")
    edges = sorted((index[p], index[c], m) for (p, c), m in d["tree"].items())
    w(f"constexpr int kTreeEdgeCount = {len(edges)};\n")
    w("const TreeEdge kTree[kTreeEdgeCount] = {\n")
    for p, c, m in edges:
        w(f"    {{{p}, {c}, {m}}},  // {elements[p]} / {elements[c]}\n")
    w("};\n\n")
    w("const bool kSuppressed[kValueIndexCount] = {\n")
    for i in range(0, len(suppressed), 16):
        w("    " + ", ".join("true" if s else "false" for s in suppressed[i:i + 16]) + ",\n")
    w("};\n\n")
    w(f"const int kProfileIndex = {index['Profile']};\n\n")
    w("}  // namespace\n\n")
    w(f"const char* const kBuildName = {c_str(d['build'])};\n")
    w(COMMON)
    w("}  // namespace tables\nPT_NAMESPACE_END\n")


# The look-up functions, the same for both builds.
COMMON = r"""
int ElementCount() { return kElementCount; }
int ValueIndexCount() { return kValueIndexCount; }
int EnumerationCount() { return kEnumerationCount; }

int ElementIndex(std::string_view name) {
  int low = 0;
  int high = kElementCount - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = name.compare(kElementNames[mid]);
    if (c == 0) return mid;
    if (c < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return -1;
}

const char* ElementName(int element) {
  if (element < 0 || element >= kElementCount) return "";
  return kElementNames[element];
}

ElementClass ClassifyElement(int parent, int element, int depth) {
  ElementClass result;
  if (parent == -1) {
    result.known = element == kProfileIndex && depth == 0;
    return result;
  }
  if (parent < 0 || parent >= kElementCount) return result;
  for (int i = 0; i < kTreeEdgeCount; ++i) {
    if (kTree[i].parent == parent && kTree[i].child == element) {
      result.known = true;
      result.applyMode = kTree[i].applyMode;
      break;
    }
  }
  return result;
}

ElementKeyInfo ElementKey(int element) {
  if (element < 0 || element >= kElementCount) return {};
  const ElementRecord& r = kElements[element];
  return {r.keyTemplate, r.keyMacros, r.numberedKey};
}

bool IsTextElement(int element) { return element >= 0 && element < kElementCount && kElements[element].text; }

ListName ListValueName(int element) {
  if (element < 0 || element >= kElementCount) return {"", false};
  return {kElements[element].listName, kElements[element].listNumbered};
}

namespace {

const AttributeRecord* FindAttribute(const char* name, int element) {
  if (name == nullptr || element < 0 || element >= kElementCount) return nullptr;
  const AttributeTable& t = kAttributes[element];
  int low = 0;
  int high = t.count - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = std::strcmp(name, t.records[mid].name);
    if (c == 0) return &t.records[mid];
    if (c < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return nullptr;
}

const AttributeRecord* FindValue(int element, int valueIndex) {
  if (element < 0 || element >= kElementCount) return nullptr;
  const AttributeTable& t = kAttributes[element];
  for (int i = 0; i < t.count; ++i) {
    if (t.records[i].valueIndex == valueIndex) return &t.records[i];
  }
  return nullptr;
}

}  // namespace

AttributeClass ClassifyAttribute(const char* name, int element, int defaultApplyMode) {
  AttributeClass result;
  result.defaultApplyMode = defaultApplyMode;
  const AttributeRecord* r = FindAttribute(name, element);
  if (r == nullptr) return result;
  result.valueIndex = r->valueIndex;
  result.type = r->type;
  if (r->type == -1) result.valueIndex = -1;
  result.hasLock = r->hasLock;
  result.hasApplyMode = r->hasApplyMode;
  if (r->hasApplyMode) result.defaultApplyMode = 0;
  return result;
}

bool IsSuppressedValue(int valueIndex) {
  if (valueIndex < 0 || valueIndex >= kValueIndexCount) return false;
  return kSuppressed[valueIndex];
}

SubKeyInfo ValueSubKey(int element, int valueIndex) {
  const AttributeRecord* r = FindValue(element, valueIndex);
  if (r == nullptr) return {};
  return {r->subKey, r->subKeyMacros};
}

RegNameInfo ValueRegName(int element, int valueIndex) {
  const AttributeRecord* r = FindValue(element, valueIndex);
  if (r == nullptr) return {};
  return {r->regName, r->nameMacros, r->numbered};
}

bool EnumToNumber(int element, int valueIndex, std::string_view text, std::string* number) {
  number->clear();
  const AttributeRecord* r = FindValue(element, valueIndex);
  if (r == nullptr || r->enumeration <= 0) return false;
  const EnumRef& e = kEnums[r->enumeration];
  for (int i = 0; i < e.count; ++i) {
    if (text == e.items[i].name) {
      *number = e.items[i].number;
      return true;
    }
  }
  return false;
}

"""


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("tf", "sb"):
        sys.stderr.write("usage: gen_tables.py DATA tf|sb OUT.cpp\n")
        return 2
    try:
        d = load(sys.argv[1], sys.argv[2])
        per_element, suppressed = build_records(d)
        tmp = sys.argv[3] + ".tmp"
        with open(tmp, "w", encoding="utf-8") as out:
            emit(d, per_element, suppressed, out)
        import os
        os.replace(tmp, sys.argv[3])
    except DataError as e:
        sys.stderr.write(f"gen_tables.py: {sys.argv[1]}: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
